// The driver of the scan dialog: it takes up every scan dialog of the
// thread once its WM_INITDIALOG has returned, the ones it runs itself as the
// extension runs them and the ones the product opens (the built DLL's
// command), records how each was set up and every text its status line
// shows from then on, presses a button when asked, and lets a test act at
// each file of the walk. The About boxes over it go to its AboutDriver,
// `about`; message boxes to a BoxAnswerer of the test's own. A watchdog
// fails the test and ends every window of the thread still open after the
// bound, so that a fault ends the test instead of hanging it.
#ifndef QUORVANE_TEST_SCAN_DRIVER_H
#define QUORVANE_TEST_SCAN_DRIVER_H

#include "about_driver.h"
#include "dialogs.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qt {

class ScanDriver : private HookListener {
public:
    struct Dialog {
        HWND hwnd = NULL;
        HWND owner = NULL;
        HINSTANCE module = NULL;        // where its template came from
        LRESULT initResult = -1;        // what WM_INITDIALOG returned to the dialog manager
        // As WM_INITDIALOG left it:
        std::string title, prompt;
        RECT rect = {};
        bool startEnabled = false, cancelEnabled = false, aboutEnabled = false;
        // Every text the status line took after that, in order (only
        // counted when the driver does not record), and the number of them.
        std::vector<std::string> shown;
        size_t shownCount = 0;
        size_t shownWithStartEnabled = 0; // a walk runs only once Start is disabled
        int cancelsFetched = 0;         // IDCANCEL commands its loops took off the queue
        bool pressFetched = false;      // the driver's press was taken off the queue
        bool ownerEnabledAtPress = true;
        bool destroyed = false;
        std::string titleAtClose;
        std::shared_ptr<StatusTap> tap;
    };

    // `press`: the button posted to each scan dialog once it is set up
    // (IDOK Start, IDCANCEL Cancel; 0 presses nothing).
    explicit ScanDriver(int press = 0, DWORD boundMs = kDialogBound);
    ~ScanDriver() override;

    int press;
    // Keep every text (false: only count them, for very long walks).
    bool record = true;
    // "dialog shown" and "dialog destroyed" are added here when set.
    std::vector<std::string> *log = nullptr;

    // onOpen runs once a dialog is set up, before the press is posted;
    // beforePress inside the dialog's loop as it takes the press off the
    // queue, before handling it; onShow after each text of the status line
    // (the dialog's shownCount counts it); onClose as the dialog is
    // destroyed. They run inside the hooks or the status line's procedure:
    // post, move, read, or hand longer work to Later.
    std::function<void(Dialog &)> onOpen, beforePress, onClose;
    std::function<void(Dialog &, const std::string &)> onShow;

    AboutDriver about;
    std::deque<Dialog> dialogs;  // in the order they opened
    int dialogsCreated = 0;      // windows of the dialog class made on the thread, message boxes too

    Dialog &last() { return dialogs.back(); }
    bool timedOut() const { return m_watchdog.fired(); }

    // The scan dialog from this program's resources (the product's code as
    // linked into the test), as InvokeCommand runs it over a drop handle.
    // Returns what DialogBoxParamA returned.
    INT_PTR Run(HWND owner, HGLOBAL drop);
    INT_PTR Run(const std::vector<std::string> &folders, HWND owner = NULL);
    void Later(std::function<void()> action) { m_later.Run(std::move(action)); }

private:
    void OnCreated(HWND) override;
    void OnDestroying(HWND) override;
    void OnReturn(HWND, UINT, WPARAM, LPARAM, LRESULT) override;
    void OnFetch(const MSG &, bool removed) override;
    Dialog *Find(HWND hwnd);
    void Opened(HWND hwnd, LRESULT result);

    Watchdog m_watchdog;
    qt::Later m_later;
};

} // namespace qt

#endif

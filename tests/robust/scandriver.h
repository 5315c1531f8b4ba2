// Drives the real scan dialogs of one thread the way a user would: once a
// scan dialog has been set up it listens to its status line and presses
// Start; every path the walk shows is recorded (or only counted), and a
// test can act after any of them (post Cancel or About, change the disk).
// About boxes are closed as soon as they are set up unless the test takes
// them.
// A watchdog cancels a dialog still open after the bound, and ends it from
// outside when Cancel does not, so a fault fails the test instead of
// hanging it.
#ifndef QUORVANE_ROBUST_SCANDRIVER_H
#define QUORVANE_ROBUST_SCANDRIVER_H

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace rt {

class ScanDriver {
public:
    explicit ScanDriver(DWORD boundMs = 240000);
    ~ScanDriver();
    ScanDriver(const ScanDriver &) = delete;
    ScanDriver &operator=(const ScanDriver &) = delete;

    // Called after the status line showed its k-th text (1-based) of the
    // current dialog; the dialog is `dialog`.
    std::function<void(size_t k, const char *text)> onShow;
    // Called when an About box has been set up; when unset the box is
    // closed with OK at once.
    std::function<void(HWND about)> onAbout;
    // Keep every text (false: only count them, for very long walks).
    bool record = true;
    // The button pressed when a scan dialog shows: Start, or Cancel to
    // close it before any walk.
    int press = IDOK;

    std::vector<std::string> shown;
    size_t shownCount = 0;
    HWND dialog = NULL;                 // the scan dialog while it is open
    int scanDialogs = 0;
    int aboutBoxes = 0;
    std::vector<size_t> shownAtAboutOpen;
    std::vector<size_t> shownAtAboutClose;
    bool timedOut = false;

    // The static library's scan dialog from this program's resources over
    // the given folders (a drop handle of the test's own), owned by `owner`.
    // Returns what DialogBoxParamA returned.
    INT_PTR Run(const std::vector<std::string> &folders, HWND owner = NULL);
    void Reset();

private:
    static LRESULT CALLBACK InitProc(int code, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK StatusProc(HWND, UINT, WPARAM, LPARAM);
    static void CALLBACK WatchdogProc(HWND, UINT, UINT_PTR, DWORD);

    HHOOK m_hook = NULL;
    HHOOK m_initHook = NULL;
    UINT_PTR m_timer = 0;
    HWND m_status = NULL;
    WNDPROC m_oldProc = NULL;
    HWND m_about = NULL;
};

// A top-level window of the thread to own scan dialogs, as the shell's
// window does.
class OwnerWindow {
public:
    OwnerWindow();
    ~OwnerWindow();
    HWND hwnd() const { return m_window; }

private:
    HWND m_window = NULL;
};

} // namespace rt

#endif

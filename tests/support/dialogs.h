// What the window drivers share: the one recognition of the product's
// windows, posted commands and keys, the tests' own top-level window, the
// record of a status line, actions run from the thread's dispatch, the
// thread's window hooks and the watchdog that ends a test waiting in vain.
// The drivers themselves: ScanDriver (scan_driver.h) for the scan dialog,
// AboutDriver (about_driver.h) for the About box, BoxAnswerer (fixtures.h)
// for the warning box.
#ifndef QUORVANE_TEST_DIALOGS_H
#define QUORVANE_TEST_DIALOGS_H

#include <windows.h>

#include <deque>
#include <functional>
#include <string>

namespace qt {

// How long a driver waits for its windows to end before its watchdog steps
// in: long enough for anything on a loaded machine, as every wait ends on
// the event itself.
const DWORD kDialogBound = 120000;

// The recognition of the windows, by class and by the controls that only
// that window has.
bool IsDialogWindow(HWND window);  // of the dialog class
bool IsScanDialog(HWND window);    // with the status line and the About button
bool IsAboutBox(HWND window);      // with the about text
bool IsMessageBox(HWND window);    // any other dialog: a message box

std::string TextOf(HWND window);
std::string ItemText(HWND dialog, int id);

// Posts the command of control `id` as its click does (BN_CLICKED, the
// control as lParam).
void Press(HWND dialog, int id);
// Posts the command as an accelerator's WM_COMMAND carries it: 1 in the
// high word, no control.
void PressAccelerator(HWND dialog, int id);
// Posts a key going down and up to the control of `dialog` that has the
// focus, or to control `fallbackId` when the focus is elsewhere (another
// program on the same display may hold it).
void PressKey(HWND dialog, WPARAM key, int fallbackId = IDOK);
void CloseByTitleBar(HWND dialog);

// A top-level window of the test's own class at an exact place: a popup
// has no frame, so its outer rectangle is what was asked for. The owner of
// a dialog, as the shell's window is, or a window to centre over.
HWND CreateTestWindow(int x, int y, int width, int height, DWORD style = WS_POPUP | WS_VISIBLE,
                      const char *title = "Quorvane test window");

class OwnerWindow {
public:
    OwnerWindow(int x = 100, int y = 100, int width = 500, int height = 400,
                DWORD style = WS_POPUP | WS_VISIBLE);
    ~OwnerWindow();
    OwnerWindow(const OwnerWindow &) = delete;
    OwnerWindow &operator=(const OwnerWindow &) = delete;
    HWND hwnd() const { return m_window; }

private:
    HWND m_window;
};

// Runs actions, in order, when the thread next dispatches its messages:
// inside the dialog's modal loop, the walk's own dispatch, a box's loop.
class Later {
public:
    Later();
    ~Later();
    Later(const Later &) = delete;
    Later &operator=(const Later &) = delete;
    void Run(std::function<void()> action);
    // Called by the window's procedure for each posted action.
    void RunNext();

private:
    HWND m_window;
    std::deque<std::function<void()>> m_actions;
};

// Subclasses one control and reports every text set on it, after it is
// set, until the control or the tap goes.
class StatusTap {
public:
    StatusTap(HWND control, std::function<void(const std::string &)> onText);
    ~StatusTap();
    StatusTap(const StatusTap &) = delete;
    StatusTap &operator=(const StatusTap &) = delete;

private:
    static LRESULT CALLBACK Proc(HWND, UINT, WPARAM, LPARAM);
    void Detach();
    HWND m_control;
    WNDPROC m_oldProc = NULL;
    std::function<void(const std::string &)> m_onText;
};

// One set of window hooks for the thread (WH_CBT, WH_GETMESSAGE), set while
// any listener lives on it, and a subclass of every window created on the
// thread meanwhile, through which each message to it reaches the listeners
// before and after the window's own procedure. (A WH_CALLWNDPROC hook would
// see the same for sent messages, but under Wine every hooked message costs
// round trips to the wineserver, which made long walks several times
// slower; a subclass costs a call.) The drivers listen; so may a test that
// acts at an exact point of a loop.
class HookListener {
public:
    HookListener();
    virtual ~HookListener();
    HookListener(const HookListener &) = delete;
    HookListener &operator=(const HookListener &) = delete;

    virtual void OnCreated(HWND) {}                            // HCBT_CREATEWND
    virtual void OnDestroying(HWND) {}                         // HCBT_DESTROYWND
    virtual void OnActivating(HWND) {}                         // HCBT_ACTIVATE
    // Every message, sent or dispatched, to a window created on the thread
    // while a listener lived: before the window's procedure, and after it.
    virtual void OnCall(HWND, UINT, WPARAM, LPARAM) {}
    virtual void OnReturn(HWND, UINT, WPARAM, LPARAM, LRESULT) {}
    virtual void OnFetch(const MSG &, bool /*removed*/) {}     // taken off (or peeked at in) the queue

protected:
    // Called first by a listener's destructor, so that no call reaches its
    // members as they go.
    void StopListening();

private:
    bool m_listening = false;
};

// A listener for a test of its own: `onFetch` sees every message the
// thread's loops take off the queue or peek at, before it is dispatched.
class FetchWatch : public HookListener {
public:
    explicit FetchWatch(std::function<void(const MSG &, bool removed)> onFetch) : m_onFetch(std::move(onFetch)) {}
    ~FetchWatch() override { StopListening(); }
    void OnFetch(const MSG &msg, bool removed) override { m_onFetch(msg, removed); }

private:
    std::function<void(const MSG &, bool)> m_onFetch;
};

// Fails the test when windows of this thread are still open `boundMs`
// after it started, naming `what`; then answers them as a user would (No to
// a message box, OK to an About box, Cancel to a scan dialog), ends from
// outside with EndDialog those that are still there 5 s later, and after
// that ends the thread's modal loops with WM_QUIT every 5 s. It runs from
// the thread's dispatch, which every modal loop and the walk perform.
class Watchdog {
public:
    Watchdog(DWORD boundMs, const std::string &what);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;
    bool fired() const { return m_stage > 0; }

private:
    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD);
    void Step();
    UINT_PTR m_timer = 0;
    int m_stage = 0;
    DWORD m_bound;
    std::string m_what;
    Watchdog *m_next = nullptr;
};

} // namespace qt

#endif

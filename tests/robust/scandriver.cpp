/*
 * Steers the scan dialogs of the current thread by means of two thread hooks, a replaced window
 * procedure and a timer. The message hook notices a dialog once it is set up, puts StatusProc on
 * its status line and posts the chosen button. StatusProc then counts each path the walk shows and
 * passes it to the test's callback, while the CBT hook undoes this as the dialog goes. These
 * callbacks share the driver's state through a thread-local pointer, so the driver must be built
 * before the dialog opens, on the same thread.
 */
#include "scandriver.h"

#include "res/resource.h"
#include "scan/scan.h"
#include "support/fixtures.h"

namespace rt {

namespace {

// Hook, window and timer procedures get no pointer to the driver, so they find it here. There is
// one slot, hence one live driver per thread at a time.
thread_local ScanDriver *t_driver;

bool HasClass(HWND window, const char *name)
{
    char className[32] = "";
    GetClassNameA(window, className, sizeof className);
    return lstrcmpA(className, name) == 0;
}

bool IsScanDialog(HWND window)
{
    // Message boxes share the class #32770, so the control ids tell the dialogs apart.
    return HasClass(window, "#32770") && GetDlgItem(window, IDC_STATUS) != NULL &&
           GetDlgItem(window, IDC_ABOUTBUTTON) != NULL;
}

bool IsAboutBox(HWND window)
{
    return HasClass(window, "#32770") && GetDlgItem(window, IDC_ABOUTTEXT) != NULL;
}

// Posted, not sent: the button's handler runs from a later message loop turn, not inside the hook
// or the status line's procedure that called this.
void Press(HWND window, int id)
{
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(window, id));
}

} // namespace

ScanDriver::ScanDriver(DWORD boundMs)
{
    t_driver = this;
    m_hook = SetWindowsHookExA(WH_CBT, CbtProc, NULL, GetCurrentThreadId());
    m_initHook = SetWindowsHookExA(WH_CALLWNDPROCRET, InitProc, NULL, GetCurrentThreadId());
    // Without a window the system picks the timer id, so it is kept for KillTimer and for the
    // shorter second wait.
    m_timer = SetTimer(NULL, 0, boundMs, WatchdogProc);
}

ScanDriver::~ScanDriver()
{
    if (m_timer)
        KillTimer(NULL, m_timer);
    if (m_hook)
        UnhookWindowsHookEx(m_hook);
    if (m_initHook)
        UnhookWindowsHookEx(m_initHook);
    // A status line that outlives the driver must get its own procedure back, since StatusProc
    // uses t_driver unchecked.
    if (m_status != NULL && IsWindow(m_status))
        SetWindowLongPtrA(m_status, GWLP_WNDPROC, (LONG_PTR)m_oldProc);
    t_driver = nullptr;
}

// Run does not call this, so counts add up over several runs until it is called. The watchdog's
// time and timedOut are left as they are.
void ScanDriver::Reset()
{
    shown.clear();
    shownCount = 0;
    scanDialogs = 0;
    aboutBoxes = 0;
    shownAtAboutOpen.clear();
    shownAtAboutClose.clear();
}

INT_PTR ScanDriver::Run(const std::vector<std::string> &folders, HWND owner)
{
    HGLOBAL drop = qt::MakeDrop(folders);
    INT_PTR result = DialogBoxParamA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(IDD_SCAN), owner,
                                     ScanDlgProc, (LPARAM)drop);
    // The dialog is modal, so the handle stays valid for its whole life.
    GlobalFree(drop);
    return result;
}

// A dialog is taken up when its WM_INITDIALOG has returned: it and its
// controls exist and are set up then. (Activation, which Wine derives from
// the display's focus events, may come before or long after.)
LRESULT CALLBACK ScanDriver::InitProc(int code, WPARAM wParam, LPARAM lParam)
{
    ScanDriver *self = t_driver;
    const CWPRETSTRUCT *call = (const CWPRETSTRUCT *)lParam;
    if (self != nullptr && code == HC_ACTION && call->message == WM_INITDIALOG) {
        HWND window = call->hwnd;
        if (window != self->dialog && IsScanDialog(window)) {
            self->dialog = window;
            self->scanDialogs++;
            self->m_status = GetDlgItem(window, IDC_STATUS);
            self->m_oldProc =
                (WNDPROC)SetWindowLongPtrA(self->m_status, GWLP_WNDPROC, (LONG_PTR)StatusProc);
            Press(window, self->press);
        } else if (window != self->m_about && IsAboutBox(window)) {
            self->m_about = window;
            self->aboutBoxes++;
            self->shownAtAboutOpen.push_back(self->shownCount);
            if (self->onAbout)
                self->onAbout(window);
            else
                Press(window, IDOK);
        }
    }
    return CallNextHookEx(NULL, code, wParam, lParam);
}

LRESULT CALLBACK ScanDriver::CbtProc(int code, WPARAM wParam, LPARAM lParam)
{
    ScanDriver *self = t_driver;
    HWND window = (HWND)wParam;
    // This code comes before the window is destroyed, so the status line still exists and can be
    // restored.
    if (self != nullptr && code == HCBT_DESTROYWND) {
        if (window == self->m_about) {
            self->shownAtAboutClose.push_back(self->shownCount);
            self->m_about = NULL;
        } else if (window == self->dialog) {
            if (self->m_status != NULL)
                SetWindowLongPtrA(self->m_status, GWLP_WNDPROC, (LONG_PTR)self->m_oldProc);
            self->m_status = NULL;
            self->dialog = NULL;
        }
    }
    return CallNextHookEx(NULL, code, wParam, lParam);
}

LRESULT CALLBACK ScanDriver::StatusProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    ScanDriver *self = t_driver;
    // The original procedure goes first, so the text is already set when onShow runs.
    LRESULT result = CallWindowProcA(self->m_oldProc, window, message, wParam, lParam);
    // Only the walk's texts: it runs once Start is disabled.
    if (message == WM_SETTEXT && window == self->m_status &&
        !IsWindowEnabled(GetDlgItem(self->dialog, IDOK))) {
        const char *text = lParam ? (const char *)lParam : "";
        self->shownCount++;
        if (self->record)
            self->shown.push_back(text);
        if (self->onShow)
            self->onShow(self->shownCount, text);
    }
    return result;
}

void CALLBACK ScanDriver::WatchdogProc(HWND, UINT, UINT_PTR, DWORD)
{
    ScanDriver *self = t_driver;
    if (self == nullptr)
        return;
    if (!self->timedOut) {
        // First Cancel, as a user would; a dialog that does not end on it
        // is ended from outside a few seconds later.
        self->timedOut = true;
        if (self->m_about != NULL)
            Press(self->m_about, IDOK);
        if (self->dialog != NULL)
            Press(self->dialog, IDCANCEL);
        // Passing the same id replaces the first timer: with a bound of 240000 ms, the forced end
        // comes about 5000 ms after that.
        SetTimer(NULL, self->m_timer, 5000, WatchdogProc);
        return;
    }
    // IDABORT makes a forced end differ from Start's IDOK and from IDCANCEL in Run's result.
    if (self->m_about != NULL)
        EndDialog(self->m_about, IDABORT);
    if (self->dialog != NULL)
        EndDialog(self->dialog, IDABORT);
}

// OwnerWindow

OwnerWindow::OwnerWindow()
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "QuorvaneRobustOwner";
    RegisterClassA(&wc); // fails harmlessly once registered
    m_window = CreateWindowExA(0, wc.lpszClassName, "Quorvane robust owner", WS_OVERLAPPEDWINDOW,
                               50, 50, 500, 300, NULL, NULL, GetModuleHandleA(NULL), NULL);
}

// DestroyWindow works only on the thread that created the window, so the object must be destroyed
// there.
OwnerWindow::~OwnerWindow()
{
    if (m_window)
        DestroyWindow(m_window);
}

} // namespace rt

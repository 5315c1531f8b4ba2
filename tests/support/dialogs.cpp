#include "dialogs.h"

#include "res/resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qt {

// Recognition

bool IsDialogWindow(HWND window)
{
    char className[16] = "";
    GetClassNameA(window, className, sizeof className);
    return lstrcmpA(className, "#32770") == 0;
}

bool IsScanDialog(HWND window)
{
    return IsDialogWindow(window) && GetDlgItem(window, IDC_STATUS) != NULL &&
           GetDlgItem(window, IDC_ABOUTBUTTON) != NULL;
}

bool IsAboutBox(HWND window)
{
    return IsDialogWindow(window) && GetDlgItem(window, IDC_ABOUTTEXT) != NULL;
}

bool IsMessageBox(HWND window)
{
    return IsDialogWindow(window) && !IsScanDialog(window) && !IsAboutBox(window);
}

std::string TextOf(HWND window)
{
    char text[4096] = "";
    GetWindowTextA(window, text, sizeof text);
    return text;
}

std::string ItemText(HWND dialog, int id)
{
    return TextOf(GetDlgItem(dialog, id));
}

// Input

void Press(HWND dialog, int id)
{
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(dialog, id));
}

void PressAccelerator(HWND dialog, int id)
{
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, 1), 0);
}

void PressKey(HWND dialog, WPARAM key, int fallbackId)
{
    HWND focus = GetFocus();
    if (focus == NULL || (focus != dialog && !IsChild(dialog, focus)))
        focus = GetDlgItem(dialog, fallbackId);
    if (focus == NULL)
        focus = dialog;
    PostMessageA(focus, WM_KEYDOWN, key, 1);
    PostMessageA(focus, WM_KEYUP, key, 0xC0000001);
}

void CloseByTitleBar(HWND dialog)
{
    PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
}

// The test window class, for owners and for the helper windows of Later.

namespace {

const char kTestClass[] = "QuorvaneTestWindow";
const UINT kLaterMessage = WM_APP + 0x51;

LRESULT CALLBACK TestWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kLaterMessage) {
        if (Later *later = (Later *)GetWindowLongPtrA(window, GWLP_USERDATA))
            later->RunNext();
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

bool RegisterTestClass()
{
    // Once for the process, also when two threads come here at once.
    static const ATOM atom = [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = TestWindowProc;
        wc.hInstance = GetModuleHandleA(NULL);
        wc.hCursor = LoadCursor(NULL, IDC_ARROW);
        wc.lpszClassName = kTestClass;
        return RegisterClassA(&wc);
    }();
    if (atom == 0)
        ADD_FAILURE() << "cannot register the test window class: " << GetLastError();
    return atom != 0;
}

} // namespace

HWND CreateTestWindow(int x, int y, int width, int height, DWORD style, const char *title)
{
    if (!RegisterTestClass())
        return NULL;
    HWND window = CreateWindowExA(0, kTestClass, title, style, x, y, width, height, NULL, NULL,
                                  GetModuleHandleA(NULL), NULL);
    if (window == NULL)
        ADD_FAILURE() << "cannot create a test window: " << GetLastError();
    return window;
}

OwnerWindow::OwnerWindow(int x, int y, int width, int height, DWORD style)
    : m_window(CreateTestWindow(x, y, width, height, style, "Quorvane test owner"))
{
}

OwnerWindow::~OwnerWindow()
{
    if (IsWindow(m_window))
        DestroyWindow(m_window);
}

Later::Later()
{
    m_window = RegisterTestClass() ? CreateWindowExA(0, kTestClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                                                     GetModuleHandleA(NULL), NULL)
                                   : NULL;
    if (m_window == NULL)
        ADD_FAILURE() << "cannot create the helper window: " << GetLastError();
    else
        SetWindowLongPtrA(m_window, GWLP_USERDATA, (LONG_PTR)this);
}

Later::~Later()
{
    if (m_window != NULL) {
        SetWindowLongPtrA(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
}

void Later::Run(std::function<void()> action)
{
    m_actions.push_back(std::move(action));
    PostMessageA(m_window, kLaterMessage, 0, 0);
}

void Later::RunNext()
{
    if (m_actions.empty())
        return;
    std::function<void()> action = std::move(m_actions.front());
    m_actions.pop_front();
    action();
}

// What the thread's window procedures below look up for each message, kept
// per window in the thread itself: a window property would cost a round
// trip to the wineserver, where Wine keeps them, at every message. A
// window's messages all come on the thread that made it, so each thread
// has a table of its own (plain storage, with no destructor to run as the
// thread ends).

namespace {

template <int N> struct WindowTable {
    HWND windows[N];
    void *values[N];
    int count;

    void *Find(HWND window) const
    {
        for (int i = 0; i < count; i++)
            if (windows[i] == window)
                return values[i];
        return nullptr;
    }
    bool Add(HWND window, void *value)
    {
        if (count == N)
            return false;
        windows[count] = window;
        values[count++] = value;
        return true;
    }
    void Remove(HWND window)
    {
        for (int i = 0; i < count; i++)
            if (windows[i] == window) {
                windows[i] = windows[--count];
                values[i] = values[count];
                return;
            }
    }
};

thread_local WindowTable<64> t_taps;          // tapped control -> its StatusTap
thread_local WindowTable<1024> t_listened;    // listened window -> the procedure it had

} // namespace

// StatusTap

StatusTap::StatusTap(HWND control, std::function<void(const std::string &)> onText)
    : m_control(control), m_onText(std::move(onText))
{
    if (m_control == NULL) {
        ADD_FAILURE() << "no status line to tap";
        return;
    }
    if (!t_taps.Add(m_control, this)) {
        ADD_FAILURE() << "too many status lines tapped on this thread";
        m_control = NULL;
        return;
    }
    m_oldProc = (WNDPROC)SetWindowLongPtrA(m_control, GWLP_WNDPROC, (LONG_PTR)Proc);
}

StatusTap::~StatusTap()
{
    Detach();
}

void StatusTap::Detach()
{
    if (m_control == NULL)
        return;
    if (IsWindow(m_control)) {
        if ((WNDPROC)GetWindowLongPtrA(m_control, GWLP_WNDPROC) == Proc)
            SetWindowLongPtrA(m_control, GWLP_WNDPROC, (LONG_PTR)m_oldProc);
    }
    t_taps.Remove(m_control);
    m_control = NULL;
}

LRESULT CALLBACK StatusTap::Proc(HWND control, UINT message, WPARAM wParam, LPARAM lParam)
{
    StatusTap *self = (StatusTap *)t_taps.Find(control);
    if (self == nullptr)
        return DefWindowProcA(control, message, wParam, lParam);
    WNDPROC old = self->m_oldProc;
    if (message == WM_NCDESTROY) {
        self->Detach();
        return CallWindowProcA(old, control, message, wParam, lParam);
    }
    LRESULT result = CallWindowProcA(old, control, message, wParam, lParam);
    if (message == WM_SETTEXT && self->m_onText)
        self->m_onText(lParam ? (const char *)lParam : "");
    return result;
}

// The thread's hooks

namespace {

struct ThreadHooks {
    HHOOK hooks[2] = {};
    std::vector<HookListener *> listeners;
};

// Made with the thread's first listener and freed with its last (a plain
// pointer: the thread keeps no object with a destructor of its own).
thread_local ThreadHooks *t_hooks;

template <typename Call> void ForEachListener(Call call)
{
    if (t_hooks == nullptr)
        return;
    // A listener may come or go inside a call: each is called only while
    // it is still there. (A few live at once; this runs for every message,
    // so they are copied without allocating.)
    HookListener *listeners[16];
    size_t count = std::min<size_t>(t_hooks->listeners.size(), 16);
    std::copy(t_hooks->listeners.begin(), t_hooks->listeners.begin() + count, listeners);
    for (size_t i = 0; i < count; i++) {
        HookListener *listener = listeners[i];
        if (t_hooks == nullptr)
            return;
        const std::vector<HookListener *> &now = t_hooks->listeners;
        if (std::find(now.begin(), now.end(), listener) != now.end())
            call(listener);
    }
}

// The subclass of the thread's windows. The procedure it replaced is kept
// in the thread's table; a window that outlives the listeners keeps the
// subclass, which then only passes each message on.
template <bool wide> LRESULT CALLBACK ListenedProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WNDPROC old = (WNDPROC)t_listened.Find(window);
    if (old == NULL)
        return wide ? DefWindowProcW(window, message, wParam, lParam) : DefWindowProcA(window, message, wParam, lParam);
    ForEachListener([&](HookListener *l) { l->OnCall(window, message, wParam, lParam); });
    LRESULT result = wide ? CallWindowProcW(old, window, message, wParam, lParam)
                          : CallWindowProcA(old, window, message, wParam, lParam);
    if (message == WM_NCDESTROY)
        t_listened.Remove(window);
    ForEachListener([&](HookListener *l) { l->OnReturn(window, message, wParam, lParam, result); });
    return result;
}

void Listen(HWND window)
{
    if (t_listened.Find(window) != nullptr)
        return;
    bool wide = IsWindowUnicode(window) != FALSE;
    WNDPROC proc = wide ? ListenedProc<true> : ListenedProc<false>;
    LONG_PTR old = wide ? GetWindowLongPtrW(window, GWLP_WNDPROC) : GetWindowLongPtrA(window, GWLP_WNDPROC);
    if (old == 0 || (WNDPROC)old == proc || !t_listened.Add(window, (void *)old))
        return;
    if (wide)
        SetWindowLongPtrW(window, GWLP_WNDPROC, (LONG_PTR)proc);
    else
        SetWindowLongPtrA(window, GWLP_WNDPROC, (LONG_PTR)proc);
}

LRESULT CALLBACK CbtHook(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_CREATEWND) {
        Listen((HWND)wParam);
        ForEachListener([&](HookListener *l) { l->OnCreated((HWND)wParam); });
    } else if (code == HCBT_DESTROYWND) {
        ForEachListener([&](HookListener *l) { l->OnDestroying((HWND)wParam); });
    } else if (code == HCBT_ACTIVATE && GetWindowThreadProcessId((HWND)wParam, NULL) == GetCurrentThreadId()) {
        // Wine also tells a thread of another program's window coming to
        // the front (a box that a test running beside this one keeps up):
        // the listeners hear of this thread's windows only.
        ForEachListener([&](HookListener *l) { l->OnActivating((HWND)wParam); });
    }
    return CallNextHookEx(NULL, code, wParam, lParam);
}

LRESULT CALLBACK MessageHook(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HC_ACTION) {
        const MSG *msg = (const MSG *)lParam;
        ForEachListener([&](HookListener *l) { l->OnFetch(*msg, wParam == PM_REMOVE); });
    }
    return CallNextHookEx(NULL, code, wParam, lParam);
}

} // namespace

HookListener::HookListener()
{
    if (t_hooks == nullptr)
        t_hooks = new ThreadHooks();
    ThreadHooks &hooks = *t_hooks;
    if (hooks.listeners.empty()) {
        DWORD thread = GetCurrentThreadId();
        hooks.hooks[0] = SetWindowsHookExA(WH_CBT, CbtHook, NULL, thread);
        hooks.hooks[1] = SetWindowsHookExA(WH_GETMESSAGE, MessageHook, NULL, thread);
        for (HHOOK hook : hooks.hooks)
            if (hook == NULL)
                ADD_FAILURE() << "cannot hook the thread's windows: " << GetLastError();
    }
    hooks.listeners.push_back(this);
    m_listening = true;
}

HookListener::~HookListener()
{
    StopListening();
}

void HookListener::StopListening()
{
    if (!m_listening || t_hooks == nullptr)
        return;
    m_listening = false;
    ThreadHooks &hooks = *t_hooks;
    hooks.listeners.erase(std::remove(hooks.listeners.begin(), hooks.listeners.end(), this), hooks.listeners.end());
    if (hooks.listeners.empty()) {
        for (HHOOK hook : hooks.hooks)
            if (hook != NULL)
                UnhookWindowsHookEx(hook);
        delete t_hooks;
        t_hooks = nullptr;
    }
}

// Watchdog

namespace {

// The thread's watchdogs, newest first.
thread_local Watchdog *t_watchdogs;

BOOL CALLBACK AnswerWindow(HWND window, LPARAM lParam)
{
    int stage = (int)lParam;
    if (!IsDialogWindow(window))
        return TRUE;
    if (stage == 1) {
        if (IsScanDialog(window))
            Press(window, IDCANCEL);
        else if (IsAboutBox(window))
            Press(window, IDOK);
        else
            Press(window, IDNO);
    } else {
        EndDialog(window, IDABORT);
    }
    return TRUE;
}

} // namespace

Watchdog::Watchdog(DWORD boundMs, const std::string &what) : m_bound(boundMs), m_what(what)
{
    m_timer = SetTimer(NULL, 0, boundMs, Tick);
    if (m_timer == 0)
        ADD_FAILURE() << "no watchdog timer: " << GetLastError();
    m_next = t_watchdogs;
    t_watchdogs = this;
}

Watchdog::~Watchdog()
{
    if (m_timer != 0)
        KillTimer(NULL, m_timer);
    for (Watchdog **at = &t_watchdogs; *at != nullptr; at = &(*at)->m_next)
        if (*at == this) {
            *at = m_next;
            break;
        }
}

void CALLBACK Watchdog::Tick(HWND, UINT, UINT_PTR timer, DWORD)
{
    // A tick of a watchdog already gone may still wait in the queue.
    for (Watchdog *watchdog = t_watchdogs; watchdog != nullptr; watchdog = watchdog->m_next)
        if (watchdog->m_timer == timer) {
            watchdog->Step();
            return;
        }
}

void Watchdog::Step()
{
    m_stage++;
    if (m_stage == 1)
        ADD_FAILURE() << m_what << " still open " << m_bound << " ms after the start";
    if (m_stage <= 2)
        EnumThreadWindows(GetCurrentThreadId(), AnswerWindow, (LPARAM)m_stage);
    else
        PostQuitMessage(0);
    SetTimer(NULL, m_timer, 5000, Tick);
}

} // namespace qt

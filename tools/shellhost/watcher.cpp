/*
 * Finds dialogs on the host's thread, sorts them by their buttons and caption, and follows them by
 * replacing their window procedures. The CBT hook marks an activated dialog and posts it to the
 * host window for Classify; the timed sweep calls Classify directly for dialogs the hook missed.
 * Classify hands the window to OnScanDialog, OnBox or OnAboutBox, which report it and post any
 * automatic answer. Progress of the scan dialog is kept in s_scan, while the state of other
 * windows is attached to them as properties.
 */
#include "watcher.h"
#include "handlers.h"
#include "host.h"
#include "report.h"

#include <string>
#include <vector>

namespace {

// kSeenProp marks a dialog already picked up for classification, kOldProcProp one whose procedure
// was replaced. Either keeps the hook and the sweep from taking it again.
const char kSeenProp[] = "ShellHostSeen";
const char kOldProcProp[] = "ShellHostOldProc";
const char kBoxProp[] = "ShellHostBox";

// After this many files shown, the scan dialog is taken "mid-walk".
const int kMidWalkFile = 3;

// The sweep for dialogs that the hook did not see activated.
const UINT_PTR kSweepTimer = 1;
const UINT kSweepMs = 500;

HHOOK s_hook;

// Describes the latest scan dialog. It is static rather than tied to the window, so the outcome
// can still be read after the dialog is destroyed.
struct ScanState {
    HWND dialog = NULL;
    UINT startId = 0;
    bool opened = false;
    bool closed = false;
    bool started = false;
    bool cancelled = false;
    int result = 0;          // IDOK or IDCANCEL once known
    int filesShown = 0;
} s_scan;

// What CollectPart gathers from a dialog's children: enough to tell its kind and report its text.
struct Parts {
    std::string text;
    std::vector<std::pair<UINT, std::string>> buttons;  // id, text without '&'
    std::vector<HWND> statics;
};

BOOL CALLBACK CollectPart(HWND child, LPARAM lParam)
{
    Parts *parts = (Parts *)lParam;
    char className[64] = "";
    GetClassNameA(child, className, sizeof className);
    char text[4096] = "";
    GetWindowTextA(child, text, sizeof text);
    if (lstrcmpiA(className, "Button") == 0) {
        parts->buttons.push_back({ (UINT)GetDlgCtrlID(child), PlainItemText(text) });
    } else if (lstrcmpiA(className, "Static") == 0) {
        LONG style = GetWindowLongA(child, GWL_STYLE);
        UINT kind = style & SS_TYPEMASK;
        // Pictures and etched lines carry no message, so they stay out of the reported text and
        // are not subclassed as status lines.
        if (kind == SS_ICON || kind == SS_BITMAP || kind == SS_ETCHEDFRAME || kind == SS_ETCHEDHORZ)
            return TRUE;
        parts->statics.push_back(child);
        if (text[0] != '\0') {
            if (!parts->text.empty())
                parts->text += "\n";
            parts->text += text;
        }
    }
    return TRUE;
}

// Returns 0 when there is no such button, which callers treat as absent. The match is exact and
// case-sensitive, on text already stripped of '&'.
UINT ButtonId(const Parts &parts, const char *text)
{
    for (const auto &button : parts.buttons)
        if (button.second == text)
            return button.first;
    return 0;
}

bool HasButton(const Parts &parts, UINT id)
{
    for (const auto &button : parts.buttons)
        if (button.first == id)
            return true;
    return false;
}

std::string Caption(HWND window)
{
    char caption[512] = "";
    GetWindowTextA(window, caption, sizeof caption);
    return caption;
}

// Sends the same command as a real click, but through the queue, so the caller returns before the
// dialog acts. The walk runs inside the handling of Start, and a direct send would block here
// until it ended.
void PostCommand(HWND window, UINT id)
{
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(window, id));
}

// The old procedure is stored on the window itself, so one replacement can serve several windows,
// as StatusProc does for the dialog's static controls.
void Subclass(HWND window, WNDPROC proc)
{
    WNDPROC old = (WNDPROC)SetWindowLongPtrA(window, GWLP_WNDPROC, (LONG_PTR)proc);
    SetPropA(window, kOldProcProp, (HANDLE)old);
}

// The replacement procedures pass their messages on through here. WM_NCDESTROY is the last message
// a window gets, so the properties are removed after the old procedure has handled it.
LRESULT CallOld(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WNDPROC old = (WNDPROC)GetPropA(window, kOldProcProp);
    LRESULT result = old ? CallWindowProcA(old, window, message, wParam, lParam)
                         : DefWindowProcA(window, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        RemovePropA(window, kOldProcProp);
        RemovePropA(window, kSeenProp);
    }
    return result;
}

// Does nothing without a dialog or Start button, or once the walk has begun. `started` is set when
// the command reaches ScanProc, not here.
void PressStart()
{
    if (!s_scan.dialog || s_scan.started || !s_scan.startId)
        return;
    Report("start", "pressed");
    PostCommand(s_scan.dialog, s_scan.startId);
}

// The scan dialog's status line: every text it is given is one event.
LRESULT CALLBACK StatusProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = CallOld(window, message, wParam, lParam);
    // Texts set before Start or after the dialog's destruction are not events of the walk.
    if (message == WM_SETTEXT && s_scan.started && !s_scan.closed) {
        Report("status", "%s", lParam ? (const char *)lParam : "");
        // The comparison is true once per dialog, at the third text; the count then moves past it,
        // so a single capture is posted.
        if (++s_scan.filesShown == kMidWalkFile)
            PostMessageA(g_host.window, WM_APP_CAPTURE, (WPARAM)s_scan.dialog, SHOT_SCAN);
    }
    return result;
}

// Records how the dialog ends while passing its messages on. If Cancel arrives during the walk, it
// is handled inside the outer Start command: it sets the result to IDCANCEL, and the Start branch
// then finds a result and leaves it alone.
LRESULT CALLBACK ScanProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COMMAND) {
        UINT id = LOWORD(wParam);
        if (id == IDCANCEL && !s_scan.closed) {
            if (!s_scan.cancelled)
                Report("dialog", "cancel");
            s_scan.cancelled = true;
            if (!s_scan.result)
                s_scan.result = IDCANCEL;
        }
        if (id == s_scan.startId && id != 0 && !s_scan.started) {
            // Set before the old procedure runs, because StatusProc checks it for the texts that
            // arrive during that call.
            s_scan.started = true;
            // The walk runs inside this call; when it returns without a
            // cancel the dialog ends by itself.
            LRESULT result = CallOld(window, message, wParam, lParam);
            if (!s_scan.result)
                s_scan.result = IDOK;
            return result;
        }
    } else if (message == WM_DESTROY && window == s_scan.dialog) {
        s_scan.closed = true;
        Report("dialog", "end %s, %d file(s) shown",
               s_scan.result == IDOK ? "IDOK" : s_scan.result == IDCANCEL ? "IDCANCEL" : "unknown",
               s_scan.filesShown);
    }
    return CallOld(window, message, wParam, lParam);
}

LRESULT CALLBACK AboutProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DESTROY) {
        Report("about", "closed");
        // The About box opened before Start (for its screenshot): the walk
        // starts once it is gone.
        if (g_host.options.start)
            PressStart();
    }
    return CallOld(window, message, wParam, lParam);
}

// Owned by the box's kBoxProp property. `how` brings its own leading space and brackets, ready to
// follow the answer in the report.
struct BoxState {
    std::string caption, text;
    std::string how;   // the rule that answered, or who did
};

// Reports the answer when the command arrives, so a person's click and a posted answer take the
// same path. The state is freed at the first Yes or No, or at WM_NCDESTROY if neither came.
LRESULT CALLBACK BoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COMMAND) {
        BoxState *box = (BoxState *)GetPropA(window, kBoxProp);
        UINT id = LOWORD(wParam);
        // The first answer counts; the box ends with it.
        if (box && (id == IDYES || id == IDNO)) {
            Report("box", "%s %s -> %s%s", Quoted(box->caption).c_str(), Quoted(box->text).c_str(),
                   id == IDYES ? "Yes" : "No", box->how.c_str());
            // With the property gone, a second command finds no state, and the delete at
            // WM_NCDESTROY gets null, which has no effect.
            RemovePropA(window, kBoxProp);
            delete box;
        }
    } else if (message == WM_NCDESTROY) {
        delete (BoxState *)RemovePropA(window, kBoxProp);
    }
    return CallOld(window, message, wParam, lParam);
}

void OnScanDialog(HWND dialog, const Parts &parts)
{
    // A new dialog starts from zero, so flags and counts of an earlier one do not leak into it.
    s_scan = ScanState();
    s_scan.dialog = dialog;
    s_scan.opened = true;
    s_scan.startId = ButtonId(parts, "Start");
    Report("dialog", "open %s %s", Quoted(Caption(dialog)).c_str(), Quoted(parts.text).c_str());
    Subclass(dialog, ScanProc);
    for (HWND child : parts.statics)
        Subclass(child, StatusProc);

    if (g_host.screenshots()) {
        // About first, for its screenshot; Start follows once it closes.
        UINT about = ButtonId(parts, "About");
        if (about) {
            Report("about", "pressed");
            PostCommand(dialog, about);
            return;
        }
        Fail("the scan dialog has no About button");
    }
    // Also reached when screenshots are wanted but there is no About button, so the walk still
    // goes ahead after the failure is counted.
    if (g_host.options.start)
        PressStart();
}

void OnAboutBox(HWND box, const Parts &parts)
{
    Report("about", "open %s %s", Quoted(Caption(box)).c_str(), Quoted(parts.text).c_str());
    Subclass(box, AboutProc);
    if (g_host.screenshots()) {
        // Both messages go to the same window's queue in this order, so the capture request is
        // taken before the IDOK that closes the box.
        PostMessageA(g_host.window, WM_APP_CAPTURE, (WPARAM)box, SHOT_ABOUT);
        PostMessageA(g_host.window, WM_APP_COMMAND, (WPARAM)box, IDOK);
    }
}

// Attaches the state and the new procedure before choosing an answer, so that BoxProc can report
// whichever answer arrives.
void OnBox(HWND box, const Parts &parts)
{
    BoxState *state = new BoxState;
    state->caption = Caption(box);
    state->text = parts.text;
    SetPropA(box, kBoxProp, (HANDLE)state);
    Subclass(box, BoxProc);

    if (!g_host.options.answersBoxes()) {
        state->how = " (by hand)";
        Report("box", "open %s %s", Quoted(state->caption).c_str(), Quoted(state->text).c_str());
        return;
    }
    UINT answer = IDNO;
    state->how = " (no rule)";
    // The first match wins: with --yes "disk" before --no "disk full", a box saying "disk full" is
    // answered Yes.
    for (const BoxRule &rule : g_host.options.rules) {
        if (state->text.find(rule.substring) != std::string::npos) {
            answer = rule.yes ? IDYES : IDNO;
            state->how = " (rule " + Quoted(rule.substring) + ")";
            break;
        }
    }
    if (g_host.screenshots() && !g_host.shotTaken[SHOT_WARNING])
        PostMessageA(g_host.window, WM_APP_CAPTURE, (WPARAM)box, SHOT_WARNING);
    // Posted, so that the box's own modal loop takes the answer.
    PostMessageA(g_host.window, WM_APP_COMMAND, (WPARAM)box, answer);
}

// "#32770" is the window class of standard Windows dialogs and message boxes; other windows are
// ignored.
bool Unseen(HWND window)
{
    char className[32] = "";
    GetClassNameA(window, className, sizeof className);
    return lstrcmpA(className, "#32770") == 0 && !GetPropA(window, kSeenProp) &&
           !GetPropA(window, kOldProcProp);
}

void OnActivate(HWND window)
{
    if (!Unseen(window))
        return;
    // Marked before posting, so further activations of the same dialog do not queue it again.
    SetPropA(window, kSeenProp, (HANDLE)1);
    // Wine activates a dialog whose template is WS_VISIBLE before its
    // WM_INITDIALOG has set its texts; the window is looked at from its own
    // modal loop instead, which starts after that.
    PostMessageA(g_host.window, WM_APP_DIALOG, (WPARAM)window, 0);
}

} // namespace

void DialogWatcher::Classify(HWND window)
{
    // The request may have waited in the queue, so the window can be gone by now. One that is
    // already subclassed must not be wrapped twice, or its stored old procedure would be
    // overwritten by the replacement.
    if (!IsWindow(window) || GetPropA(window, kOldProcProp))
        return;
    Parts parts;
    EnumChildWindows(window, CollectPart, (LPARAM)&parts);
    // The order decides the kind: a Start button outranks a Yes/No pair, and the caption is looked
    // at last, where "About" needs to be just its beginning.
    if (ButtonId(parts, "Start")) {
        OnScanDialog(window, parts);
    } else if (HasButton(parts, IDYES) && HasButton(parts, IDNO)) {
        OnBox(window, parts);
    } else if (Caption(window).compare(0, 5, "About") == 0) {
        OnAboutBox(window, parts);
    } else {
        Report("window", "open %s %s", Quoted(Caption(window)).c_str(), Quoted(parts.text).c_str());
        if (g_host.options.automatic()) {
            Fail("an unexpected window %s; closed", Quoted(Caption(window)).c_str());
            // Nobody is expected to dismiss a window in an automatic run, so it is asked to close.
            PostMessageA(window, WM_CLOSE, 0, 0);
        }
    }
}

namespace {

BOOL CALLBACK SweepWindow(HWND window, LPARAM)
{
    // A dialog that is still hidden is left unmarked, so a later sweep can pick it up.
    if (IsWindowVisible(window) && Unseen(window)) {
        SetPropA(window, kSeenProp, (HANDLE)1);
        Report("watcher", "%s was shown without being activated", Quoted(Caption(window)).c_str());
        DialogWatcher::Classify(window);
    }
    return TRUE;
}

LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_ACTIVATE)
        OnActivate((HWND)wParam);
    // The next hook's result is returned because a non-zero value from a CBT hook would prevent
    // the activation.
    return CallNextHookEx(s_hook, code, wParam, lParam);
}

} // namespace

// Must run on the thread that will open the dialogs, since the hook covers the calling thread
// alone, and after g_host.window exists, since the timer belongs to it.
DialogWatcher::DialogWatcher()
{
    s_scan = ScanState();
    s_hook = SetWindowsHookExA(WH_CBT, CbtProc, NULL, GetCurrentThreadId());
    if (!s_hook)
        Fail("cannot hook the thread's windows: %lu", GetLastError());
    // Activation is the window manager's business as much as Win32's: on a
    // busy display a box can be shown and left inactive. A slow sweep of
    // the thread's windows catches what the hook did not.
    SetTimer(g_host.window, kSweepTimer, kSweepMs, NULL);
}

void DialogWatcher::Sweep()
{
    EnumThreadWindows(GetCurrentThreadId(), SweepWindow, 0);
}

DialogWatcher::~DialogWatcher()
{
    // The host window may be destroyed before the watcher, and its timer goes with it.
    if (IsWindow(g_host.window))
        KillTimer(g_host.window, kSweepTimer);
    if (s_hook)
        UnhookWindowsHookEx(s_hook);
    s_hook = NULL;
}

bool DialogWatcher::ok() const
{
    return s_hook != NULL;
}

bool DialogWatcher::dialogOpened() const
{
    return s_scan.opened;
}

bool DialogWatcher::dialogClosed() const
{
    return s_scan.closed;
}

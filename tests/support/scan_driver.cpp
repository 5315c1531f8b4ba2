#include "scan_driver.h"

#include "fixtures.h"
#include "res/resource.h"
#include "scan/scan.h"
#include "base/module.h"

#include <gtest/gtest.h>

namespace qt {

namespace {

// Two drivers on one thread would both take up each dialog.
thread_local ScanDriver *t_scanDriver;

} // namespace

ScanDriver::ScanDriver(int press, DWORD boundMs) : press(press), about(0), m_watchdog(boundMs, "the scan dialog")
{
    if (t_scanDriver != nullptr)
        ADD_FAILURE() << "a second scan driver on this thread";
    t_scanDriver = this;
    about.scanShown = [this](HWND scanDialog) -> size_t {
        Dialog *dialog = Find(scanDialog);
        return dialog ? dialog->shownCount : 0;
    };
}

ScanDriver::~ScanDriver()
{
    StopListening();
    if (t_scanDriver == this)
        t_scanDriver = nullptr;
}

INT_PTR ScanDriver::Run(HWND owner, HGLOBAL drop)
{
    return DialogBoxParamA(g_hInstance, MAKEINTRESOURCEA(IDD_SCAN), owner, ScanDlgProc, (LPARAM)drop);
}

INT_PTR ScanDriver::Run(const std::vector<std::string> &folders, HWND owner)
{
    HGLOBAL drop = MakeDrop(folders);
    INT_PTR result = Run(owner, drop);
    GlobalFree(drop);
    return result;
}

// The newest dialog of that handle still there: a handle may come again
// once its window is gone.
ScanDriver::Dialog *ScanDriver::Find(HWND hwnd)
{
    if (hwnd == NULL)
        return nullptr;
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it)
        if (it->hwnd == hwnd && !it->destroyed)
            return &*it;
    return nullptr;
}

void ScanDriver::OnCreated(HWND window)
{
    if (IsDialogWindow(window))
        dialogsCreated++;
}

void ScanDriver::OnDestroying(HWND window)
{
    Dialog *dialog = Find(window);
    if (dialog == nullptr)
        return;
    dialog->titleAtClose = TextOf(window);
    dialog->destroyed = true;
    if (log)
        log->push_back("dialog destroyed");
    if (onClose)
        onClose(*dialog);
}

// A dialog is taken up when its WM_INITDIALOG has returned: it and its
// controls exist and are set up then. Nothing here waits for activation or
// focus, which Wine takes from the display, where other programs may hold
// them.
void ScanDriver::OnReturn(HWND window, UINT message, WPARAM, LPARAM, LRESULT result)
{
    if (message == WM_INITDIALOG && Find(window) == nullptr && IsScanDialog(window))
        Opened(window, result);
}

void ScanDriver::Opened(HWND hwnd, LRESULT result)
{
    dialogs.emplace_back();
    Dialog &dialog = dialogs.back();
    dialog.hwnd = hwnd;
    dialog.owner = GetWindow(hwnd, GW_OWNER);
    dialog.module = (HINSTANCE)GetWindowLongPtrA(hwnd, GWLP_HINSTANCE);
    dialog.initResult = result;
    dialog.title = TextOf(hwnd);
    dialog.prompt = ItemText(hwnd, IDC_STATUS);
    GetWindowRect(hwnd, &dialog.rect);
    dialog.startEnabled = IsWindowEnabled(GetDlgItem(hwnd, IDOK)) != FALSE;
    dialog.cancelEnabled = IsWindowEnabled(GetDlgItem(hwnd, IDCANCEL)) != FALSE;
    dialog.aboutEnabled = IsWindowEnabled(GetDlgItem(hwnd, IDC_ABOUTBUTTON)) != FALSE;
    Dialog *self = &dialog; // a deque keeps its elements in place as it grows
    // Looked up once: under Wine each lookup of a control is a round trip
    // to the wineserver, and this runs at every file of a walk.
    HWND start = GetDlgItem(hwnd, IDOK);
    dialog.tap = std::make_shared<StatusTap>(GetDlgItem(hwnd, IDC_STATUS), [this, self, start](const std::string &text) {
        self->shownCount++;
        if (IsWindowEnabled(start))
            self->shownWithStartEnabled++;
        if (record)
            self->shown.push_back(text);
        if (onShow)
            onShow(*self, text);
    });
    if (log)
        log->push_back("dialog shown");
    if (onOpen)
        onOpen(dialog);
    if (press != 0)
        Press(hwnd, press);
}

void ScanDriver::OnFetch(const MSG &msg, bool removed)
{
    if (!removed || msg.message != WM_COMMAND)
        return;
    Dialog *dialog = Find(msg.hwnd);
    if (dialog == nullptr)
        return;
    if (LOWORD(msg.wParam) == IDCANCEL)
        dialog->cancelsFetched++;
    // The press taken off the queue: the dialog's modal loop is running.
    if (press != 0 && LOWORD(msg.wParam) == press && !dialog->pressFetched) {
        dialog->pressFetched = true;
        dialog->ownerEnabledAtPress = dialog->owner != NULL && IsWindowEnabled(dialog->owner);
        if (beforePress)
            beforePress(*dialog);
    }
}

} // namespace qt

/*
 * Runs the About dialog modally and records what happens to each box from the window messages
 * handed to OnCall, OnReturn and OnFetch. WM_INITDIALOG opens a record, the first showing, text
 * changes and timer ticks fill it, and WM_DESTROY marks it dead. The test's optional callbacks are
 * called along the way, after the fields for that step are set.
 */
#include "about_driver.h"

#include "about/about.h"
#include "res/resource.h"
#include "base/module.h"

#include <gtest/gtest.h>

namespace qt {

namespace {

// Two drivers on one thread would both take up each box (a scan driver
// holds one of its own).
thread_local AboutDriver *t_aboutDriver;

} // namespace

AboutDriver::AboutDriver(DWORD boundMs)
{
    if (t_aboutDriver != nullptr)
        ADD_FAILURE() << "a second About driver on this thread";
    t_aboutDriver = this;
    if (boundMs != 0)
        m_watchdog.reset(new Watchdog(boundMs, "the About box"));
}

AboutDriver::~AboutDriver()
{
    StopListening();
    // A later driver may have taken the slot, and its registration must survive this one's end.
    if (t_aboutDriver == this)
        t_aboutDriver = nullptr;
}

INT_PTR AboutDriver::Run(HWND owner, HWND over)
{
    return DialogBoxParamA(g_hInstance, MAKEINTRESOURCEA(IDD_ABOUT), owner, AboutDlgProc, (LPARAM)over);
}

AboutDriver::Box *AboutDriver::Find(HWND hwnd)
{
    // Dead records stay in the list for the test to read, so live is checked too: Windows can
    // reuse a handle.
    for (Box &box : boxes)
        if (box.hwnd == hwnd && box.live && hwnd != NULL)
            return &box;
    return nullptr;
}

void AboutDriver::OnCall(HWND window, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG && Find(window) == nullptr && IsAboutBox(window)) {
        boxes.emplace_back();
        Box &box = boxes.back();
        box.hwnd = window;
        box.owner = GetWindow(window, GW_OWNER);
        if (onInit)
            onInit(box);
        return;
    }
    Box *box = Find(window);
    if (box == nullptr)
        return;
    if (message == WM_SHOWWINDOW && wParam && !box->shown) {
        box->shown = true;
        box->visibleAtShow = IsWindowVisible(window) != FALSE;
        box->ownerEnabledAtShow = box->owner != NULL && IsWindowEnabled(box->owner);
        box->aboutText = ItemText(window, IDC_ABOUTTEXT);
        box->diskAtShow = ItemText(window, IDC_DISKFREE);
        box->memoryAtShow = ItemText(window, IDC_MEMLOAD);
        GetWindowRect(window, &box->rect);
        box->ticksAtShow = box->ticks.size();
        if (onShown)
            onShown(*box);
    } else if (message == WM_DESTROY) {
        // KillTimer succeeds only if the timer still exists, so this tells whether the dialog had
        // stopped it by now. The probe itself removes a leftover timer.
        box->killAtDestroy = KillTimer(window, IDT_STATUS);
        box->scanShownAtClose = ScanShown(box->owner);
        box->live = false;
        if (onClose)
            onClose(*box);
    }
}

void AboutDriver::OnReturn(HWND window, UINT message, WPARAM, LPARAM, LRESULT result)
{
    if (message == WM_INITDIALOG) {
        Box *box = Find(window);
        if (box == nullptr)
            return;
        box->initResult = result;
        GetWindowRect(window, &box->rect);
        box->scanShownAtOpen = ScanShown(box->owner);
        if (close != 0)
            Press(window, close);
        if (onOpen)
            onOpen(*box);
    } else if (message == WM_SETTEXT) {
        // The message goes to the text control, so the record is found through its parent.
        Box *box = Find(GetParent(window));
        if (box == nullptr || GetDlgCtrlID(window) != IDC_DISKFREE)
            return;
        box->disk.push_back(TextOf(window));
        // Runs parallel to disk: a text set after two ticks stores 2 at the same index.
        box->diskAfterTicks.push_back(box->ticks.size());
        if (onRefresh)
            onRefresh(*box);
    }
}

void AboutDriver::OnFetch(const MSG &msg, bool removed)
{
    // A peek that leaves the message sees it again when it is taken.
    if (!removed || msg.message != WM_TIMER || msg.wParam != IDT_STATUS)
        return;
    Box *box = Find(msg.hwnd);
    if (box == nullptr)
        return;
    // For WM_TIMER, lParam is the callback address given to SetTimer, zero if there was none.
    box->ticks.push_back(msg.lParam);
    if (onTick)
        onTick(*box);
}

} // namespace qt

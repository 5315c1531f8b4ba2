// The driver of the About box: it takes up every About box of the thread,
// the ones it opens itself as the scan dialog opens them and the ones the
// product opens, records what each showed and when (its texts, place,
// owner, timer ticks and refreshes), closes it once it is set up unless the
// test keeps it, and lets a test act at each point of the box's life.
#ifndef QUORVANE_TEST_ABOUT_DRIVER_H
#define QUORVANE_TEST_ABOUT_DRIVER_H

#include "dialogs.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qt {

class AboutDriver : private HookListener {
public:
    struct Box {
        HWND hwnd = NULL;
        HWND owner = NULL;
        bool live = true;               // not yet destroyed
        LRESULT initResult = -1;        // what WM_INITDIALOG returned to the dialog manager
        // At its first WM_SHOWWINDOW, before it is on the screen:
        bool shown = false;
        bool visibleAtShow = true;
        bool ownerEnabledAtShow = true;
        RECT rect = {};
        std::string aboutText, diskAtShow, memoryAtShow;
        size_t ticksAtShow = 0;
        // The refresh timer's messages as the box's loop took them (lParam:
        // the timer's procedure), and every text of the free-space line with
        // the number of ticks taken before it.
        std::vector<LPARAM> ticks;
        std::vector<std::string> disk;
        std::vector<size_t> diskAfterTicks;
        // KillTimer(box, IDT_STATUS) as the box is destroyed: 0 when the box
        // had stopped its timer itself.
        int killAtDestroy = -1;
        // Files the scan dialog under it had shown when it opened and closed.
        size_t scanShownAtOpen = 0, scanShownAtClose = 0;
    };

    // `boundMs` 0: no watchdog of its own (the scan driver that holds it
    // has one for every window of the thread).
    explicit AboutDriver(DWORD boundMs = kDialogBound);
    ~AboutDriver() override;

    // Posted to each box once its WM_INITDIALOG has returned; 0 leaves the
    // box open for the test to close.
    int close = IDOK;

    // onInit runs before the box's own WM_INITDIALOG handling, onOpen after
    // it; onShown at its first WM_SHOWWINDOW; onTick when the loop takes a
    // tick off the queue, before it is handled; onRefresh after each text of
    // the free-space line; onClose as the box is destroyed. They run inside
    // the hooks: post, move, read, or hand work to Later.
    std::function<void(Box &)> onInit, onOpen, onShown, onTick, onRefresh, onClose;

    std::deque<Box> boxes; // in the order they opened
    Box &last() { return boxes.back(); }
    bool timedOut() const { return m_watchdog && m_watchdog->fired(); }

    // The About box as the scan dialog's About button opens it: owned by
    // `owner`, centred over `over`. Returns what DialogBoxParamA returned.
    INT_PTR Run(HWND owner = NULL, HWND over = NULL);
    void Later(std::function<void()> action) { m_later.Run(std::move(action)); }

    // Set by the scan driver: the number of files a scan dialog has shown.
    std::function<size_t(HWND scanDialog)> scanShown;

private:
    void OnCall(HWND, UINT, WPARAM, LPARAM) override;
    void OnReturn(HWND, UINT, WPARAM, LPARAM, LRESULT) override;
    void OnFetch(const MSG &, bool removed) override;
    Box *Find(HWND hwnd);
    size_t ScanShown(HWND owner) const { return scanShown ? scanShown(owner) : 0; }

    std::unique_ptr<Watchdog> m_watchdog;
    qt::Later m_later;
};

} // namespace qt

#endif

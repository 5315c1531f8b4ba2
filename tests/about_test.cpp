// The About box run for real: modal under the dialog manager, refreshed by
// its timer, opened from the scan dialog, also in the middle of a walk.

#include "about/about.h"
#include "res/resource.h"
#include "scan/scan.h"
#include "server/module.h"
#include "support/fixtures.h"
#include "support/wine_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string TextOf(HWND window)
{
    char text[1024] = "";
    GetWindowTextA(window, text, sizeof text);
    return text;
}

bool IsAboutBox(HWND window)
{
    return GetDlgItem(window, IDC_ABOUTTEXT) != NULL && GetDlgItem(window, IDC_DISKFREE) != NULL;
}

bool IsScanDialog(HWND window)
{
    return GetDlgItem(window, IDC_STATUS) != NULL && GetDlgItem(window, IDC_ABOUTBUTTON) != NULL;
}

// What the hooks saw of the About box and the scan dialog on this thread.
// The callbacks let a test act at a given point: they run inside the hooks,
// so they only post, move windows or read texts.
class Spy {
public:
    Spy()
    {
        s_spy = this;
        DWORD thread = GetCurrentThreadId();
        m_hooks[0] = SetWindowsHookExA(WH_CALLWNDPROC, CallProc, NULL, thread);
        m_hooks[1] = SetWindowsHookExA(WH_CALLWNDPROCRET, CallRetProc, NULL, thread);
        m_hooks[2] = SetWindowsHookExA(WH_GETMESSAGE, GetMsgProc, NULL, thread);
        for (HHOOK hook : m_hooks)
            if (hook == NULL)
                ADD_FAILURE() << "cannot hook the thread: " << GetLastError();
    }
    ~Spy()
    {
        for (HHOOK hook : m_hooks)
            if (hook)
                UnhookWindowsHookEx(hook);
        s_spy = nullptr;
    }
    Spy(const Spy &) = delete;
    Spy &operator=(const Spy &) = delete;

    // The About box (the last one opened, also once it is gone).
    HWND box = NULL;
    int boxesOpened = 0;
    HWND ownerAtOpen = NULL;
    bool boxLive = false;

    // At the box's first WM_SHOWWINDOW, before it is on screen.
    bool shown = false;
    bool visibleAtShow = true;
    std::string aboutAtShow, diskAtShow, memoryAtShow;
    RECT rectAtShow = {};
    size_t ticksAtShow = 0;

    // The refresh timer's messages to the box, as the modal loop took them.
    std::vector<LPARAM> ticks; // lParam: the timer's procedure
    // Every text IDC_DISKFREE took, with ticks.size() at that moment.
    std::vector<std::string> disk;
    std::vector<size_t> diskAfterTicks;

    // KillTimer(box, IDT_STATUS) as the box is destroyed: FALSE when the
    // box had already stopped its timer.
    int killAtDestroy = -1;

    // The scan dialog and every text its status line took.
    HWND scan = NULL;
    bool scanLive = false;
    std::vector<std::string> status;

    // onBoxInit runs at the box's WM_INITDIALOG, before the dialog procedure.
    std::function<void()> onBoxInit, onBoxShown, onBoxDestroyed, onScanShown, onTick;
    std::function<void(const std::string &)> onStatus;

private:
    static LRESULT CALLBACK CallProc(int code, WPARAM wParam, LPARAM lParam)
    {
        Spy *self = s_spy;
        const CWPSTRUCT *call = (const CWPSTRUCT *)lParam;
        if (code == HC_ACTION && self != nullptr)
            self->OnCall(call->hwnd, call->message, call->wParam);
        return CallNextHookEx(NULL, code, wParam, lParam);
    }

    void OnCall(HWND window, UINT message, WPARAM wParam)
    {
        switch (message) {
        case WM_INITDIALOG:
            if (IsAboutBox(window)) {
                box = window;
                boxLive = true;
                boxesOpened++;
                ownerAtOpen = GetWindow(window, GW_OWNER);
                shown = false;
                if (onBoxInit)
                    onBoxInit();
            } else if (IsScanDialog(window)) {
                scan = window;
                scanLive = true;
            }
            break;
        case WM_SHOWWINDOW:
            if (wParam && window == box && boxLive && !shown) {
                shown = true;
                visibleAtShow = IsWindowVisible(window) != FALSE;
                aboutAtShow = TextOf(GetDlgItem(window, IDC_ABOUTTEXT));
                diskAtShow = TextOf(GetDlgItem(window, IDC_DISKFREE));
                memoryAtShow = TextOf(GetDlgItem(window, IDC_MEMLOAD));
                GetWindowRect(window, &rectAtShow);
                ticksAtShow = ticks.size();
                if (onBoxShown)
                    onBoxShown();
            } else if (wParam && window == scan && scanLive && onScanShown) {
                auto once = onScanShown;
                onScanShown = nullptr;
                once();
            }
            break;
        case WM_DESTROY:
            if (window == box && boxLive) {
                killAtDestroy = KillTimer(window, IDT_STATUS);
                boxLive = false;
                if (onBoxDestroyed)
                    onBoxDestroyed();
            } else if (window == scan) {
                scanLive = false;
            }
            break;
        }
    }

    static LRESULT CALLBACK CallRetProc(int code, WPARAM wParam, LPARAM lParam)
    {
        Spy *self = s_spy;
        const CWPRETSTRUCT *call = (const CWPRETSTRUCT *)lParam;
        if (code == HC_ACTION && self != nullptr && call->message == WM_SETTEXT) {
            HWND parent = GetParent(call->hwnd);
            int id = GetDlgCtrlID(call->hwnd);
            if (parent == self->box && self->boxLive && id == IDC_DISKFREE) {
                self->disk.push_back(TextOf(call->hwnd));
                self->diskAfterTicks.push_back(self->ticks.size());
            } else if (parent == self->scan && self->scanLive && id == IDC_STATUS) {
                std::string text = TextOf(call->hwnd);
                self->status.push_back(text);
                if (self->onStatus)
                    self->onStatus(text);
            }
        }
        return CallNextHookEx(NULL, code, wParam, lParam);
    }

    static LRESULT CALLBACK GetMsgProc(int code, WPARAM wParam, LPARAM lParam)
    {
        Spy *self = s_spy;
        const MSG *msg = (const MSG *)lParam;
        // A peek that leaves the message is seen again when it is taken.
        if (code == HC_ACTION && wParam == PM_REMOVE && self != nullptr && msg->message == WM_TIMER &&
            msg->hwnd == self->box && self->boxLive && msg->wParam == IDT_STATUS) {
            self->ticks.push_back(msg->lParam);
            if (self->onTick)
                self->onTick();
        }
        return CallNextHookEx(NULL, code, wParam, lParam);
    }

    static Spy *s_spy;
    HHOOK m_hooks[3] = {};
};

Spy *Spy::s_spy = nullptr;

// Calls `step` every 20 ms from a thread timer while modal loops run on
// this thread. After `boundMs` it fails the test and cancels whatever is
// open, so that a test that misses its event ends instead of hanging.
class Driver {
public:
    Driver(Spy &spy, std::function<void()> step, DWORD boundMs = 30000)
        : m_spy(spy), m_step(std::move(step)), m_bound(boundMs), m_start(GetTickCount())
    {
        s_driver = this;
        m_timer = SetTimer(NULL, 0, 20, Proc);
        if (m_timer == 0)
            ADD_FAILURE() << "no thread timer: " << GetLastError();
    }
    ~Driver()
    {
        if (m_timer)
            KillTimer(NULL, m_timer);
        s_driver = nullptr;
    }
    bool timedOut() const { return m_timedOut; }

private:
    static void CALLBACK Proc(HWND, UINT, UINT_PTR, DWORD)
    {
        Driver *self = s_driver;
        if (self == nullptr)
            return;
        if (!self->m_timedOut && GetTickCount() - self->m_start > self->m_bound) {
            self->m_timedOut = true;
            ADD_FAILURE() << "the awaited event did not come within " << self->m_bound << " ms";
        }
        if (self->m_timedOut) {
            if (self->m_spy.boxLive)
                PostMessageA(self->m_spy.box, WM_COMMAND, IDCANCEL, 0);
            else if (self->m_spy.scanLive)
                PostMessageA(self->m_spy.scan, WM_COMMAND, IDCANCEL, 0);
            return;
        }
        if (self->m_step)
            self->m_step();
    }

    static Driver *s_driver;
    Spy &m_spy;
    std::function<void()> m_step;
    DWORD m_bound;
    DWORD m_start;
    UINT_PTR m_timer = 0;
    bool m_timedOut = false;
};

Driver *Driver::s_driver = nullptr;

INT_PTR OpenAbout(HWND owner = NULL, HWND over = NULL)
{
    return DialogBoxParamA(g_hInstance, MAKEINTRESOURCEA(IDD_ABOUT), owner, AboutDlgProc, (LPARAM)over);
}

// Waits for `done` with a generous bound, pumping this thread's messages;
// a thread timer keeps the pump waking so that conditions on files are seen.
bool WaitFor(const std::function<bool()> &done, DWORD boundMs = 20000)
{
    UINT_PTR timer = SetTimer(NULL, 0, 20, NULL);
    bool result = qt::PumpUntil(done, boundMs);
    KillTimer(NULL, timer);
    return result;
}

// Restores the process's current directory when the test ends.
class CurrentDirectory {
public:
    CurrentDirectory() { GetCurrentDirectoryA(MAX_PATH, m_saved); }
    ~CurrentDirectory() { SetCurrentDirectoryA(m_saved); }

private:
    char m_saved[MAX_PATH] = "";
};

// A drive letter mapped to a fresh folder for the test, which can be cut
// off from it later. The folder holds a marker file named after this
// object, so that another test's folder cannot pass for ours.
class FreshDrive {
public:
    FreshDrive()
    {
        // Process numbers start again with every fresh prefix.
        static LONG counter;
        std::string tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()) + "-" +
                          std::to_string(InterlockedIncrement(&counter));
        m_folder = qt::WinePath(std::string(QUORVANE_BINARY_UNIX_DIR) + "/about-drive-" + tag);
        m_marker = "qv-drive-" + tag;
        if (!CreateDirectoryA(m_folder.c_str(), NULL) || !CreateDirectoryA((m_folder + "\\drive").c_str(), NULL)) {
            ADD_FAILURE() << "cannot create " << m_folder << ": " << GetLastError();
            return;
        }
        HANDLE marker = CreateFileA((m_folder + "\\drive\\" + m_marker).c_str(), GENERIC_WRITE, 0, NULL,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (marker != INVALID_HANDLE_VALUE)
            CloseHandle(marker);

        m_drive.reset(new qt::MappedDrive(m_folder + "\\drive"));
        if (!mapped()) {
            ADD_FAILURE() << m_drive->error();
            return;
        }
        if (!WaitFor([&] { return GetFileAttributesA(Marker().c_str()) != INVALID_FILE_ATTRIBUTES; }))
            ADD_FAILURE() << root() << " does not show " << m_folder;
    }

    ~FreshDrive()
    {
        // A folder that is the current directory cannot be removed.
        char directory[MAX_PATH] = "";
        GetCurrentDirectoryA(MAX_PATH, directory);
        if (mapped() && directory[0] == letter())
            SetCurrentDirectoryA(qt::WinePath(QUORVANE_BINARY_UNIX_DIR).c_str());
        m_drive.reset();
        if (!m_folder.empty() && !qt::RemoveTree(m_folder))
            ADD_FAILURE() << "cannot remove " << m_folder;
    }

    FreshDrive(const FreshDrive &) = delete;
    FreshDrive &operator=(const FreshDrive &) = delete;

    char letter() const { return m_drive ? m_drive->letter() : 0; }
    std::string root() const { return std::string(1, letter()) + ":\\"; }
    bool mapped() const { return letter() != 0; }

    // Moves the folder away: the letter stays taken, so that no other test
    // maps it again, but leads nowhere. Returns once the drive no longer
    // shows the folder.
    bool Cut()
    {
        if (!mapped())
            return false;
        std::string marker = Marker();
        qt::HostShellResult moved = qt::RunHostShell("mv " + qt::ShellQuote(qt::UnixPath(m_folder + "\\drive")) +
                                                     " " + qt::ShellQuote(qt::UnixPath(m_folder) + "/cut"));
        if (moved.status != 0) {
            ADD_FAILURE() << "cannot cut the drive off: " << moved.output;
            return false;
        }
        return WaitFor([&] { return GetFileAttributesA(marker.c_str()) == INVALID_FILE_ATTRIBUTES; });
    }

private:
    std::string Marker() const { return root() + m_marker; }

    std::string m_folder, m_marker;
    std::unique_ptr<qt::MappedDrive> m_drive;
};

// "Available space on drive C: 1,234 KBytes": the drive character and the
// number, or false when the line has another form.
bool ParseDiskLine(const std::string &line, char *drive, std::string *number)
{
    static const std::regex form("^Available space on drive (.): ((0|[1-9][0-9]{0,2})(,[0-9]{3})*) KBytes$");
    std::smatch match;
    if (!std::regex_match(line, match, form))
        return false;
    *drive = match[1].str()[0];
    *number = match[2].str();
    return true;
}

class AboutBox : public ::testing::Test {
protected:
    CurrentDirectory restore;
    qt::TempTree tree{"about"};
};

TEST_F(AboutBox, SecondLineOfAboutTextCarriesVersionAndBuildStamp)
{
    Spy spy;
    spy.onBoxShown = [&] { PostMessageA(spy.box, WM_COMMAND, IDOK, 0); };
    Driver driver(spy, nullptr);
    EXPECT_EQ(IDOK, OpenAbout());

    ASSERT_TRUE(spy.shown);
    std::vector<std::string> lines;
    std::string text = spy.aboutAtShow;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(text.substr(from, nl - from));
    // Every line, the notice lines too, ends with a line break.
    EXPECT_EQ(text.size(), from) << "text after the last line break: " << text.substr(from);
    ASSERT_EQ(5u, lines.size()) << text;
    EXPECT_EQ("Quorvane Shell Extension", lines[0]);
    EXPECT_EQ("Version: 1.02.14 - Jun  1 1998 - 14:12:05", lines[1]);
    EXPECT_EQ("", lines[2]);
    EXPECT_FALSE(lines[3].empty());
    EXPECT_FALSE(lines[4].empty());
}

TEST_F(AboutBox, BothLiveLinesFilledBeforeFirstShowAtEachOpening)
{
    ASSERT_TRUE(SetCurrentDirectoryA(tree.root().c_str()));
    const char drive = tree.root()[0];
    static const std::regex memoryForm("^Memory in use:  (0|[1-9][0-9]?|100)%$");

    Spy spy;
    spy.onBoxShown = [&] { PostMessageA(spy.box, WM_COMMAND, IDOK, 0); };
    Driver driver(spy, nullptr);
    // A second opening starts again: a new fill, not the first box's texts.
    for (int opening = 1; opening <= 2; opening++) {
        const std::string at = "opening " + std::to_string(opening);
        spy.disk.clear();
        EXPECT_EQ(IDOK, OpenAbout()) << at;
        ASSERT_EQ(opening, spy.boxesOpened);
        ASSERT_TRUE(spy.shown) << at;
        EXPECT_FALSE(spy.visibleAtShow) << at;
        EXPECT_EQ(0u, spy.ticksAtShow) << at;

        char shownDrive = 0;
        std::string number;
        EXPECT_TRUE(ParseDiskLine(spy.diskAtShow, &shownDrive, &number)) << at << ": " << spy.diskAtShow;
        EXPECT_EQ(drive, shownDrive) << at;
        EXPECT_NE("0", number) << at << ": the temporary folder's drive has room";
        EXPECT_TRUE(std::regex_match(spy.memoryAtShow, memoryForm)) << at << ": " << spy.memoryAtShow;
        ASSERT_FALSE(spy.disk.empty()) << at;
        EXPECT_EQ(0u, spy.diskAfterTicks[0]) << at << ": filled by a tick, not at opening";
    }
}

TEST_F(AboutBox, CentresOverItsParameterNotItsOwner)
{
    HWND over = CreateWindowExA(0, "STATIC", "over", WS_POPUP | WS_VISIBLE, 150, 120, 300, 200, NULL, NULL,
                                GetModuleHandleA(NULL), NULL);
    HWND owner = CreateWindowExA(0, "STATIC", "owner", WS_POPUP | WS_VISIBLE, 600, 450, 100, 100, NULL, NULL,
                                 GetModuleHandleA(NULL), NULL);
    ASSERT_TRUE(over && owner);
    Spy spy;
    spy.onBoxShown = [&] { PostMessageA(spy.box, WM_COMMAND, IDOK, 0); };
    Driver driver(spy, nullptr);
    EXPECT_EQ(IDOK, OpenAbout(owner, over));

    ASSERT_TRUE(spy.shown);
    EXPECT_EQ(owner, spy.ownerAtOpen);
    RECT rect = spy.rectAtShow;
    EXPECT_NEAR(150 + 300 / 2, (rect.left + rect.right) / 2, 1);
    EXPECT_NEAR(120 + 200 / 2, (rect.top + rect.bottom) / 2, 1);
    DestroyWindow(owner);
    DestroyWindow(over);
}

// How a close reaches the box: the OK button, Enter on the default button,
// Esc, the title bar's Close. The last two come as IDCANCEL through the
// dialog manager.
struct CloseCase {
    const char *name;
    void (*close)(HWND box);
    INT_PTR result;
};

void ClickOk(HWND box)
{
    PostMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
}
void PressKey(HWND box, WPARAM key)
{
    HWND focus = GetFocus();
    if (focus == NULL || (focus != box && !IsChild(box, focus)))
        focus = GetDlgItem(box, IDOK);
    PostMessageA(focus, WM_KEYDOWN, key, 1);
    PostMessageA(focus, WM_KEYUP, key, 0xC0000001);
}
void PressEnter(HWND box)
{
    PressKey(box, VK_RETURN);
}
void PressEscape(HWND box)
{
    PressKey(box, VK_ESCAPE);
}
void TitleBarClose(HWND box)
{
    PostMessageA(box, WM_SYSCOMMAND, SC_CLOSE, 0);
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CloseCase &how, std::ostream *out)
{
    *out << how.name;
}

const CloseCase kCloseCases[] = {
    {"OkButton", ClickOk, IDOK},
    {"Enter", PressEnter, IDOK},
    {"Escape", PressEscape, IDCANCEL},
    {"TitleBarClose", TitleBarClose, IDCANCEL},
};

class AboutBoxClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(AboutBoxClose, StopsTheRefreshTimer)
{
    const CloseCase &how = GetParam();
    Spy spy;
    bool closing = false;
    // Close after the timer has refreshed once, so that the timer surely ran.
    Driver driver(spy, [&] {
        if (!closing && spy.boxLive && spy.ticks.size() >= 1 && spy.disk.size() >= 2) {
            closing = true;
            how.close(spy.box);
        }
    });
    EXPECT_EQ(how.result, OpenAbout());

    ASSERT_FALSE(driver.timedOut());
    ASSERT_GE(spy.ticks.size(), 1u);
    EXPECT_NE(0, spy.ticks[0]) << "the ticks go to a timer procedure";
    ASSERT_GE(spy.disk.size(), 2u);
    EXPECT_EQ(1u, spy.diskAfterTicks[1]) << "the refresh came with the first tick";
    EXPECT_EQ(0, spy.killAtDestroy) << "the timer was still running when the box was destroyed";
}

INSTANTIATE_TEST_SUITE_P(AboutBox, AboutBoxClose, ::testing::ValuesIn(kCloseCases),
                         [](const ::testing::TestParamInfo<CloseCase> &info) { return info.param.name; });


int g_referenceTicks;

void CALLBACK CountReference(HWND, UINT, UINT_PTR, DWORD)
{
    g_referenceTicks++;
}

TEST_F(AboutBox, RefreshPeriodLiesBetweenReferenceTicks)
{
    // Timers that are due leave the queue in the order they fell due,
    // however late the thread gets to them; so a reference timer of 1500 ms,
    // started just before the box starts its own, ticks once or twice
    // before a refresh every 3000 ms. A period under 1500 ms lets it tick
    // no time, one of 4500 ms or more three times.
    Spy spy;
    UINT_PTR reference = 0;
    int referenceBeforeRefresh = -1;
    g_referenceTicks = 0;
    spy.onBoxInit = [&] {
        if (reference == 0)
            reference = SetTimer(NULL, 0, 1500, CountReference);
    };
    spy.onTick = [&] {
        if (referenceBeforeRefresh < 0) {
            referenceBeforeRefresh = g_referenceTicks;
            PostMessageA(spy.box, WM_COMMAND, IDOK, 0);
        }
    };
    Driver driver(spy, nullptr);
    EXPECT_EQ(IDOK, OpenAbout());
    KillTimer(NULL, reference);

    ASSERT_NE(0u, reference);
    ASSERT_FALSE(driver.timedOut());
    EXPECT_GE(referenceBeforeRefresh, 1) << "refreshed sooner than 1500 ms after opening";
    EXPECT_LE(referenceBeforeRefresh, 2) << "refreshed 4500 ms or more after opening";
}

TEST_F(AboutBox, DiskLineFollowsCurrentDirectoryToAnotherDriveAtNextTick)
{
    FreshDrive drive;
    ASSERT_TRUE(drive.mapped());
    ASSERT_TRUE(SetCurrentDirectoryA(tree.root().c_str()));
    const char first = tree.root()[0];
    ASSERT_NE(first, drive.letter());

    Spy spy;
    bool moved = false, closing = false;
    size_t ticksAtMove = 0;
    Driver driver(spy, [&] {
        if (!spy.boxLive || !spy.shown || closing)
            return;
        if (!moved) {
            moved = true;
            ticksAtMove = spy.ticks.size();
            if (!SetCurrentDirectoryA(drive.root().c_str())) {
                ADD_FAILURE() << "cannot change to " << drive.root() << ": " << GetLastError();
                closing = true;
                PostMessageA(spy.box, WM_COMMAND, IDCANCEL, 0);
            }
            return;
        }
        char shown = 0;
        std::string number;
        if (ParseDiskLine(spy.disk.back(), &shown, &number) && shown == drive.letter()) {
            closing = true;
            PostMessageA(spy.box, WM_COMMAND, IDOK, 0);
        }
    });
    EXPECT_EQ(IDOK, OpenAbout());
    ASSERT_FALSE(driver.timedOut());

    size_t changed = 0;
    for (; changed < spy.disk.size(); changed++) {
        char shown = 0;
        std::string number;
        ASSERT_TRUE(ParseDiskLine(spy.disk[changed], &shown, &number)) << spy.disk[changed];
        if (shown != first) {
            EXPECT_EQ(drive.letter(), shown);
            EXPECT_NE("0", number) << "the mapped folder's drive has room";
            break;
        }
    }
    ASSERT_LT(changed, spy.disk.size());
    ASSERT_GT(changed, 0u) << "the first fill already showed the other drive";
    EXPECT_GT(spy.diskAfterTicks[changed], ticksAtMove) << "the line changed without a tick";
}

// Leaves a stack region full of non-zero bytes where the next call at the
// same depth keeps its locals.
__attribute__((noinline)) void DirtyStack()
{
    volatile unsigned char junk[8192];
    for (size_t i = 0; i < sizeof junk; i++)
        junk[i] = 0xA5;
}

__attribute__((noinline)) void UpdateOnDirtyStack(HWND box)
{
    DirtyStack();
    UpdateSystemStatus(box);
}

TEST_F(AboutBox, FailedQueryShowsZeroAfterTheDriveCharacter)
{
    // The current directory stays on a drive letter that no longer leads
    // anywhere, so that GetDiskFreeSpaceA fails for its root.
    FreshDrive drive;
    ASSERT_TRUE(drive.mapped());
    ASSERT_TRUE(SetCurrentDirectoryA(drive.root().c_str()));
    ASSERT_TRUE(drive.Cut());
    DWORD sectors, bytes, freeClusters, total;
    ASSERT_FALSE(GetDiskFreeSpaceA(drive.root().c_str(), &sectors, &bytes, &freeClusters, &total))
        << "the drive still answers after its removal";
    char directory[MAX_PATH] = "";
    GetCurrentDirectoryA(MAX_PATH, directory);
    ASSERT_EQ(drive.letter(), directory[0]) << directory;
    const std::string expected = std::string("Available space on drive ") + drive.letter() + ": 0 KBytes";

    Spy spy;
    std::string afterDirtyStack;
    bool done = false;
    Driver driver(spy, [&] {
        if (!done && spy.boxLive && spy.shown) {
            done = true;
            UpdateOnDirtyStack(spy.box);
            afterDirtyStack = TextOf(GetDlgItem(spy.box, IDC_DISKFREE));
            PostMessageA(spy.box, WM_COMMAND, IDOK, 0);
        }
    });
    EXPECT_EQ(IDOK, OpenAbout());
    ASSERT_FALSE(driver.timedOut());
    EXPECT_EQ(expected, spy.diskAtShow);
    EXPECT_EQ(expected, afterDirtyStack);
}

HWND MakeOwner(int x, int y, int width, int height)
{
    return CreateWindowExA(0, "STATIC", "owner", WS_POPUP | WS_VISIBLE, x, y, width, height, NULL, NULL,
                           GetModuleHandleA(NULL), NULL);
}

INT_PTR RunScan(HWND owner, HGLOBAL drop)
{
    return DialogBoxParamA(g_hInstance, MAKEINTRESOURCEA(IDD_SCAN), owner, ScanDlgProc, (LPARAM)drop);
}

TEST_F(AboutBox, AboutButtonOpensBoxOwnedByScanDialogCentredOverItsOwner)
{
    HWND owner = MakeOwner(200, 150, 400, 300);
    ASSERT_NE(nullptr, owner);
    HGLOBAL drop = qt::MakeDrop({tree.root()});

    Spy spy;
    std::string title;
    RECT scanRect = {};
    BOOL scanEnabledWhileOpen = TRUE;
    spy.onScanShown = [&] {
        title = TextOf(spy.scan);
        // Away from its owner, so that centring over the one or the other
        // can be told apart.
        SetWindowPos(spy.scan, NULL, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        GetWindowRect(spy.scan, &scanRect);
        PostMessageA(spy.scan, WM_COMMAND, IDC_ABOUTBUTTON, 0);
    };
    spy.onBoxShown = [&] {
        scanEnabledWhileOpen = IsWindowEnabled(spy.scan);
        PostMessageA(spy.box, WM_COMMAND, IDOK, 0);
    };
    spy.onBoxDestroyed = [&] { PostMessageA(spy.scan, WM_COMMAND, IDCANCEL, 0); };
    Driver driver(spy, nullptr);
    INT_PTR result = RunScan(owner, drop);
    GlobalFree(drop);
    DestroyWindow(owner);

    EXPECT_EQ(IDCANCEL, result);
    ASSERT_FALSE(driver.timedOut());
    ASSERT_EQ(1, spy.boxesOpened);
    ASSERT_TRUE(spy.shown);
    EXPECT_EQ(spy.scan, spy.ownerAtOpen);
    EXPECT_FALSE(scanEnabledWhileOpen) << "the scan dialog stays usable under its About box";

    // Over the scan dialog's owner, not the scan dialog, not the desktop.
    RECT box = spy.rectAtShow;
    ASSERT_GT(abs((scanRect.left + scanRect.right) / 2 - 400), 20) << "the scan dialog did not move";
    EXPECT_NEAR(400, (box.left + box.right) / 2, 1);
    EXPECT_NEAR(300, (box.top + box.bottom) / 2, 1);

    // The two forms of the version side by side.
    EXPECT_EQ("Quorvane  1.2.14", title);
    EXPECT_NE(std::string::npos, spy.aboutAtShow.find("\nVersion: 1.02.14 - ")) << spy.aboutAtShow;
    // About runs no walk: the status line kept its prompt.
    EXPECT_EQ(1u, spy.status.size());
}

TEST_F(AboutBox, AboutDuringWalkHoldsTheWalkUntilItCloses)
{
    for (int i = 1; i <= 6; i++)
        tree.File("f" + std::to_string(i) + ".txt");
    // The order the walk meets them in.
    std::vector<std::string> files;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((tree.root() + "\\*").c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            files.push_back(tree.Path(found.cFileName));
    } while (FindNextFileA(search, &found));
    FindClose(search);
    ASSERT_EQ(6u, files.size());

    HWND owner = MakeOwner(200, 150, 400, 300);
    ASSERT_NE(nullptr, owner);
    HGLOBAL drop = qt::MakeDrop({tree.root()});

    const size_t pressAt = 2;
    Spy spy;
    std::vector<std::string> walked;
    size_t walkedAtOpen = 0, walkedAtTick = 0, walkedAtDestroy = 0;
    bool pressed = false, closing = false;
    spy.onScanShown = [&] { PostMessageA(spy.scan, WM_COMMAND, IDOK, 0); };
    spy.onStatus = [&](const std::string &text) {
        if (spy.status.size() == 1)
            return; // the prompt
        walked.push_back(text);
        if (walked.size() == pressAt && !pressed) {
            pressed = true;
            PostMessageA(spy.scan, WM_COMMAND, IDC_ABOUTBUTTON, 0);
        }
    };
    spy.onBoxShown = [&] { walkedAtOpen = walked.size(); };
    spy.onBoxDestroyed = [&] { walkedAtDestroy = walked.size(); };
    // Held through a whole refresh period of the box, then closed.
    Driver driver(spy, [&] {
        if (!closing && spy.boxLive && spy.ticks.size() >= 1) {
            closing = true;
            walkedAtTick = walked.size();
            PostMessageA(spy.box, WM_COMMAND, IDOK, 0);
        }
    });
    INT_PTR result = RunScan(owner, drop);
    GlobalFree(drop);
    DestroyWindow(owner);

    EXPECT_EQ(IDOK, result) << "the walk ended by itself";
    ASSERT_FALSE(driver.timedOut());
    ASSERT_EQ(1, spy.boxesOpened);
    EXPECT_EQ(spy.scan, spy.ownerAtOpen);
    EXPECT_EQ(pressAt, walkedAtOpen);
    EXPECT_EQ(pressAt, walkedAtTick);
    EXPECT_EQ(pressAt, walkedAtDestroy);
    // On from where it stopped: every file once, in the folder's order.
    EXPECT_EQ(files, walked);
}

// Digit grouping and the kilobyte count, as plain functions.

struct Grouping {
    unsigned long long value;
    char separator;
    const char *text;
};

const Grouping kGroupings[] = {
    {0, ',', "0"},
    {7, ',', "7"},
    {999, ',', "999"},
    {1000, ',', "1,000"},
    {12345, ',', "12,345"},
    {999999, ',', "999,999"},
    {1000000, ',', "1,000,000"},
    {1234567890, '.', "1.234.567.890"},
    {10000000000000000000ull, ',', "10,000,000,000,000,000,000"},
    {18446744073709551615ull, ',', "18,446,744,073,709,551,615"},
};

TEST(AboutFormat, FormatThousandsGroupsByThreeFromTheRight)
{
    // Messages name the row (not SCOPED_TRACE, whose per-thread stack makes
    // the program crash now and then at exit under Wine).
    for (const Grouping &row : kGroupings) {
        // A 32-character buffer with a guard byte on either side.
        char guarded[34];
        memset(guarded, '#', sizeof guarded);
        char *output = guarded + 1;
        FormatThousands(row.value, output, row.separator);
        size_t length = strlen(row.text);
        ASSERT_EQ('\0', output[length]) << row.text << ": the null is not right after the digits";
        EXPECT_EQ(std::string(row.text), std::string(output, length));
        EXPECT_EQ('#', guarded[0]) << row.text << ": written before the buffer";
        for (size_t i = length + 1; i < sizeof guarded - 1; i++)
            ASSERT_EQ('#', output[i]) << row.text << ": written past the null at " << i;
    }
}

struct FreeSpace {
    DWORD sectorsPerCluster, bytesPerSector, freeClusters;
    unsigned long long kilobytes;
};

const FreeSpace kFreeSpaces[] = {
    {8, 512, 1572864, 6291456},               // 6 x 2^30 bytes
    {65536, 65536, 1, 4194304},               // the first two alone reach 2^32
    {64, 4096, 0xFFFFFFFF, 1099511627520ull}, // all three at large values
    {1, 512, 3, 1},                           // 1536 bytes: whole kilobytes only
    {1, 1023, 1, 0},
    {0, 0, 0, 0},                             // what a failed query leaves
};

TEST(AboutFormat, FreeKilobytesUses64BitProduct)
{
    for (const FreeSpace &row : kFreeSpaces) {
        EXPECT_EQ(row.kilobytes, FreeKilobytes(row.sectorsPerCluster, row.bytesPerSector, row.freeClusters))
            << row.sectorsPerCluster << " x " << row.bytesPerSector << " x " << row.freeClusters;
    }
    char number[32];
    FormatThousands(FreeKilobytes(8, 512, 1572864), number, ',');
    EXPECT_STREQ("6,291,456", number);
}

} // namespace

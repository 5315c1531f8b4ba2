// The scan dialog run modally, as the extension runs it, over real folder
// trees: driven by posted commands, watched through hooks on its thread.

#include "res/resource.h"
#include "scan/scan.h"
#include "server/module.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kPrompt[] = "Press the Start button to proceed, Cancel to abort...";
// Long enough for anything on a loaded machine; the waits end on the event.
const DWORD kBound = 60000;

class Driver;
thread_local Driver *t_driver;

// Waits for `event` while answering messages that other threads send to
// this one, so that a scan held here never blocks the other thread.
bool WaitAnswering(HANDLE event, DWORD bound)
{
    DWORD start = GetTickCount();
    for (;;) {
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= bound)
            return false;
        if (MsgWaitForMultipleObjects(1, &event, FALSE, bound - elapsed, QS_SENDMESSAGE) == WAIT_OBJECT_0)
            return true;
        MSG msg;
        PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

struct Watch {
    DWORD thread;
    HANDLE done;
    volatile LONG fired;
};

DWORD WINAPI WatchProc(void *param)
{
    Watch *watch = (Watch *)param;
    if (WaitForSingleObject(watch->done, 2 * kBound) == WAIT_TIMEOUT) {
        watch->fired = 1;
        PostThreadMessageA(watch->thread, WM_QUIT, 0, 0);
    }
    return 0;
}

// Runs the scan dialogs of this thread: notes each one as it opens, records
// every text its status line shows from then on, and runs test actions from
// inside the thread's message dispatch (the dialog's modal loop, or the
// walk's own dispatch between files).
class Driver {
public:
    struct Dialog {
        HWND hwnd = NULL;
        HWND owner = NULL;
        std::string title, prompt;
        RECT rect = {};
        bool startEnabled = false, cancelEnabled = false, aboutEnabled = false;
        std::vector<std::string> shown;
        int cancelsFetched = 0; // IDCANCEL commands taken off the queue for it
        WNDPROC oldStatusProc = NULL;
    };
    struct About {
        HWND hwnd;
        HWND owner;
        RECT rect;
        bool scanEnabled;
        size_t scanShown; // files the scan dialog had shown when the box opened (closed)
    };

    Driver()
    {
        t_driver = this;
        // Once for the process, also when two threads start a driver at once.
        static const ATOM registered = [] {
            WNDCLASSA wc = {};
            wc.lpfnWndProc = LaterProc;
            wc.hInstance = GetModuleHandleA(NULL);
            wc.lpszClassName = "QuorvaneDriver";
            return RegisterClassA(&wc);
        }();
        if (!registered)
            ADD_FAILURE() << "cannot register the driver's window class";
        m_helper = CreateWindowExA(0, "QuorvaneDriver", "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                                   GetModuleHandleA(NULL), NULL);
        m_retHook = SetWindowsHookExA(WH_CALLWNDPROCRET, RetHook, NULL, GetCurrentThreadId());
        m_getHook = SetWindowsHookExA(WH_GETMESSAGE, GetHook, NULL, GetCurrentThreadId());
        if (!m_helper || !m_retHook || !m_getHook)
            ADD_FAILURE() << "driver set-up failed: " << GetLastError();
    }
    ~Driver()
    {
        UnhookWindowsHookEx(m_retHook);
        UnhookWindowsHookEx(m_getHook);
        DestroyWindow(m_helper);
        t_driver = nullptr;
    }

    // DialogBoxParamA as the extension calls it. Should the dialog never
    // end, a WM_QUIT after the bound ends its modal loop and the test fails.
    INT_PTR Run(HWND owner, HGLOBAL drop)
    {
        Watch watch = {GetCurrentThreadId(), CreateEventA(NULL, TRUE, FALSE, NULL), 0};
        HANDLE watcher = CreateThread(NULL, 0, WatchProc, &watch, 0, NULL);
        INT_PTR result = DialogBoxParamA(g_hInstance, MAKEINTRESOURCEA(IDD_SCAN), owner, ScanDlgProc,
                                         (LPARAM)drop);
        SetEvent(watch.done);
        WaitForSingleObject(watcher, INFINITE);
        CloseHandle(watcher);
        CloseHandle(watch.done);
        if (watch.fired) {
            timedOut = true;
            MSG msg;
            PeekMessageA(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE);
            ADD_FAILURE() << "the scan dialog did not end";
        }
        return result;
    }

    // Runs `action` when the thread next dispatches its messages.
    void Later(std::function<void()> action)
    {
        m_later.push_back(std::move(action));
        PostMessageA(m_helper, WM_APP, 0, 0);
    }

    std::function<void(Dialog &)> onOpen;
    std::function<void(Dialog &, const std::string &)> onShow;
    std::function<void(const About &)> onAboutOpen;
    std::function<void(const About &)> onAboutClose;

    std::deque<Dialog> dialogs; // in the order they opened; references stay valid
    std::vector<About> abouts;
    bool timedOut = false;

private:
    static LRESULT CALLBACK LaterProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        Driver *self = t_driver;
        if (message == WM_APP && self && !self->m_later.empty()) {
            std::function<void()> action = std::move(self->m_later.front());
            self->m_later.pop_front();
            action();
            return 0;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }

    static LRESULT CALLBACK RetHook(int code, WPARAM wParam, LPARAM lParam)
    {
        Driver *self = t_driver;
        const CWPRETSTRUCT *sent = (const CWPRETSTRUCT *)lParam;
        if (code == HC_ACTION && self) {
            if (sent->message == WM_INITDIALOG && GetDlgItem(sent->hwnd, IDC_STATUS))
                self->ScanOpened(sent->hwnd);
            else if (sent->message == WM_INITDIALOG && GetDlgItem(sent->hwnd, IDC_ABOUTTEXT))
                self->AboutOpened(sent->hwnd);
            else if (sent->message == WM_DESTROY && GetDlgItem(sent->hwnd, IDC_ABOUTTEXT))
                self->AboutClosed(sent->hwnd);
        }
        return CallNextHookEx(NULL, code, wParam, lParam);
    }

    static LRESULT CALLBACK GetHook(int code, WPARAM wParam, LPARAM lParam)
    {
        Driver *self = t_driver;
        const MSG *msg = (const MSG *)lParam;
        if (code == HC_ACTION && wParam == PM_REMOVE && self && msg->message == WM_COMMAND &&
            LOWORD(msg->wParam) == IDCANCEL) {
            if (Dialog *dialog = self->Find(msg->hwnd))
                dialog->cancelsFetched++;
        }
        return CallNextHookEx(NULL, code, wParam, lParam);
    }

    static LRESULT CALLBACK StatusProc(HWND status, UINT message, WPARAM wParam, LPARAM lParam)
    {
        Driver *self = t_driver;
        Dialog *dialog = self ? self->Find(GetParent(status)) : nullptr;
        if (dialog == nullptr)
            return DefWindowProcA(status, message, wParam, lParam);
        WNDPROC old = dialog->oldStatusProc;
        LRESULT result = CallWindowProcA(old, status, message, wParam, lParam);
        if (message == WM_SETTEXT) {
            std::string text = lParam ? (const char *)lParam : "";
            dialog->shown.push_back(text);
            if (self->onShow)
                self->onShow(*dialog, text);
        } else if (message == WM_NCDESTROY) {
            SetWindowLongPtrA(status, GWLP_WNDPROC, (LONG_PTR)old);
        }
        return result;
    }

    Dialog *Find(HWND hwnd)
    {
        for (Dialog &dialog : dialogs)
            if (dialog.hwnd == hwnd && hwnd != NULL)
                return &dialog;
        return nullptr;
    }

    void ScanOpened(HWND hwnd)
    {
        dialogs.emplace_back();
        Dialog &dialog = dialogs.back();
        dialog.hwnd = hwnd;
        dialog.owner = GetWindow(hwnd, GW_OWNER);
        char text[512] = "";
        GetWindowTextA(hwnd, text, sizeof text);
        dialog.title = text;
        text[0] = '\0';
        GetDlgItemTextA(hwnd, IDC_STATUS, text, sizeof text);
        dialog.prompt = text;
        GetWindowRect(hwnd, &dialog.rect);
        dialog.startEnabled = IsWindowEnabled(GetDlgItem(hwnd, IDOK));
        dialog.cancelEnabled = IsWindowEnabled(GetDlgItem(hwnd, IDCANCEL));
        dialog.aboutEnabled = IsWindowEnabled(GetDlgItem(hwnd, IDC_ABOUTBUTTON));
        HWND status = GetDlgItem(hwnd, IDC_STATUS);
        dialog.oldStatusProc = (WNDPROC)SetWindowLongPtrA(status, GWLP_WNDPROC, (LONG_PTR)StatusProc);
        if (onOpen)
            onOpen(dialog);
    }

    void AboutOpened(HWND hwnd)
    {
        About about = {};
        about.hwnd = hwnd;
        about.owner = GetWindow(hwnd, GW_OWNER);
        GetWindowRect(hwnd, &about.rect);
        about.scanEnabled = about.owner && IsWindowEnabled(about.owner);
        Dialog *scan = Find(about.owner);
        about.scanShown = scan ? scan->shown.size() : 0;
        abouts.push_back(about);
        if (onAboutOpen)
            onAboutOpen(about);
    }

    void AboutClosed(HWND hwnd)
    {
        for (About &about : abouts) {
            if (about.hwnd == hwnd) {
                Dialog *scan = Find(about.owner);
                About closing = about;
                closing.scanShown = scan ? scan->shown.size() : 0;
                if (onAboutClose)
                    onAboutClose(closing);
            }
        }
    }

    HWND m_helper = NULL;
    HHOOK m_retHook = NULL, m_getHook = NULL;
    std::deque<std::function<void()>> m_later;
};

void Post(HWND dialog, int command)
{
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(command, BN_CLICKED),
                 (LPARAM)GetDlgItem(dialog, command));
}

// A drop handle naming `paths`, freed at the end.
struct Drop {
    explicit Drop(const std::vector<std::string> &paths) : handle(qt::MakeDrop(paths)) {}
    ~Drop() { GlobalFree(handle); }
    HGLOBAL handle;
};

// An owner as the shell's window would be: a plain top-level window at an
// exact place (no frame, so its outer rectangle is what was asked for).
struct Owner {
    Owner(int x, int y, int width, int height)
    {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(NULL);
        wc.lpszClassName = "QuorvaneOwner";
        RegisterClassA(&wc);
        hwnd = CreateWindowExA(0, "QuorvaneOwner", "Owner", WS_POPUP | WS_VISIBLE, x, y, width,
                               height, NULL, NULL, GetModuleHandleA(NULL), NULL);
    }
    ~Owner()
    {
        if (IsWindow(hwnd))
            DestroyWindow(hwnd);
    }
    HWND hwnd;
};

// How the thread stands with COM.
enum class Com { None, Apartment, Multithreaded };

std::ostream &operator<<(std::ostream &out, Com com)
{
    return out << (com == Com::None ? "None" : com == Com::Apartment ? "Apartment" : "Multithreaded");
}

// What CoInitializeEx answers now: S_OK when COM was not entered, S_FALSE
// when it was in that mode. The count is left as it was found.
HRESULT ProbeCom(Com com)
{
    HRESULT result = CoInitializeEx(NULL, com == Com::Multithreaded ? COINIT_MULTITHREADED
                                                                    : COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(result))
        CoUninitialize();
    return result;
}

// Enters COM in the given mode for the life of the object.
class ComState {
public:
    explicit ComState(Com com) : m_com(com)
    {
        if (com != Com::None)
            m_result = CoInitializeEx(NULL, com == Com::Multithreaded ? COINIT_MULTITHREADED
                                                                      : COINIT_APARTMENTTHREADED);
        EXPECT_EQ(com == Com::None ? S_OK : S_FALSE, ProbeCom(com)) << "before the dialog";
    }
    ~ComState()
    {
        if (m_com != Com::None && SUCCEEDED(m_result))
            CoUninitialize();
    }
    // Fails the test unless the thread stands as it did before.
    void ExpectUnchanged(const char *when)
    {
        EXPECT_EQ(m_com == Com::None ? S_OK : S_FALSE, ProbeCom(m_com))
            << when << ": COM on the thread (" << m_com << " before) was left "
            << (m_com == Com::None ? "entered" : "once too often");
    }

private:
    Com m_com;
    HRESULT m_result = S_OK;
};

std::set<std::string> Set(const std::vector<std::string> &texts)
{
    return std::set<std::string>(texts.begin(), texts.end());
}

std::string Join(const std::vector<std::string> &texts)
{
    std::string all;
    for (const std::string &text : texts)
        all += "\n  " + text;
    return all;
}

// A selected folder of four plain files, one in a subfolder.
struct FourFiles {
    explicit FourFiles(const char *tag = "dlg") : tree(tag)
    {
        files = {tree.File("a.txt"), tree.File("b.txt"), tree.File("c.txt"),
                 tree.File("sub\\d.txt")};
    }
    qt::TempTree tree;
    std::vector<std::string> files;
};

// Title, prompt and the first state of the buttons

TEST(ScanDlgTest, OpensWithTitlePromptAndIcon)
{
    Owner owner(100, 80, 640, 480);
    FourFiles selection;
    Drop drop({selection.tree.root()});
    Driver driver;
    bool iconShown = false;
    driver.onOpen = [&](Driver::Dialog &dialog) {
        for (HWND child = GetWindow(dialog.hwnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
            if ((GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
                iconShown = SendMessageA(child, STM_GETICON, 0, 0) != 0;
        Post(dialog.hwnd, IDCANCEL);
    };

    EXPECT_EQ(IDCANCEL, driver.Run(owner.hwnd, drop.handle));

    ASSERT_EQ(1u, driver.dialogs.size());
    const Driver::Dialog &dialog = driver.dialogs[0];
    EXPECT_EQ("Quorvane  1.2.14", dialog.title);
    EXPECT_EQ(kPrompt, dialog.prompt);
    EXPECT_EQ(owner.hwnd, dialog.owner);
    EXPECT_TRUE(dialog.startEnabled);
    EXPECT_TRUE(dialog.cancelEnabled);
    EXPECT_TRUE(dialog.aboutEnabled);
    EXPECT_TRUE(iconShown) << "the icon control shows icon 100";
    EXPECT_TRUE(dialog.shown.empty()) << Join(dialog.shown);
}

// Placement over the owner

// Half of `d` rounded down, as an oracle independent of a shift.
int FloorHalf(int d) { return d >= 0 ? d / 2 : -((-d + 1) / 2); }

struct PlaceCase {
    const char *name;
    bool hasOwner;
    int x, y, width, height; // the owner
    enum { Centred, AtOrigin, AtFarEdges } where;
};

std::ostream &operator<<(std::ostream &out, const PlaceCase &c) { return out << c.name; }

class ScanDlgPlaceTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(ScanDlgPlaceTest, CentresOverItsOwnerOnTheScreen)
{
    const PlaceCase &c = GetParam();
    Owner owner(c.x, c.y, c.width, c.height);
    Drop drop({});
    Driver driver;
    driver.onOpen = [&](Driver::Dialog &dialog) { Post(dialog.hwnd, IDCANCEL); };

    EXPECT_EQ(IDCANCEL, driver.Run(c.hasOwner ? owner.hwnd : NULL, drop.handle));

    ASSERT_EQ(1u, driver.dialogs.size());
    RECT over = {0, 0, 1024, 768};
    if (c.hasOwner)
        GetWindowRect(owner.hwnd, &over);
    RECT placed = driver.dialogs[0].rect;
    int w = placed.right - placed.left, h = placed.bottom - placed.top;
    ASSERT_LT(w, 1024);
    ASSERT_LT(h, 768);
    int x = 0, y = 0;
    if (c.where == PlaceCase::Centred) {
        x = over.left + FloorHalf(over.right - over.left - w);
        y = over.top + FloorHalf(over.bottom - over.top - h);
    } else if (c.where == PlaceCase::AtFarEdges) {
        x = 1024 - w;
        y = 768 - h;
    }
    EXPECT_EQ(x, placed.left);
    EXPECT_EQ(y, placed.top);
}

INSTANTIATE_TEST_SUITE_P(Owners, ScanDlgPlaceTest,
                         ::testing::Values(PlaceCase{"OverOwner", true, 101, 57, 601, 401, PlaceCase::Centred},
                                           PlaceCase{"OverDesktop", false, 0, 0, 10, 10, PlaceCase::Centred},
                                           PlaceCase{"OwnerOffTopLeft", true, -3000, -2000, 300, 200,
                                                     PlaceCase::AtOrigin},
                                           PlaceCase{"OwnerOffBottomRight", true, 1000, 740, 300, 200,
                                                     PlaceCase::AtFarEdges}),
                         [](const ::testing::TestParamInfo<PlaceCase> &info) { return info.param.name; });

// How a dialog ends, and COM across it

enum class Ending { CancelBeforeStart, WalkToEnd, CancelDuringWalk, SelectionWithoutFolder };

struct EndCase {
    Ending ending;
    Com com;
};

std::ostream &operator<<(std::ostream &out, const EndCase &c)
{
    static const char *const names[] = {"CancelBeforeStart", "WalkToEnd", "CancelDuringWalk",
                                        "SelectionWithoutFolder"};
    return out << names[(int)c.ending] << c.com;
}

class ScanDlgEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ScanDlgEndTest, EndsOnceAndLeavesComAsItFoundIt)
{
    const EndCase &c = GetParam();
    FourFiles selection;
    Drop drop({c.ending == Ending::SelectionWithoutFolder ? selection.files[0]
                                                          : selection.tree.root()});
    ComState com(c.com);
    Driver driver;
    driver.onOpen = [&](Driver::Dialog &dialog) {
        Post(dialog.hwnd, c.ending == Ending::CancelBeforeStart ? IDCANCEL : IDOK);
    };
    driver.onShow = [&](Driver::Dialog &dialog, const std::string &) {
        if (c.ending == Ending::CancelDuringWalk && dialog.shown.size() == 2)
            Post(dialog.hwnd, IDCANCEL);
    };

    INT_PTR result = driver.Run(NULL, drop.handle);

    ASSERT_EQ(1u, driver.dialogs.size());
    const std::vector<std::string> &shown = driver.dialogs[0].shown;
    switch (c.ending) {
    case Ending::CancelBeforeStart:
    case Ending::SelectionWithoutFolder:
        EXPECT_EQ(c.ending == Ending::CancelBeforeStart ? IDCANCEL : IDOK, result);
        EXPECT_TRUE(shown.empty()) << "no walk ran:" << Join(shown);
        break;
    case Ending::WalkToEnd:
        EXPECT_EQ(IDOK, result);
        EXPECT_EQ(Set(selection.files), Set(shown)) << Join(shown);
        EXPECT_EQ(selection.files.size(), shown.size()) << Join(shown);
        break;
    case Ending::CancelDuringWalk:
        EXPECT_EQ(IDCANCEL, result);
        EXPECT_EQ(2u, shown.size()) << "the walk stops after the file it is on:" << Join(shown);
        break;
    }
    com.ExpectUnchanged("after the dialog");
}

std::vector<EndCase> AllEndCases()
{
    std::vector<EndCase> cases;
    for (Ending ending : {Ending::CancelBeforeStart, Ending::WalkToEnd, Ending::CancelDuringWalk,
                          Ending::SelectionWithoutFolder})
        for (Com com : {Com::None, Com::Apartment, Com::Multithreaded})
            cases.push_back({ending, com});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Endings, ScanDlgEndTest, ::testing::ValuesIn(AllEndCases()),
                         [](const ::testing::TestParamInfo<EndCase> &info) {
                             std::ostringstream name;
                             name << info.param;
                             return name.str();
                         });

// Start

TEST(ScanDlgTest, StartDisablesItselfAndWalksInsideItsHandler)
{
    FourFiles selection;
    Drop drop({selection.tree.root()});
    Driver driver;
    bool insideStart = false;
    int shownOutside = 0, shownWithStartEnabled = 0;
    size_t shownWhenStartReturned = 0;
    driver.onOpen = [&](Driver::Dialog &dialog) {
        driver.Later([&, hwnd = dialog.hwnd] {
            insideStart = true;
            SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(hwnd, IDOK));
            insideStart = false;
            shownWhenStartReturned = driver.dialogs[0].shown.size();
        });
    };
    driver.onShow = [&](Driver::Dialog &dialog, const std::string &) {
        shownOutside += !insideStart;
        shownWithStartEnabled += IsWindowEnabled(GetDlgItem(dialog.hwnd, IDOK)) != FALSE;
    };

    EXPECT_EQ(IDOK, driver.Run(NULL, drop.handle));

    EXPECT_EQ(Set(selection.files), Set(driver.dialogs[0].shown));
    EXPECT_EQ(0, shownOutside) << "files shown outside Start's handler";
    EXPECT_EQ(0, shownWithStartEnabled) << "files shown while Start was enabled";
    EXPECT_EQ(selection.files.size(), shownWhenStartReturned) << "the walk ended inside Start";
}

// A Start command that is posted, not pressed, while the walk runs or after
// the dialog began to end, walks nothing a second time.
TEST(ScanDlgTest, StartPostedTwiceWalksOnce)
{
    FourFiles selection;
    Drop drop({selection.tree.root()});
    Driver driver;
    driver.onOpen = [&](Driver::Dialog &dialog) {
        Post(dialog.hwnd, IDOK);
        Post(dialog.hwnd, IDOK);
    };

    EXPECT_EQ(IDOK, driver.Run(NULL, drop.handle));

    const std::vector<std::string> &shown = driver.dialogs[0].shown;
    EXPECT_EQ(selection.files.size(), shown.size()) << Join(shown);
    EXPECT_EQ(Set(selection.files), Set(shown)) << Join(shown);
}

TEST(ScanDlgTest, StartPostedAfterCancelWalksNothingMore)
{
    FourFiles selection;
    Drop drop({selection.tree.root()});
    Driver driver;
    driver.onOpen = [&](Driver::Dialog &dialog) { Post(dialog.hwnd, IDOK); };
    driver.onShow = [&](Driver::Dialog &dialog, const std::string &) {
        if (dialog.shown.size() == 1) {
            Post(dialog.hwnd, IDCANCEL);
            Post(dialog.hwnd, IDOK);
        }
    };

    EXPECT_EQ(IDCANCEL, driver.Run(NULL, drop.handle));

    EXPECT_EQ(1u, driver.dialogs[0].shown.size()) << Join(driver.dialogs[0].shown);
}

// The walk's shortcut checks need COM: the dialog enters it on a thread
// that had none, and the warning box is owned by the dialog.
TEST(ScanDlgTest, WalkChecksShortcutsWithTheDialogsCom)
{
    qt::TempTree tree("dlglnk");
    std::string live = tree.File("live.txt");
    std::string gone = tree.File("gone.txt");
    {
        qt::ComScope writing;
        tree.Link("live.lnk", live);
        tree.Link("dead.lnk", gone);
    }
    DeleteFileA(gone.c_str());
    Drop drop({tree.root()});
    ComState com(Com::None);
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
    Driver driver;
    driver.onOpen = [&](Driver::Dialog &dialog) { Post(dialog.hwnd, IDOK); };

    EXPECT_EQ(IDOK, driver.Run(NULL, drop.handle));

    ASSERT_EQ(1u, boxes.seen().size()) << "one warning, for the dead shortcut";
    EXPECT_EQ(driver.dialogs[0].hwnd, boxes.seen()[0].owner);
    EXPECT_NE(std::string::npos, boxes.seen()[0].text.find(tree.Path("dead.lnk")))
        << boxes.seen()[0].text;
    EXPECT_TRUE(tree.Exists("dead.lnk")) << "answered No";
    EXPECT_EQ(3u, driver.dialogs[0].shown.size());
    com.ExpectUnchanged("after the dialog");
}

// Cancel during a walk

TEST(ScanDlgTest, CancelDuringWalkStopsAllFoldersAndASecondCancelDoesNothing)
{
    FourFiles first("dlgone");
    FourFiles second("dlgtwo");
    Drop drop({first.tree.root(), second.tree.root()});
    ComState com(Com::Apartment);
    Driver driver;
    driver.onOpen = [&](Driver::Dialog &dialog) { Post(dialog.hwnd, IDOK); };
    driver.onShow = [&](Driver::Dialog &dialog, const std::string &) {
        if (dialog.shown.size() == 2) {
            // Cancel, then a second cancel, and the title bar's Close, all
            // before the walk's next test of the flag.
            Post(dialog.hwnd, IDCANCEL);
            Post(dialog.hwnd, IDCANCEL);
            PostMessageA(dialog.hwnd, WM_CLOSE, 0, 0);
        }
    };

    EXPECT_EQ(IDCANCEL, driver.Run(NULL, drop.handle));

    const Driver::Dialog &dialog = driver.dialogs[0];
    EXPECT_EQ(2u, dialog.shown.size()) << Join(dialog.shown);
    EXPECT_GE(dialog.cancelsFetched, 2) << "both cancels reached the dialog";
    for (const std::string &text : dialog.shown)
        EXPECT_EQ(0u, text.find(first.tree.root())) << "the second folder was walked: " << text;
    com.ExpectUnchanged("after two cancels");
}

// The dialog going without Cancel or the walk's end still runs the closing
// steps once: COM is left, and a running walk stops.

enum class Gone { QuitWhileReady, OwnerDestroyedWhileReady, OwnerDestroyedDuringWalk };

struct GoneCase {
    const char *name;
    Gone gone;
    Com com;
};

std::ostream &operator<<(std::ostream &out, const GoneCase &c) { return out << c.name; }

class ScanDlgGoneTest : public ::testing::TestWithParam<GoneCase> {};

TEST_P(ScanDlgGoneTest, LeavesComOnce)
{
    const GoneCase &c = GetParam();
    FourFiles selection;
    Drop drop({selection.tree.root()});
    Owner owner(100, 100, 500, 400);
    ComState com(c.com);
    Driver driver;
    driver.onOpen = [&](Driver::Dialog &dialog) {
        if (c.gone == Gone::QuitWhileReady)
            PostQuitMessage(0);
        else if (c.gone == Gone::OwnerDestroyedWhileReady)
            driver.Later([&] { DestroyWindow(owner.hwnd); });
        else
            Post(dialog.hwnd, IDOK);
    };
    driver.onShow = [&](Driver::Dialog &dialog, const std::string &) {
        if (c.gone == Gone::OwnerDestroyedDuringWalk && dialog.shown.size() == 2)
            DestroyWindow(owner.hwnd);
    };

    driver.Run(owner.hwnd, drop.handle);
    // A WM_QUIT that ended the modal loop is passed on; this test has no
    // loop of its own to end.
    MSG msg;
    PeekMessageA(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE);

    ASSERT_EQ(1u, driver.dialogs.size());
    ASSERT_FALSE(IsWindow(driver.dialogs[0].hwnd)) << "the dialog is still there";
    EXPECT_EQ(c.gone == Gone::OwnerDestroyedDuringWalk ? 2u : 0u, driver.dialogs[0].shown.size())
        << Join(driver.dialogs[0].shown);
    com.ExpectUnchanged("after the dialog went");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ScanDlgGoneTest,
    ::testing::Values(GoneCase{"QuitWhileReady", Gone::QuitWhileReady, Com::None},
                      GoneCase{"OwnerDestroyedWhileReady", Gone::OwnerDestroyedWhileReady, Com::None},
                      GoneCase{"OwnerDestroyedDuringWalk", Gone::OwnerDestroyedDuringWalk, Com::Apartment}),
    [](const ::testing::TestParamInfo<GoneCase> &info) { return info.param.name; });

// A WM_QUIT found waiting after a file stops the walk as Cancel does: no
// later file is shown or asked about, the dialog ends as cancelled, COM is
// left, and the quit reaches the thread's own loop with its exit code.
enum class QuitAt { BetweenFiles, WhileABoxIsOpen };

struct QuitCase {
    const char *name;
    QuitAt at;
};

std::ostream &operator<<(std::ostream &out, const QuitCase &c) { return out << c.name; }

class ScanDlgQuitTest : public ::testing::TestWithParam<QuitCase> {};

TEST_P(ScanDlgQuitTest, StopsTheWalkAndReachesTheThreadsLoop)
{
    const QuitCase &c = GetParam();
    qt::TempTree tree("dlgquit");
    {
        qt::ComScope writing;
        for (const char *name : {"a.lnk", "b.lnk", "c.lnk", "d.lnk"})
            tree.Link(name, tree.Path("gone.txt"));
    }
    Drop drop({tree.root()});
    ComState com(Com::None);
    Driver driver;
    driver.onOpen = [&](Driver::Dialog &dialog) { Post(dialog.hwnd, IDOK); };
    qt::BoxAnswerer boxes([&](const qt::SeenBox &) {
        // Called before the box is recorded: none seen yet is the first.
        if (c.at == QuitAt::WhileABoxIsOpen && boxes.seen().empty())
            PostQuitMessage(7);
        return IDNO;
    });
    driver.onShow = [&](Driver::Dialog &dialog, const std::string &) {
        if (c.at == QuitAt::BetweenFiles && dialog.shown.size() == 2)
            PostQuitMessage(7);
    };

    INT_PTR result = driver.Run(NULL, drop.handle);
    MSG msg;
    bool quitQueued = PeekMessageA(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;

    ASSERT_FALSE(driver.timedOut);
    EXPECT_EQ(IDCANCEL, result) << "the walk did not run to its end";
    // Posted as the second file is shown, the quit is found after that
    // file's check; posted from the first box, after the first file.
    size_t files = c.at == QuitAt::BetweenFiles ? 2 : 1;
    EXPECT_EQ(files, driver.dialogs[0].shown.size()) << Join(driver.dialogs[0].shown);
    EXPECT_EQ(files, boxes.seen().size()) << "a file after the quit was asked about";
    ASSERT_TRUE(quitQueued) << "the quit never reached the thread's loop";
    EXPECT_EQ(7u, msg.wParam);
    for (const char *name : {"a.lnk", "b.lnk", "c.lnk", "d.lnk"})
        EXPECT_TRUE(tree.Exists(name)) << name;
    com.ExpectUnchanged("after the quit");
}

INSTANTIATE_TEST_SUITE_P(Points, ScanDlgQuitTest,
                         ::testing::Values(QuitCase{"BetweenFiles", QuitAt::BetweenFiles},
                                           QuitCase{"WhileABoxIsOpen", QuitAt::WhileABoxIsOpen}),
                         [](const ::testing::TestParamInfo<QuitCase> &info) { return info.param.name; });

// A Cancel, or the dialog's destruction, that arrives inside the warning
// box's loop leaves COM only once the walk has unwound: the shortcut object
// is still in use further up the stack. The thread never entered COM
// itself, so leaving early would drop its count to nothing under that
// object.
enum class Closing { Cancel, OwnerDestroyed };

struct NestedCase {
    const char *name;
    Closing closing;
};

std::ostream &operator<<(std::ostream &out, const NestedCase &c) { return out << c.name; }

class ScanDlgNestedTest : public ::testing::TestWithParam<NestedCase> {};

TEST_P(ScanDlgNestedTest, LeavesComOnlyOnceTheWalkHasUnwound)
{
    const NestedCase &c = GetParam();
    qt::TempTree tree("dlgnest");
    {
        qt::ComScope writing;
        tree.Link("dead.lnk", tree.Path("gone.txt"));
        tree.Link("later.lnk", tree.Path("gone.txt"));
    }
    Drop drop({tree.root()});
    Owner owner(100, 100, 500, 400);
    ComState com(Com::None);
    Driver driver;
    driver.onOpen = [&](Driver::Dialog &dialog) { Post(dialog.hwnd, IDOK); };
    HRESULT comInsideBox = E_FAIL;
    bool closedInsideBox = false;
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        HWND dialog = box.owner;
        if (c.closing == Closing::Cancel)
            Post(dialog, IDCANCEL);
        else
            driver.Later([&] { DestroyWindow(owner.hwnd); });
        // Once the closing has been handled, and the box is still open.
        driver.Later([&, dialog] {
            closedInsideBox = c.closing == Closing::Cancel ? driver.dialogs[0].cancelsFetched > 0
                                                           : !IsWindow(dialog);
            comInsideBox = ProbeCom(Com::Apartment);
        });
        return IDNO;
    });

    driver.Run(owner.hwnd, drop.handle);
    MSG msg;
    PeekMessageA(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE);

    ASSERT_FALSE(driver.timedOut);
    ASSERT_EQ(1u, boxes.seen().size()) << "the walk went on after the closing";
    ASSERT_TRUE(closedInsideBox) << "the closing was not handled inside the box";
    EXPECT_EQ(S_FALSE, comInsideBox) << "COM was left inside the box, under the shortcut object";
    EXPECT_EQ(1u, driver.dialogs[0].shown.size()) << Join(driver.dialogs[0].shown);
    com.ExpectUnchanged("after the dialog");
}

INSTANTIATE_TEST_SUITE_P(Ways, ScanDlgNestedTest,
                         ::testing::Values(NestedCase{"Cancel", Closing::Cancel},
                                           NestedCase{"OwnerDestroyed", Closing::OwnerDestroyed}),
                         [](const ::testing::TestParamInfo<NestedCase> &info) { return info.param.name; });

// About

TEST(ScanDlgTest, AboutOpensOwnedByTheDialogCentredOverItsOwner)
{
    // The owner reaches off the left edge: the scan dialog is pushed to x 0,
    // the box centred over the owner is pushed there too, while a box
    // centred over the scan dialog would stand to the right of 0.
    Owner owner(-300, 200, 800, 400);
    Drop drop({});
    Driver driver;
    driver.onOpen = [&](Driver::Dialog &dialog) { Post(dialog.hwnd, IDC_ABOUTBUTTON); };
    driver.onAboutOpen = [&](const Driver::About &about) { Post(about.hwnd, IDOK); };
    driver.onAboutClose = [&](const Driver::About &about) { Post(about.owner, IDCANCEL); };

    EXPECT_EQ(IDCANCEL, driver.Run(owner.hwnd, drop.handle));

    ASSERT_EQ(1u, driver.abouts.size());
    const Driver::About &about = driver.abouts[0];
    const Driver::Dialog &scan = driver.dialogs[0];
    EXPECT_EQ(scan.hwnd, about.owner);
    EXPECT_FALSE(about.scanEnabled) << "the scan dialog waits while the box is open";
    int scanWidth = scan.rect.right - scan.rect.left;
    int aboutWidth = about.rect.right - about.rect.left;
    int aboutHeight = about.rect.bottom - about.rect.top;
    ASSERT_EQ(0, scan.rect.left);
    ASSERT_GT(scanWidth, aboutWidth);
    ASSERT_LT(-300 + FloorHalf(800 - aboutWidth), 0);
    EXPECT_EQ(0, about.rect.left) << "centred over the scan dialog, not its owner";
    EXPECT_EQ(200 + FloorHalf(400 - aboutHeight), about.rect.top);
}

TEST(ScanDlgTest, AboutDuringWalkHoldsTheWalkUntilItCloses)
{
    FourFiles selection;
    Drop drop({selection.tree.root()});
    Driver driver;
    driver.onOpen = [&](Driver::Dialog &dialog) { Post(dialog.hwnd, IDOK); };
    driver.onShow = [&](Driver::Dialog &dialog, const std::string &) {
        if (dialog.shown.size() == 1)
            Post(dialog.hwnd, IDC_ABOUTBUTTON);
    };
    size_t shownAtClose = 0;
    driver.onAboutOpen = [&](const Driver::About &about) {
        // A few rounds of the box's own loop before it closes.
        driver.Later([&, box = about.hwnd] {
            driver.Later([&, box] { driver.Later([box] { Post(box, IDOK); }); });
        });
    };
    driver.onAboutClose = [&](const Driver::About &about) { shownAtClose = about.scanShown; };

    EXPECT_EQ(IDOK, driver.Run(NULL, drop.handle));

    ASSERT_EQ(1u, driver.abouts.size());
    EXPECT_EQ(1u, driver.abouts[0].scanShown);
    EXPECT_EQ(1u, shownAtClose) << "files were shown while the box was open";
    EXPECT_EQ(Set(selection.files), Set(driver.dialogs[0].shown)) << "the walk went on after it";
}

// More than one dialog

// A second dialog on a thread whose dialog is still open, before its Start
// or during its walk, opens nothing and changes nothing of the first, nor
// the enabled state of any window: over the first one's owner, which stays
// disabled under the first, or over another window, which stays enabled.
enum class SecondWhen { WhileReady, WhileWalking };

struct SecondCase {
    const char *name;
    SecondWhen when;
    bool sameOwner;
};

std::ostream &operator<<(std::ostream &out, const SecondCase &c) { return out << c.name; }

class ScanDlgSecondTest : public ::testing::TestWithParam<SecondCase> {};

TEST_P(ScanDlgSecondTest, RefusesOnTheSameThread)
{
    const SecondCase &c = GetParam();
    FourFiles mine("dlgmine");
    FourFiles other("dlgother");
    Drop drop({mine.tree.root()});
    Drop otherDrop({other.tree.root()});
    Owner owner(100, 100, 500, 400);
    Owner otherOwner(200, 150, 400, 300);
    HWND secondOwner = c.sameOwner ? owner.hwnd : otherOwner.hwnd;
    ComState com(Com::None);
    Driver driver;
    INT_PTR secondResult = 12345;
    bool ownerEnabledAfter = true, secondOwnerEnabledAfter = false;
    auto openSecond = [&] {
        secondResult = DialogBoxParamA(g_hInstance, MAKEINTRESOURCEA(IDD_SCAN), secondOwner,
                                       ScanDlgProc, (LPARAM)otherDrop.handle);
        ownerEnabledAfter = IsWindowEnabled(owner.hwnd);
        secondOwnerEnabledAfter = IsWindowEnabled(secondOwner);
    };
    driver.onOpen = [&](Driver::Dialog &dialog) {
        if (driver.dialogs.size() > 1)
            return;
        HWND hwnd = dialog.hwnd;
        if (c.when == SecondWhen::WhileReady)
            driver.Later([&, hwnd] {
                openSecond();
                Post(hwnd, IDOK);
            });
        else
            Post(hwnd, IDOK);
    };
    driver.onShow = [&](Driver::Dialog &dialog, const std::string &) {
        if (c.when == SecondWhen::WhileWalking && &dialog == &driver.dialogs[0] &&
            dialog.shown.size() == 1)
            openSecond();
    };

    EXPECT_EQ(IDOK, driver.Run(owner.hwnd, drop.handle)) << "the first ran to its end";

    ASSERT_EQ(2u, driver.dialogs.size()) << "the second dialog was created";
    const Driver::Dialog &first = driver.dialogs[0];
    const Driver::Dialog &second = driver.dialogs[1];
    EXPECT_EQ(IDCANCEL, secondResult);
    EXPECT_EQ("", second.title) << "the second set itself up";
    EXPECT_EQ("", second.prompt) << "the second set itself up";
    EXPECT_TRUE(second.shown.empty()) << Join(second.shown);
    EXPECT_EQ(Set(mine.files), Set(first.shown)) << "the first walked its own selection to the end";
    EXPECT_EQ(mine.files.size(), first.shown.size()) << Join(first.shown);
    EXPECT_FALSE(ownerEnabledAfter) << "the first dialog's owner was enabled under it";
    if (!c.sameOwner) {
        EXPECT_TRUE(secondOwnerEnabledAfter) << "the refused dialog left its owner disabled";
    }
    EXPECT_TRUE(IsWindowEnabled(owner.hwnd)) << "the first dialog's owner after it";
    EXPECT_TRUE(IsWindowEnabled(otherOwner.hwnd)) << "the other window after both";
    com.ExpectUnchanged("after both");
}

INSTANTIATE_TEST_SUITE_P(
    When, ScanDlgSecondTest,
    ::testing::Values(SecondCase{"WhileReady", SecondWhen::WhileReady, true},
                      SecondCase{"WhileWalking", SecondWhen::WhileWalking, true},
                      SecondCase{"WhileReadyOverAnotherWindow", SecondWhen::WhileReady, false},
                      SecondCase{"WhileWalkingOverAnotherWindow", SecondWhen::WhileWalking, false}),
    [](const ::testing::TestParamInfo<SecondCase> &info) { return info.param.name; });

TEST(ScanDlgTest, NextDialogOnTheThreadOpensOnceTheFirstHasClosed)
{
    FourFiles selection;
    Drop drop({selection.tree.root()});
    Driver driver;
    driver.onOpen = [&](Driver::Dialog &dialog) {
        Post(dialog.hwnd, driver.dialogs.size() == 1 ? IDCANCEL : IDOK);
    };

    EXPECT_EQ(IDCANCEL, driver.Run(NULL, drop.handle));
    EXPECT_EQ(IDOK, driver.Run(NULL, drop.handle));

    ASSERT_EQ(2u, driver.dialogs.size());
    EXPECT_EQ("Quorvane  1.2.14", driver.dialogs[1].title);
    EXPECT_EQ(Set(selection.files), Set(driver.dialogs[1].shown));
}

// Two Explorer windows, two threads, two scans at once: cancelling one
// while the other is in the middle of its walk leaves the other running.
struct ThreadScan {
    HGLOBAL drop;
    bool cancel;              // this one is cancelled at its first file
    HANDLE otherWalking;      // set by the running scan at its first file
    HANDLE cancelledDone;     // set once the cancelled scan's dialog has returned
    INT_PTR result = 0;
    std::vector<std::string> shown;
    bool waitTimedOut = false, dialogTimedOut = false;
    HRESULT comAfter = E_FAIL;
};

DWORD WINAPI RunThreadScan(void *param)
{
    ThreadScan *scan = (ThreadScan *)param;
    Driver driver;
    driver.onOpen = [&](Driver::Dialog &dialog) { Post(dialog.hwnd, IDOK); };
    driver.onShow = [&](Driver::Dialog &dialog, const std::string &) {
        if (dialog.shown.size() != 1)
            return;
        if (scan->cancel) {
            scan->waitTimedOut |= !WaitAnswering(scan->otherWalking, kBound);
            Post(dialog.hwnd, IDCANCEL);
        } else {
            SetEvent(scan->otherWalking);
            // Held at its first file until the other scan has been cancelled.
            scan->waitTimedOut |= !WaitAnswering(scan->cancelledDone, kBound);
        }
    };
    scan->result = driver.Run(NULL, scan->drop);
    if (scan->cancel)
        SetEvent(scan->cancelledDone);
    scan->dialogTimedOut = driver.timedOut;
    if (!driver.dialogs.empty())
        scan->shown = driver.dialogs[0].shown;
    scan->comAfter = ProbeCom(Com::Apartment);
    return 0;
}

TEST(ScanDlgTest, TwoDialogsOnTwoThreadsCancelOneTheOtherRunsToItsEnd)
{
    FourFiles cancelled("dlgcancel");
    FourFiles running("dlgrun");
    Drop cancelledDrop({cancelled.tree.root()});
    Drop runningDrop({running.tree.root()});
    HANDLE walking = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE cancelledDone = CreateEventA(NULL, TRUE, FALSE, NULL);
    ThreadScan scans[2];
    scans[0].drop = cancelledDrop.handle;
    scans[0].cancel = true;
    scans[1].drop = runningDrop.handle;
    scans[1].cancel = false;
    HANDLE threads[2];
    for (int i = 0; i < 2; i++) {
        scans[i].otherWalking = walking;
        scans[i].cancelledDone = cancelledDone;
        threads[i] = CreateThread(NULL, 0, RunThreadScan, &scans[i], 0, NULL);
        ASSERT_NE(nullptr, threads[i]);
    }
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, threads, TRUE, 6 * kBound))
        << "the threads did not end";

    for (ThreadScan &scan : scans) {
        SCOPED_TRACE(scan.cancel ? "the cancelled scan" : "the running scan");
        EXPECT_FALSE(scan.waitTimedOut) << "the other scan never got there";
        EXPECT_FALSE(scan.dialogTimedOut);
        EXPECT_EQ(S_OK, scan.comAfter) << "COM left entered on the thread";
    }
    EXPECT_EQ(IDCANCEL, scans[0].result);
    EXPECT_EQ(1u, scans[0].shown.size()) << Join(scans[0].shown);
    EXPECT_EQ(IDOK, scans[1].result) << "the other scan was stopped too";
    EXPECT_EQ(Set(running.files), Set(scans[1].shown)) << Join(scans[1].shown);
    for (const std::string &text : scans[0].shown)
        EXPECT_EQ(0u, text.find(cancelled.tree.root())) << text;

    for (HANDLE thread : threads)
        CloseHandle(thread);
    CloseHandle(walking);
    CloseHandle(cancelledDone);
}

} // namespace

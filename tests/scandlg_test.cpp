// The scan dialog run modally, as the extension runs it, over real folder
// trees: driven by posted commands and keys through the scan driver.

#include "base/module.h"
#include "res/resource.h"
#include "scan/scan.h"
#include "server/dllmain.h"
#include "support/fixtures.h"
#include "support/scan_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kPrompt[] = "Press the Start button to proceed, Cancel to abort...";
// Long enough for anything on a loaded machine; the waits end on the event.
const DWORD kBound = 60000;

typedef qt::ScanDriver::Dialog Dialog;
typedef qt::AboutDriver::Box AboutBox;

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

// A drop handle naming `paths`, freed at the end.
struct Drop {
    explicit Drop(const std::vector<std::string> &paths) : handle(qt::MakeDrop(paths)) {}
    ~Drop() { GlobalFree(handle); }
    HGLOBAL handle;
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
    // Fails the test unless the thread stands as it did before. The probe
    // answers S_FALSE whether one reference is left or more, so where COM
    // was entered the test's own reference is given back first: COM on the
    // thread must then be gone (and is entered again for the rest).
    void ExpectUnchanged(const char *when)
    {
        if (m_com == Com::None) {
            EXPECT_EQ(S_OK, ProbeCom(m_com)) << when << ": COM on the thread (None before) was left entered";
            return;
        }
        EXPECT_EQ(S_FALSE, ProbeCom(m_com)) << when << ": COM on the thread (" << m_com << " before) was left";
        if (SUCCEEDED(m_result))
            CoUninitialize();
        EXPECT_EQ(S_OK, ProbeCom(m_com)) << when << ": COM on the thread (" << m_com
                                         << " before) was left entered once too often";
        m_result = CoInitializeEx(NULL, m_com == Com::Multithreaded ? COINIT_MULTITHREADED
                                                                    : COINIT_APARTMENTTHREADED);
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

// The dialog tests find a use of the scan's state after it is freed only
// because freed objects fault here (support/guarded_heap.cpp): the linker
// must have taken its operators for the product's allocations.
TEST(ScanDlgHeapTest, ObjectsTheProductFreesCannotBeReadAgain)
{
    ScanState *scan = new (std::nothrow) ScanState();
    ASSERT_NE(nullptr, scan);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(sizeof info, VirtualQuery(scan, &info, sizeof info));
    EXPECT_EQ((DWORD)MEM_COMMIT, info.State);
    delete scan;
    ASSERT_EQ(sizeof info, VirtualQuery(scan, &info, sizeof info));
    EXPECT_NE((DWORD)MEM_COMMIT, info.State) << "a freed object's memory can still be read";
}

// Title, prompt and the first state of the buttons

TEST(ScanDlgTest, OpensWithTitlePromptAndIcon)
{
    qt::OwnerWindow owner(100, 80, 640, 480);
    FourFiles selection;
    Drop drop({selection.tree.root()});
    qt::ScanDriver driver;
    bool iconShown = false;
    driver.onOpen = [&](Dialog &dialog) {
        for (HWND child = GetWindow(dialog.hwnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
            if ((GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
                iconShown = SendMessageA(child, STM_GETICON, 0, 0) != 0;
        qt::Press(dialog.hwnd, IDCANCEL);
    };

    EXPECT_EQ(IDCANCEL, driver.Run(owner.hwnd(), drop.handle));

    ASSERT_EQ(1u, driver.dialogs.size());
    const Dialog &dialog = driver.dialogs[0];
    EXPECT_EQ("Quorvane  1.2.14", dialog.title);
    EXPECT_EQ(kPrompt, dialog.prompt);
    EXPECT_EQ(owner.hwnd(), dialog.owner);
    EXPECT_TRUE(dialog.startEnabled);
    EXPECT_TRUE(dialog.cancelEnabled);
    EXPECT_TRUE(dialog.aboutEnabled);
    EXPECT_TRUE(iconShown) << "the icon control shows icon 100";
    EXPECT_TRUE(dialog.shown.empty()) << Join(dialog.shown);
}

// Placement over the owner: the scan dialog over its owner, the About box
// over the scan dialog's owner (its parameter), each kept on the 1024 x 768
// screen. The rows are for this platform's sizes of the two templates in
// Helv 8 (asserted), so that every place is a plain number.

const int kScanWidth = 475, kScanHeight = 119;
const int kAboutWidth = 356, kAboutHeight = 269;

enum class Placed {
    Scan,            // the scan dialog over its owner
    AboutFromScan,   // the About box from the scan dialog's button
    AboutAlone,      // the About box opened over a window other than its owner
};

struct PlaceCase {
    const char *name;
    Placed placed;
    bool hasOwner;
    int x, y, width, height;  // the owner
    bool moveScanToOrigin;    // the scan dialog moved away from its owner before About
    int scanX, scanY;         // where the scan dialog must stand
    int aboutX, aboutY;       // where the About box must stand
};

std::ostream &operator<<(std::ostream &out, const PlaceCase &c) { return out << c.name; }

class ScanDlgPlaceTest : public ::testing::TestWithParam<PlaceCase> {};

void ExpectSize(const RECT &rect, int width, int height, const char *what)
{
    ASSERT_EQ(width, rect.right - rect.left) << "the rows are for " << what << " of this width";
    ASSERT_EQ(height, rect.bottom - rect.top) << "the rows are for " << what << " of this height";
}

TEST_P(ScanDlgPlaceTest, CentresOverItsOwnerOnTheScreen)
{
    const PlaceCase &c = GetParam();
    HDC dc = GetDC(NULL);
    ASSERT_EQ(1024, GetDeviceCaps(dc, HORZRES)) << "the rows are for a 1024 x 768 screen";
    ASSERT_EQ(768, GetDeviceCaps(dc, VERTRES)) << "the rows are for a 1024 x 768 screen";
    ReleaseDC(NULL, dc);
    qt::OwnerWindow owner(c.x, c.y, c.width, c.height);
    RECT ownerRect = {};
    GetWindowRect(owner.hwnd(), &ownerRect);
    ASSERT_EQ(c.x, ownerRect.left) << "the platform moved the owner";
    ASSERT_EQ(c.y, ownerRect.top) << "the platform moved the owner";

    if (c.placed == Placed::AboutAlone) {
        // Centred over its parameter, not over its owner.
        qt::OwnerWindow over(150, 120, 300, 200);
        qt::AboutDriver driver;
        EXPECT_EQ(IDOK, driver.Run(owner.hwnd(), over.hwnd()));
        ASSERT_FALSE(driver.timedOut());
        ASSERT_EQ(1u, driver.boxes.size());
        const AboutBox &box = driver.last();
        ASSERT_TRUE(box.shown);
        EXPECT_EQ(owner.hwnd(), box.owner);
        ExpectSize(box.rect, kAboutWidth, kAboutHeight, "an About box");
        EXPECT_EQ(c.aboutX, box.rect.left);
        EXPECT_EQ(c.aboutY, box.rect.top);
        return;
    }

    Drop drop({});
    qt::ScanDriver driver;
    RECT scanRect = {};
    driver.onOpen = [&](Dialog &dialog) {
        scanRect = dialog.rect;
        if (c.placed == Placed::Scan) {
            qt::Press(dialog.hwnd, IDCANCEL);
            return;
        }
        if (c.moveScanToOrigin) {
            SetWindowPos(dialog.hwnd, NULL, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            GetWindowRect(dialog.hwnd, &scanRect);
        }
        qt::Press(dialog.hwnd, IDC_ABOUTBUTTON);
    };
    driver.about.onClose = [&](AboutBox &box) { qt::Press(box.owner, IDCANCEL); };

    EXPECT_EQ(IDCANCEL, driver.Run(c.hasOwner ? owner.hwnd() : NULL, drop.handle));

    ASSERT_FALSE(driver.timedOut());
    ASSERT_EQ(1u, driver.dialogs.size());
    const Dialog &scan = driver.last();
    ExpectSize(scan.rect, kScanWidth, kScanHeight, "a scan dialog");
    EXPECT_EQ(c.scanX, scanRect.left);
    EXPECT_EQ(c.scanY, scanRect.top);
    if (c.placed == Placed::Scan) {
        EXPECT_TRUE(driver.about.boxes.empty());
        return;
    }

    ASSERT_EQ(1u, driver.about.boxes.size());
    const AboutBox &box = driver.about.last();
    EXPECT_EQ(scan.hwnd, box.owner);
    EXPECT_FALSE(box.ownerEnabledAtShow) << "the scan dialog stays usable under its About box";
    ExpectSize(box.rect, kAboutWidth, kAboutHeight, "an About box");
    EXPECT_EQ(c.aboutX, box.rect.left) << "centred over the scan dialog's owner, not the dialog";
    EXPECT_EQ(c.aboutY, box.rect.top) << "centred over the scan dialog's owner, not the dialog";
    // The two forms of the version side by side.
    EXPECT_EQ("Quorvane  1.2.14", scan.title);
    EXPECT_NE(std::string::npos, box.aboutText.find("\nVersion: 1.02.14 - ")) << box.aboutText;
    // About runs no walk: the status line kept its prompt.
    EXPECT_EQ(kPrompt, scan.prompt);
    EXPECT_TRUE(scan.shown.empty()) << Join(scan.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, ScanDlgPlaceTest,
    ::testing::Values(
        // 601 - 475 = 126 and 401 - 119 = 282 halve to 63 and 141.
        PlaceCase{"OverOwner", Placed::Scan, true, 101, 57, 601, 401, false, 164, 198, 0, 0},
        // 549 and 649 halve to 274 and 324.
        PlaceCase{"OverDesktop", Placed::Scan, false, 0, 0, 10, 10, false, 274, 324, 0, 0},
        PlaceCase{"OwnerOffTopLeft", Placed::Scan, true, -3000, -2000, 300, 200, false, 0, 0, 0, 0},
        // Centred at 912, 780: the far edges are put on the screen's.
        PlaceCase{"OwnerOffBottomRight", Placed::Scan, true, 1000, 740, 300, 200, false, 549, 649, 0, 0},
        // The owner reaches off the left edge: the scan dialog is pushed to
        // x 0, the box centred over the owner (at -78) to x 0 too, while a
        // box centred over the scan dialog would stand at 59.
        PlaceCase{"AboutOverAnOwnerOffTheLeftEdge", Placed::AboutFromScan, true, -300, 200, 800, 400, false, 0,
                  340, 0, 265},
        // The scan dialog moved to 0, 0: the box stays centred on the owner.
        PlaceCase{"AboutWithTheScanDialogMovedAway", Placed::AboutFromScan, true, 200, 150, 400, 300, true, 0, 0,
                  222, 165},
        // Over 150, 120, 300 x 200: -56 and -69 halve to -28 and -35.
        PlaceCase{"AboutOverItsParameterNotItsOwner", Placed::AboutAlone, true, 600, 450, 100, 100, false, 0, 0,
                  122, 85}),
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
    qt::ScanDriver driver;
    driver.onOpen = [&](Dialog &dialog) {
        qt::Press(dialog.hwnd, c.ending == Ending::CancelBeforeStart ? IDCANCEL : IDOK);
    };
    driver.onShow = [&](Dialog &dialog, const std::string &) {
        if (c.ending == Ending::CancelDuringWalk && dialog.shown.size() == 2)
            qt::Press(dialog.hwnd, IDCANCEL);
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
    qt::ScanDriver driver;
    bool insideStart = false;
    int shownOutside = 0, shownWithStartEnabled = 0;
    size_t shownWhenStartReturned = 0;
    driver.onOpen = [&](Dialog &dialog) {
        driver.Later([&, hwnd = dialog.hwnd] {
            insideStart = true;
            SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(hwnd, IDOK));
            insideStart = false;
            shownWhenStartReturned = driver.dialogs[0].shown.size();
        });
    };
    driver.onShow = [&](Dialog &dialog, const std::string &) {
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
    qt::ScanDriver driver;
    driver.onOpen = [&](Dialog &dialog) {
        qt::Press(dialog.hwnd, IDOK);
        qt::Press(dialog.hwnd, IDOK);
    };

    EXPECT_EQ(IDOK, driver.Run(NULL, drop.handle));

    const std::vector<std::string> &shown = driver.dialogs[0].shown;
    EXPECT_EQ(selection.files.size(), shown.size()) << Join(shown);
    EXPECT_EQ(Set(selection.files), Set(shown)) << Join(shown);
}

// A Start taken after Cancel has closed the scan walks nothing: posted
// behind the Cancel during the walk, or dispatched by the About box's loop
// before any Start, while the closing dialog waits under the box for its
// own loop to end it.
enum class StartAfterCancel { DuringTheWalk, FromTheAboutBoxBeforeStart };

struct StartAfterCancelCase {
    const char *name;
    StartAfterCancel when;
    size_t shown;
};

std::ostream &operator<<(std::ostream &out, const StartAfterCancelCase &c) { return out << c.name; }

class ScanDlgStartAfterCancelTest : public ::testing::TestWithParam<StartAfterCancelCase> {};

TEST_P(ScanDlgStartAfterCancelTest, WalksNothingMore)
{
    const StartAfterCancelCase &c = GetParam();
    FourFiles selection;
    Drop drop({selection.tree.root()});
    qt::ScanDriver driver;
    if (c.when == StartAfterCancel::DuringTheWalk) {
        driver.onOpen = [&](Dialog &dialog) { qt::Press(dialog.hwnd, IDOK); };
        driver.onShow = [&](Dialog &dialog, const std::string &) {
            if (dialog.shown.size() == 1) {
                qt::Press(dialog.hwnd, IDCANCEL);
                qt::Press(dialog.hwnd, IDOK);
            }
        };
    } else {
        driver.onOpen = [&](Dialog &dialog) { qt::Press(dialog.hwnd, IDC_ABOUTBUTTON); };
        driver.about.close = 0;
        driver.about.onOpen = [&](AboutBox &box) {
            qt::Press(box.owner, IDCANCEL);
            qt::Press(box.owner, IDOK);
            HWND hwnd = box.hwnd;
            driver.Later([hwnd] { qt::Press(hwnd, IDOK); });
        };
    }

    EXPECT_EQ(IDCANCEL, driver.Run(NULL, drop.handle));

    ASSERT_FALSE(driver.timedOut());
    ASSERT_EQ(1u, driver.dialogs.size());
    EXPECT_EQ(c.shown, driver.dialogs[0].shown.size()) << Join(driver.dialogs[0].shown);
    if (c.when == StartAfterCancel::FromTheAboutBoxBeforeStart) {
        EXPECT_EQ(1u, driver.about.boxes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    When, ScanDlgStartAfterCancelTest,
    ::testing::Values(StartAfterCancelCase{"DuringTheWalk", StartAfterCancel::DuringTheWalk, 1},
                      StartAfterCancelCase{"FromTheAboutBoxBeforeStart",
                                           StartAfterCancel::FromTheAboutBoxBeforeStart, 0}),
    [](const ::testing::TestParamInfo<StartAfterCancelCase> &info) { return info.param.name; });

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
    qt::ScanDriver driver;
    driver.onOpen = [&](Dialog &dialog) { qt::Press(dialog.hwnd, IDOK); };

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
    qt::ScanDriver driver;
    driver.onOpen = [&](Dialog &dialog) { qt::Press(dialog.hwnd, IDOK); };
    driver.onShow = [&](Dialog &dialog, const std::string &) {
        if (dialog.shown.size() == 2) {
            // Cancel, then a second cancel, and the title bar's Close, all
            // before the walk's next test of the flag.
            qt::Press(dialog.hwnd, IDCANCEL);
            qt::Press(dialog.hwnd, IDCANCEL);
            PostMessageA(dialog.hwnd, WM_CLOSE, 0, 0);
        }
    };

    EXPECT_EQ(IDCANCEL, driver.Run(NULL, drop.handle));

    const Dialog &dialog = driver.dialogs[0];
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
    qt::OwnerWindow owner(100, 100, 500, 400);
    ComState com(c.com);
    qt::ScanDriver driver;
    driver.onOpen = [&](Dialog &dialog) {
        if (c.gone == Gone::QuitWhileReady)
            PostQuitMessage(0);
        else if (c.gone == Gone::OwnerDestroyedWhileReady)
            driver.Later([&] { DestroyWindow(owner.hwnd()); });
        else
            qt::Press(dialog.hwnd, IDOK);
    };
    driver.onShow = [&](Dialog &dialog, const std::string &) {
        if (c.gone == Gone::OwnerDestroyedDuringWalk && dialog.shown.size() == 2)
            DestroyWindow(owner.hwnd());
    };

    driver.Run(owner.hwnd(), drop.handle);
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
    qt::ScanDriver driver;
    driver.onOpen = [&](Dialog &dialog) { qt::Press(dialog.hwnd, IDOK); };
    qt::BoxAnswerer boxes([&](const qt::SeenBox &) {
        // Called before the box is recorded: none seen yet is the first.
        if (c.at == QuitAt::WhileABoxIsOpen && boxes.seen().empty())
            PostQuitMessage(7);
        return IDNO;
    });
    driver.onShow = [&](Dialog &dialog, const std::string &) {
        if (c.at == QuitAt::BetweenFiles && dialog.shown.size() == 2)
            PostQuitMessage(7);
    };

    INT_PTR result = driver.Run(NULL, drop.handle);
    MSG msg;
    bool quitQueued = PeekMessageA(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;

    ASSERT_FALSE(driver.timedOut());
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
    qt::OwnerWindow owner(100, 100, 500, 400);
    ComState com(Com::None);
    qt::ScanDriver driver;
    driver.onOpen = [&](Dialog &dialog) { qt::Press(dialog.hwnd, IDOK); };
    HRESULT comInsideBox = E_FAIL;
    bool closedInsideBox = false;
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        HWND dialog = box.owner;
        if (c.closing == Closing::Cancel)
            qt::Press(dialog, IDCANCEL);
        else
            driver.Later([&] { DestroyWindow(owner.hwnd()); });
        // Once the closing has been handled, and the box is still open.
        driver.Later([&, dialog] {
            closedInsideBox = c.closing == Closing::Cancel ? driver.dialogs[0].cancelsFetched > 0
                                                           : !IsWindow(dialog);
            comInsideBox = ProbeCom(Com::Apartment);
        });
        return IDNO;
    });

    driver.Run(owner.hwnd(), drop.handle);
    MSG msg;
    PeekMessageA(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE);

    ASSERT_FALSE(driver.timedOut());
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

// About during a walk: the box opens inside the walk's dispatch, owned by
// the scan dialog, which waits disabled under it; the walk stands still
// while the box is open, also through the box's own refreshes, and goes on
// from where it stopped once the box closes: every file once, in the walk's
// order, every dead shortcut asked about once.
enum class Selection { FourFiles, SixFiles, FilesAndShortcuts };
enum class Hold { FewRoundsOfItsLoop, ThroughARefresh };

struct AboutWalkCase {
    const char *name;
    Selection selection;
    bool hasOwner;
    size_t pressAt;  // About pressed as the status line shows this file
    Hold hold;
};

std::ostream &operator<<(std::ostream &out, const AboutWalkCase &c) { return out << c.name; }

class ScanDlgAboutWalkTest : public ::testing::TestWithParam<AboutWalkCase> {};

TEST_P(ScanDlgAboutWalkTest, HoldsTheWalkUntilItCloses)
{
    const AboutWalkCase &c = GetParam();
    qt::TempTree tree("dlgabout");
    std::string root = tree.Dir("walk");
    size_t files = 0;
    if (c.selection == Selection::FourFiles) {
        for (const char *name : {"a.txt", "b.txt", "c.txt", "sub\\d.txt"})
            tree.File(std::string("walk\\") + name);
        files = 4;
    } else if (c.selection == Selection::SixFiles) {
        for (int i = 1; i <= 6; i++)
            tree.File("walk\\f" + std::to_string(i) + ".txt");
        files = 6;
    } else {
        // Plain files, dead and live shortcuts over two levels.
        qt::ComScope writing;
        std::string target = tree.File("t.txt");
        for (int i = 0; i < 12; i++) {
            std::string name = std::string(i < 6 ? "walk\\" : "walk\\p\\") + std::to_string(10 + i);
            if (i % 3 == 1)
                tree.Link(name + "dead.lnk", tree.Path("gone.txt"));
            else if (i % 3 == 2)
                tree.Link(name + "live.lnk", target);
            else
                tree.File(name + "file.txt");
        }
        files = 12;
    }
    qt::OwnerWindow owner(200, 150, 400, 300);
    HWND ownerHwnd = c.hasOwner ? owner.hwnd() : NULL;
    auto no = [](const qt::SeenBox &) { return IDNO; };

    // The walk's order, from a walk without About.
    std::vector<std::string> order, dead;
    {
        qt::BoxAnswerer boxes(no);
        qt::ScanDriver reference(IDOK);
        ASSERT_EQ(IDOK, reference.Run({root}, ownerHwnd));
        ASSERT_EQ(1u, reference.dialogs.size());
        order = reference.last().shown;
    }
    ASSERT_EQ(files, order.size()) << Join(order);
    ASSERT_LT(c.pressAt, order.size());
    if (c.selection == Selection::SixFiles) {
        // One folder: the order its search gives.
        std::vector<std::string> searched;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((root + "\\*").c_str(), &found);
        ASSERT_NE(INVALID_HANDLE_VALUE, search);
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                searched.push_back(root + "\\" + found.cFileName);
        } while (FindNextFileA(search, &found));
        FindClose(search);
        ASSERT_EQ(searched, order);
    }
    for (const std::string &path : order)
        if (path.find("dead.lnk") != std::string::npos)
            dead.push_back(path);

    qt::BoxAnswerer boxes(no);
    qt::ScanDriver driver(IDOK);
    driver.onShow = [&](Dialog &dialog, const std::string &) {
        if (dialog.shownCount == c.pressAt)
            qt::Press(dialog.hwnd, IDC_ABOUTBUTTON);
    };
    driver.about.close = 0;
    size_t shownAtTick = 0;
    bool ticked = false;
    if (c.hold == Hold::FewRoundsOfItsLoop) {
        // A few rounds of the box's own loop before it closes.
        driver.about.onOpen = [&](AboutBox &box) {
            HWND hwnd = box.hwnd;
            driver.Later([&, hwnd] { driver.Later([&, hwnd] { driver.Later([hwnd] { qt::Press(hwnd, IDOK); }); }); });
        };
    } else {
        // Held through a whole refresh period of the box, then closed.
        driver.about.onTick = [&](AboutBox &box) {
            if (ticked)
                return;
            ticked = true;
            shownAtTick = driver.last().shownCount;
            qt::Press(box.hwnd, IDOK);
        };
    }

    EXPECT_EQ(IDOK, driver.Run({root}, ownerHwnd)) << "the walk ended by itself";

    ASSERT_FALSE(driver.timedOut());
    ASSERT_EQ(1u, driver.dialogs.size());
    ASSERT_EQ(1u, driver.about.boxes.size());
    const Dialog &scan = driver.last();
    const AboutBox &box = driver.about.last();
    EXPECT_EQ(scan.hwnd, box.owner);
    EXPECT_FALSE(box.ownerEnabledAtShow) << "the scan dialog waits while the box is open";
    EXPECT_EQ(c.pressAt, box.scanShownAtOpen);
    if (c.hold == Hold::ThroughARefresh) {
        ASSERT_TRUE(ticked) << "the box closed before its timer refreshed it";
        EXPECT_EQ(c.pressAt, shownAtTick) << "files were shown while the box was open";
    }
    EXPECT_EQ(c.pressAt, box.scanShownAtClose) << "files were shown while the box was open";
    // On from where it stopped, inside Start's handler.
    EXPECT_EQ(order, scan.shown) << "the walk went on otherwise after the box:" << Join(scan.shown);
    EXPECT_EQ(0u, scan.shownWithStartEnabled) << "files shown while Start was enabled";
    std::vector<std::string> asked;
    for (const qt::SeenBox &seen : boxes.seen()) {
        std::string target, shortcut;
        EXPECT_TRUE(qt::ParseWarning(seen.text, &target, &shortcut)) << seen.text;
        asked.push_back(shortcut);
    }
    EXPECT_EQ(dead, asked);
}

INSTANTIATE_TEST_SUITE_P(
    Points, ScanDlgAboutWalkTest,
    ::testing::Values(
        AboutWalkCase{"AtTheFirstFileForAFewRoundsOfItsLoop", Selection::FourFiles, false, 1, Hold::FewRoundsOfItsLoop},
        AboutWalkCase{"AtTheSecondFileThroughARefresh", Selection::SixFiles, true, 2, Hold::ThroughARefresh},
        AboutWalkCase{"HalfwayAmongShortcutsThroughARefresh", Selection::FilesAndShortcuts, true, 6,
                      Hold::ThroughARefresh}),
    [](const ::testing::TestParamInfo<AboutWalkCase> &info) { return info.param.name; });

// Commands as an accelerator's WM_COMMAND carries them, 1 in the high word
// and no control, are taken by their control's identifier: the
// notification code is not looked at.
enum class Accelerated { CancelBeforeStart, Start, CancelDuringTheWalk, About };

struct AcceleratorCase {
    const char *name;
    Accelerated command;
};

std::ostream &operator<<(std::ostream &out, const AcceleratorCase &c) { return out << c.name; }

class ScanDlgAcceleratorTest : public ::testing::TestWithParam<AcceleratorCase> {};

TEST_P(ScanDlgAcceleratorTest, CommandIsTakenByItsIdentifier)
{
    const AcceleratorCase &c = GetParam();
    FourFiles selection;
    Drop drop({selection.tree.root()});
    ComState com(Com::None);
    qt::ScanDriver driver;
    driver.onOpen = [&](Dialog &dialog) {
        switch (c.command) {
        case Accelerated::CancelBeforeStart:
            qt::PressAccelerator(dialog.hwnd, IDCANCEL);
            break;
        case Accelerated::Start:
            qt::PressAccelerator(dialog.hwnd, IDOK);
            break;
        case Accelerated::CancelDuringTheWalk:
            qt::Press(dialog.hwnd, IDOK);
            break;
        case Accelerated::About:
            qt::PressAccelerator(dialog.hwnd, IDC_ABOUTBUTTON);
            break;
        }
    };
    driver.onShow = [&](Dialog &dialog, const std::string &) {
        if (c.command == Accelerated::CancelDuringTheWalk && dialog.shownCount == 2)
            qt::PressAccelerator(dialog.hwnd, IDCANCEL);
    };
    // The box closes at once; then the dialog is cancelled.
    driver.about.onClose = [&](AboutBox &box) { qt::Press(box.owner, IDCANCEL); };

    INT_PTR result = driver.Run(NULL, drop.handle);

    ASSERT_FALSE(driver.timedOut()) << "the command was not taken";
    ASSERT_EQ(1u, driver.dialogs.size());
    const std::vector<std::string> &shown = driver.last().shown;
    switch (c.command) {
    case Accelerated::CancelBeforeStart:
        EXPECT_EQ(IDCANCEL, result);
        EXPECT_TRUE(shown.empty()) << Join(shown);
        break;
    case Accelerated::Start:
        EXPECT_EQ(IDOK, result);
        EXPECT_EQ(Set(selection.files), Set(shown)) << Join(shown);
        EXPECT_EQ(selection.files.size(), shown.size()) << Join(shown);
        break;
    case Accelerated::CancelDuringTheWalk:
        EXPECT_EQ(IDCANCEL, result);
        EXPECT_EQ(2u, shown.size()) << "the walk stops after the file it is on:" << Join(shown);
        break;
    case Accelerated::About:
        EXPECT_EQ(IDCANCEL, result);
        ASSERT_EQ(1u, driver.about.boxes.size());
        EXPECT_EQ(driver.last().hwnd, driver.about.last().owner);
        EXPECT_TRUE(shown.empty()) << Join(shown);
        break;
    }
    if (c.command != Accelerated::About) {
        EXPECT_TRUE(driver.about.boxes.empty());
    }
    com.ExpectUnchanged("after the dialog");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ScanDlgAcceleratorTest,
    ::testing::Values(AcceleratorCase{"CancelBeforeStart", Accelerated::CancelBeforeStart},
                      AcceleratorCase{"Start", Accelerated::Start},
                      AcceleratorCase{"CancelDuringTheWalk", Accelerated::CancelDuringTheWalk},
                      AcceleratorCase{"About", Accelerated::About}),
    [](const ::testing::TestParamInfo<AcceleratorCase> &info) { return info.param.name; });

// Keys through the dialog manager: Enter is Start (the default button), Esc
// is Cancel. During the walk the keys go to their windows through the
// walk's own dispatch: Enter pressed then starts no second walk.
enum class Keys { EnterAtReady, EscapeAtReady, EnterDuringTheWalk };

struct KeyCase {
    const char *name;
    Keys keys;
};

std::ostream &operator<<(std::ostream &out, const KeyCase &c) { return out << c.name; }

class ScanDlgKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ScanDlgKeyTest, KeysActAsTheirButtons)
{
    const KeyCase &c = GetParam();
    FourFiles selection;
    Drop drop({selection.tree.root()});
    qt::ScanDriver driver;
    driver.onOpen = [&](Dialog &dialog) {
        if (c.keys == Keys::EnterAtReady)
            qt::PressKey(dialog.hwnd, VK_RETURN);
        else if (c.keys == Keys::EscapeAtReady)
            qt::PressKey(dialog.hwnd, VK_ESCAPE);
        else
            qt::Press(dialog.hwnd, IDOK);
    };
    driver.onShow = [&](Dialog &dialog, const std::string &) {
        if (c.keys == Keys::EnterDuringTheWalk && dialog.shownCount <= 2)
            qt::PressKey(dialog.hwnd, VK_RETURN);
    };

    INT_PTR result = driver.Run(NULL, drop.handle);

    ASSERT_FALSE(driver.timedOut()) << "the key was not taken";
    ASSERT_EQ(1u, driver.dialogs.size());
    const std::vector<std::string> &shown = driver.last().shown;
    if (c.keys == Keys::EscapeAtReady) {
        EXPECT_EQ(IDCANCEL, result);
        EXPECT_TRUE(shown.empty()) << Join(shown);
    } else {
        EXPECT_EQ(IDOK, result);
        EXPECT_EQ(Set(selection.files), Set(shown)) << Join(shown);
        EXPECT_EQ(selection.files.size(), shown.size()) << "walked more than once:" << Join(shown);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, ScanDlgKeyTest,
                         ::testing::Values(KeyCase{"EnterAtReady", Keys::EnterAtReady},
                                           KeyCase{"EscapeAtReady", Keys::EscapeAtReady},
                                           KeyCase{"EnterDuringTheWalk", Keys::EnterDuringTheWalk}),
                         [](const ::testing::TestParamInfo<KeyCase> &info) { return info.param.name; });

// What the dialog procedure answers the dialog manager, called directly on
// the open dialog: TRUE for WM_INITDIALOG (the manager then gives the focus
// to Start) and for every command, known or not, FALSE for any other
// message, which the manager then handles itself.
struct ProcCase {
    const char *name;
    int command;
    INT_PTR result;     // what the dialog then ends with
    size_t walked;      // files the walk shows
    size_t aboutBoxes;
};

std::ostream &operator<<(std::ostream &out, const ProcCase &c) { return out << c.name; }

class ScanDlgProcTest : public ::testing::TestWithParam<ProcCase> {};

TEST_P(ScanDlgProcTest, AnswersTheDialogManager)
{
    const ProcCase &c = GetParam();
    FourFiles selection;
    Drop drop({selection.tree.root()});
    qt::ScanDriver driver;
    INT_PTR answered = -1;
    std::vector<std::string> answeredTrue;
    driver.onOpen = [&](Dialog &dialog) {
        HWND hwnd = dialog.hwnd;
        driver.Later([&, hwnd] {
            const UINT others[] = {WM_NULL, WM_TIMER, WM_PAINT, WM_MOUSEMOVE, WM_USER + 5, WM_APP + 5};
            for (UINT message : others)
                if (ScanDlgProc(hwnd, message, 0, 0) != FALSE)
                    answeredTrue.push_back("message " + std::to_string(message));
            answered = ScanDlgProc(hwnd, WM_COMMAND, MAKEWPARAM(c.command, BN_CLICKED),
                                   (LPARAM)GetDlgItem(hwnd, c.command));
            // The rows that leave the dialog open end it.
            qt::Press(hwnd, IDCANCEL);
        });
    };

    INT_PTR result = driver.Run(NULL, drop.handle);

    ASSERT_FALSE(driver.timedOut());
    ASSERT_EQ(1u, driver.dialogs.size());
    EXPECT_EQ(TRUE, driver.last().initResult) << "WM_INITDIALOG";
    EXPECT_EQ(TRUE, answered) << "the command";
    EXPECT_TRUE(answeredTrue.empty()) << "answered TRUE: " << Join(answeredTrue);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.walked, driver.last().shown.size()) << Join(driver.last().shown);
    EXPECT_EQ(c.aboutBoxes, driver.about.boxes.size());
}

INSTANTIATE_TEST_SUITE_P(Commands, ScanDlgProcTest,
                         ::testing::Values(ProcCase{"Start", IDOK, IDOK, 4, 0},
                                           ProcCase{"Cancel", IDCANCEL, IDCANCEL, 0, 0},
                                           ProcCase{"About", IDC_ABOUTBUTTON, IDCANCEL, 0, 1},
                                           ProcCase{"UnknownCommand", 12345, IDCANCEL, 0, 0}),
                         [](const ::testing::TestParamInfo<ProcCase> &info) { return info.param.name; });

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
    qt::OwnerWindow owner(100, 100, 500, 400);
    qt::OwnerWindow otherOwner(200, 150, 400, 300);
    HWND secondOwner = c.sameOwner ? owner.hwnd() : otherOwner.hwnd();
    ComState com(Com::None);
    qt::ScanDriver driver;
    INT_PTR secondResult = 12345;
    bool ownerEnabledAfter = true, secondOwnerEnabledAfter = false;
    auto openSecond = [&] {
        secondResult = DialogBoxParamA(g_hInstance, MAKEINTRESOURCEA(IDD_SCAN), secondOwner,
                                       ScanDlgProc, (LPARAM)otherDrop.handle);
        ownerEnabledAfter = IsWindowEnabled(owner.hwnd());
        secondOwnerEnabledAfter = IsWindowEnabled(secondOwner);
    };
    driver.onOpen = [&](Dialog &dialog) {
        if (driver.dialogs.size() > 1)
            return;
        HWND hwnd = dialog.hwnd;
        if (c.when == SecondWhen::WhileReady)
            driver.Later([&, hwnd] {
                openSecond();
                qt::Press(hwnd, IDOK);
            });
        else
            qt::Press(hwnd, IDOK);
    };
    driver.onShow = [&](Dialog &dialog, const std::string &) {
        if (c.when == SecondWhen::WhileWalking && &dialog == &driver.dialogs[0] &&
            dialog.shown.size() == 1)
            openSecond();
    };

    EXPECT_EQ(IDOK, driver.Run(owner.hwnd(), drop.handle)) << "the first ran to its end";

    ASSERT_EQ(2u, driver.dialogs.size()) << "the second dialog was created";
    const Dialog &first = driver.dialogs[0];
    const Dialog &second = driver.dialogs[1];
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
    EXPECT_TRUE(IsWindowEnabled(owner.hwnd())) << "the first dialog's owner after it";
    EXPECT_TRUE(IsWindowEnabled(otherOwner.hwnd())) << "the other window after both";
    com.ExpectUnchanged("after both");
}

INSTANTIATE_TEST_SUITE_P(
    When, ScanDlgSecondTest,
    ::testing::Values(SecondCase{"WhileReady", SecondWhen::WhileReady, true},
                      SecondCase{"WhileWalking", SecondWhen::WhileWalking, true},
                      SecondCase{"WhileReadyOverAnotherWindow", SecondWhen::WhileReady, false},
                      SecondCase{"WhileWalkingOverAnotherWindow", SecondWhen::WhileWalking, false}),
    [](const ::testing::TestParamInfo<SecondCase> &info) { return info.param.name; });

// Without the module's TLS slot (a process that could not give the DLL
// one) no scan can be made: the dialog refuses as a second one does, and
// the walk entered directly shows nothing and makes no scan.
TEST(ScanDlgTest, WithoutTheSlotTheDialogRefusesAndNothingIsWalked)
{
    FourFiles selection;
    Drop drop({selection.tree.root()});
    qt::OwnerWindow owner(100, 100, 500, 400);
    ComState com(Com::None);
    qt::ScanDriver driver;
    driver.onOpen = [&](Dialog &dialog) { qt::Press(dialog.hwnd, IDOK); };
    qt::StatusWindow window;
    HINSTANCE instance = GetModuleHandleA(NULL);

    FreeScanSlot();
    ScanState *made = MakeScan();
    INT_PTR result = driver.Run(owner.hwnd(), drop.handle);
    int folder = ScanFolder(window.hwnd(), selection.tree.root().c_str(), 1);
    UINT items = ScanSelection(window.hwnd(), (HDROP)drop.handle);
    ASSERT_TRUE(DllMain(instance, DLL_PROCESS_ATTACH, NULL));
    ScanState *after = FindScan();

    EXPECT_EQ(nullptr, made) << "a scan was made without the slot";
    EXPECT_EQ(IDCANCEL, result);
    ASSERT_EQ(1u, driver.dialogs.size()) << "the dialog was created";
    EXPECT_EQ("", driver.dialogs[0].title) << "the dialog set itself up";
    EXPECT_TRUE(driver.dialogs[0].shown.empty()) << Join(driver.dialogs[0].shown);
    EXPECT_EQ(-1, folder);
    EXPECT_EQ(1u, items);
    EXPECT_TRUE(window.shown().empty()) << Join(window.shown());
    EXPECT_EQ(nullptr, after) << "the slot came back with a scan in it";
    EXPECT_TRUE(IsWindowEnabled(owner.hwnd()));
    com.ExpectUnchanged("after the refused dialog");
}

TEST(ScanDlgTest, NextDialogOnTheThreadOpensOnceTheFirstHasClosed)
{
    FourFiles selection;
    Drop drop({selection.tree.root()});
    qt::ScanDriver driver;
    driver.onOpen = [&](Dialog &dialog) {
        qt::Press(dialog.hwnd, driver.dialogs.size() == 1 ? IDCANCEL : IDOK);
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
    qt::ScanDriver driver;
    driver.onOpen = [&](Dialog &dialog) { qt::Press(dialog.hwnd, IDOK); };
    driver.onShow = [&](Dialog &dialog, const std::string &) {
        if (dialog.shown.size() != 1)
            return;
        if (scan->cancel) {
            scan->waitTimedOut |= !WaitAnswering(scan->otherWalking, kBound);
            qt::Press(dialog.hwnd, IDCANCEL);
        } else {
            SetEvent(scan->otherWalking);
            // Held at its first file until the other scan has been cancelled.
            scan->waitTimedOut |= !WaitAnswering(scan->cancelledDone, kBound);
        }
    };
    scan->result = driver.Run(NULL, scan->drop);
    if (scan->cancel)
        SetEvent(scan->cancelledDone);
    scan->dialogTimedOut = driver.timedOut();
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

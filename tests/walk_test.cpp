// The folder walk over real folders on disk.

#include "scan/names.h"
#include "scan/scan.h"
#include "support/fixtures.h"
#include "support/identity_double.h"
#include "support/import_patch.h"
#include "support/shelllink_double.h"
#include "support/wine_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace {

// In place before the product's first lookup of ntdll's queries.
qt::IdentityDouble &g_identities = qt::IdentityDouble::Install();

typedef std::vector<std::string> Paths;

class WalkTest : public ::testing::Test {
protected:
    void TearDown() override { g_identities.Clear(); }

    qt::ScanScope scan;
    qt::ComScope com;
    qt::TempTree tree{"walk"};
    qt::StatusWindow window;
};

TEST_F(WalkTest, ShowsEveryFileAndCountsShortcuts)
{
    tree.File("a.txt");
    tree.Link("b.lnk", tree.File("target.txt"));
    tree.File("sub\\c.txt");
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });

    int count = ScanFolder(window.hwnd(), tree.root().c_str(), 1);

    EXPECT_EQ(1, count);
    EXPECT_EQ(4u, window.shown().size());
    EXPECT_TRUE(boxes.seen().empty());
}

TEST_F(WalkTest, DeadShortcutAsksAndYesDeletes)
{
    std::string gone = tree.File("gone.txt");
    std::string link = tree.Link("dead.lnk", gone);
    DeleteFileA(gone.c_str());
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

    EXPECT_EQ(1, ScanFolder(window.hwnd(), tree.root().c_str(), 1));

    ASSERT_EQ(1u, boxes.seen().size());
    EXPECT_EQ("Quorvane", boxes.seen()[0].caption);
    EXPECT_NE(std::string::npos, boxes.seen()[0].text.find("Unable to locate :"));
    EXPECT_FALSE(tree.Exists("dead.lnk"));
}

// The walk runs for its thread's scan, whose cancel flag alone can stop it.
// Entered on a thread that has none (not from a scan dialog), it walks
// nothing, shows and asks nothing, and makes no scan for the thread.
TEST_F(WalkTest, ThreadWithoutAScanWalksNothing)
{
    tree.File("a.txt");
    std::string gone = tree.File("gone.txt");
    std::string link = tree.Link("sub\\dead.lnk", gone);
    DeleteFileA(gone.c_str());
    HGLOBAL drop = qt::MakeDrop({tree.root()});
    struct Seen {
        bool scanBefore = true, scanAfter = true;
        int folder = 0;
        UINT items = 0;
        std::vector<std::string> shown;
        size_t boxes = 0;
    } seen;

    std::thread([&] {
        qt::ComScope threadCom;
        qt::StatusWindow threadWindow;
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });
        seen.scanBefore = FindScan() != NULL;
        seen.folder = ScanFolder(threadWindow.hwnd(), tree.root().c_str(), 1);
        seen.items = ScanSelection(threadWindow.hwnd(), (HDROP)drop);
        seen.scanAfter = FindScan() != NULL;
        seen.shown = threadWindow.shown();
        seen.boxes = boxes.seen().size();
    }).join();
    GlobalFree(drop);

    EXPECT_FALSE(seen.scanBefore);
    EXPECT_EQ(-1, seen.folder) << "a walk with no flag to stop it is a cancelled one";
    EXPECT_EQ(1u, seen.items);
    EXPECT_TRUE(seen.shown.empty()) << seen.shown.front();
    EXPECT_EQ(0u, seen.boxes);
    EXPECT_FALSE(seen.scanAfter) << "the walk made a scan for the thread";
    EXPECT_TRUE(tree.Exists("sub\\dead.lnk"));
}

// ---------------------------------------------------------------------------
// Helpers

// The entries of one folder in the order in which the platform lists them.
struct Entry {
    std::string name;
    bool folder;
};

std::vector<Entry> Listing(const std::string &folder)
{
    std::vector<Entry> entries;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return entries;
    do {
        std::string name = found.cFileName;
        if (name != "." && name != "..")
            entries.push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return entries;
}

// Every file under `folder`, depth first, each folder's entries in the
// platform's order, folders whose name begins with a dot left out.
void DepthFirst(const std::string &folder, Paths &files)
{
    for (const Entry &entry : Listing(folder)) {
        std::string path = folder + "\\" + entry.name;
        if (!entry.folder)
            files.push_back(path);
        else if (entry.name[0] != '.')
            DepthFirst(path, files);
    }
}

Paths DepthFirst(const std::string &folder)
{
    Paths files;
    DepthFirst(folder, files);
    return files;
}

Paths Sorted(Paths paths)
{
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string Show(const Paths &paths)
{
    std::string text;
    for (const std::string &path : paths)
        text += "\n  " + path;
    return text;
}

// The shortcut named in a warning box's text (its fifth line, less the
// three blanks after it).
std::string ShortcutOf(const qt::SeenBox &box)
{
    const std::string marker = "Delete the shortcut :\n";
    size_t at = box.text.find(marker);
    if (at == std::string::npos)
        return std::string();
    std::string rest = box.text.substr(at + marker.size());
    return rest.size() >= 3 ? rest.substr(0, rest.size() - 3) : rest;
}

Paths ShortcutsAsked(const qt::BoxAnswerer &boxes)
{
    Paths paths;
    for (const qt::SeenBox &box : boxes.seen())
        paths.push_back(ShortcutOf(box));
    return paths;
}

// A shortcut at `relative` whose target is in a folder that does not exist.
std::string DeadLink(qt::TempTree &tree, const std::string &relative)
{
    std::string name = relative;
    std::replace(name.begin(), name.end(), '\\', '_');
    return tree.Link(relative, tree.Path("nowhere\\" + name + ".txt"));
}

// A window whose message stands for the scan dialog's Cancel, and which
// counts the messages that reached it.
class CancelWindow {
public:
    static const UINT kCancel = WM_APP + 1;
    static const UINT kTick = WM_APP + 2;

    CancelWindow()
    {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleA(NULL);
        wc.lpszClassName = "QuorvaneTestCancel";
        RegisterClassA(&wc);
        m_window = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                                   wc.hInstance, NULL);
        SetWindowLongPtrA(m_window, GWLP_USERDATA, (LONG_PTR)this);
    }
    ~CancelWindow() { DestroyWindow(m_window); }

    void PostCancel() { PostMessageA(m_window, kCancel, 0, 0); }
    void PostTick() { PostMessageA(m_window, kTick, 0, 0); }
    int ticks() const { return m_ticks; }
    bool cancelled() const { return m_cancelled; }
    // Takes a cancel that is still waiting off the queue.
    bool TakeWaitingCancel()
    {
        MSG msg;
        return PeekMessageA(&msg, m_window, kCancel, kCancel, PM_REMOVE) != 0;
    }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        CancelWindow *self = (CancelWindow *)GetWindowLongPtrA(window, GWLP_USERDATA);
        if (self != nullptr && message == kCancel) {
            self->m_cancelled = true;
            FindScan()->cancel = 1;
            return 0;
        }
        if (self != nullptr && message == kTick) {
            self->m_ticks++;
            return 0;
        }
        return DefWindowProcA(window, message, wParam, lParam);
    }

    HWND m_window = NULL;
    int m_ticks = 0;
    bool m_cancelled = false;
};

// `folder` followed by a backslash and a name of 'c' padded so that the whole
// path has `length` characters, ending in `suffix`.
std::string JoinedOfLength(const std::string &folder, size_t length, char c, const std::string &suffix)
{
    size_t used = folder.size() + 1 + suffix.size();
    EXPECT_LT(used, length) << "the folder is too long for the case";
    return folder + "\\" + std::string(length > used ? length - used : 1, c) + suffix;
}

// ---------------------------------------------------------------------------
// Order and what is shown

TEST_F(WalkTest, WalksDepthFirstInThePlatformsOrderShowingFilesOnly)
{
    // Names made in an order unlike any sorting, so the platform's own order
    // is what the walk must follow.
    const char *names[] = {"m.txt", "b.lnk", "z.txt", "a.txt", "k.dat"};
    for (const char *name : names)
        tree.File(name);
    tree.File("s2\\q.txt");
    tree.File("s1\\y.txt");
    tree.File("s1\\deep\\x.txt");
    tree.File("s1\\deep\\c.txt");
    tree.Dir("s1\\deep\\empty");
    tree.File("s1\\a.txt");
    tree.File("s3\\f.txt");
    Paths expected = DepthFirst(tree.root());
    ASSERT_EQ(11u, expected.size()) << Show(expected);
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });

    int count = ScanFolder(window.hwnd(), tree.root().c_str(), 1);

    EXPECT_EQ(expected, window.shown()) << "shown:" << Show(window.shown()) << "\nexpected:" << Show(expected);
    // b.lnk holds no shortcut: it is counted, and no box is shown for it.
    EXPECT_EQ(1, count);
    EXPECT_TRUE(boxes.seen().empty());
}

TEST_F(WalkTest, SubfoldersAreWalkedOnlyWhenTheFlagIsOne)
{
    std::string top = tree.File("top.txt");
    std::string inner = DeadLink(tree, "sub\\inner.lnk");
    struct Case {
        int recurse;
        bool walksSubfolders;
    };
    const Case cases[] = {{1, true}, {0, false}, {2, false}, {-1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recurse);
        window.Clear();
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });

        int count = ScanFolder(window.hwnd(), tree.root().c_str(), c.recurse);

        Paths shown = Sorted(window.shown());
        if (c.walksSubfolders) {
            EXPECT_EQ(Sorted(Paths{top, inner}), shown) << Show(shown);
            EXPECT_EQ(1, count);
            EXPECT_EQ(Paths{inner}, ShortcutsAsked(boxes));
        } else {
            EXPECT_EQ(Paths{top}, shown) << Show(shown);
            EXPECT_EQ(0, count);
            EXPECT_TRUE(boxes.seen().empty());
        }
    }
}

TEST_F(WalkTest, DotFoldersAreSkippedAndDotFilesHandled)
{
    std::string profile = tree.File(".profile");
    std::string bareLnk = DeadLink(tree, ".lnk");   // an extension and nothing before it
    std::string inSub = DeadLink(tree, "sub\\.hidden.lnk");
    DeadLink(tree, ".git\\config.lnk");
    tree.File(".git\\objects\\pack.txt");
    DeadLink(tree, "sub\\..dots\\x.lnk");
    // Wine shows names beginning with a dot as hidden files.
    ASSERT_TRUE(GetFileAttributesA(profile.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });

    int count = ScanFolder(window.hwnd(), tree.root().c_str(), 1);

    EXPECT_EQ(Sorted(Paths{profile, bareLnk, inSub}), Sorted(window.shown())) << Show(window.shown());
    EXPECT_EQ(2, count);
    EXPECT_EQ(Sorted(Paths{bareLnk, inSub}), Sorted(ShortcutsAsked(boxes)));
}

TEST_F(WalkTest, HiddenAndSystemEntriesAreWalkedLikeAnyOther)
{
    const DWORD hiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    std::string file = tree.File("secret.txt");
    std::string link = DeadLink(tree, "secret.lnk");
    std::string folder = tree.Dir("system folder");
    std::string inner = DeadLink(tree, "system folder\\inner.lnk");
    for (const std::string &path : {file, link, folder}) {
        ASSERT_TRUE(SetFileAttributesA(path.c_str(), hiddenSystem)) << path;
        ASSERT_EQ(hiddenSystem, GetFileAttributesA(path.c_str()) & hiddenSystem) << path;
    }
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });

    int count = ScanFolder(window.hwnd(), tree.root().c_str(), 1);

    EXPECT_EQ(Sorted(Paths{file, link, inner}), Sorted(window.shown())) << Show(window.shown());
    EXPECT_EQ(2, count);
    EXPECT_EQ(Sorted(Paths{link, inner}), Sorted(ShortcutsAsked(boxes)));
}

TEST_F(WalkTest, ShortcutsAreTheFilesEndingInDotLnkInAnyCase)
{
    struct Case {
        const char *name;
        bool shortcut;
    };
    const Case cases[] = {
        {"lower.lnk", true},     {"UPPER.LNK", true},     {"Mixed.LnK", true},
        {"two.dots.lnk", true},  {"longer.lnkx", false},  {"inner.lnk.txt", false},
        {"short.ln", false},     {"lnk", false},          {"nodot", false},
        {"dotted.folder.lnk\\plain", false},   // the last dot stands in the folder's name
        {"dotted.folder.lnk\\inside.LNK", true},
    };
    Paths expectedShown, expectedAsked;
    for (const Case &c : cases) {
        // Every file is a real shortcut to a missing target: checking one
        // shows a box.
        std::string path = DeadLink(tree, c.name);
        expectedShown.push_back(path);
        if (c.shortcut)
            expectedAsked.push_back(path);
    }
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });

    int count = ScanFolder(window.hwnd(), tree.root().c_str(), 1);

    EXPECT_EQ(Sorted(expectedShown), Sorted(window.shown())) << Show(window.shown());
    EXPECT_EQ(Sorted(expectedAsked), Sorted(ShortcutsAsked(boxes))) << Show(ShortcutsAsked(boxes));
    EXPECT_EQ((int)expectedAsked.size(), count);
}

TEST_F(WalkTest, EveryKindOfShortcutIsCountedAndTheWalkGoesOn)
{
    std::string live = tree.Link("live.lnk", tree.File("here.txt"));
    std::string yes = DeadLink(tree, "yes dead.lnk");
    std::string no = DeadLink(tree, "no dead.lnk");
    std::string damaged = tree.File("damaged.lnk", std::string("\x4c\0\0\0garbage", 11));
    std::string empty = tree.Link("no target.lnk", "");
    std::string deeper = DeadLink(tree, "after\\yes too.lnk");
    std::string plain = tree.File("after\\plain.txt");
    Paths all = DepthFirst(tree.root());
    std::vector<std::pair<std::string, std::string>> atBox;   // shortcut asked, status line then
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        atBox.push_back({ShortcutOf(box), window.shown().empty() ? "" : window.shown().back()});
        return ShortcutOf(box).find("yes") != std::string::npos ? IDYES : IDNO;
    });

    int count = ScanFolder(window.hwnd(), tree.root().c_str(), 1);

    EXPECT_EQ(6, count);
    EXPECT_EQ(all, window.shown()) << Show(window.shown());
    EXPECT_EQ(Sorted(Paths{yes, no, deeper}), Sorted(ShortcutsAsked(boxes)));
    for (const auto &box : atBox)
        EXPECT_EQ(box.first, box.second) << "the status line did not show the shortcut being asked about";
    EXPECT_FALSE(tree.Exists("yes dead.lnk"));
    EXPECT_FALSE(tree.Exists("after\\yes too.lnk"));
    for (const char *stays : {"live.lnk", "no dead.lnk", "damaged.lnk", "no target.lnk", "here.txt"})
        EXPECT_TRUE(tree.Exists(stays)) << stays;
}

TEST_F(WalkTest, MovedTargetFoundByTheShellIsNotAskedAbout)
{
    std::string before = tree.File("old\\data.txt");
    std::string link = tree.Link("data.lnk", before);
    std::string after = tree.Dir("new") + "\\data.txt";
    ASSERT_TRUE(MoveFileA(before.c_str(), after.c_str()));
    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    shellLink.ResolveFinds(link, after);
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

    EXPECT_EQ(1, ScanFolder(window.hwnd(), tree.root().c_str(), 1));

    EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
    EXPECT_EQ(1, shellLink.created());
    EXPECT_EQ(after, qt::ReadShortcut(link));
}

// ---------------------------------------------------------------------------
// Drive roots

TEST_F(WalkTest, DriveRootEndingInABackslashGetsNoSecondOne)
{
    std::string folder = tree.Dir("drive");
    tree.File("drive\\top.txt");
    DeadLink(tree, "drive\\sub\\dead.lnk");
    qt::MappedDrive drive(folder);
    ASSERT_NE(0, drive.letter()) << drive.error();
    std::string root = drive.Root();
    ASSERT_EQ((UINT)DRIVE_FIXED, GetDriveTypeA(root.c_str()));
    const Paths expected = Sorted(Paths{root + "top.txt", root + "sub\\dead.lnk"});

    for (bool throughSelection : {false, true}) {
        SCOPED_TRACE(throughSelection ? "selected" : "walked");
        window.Clear();
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
        HGLOBAL drop = qt::MakeDrop({root});

        if (throughSelection)
            EXPECT_EQ(1u, ScanSelection(window.hwnd(), (HDROP)drop));
        else
            EXPECT_EQ(1, ScanFolder(window.hwnd(), root.c_str(), 1));
        GlobalFree(drop);

        EXPECT_EQ(expected, Sorted(window.shown())) << Show(window.shown());
        ASSERT_EQ(1u, boxes.seen().size());
        EXPECT_EQ(root + "sub\\dead.lnk", ShortcutOf(boxes.seen()[0]));
    }
}

// ---------------------------------------------------------------------------
// Folders that cannot be searched

TEST_F(WalkTest, FolderThatCannotBeSearchedYieldsZeroAndShowsNothing)
{
    std::string file = tree.File("a file.txt");
    std::string vanished = tree.Dir("vanished");
    ASSERT_TRUE(RemoveDirectoryA(vanished.c_str()));
    const std::string cases[] = {
        vanished,
        tree.Path("never was\\below"),
        file,                            // a file is no folder
        tree.Path("bad<name>"),
        std::string("B:\\"),             // a drive that is not there
    };
    for (const std::string &folder : cases) {
        SCOPED_TRACE(folder);
        window.Clear();
        EXPECT_EQ(0, ScanFolder(window.hwnd(), folder.c_str(), 1));
        EXPECT_TRUE(window.shown().empty()) << Show(window.shown());
    }
}

TEST_F(WalkTest, SubfolderThatVanishesDuringTheWalkYieldsZero)
{
    std::string first = tree.File("one\\a.txt");
    std::string second = tree.File("two\\b.txt");
    // Whichever folder the walk meets first takes the other one away.
    bool removed = false;
    window.onShow = [&](const std::string &shown) {
        if (removed)
            return;
        removed = true;
        std::string other = shown == first ? "two" : "one";
        qt::RemoveTree(tree.Path(other));
    };
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });

    EXPECT_EQ(0, ScanFolder(window.hwnd(), tree.root().c_str(), 1));

    ASSERT_EQ(1u, window.shown().size()) << Show(window.shown());
    EXPECT_TRUE(window.shown()[0] == first || window.shown()[0] == second);
}

// ---------------------------------------------------------------------------
// The selection

TEST_F(WalkTest, SelectionWalksItsFoldersInOrderAndPassesOverTheRest)
{
    std::string a = tree.File("first\\a.lnk", "not a shortcut");
    std::string b = tree.File("second\\b.txt");
    std::string c = DeadLink(tree, "second\\c.lnk");
    std::string file = tree.File("a file.txt");
    std::string missing = tree.Path("missing");   // unreadable attributes: walked, yields nothing
    // An item too long for the path buffer is passed over, not read cut.
    std::string tooLong = tree.Path(std::string(300, 'l'));
    HGLOBAL drop = qt::MakeDrop({tree.Path("first"), file, missing, tooLong, tree.Path("second")});
    Paths second = DepthFirst(tree.Path("second"));
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });

    UINT items = ScanSelection(window.hwnd(), (HDROP)drop);
    GlobalFree(drop);

    EXPECT_EQ(5u, items);
    Paths expected = {a};
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, window.shown()) << Show(window.shown());
    EXPECT_EQ(Paths{c}, ShortcutsAsked(boxes));
}

TEST_F(WalkTest, SelectionWithoutAFolderWalksNothing)
{
    std::string file = tree.File("only a file.txt");
    // Should anything be walked, the first file shown stops it: an empty
    // path would otherwise walk the whole current drive.
    window.onShow = [this](const std::string &) { scan->cancel = 1; };
    struct Case {
        const char *what;
        HGLOBAL drop;
        UINT count;
    };
    const Case cases[] = {
        {"files and a missing path", qt::MakeDrop({file, file + ".lnk"}), 2},
        // Wine's drop handle counts one item in an empty list and gives no
        // characters for it.
        {"an empty list", qt::MakeDrop({}), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        window.Clear();
        HGLOBAL drop = c.drop;

        EXPECT_EQ(c.count, ScanSelection(window.hwnd(), (HDROP)drop));
        GlobalFree(drop);

        EXPECT_TRUE(window.shown().empty()) << Show(window.shown());
    }
}

TEST_F(WalkTest, SelectedFolderIsWalkedWhateverItsAttributes)
{
    struct Case {
        const char *what;
        DWORD attributes;
    };
    const Case cases[] = {
        {"plain", 0},
        {"hidden", FILE_ATTRIBUTE_HIDDEN},
        {"read-only", FILE_ATTRIBUTE_READONLY},
        {"system", FILE_ATTRIBUTE_SYSTEM},
        {"hidden, read-only and system",
         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        window.Clear();
        std::string folder = tree.Dir(c.what);
        std::string file = tree.File(std::string(c.what) + "\\a.txt");
        std::string link = DeadLink(tree, std::string(c.what) + "\\dead.lnk");
        ASSERT_TRUE(SetFileAttributesA(folder.c_str(), c.attributes == 0 ? FILE_ATTRIBUTE_NORMAL : c.attributes));
        // Wine ignores the read-only bit set on a folder, and shows one that
        // may not be written to as read-only.
        bool unixReadOnly = (c.attributes & FILE_ATTRIBUTE_READONLY) &&
                            !(GetFileAttributesA(folder.c_str()) & FILE_ATTRIBUTE_READONLY);
        if (unixReadOnly) {
            qt::HostShellResult made = qt::RunHostShell("chmod a-w " + qt::ShellQuote(qt::UnixPath(folder)));
            ASSERT_EQ(0, made.status) << made.output;
        }
        DWORD attributes = GetFileAttributesA(folder.c_str());
        ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
        ASSERT_EQ(c.attributes | FILE_ATTRIBUTE_DIRECTORY, attributes) << std::hex << attributes;
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
        HGLOBAL drop = qt::MakeDrop({folder});

        EXPECT_EQ(1u, ScanSelection(window.hwnd(), (HDROP)drop));
        GlobalFree(drop);

        EXPECT_EQ(Sorted(Paths{file, link}), Sorted(window.shown())) << Show(window.shown());
        EXPECT_EQ(Paths{link}, ShortcutsAsked(boxes));
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(link.c_str())) << "No deleted " << link;
        if (unixReadOnly)
            qt::RunHostShell("chmod u+w " + qt::ShellQuote(qt::UnixPath(folder)));
        SetFileAttributesA(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

// An item one character too long for the path buffer, whose first 259
// characters name a real folder holding a dead shortcut: read cut, it
// would name that folder. Passed over, in the ANSI and in the wide drop.
TEST_F(WalkTest, SelectedItemOf260CharactersIsPassedOverWhenItsCutNamesAFolder)
{
    std::string folder = JoinedOfLength(tree.root(), 259, 'c', "");
    ASSERT_EQ(259u, folder.size());
    ASSERT_TRUE(CreateDirectoryW(qt::LongPath(folder).c_str(), NULL)) << GetLastError();
    std::string sample = DeadLink(tree, "sample.lnk");
    std::string inside = folder + "\\dead.lnk";
    ASSERT_TRUE(CopyFileW(qt::LongPath(sample).c_str(), qt::LongPath(inside).c_str(), FALSE)) << GetLastError();
    ASSERT_TRUE(DeleteFileA(sample.c_str()));
    // The folder is there, and its shortcut is dead.
    ASSERT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(qt::LongPath(folder).c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(qt::LongPath(inside).c_str()));

    struct Case {
        const char *what;
        std::string item;
        bool wide;
    };
    const Case cases[] = {
        {"a letter after it, ANSI drop", folder + "x", false},
        {"a letter after it, wide drop", folder + "x", true},
        // The same folder, named with a backslash after it.
        {"a backslash after it, ANSI drop", folder + "\\", false},
        {"a backslash after it, wide drop", folder + "\\", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(260u, c.item.size());
        window.Clear();
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
        HGLOBAL drop = c.wide ? qt::MakeDropW({qt::FromAnsi(c.item)}) : qt::MakeDrop({c.item});

        EXPECT_EQ(1u, ScanSelection(window.hwnd(), (HDROP)drop));
        GlobalFree(drop);

        EXPECT_TRUE(window.shown().empty()) << Show(window.shown());
        EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
    }
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(qt::LongPath(inside).c_str()));
    qt::RemoveTree(folder);
}

// ---------------------------------------------------------------------------
// Cancel and the message dispatch

TEST_F(WalkTest, CancelDuringADeepWalkStopsEveryLevelAtOnce)
{
    // Four levels, each with files and shortcuts, and a second item after.
    std::string level = "first";
    for (int depth = 1; depth <= 4; depth++) {
        for (const char *name : {"a.txt", "b.lnk", "c.txt", "d.lnk"}) {
            std::string relative = level + "\\" + name;
            if (name[2] == 'l')
                DeadLink(tree, relative);
            else
                tree.File(relative);
        }
        tree.File(level + "\\sibling" + std::to_string(depth) + "\\e.txt");
        level += "\\level" + std::to_string(depth + 1);
    }
    tree.File("second\\z.txt");
    DeadLink(tree, "second\\y.lnk");
    Paths all = DepthFirst(tree.Path("first"));
    Paths secondItem = DepthFirst(tree.Path("second"));
    all.insert(all.end(), secondItem.begin(), secondItem.end());

    // Cancel comes with the first file of the deepest folder.
    std::string deepest = tree.Path("first\\level2\\level3\\level4\\");
    auto trigger = std::find_if(all.begin(), all.end(), [&](const std::string &path) {
        return path.compare(0, deepest.size(), deepest) == 0 &&
               path.find('\\', deepest.size()) == std::string::npos;
    });
    ASSERT_NE(all.end(), trigger);
    Paths expected(all.begin(), trigger + 1);

    CancelWindow cancel;
    window.onShow = [&](const std::string &shown) {
        if (shown == *trigger)
            cancel.PostCancel();
    };
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
    HGLOBAL drop = qt::MakeDrop({tree.Path("first"), tree.Path("second")});

    EXPECT_EQ(2u, ScanSelection(window.hwnd(), (HDROP)drop));
    GlobalFree(drop);

    EXPECT_TRUE(cancel.cancelled());
    EXPECT_EQ(expected, window.shown()) << "shown:" << Show(window.shown()) << "\nexpected:" << Show(expected);
    // Only the shortcuts shown were checked, the one that came with Cancel too.
    size_t shownShortcuts = std::count_if(expected.begin(), expected.end(), [](const std::string &path) {
        return path.size() > 4 && path.compare(path.size() - 4, 4, ".lnk") == 0;
    });
    EXPECT_EQ(shownShortcuts, boxes.seen().size());
}

TEST_F(WalkTest, CancelReturnsMinusOneThroughEveryLevel)
{
    tree.File("x\\y\\z\\only.txt");
    tree.File("x\\after.txt");
    CancelWindow cancel;
    window.onShow = [&](const std::string &) { cancel.PostCancel(); };

    EXPECT_EQ(-1, ScanFolder(window.hwnd(), tree.Path("x\\y").c_str(), 1));
    EXPECT_EQ(1u, window.shown().size());
}

TEST_F(WalkTest, NothingIsDispatchedBeforeTheWalkMeetsAFile)
{
    tree.Dir("a\\b\\c");
    tree.Dir("a\\d");
    CancelWindow cancel;
    cancel.PostCancel();

    // Only folders: no dispatch, so the waiting Cancel is not seen.
    EXPECT_EQ(0, ScanFolder(window.hwnd(), tree.root().c_str(), 1));
    EXPECT_FALSE(cancel.cancelled());
    EXPECT_EQ(0, scan->cancel);
    EXPECT_TRUE(window.shown().empty());

    // With one file the waiting Cancel is dispatched after it.
    std::string file = tree.File("a\\d\\file.txt");
    EXPECT_EQ(-1, ScanFolder(window.hwnd(), tree.root().c_str(), 1));
    EXPECT_TRUE(cancel.cancelled());
    EXPECT_EQ(Paths{file}, window.shown());
}

TEST_F(WalkTest, WaitingMessagesAreDispatchedAfterEveryFile)
{
    for (const char *name : {"a.txt", "b.txt", "sub\\c.txt", "sub\\d.lnk", "e.txt", "sub\\deeper\\f.txt"})
        tree.File(name);
    CancelWindow counter;
    std::vector<int> ticksAtShow;
    window.onShow = [&](const std::string &) {
        ticksAtShow.push_back(counter.ticks());
        counter.PostTick();
    };

    ScanFolder(window.hwnd(), tree.root().c_str(), 1);

    // The message posted with each file was handled before the next one.
    ASSERT_EQ(6u, ticksAtShow.size());
    for (size_t i = 0; i < ticksAtShow.size(); i++)
        EXPECT_EQ((int)i, ticksAtShow[i]) << "at file " << i;
    EXPECT_EQ(6, counter.ticks());
}

// A quit found waiting after a file stops the walk as Cancel does, and is
// left for the thread's own loop with its exit code.
TEST_F(WalkTest, QuitMessageStopsTheWalkAndStaysQueued)
{
    for (const char *name : {"a.txt", "b.txt", "sub\\c.txt"})
        tree.File(name);
    Paths all = DepthFirst(tree.root());

    for (bool withCancel : {false, true}) {
        SCOPED_TRACE(withCancel ? "with Cancel after it" : "alone");
        window.Clear();
        scan->cancel = 0;
        CancelWindow cancel;
        PostQuitMessage(42);
        if (withCancel)
            cancel.PostCancel();

        int result = ScanFolder(window.hwnd(), tree.root().c_str(), 1);

        // Messages posted before the quit still get through; nothing after
        // the first file is shown.
        EXPECT_EQ(-1, result);
        EXPECT_EQ(Paths{all[0]}, window.shown());
        MSG msg;
        ASSERT_TRUE(PeekMessageA(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit message was lost";
        EXPECT_EQ(42u, msg.wParam);
    }
}

// A hook on this thread's message retrieval that posts a quit while the
// walk's dispatch has looked at a waiting paint and not yet taken it: the
// quit, which comes before a paint, is what the next GetMessageA takes.
struct QuitBetweenPeekAndGet {
    static HHOOK s_hook;
    static int s_posted;

    QuitBetweenPeekAndGet() { s_hook = SetWindowsHookExA(WH_GETMESSAGE, Proc, NULL, GetCurrentThreadId()); }
    ~QuitBetweenPeekAndGet() { UnhookWindowsHookEx(s_hook); }

    static LRESULT CALLBACK Proc(int code, WPARAM wParam, LPARAM lParam)
    {
        const MSG *msg = (const MSG *)lParam;
        if (code == HC_ACTION && wParam == PM_NOREMOVE && msg->message == WM_PAINT && s_posted == 0) {
            s_posted++;
            PostQuitMessage(7);
        }
        return CallNextHookEx(s_hook, code, wParam, lParam);
    }
};
HHOOK QuitBetweenPeekAndGet::s_hook;
int QuitBetweenPeekAndGet::s_posted;

TEST_F(WalkTest, QuitPostedWhileTheDispatchLooksIsNotSwallowed)
{
    tree.File("a.txt");
    HWND painted = CreateWindowExA(0, "STATIC", "paint me", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                                   100, NULL, NULL, GetModuleHandleA(NULL), NULL);
    ASSERT_NE((HWND)NULL, painted);
    // Let the window settle, then give it something to paint.
    qt::PumpUntil([&] { return !GetUpdateRect(painted, NULL, FALSE); }, 10000);
    InvalidateRect(painted, NULL, TRUE);
    ASSERT_TRUE(GetUpdateRect(painted, NULL, FALSE));
    QuitBetweenPeekAndGet hook;
    ASSERT_NE((HHOOK)NULL, QuitBetweenPeekAndGet::s_hook);

    ScanFolder(window.hwnd(), tree.root().c_str(), 1);

    ASSERT_EQ(1, QuitBetweenPeekAndGet::s_posted) << "the dispatch never looked at the paint";
    MSG msg;
    EXPECT_TRUE(PeekMessageA(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit message was lost";
    EXPECT_EQ(7u, msg.wParam);
    DestroyWindow(painted);
}

// ---------------------------------------------------------------------------
// Path lengths

TEST_F(WalkTest, EntryWhoseJoinedPathWouldNotFitIsPassedOver)
{
    // A folder of 200 characters; its entries' joined paths have 258, 259
    // and 260 characters: the last does not fit in 259 and is passed over.
    std::string base = tree.Path(std::string(200 - tree.root().size() - 1, 'd'));
    ASSERT_EQ(200u, base.size());
    ASSERT_TRUE(CreateDirectoryW(qt::LongPath(base).c_str(), NULL)) << GetLastError();
    std::string shortFile = tree.File(base.substr(tree.root().size() + 1) + "\\short.txt");
    std::string shortLink = DeadLink(tree, base.substr(tree.root().size() + 1) + "\\short.lnk");

    std::string sample = DeadLink(tree, "sample.lnk");
    Paths longFiles;
    for (size_t length : {258, 259, 260}) {
        std::string path = JoinedOfLength(base, length, 'f', ".lnk");
        ASSERT_EQ(length, path.size());
        ASSERT_TRUE(CopyFileW(qt::LongPath(sample).c_str(), qt::LongPath(path).c_str(), FALSE)) << length;
        longFiles.push_back(path);
        // A subfolder with the same joined length, holding a shortcut.
        std::string folder = JoinedOfLength(base, length, 's', "");
        ASSERT_TRUE(CreateDirectoryW(qt::LongPath(folder).c_str(), NULL)) << length;
        ASSERT_TRUE(CopyFileW(qt::LongPath(sample).c_str(), qt::LongPath(folder + "\\x.lnk").c_str(), FALSE));
    }
    ASSERT_TRUE(DeleteFileA(sample.c_str()));
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });

    int count = ScanFolder(window.hwnd(), base.c_str(), 1);

    Paths shown = Sorted(window.shown());
    EXPECT_EQ(Sorted(Paths{shortFile, shortLink, longFiles[0], longFiles[1]}), shown) << Show(shown);
    EXPECT_EQ(Sorted(Paths{shortLink, longFiles[0], longFiles[1]}), Sorted(ShortcutsAsked(boxes)));
    EXPECT_EQ(3, count);
    for (const std::string &path : window.shown())
        EXPECT_LE(path.size(), 259u);
    qt::RemoveTree(base);
}

TEST_F(WalkTest, FolderWhoseSearchPatternWouldNotFitYieldsZero)
{
    // The pattern is the folder, a backslash and "*": 258, 259, 260 characters.
    struct Case {
        size_t folderLength;
        bool searched;
    };
    const Case cases[] = {{256, true}, {257, true}, {258, false}};
    std::string parent = tree.Dir("p");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folderLength);
        std::string folder = JoinedOfLength(parent, c.folderLength, (char)('a' + c.folderLength % 26), "");
        ASSERT_EQ(c.folderLength, folder.size());
        ASSERT_TRUE(CreateDirectoryW(qt::LongPath(folder).c_str(), NULL));
        std::string file = folder + "\\x";
        HANDLE handle = CreateFileW(qt::LongPath(file).c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, handle);
        CloseHandle(handle);
        window.Clear();

        EXPECT_EQ(0, ScanFolder(window.hwnd(), folder.c_str(), 1));

        EXPECT_EQ(c.searched ? Paths{file} : Paths{}, window.shown()) << Show(window.shown());
        qt::RemoveTree(folder);
    }
}

// sub\loop leads back to the top. A link to a folder is passed over, so each
// real file is shown once and the walk ends; followed, it would go top, sub,
// top, sub, ... until the paths no longer fit.
TEST_F(WalkTest, SymbolicLinkLoopIsPassedOver)
{
    std::string top = tree.File("a.txt");
    std::string inSub = tree.File("sub\\b.txt");
    std::string loop = tree.Path("sub\\loop");
    ASSERT_TRUE(qt::MakeHostSymlink(loop, ".."));
    ASSERT_TRUE(GetFileAttributesA(loop.c_str()) & FILE_ATTRIBUTE_DIRECTORY);

    int count = ScanFolder(window.hwnd(), tree.root().c_str(), 1);

    EXPECT_EQ(0, count);
    EXPECT_EQ(Sorted(Paths{top, inSub}), Sorted(window.shown())) << Show(window.shown());
}

// ---------------------------------------------------------------------------
// Looks at a folder, and identities that tell nothing

// The shortcuts the shell's object was asked to resolve, each by the path it
// was loaded from.
Paths Resolved(const qt::ShellLinkDouble &shellLink)
{
    Paths resolved;
    std::string loaded;
    const std::string head = "Load(", tail = ", STGM_READ)";
    for (const std::string &call : shellLink.calls()) {
        if (call.compare(0, head.size(), head) == 0 && call.size() > head.size() + tail.size())
            loaded = call.substr(head.size(), call.size() - head.size() - tail.size());
        else if (call.compare(0, 8, "Resolve(") == 0)
            resolved.push_back(loaded);
    }
    return resolved;
}

// Where a look at the folder being walked cannot tell whether it is still
// the folder entered (here the object's name cannot be had, as a query to a
// network server may fail), nothing in that folder is acted on on its
// word: no Resolve, no box, no subfolder entered. The walk goes on with the
// next entry, and a later look that can tell acts again; nothing is taken
// for another folder, so the folder after it is walked too.
TEST_F(WalkTest, ALookThatCannotTellActsOnNothingThereAndTheWalkGoesOn)
{
    std::string a = tree.Dir("a");
    std::string first = DeadLink(tree, "a\\1_dead.lnk");
    std::string second = DeadLink(tree, "a\\2_dead.lnk");
    std::string plain = tree.File("a\\3_file.txt");
    std::string inSub = DeadLink(tree, "a\\sub\\dead.lnk");
    std::string last = DeadLink(tree, "a\\zz_dead.lnk");
    std::string after = DeadLink(tree, "b\\dead.lnk");
    ASSERT_EQ((Paths{first, second, plain, inSub, last, after}), DepthFirst(tree.root()));
    const ULONGLONG aIndex = qt::IdentityDouble::IndexOfPath(a);
    ASSERT_NE(0u, aIndex);
    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());

    struct Case {
        const char *what;
        Paths failWhile;   // the looks at a fail while the status line shows one of these
        bool afterSearch;  // ... only once the shell has searched for that shortcut's target
        Paths resolved, asked;
    };
    const Case cases[] = {
        {"no look fails", {}, false, {first, second, inSub, last, after}, {first, second, inSub, last, after}},
        {"the looks while the first shortcut is checked", {first}, false, {second, inSub, last, after},
         {second, inSub, last, after}},
        {"the look before its box alone", {first}, true, {first, second, inSub, last, after},
         {second, inSub, last, after}},
        {"the look before the subfolder is entered", {plain}, false, {first, second, last, after},
         {first, second, last, after}},
        {"every look once inside", {first, second, plain, last}, false, {after}, {after}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        window.Clear();
        shellLink.ClearCalls();
        g_identities.failName = [&](ULONGLONG index) {
            if (index != aIndex || window.shown().empty())
                return false;
            const std::string &showing = window.shown().back();
            if (std::find(c.failWhile.begin(), c.failWhile.end(), showing) == c.failWhile.end())
                return false;
            if (!c.afterSearch)
                return true;
            Paths searched = Resolved(shellLink);
            return std::find(searched.begin(), searched.end(), showing) != searched.end();
        };
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });

        int count = ScanFolder(window.hwnd(), tree.root().c_str(), 1);

        g_identities.failName = nullptr;
        Paths shown = window.shown();
        Paths expectedShown = {first, second, plain};
        bool subWalked = std::find(c.resolved.begin(), c.resolved.end(), inSub) != c.resolved.end();
        if (subWalked)
            expectedShown.push_back(inSub);
        expectedShown.push_back(last);
        expectedShown.push_back(after);
        EXPECT_EQ(subWalked ? 5 : 4, count);
        EXPECT_EQ(expectedShown, shown) << Show(shown);
        EXPECT_EQ(c.resolved, Resolved(shellLink)) << Show(Resolved(shellLink));
        EXPECT_EQ(c.asked, ShortcutsAsked(boxes)) << Show(ShortcutsAsked(boxes));
    }
}

// Under Wine the name of a folder, and its volume's serial number, are
// worked out from the drive letter whose folder lies deepest above it: a
// letter mapped above the walk while it runs (as the suite's own tests map
// letters in one prefix) renames every folder beneath, though nothing
// moved. On Windows a letter renames nothing. Either way the walk's folders
// are still the folders it entered: every dead shortcut is asked about.
TEST_F(WalkTest, ADriveLetterMappedAboveTheWalkLeavesItsFoldersTheOnesEntered)
{
    std::string x = tree.Dir("top\\x");
    std::string first = DeadLink(tree, "top\\x\\1_dead.lnk");
    std::string second = DeadLink(tree, "top\\x\\2_dead.lnk");
    std::string inSub = DeadLink(tree, "top\\x\\sub\\dead.lnk");
    std::string after = DeadLink(tree, "top\\y\\dead.lnk");
    const Paths all = DepthFirst(tree.Path("top"));
    ASSERT_EQ((Paths{first, second, inSub, after}), all);
    const std::wstring before = qt::IdentityDouble::NameOfPath(x);
    ASSERT_FALSE(before.empty());

    // After the first box, from the walk's own dispatch: the letter mapped
    // to top, and Wine's own reading of the walked folder's name waited for
    // until it goes through that letter.
    std::unique_ptr<qt::MappedDrive> drive;
    std::wstring renamed;
    qt::Later later;
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        if (ShortcutOf(box) == first && !drive)
            later.Run([&] {
                drive.reset(new qt::MappedDrive(tree.Path("top")));
                if (drive->letter() == 0)
                    return;
                std::wstring expected = std::wstring(L"\\??\\") + (wchar_t)drive->letter() + L":\\x";
                DWORD start = GetTickCount();
                while ((renamed = qt::IdentityDouble::NameOfPath(x)) != expected && GetTickCount() - start < 30000)
                    Sleep(20);
            });
        return IDNO;
    });

    EXPECT_EQ(4, ScanFolder(window.hwnd(), tree.Path("top").c_str(), 1));

    ASSERT_TRUE(drive && drive->letter() != 0) << (drive ? drive->error() : std::string("never mapped"));
    EXPECT_NE(before, renamed) << "the folder's name did not change with the letter: the case shows nothing";
    EXPECT_EQ(all, window.shown()) << Show(window.shown());
    EXPECT_EQ(all, ShortcutsAsked(boxes)) << Show(ShortcutsAsked(boxes));
}

// Some network servers answer 0 for the index of every file and folder: no
// identity tells one from another, or from one put in its place. Every
// folder is walked all the same, each subfolder once, and every file shown,
// but nothing is acted on: no Resolve, no box. Two selected folders with
// that index are two folders. A folder whose own index is known, below one
// whose index is not, was entered on the word of no look: nothing in it is
// acted on either.
TEST_F(WalkTest, WhereNoIndexTellsFoldersApartEveryFolderIsWalkedAndNothingActedOn)
{
    for (const char *name : {"one\\a\\dead.lnk", "one\\b\\dead.lnk", "one\\c\\deeper\\dead.lnk", "one\\top.lnk",
                             "two\\d\\dead.lnk", "two\\top.lnk"})
        DeadLink(tree, name);
    tree.File("one\\b\\plain.txt");
    Paths expected = DepthFirst(tree.Path("one"));
    Paths inTwo = DepthFirst(tree.Path("two"));
    expected.insert(expected.end(), inTwo.begin(), inTwo.end());
    ASSERT_EQ(7u, expected.size());
    // Every file and folder of the tree, by its index.
    std::set<ULONGLONG> inTheTree;
    for (const char *folder : {"one", "one\\a", "one\\b", "one\\c", "one\\c\\deeper", "two", "two\\d"})
        inTheTree.insert(qt::IdentityDouble::IndexOfPath(tree.Path(folder)));
    for (const std::string &file : expected)
        inTheTree.insert(qt::IdentityDouble::IndexOfPath(file));
    const std::set<ULONGLONG> selected = {qt::IdentityDouble::IndexOfPath(tree.Path("one")),
                                          qt::IdentityDouble::IndexOfPath(tree.Path("two"))};
    ASSERT_EQ(14u, inTheTree.size());
    ASSERT_EQ(0u, inTheTree.count(0));
    struct Case {
        const char *what;
        const std::set<ULONGLONG> &unknown;
    };
    const Case cases[] = {
        {"every file and folder", inTheTree},
        {"the selected folders alone", selected},
    };
    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        window.Clear();
        shellLink.ClearCalls();
        g_identities.index = [&](ULONGLONG real, ULONGLONG *index) {
            if (c.unknown.count(real))
                *index = 0;
            return false;
        };
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });
        HGLOBAL drop = qt::MakeDrop({tree.Path("one"), tree.Path("two")});

        EXPECT_EQ(2u, ScanSelection(window.hwnd(), (HDROP)drop));
        GlobalFree(drop);

        EXPECT_EQ(expected, window.shown()) << Show(window.shown());
        EXPECT_TRUE(Resolved(shellLink).empty()) << Show(Resolved(shellLink));
        EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
    }
}

// Two folders with one index on two volumes are two folders: only `where`
// tells them apart. Wine's drives here are folders of one Unix file system,
// whose inodes differ, so the index is made the same by the stand-in. Two
// selected folders so made are both walked; and a walked folder swapped,
// from the Unix side, for a link to an outside folder with its index is no
// longer taken for the folder entered: nothing there is resolved or asked
// about.
TEST_F(WalkTest, TwoFoldersWithOneIndexAreToldApartByWhereTheyAre)
{
    std::string one = DeadLink(tree, "sel\\one\\dead.lnk");
    std::string two = DeadLink(tree, "sel\\two\\dead.lnk");
    const ULONGLONG oneIndex = qt::IdentityDouble::IndexOfPath(tree.Path("sel\\one"));
    const ULONGLONG twoIndex = qt::IdentityDouble::IndexOfPath(tree.Path("sel\\two"));
    ASSERT_TRUE(oneIndex != 0 && twoIndex != 0 && oneIndex != twoIndex);
    g_identities.index = [&](ULONGLONG real, ULONGLONG *index) {
        if (real == twoIndex)
            *index = oneIndex;
        return false;
    };
    {
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
        HGLOBAL drop = qt::MakeDrop({tree.Path("sel\\one"), tree.Path("sel\\two")});
        ScanSelection(window.hwnd(), (HDROP)drop);
        GlobalFree(drop);
        EXPECT_EQ((Paths{one, two}), window.shown()) << Show(window.shown());
        EXPECT_EQ((Paths{one, two}), ShortcutsAsked(boxes));
    }

    // s, walked, is swapped after its first file for a link to outside\s,
    // which holds dead shortcuts of the same names.
    window.Clear();
    std::string s = tree.Dir("walk\\s");
    std::string outside = tree.Dir("outside\\s");
    Paths inside;
    for (const char *name : {"1_dead.lnk", "2_dead.lnk", "3_dead.lnk"}) {
        inside.push_back(DeadLink(tree, std::string("walk\\s\\") + name));
        DeadLink(tree, std::string("outside\\s\\") + name);
    }
    const ULONGLONG sIndex = qt::IdentityDouble::IndexOfPath(s);
    const ULONGLONG outsideIndex = qt::IdentityDouble::IndexOfPath(outside);
    ASSERT_TRUE(sIndex != 0 && outsideIndex != 0 && sIndex != outsideIndex);
    g_identities.index = [&](ULONGLONG real, ULONGLONG *index) {
        if (real == outsideIndex)
            *index = sIndex;
        return false;
    };
    std::string unixWalk = qt::UnixPath(tree.Path("walk"));
    bool swapped = false;
    qt::Later later;
    window.onShow = [&](const std::string &text) {
        if (text == inside[0] && !swapped) {
            swapped = true;
            later.Run([&] {
                qt::HostShellResult run = qt::RunHostShell("cd " + qt::ShellQuote(unixWalk) + " && mv s s.moved && ln -sT " +
                                                           qt::ShellQuote(qt::UnixPath(outside)) + " s");
                EXPECT_EQ(0, run.status) << run.output;
            });
        }
    };
    struct Unlink {
        std::string path;
        ~Unlink() { qt::RemoveHostSymlink(path); }
    } unlink{s};
    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });

    ScanFolder(window.hwnd(), tree.Path("walk").c_str(), 1);

    ASSERT_TRUE(swapped);
    EXPECT_EQ(outsideIndex, qt::IdentityDouble::IndexOfPath(s)) << "the swap was not made";
    EXPECT_EQ(Paths{inside[0]}, Resolved(shellLink)) << Show(Resolved(shellLink));
    EXPECT_EQ(Paths{inside[0]}, ShortcutsAsked(boxes)) << Show(ShortcutsAsked(boxes));
}

// Where ntdll's queries cannot be had, identities are read through
// GetFileInformationByHandle (the volume's serial number and the file
// index): the walk acts as before. Runs in a process of its own (as CTest
// runs every case), where the product has not looked the queries up yet.
TEST_F(WalkTest, WithoutNtdllsQueriesIdentitiesComeFromTheDocumentedCall)
{
    ASSERT_FALSE(g_identities.HandedOut()) << "the product looked up ntdll's queries before this case";
    g_identities.SetMissing(true);
    std::string top = DeadLink(tree, "top.lnk");
    std::string inSub = DeadLink(tree, "sub\\dead.lnk");
    std::string live = tree.Link("sub\\live.lnk", tree.File("here.txt"));
    g_identities.index = [](ULONGLONG, ULONGLONG *) { return false; };
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

    EXPECT_EQ(3, ScanFolder(window.hwnd(), tree.root().c_str(), 1));

    EXPECT_FALSE(g_identities.HandedOut());
    EXPECT_GT(g_identities.queries(), 0) << "no identity was read through GetFileInformationByHandle";
    EXPECT_EQ(Sorted(Paths{top, inSub}), Sorted(ShortcutsAsked(boxes)));
    EXPECT_FALSE(tree.Exists("top.lnk"));
    EXPECT_FALSE(tree.Exists("sub\\dead.lnk"));
    EXPECT_TRUE(tree.Exists("sub\\live.lnk"));

    // The volume's serial number is the same for every folder on it: two
    // selected folders whose index is 0 are still two.
    window.Clear();
    std::string one = tree.File("one\\a.txt"), two = tree.File("two\\b.txt");
    g_identities.index = [](ULONGLONG, ULONGLONG *index) {
        *index = 0;
        return false;
    };
    HGLOBAL drop = qt::MakeDrop({tree.Path("one"), tree.Path("two")});
    EXPECT_EQ(2u, ScanSelection(window.hwnd(), (HDROP)drop));
    GlobalFree(drop);
    EXPECT_EQ((Paths{one, two}), window.shown()) << Show(window.shown());
}

// A selected folder that is a link to a folder whose path is longer than the
// look's first buffer holds (past 2,000 characters): the object's name is
// read into a buffer of the size the call asks for, and the folder is walked
// as any other.
TEST_F(WalkTest, AFolderWhoseNameIsLongerThanTheFirstBufferIsWalked)
{
    std::string deep = tree.root();
    while (deep.size() < 2300)
        deep += "\\" + std::string(200, (char)('a' + deep.size() % 26));
    std::wstring wide = qt::LongPath(deep);
    for (size_t at = qt::LongPath(tree.root()).size(); (at = wide.find(L'\\', at + 1)) != std::wstring::npos;)
        CreateDirectoryW(wide.substr(0, at).c_str(), NULL);
    ASSERT_TRUE(CreateDirectoryW(wide.c_str(), NULL)) << GetLastError();
    std::string sample = DeadLink(tree, "sample.lnk");
    ASSERT_TRUE(CopyFileW(qt::LongPath(sample).c_str(), (wide + L"\\dead.lnk").c_str(), FALSE)) << GetLastError();
    ASSERT_TRUE(DeleteFileA(sample.c_str()));
    std::string link = tree.Path("link");
    ASSERT_TRUE(qt::MakeHostSymlink(link, qt::UnixPath(deep)));
    ASSERT_GT(qt::IdentityDouble::NameOfPath(link).size(), 2100u);
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
    HGLOBAL drop = qt::MakeDrop({link});

    EXPECT_EQ(1u, ScanSelection(window.hwnd(), (HDROP)drop));
    GlobalFree(drop);

    EXPECT_EQ(Paths{link + "\\dead.lnk"}, window.shown()) << Show(window.shown());
    EXPECT_EQ(Paths{link + "\\dead.lnk"}, ShortcutsAsked(boxes));
    qt::RemoveTree(tree.Path(deep.substr(tree.root().size() + 1, 200)));
}

// Opens a folder link itself where FILE_FLAG_OPEN_REPARSE_POINT asks for
// it, as Windows does; Wine follows a Unix link whatever the flag. The link
// itself stands for an object of its own, stable whatever it leads to: its
// parent folder is opened in its place.
typedef HANDLE(WINAPI *CreateFileAFn)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
CreateFileAFn g_createFileA;

HANDLE WINAPI OpenLinksThemselves(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE model)
{
    const DWORD link = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    DWORD attributes = GetFileAttributesA(path);
    std::string opened = path;
    if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & link) == link)
        opened = opened.substr(0, opened.find_last_of('\\'));
    return g_createFileA(opened.c_str(), access, share, security, disposition, flags, model);
}

// A selected folder that is a link is known by the folder it leads to: a
// link turned, while the walk runs, to lead to another folder holding
// shortcuts of the same names leaves nothing there resolved or asked about.
// Wine follows a Unix link even where asked to open it itself, so that
// Windows' way is stood in for here.
TEST_F(WalkTest, ASelectedLinkToAFolderIsKnownByTheFolderItLeadsTo)
{
    Paths real, outside;
    for (const char *name : {"1_dead.lnk", "2_dead.lnk", "3_dead.lnk"}) {
        real.push_back(DeadLink(tree, std::string("real\\") + name));
        outside.push_back(DeadLink(tree, std::string("outside\\") + name));
    }
    std::string link = tree.Path("sel");
    ASSERT_TRUE(qt::MakeHostSymlink(link, qt::UnixPath(tree.Path("real"))));
    qt::ImportPatch open(GetModuleHandleA(NULL), "kernel32.dll", "CreateFileA", (const void *)&OpenLinksThemselves);
    ASSERT_TRUE(open.ok());
    g_createFileA = (CreateFileAFn)open.original();
    std::string unixLink = qt::UnixPath(link);
    qt::Later later;
    bool turned = false;
    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    qt::BoxAnswerer boxes([&](const qt::SeenBox &) {
        if (!turned) {
            turned = true;
            later.Run([&] {
                qt::HostShellResult run = qt::RunHostShell("ln -sfnT " + qt::ShellQuote(qt::UnixPath(tree.Path("outside"))) +
                                                           " " + qt::ShellQuote(unixLink));
                EXPECT_EQ(0, run.status) << run.output;
            });
        }
        return IDNO;
    });

    ScanFolder(window.hwnd(), link.c_str(), 1);

    ASSERT_TRUE(turned);
    const Paths first = {link + "\\1_dead.lnk"};
    EXPECT_EQ(first, Resolved(shellLink)) << Show(Resolved(shellLink));
    EXPECT_EQ(first, ShortcutsAsked(boxes)) << Show(ShortcutsAsked(boxes));
}

// A folder selected twice, under one path or two, is walked once.
TEST_F(WalkTest, AFolderSelectedTwiceIsWalkedOnce)
{
    std::string a = DeadLink(tree, "a\\dead.lnk");
    std::string b = DeadLink(tree, "b\\dead.lnk");
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
    HGLOBAL drop = qt::MakeDrop({tree.Path("a"), tree.Path("b"), tree.Path("a"), tree.Path("A")});

    EXPECT_EQ(4u, ScanSelection(window.hwnd(), (HDROP)drop));
    GlobalFree(drop);

    EXPECT_EQ((Paths{a, b}), window.shown()) << Show(window.shown());
    EXPECT_EQ((Paths{a, b}), ShortcutsAsked(boxes));
}

// Which reparse tags mark a folder the walk enters. Cloud-synced folders
// (Files On-Demand and the other sync providers) carry a cloud tag and are
// ordinary folders; links of every kind, and any tag not known to be an
// ordinary folder, are passed over.
TEST(WalkReparse, OnlyTagsOfOrdinaryFoldersAreWalked)
{
    const struct {
        DWORD tag;
        BOOL walked;
        const char *what;
    } cases[] = {
        { 0x9000001A, TRUE, "cloud" },
        { 0x9000101A, TRUE, "cloud 1" },
        { 0x9000701A, TRUE, "cloud 7" },
        { 0x9000F01A, TRUE, "cloud F" },
        { 0x80000015, TRUE, "file placeholder" },
        { 0x80000021, TRUE, "OneDrive" },
        { 0x8000001E, TRUE, "storage sync" },
        { 0x9000001C, TRUE, "projected file system" },
        { 0x80000013, TRUE, "deduplication" },
        { 0xC0000004, TRUE, "HSM" },
        { 0x80000006, TRUE, "HSM2" },
        { 0xA0000003, FALSE, "mount point (junction)" },
        { 0xA000000C, FALSE, "symbolic link" },
        { 0xA0000019, FALSE, "Linux subsystem symbolic link" },
        { 0xA000001D, FALSE, "Linux subsystem" },
        { 0xA0000022, FALSE, "projected file system tombstone" },
        { 0x9000101B, FALSE, "a cloud tag's neighbour" },
        { 0x8000001B, FALSE, "app execution alias" },
        { 0x00000000, FALSE, "no tag" },
        { 0x00000001, FALSE, "reserved" },
        { 0x12345678, FALSE, "unknown" },
        { 0xFFFFFFFF, FALSE, "all bits" },
    };
    for (const auto &c : cases) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%08lX", (unsigned long)c.tag);
        EXPECT_EQ(c.walked, IsPlainFolderTag(c.tag)) << c.what << " " << hex;
    }
}

} // namespace

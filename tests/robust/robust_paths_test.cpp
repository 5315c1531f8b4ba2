// Paths at the MAX_PATH limit. This program carries a copy of the product
// built with stack canaries and fortified library calls, so a write past the
// end of a path buffer ends it on the spot.
//
// Folders and names whose joined paths are 250 to 262 characters long sit at
// every level of a deep tree: everything that fits is walked and checked,
// everything that does not fit is passed over, and nothing is cut.
// Shortcuts whose targets are 250 to 300 characters long, live and dead, in
// the form the shell object writes and in the form that carries the whole
// path: a target that may have been cut to fit the buffer is never offered
// for deletion.

#include "res/resource.h"
#include "scan/scan.h"
#include "support/fixtures.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <cstring>
#include <map>
#include <set>

namespace {

// The longest path the walk's buffers hold, without the null.
const size_t kLongest = MAX_PATH - 1;

std::string Repeat(char c, size_t count)
{
    return std::string(count, c);
}

// What the walk reaches, by the length of an entry's path: a path buffer
// holds 259 characters, and a folder is searched through its path with "\*"
// after it. Each row holds whatever the folders above: they are shorter by a
// backslash and a name at least, and so searched whenever the row says the
// entry is reached.
struct Reach {
    size_t length;
    bool file;         // a file of this length is shown
    bool letter;       // in a folder of this length: its one-letter file is shown
    bool shortcut;     // and its five-letter shortcut ("b.lnk", "d.lnk")
};

const Reach kReach[] = {
    {250, true, true, true},    {251, true, true, true},    {252, true, true, true},
    {253, true, true, true},    {254, true, true, false},   {255, true, true, false},
    {256, true, true, false},   {257, true, true, false},   {258, true, false, false},
    {259, true, false, false},  {260, false, false, false}, {261, false, false, false},
    {262, false, false, false},
};

const Reach &ReachOf(size_t length)
{
    static const Reach none = {0, false, false, false};
    for (const Reach &row : kReach)
        if (row.length == length)
            return row;
    ADD_FAILURE() << "no row for the length " << length;
    return none;
}

class PathLengths : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string target = tree.File("t.txt", "live target");
        std::string gone = tree.File("gone.txt");
        std::string scratch = tree.Path("scratch.lnk");
        ASSERT_EQ(S_OK, qt::WriteShortcut(scratch, target));
        liveLink = qt::ReadFileBytes(scratch);
        ASSERT_EQ(S_OK, qt::WriteShortcut(scratch, gone));
        deadLink = qt::ReadFileBytes(scratch);
        DeleteFileA(scratch.c_str());
        DeleteFileA(gone.c_str());
        root = tree.Dir("walk");
    }
    void TearDown() override { qt::RemoveTree(tree.root()); }

    // Adds an entry of the given kind whose full path is `length` long
    // below `folder`, when a name of that length can be made.
    void AddEntry(const std::string &folder, size_t length, char kind)
    {
        if (length < folder.size() + 2)
            return;
        size_t name = length - folder.size() - 1;
        if (name > 255 || (kind != 's' && name < 6))
            return;
        std::string path;
        switch (kind) {
        case 'f': // a plain file
            path = folder + "\\f" + Repeat('x', name - 5) + ".txt";
            ASSERT_TRUE(rt::WriteBytes(path, "plain")) << path;
            break;
        case 'l': // a shortcut to a live target
            path = folder + "\\l" + Repeat('x', name - 5) + ".lnk";
            ASSERT_TRUE(rt::WriteBytes(path, liveLink)) << path;
            break;
        case 'd': // a shortcut to a missing target
            path = folder + "\\d" + Repeat('x', name - 5) + ".lnk";
            ASSERT_TRUE(rt::WriteBytes(path, deadLink)) << path;
            break;
        case 's': // a subfolder holding a file and a dead shortcut
            path = folder + "\\s" + Repeat('x', name - 1);
            ASSERT_TRUE(rt::MakeDirs(path)) << path;
            ASSERT_TRUE(rt::WriteBytes(path + "\\a", "in a long folder"));
            ASSERT_TRUE(rt::WriteBytes(path + "\\b.lnk", deadLink));
            AddFolderEntries(path, "\\a", "\\b.lnk");
            return;
        }
        files.push_back(path);
        if (ReachOf(length).file)
            reached.insert(path);
    }

    // The one-letter file and the five-letter shortcut made in `folder`.
    void AddFolderEntries(const std::string &folder, const char *letter, const char *shortcut)
    {
        files.push_back(folder + letter);
        files.push_back(folder + shortcut);
        if (ReachOf(folder.size()).letter)
            reached.insert(folder + letter);
        if (ReachOf(folder.size()).shortcut)
            reached.insert(folder + shortcut);
    }

    // Walks `folders` through ScanSelection, answering every box Yes, and
    // checks what was shown, asked and deleted against what fits.
    void WalkAndCheck(const std::vector<std::string> &folders, const char *scenario)
    {
        rt::Snapshot before = rt::TakeSnapshot(tree.root());
        std::vector<std::string> boxed;
        qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
            std::string target, shortcut;
            EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut)) << box.text;
            boxed.push_back(shortcut);
            return IDYES;
        });
        qt::StatusWindow window;
        HGLOBAL drop = qt::MakeDrop(folders);
        ScanSelection(window.hwnd(), (HDROP)drop);
        GlobalFree(drop);
        rt::Snapshot after = rt::TakeSnapshot(tree.root());

        const std::set<std::string> &expectShown = reached;
        std::set<std::string> expectBoxed;
        for (const std::string &file : reached) {
            std::string name = file.substr(file.find_last_of('\\') + 1);
            if (name[0] == 'd' || name == "b.lnk")
                expectBoxed.insert(file);
        }

        std::set<std::string> shown;
        for (const std::string &text : window.shown()) {
            EXPECT_LE(text.size(), kLongest) << text;
            EXPECT_TRUE(shown.insert(text).second) << "shown twice: " << text;
        }
        EXPECT_EQ(expectShown, shown);
        std::set<std::string> boxedSet(boxed.begin(), boxed.end());
        EXPECT_EQ(boxed.size(), boxedSet.size()) << "a shortcut was asked about twice";
        EXPECT_EQ(expectBoxed, boxedSet);

        rt::Snapshot expected = before;
        for (const std::string &file : expectBoxed)
            rt::Forget(expected, rt::Relative(tree.root(), file));
        EXPECT_TRUE(rt::SameTree(expected, after));

        char text[256];
        snprintf(text, sizeof text,
                 "entries %u, shown %u, passed over %u, boxes %u (all answered Yes), "
                 "unintended changes %u",
                 (unsigned)files.size(), (unsigned)shown.size(),
                 (unsigned)(files.size() - expectShown.size()), (unsigned)boxed.size(),
                 (unsigned)(rt::SameTree(expected, after) ? 0 : 1));
        rt::Figure(scenario, text);
    }

    qt::ScanScope scan;
    qt::ComScope com;
    qt::TempTree tree{"robust-paths"};
    std::string liveLink, deadLink, root;
    std::vector<std::string> files;      // every entry made
    std::set<std::string> reached;       // those the walk must show
};

TEST_F(PathLengths, JoinedPathsAroundTheLimitAtEveryLevel)
{
    // A chain of folders 12 characters a level, down past the limit; at
    // every level files, shortcuts and subfolders whose paths are 250 to
    // 262 characters long.
    std::string level = root;
    int levels = 0;
    while (level.size() <= 262) {
        for (size_t length = 250; length <= 262; length++)
            for (char kind : {'f', 'l', 'd', 's'})
                AddEntry(level, length, kind);
        char name[16];
        snprintf(name, sizeof name, "\\L%02d", levels++);
        level += name + Repeat('p', 12 - strlen(name));
        ASSERT_TRUE(rt::MakeDirs(level)) << level;
    }
    ASSERT_GE(levels, 15);
    WalkAndCheck({root}, "joined paths 250-262 at every level");
}

TEST_F(PathLengths, SelectedFoldersAroundTheLimit)
{
    // Selected folders 250 to 262 characters long, each holding a one-letter
    // file and a dead shortcut: a folder whose pattern does not fit yields
    // nothing, and a selection item too long for the buffer is passed over.
    std::vector<std::string> folders;
    for (size_t length = 250; length <= 262; length++) {
        std::string folder = root + "\\" + std::to_string(length) + "-";
        folder += Repeat('q', length - folder.size());
        ASSERT_TRUE(rt::MakeDirs(folder)) << folder;
        ASSERT_TRUE(rt::WriteBytes(folder + "\\x", "one letter"));
        ASSERT_TRUE(rt::WriteBytes(folder + "\\d.lnk", deadLink));
        AddFolderEntries(folder, "\\x", "\\d.lnk");
        folders.push_back(folder);
    }
    WalkAndCheck(folders, "selected folders 250-262");
}

// The hardening is live: a write past a stack buffer and a fortified copy
// past its destination end the program instead of going on.
__attribute__((noinline)) void WritePast(volatile size_t length)
{
    char buffer[16];
    volatile char *at = buffer;
    for (size_t i = 0; i < length; i++)
        at[i] = 'x';
    printf("%c\n", buffer[0]);
}

// The compiler sees this one coming; it is meant.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
__attribute__((noinline)) void CopyPast(const char *text)
{
    char buffer[8];
    strcpy(buffer, text);
    printf("%s\n", buffer);
}
#pragma GCC diagnostic pop

TEST(Hardening, CatchesWritesPastABuffer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(WritePast(64), "");
    EXPECT_DEATH(CopyPast("far more than eight characters"), "");
}

// Long targets.

// A shortcut in the form that carries the whole target path in its location
// block, as the shell writes it for a long target, made from a real
// shortcut written through IShellLinkA with that target.
std::string WithFullPath(const std::string &real, const std::string &target)
{
    uint32_t flags = 0;
    memcpy(&flags, &real[0x14], 4);
    size_t at = 0x4C;
    if (flags & 0x1) {
        uint16_t size = 0;
        memcpy(&size, &real[at], 2);
        at += 2 + size;
    }
    if (!(flags & 0x2) || at + 28 > real.size())
        return std::string();
    uint32_t info[7];
    memcpy(info, &real[at], sizeof info); // size, header size, flags, four offsets
    std::string block = real.substr(at, info[4]) + target + '\0';
    uint32_t suffix = (uint32_t)block.size();
    block += '\0';
    uint32_t size = (uint32_t)block.size();
    memcpy(&block[0], &size, 4);
    memcpy(&block[24], &suffix, 4);
    return real.substr(0, at) + block + real.substr(at + info[0]);
}

class LongTargets : public ::testing::Test {
protected:
    void TearDown() override { qt::RemoveTree(tree.root()); }

    // A target path `length` long below `base`: two long folders, then a
    // file name that makes up the rest.
    std::string TargetPath(const std::string &base, size_t length)
    {
        // The folders end at 238 characters, whatever the temporary folder.
        std::string folder = base + "\\" + Repeat('a', 100) + "\\";
        folder += Repeat('b', 238 - folder.size());
        return folder + "\\" + Repeat('c', length - folder.size() - 5) + ".txt";
    }

    qt::ScanScope scan;
    qt::ComScope com;
    qt::TempTree tree{"robust-targets"};
};

TEST_F(LongTargets, ACutTargetIsNeverOfferedForDeletion)
{
#ifdef _WIN64
    // Wine's 64-bit shell link object does not keep a target of 260 or more
    // characters (it stores the drive alone, or another short path), so
    // what this run would judge is not the cut path that GetPath gives on
    // Windows; the 32-bit run has the real cut.
    GTEST_SKIP() << "Wine's 64-bit shell link object does not keep long targets";
#endif
    std::string links = tree.Dir("links");
    std::string live = tree.Dir("live");
    std::string gone = tree.Path("gone"); // never made
    ASSERT_LT(live.size(), 120u) << "the temporary folder is too deep for this test";

    struct Made {
        std::string path, target;
        bool dead;
        size_t length;
    };
    std::vector<Made> made;
    size_t cutSeen = 0, unterminated = 0;
    for (size_t length = 250; length <= 300; length++) {
        for (bool dead : {false, true}) {
            std::string target = TargetPath(dead ? gone : live, length);
            ASSERT_EQ(length, target.size());
            if (!dead) {
                ASSERT_TRUE(rt::MakeDirs(target.substr(0, target.find_last_of('\\'))));
                ASSERT_TRUE(rt::WriteBytes(target, "live")) << target;
            }
            char name[64];
            snprintf(name, sizeof name, "%s-%03u", dead ? "dead" : "live", (unsigned)length);
            std::string shellForm = links + "\\" + name + "-shell.lnk";
            HRESULT written = qt::WriteShortcut(shellForm, target);
            ASSERT_TRUE(SUCCEEDED(written)) << shellForm << ": " << qt::Hr(written);
            std::string fullForm = links + "\\" + name + "-full.lnk";
            std::string bytes = WithFullPath(qt::ReadFileBytes(shellForm), target);
            ASSERT_FALSE(bytes.empty()) << "no location block in " << shellForm;
            ASSERT_TRUE(rt::WriteBytes(fullForm, bytes));
            made.push_back({shellForm, target, dead, length});
            made.push_back({fullForm, target, dead, length});

            // What the shell's object hands back in a buffer of 260: never
            // more than the buffer, perhaps cut, perhaps without a null.
            char buffer[MAX_PATH + 32];
            memset(buffer, '#', sizeof buffer);
            IShellLinkA *link = NULL;
            ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER,
                                             IID_IShellLinkA, (void **)&link));
            IPersistFile *file = NULL;
            link->QueryInterface(IID_IPersistFile, (void **)&file);
            WCHAR wide[MAX_PATH];
            MultiByteToWideChar(CP_ACP, 0, fullForm.c_str(), -1, wide, MAX_PATH);
            ASSERT_EQ(S_OK, file->Load(wide, STGM_READ));
            WIN32_FIND_DATAA found;
            link->GetPath(buffer, MAX_PATH, &found, SLGP_SHORTPATH);
            file->Release();
            link->Release();
            EXPECT_EQ(std::string(32, '#'), std::string(buffer + MAX_PATH, 32))
                << "GetPath wrote past its buffer for " << fullForm;
            size_t got = strnlen(buffer, MAX_PATH);
            if (length > kLongest && got > 0)
                cutSeen++;
            if (got == MAX_PATH)
                unterminated++;
        }
    }

    rt::Snapshot before = rt::TakeSnapshot(tree.root());
    std::map<std::string, std::string> boxed; // shortcut -> named target
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        std::string target, shortcut;
        EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut)) << box.text;
        boxed[shortcut] = target;
        return IDYES;
    });
    qt::StatusWindow window;
    EXPECT_EQ((int)made.size(), ScanFolder(window.hwnd(), links.c_str(), 1));
    rt::Snapshot after = rt::TakeSnapshot(tree.root());

    // Offered: exactly the dead shortcuts whose whole target fits with room
    // to spare; a target that fills the buffer may have been cut.
    rt::Snapshot expected = before;
    for (const Made &link : made) {
        bool offered = link.dead && link.length < kLongest;
        auto box = boxed.find(link.path);
        if (offered) {
            EXPECT_NE(boxed.end(), box) << "no box for " << link.path;
            if (box != boxed.end()) {
                EXPECT_EQ(link.target, box->second) << "the box names another target";
            }
            rt::Forget(expected, rt::Relative(tree.root(), link.path));
        } else {
            EXPECT_EQ(boxed.end(), box) << (link.dead ? "a possibly cut target" : "a live target")
                                        << " was offered for deletion: " << link.path;
        }
    }
    EXPECT_TRUE(rt::SameTree(expected, after));

    char text[256];
    snprintf(text, sizeof text,
             "shortcuts %u (targets 250-300, live and dead, two forms), boxes %u, "
             "targets handed back cut %u (without a null %u), unintended changes %u",
             (unsigned)made.size(), (unsigned)boxed.size(), (unsigned)cutSeen,
             (unsigned)unterminated, (unsigned)(rt::SameTree(expected, after) ? 0 : 1));
    rt::Figure("long targets", text);
}

} // namespace

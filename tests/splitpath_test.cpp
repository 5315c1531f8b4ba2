// Splitting a path into its folder part, file name and extension.

#include "scan/names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A 260-character output with guard bytes behind it, to see that nothing is
// written past its end.
struct Output {
    static const int kGuard = 32;
    char bytes[MAX_PATH + kGuard];

    // The fill is nonzero, so a byte left untouched can't pass for a terminator, and it is the
    // value guardIntact looks for.
    Output() { memset(bytes, 'G', sizeof bytes); }
    char *buffer() { return bytes; }
    // Bounded by MAX_PATH, so an output without a null gives 260 characters here instead of
    // running on into the guard.
    std::string text() const { return std::string(bytes, strnlen(bytes, MAX_PATH)); }
    bool terminated() const { return memchr(bytes, '\0', MAX_PATH) != nullptr; }
    bool guardIntact() const
    {
        for (int i = MAX_PATH; i < MAX_PATH + kGuard; i++)
            if (bytes[i] != 'G')
                return false;
        return true;
    }
};

struct Split {
    std::string folder, name, extension;
    int result;
};

// Runs SplitPath with all three outputs and checks each buffer's terminator and guard before its
// text is copied. A failed EXPECT doesn't end the function: the Split is still filled, and the
// path is printed with the failure.
Split SplitAll(const std::string &path)
{
    Output folder, name, extension;
    Split split;
    split.result = SplitPath(path.c_str(), folder.buffer(), name.buffer(), extension.buffer());
    EXPECT_TRUE(folder.terminated() && name.terminated() && extension.terminated()) << path;
    EXPECT_TRUE(folder.guardIntact() && name.guardIntact() && extension.guardIntact()) << path;
    split.folder = folder.text();
    split.name = name.text();
    split.extension = extension.text();
    return split;
}

TEST(SplitPath, SplitsAtTheLastBackslashAndTheLastDot)
{
    struct Case {
        const char *path, *folder, *name, *extension;
        int result;
    };
    // The name gets a capital first letter and lower case for the rest, while folder and extension
    // keep their case: README.TXT gives Readme.txt but extension TXT. The result is the name's
    // length plus one, so the ten characters of Readme.txt give 11 and an empty name gives 1.
    const Case cases[] = {
        {"C:\\Dir\\README.TXT", "C:\\Dir", "Readme.txt", "TXT", 11},
        {"C:\\x\\archive.tar.GZ", "C:\\x", "Archive.tar.gz", "GZ", 15},
        {"C:\\a\\b\\c\\Shortcut.LnK", "C:\\a\\b\\c", "Shortcut.lnk", "LnK", 13},
        // The last dot is sought over the whole path.
        {"C:\\a.b\\file", "C:\\a.b", "File", "b\\file", 5},
        {"C:\\dir.lnk\\readme", "C:\\dir.lnk", "Readme", "lnk\\readme", 7},
        {"C:\\dir\\1ABC", "C:\\dir", "1abc", "", 5},
        {"C:\\dir\\trailing.", "C:\\dir", "Trailing.", "", 10},
        {"C:\\dir\\.Profile", "C:\\dir", ".profile", "Profile", 9},
        {"C:\\dir\\.lnk", "C:\\dir", ".lnk", "lnk", 5},
        {"C:\\dir\\", "C:\\dir", "", "", 1},
        {"C:\\", "C:", "", "", 1},
        {"\\\\server\\share\\Doc.lnk", "\\\\server\\share", "Doc.lnk", "lnk", 8},
        {"plain.lnk", "", "Plain.lnk", "lnk", 10},
        {"x", "", "X", "", 2},
        {"", "", "", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Split split = SplitAll(c.path);
        EXPECT_EQ(c.folder, split.folder);
        EXPECT_EQ(c.name, split.name);
        EXPECT_EQ(c.extension, split.extension);
        EXPECT_EQ(c.result, split.result);
    }
}

TEST(SplitPath, NameCaseFollowsTheCodePage)
{
    if (GetACP() != 1252)
        GTEST_SKIP() << "the cases are written in code page 1252, this is " << GetACP();
    // E acute, e acute, A umlaut, a umlaut in code page 1252.
    Split split = SplitAll("C:\\\xC9" "COLE\\\xC4PFEL.LNK");
    // The literal is broken after \xC9 because a hex escape takes in every hex digit that follows,
    // and the C of COLE is one.
    EXPECT_EQ("C:\\\xC9" "COLE", split.folder);
    EXPECT_EQ("\xC4" "pfel.lnk", split.name);
    EXPECT_EQ("LNK", split.extension);

    // Both directions in one name: the leading \xE9 is raised to \xC9, and the later \xC9 is
    // lowered to \xE9.
    split = SplitAll("C:\\dir\\\xE9t\xC9.txt");
    EXPECT_EQ("\xC9t\xE9.txt", split.name);
}

TEST(SplitPath, GivesOnlyTheOutputsAskedFor)
{
    const std::string path = "C:\\Some Dir\\MiXed.Name.Lnk";
    const Split all = SplitAll(path);
    // The three low bits of asked choose the outputs, and the rest are passed as null: 5 asks for
    // folder and extension, 0 for none.
    for (int asked = 0; asked < 8; asked++) {
        SCOPED_TRACE(asked);
        Output folder, name, extension;
        int result = SplitPath(path.c_str(), (asked & 1) ? folder.buffer() : nullptr,
                               (asked & 2) ? name.buffer() : nullptr,
                               (asked & 4) ? extension.buffer() : nullptr);
        // The result must not depend on a name buffer being given: Mixed.name.lnk has 14
        // characters, so 15 in every round.
        EXPECT_EQ(all.result, result);
        if (asked & 1) {
            EXPECT_EQ(all.folder, folder.text());
        }
        if (asked & 2) {
            EXPECT_EQ(all.name, name.text());
        }
        if (asked & 4) {
            EXPECT_EQ(all.extension, extension.text());
        }
    }
    // The loop only compares calls with one another; these literals pin the reference itself.
    EXPECT_EQ("C:\\Some Dir", all.folder);
    EXPECT_EQ("Mixed.name.lnk", all.name);
    EXPECT_EQ("Lnk", all.extension);
}

TEST(SplitPath, PartsLongerThanABufferAreCutAtItsEnd)
{
    // Parts of 258, 259, 260 and 400 characters: at most 259 fit with the null.
    for (size_t length : {258, 259, 260, 400}) {
        SCOPED_TRACE(length);
        std::string folder = "C:\\" + std::string(length - 3, 'f');
        std::string name = std::string(length - 4, 'n') + ".ext";
        std::string extension = std::string(length, 'e');
        struct Case {
            std::string path, folder, name, extension;
        };
        // Each row stretches a different part. In the last one the name is two characters longer
        // than the extension, so at length 258 the extension fits whole while the 260-character
        // name already loses its last one.
        const Case cases[] = {
            {folder + "\\a.b", folder, "A.b", "b"},
            {"C:\\" + name, "C:", "N" + name.substr(1), "ext"},
            {"C:\\x." + extension, "C:", "X." + extension, extension},
        };
        for (const Case &c : cases) {
            Split split = SplitAll(c.path);
            EXPECT_EQ(c.folder.substr(0, MAX_PATH - 1), split.folder);
            EXPECT_EQ(c.name.substr(0, MAX_PATH - 1), split.name);
            EXPECT_EQ(c.extension.substr(0, MAX_PATH - 1), split.extension);
            // The result counts the whole name, not what fitted.
            EXPECT_EQ((int)c.name.size() + 1, split.result);
        }
    }
}

} // namespace

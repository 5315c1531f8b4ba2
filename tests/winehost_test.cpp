// The links that tests make on the Unix side (support/wine_host.h): a name
// that is already taken is never reused, a drive's end leaves other
// holders' drives in place, and a share lives as long as its object.
#include "support/fixtures.h"
#include "support/wine_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

bool Exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Entries of a folder other than . and ..
int CountEntries(const std::string &folder)
{
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return -1;
    int count = 0;
    do {
        std::string name = found.cFileName;
        if (name != "." && name != "..")
            count++;
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return count;
}

TEST(MappedDrive, TwoAtOnceHoldLettersOfTheirOwn)
{
    qt::TempTree tree{"drives"};
    std::string first = tree.Dir("first");
    std::string second = tree.Dir("second");
    tree.File("first\\one.txt");
    tree.File("second\\two.txt");

    qt::MappedDrive a(first);
    ASSERT_NE(0, a.letter()) << a.error();
    {
        // The second tries the letters the same way and meets the first's.
        qt::MappedDrive b(second);
        ASSERT_NE(0, b.letter()) << b.error();
        EXPECT_NE(a.letter(), b.letter()) << "both hold " << a.Root();
        EXPECT_TRUE(Exists(a.Root() + "one.txt"));
        EXPECT_TRUE(Exists(b.Root() + "two.txt"));
    }
    EXPECT_EQ(1, CountEntries(first)) << "a link was made inside the first drive's folder";
    EXPECT_TRUE(Exists(a.Root() + "one.txt")) << "the second's end took the first's drive";
}

TEST(HostSymlink, ANameThatIsTakenIsNotLinkedInside)
{
    qt::TempTree tree{"links"};
    std::string folder = tree.Dir("taken");
    std::string link = tree.Path("link");
    ASSERT_TRUE(qt::MakeHostSymlink(link, "taken"));
    struct Unlink {
        std::string path;
        ~Unlink() { qt::RemoveHostSymlink(path); }
    } unlink{link};
    ASSERT_TRUE(GetFileAttributesA(link.c_str()) & FILE_ATTRIBUTE_DIRECTORY);

    // Both a real folder and a link to one are taken names. (A plain ln -s
    // would make "other" inside them.)
    std::string other = qt::UnixPath(tree.Dir("other"));
    ASSERT_FALSE(other.empty());
    for (const std::string &name : {folder, link}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(qt::MakeHostSymlink(name, other));
        EXPECT_EQ(0, CountEntries(name)) << "the link was made inside";
    }
}

TEST(MappedShare, IsThereWhileItLivesUnderAHostOfItsOwn)
{
    qt::TempTree tree{"shares"};
    tree.File("first\\one.txt");
    tree.File("second\\two.txt");
    std::string firstRoot;
    {
        qt::MappedShare a(tree.Path("first"));
        ASSERT_TRUE(a.mapped()) << a.error();
        qt::MappedShare b(tree.Path("second"));
        ASSERT_TRUE(b.mapped()) << b.error();
        EXPECT_NE(a.host(), b.host());
        EXPECT_TRUE(Exists(a.Root() + "one.txt"));
        EXPECT_TRUE(Exists(b.Root() + "two.txt"));
        EXPECT_TRUE(Exists("\\\\?\\UNC\\" + a.host() + "\\share\\one.txt"));
        firstRoot = a.Root();
    }
    EXPECT_FALSE(Exists(firstRoot)) << "the share outlived its object";
    EXPECT_EQ(1, CountEntries(tree.Path("first")));
}

} // namespace

// The folder walk over real folders on disk.

#include "scan/scan.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace {

class WalkTest : public ::testing::Test {
protected:
    void SetUp() override { g_cancelScan = 0; }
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

} // namespace

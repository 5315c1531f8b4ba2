// Cancel and About at every point of a walk, through the real scan dialog:
// for a seeded set of positions k, Cancel after file k shows exactly files
// 1..k and nothing after them; the About box opened and closed at file k
// holds the walk while it is open, and the walk then shows every file once.

#include "res/resource.h"
#include "scan/scan.h"
#include "scandriver.h"
#include "support/fixtures.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <set>

namespace {

void Press(HWND window, int id)
{
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(window, id));
}

class Points : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = tree.Dir("walk");
        std::string targets = tree.Dir("targets");
        // 48 files over three levels: plain files, live and dead shortcuts.
        for (int i = 0; i < 48; i++) {
            std::string folder = i < 12 ? "" : i < 24 ? "p\\" : i < 36 ? "p\\q\\" : "r\\s\\t\\";
            char name[32];
            if (i % 4 == 1) {
                snprintf(name, sizeof name, "dead%02d.lnk", i);
                tree.Link("walk\\" + folder + name, targets + "\\gone.txt");
            } else if (i % 4 == 3) {
                snprintf(name, sizeof name, "live%02d.lnk", i);
                tree.Link("walk\\" + folder + name, tree.File("targets\\t.txt"));
            } else {
                snprintf(name, sizeof name, "file%02d.txt", i);
                tree.File("walk\\" + folder + name, name);
            }
        }
        before = rt::TakeSnapshot(root);

        // The order the walk takes, from one whole walk through the dialog.
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
        rt::ScanDriver driver;
        ASSERT_EQ(IDOK, driver.Run({root}, owner.hwnd()));
        order = driver.shown;
        ASSERT_EQ(48u, order.size()) << order.front() << " ... " << order.back();
        ASSERT_EQ(48u, std::set<std::string>(order.begin(), order.end()).size());
        ASSERT_EQ(12u, boxes.seen().size());
    }

    // Positions 1, 2, N-1 and N, and `more` others from a fixed seed.
    std::vector<size_t> Positions(uint64_t seed, int more)
    {
        std::set<size_t> positions = {1, 2, order.size() - 1, order.size()};
        rt::Rng rng(seed);
        while ((int)positions.size() < 4 + more)
            positions.insert(1 + rng.Below((uint32_t)order.size()));
        return std::vector<size_t>(positions.begin(), positions.end());
    }

    // The dead shortcuts among the first k files of the walk.
    std::vector<std::string> DeadAmongFirst(size_t k) const
    {
        std::vector<std::string> dead;
        for (size_t i = 0; i < k; i++)
            if (order[i].find("\\dead") != std::string::npos)
                dead.push_back(order[i]);
        return dead;
    }

    std::vector<std::string> Asked(const qt::BoxAnswerer &boxes) const
    {
        std::vector<std::string> asked;
        for (const qt::SeenBox &box : boxes.seen()) {
            std::string target, shortcut;
            EXPECT_TRUE(rt::ParseWarning(box.text, &target, &shortcut)) << box.text;
            asked.push_back(shortcut);
        }
        return asked;
    }

    qt::ComScope com;
    qt::TempTree tree{"robust-points"};
    rt::OwnerWindow owner;
    std::string root;
    rt::Snapshot before;
    std::vector<std::string> order;
};

TEST_F(Points, CancelAfterFileK)
{
    std::vector<size_t> positions = Positions(0x5eed0010, 10);
    for (size_t k : positions) {
        SCOPED_TRACE("Cancel after file " + std::to_string(k));
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
        rt::ScanDriver driver;
        driver.onShow = [&](size_t shown, const char *) {
            if (shown == k)
                Press(driver.dialog, IDCANCEL);
        };
        EXPECT_EQ(IDCANCEL, driver.Run({root}, owner.hwnd()));
        EXPECT_FALSE(driver.timedOut);
        EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + k), driver.shown);
        // A box for file k itself may still show: the check runs before
        // the walk dispatches the Cancel.
        EXPECT_EQ(DeadAmongFirst(k), Asked(boxes));
        EXPECT_TRUE(rt::SameTree(before, rt::TakeSnapshot(root)));
    }
    // Cancel before Start: nothing is walked.
    {
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
        rt::ScanDriver driver;
        driver.press = IDCANCEL;
        EXPECT_EQ(IDCANCEL, driver.Run({root}, owner.hwnd()));
        EXPECT_TRUE(driver.shown.empty());
        EXPECT_TRUE(boxes.seen().empty());
    }
    rt::Figure("cancel after file k",
               "positions " + std::to_string(positions.size()) + " of " + std::to_string(order.size()) +
                   " and before Start, unintended changes 0");
}

TEST_F(Points, AboutOpenedAndClosedAtFileK)
{
    std::vector<size_t> positions = Positions(0x5eed0011, 8);
    for (size_t k : positions) {
        SCOPED_TRACE("About at file " + std::to_string(k));
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
        rt::ScanDriver driver;
        driver.onShow = [&](size_t shown, const char *) {
            if (shown == k)
                Press(driver.dialog, IDC_ABOUTBUTTON);
        };
        EXPECT_EQ(IDOK, driver.Run({root}, owner.hwnd()));
        EXPECT_FALSE(driver.timedOut);
        EXPECT_EQ(1, driver.aboutBoxes);
        // The walk stood still while the box was open.
        EXPECT_EQ(std::vector<size_t>{k}, driver.shownAtAboutOpen);
        EXPECT_EQ(std::vector<size_t>{k}, driver.shownAtAboutClose);
        EXPECT_EQ(order, driver.shown);
        EXPECT_EQ(DeadAmongFirst(order.size()), Asked(boxes));
        EXPECT_TRUE(rt::SameTree(before, rt::TakeSnapshot(root)));
    }
    rt::Figure("About at file k", "positions " + std::to_string(positions.size()) + " of " +
                                      std::to_string(order.size()) + ", unintended changes 0");
}

// The About box is held open until its refresh timer has fired once: the
// walk stays held the whole time the box runs, not just for an instant.
HWND g_heldAbout;
int g_refreshes;

LRESULT CALLBACK WatchRefresh(int code, WPARAM wParam, LPARAM lParam)
{
    MSG *msg = (MSG *)lParam;
    if (code == HC_ACTION && wParam == PM_REMOVE && msg->message == WM_TIMER &&
        msg->hwnd == g_heldAbout && g_heldAbout != NULL && msg->wParam == IDT_STATUS) {
        g_refreshes++;
        Press(g_heldAbout, IDOK);
        g_heldAbout = NULL;
    }
    return CallNextHookEx(NULL, code, wParam, lParam);
}

TEST_F(Points, AboutHeldOpenUntilItsTimerRefreshesIt)
{
    size_t k = order.size() / 2;
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
    rt::ScanDriver driver;
    driver.onShow = [&](size_t shown, const char *) {
        if (shown == k)
            Press(driver.dialog, IDC_ABOUTBUTTON);
    };
    driver.onAbout = [&](HWND about) { g_heldAbout = about; };
    HHOOK hook = SetWindowsHookExA(WH_GETMESSAGE, WatchRefresh, NULL, GetCurrentThreadId());
    ASSERT_NE((HHOOK)NULL, hook);
    EXPECT_EQ(IDOK, driver.Run({root}, owner.hwnd()));
    UnhookWindowsHookEx(hook);
    EXPECT_FALSE(driver.timedOut);
    EXPECT_EQ(1, g_refreshes);
    EXPECT_EQ(std::vector<size_t>{k}, driver.shownAtAboutOpen);
    EXPECT_EQ(std::vector<size_t>{k}, driver.shownAtAboutClose);
    EXPECT_EQ(order, driver.shown);
}

TEST_F(Points, CancelWhileTheAboutBoxIsOpenAtFileK)
{
    std::vector<size_t> positions = {1, order.size() / 2, order.size()};
    for (size_t k : positions) {
        SCOPED_TRACE("About, then Cancel, at file " + std::to_string(k));
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
        rt::ScanDriver driver;
        driver.onShow = [&](size_t shown, const char *) {
            if (shown == k)
                Press(driver.dialog, IDC_ABOUTBUTTON);
        };
        driver.onAbout = [&](HWND about) {
            Press(driver.dialog, IDCANCEL);
            Press(about, IDOK);
        };
        EXPECT_EQ(IDCANCEL, driver.Run({root}, owner.hwnd()));
        EXPECT_FALSE(driver.timedOut);
        EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + k), driver.shown);
        EXPECT_EQ(DeadAmongFirst(k), Asked(boxes));
        EXPECT_TRUE(rt::SameTree(before, rt::TakeSnapshot(root)));
    }
}

} // namespace

// Cancel and About at every point of a walk, through the real scan dialog:
// for a seeded set of positions k, Cancel after file k shows exactly files
// 1..k and nothing after them; the About box opened and closed at file k
// holds the walk while it is open, and the walk then shows every file once;
// Cancel pressed while that box is open stops the walk at file k; and the
// owner window destroyed after file k, or while the warning box for file k
// is open, stops it there too, with the scan's state kept until the walk
// has unwound (the test programs fault on a use after free).

#include "res/resource.h"
#include "scan/scan.h"
#include "support/fixtures.h"
#include "support/scan_driver.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>

namespace {

// What is done at file k.
enum class Act { Cancel, About, AboutThenCancel, DestroyOwner, DestroyOwnerInTheBox };

struct ActCase {
    const char *name;
    Act act;
    uint64_t seed;     // positions 1, 2, N-1, N and `more` from this seed...
    int more;
    bool fewPositions; // ...or only 1, N/2 and N
    bool beforeStart;  // and Cancel before Start, as position 0
    bool deadOnly;     // only the positions of dead shortcuts
    const char *figure;
};

void PrintTo(const ActCase &c, std::ostream *out)
{
    *out << c.name;
}

class Points : public ::testing::TestWithParam<ActCase> {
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
        qt::ScanDriver driver(IDOK);
        ASSERT_EQ(IDOK, driver.Run({root}, owner.hwnd()));
        ASSERT_EQ(1u, driver.dialogs.size());
        order = driver.last().shown;
        EXPECT_EQ(0u, driver.last().shownWithStartEnabled) << "files shown while Start was enabled";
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
            EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut)) << box.text;
            asked.push_back(shortcut);
        }
        return asked;
    }

    qt::ComScope com;
    qt::TempTree tree{"robust-points"};
    qt::OwnerWindow owner;
    std::string root;
    rt::Snapshot before;
    std::vector<std::string> order;
};

TEST_P(Points, ActAtFileK)
{
    const ActCase &c = GetParam();
    std::vector<size_t> positions =
        c.fewPositions ? std::vector<size_t>{1, order.size() / 2, order.size()} : Positions(c.seed, c.more);
    if (c.beforeStart)
        positions.insert(positions.begin(), 0);
    if (c.deadOnly) {
        positions.clear();
        for (size_t k = 1; k <= order.size(); k++)
            if (order[k - 1].find("\\dead") != std::string::npos)
                positions.push_back(k);
    }
    const bool cancels = c.act != Act::About;
    const bool ownerGoes = c.act == Act::DestroyOwner || c.act == Act::DestroyOwnerInTheBox;
    for (size_t k : positions) {
        SCOPED_TRACE(std::string(c.name) + " at file " + std::to_string(k));
        qt::OwnerWindow positionOwner;
        HWND ownerHwnd = ownerGoes ? positionOwner.hwnd() : owner.hwnd();
        // Position 0: Cancel pressed instead of Start.
        qt::ScanDriver driver(k == 0 ? IDCANCEL : IDOK);
        auto destroyOwner = [&driver, ownerHwnd] { driver.Later([ownerHwnd] { DestroyWindow(ownerHwnd); }); };
        qt::BoxAnswerer boxes([&](const qt::SeenBox &) {
            if (c.act == Act::DestroyOwnerInTheBox && driver.last().shownCount == k)
                destroyOwner();
            return IDNO;
        });
        driver.onShow = [&](qt::ScanDriver::Dialog &dialog, const std::string &) {
            if (dialog.shownCount != k)
                return;
            if (c.act == Act::DestroyOwner)
                destroyOwner();
            else if (c.act != Act::DestroyOwnerInTheBox)
                qt::Press(dialog.hwnd, c.act == Act::Cancel ? IDCANCEL : IDC_ABOUTBUTTON);
        };
        if (c.act == Act::AboutThenCancel) {
            driver.about.close = 0;
            driver.about.onOpen = [&](qt::AboutDriver::Box &box) {
                qt::Press(box.owner, IDCANCEL);
                qt::Press(box.hwnd, IDOK);
            };
        }
        INT_PTR result = driver.Run({root}, ownerHwnd);
        // The dialog destroyed with its owner ends no modal loop of its own.
        if (!ownerGoes) {
            EXPECT_EQ(cancels ? IDCANCEL : IDOK, result);
        }
        EXPECT_FALSE(driver.timedOut());
        ASSERT_EQ(1u, driver.dialogs.size());
        if (ownerGoes) {
            EXPECT_TRUE(driver.last().destroyed) << "the dialog outlived its owner";
        }
        const std::vector<std::string> &shown = driver.last().shown;
        EXPECT_EQ(0u, driver.last().shownWithStartEnabled) << "files shown while Start was enabled";
        if (cancels) {
            EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + k), shown);
            // A box for file k itself may still show: the check runs before
            // the walk dispatches the Cancel.
            EXPECT_EQ(DeadAmongFirst(k), Asked(boxes));
        } else {
            EXPECT_EQ(1u, driver.about.boxes.size());
            // The walk stood still while the box was open.
            std::vector<size_t> atOpen, atClose;
            for (const qt::AboutDriver::Box &box : driver.about.boxes) {
                atOpen.push_back(box.scanShownAtOpen);
                atClose.push_back(box.scanShownAtClose);
            }
            EXPECT_EQ(std::vector<size_t>{k}, atOpen);
            EXPECT_EQ(std::vector<size_t>{k}, atClose);
            EXPECT_EQ(order, shown);
            EXPECT_EQ(DeadAmongFirst(order.size()), Asked(boxes));
        }
        EXPECT_TRUE(rt::SameTree(before, rt::TakeSnapshot(root)));
    }
    if (c.figure != nullptr)
        rt::Figure(c.figure, "positions " + std::to_string(positions.size() - (c.beforeStart ? 1 : 0)) + " of " +
                                 std::to_string(order.size()) + (c.beforeStart ? " and before Start" : "") +
                                 ", unintended changes 0");
}

const ActCase kActs[] = {
    {"CancelAfterFileK", Act::Cancel, 0x5eed0010, 10, false, true, false, "cancel after file k"},
    {"AboutOpenedAndClosedAtFileK", Act::About, 0x5eed0011, 8, false, false, false, "About at file k"},
    {"CancelWhileTheAboutBoxIsOpenAtFileK", Act::AboutThenCancel, 0, 0, true, false, false, nullptr},
    {"OwnerDestroyedAfterFileK", Act::DestroyOwner, 0x5eed0012, 6, false, false, false, "owner destroyed after file k"},
    {"OwnerDestroyedWhileTheBoxForFileKIsOpen", Act::DestroyOwnerInTheBox, 0, 0, false, false, true,
     "owner destroyed inside a warning box"},
};

INSTANTIATE_TEST_SUITE_P(Robust, Points, ::testing::ValuesIn(kActs),
                         [](const ::testing::TestParamInfo<ActCase> &info) { return info.param.name; });

} // namespace

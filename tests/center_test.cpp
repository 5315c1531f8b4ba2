// CenterWindow with real windows of chosen sizes and places on the test
// screen (1024 x 768).

#include "scan/scan.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// A hidden popup window at an exact place: no frame, so the outer
// rectangle is what was asked for, and no size limits from the system.
HWND Popup(int x, int y, int width, int height)
{
    return qt::CreateTestWindow(x, y, width, height, WS_POPUP);
}

RECT Rect(HWND window)
{
    RECT rect = {};
    GetWindowRect(window, &rect);
    return rect;
}

struct Case {
    const char *name;
    int width, height;                  // the window to centre
    bool overDesktop;                   // over NULL, the desktop
    int overX, overY, overW, overH;     // else over this window
    int x, y;                           // where it must end
};

std::ostream &operator<<(std::ostream &out, const Case &c) { return out << c.name; }

// The screen is 1024 x 768.
const Case kCases[] = {
    {"EvenDifferences", 200, 100, false, 100, 100, 400, 300, 200, 200},
    // 195 - 200 = -5 halves to -3 and 93 - 100 = -7 to -4, not -2 and -3.
    {"OddNegativeDifferencesRoundDown", 200, 100, false, 300, 200, 195, 93, 297, 196},
    {"OddPositiveDifferencesRoundDown", 200, 100, false, 100, 100, 205, 103, 102, 101},
    {"OverDesktop", 200, 100, true, 0, 0, 0, 0, 412, 334},
    {"OwnerFarOffTopLeft", 200, 100, false, -3000, -2000, 300, 200, 0, 0},
    {"LeftOfAndAboveScreen", 300, 200, false, -100, -60, 300, 200, 0, 0},
    {"AcrossRightAndBottomEdges", 200, 100, false, 900, 700, 200, 100, 824, 668},
    {"EdgeExactlyOnScreenSizeStays", 200, 100, false, 824, 668, 200, 100, 824, 668},
    {"EdgeOnePastScreenSizeMoves", 200, 100, false, 825, 669, 200, 100, 824, 668},
    {"OwnerFarOffBottomRight", 200, 100, false, 5000, 4000, 300, 200, 824, 668},
    // Centred at 200 and 100, both at least 0: the right and bottom clamps
    // put the edges on the screen size, the start below 0.
    {"LargerThanScreenFromInside", 1100, 800, false, 200, 100, 1100, 800, -76, -32},
    // Centred at -38 and -16: the left and top clamps win.
    {"LargerThanScreenOverDesktop", 1100, 800, true, 0, 0, 0, 0, 0, 0},
    {"LargerThanScreenFromOutside", 1100, 800, false, -500, -400, 1100, 800, 0, 0},
};

class CenterTest : public ::testing::TestWithParam<Case> {};

TEST_P(CenterTest, PlacesTheWindow)
{
    const Case &c = GetParam();
    HDC dc = GetDC(NULL);
    ASSERT_EQ(1024, GetDeviceCaps(dc, HORZRES)) << "the cases are for a 1024 x 768 screen";
    ASSERT_EQ(768, GetDeviceCaps(dc, VERTRES)) << "the cases are for a 1024 x 768 screen";
    ReleaseDC(NULL, dc);

    // Somewhere else first, so that a missing move shows.
    HWND window = Popup(37, 41, c.width, c.height);
    ASSERT_NE(nullptr, window);
    HWND over = NULL;
    if (!c.overDesktop) {
        over = Popup(c.overX, c.overY, c.overW, c.overH);
        ASSERT_NE(nullptr, over);
        RECT placed = Rect(over);
        ASSERT_EQ(c.overX, placed.left) << "the platform moved the window to centre over";
        ASSERT_EQ(c.overY, placed.top);
        ASSERT_EQ(c.overW, placed.right - placed.left);
        ASSERT_EQ(c.overH, placed.bottom - placed.top);
    }
    RECT before = Rect(window);
    ASSERT_EQ(c.width, before.right - before.left);
    ASSERT_EQ(c.height, before.bottom - before.top);

    EXPECT_EQ(window, CenterWindow(window, over));

    RECT after = Rect(window);
    EXPECT_EQ(c.x, after.left);
    EXPECT_EQ(c.y, after.top);
    EXPECT_EQ(c.width, after.right - after.left) << "the size is kept";
    EXPECT_EQ(c.height, after.bottom - after.top) << "the size is kept";

    if (over)
        DestroyWindow(over);
    DestroyWindow(window);
}

INSTANTIATE_TEST_SUITE_P(Cases, CenterTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

// No window, no move: the result is NULL.
TEST(CenterFailureTest, GoneWindowGivesNull)
{
    HWND window = Popup(10, 10, 100, 100);
    ASSERT_NE(nullptr, window);
    DestroyWindow(window);
    EXPECT_EQ(nullptr, CenterWindow(window, NULL));
}

} // namespace

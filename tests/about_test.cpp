// The About box run for real: modal under the dialog manager, refreshed by
// its timer, driven and watched by the About driver. The box opened from
// the scan dialog, over it and during its walk, is in scandlg_test.cpp.

#include "about/about.h"
#include "res/resource.h"
#include "scan/scan.h"
#include "support/about_driver.h"
#include "support/fixtures.h"
#include "support/wine_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Waits for `done` with a generous bound, pumping this thread's messages;
// a thread timer keeps the pump waking so that conditions on files are seen.
bool WaitFor(const std::function<bool()> &done, DWORD boundMs = 20000)
{
    UINT_PTR timer = SetTimer(NULL, 0, 20, NULL);
    bool result = qt::PumpUntil(done, boundMs);
    KillTimer(NULL, timer);
    return result;
}

// Restores the process's current directory when the test ends.
class CurrentDirectory {
public:
    CurrentDirectory() { GetCurrentDirectoryA(MAX_PATH, m_saved); }
    ~CurrentDirectory() { SetCurrentDirectoryA(m_saved); }

private:
    char m_saved[MAX_PATH] = "";
};

// A drive letter mapped to a fresh folder for the test, which can be cut
// off from it later. The folder holds a marker file named after this
// object, so that another test's folder cannot pass for ours.
class FreshDrive {
public:
    FreshDrive()
    {
        // Process numbers start again with every fresh prefix.
        static LONG counter;
        std::string tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()) + "-" +
                          std::to_string(InterlockedIncrement(&counter));
        m_folder = qt::WinePath(std::string(QUORVANE_BINARY_UNIX_DIR) + "/about-drive-" + tag);
        m_marker = "qv-drive-" + tag;
        if (!CreateDirectoryA(m_folder.c_str(), NULL) || !CreateDirectoryA((m_folder + "\\drive").c_str(), NULL)) {
            ADD_FAILURE() << "cannot create " << m_folder << ": " << GetLastError();
            return;
        }
        HANDLE marker = CreateFileA((m_folder + "\\drive\\" + m_marker).c_str(), GENERIC_WRITE, 0, NULL,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (marker != INVALID_HANDLE_VALUE)
            CloseHandle(marker);

        m_drive.reset(new qt::MappedDrive(m_folder + "\\drive"));
        if (!mapped()) {
            ADD_FAILURE() << m_drive->error();
            return;
        }
        if (!WaitFor([&] { return GetFileAttributesA(Marker().c_str()) != INVALID_FILE_ATTRIBUTES; }))
            ADD_FAILURE() << root() << " does not show " << m_folder;
    }

    ~FreshDrive()
    {
        // A folder that is the current directory cannot be removed.
        char directory[MAX_PATH] = "";
        GetCurrentDirectoryA(MAX_PATH, directory);
        if (mapped() && directory[0] == letter())
            SetCurrentDirectoryA(qt::WinePath(QUORVANE_BINARY_UNIX_DIR).c_str());
        m_drive.reset();
        if (!m_folder.empty() && !qt::RemoveTree(m_folder))
            ADD_FAILURE() << "cannot remove " << m_folder;
    }

    FreshDrive(const FreshDrive &) = delete;
    FreshDrive &operator=(const FreshDrive &) = delete;

    char letter() const { return m_drive ? m_drive->letter() : 0; }
    std::string root() const { return std::string(1, letter()) + ":\\"; }
    bool mapped() const { return letter() != 0; }

    // Moves the folder away: the letter stays taken, so that no other test
    // maps it again, but leads nowhere. Returns once the drive no longer
    // shows the folder.
    bool Cut()
    {
        if (!mapped())
            return false;
        std::string marker = Marker();
        qt::HostShellResult moved = qt::RunHostShell("mv " + qt::ShellQuote(qt::UnixPath(m_folder + "\\drive")) +
                                                     " " + qt::ShellQuote(qt::UnixPath(m_folder) + "/cut"));
        if (moved.status != 0) {
            ADD_FAILURE() << "cannot cut the drive off: " << moved.output;
            return false;
        }
        return WaitFor([&] { return GetFileAttributesA(marker.c_str()) == INVALID_FILE_ATTRIBUTES; });
    }

private:
    std::string Marker() const { return root() + m_marker; }

    std::string m_folder, m_marker;
    std::unique_ptr<qt::MappedDrive> m_drive;
};

// "Available space on drive C: 1,234 KBytes": the drive character and the
// number, or false when the line has another form.
bool ParseDiskLine(const std::string &line, char *drive, std::string *number)
{
    static const std::regex form("^Available space on drive (.): ((0|[1-9][0-9]{0,2})(,[0-9]{3})*) KBytes$");
    std::smatch match;
    if (!std::regex_match(line, match, form))
        return false;
    *drive = match[1].str()[0];
    *number = match[2].str();
    return true;
}

class AboutBox : public ::testing::Test {
protected:
    CurrentDirectory restore;
    qt::TempTree tree{"about"};
};

typedef qt::AboutDriver::Box Box;


TEST_F(AboutBox, SecondLineOfAboutTextCarriesVersionAndBuildStamp)
{
    qt::AboutDriver driver;
    EXPECT_EQ(IDOK, driver.Run());

    ASSERT_EQ(1u, driver.boxes.size());
    const Box &box = driver.last();
    ASSERT_TRUE(box.shown);
    std::vector<std::string> lines;
    const std::string &text = box.aboutText;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(text.substr(from, nl - from));
    // Every line, the notice lines too, ends with a line break.
    EXPECT_EQ(text.size(), from) << "text after the last line break: " << text.substr(from);
    ASSERT_EQ(5u, lines.size()) << text;
    EXPECT_EQ("Quorvane Shell Extension", lines[0]);
    EXPECT_EQ("Version: 1.02.14 - Jun  1 1998 - 14:12:05", lines[1]);
    EXPECT_EQ("", lines[2]);
    EXPECT_FALSE(lines[3].empty());
    EXPECT_FALSE(lines[4].empty());
}

TEST_F(AboutBox, BothLiveLinesFilledBeforeFirstShowAtEachOpening)
{
    ASSERT_TRUE(SetCurrentDirectoryA(tree.root().c_str()));
    const char drive = tree.root()[0];
    static const std::regex memoryForm("^Memory in use:  (0|[1-9][0-9]?|100)%$");

    qt::AboutDriver driver;
    // A second opening starts again: a new fill, not the first box's texts.
    for (int opening = 1; opening <= 2; opening++) {
        const std::string at = "opening " + std::to_string(opening);
        EXPECT_EQ(IDOK, driver.Run()) << at;
        ASSERT_EQ((size_t)opening, driver.boxes.size());
        const Box &box = driver.last();
        ASSERT_TRUE(box.shown) << at;
        EXPECT_FALSE(box.visibleAtShow) << at;
        EXPECT_EQ(0u, box.ticksAtShow) << at;

        char shownDrive = 0;
        std::string number;
        EXPECT_TRUE(ParseDiskLine(box.diskAtShow, &shownDrive, &number)) << at << ": " << box.diskAtShow;
        EXPECT_EQ(drive, shownDrive) << at;
        EXPECT_NE("0", number) << at << ": the temporary folder's drive has room";
        EXPECT_TRUE(std::regex_match(box.memoryAtShow, memoryForm)) << at << ": " << box.memoryAtShow;
        ASSERT_FALSE(box.disk.empty()) << at;
        EXPECT_EQ(0u, box.diskAfterTicks[0]) << at << ": filled by a tick, not at opening";
    }
}

// How a close reaches the box: the OK button, Enter on the default button,
// Esc, the title bar's Close; the last two come as IDCANCEL through the
// dialog manager. And OK and Cancel as an accelerator carries them, 1 in
// the high word: the box takes the command by its identifier alone.
struct CloseCase {
    const char *name;
    void (*close)(HWND box);
    INT_PTR result;
};

void ClickOk(HWND box)
{
    PostMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
}
void PressEnter(HWND box)
{
    qt::PressKey(box, VK_RETURN);
}
void PressEscape(HWND box)
{
    qt::PressKey(box, VK_ESCAPE);
}
void TitleBarClose(HWND box)
{
    qt::CloseByTitleBar(box);
}
void OkAccelerator(HWND box)
{
    qt::PressAccelerator(box, IDOK);
}
void CancelAccelerator(HWND box)
{
    qt::PressAccelerator(box, IDCANCEL);
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CloseCase &how, std::ostream *out)
{
    *out << how.name;
}

const CloseCase kCloseCases[] = {
    {"OkButton", ClickOk, IDOK},
    {"Enter", PressEnter, IDOK},
    {"Escape", PressEscape, IDCANCEL},
    {"TitleBarClose", TitleBarClose, IDCANCEL},
    {"OkAccelerator", OkAccelerator, IDOK},
    {"CancelAccelerator", CancelAccelerator, IDCANCEL},
};

class AboutBoxClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(AboutBoxClose, StopsTheRefreshTimer)
{
    const CloseCase &how = GetParam();
    qt::AboutDriver driver;
    driver.close = 0;
    bool closing = false;
    // Close after the timer has refreshed once, so that the timer surely ran.
    driver.onRefresh = [&](Box &box) {
        if (!closing && box.ticks.size() >= 1 && box.disk.size() >= 2) {
            closing = true;
            how.close(box.hwnd);
        }
    };
    EXPECT_EQ(how.result, driver.Run());

    ASSERT_FALSE(driver.timedOut()) << "the close was not taken";
    ASSERT_EQ(1u, driver.boxes.size());
    const Box &box = driver.last();
    ASSERT_GE(box.ticks.size(), 1u);
    EXPECT_NE(0, box.ticks[0]) << "the ticks go to a timer procedure";
    ASSERT_GE(box.disk.size(), 2u);
    EXPECT_EQ(1u, box.diskAfterTicks[1]) << "the refresh came with the first tick";
    EXPECT_EQ(0, box.killAtDestroy) << "the timer was still running when the box was destroyed";
}

INSTANTIATE_TEST_SUITE_P(AboutBox, AboutBoxClose, ::testing::ValuesIn(kCloseCases),
                         [](const ::testing::TestParamInfo<CloseCase> &info) { return info.param.name; });

// The box keeps its refresh timer itself: opened on a thread that has no
// scan (this one), it refreshes and stops its timer as over a scan dialog,
// and makes no scan for the thread.
TEST_F(AboutBox, ThreadWithoutAScanKeepsItsOwnTimer)
{
    ASSERT_EQ(nullptr, FindScan());
    qt::AboutDriver driver;
    driver.close = 0;
    driver.onRefresh = [&](Box &box) {
        if (box.ticks.size() == 1 && box.disk.size() == 2)
            qt::Press(box.hwnd, IDCANCEL);
    };

    EXPECT_EQ(IDCANCEL, driver.Run());

    ASSERT_FALSE(driver.timedOut());
    ASSERT_EQ(1u, driver.boxes.size());
    EXPECT_GE(driver.last().ticks.size(), 1u);
    EXPECT_EQ(0, driver.last().killAtDestroy) << "the timer was still running when the box was destroyed";
    EXPECT_EQ(nullptr, FindScan()) << "the box made a scan for the thread";
}

// What the dialog procedure answers the dialog manager, called directly on
// the open box: TRUE for WM_INITDIALOG and for every command, a command it
// does not know too (which leaves the box open), FALSE for any other
// message; OK in an accelerator's form closes the box as OK does.
TEST_F(AboutBox, ProcedureAnswersTheDialogManager)
{
    qt::AboutDriver driver;
    driver.close = 0;
    INT_PTR unknown = -1, ok = -1;
    std::vector<std::string> answeredTrue;
    driver.onShown = [&](Box &box) {
        HWND hwnd = box.hwnd;
        bool first = driver.boxes.size() == 1;
        driver.Later([&, hwnd, first] {
            if (first) {
                const UINT others[] = {WM_NULL, WM_TIMER, WM_PAINT, WM_MOUSEMOVE, WM_USER + 5, WM_APP + 5};
                for (UINT message : others)
                    if (AboutDlgProc(hwnd, message, 0, 0) != FALSE)
                        answeredTrue.push_back("message " + std::to_string(message));
                unknown = AboutDlgProc(hwnd, WM_COMMAND, MAKEWPARAM(12345, BN_CLICKED), 0);
                // Had the unknown command ended the box, this comes too late.
                qt::Press(hwnd, IDCANCEL);
            } else {
                ok = AboutDlgProc(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, 1), 0);
            }
        });
    };

    EXPECT_EQ(IDCANCEL, driver.Run()) << "the unknown command ended the box";
    EXPECT_EQ(IDOK, driver.Run());

    ASSERT_FALSE(driver.timedOut());
    ASSERT_EQ(2u, driver.boxes.size());
    for (const Box &box : driver.boxes) {
        EXPECT_EQ(TRUE, box.initResult) << "WM_INITDIALOG";
        EXPECT_EQ(0, box.killAtDestroy) << "the timer was still running when the box was destroyed";
    }
    EXPECT_EQ(TRUE, unknown) << "the unknown command";
    EXPECT_EQ(TRUE, ok) << "OK";
    std::string all;
    for (const std::string &text : answeredTrue)
        all += " " + text;
    EXPECT_TRUE(answeredTrue.empty()) << "answered TRUE:" << all;
}

int g_referenceTicks;

void CALLBACK CountReference(HWND, UINT, UINT_PTR, DWORD)
{
    g_referenceTicks++;
}

TEST_F(AboutBox, RefreshPeriodLiesBetweenReferenceTicks)
{
    // Timers that are due leave the queue in the order they fell due,
    // however late the thread gets to them; so a reference timer of 1500 ms,
    // started just before the box starts its own, ticks once or twice
    // before a refresh every 3000 ms. A period under 1500 ms lets it tick
    // no time, one of 4500 ms or more three times.
    qt::AboutDriver driver;
    driver.close = 0;
    UINT_PTR reference = 0;
    int referenceBeforeRefresh = -1;
    g_referenceTicks = 0;
    driver.onInit = [&](Box &) {
        if (reference == 0)
            reference = SetTimer(NULL, 0, 1500, CountReference);
    };
    driver.onTick = [&](Box &box) {
        if (referenceBeforeRefresh < 0) {
            referenceBeforeRefresh = g_referenceTicks;
            qt::Press(box.hwnd, IDOK);
        }
    };
    EXPECT_EQ(IDOK, driver.Run());
    KillTimer(NULL, reference);

    ASSERT_NE(0u, reference);
    ASSERT_FALSE(driver.timedOut());
    EXPECT_GE(referenceBeforeRefresh, 1) << "refreshed sooner than 1500 ms after opening";
    EXPECT_LE(referenceBeforeRefresh, 2) << "refreshed 4500 ms or more after opening";
}

TEST_F(AboutBox, DiskLineFollowsCurrentDirectoryToAnotherDriveAtNextTick)
{
    FreshDrive drive;
    ASSERT_TRUE(drive.mapped());
    ASSERT_TRUE(SetCurrentDirectoryA(tree.root().c_str()));
    const char first = tree.root()[0];
    ASSERT_NE(first, drive.letter());

    qt::AboutDriver driver;
    driver.close = 0;
    bool moved = false, closing = false;
    size_t ticksAtMove = 0;
    // Once the box shows, the current directory moves to the other drive;
    // the box is closed when its line shows that drive.
    driver.onShown = [&](Box &box) {
        moved = true;
        ticksAtMove = box.ticks.size();
        if (!SetCurrentDirectoryA(drive.root().c_str())) {
            ADD_FAILURE() << "cannot change to " << drive.root() << ": " << GetLastError();
            closing = true;
            qt::Press(box.hwnd, IDCANCEL);
        }
    };
    driver.onRefresh = [&](Box &box) {
        char shown = 0;
        std::string number;
        if (moved && !closing && ParseDiskLine(box.disk.back(), &shown, &number) && shown == drive.letter()) {
            closing = true;
            qt::Press(box.hwnd, IDOK);
        }
    };
    EXPECT_EQ(IDOK, driver.Run());
    ASSERT_FALSE(driver.timedOut());
    ASSERT_EQ(1u, driver.boxes.size());
    const Box &box = driver.last();

    size_t changed = 0;
    for (; changed < box.disk.size(); changed++) {
        char shown = 0;
        std::string number;
        ASSERT_TRUE(ParseDiskLine(box.disk[changed], &shown, &number)) << box.disk[changed];
        if (shown != first) {
            EXPECT_EQ(drive.letter(), shown);
            EXPECT_NE("0", number) << "the mapped folder's drive has room";
            break;
        }
    }
    ASSERT_LT(changed, box.disk.size());
    ASSERT_GT(changed, 0u) << "the first fill already showed the other drive";
    EXPECT_GT(box.diskAfterTicks[changed], ticksAtMove) << "the line changed without a tick";
}

// Leaves a stack region full of non-zero bytes where the next call at the
// same depth keeps its locals.
__attribute__((noinline)) void DirtyStack()
{
    volatile unsigned char junk[8192];
    for (size_t i = 0; i < sizeof junk; i++)
        junk[i] = 0xA5;
}

__attribute__((noinline)) void UpdateOnDirtyStack(HWND box)
{
    DirtyStack();
    UpdateSystemStatus(box);
}

TEST_F(AboutBox, FailedQueryShowsZeroAfterTheDriveCharacter)
{
    // The current directory stays on a drive letter that no longer leads
    // anywhere, so that GetDiskFreeSpaceA fails for its root.
    FreshDrive drive;
    ASSERT_TRUE(drive.mapped());
    ASSERT_TRUE(SetCurrentDirectoryA(drive.root().c_str()));
    ASSERT_TRUE(drive.Cut());
    DWORD sectors, bytes, freeClusters, total;
    ASSERT_FALSE(GetDiskFreeSpaceA(drive.root().c_str(), &sectors, &bytes, &freeClusters, &total))
        << "the drive still answers after its removal";
    char directory[MAX_PATH] = "";
    GetCurrentDirectoryA(MAX_PATH, directory);
    ASSERT_EQ(drive.letter(), directory[0]) << directory;
    const std::string expected = std::string("Available space on drive ") + drive.letter() + ": 0 KBytes";

    qt::AboutDriver driver;
    driver.close = 0;
    std::string afterDirtyStack;
    driver.onShown = [&](Box &box) {
        HWND hwnd = box.hwnd;
        driver.Later([&, hwnd] {
            UpdateOnDirtyStack(hwnd);
            afterDirtyStack = qt::ItemText(hwnd, IDC_DISKFREE);
            qt::Press(hwnd, IDOK);
        });
    };
    EXPECT_EQ(IDOK, driver.Run());
    ASSERT_FALSE(driver.timedOut());
    ASSERT_EQ(1u, driver.boxes.size());
    EXPECT_EQ(expected, driver.last().diskAtShow);
    EXPECT_EQ(expected, afterDirtyStack);
}

// The free-space line says so when the current directory cannot be read
// into a buffer of MAX_PATH: GetCurrentDirectoryA fails for a directory
// longer than that (set through the wide call with a \\?\ path), and asks
// for a larger buffer, leaving it untouched, when the directory's ANSI form
// alone is too long (two bytes a character in code page 932; the row runs
// in the suite's cp932 pass). Refreshes say the same.
enum class Unreadable { LongerThanMaxPath, AnsiFormLongerThanMaxPath };

struct UnknownCase {
    const char *name;
    Unreadable unreadable;
};

void PrintTo(const UnknownCase &c, std::ostream *out)
{
    *out << c.name;
}

class AboutUnknown : public AboutBox, public ::testing::WithParamInterface<UnknownCase> {
protected:
    void TearDown() override
    {
        // Out of the chain, then the chain removed deepest first: its paths
        // are too long for the tree's own removal.
        SetCurrentDirectoryA(tree.root().c_str());
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            RemoveDirectoryW(it->c_str());
    }
    std::vector<std::wstring> made;
};

TEST_P(AboutUnknown, FreeSpaceLineSaysUnknown)
{
    const UnknownCase &c = GetParam();
    std::wstring name;
    size_t plainLength = 0;
    if (c.unreadable == Unreadable::LongerThanMaxPath) {
        name = std::wstring(40, L'd');
        plainLength = MAX_PATH + 20;
    } else {
        CPINFO info = {};
        GetCPInfo(CP_ACP, &info);
        if (info.MaxCharSize < 2)
            GTEST_SKIP() << "code page " << GetACP() << " has one byte a character; the row runs as cp932.*";
        name = std::wstring(40, (wchar_t)0x65E5); // two bytes each in code page 932
        plainLength = 200;
    }
    std::wstring path = L"\\\\?\\" + qt::FromAnsi(tree.root());
    while (path.size() - 4 < plainLength) {
        path += L"\\" + name;
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), NULL)) << "cannot make a folder " << path.size() << " long: "
                                                           << GetLastError();
        made.push_back(path);
    }
    ASSERT_LT(path.size() - 4, (size_t)MAX_PATH + 60);
    ASSERT_TRUE(SetCurrentDirectoryW(path.c_str())) << GetLastError();
    char directory[MAX_PATH] = "";
    DWORD length = GetCurrentDirectoryA(MAX_PATH, directory);
    ASSERT_TRUE(length == 0 || length >= MAX_PATH) << "the directory reads as " << directory;
    if (c.unreadable == Unreadable::AnsiFormLongerThanMaxPath) {
        ASSERT_LT(path.size() - 4, (size_t)MAX_PATH) << "the wide form alone is too long";
        ASSERT_GE(length, (DWORD)MAX_PATH) << "the ANSI call failed instead of asking for more room";
    }

    qt::AboutDriver driver;
    driver.close = 0;
    driver.onRefresh = [&](Box &box) {
        if (box.disk.size() == 2)
            qt::Press(box.hwnd, IDOK);
    };
    EXPECT_EQ(IDOK, driver.Run());

    ASSERT_FALSE(driver.timedOut());
    ASSERT_EQ(1u, driver.boxes.size());
    const Box &box = driver.last();
    EXPECT_EQ("Available space: unknown", box.diskAtShow);
    ASSERT_EQ(2u, box.disk.size());
    EXPECT_EQ("Available space: unknown", box.disk[1]) << "after a refresh";
    static const std::regex memoryForm("^Memory in use:  (0|[1-9][0-9]?|100)%$");
    EXPECT_TRUE(std::regex_match(box.memoryAtShow, memoryForm)) << box.memoryAtShow;
}

INSTANTIATE_TEST_SUITE_P(Directories, AboutUnknown,
                         ::testing::Values(UnknownCase{"LongerThanMaxPath", Unreadable::LongerThanMaxPath},
                                           UnknownCase{"AnsiFormLongerThanMaxPath",
                                                       Unreadable::AnsiFormLongerThanMaxPath}),
                         [](const ::testing::TestParamInfo<UnknownCase> &info) { return info.param.name; });

// Digit grouping and the kilobyte count, as plain functions.

struct Grouping {
    unsigned long long value;
    char separator;
    const char *text;
};

const Grouping kGroupings[] = {
    {0, ',', "0"},
    {7, ',', "7"},
    {999, ',', "999"},
    {1000, ',', "1,000"},
    {12345, ',', "12,345"},
    {999999, ',', "999,999"},
    {1000000, ',', "1,000,000"},
    {1234567890, '.', "1.234.567.890"},
    {10000000000000000000ull, ',', "10,000,000,000,000,000,000"},
    {18446744073709551615ull, ',', "18,446,744,073,709,551,615"},
};

TEST(AboutFormat, FormatThousandsGroupsByThreeFromTheRight)
{
    // Messages name the row (not SCOPED_TRACE, whose per-thread stack makes
    // the program crash now and then at exit under Wine).
    for (const Grouping &row : kGroupings) {
        // A 32-character buffer with a guard byte on either side.
        char guarded[34];
        memset(guarded, '#', sizeof guarded);
        char *output = guarded + 1;
        FormatThousands(row.value, output, row.separator);
        size_t length = strlen(row.text);
        ASSERT_EQ('\0', output[length]) << row.text << ": the null is not right after the digits";
        EXPECT_EQ(std::string(row.text), std::string(output, length));
        EXPECT_EQ('#', guarded[0]) << row.text << ": written before the buffer";
        for (size_t i = length + 1; i < sizeof guarded - 1; i++)
            ASSERT_EQ('#', output[i]) << row.text << ": written past the null at " << i;
    }
}

struct FreeSpace {
    DWORD sectorsPerCluster, bytesPerSector, freeClusters;
    unsigned long long kilobytes;
};

const FreeSpace kFreeSpaces[] = {
    {8, 512, 1572864, 6291456},               // 6 x 2^30 bytes
    {65536, 65536, 1, 4194304},               // the first two alone reach 2^32
    {64, 4096, 0xFFFFFFFF, 1099511627520ull}, // all three at large values
    {1, 512, 3, 1},                           // 1536 bytes: whole kilobytes only
    {1, 1023, 1, 0},
    {0, 0, 0, 0},                             // what a failed query leaves
};

TEST(AboutFormat, FreeKilobytesUses64BitProduct)
{
    for (const FreeSpace &row : kFreeSpaces) {
        EXPECT_EQ(row.kilobytes, FreeKilobytes(row.sectorsPerCluster, row.bytesPerSector, row.freeClusters))
            << row.sectorsPerCluster << " x " << row.bytesPerSector << " x " << row.freeClusters;
    }
    char number[32];
    FormatThousands(FreeKilobytes(8, 512, 1572864), number, ',');
    EXPECT_STREQ("6,291,456", number);
}

} // namespace

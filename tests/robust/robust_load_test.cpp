// One scan through the real scan dialog over 200,000 files, 10,000 of them
// shortcuts (100 dead), to its end: every file shown once, the dead ones
// asked about and deleted on Yes, nothing else changed, and memory flat.
// Flat: the working set and the private bytes measured from the status line
// after a tenth of the files and after the last one differ by less than a
// bound that does not depend on the number of files.

#include "scan/scan.h"
#include "support/fixtures.h"
#include "support/scan_driver.h"
#include "support/wine_host.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <psapi.h>

#include <algorithm>
#include <cstdlib>

namespace {

const int kTop = 20, kSub = 10, kPerFolder = 1000;
const int kFiles = kTop * kSub * kPerFolder;
const int kLinkEvery = 20;  // 10,000 shortcuts
const int kDeadEvery = 100; // 100 of them dead
// Growth allowed between the two measurements: a few pages of the heap,
// far less than one byte for every file walked after the first tenth.
const uint64_t kFlatBound = 4u << 20;

struct Memory {
    uint64_t workingSet, privateBytes;
};

Memory Measure()
{
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), (PROCESS_MEMORY_COUNTERS *)&counters, sizeof counters);
    // The commit charge is the private bytes; Wine fills only this form.
    return {counters.WorkingSetSize, std::max<uint64_t>(counters.PrivateUsage, counters.PagefileUsage)};
}

uint64_t Difference(uint64_t a, uint64_t b)
{
    return a > b ? a - b : b - a;
}

TEST(Load, TwoHundredThousandFilesToTheEndWithFlatMemory)
{
    qt::ComScope com;
    qt::TempTree tree("robust-load");
    std::string root = tree.Path("walk");
    std::string live = tree.Path("live.lnk"), dead = tree.Path("dead.lnk");
    ASSERT_EQ(S_OK, qt::WriteShortcut(live, tree.File("t.txt", "live target")));
    ASSERT_EQ(S_OK, qt::WriteShortcut(dead, tree.File("gone.txt")));
    DeleteFileA(tree.Path("gone.txt").c_str());

    DWORD started = GetTickCount();
    char numbers[128];
    snprintf(numbers, sizeof numbers, " %d %d %d %d %d", kTop, kSub, kPerFolder, kLinkEvery, kDeadEvery);
    qt::HostShellResult laid = qt::RunHostShell(
        qt::ShellQuote(ROBUST_PYTHON_UNIX) + " " +
            qt::ShellQuote(std::string(ROBUST_SOURCE_UNIX_DIR) + "/maketree.py") + " " +
            qt::ShellQuote(qt::UnixPath(root)) + " " + qt::ShellQuote(qt::UnixPath(live)) + " " +
            qt::ShellQuote(qt::UnixPath(dead)) + numbers,
        180000);
    ASSERT_EQ(0, laid.status) << laid.output;
    struct RemoveFromUnixSide {
        std::string root;
        ~RemoveFromUnixSide()
        {
            qt::RunHostShell("rm -rf " + qt::ShellQuote(qt::UnixPath(root)), 180000);
        }
    } cleanup{root};

    DWORD generated = GetTickCount();
    rt::Snapshot before = rt::TakeSnapshot(root);
    ASSERT_EQ((size_t)kFiles, rt::FileCount(before));
    DWORD snapped = GetTickCount();

    // Each file's number from its name, so that "shown once" needs no set
    // that grows with the walk.
    std::vector<uint8_t> seen(kFiles, 0);
    size_t strays = 0;
    std::vector<std::pair<size_t, Memory>> samples;
    qt::ScanDriver driver(IDOK, 30 * 60 * 1000);
    driver.record = false;
    driver.onShow = [&](qt::ScanDriver::Dialog &dialog, const std::string &shown) {
        size_t k = dialog.shownCount;
        const char *text = shown.c_str();
        const char *name = strrchr(text, '\\');
        char *end = NULL;
        unsigned long number = name ? strtoul(name + 2, &end, 10) : 0;
        if (name && end == name + 9 && number < (unsigned long)kFiles)
            seen[number]++;
        else
            strays++;
        if (k % 10000 == 0 || k == (size_t)kFiles)
            samples.push_back({k, Measure()});
    };
    size_t asked = 0;
    std::vector<std::string> confirmed;
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        std::string target, shortcut;
        EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut));
        asked++;
        confirmed.push_back(shortcut);
        return IDYES;
    });
    qt::OwnerWindow owner;
    EXPECT_EQ(IDOK, driver.Run({root}, owner.hwnd()));
    EXPECT_FALSE(driver.timedOut());
    DWORD walkedAt = GetTickCount();

    ASSERT_EQ(1u, driver.dialogs.size());
    EXPECT_EQ((size_t)kFiles, driver.last().shownCount);
    EXPECT_EQ(0u, driver.last().shownWithStartEnabled) << "files shown while Start was enabled";
    EXPECT_EQ(0u, strays);
    size_t missed = std::count(seen.begin(), seen.end(), 0);
    size_t twice = kFiles - missed - std::count(seen.begin(), seen.end(), 1);
    EXPECT_EQ(0u, missed);
    EXPECT_EQ(0u, twice);
    EXPECT_EQ((size_t)(kFiles / kLinkEvery / kDeadEvery), asked);

    rt::Snapshot expected = before;
    for (const std::string &path : confirmed) {
        EXPECT_NE(std::string::npos, path.find("\\d")) << "a live shortcut was asked about: " << path;
        rt::Forget(expected, rt::Relative(root, path));
    }
    rt::Snapshot after = rt::TakeSnapshot(root);
    bool same = rt::SameTree(expected, after);
    EXPECT_TRUE(rt::SameTree(expected, after));

    // After a tenth of the files (the heap and the caches have grown to
    // their working size by then) and after the last one.
    auto tenthSample = std::find_if(samples.begin(), samples.end(),
                                    [](const std::pair<size_t, Memory> &s) { return s.first == kFiles / 10; });
    ASSERT_NE(samples.end(), tenthSample);
    ASSERT_EQ((size_t)kFiles, samples.back().first);
    const Memory &tenth = tenthSample->second;
    const Memory &last = samples.back().second;
    EXPECT_LT(Difference(tenth.privateBytes, last.privateBytes), kFlatBound);
    EXPECT_LT(Difference(tenth.workingSet, last.workingSet), kFlatBound);

    uint64_t lowest = tenth.privateBytes, highest = lowest;
    for (auto sample = tenthSample; sample != samples.end(); ++sample) {
        lowest = std::min(lowest, sample->second.privateBytes);
        highest = std::max(highest, sample->second.privateBytes);
    }
    char text[512];
    snprintf(text, sizeof text,
             "files %d, shortcuts %d, boxes %u (all Yes), unintended changes %u; private bytes "
             "at 10%% %llu KiB, at 100%% %llu KiB, range from 10%% on %llu KiB; working set at "
             "10%% %llu KiB, at 100%% %llu KiB; made in %lu ms, snapshot %lu ms, walk %lu ms",
             kFiles, kFiles / kLinkEvery, (unsigned)asked, (unsigned)(same ? 0 : 1),
             (unsigned long long)tenth.privateBytes >> 10, (unsigned long long)last.privateBytes >> 10,
             (unsigned long long)(highest - lowest) >> 10, (unsigned long long)tenth.workingSet >> 10,
             (unsigned long long)last.workingSet >> 10, (unsigned long)(generated - started),
             (unsigned long)(snapped - generated), (unsigned long)(walkedAt - snapped));
    rt::Figure("load", text);
}

} // namespace

// Damaged shortcut files, generated from a fixed seed: random bytes, real
// shortcuts cut at every length, real shortcuts with bytes flipped, a valid
// header followed by wild sizes and offsets, empty and huge files. The walk
// must not crash, must show no box for a file that cannot be read as a
// shortcut, and must leave every file in place except those whose box was
// answered Yes.
//
// The files go through the shell's own shortcut object, and under Wine that
// object itself crashes on a few of them (it reads past its own buffers).
// Those are found first by probe processes that run the product's read of
// each file (this program started with --probe); they are set aside and
// counted as the platform's, and the walk must survive all the others.

#include "scan/scan.h"
#include "support/fixtures.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <cstring>
#include <map>
#include <set>

namespace {

// What the shell's own shortcut object makes of a file, read apart from the
// walk: whether it loads, and the target it then names.
struct Reading {
    bool loads = false;
    std::string target;
};

Reading ReadAsShortcut(const std::string &path)
{
    Reading reading;
    IShellLinkA *link = NULL;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                (void **)&link)))
        return reading;
    IPersistFile *file = NULL;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, (void **)&file))) {
        WCHAR wide[MAX_PATH];
        MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH);
        if (SUCCEEDED(file->Load(wide, STGM_READ))) {
            reading.loads = true;
            // Room to spare: a damaged file may name a target of any length.
            char target[4 * MAX_PATH] = "";
            WIN32_FIND_DATAA found;
            link->GetPath(target, sizeof target - 1, &found, SLGP_SHORTPATH);
            reading.target = target;
        }
        file->Release();
    }
    link->Release();
    return reading;
}

void Put32(std::string &bytes, size_t at, uint32_t value)
{
    if (bytes.size() < at + 4)
        bytes.resize(at + 4, '\0');
    memcpy(&bytes[at], &value, 4);
}

void Put16(std::string &bytes, size_t at, uint16_t value)
{
    if (bytes.size() < at + 2)
        bytes.resize(at + 2, '\0');
    memcpy(&bytes[at], &value, 2);
}

// Shortcut header flags and the offsets of a shell link's header.
const uint32_t kHasIdList = 0x1;
const uint32_t kHasLinkInfo = 0x2;
const uint32_t kHasName = 0x4;
const uint32_t kHasRelativePath = 0x8;
const uint32_t kHasWorkingDir = 0x10;
const uint32_t kHasArguments = 0x20;
const uint32_t kHasIconLocation = 0x40;
const uint32_t kIsUnicode = 0x80;
const uint32_t kHasExpString = 0x200;
const size_t kHeaderSize = 0x4C;
const size_t kFlagsAt = 0x14;

// Probe mode: reads the listed files from index `start` on through the
// product's own GetShortcutTarget, noting each index in the progress file
// before its read, and "done" at the end.
int Probe(const char *listFile, const char *progressFile, size_t start)
{
    qt::ComScope com;
    std::string list = rt::ReadBytes(listFile);
    std::vector<std::string> paths;
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find('\n', at);
        paths.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    HANDLE progress = CreateFileA(progressFile, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
    if (progress == INVALID_HANDLE_VALUE)
        return 2;
    auto note = [&](const std::string &text) {
        DWORD written = 0;
        WriteFile(progress, text.data(), (DWORD)text.size(), &written, NULL);
    };
    for (size_t i = start; i < paths.size(); i++) {
        note(std::to_string(i) + "\n");
        char target[MAX_PATH];
        GetShortcutTarget(NULL, paths[i].c_str(), target);
    }
    note("done\n");
    CloseHandle(progress);
    return 0;
}

// Files whose read ends the process, by index, with the crash report.
std::map<size_t, std::string> FindCrashingFiles(const std::string &scratch,
                                                const std::vector<std::string> &paths)
{
    std::map<size_t, std::string> crashes;
    std::string list;
    for (const std::string &path : paths)
        list += path + "\n";
    std::string listFile = scratch + "\\probe-list.txt";
    std::string progressFile = scratch + "\\probe-progress.txt";
    std::string errorFile = scratch + "\\probe-stderr.txt";
    EXPECT_TRUE(rt::WriteBytes(listFile, list));
    DeleteFileA(progressFile.c_str());

    char program[MAX_PATH];
    GetModuleFileNameA(NULL, program, MAX_PATH);
    size_t start = 0;
    while (start < paths.size()) {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
        HANDLE errors = CreateFileA(errorFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        std::string line = "\"" + std::string(program) + "\" --probe \"" + listFile + "\" \"" +
                           progressFile + "\" " + std::to_string(start);
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = errors;
        startup.hStdError = errors;
        PROCESS_INFORMATION process = {};
        BOOL started = CreateProcessA(program, &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup,
                                      &process);
        CloseHandle(errors);
        if (!started) {
            ADD_FAILURE() << "cannot start the probe: " << GetLastError();
            break;
        }
        DWORD waited = WaitForSingleObject(process.hProcess, 300000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        if (waited != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the probe did not end";
            break;
        }
        std::string progress = rt::ReadBytes(progressFile);
        if (progress.size() >= 5 && progress.compare(progress.size() - 5, 5, "done\n") == 0)
            break;
        size_t lineStart = progress.find_last_of('\n', progress.size() >= 2 ? progress.size() - 2 : 0);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        size_t crashed = (size_t)strtoul(progress.c_str() + lineStart, NULL, 10);
        if (progress.empty() || crashed < start) {
            ADD_FAILURE() << "the probe ended without progress";
            break;
        }
        std::string report = rt::ReadBytes(errorFile);
        size_t crash = report.find("CRASH:");
        crashes[crashed] = crash == std::string::npos ? report : report.substr(crash, report.find('\n', crash) - crash);
        start = crashed + 1;
    }
    DeleteFileA(listFile.c_str());
    DeleteFileA(progressFile.c_str());
    DeleteFileA(errorFile.c_str());
    return crashes;
}

class DamagedShortcuts : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_cancelScan = 0;
        liveTarget = tree.File("target.txt", "the target");
        std::string gone = tree.File("gone.txt");
        liveLink = RealLink("live.lnk", liveTarget);
        deadLink = RealLink("dead.lnk", gone);
        DeleteFileA(gone.c_str());
        ASSERT_GE(liveLink.size(), kHeaderSize);
        ASSERT_GE(deadLink.size(), kHeaderSize);
        walked = tree.Dir("walk");
        folder = tree.Dir("walk\\damaged");
        quarantine = tree.Dir("quarantine");
    }

    std::string RealLink(const std::string &name, const std::string &target)
    {
        std::string path = tree.Path("real-" + name);
        EXPECT_EQ(S_OK, qt::WriteShortcut(path, target));
        std::string bytes = rt::ReadBytes(path);
        DeleteFileA(path.c_str());
        return bytes;
    }

    // Adds one damaged file under damaged\ and returns its path.
    std::string Add(const std::string &bytes, const char *extension = "lnk")
    {
        char name[64];
        snprintf(name, sizeof name, "%05u.%s", (unsigned)files.size(), extension);
        std::string path = folder + "\\" + name;
        EXPECT_TRUE(rt::WriteBytes(path, bytes)) << path;
        files.push_back(path);
        return path;
    }

    // Walks the whole tree once, answering each box Yes or No by a fixed
    // rule, and checks every promise of the scenario.
    void WalkAndCheck(const char *scenario)
    {
        // The files that crash the platform's own object are set aside.
        std::map<size_t, std::string> crashes = FindCrashingFiles(tree.root(), files);
        std::string ownModule;
        {
            char program[MAX_PATH];
            GetModuleFileNameA(NULL, program, MAX_PATH);
            ownModule = program;
        }
        std::string firstCrash;
        std::vector<std::string> survivors;
        for (size_t i = 0; i < files.size(); i++) {
            auto crash = crashes.find(i);
            if (crash == crashes.end()) {
                survivors.push_back(files[i]);
                continue;
            }
            // A crash in the program's own code (the product is linked into
            // it) is the product's fault; the platform's are only counted.
            EXPECT_EQ(std::string::npos, crash->second.find(ownModule))
                << files[i] << " crashes the product itself: " << crash->second;
            EXPECT_NE(std::string::npos, crash->second.find("CRASH:")) << crash->second;
            if (firstCrash.empty())
                firstCrash = crash->second;
            std::string aside = quarantine + files[i].substr(folder.size());
            EXPECT_TRUE(MoveFileA(files[i].c_str(), aside.c_str())) << files[i];
        }
        files = survivors;

        std::map<std::string, Reading> readings;
        size_t unreadable = 0;
        for (const std::string &path : files) {
            readings[path] = ReadAsShortcut(path);
            unreadable += readings[path].loads ? 0 : 1;
        }
        rt::Snapshot before = rt::TakeSnapshot(walked);

        std::set<std::string> confirmed;
        std::map<std::string, int> boxesPerFile;
        std::vector<std::string> strange;
        qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
            std::string target, shortcut;
            if (!rt::ParseWarning(box.text, &target, &shortcut)) {
                strange.push_back(box.text);
                return IDNO;
            }
            boxesPerFile[shortcut]++;
            int answer = (rt::Fnv1a(shortcut.data(), shortcut.size()) & 1) ? IDYES : IDNO;
            if (answer == IDYES)
                confirmed.insert(shortcut);
            return answer;
        });

        qt::StatusWindow window;
        int count = ScanFolder(window.hwnd(), walked.c_str(), 1);
        rt::Snapshot after = rt::TakeSnapshot(walked);

        EXPECT_TRUE(strange.empty()) << "a box of another form: " << strange.front();
        size_t links = files.size();
        for (const std::string &path : files)
            if (lstrcmpiA(path.c_str() + path.size() - 4, ".lnk") != 0)
                links--;
        EXPECT_EQ((int)links, count) << "every shortcut file is handed to the check once";
        std::set<std::string> shown(window.shown().begin(), window.shown().end());
        EXPECT_EQ(window.shown().size(), shown.size()) << "a path was shown twice";
        for (const std::string &path : files)
            EXPECT_EQ(1u, shown.count(path)) << path << " was not shown";

        for (const auto &item : boxesPerFile) {
            const std::string &shortcut = item.first;
            EXPECT_EQ(1, item.second) << "more than one box for " << shortcut;
            auto reading = readings.find(shortcut);
            ASSERT_NE(readings.end(), reading) << "a box for a file that is not in the set: " << shortcut;
            EXPECT_TRUE(reading->second.loads)
                << "a box for a file that cannot be read as a shortcut: " << shortcut;
        }

        rt::Snapshot expected = before;
        for (const std::string &path : confirmed)
            rt::Forget(expected, rt::Relative(walked, path));
        EXPECT_TRUE(rt::SameTree(expected, after));

        char text[512];
        snprintf(text, sizeof text,
                 "files %u, platform crashes set aside %u, walked %u, unreadable as shortcuts %u, "
                 "boxes %u, answered Yes %u, product crashes 0, unintended changes %u%s%s",
                 (unsigned)(files.size() + crashes.size()), (unsigned)crashes.size(),
                 (unsigned)files.size(), (unsigned)unreadable, (unsigned)boxesPerFile.size(),
                 (unsigned)confirmed.size(), (unsigned)(rt::SameTree(expected, after) ? 0 : 1),
                 firstCrash.empty() ? "" : "; first platform crash: ", firstCrash.c_str());
        rt::Figure(scenario, text);
    }

    qt::ComScope com;
    qt::TempTree tree{"robust-damaged"};
    std::string liveTarget, liveLink, deadLink, walked, folder, quarantine;
    std::vector<std::string> files;
};

TEST_F(DamagedShortcuts, RandomBytes)
{
    rt::Rng rng(0x5eed0001);
    // Plain noise of every small size, then noise behind the start of a real
    // header, so that the reader gets past its first test.
    for (int i = 0; i < 150; i++)
        Add(rng.Bytes(1 + rng.Below(2048)));
    for (int i = 0; i < 100; i++)
        Add(liveLink.substr(0, 20) + rng.Bytes(rng.Below(2048)));
    for (int i = 0; i < 50; i++) {
        std::string bytes = liveLink.substr(0, kHeaderSize) + rng.Bytes(rng.Below(4096));
        Put32(bytes, kFlagsAt, (uint32_t)rng.Next());
        Add(bytes);
    }
    // Files that are not named .lnk are never read as shortcuts.
    for (int i = 0; i < 10; i++)
        Add(rng.Bytes(200), i % 2 ? "lnkx" : "txt");
    WalkAndCheck("random bytes");
}

TEST_F(DamagedShortcuts, RealShortcutsCutAtEveryLength)
{
    for (size_t length = 0; length < liveLink.size(); length++)
        Add(liveLink.substr(0, length));
    for (size_t length = 0; length < deadLink.size(); length += 7)
        Add(deadLink.substr(0, length));
    WalkAndCheck("cut at every length");
}

TEST_F(DamagedShortcuts, RealShortcutsWithBytesFlipped)
{
#ifdef _WIN64
    // Wine's 64-bit shell link object crashes in its own SHELL32 on some of
    // these files, and a crash there outlives the probe's time; the 32-bit
    // run puts the same product code through them.
    GTEST_SKIP() << "Wine's 64-bit shell link object crashes on these files";
#endif
    rt::Rng rng(0x5eed0002);
    // Every byte of the header once, then 1 to 16 bytes anywhere.
    for (size_t at = 0; at < kHeaderSize; at++) {
        std::string bytes = liveLink;
        bytes[at] ^= (char)0xFF;
        Add(bytes);
    }
    for (int i = 0; i < 300; i++) {
        std::string bytes = i % 2 ? liveLink : deadLink;
        int flips = 1 << rng.Below(5);
        for (int f = 0; f < flips; f++)
            bytes[rng.Below((uint32_t)bytes.size())] ^= (char)(1 + rng.Below(255));
        Add(bytes);
    }
    WalkAndCheck("bytes flipped");
}

TEST_F(DamagedShortcuts, ValidHeaderWithWildSizesAndOffsets)
{
#ifdef _WIN64
    // Wine's 64-bit shell link object crashes in its own SHELL32 on some of
    // these files, and a crash there outlives the probe's time; the 32-bit
    // run puts the same product code through them.
    GTEST_SKIP() << "Wine's 64-bit shell link object crashes on these files";
#endif
    rt::Rng rng(0x5eed0003);
    const uint32_t wild[] = {0,          1,          2,          3,          4,
                             0x1B,       0x1C,       0x24,       0x7F,       0xFF,
                             0x100,      0x7FFF,     0x8000,     0xFFFF,     0x10000,
                             0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFE, 0xFFFFFFFF};
    auto pick = [&]() { return wild[rng.Below(sizeof wild / sizeof wild[0])]; };
    const std::string header = liveLink.substr(0, kHeaderSize);

    // An item list whose sizes claim more (or less) than there is.
    for (int i = 0; i < 60; i++) {
        std::string bytes = header;
        Put32(bytes, kFlagsAt, kHasIdList | (i % 3 ? kHasLinkInfo : 0));
        Put16(bytes, kHeaderSize, (uint16_t)pick());
        Put16(bytes, kHeaderSize + 2, (uint16_t)pick());
        bytes += rng.Bytes(rng.Below(600));
        Add(bytes);
    }
    // A location block whose size, header size and offsets point anywhere:
    // past the end, into the middle of a field, far beyond the file.
    for (int i = 0; i < 80; i++) {
        std::string bytes = header;
        Put32(bytes, kFlagsAt, kHasLinkInfo | (i % 2 ? kIsUnicode : 0));
        size_t at = kHeaderSize;
        std::string info(0x40 + rng.Below(300), '\0');
        for (size_t j = 0x24; j < info.size(); j++)
            info[j] = (char)('A' + rng.Below(26)); // text with no terminator
        Put32(info, 0, i < 20 ? (uint32_t)info.size() : pick());
        Put32(info, 4, i % 4 ? 0x1C : 0x24);
        Put32(info, 8, i % 5 ? 1 : pick());
        for (size_t field = 12; field < 36; field += 4)
            Put32(info, field, rng.Below(3) ? pick() : rng.Below((uint32_t)info.size() + 16));
        bytes.replace(at, std::string::npos, info);
        Add(bytes);
    }
    // Text fields whose counts claim thousands of characters.
    const uint32_t textFlags[] = {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments,
                                  kHasIconLocation};
    for (int i = 0; i < 50; i++) {
        std::string bytes = header;
        uint32_t flags = textFlags[i % 5] | (i % 2 ? kIsUnicode : 0) | (i % 7 == 0 ? 0x7C : 0);
        Put32(bytes, kFlagsAt, flags);
        size_t at = kHeaderSize;
        Put16(bytes, at, (uint16_t)pick());
        bytes += rng.Bytes(rng.Below(200));
        Add(bytes);
    }
    // Extra data blocks of every known kind with sizes that do not match,
    // among them an expandable target without a terminator.
    const uint32_t signatures[] = {0xA0000001, 0xA0000002, 0xA0000003, 0xA0000004, 0xA0000005,
                                   0xA0000006, 0xA0000007, 0xA0000008, 0xA0000009, 0xA000000A,
                                   0xA000000B, 0xA000000C};
    for (int i = 0; i < 72; i++) {
        std::string bytes = liveLink.substr(0, liveLink.size() - 4); // without the terminal block
        if (i % 3 == 0)
            Put32(bytes, kFlagsAt, (uint32_t)(kHasExpString | kHasLinkInfo | kHasIdList | kIsUnicode));
        size_t at = bytes.size();
        uint32_t size = i < 24 ? 0x314 : pick();
        Put32(bytes, at, size);
        Put32(bytes, at + 4, signatures[i % 12]);
        std::string body(i < 24 ? 0x314 - 8 : rng.Below(900), 'C');
        bytes += body;
        if (i % 2)
            Put32(bytes, bytes.size(), pick());
        Add(bytes);
    }
    WalkAndCheck("wild sizes and offsets");
}

TEST_F(DamagedShortcuts, EmptyAndHugeFiles)
{
    rt::Rng rng(0x5eed0004);
    const char *cases[] = {"lnk", "LNK", "Lnk", "lNk", "lnK"};
    for (const char *extension : cases)
        Add("", extension);
    const size_t huge = 16u << 20;
    Add(std::string(huge, '\0'));
    Add(std::string(huge, '\xFF'));
    Add(liveLink + rng.Bytes(huge));
    std::string wide = liveLink.substr(0, kHeaderSize);
    Put32(wide, kFlagsAt, kHasIdList | kHasLinkInfo);
    Put16(wide, kHeaderSize, 0xFFFF);
    Add(wide + std::string(huge, 'A'));
    std::string endless = liveLink.substr(0, kHeaderSize);
    Put32(endless, kFlagsAt, kHasName | kIsUnicode);
    Put16(endless, kHeaderSize, 0xFFFF);
    Add(endless + std::string(huge, 'B'));
    WalkAndCheck("empty and huge");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "--probe") == 0)
        return Probe(argv[2], argv[3], (size_t)strtoul(argv[4], NULL, 10));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

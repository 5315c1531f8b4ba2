// Damaged shortcut files, generated from a fixed seed: random bytes, real
// shortcuts cut at every length, real shortcuts with bytes flipped, a valid
// header followed by wild sizes and offsets, empty and huge files. The walk
// must not crash, must show no box for a file that cannot be read as a
// shortcut, and must leave every file in place except those whose box was
// answered Yes.
//
// Every damaged file goes through the shell's own shortcut object, and
// under Wine that object itself crashes on some of them: it reads past its
// own buffers, and whether that faults depends on where the heap ends, so
// the same file may pass in one process and crash in the next. So the walk
// runs in a child process (this program with --walk) that logs every file
// it shows and every box it answers. When the child crashes, the crash is
// put down to the module it happened in: in the program itself (where the
// product is linked) it is the product's and fails the test; in the
// platform's modules the file being checked is set aside and the walk runs
// again. A survey (--survey) first reads every file through the product's
// GetShortcutTarget, for the figures.

#include "scan/scan.h"
#include "support/fixtures.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace {

// Whether the shell's own shortcut object loads a file, apart from the walk.
bool LoadsAsShortcut(const std::string &path)
{
    bool loads = false;
    IShellLinkA *link = NULL;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                (void **)&link)))
        return false;
    IPersistFile *file = NULL;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, (void **)&file))) {
        WCHAR wide[MAX_PATH];
        MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH);
        loads = SUCCEEDED(file->Load(wide, STGM_READ));
        file->Release();
    }
    link->Release();
    return loads;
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

// A log written line by line straight to the file, so that a crash loses
// nothing written before it.
class Log {
public:
    explicit Log(const char *path)
        : m_file(CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL))
    {
    }
    ~Log()
    {
        if (m_file != INVALID_HANDLE_VALUE)
            CloseHandle(m_file);
    }
    bool ok() const { return m_file != INVALID_HANDLE_VALUE; }
    void Line(const std::string &text)
    {
        std::string line = text + "\n";
        DWORD written = 0;
        WriteFile(m_file, line.data(), (DWORD)line.size(), &written, NULL);
    }

private:
    HANDLE m_file;
};

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break; // a line cut short by a crash
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The box rule, the same in every run: Yes or No by the shortcut's path.
int Answer(const std::string &shortcut)
{
    return (rt::Fnv1a(shortcut.data(), shortcut.size()) & 1) ? IDYES : IDNO;
}

// --survey LIST LOG START: reads the listed files from index START on
// through the product's GetShortcutTarget: "at I" before each read, then
// "read I LOADS HAS-TARGET".
int Survey(const char *listFile, const char *logFile, size_t start)
{
    qt::ComScope com;
    Log log(logFile);
    if (!log.ok())
        return 2;
    std::vector<std::string> paths = Lines(qt::ReadFileBytes(listFile));
    for (size_t i = start; i < paths.size(); i++) {
        log.Line("at " + std::to_string(i));
        char target[MAX_PATH];
        HRESULT hr = GetShortcutTarget(NULL, paths[i].c_str(), target);
        log.Line("read " + std::to_string(i) + " " + (SUCCEEDED(hr) ? "1" : "0") + " " +
                 (target[0] ? "1" : "0"));
    }
    log.Line("done");
    return 0;
}

// --walk FOLDER LOG: the walk over FOLDER: "show PATH" for every file shown,
// "box ANSWER LOADS PATH" for every box before it is answered, "end COUNT".
int WalkChild(const char *folder, const char *logFile)
{
    qt::ComScope com;
    Log log(logFile);
    if (!log.ok())
        return 2;
    qt::ScanScope scan;
    qt::StatusWindow window;
    window.onShow = [&](const std::string &text) { log.Line("show " + text); };
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        std::string target, shortcut;
        if (!qt::ParseWarning(box.text, &target, &shortcut)) {
            log.Line("strange " + box.text);
            return IDNO;
        }
        int answer = Answer(shortcut);
        log.Line(std::string("box ") + (answer == IDYES ? "yes " : "no ") +
                 (LoadsAsShortcut(shortcut) ? "1 " : "0 ") + shortcut);
        return answer;
    });
    int count = ScanFolder(window.hwnd(), folder, 1);
    log.Line("end " + std::to_string(count));
    return 0;
}

// Runs this program again with `arguments` and waits for it (bounded),
// keeping what it printed in `output`. Returns whether it ended; when it did
// not, the test fails with the end of the child's log `logFile`.
bool RunSelf(const std::string &arguments, const std::string &logFile, std::string *output,
             bool hangFails = true)
{
    char program[MAX_PATH];
    GetModuleFileNameA(NULL, program, MAX_PATH);
    std::string line = "\"" + std::string(program) + "\" " + arguments;
    qt::CapturedRun run = qt::RunCaptured(line, 240000);
    *output = run.output;
    if (!run.finished) {
        // Where it stood: the last lines of its log, and what it printed.
        std::string log = qt::ReadFileBytes(logFile);
        std::string report = line + " did not end\nits log ends with:\n" +
                             log.substr(log.size() > 1500 ? log.size() - 1500 : 0) +
                             "\nit printed:\n" +
                             run.output.substr(run.output.size() > 1500 ? run.output.size() - 1500 : 0);
        if (hangFails)
            ADD_FAILURE() << report;
        else
            printf("%s\n", report.c_str());
    }
    return run.finished;
}

std::string Quoted(const std::string &path)
{
    return "\"" + path + "\"";
}

// The crash report a child left in its output, or "".
std::string CrashReport(const std::string &output)
{
    size_t at = output.find("CRASH:");
    return at == std::string::npos ? std::string() : output.substr(at, output.find('\n', at) - at);
}

class DamagedShortcuts : public ::testing::Test {
protected:
    void SetUp() override
    {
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
        scratch = tree.Dir("scratch");
        char program[MAX_PATH];
        GetModuleFileNameA(NULL, program, MAX_PATH);
        ownModule = program;
    }

    std::string RealLink(const std::string &name, const std::string &target)
    {
        std::string path = tree.Path("real-" + name);
        EXPECT_EQ(S_OK, qt::WriteShortcut(path, target));
        std::string bytes = qt::ReadFileBytes(path);
        DeleteFileA(path.c_str());
        return bytes;
    }

    // Adds one damaged file under walk\damaged\ and returns its path.
    std::string Add(const std::string &bytes, const char *extension = "lnk")
    {
        char name[64];
        snprintf(name, sizeof name, "%05u.%s", (unsigned)files.size(), extension);
        std::string path = folder + "\\" + name;
        EXPECT_TRUE(rt::WriteBytes(path, bytes)) << path;
        files.push_back(path);
        return path;
    }

    // A crash of a child: the platform's, or (failing the test) the
    // product's own.
    void Attribute(const std::string &report, const std::string &file)
    {
        EXPECT_FALSE(report.empty()) << "a child ended without its log's end and without a crash report";
        EXPECT_EQ(std::string::npos, report.find(ownModule))
            << "the product itself crashed on " << file << ": " << report;
        if (firstCrash.empty())
            firstCrash = report;
    }

    // Reads every file through the product's read, in children that are
    // started again after each crash. Counts files that do not read as
    // shortcuts, and the platform's crashes.
    void Survey(size_t *unreadable, size_t *crashes)
    {
        std::string list;
        for (const std::string &path : files)
            list += path + "\n";
        std::string listFile = scratch + "\\survey-list.txt", logFile = scratch + "\\survey-log.txt";
        std::string output;
        ASSERT_TRUE(rt::WriteBytes(listFile, list));
        *unreadable = *crashes = 0;
        for (size_t start = 0; start < files.size();) {
            DeleteFileA(logFile.c_str());
            if (!RunSelf("--survey " + Quoted(listFile) + " " + Quoted(logFile) + " " +
                             std::to_string(start),
                         logFile, &output))
                return;
            std::vector<std::string> lines = Lines(qt::ReadFileBytes(logFile));
            size_t next = files.size();
            for (const std::string &line : lines) {
                unsigned index = 0, loads = 0, target = 0;
                if (sscanf(line.c_str(), "read %u %u %u", &index, &loads, &target) == 3)
                    *unreadable += (loads && target) ? 0 : 1;
                else if (sscanf(line.c_str(), "at %u", &index) == 1)
                    next = index;
            }
            if (!lines.empty() && lines.back() == "done")
                break;
            ASSERT_FALSE(lines.empty() || next < start) << "the survey made no progress";
            Attribute(CrashReport(output), files[next]);
            ++*crashes;
            start = next + 1;
        }
    }

    // Walks the whole tree in children, answering each box Yes or No by a
    // fixed rule, and checks every promise of the scenario.
    void WalkAndCheck(const char *scenario)
    {
        size_t unreadable = 0, surveyCrashes = 0;
#ifndef _WIN64
        Survey(&unreadable, &surveyCrashes);
#else
        // Wine's 64-bit shortcut object takes seconds over some of these
        // files; the survey is only for the figures, which the 32-bit run
        // gives.
        const bool surveyed = false;
#endif
        rt::Snapshot before = rt::TakeSnapshot(walked);

        std::string logFile = scratch + "\\walk-log.txt", output;
        std::set<std::string> confirmed, setAside, asked;
        std::vector<std::string> shown;
        size_t boxes = 0, runs = 0, hangs = 0;
        int count = -2;
        while (count == -2 && runs < 100) {
            runs++;
            DeleteFileA(logFile.c_str());
            // Wine's shortcut object has been seen to hang, now and then and
            // not again on the next run, inside the check of one of these
            // files (the 32-bit one, on a loaded machine). One such run is
            // run again; a second fails the test.
            bool ended = RunSelf("--walk " + Quoted(walked) + " " + Quoted(logFile), logFile,
                                 &output, hangs > 0);
            if (!ended && hangs++ > 0)
                return;
            shown.clear();
            std::set<std::string> boxedThisRun;
            for (const std::string &line : Lines(qt::ReadFileBytes(logFile))) {
                if (line.compare(0, 5, "show ") == 0) {
                    shown.push_back(line.substr(5));
                } else if (line.compare(0, 4, "box ") == 0) {
                    bool yes = line.compare(4, 4, "yes ") == 0;
                    size_t at = yes ? 8 : 7;
                    bool loads = line[at] == '1';
                    std::string shortcut = line.substr(at + 2);
                    boxes++;
                    asked.insert(shortcut);
                    EXPECT_TRUE(loads) << "a box for a file that cannot be read as a shortcut: " << shortcut;
                    EXPECT_TRUE(boxedThisRun.insert(shortcut).second) << "two boxes for " << shortcut;
                    EXPECT_FALSE(shown.empty() || shown.back() != shortcut)
                        << "a box for another file than the one being checked: " << shortcut;
                    if (yes)
                        confirmed.insert(shortcut);
                } else if (line.compare(0, 4, "end ") == 0) {
                    count = atoi(line.c_str() + 4);
                } else {
                    ADD_FAILURE() << "unexpected line in the walk's log: " << line;
                }
            }
            if (count != -2)
                break;
            // A hang: what it did is kept, and the walk runs again over the
            // same files.
            if (!ended)
                continue;
            // A crash: the file being checked is set aside, the walk runs
            // again over what is left.
            ASSERT_FALSE(shown.empty()) << "the walk crashed before it showed a file";
            Attribute(CrashReport(output), shown.back());
            setAside.insert(shown.back());
            std::string aside = quarantine + shown.back().substr(folder.size());
            ASSERT_TRUE(MoveFileA(shown.back().c_str(), aside.c_str())) << shown.back();
        }
        ASSERT_NE(-2, count) << "the walk never came to its end";
        rt::Snapshot after = rt::TakeSnapshot(walked);

        // The last run showed every file still there once, and handed every
        // shortcut among them to the check once.
        std::set<std::string> remaining, links;
        for (const std::string &path : files) {
            if (setAside.count(path))
                continue;
            bool gone = confirmed.count(path) && std::find(shown.begin(), shown.end(), path) == shown.end();
            if (gone)
                continue; // confirmed and deleted in a run that then crashed
            remaining.insert(path);
            if (lstrcmpiA(path.c_str() + path.size() - 4, ".lnk") == 0)
                links.insert(path);
        }
        std::set<std::string> shownSet(shown.begin(), shown.end());
        EXPECT_EQ(shown.size(), shownSet.size()) << "a path was shown twice";
        EXPECT_EQ(remaining, shownSet);
        EXPECT_EQ((int)links.size(), count) << "every shortcut file is handed to the check once";

        rt::Snapshot expected = before;
        for (const std::string &path : confirmed)
            rt::Forget(expected, rt::Relative(walked, path));
        for (const std::string &path : setAside)
            rt::Forget(expected, rt::Relative(walked, path));
        bool same = rt::SameTree(expected, after);
        EXPECT_TRUE(rt::SameTree(expected, after));

#ifndef _WIN64
        const bool surveyed = true;
#endif
        char surveyText[96] = "no survey in the 64-bit run";
        if (surveyed)
            snprintf(surveyText, sizeof surveyText, "not readable as shortcuts %u, platform crashes in "
                     "the survey %u", (unsigned)unreadable, (unsigned)surveyCrashes);
        char text[640];
        snprintf(text, sizeof text,
                 "files %u, %s; %u platform crashes over %u walk runs (files set aside), %u runs "
                 "hung and run again; boxes %u over the runs, for %u files, answered Yes %u, "
                 "product crashes 0, unintended changes %u%s%s",
                 (unsigned)files.size(), surveyText, (unsigned)setAside.size(), (unsigned)runs,
                 (unsigned)hangs, (unsigned)boxes, (unsigned)asked.size(),
                 (unsigned)confirmed.size(),
                 (unsigned)(same ? 0 : 1), firstCrash.empty() ? "" : "; first platform crash: ",
                 firstCrash.c_str());
        rt::Figure(scenario, text);
    }

    qt::ComScope com;
    qt::TempTree tree{"robust-damaged"};
    std::string liveTarget, liveLink, deadLink, walked, folder, quarantine, scratch, ownModule;
    std::string firstCrash;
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
    // A child's work is all in its log once that is complete: it ends at
    // once, rather than wait at exit for threads the platform may still be
    // starting.
    if (argc == 5 && strcmp(argv[1], "--survey") == 0)
        TerminateProcess(GetCurrentProcess(), Survey(argv[2], argv[3], (size_t)strtoul(argv[4], NULL, 10)));
    if (argc == 4 && strcmp(argv[1], "--walk") == 0)
        TerminateProcess(GetCurrentProcess(), WalkChild(argv[2], argv[3]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

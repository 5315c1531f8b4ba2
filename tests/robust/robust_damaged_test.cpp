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
// again. A child that stops making progress is stopped from outside and
// where its main thread stood is read (qt::ScanStack): inside the shell's
// shortcut object, called by the product's read of the shortcut, it is the
// platform's hang, and the file is set aside as for a crash; anywhere else
// (the product's own code, a box left unanswered) it fails the test, with
// that stack. No child runs twice over the same file.
//
// The answerer of the walk's boxes runs inside the thread's window hook, so
// it only records the path and the answer. Whether a file with a box loads
// as a shortcut is asked afterwards, in a child of its own (--loads), over a
// copy of the file as it was made. A survey (--survey) first reads every
// file through the product's GetShortcutTarget, for the figures.

#include "scan/scan.h"
#include "support/crash_report.h"
#include "support/fixtures.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <thread>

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

// How long a child may go without a new line in its log before it is
// stopped: a file takes milliseconds, seconds at most on a loaded machine.
const DWORD kStillBound = 90000;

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

// What every child does first, with COM entered: one shortcut object made
// and released, so that the platform's modules it needs are loaded, and the
// crash report's table of modules taken with them.
void PrepareChild()
{
    IShellLinkA *link = NULL;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                   (void **)&link)))
        link->Release();
    qt::NoteModules();
}

// --survey LIST LOG START and --loads LIST LOG START: read the listed files
// from index START on, "at I" before each and "done" after the last. The
// survey reads through the product's GetShortcutTarget, "read I LOADS
// HAS-TARGET"; the load check through the shell's object alone, "loads I
// LOADS".
int ReadList(bool survey, const char *listFile, const char *logFile, size_t start)
{
    qt::ComScope com;
    Log log(logFile);
    if (!log.ok())
        return 2;
    PrepareChild();
    std::vector<std::string> paths = Lines(qt::ReadFileBytes(listFile));
    for (size_t i = start; i < paths.size(); i++) {
        log.Line("at " + std::to_string(i));
        if (survey) {
            char target[MAX_PATH];
            HRESULT hr = GetShortcutTarget(NULL, paths[i].c_str(), target);
            log.Line("read " + std::to_string(i) + " " + (SUCCEEDED(hr) ? "1" : "0") + " " +
                     (target[0] ? "1" : "0"));
        } else {
            log.Line("loads " + std::to_string(i) + (LoadsAsShortcut(paths[i]) ? " 1" : " 0"));
        }
    }
    log.Line("done");
    return 0;
}

// --walk FOLDER LOG: the walk over FOLDER: "show PATH" for every file shown,
// "box yes PATH" or "box no PATH" for every box before it is answered, "end
// COUNT".
int WalkChild(const char *folder, const char *logFile)
{
    qt::ComScope com;
    Log log(logFile);
    if (!log.ok())
        return 2;
    PrepareChild();
    qt::ScanScope scan;
    qt::StatusWindow window;
    window.onShow = [&](const std::string &text) { log.Line("show " + text); };
    // Inside the hook: only the record. A fault here would not even end the
    // child (Wine's callback dispatcher drops it, and the box then waits for
    // an answer that never comes), so nothing that reads the damaged file.
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        std::string target, shortcut;
        if (!qt::ParseWarning(box.text, &target, &shortcut)) {
            log.Line("strange " + box.text);
            return IDNO;
        }
        int answer = Answer(shortcut);
        log.Line(std::string("box ") + (answer == IDYES ? "yes " : "no ") + shortcut);
        return answer;
    });
    int count = ScanFolder(window.hwnd(), folder, 1);
    log.Line("end " + std::to_string(count));
    return 0;
}

// --crash-with-locks-held LOG: faults in its own code while another thread
// holds the process heap's lock and the loader lock, as a fault inside the
// heap or the loader leaves them. Logs "locked" first.
int CrashWithLocksHeld(const char *logFile)
{
    Log log(logFile);
    HANDLE locked = CreateEventA(NULL, TRUE, FALSE, NULL);
    std::thread holder([locked] {
        typedef LONG(NTAPI * LockLoader)(ULONG, ULONG *, ULONG_PTR *);
        LockLoader lockLoader =
            (LockLoader)(void *)GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrLockLoaderLock");
        ULONG_PTR cookie = 0;
        HeapLock(GetProcessHeap());
        if (lockLoader != NULL)
            lockLoader(0, NULL, &cookie);
        SetEvent(locked);
        Sleep(INFINITE);
    });
    holder.detach();
    WaitForSingleObject(locked, INFINITE);
    log.Line("locked");
    static volatile uintptr_t nowhere = 0x10;
    return *(volatile int *)nowhere;
}

// Three children that never end, each at a place of its own, for the record
// of where a child stood. Each logs "ready" just before it gets there.
// --still-in-shortcut-object PIPE LOG: the product's read of a shortcut
// whose file is a pipe that never gives a byte: the shell's object waits in
// its Load.
int StillInShortcutObject(const char *pipe, const char *logFile)
{
    qt::ComScope com;
    Log log(logFile);
    char target[MAX_PATH];
    log.Line("ready");
    GetShortcutTarget(NULL, pipe, target);
    return 0;
}

// --still-in-own-code LOG: a loop in the program's own code.
__attribute__((noinline)) int SpinForever(volatile unsigned *counter)
{
    for (;;)
        ++*counter;
}

int StillInOwnCode(const char *logFile)
{
    Log log(logFile);
    log.Line("ready");
    volatile unsigned counter = 0;
    return SpinForever(&counter);
}

// --still-in-a-box SHORTCUT LOG: the product's check of a dead shortcut
// with nobody to answer its box.
int StillInABox(const char *shortcut, const char *logFile)
{
    qt::ComScope com;
    Log log(logFile);
    log.Line("ready");
    CheckShortcut(NULL, shortcut);
    return 0;
}

std::string FileName(const std::string &path)
{
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameFileName(const std::string &a, const std::string &b)
{
    return lstrcmpiA(FileName(a).c_str(), FileName(b).c_str()) == 0;
}

// The file name of the module that serves the shell's shortcut object, from
// its class registration ("shell32.dll" under Wine).
std::string ShortcutObjectModule()
{
    char value[MAX_PATH] = "";
    LONG size = sizeof value;
    if (RegQueryValueA(HKEY_CLASSES_ROOT, "CLSID\\{00021401-0000-0000-C000-000000000046}\\InprocServer32",
                       value, &size) != ERROR_SUCCESS)
        return std::string();
    char expanded[MAX_PATH] = "";
    ExpandEnvironmentStringsA(value, expanded, MAX_PATH);
    return FileName(expanded);
}

// Where a child that did not end stood, from its main thread's stack.
enum class Stood {
    kInShortcutObject, // inside the shell's shortcut object, called by the product's read
    kInOwnCode,        // in the program's own code (the product's, or the test's)
    kElsewhere,        // anywhere else: a box left waiting, an unknown place
};

// The instruction pointer in the program's own module is its own code. Else
// the innermost return address into the program's own module says which of
// its functions called the platform: the product's read of a shortcut, with
// a frame of the shortcut object's module on the way there, is a call into
// that object that never returned. Only frames followed as the code keeps
// them count: a scanned word may be left over from an earlier call.
Stood WhereItStood(const std::vector<qt::StackFrame> &frames, const std::string &ownModule,
                   const std::string &shortcutModule)
{
    if (frames.empty())
        return Stood::kElsewhere;
    if (lstrcmpiA(frames[0].module.c_str(), ownModule.c_str()) == 0)
        return Stood::kInOwnCode;
    bool throughObject = false;
    for (const qt::StackFrame &frame : frames) {
        if (frame.scanned)
            break;
        if (lstrcmpiA(frame.module.c_str(), ownModule.c_str()) == 0) {
            bool read = frame.function.find("ShortcutTarget") != std::string::npos ||
                        frame.function.find("LocateTarget") != std::string::npos;
            return read && throughObject ? Stood::kInShortcutObject : Stood::kElsewhere;
        }
        throughObject |= !shortcutModule.empty() && SameFileName(frame.module, shortcutModule);
    }
    return Stood::kElsewhere;
}

std::string Tail(const std::string &text, size_t size = 1500)
{
    return text.substr(text.size() > size ? text.size() - size : 0);
}

// Runs this program again with `arguments`, the bound counting from the last
// line its log `logFile` took, and keeps what it printed and, for one that
// stood still, where it stood.
qt::CapturedRun RunSelf(const std::string &arguments, const std::string &logFile, std::string *line,
                        DWORD stillBound = kStillBound)
{
    char program[MAX_PATH];
    GetModuleFileNameA(NULL, program, MAX_PATH);
    *line = "\"" + std::string(program) + "\" " + arguments;
    return qt::RunCaptured(*line, stillBound, [&logFile]() -> uint64_t {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA(logFile.c_str(), GetFileExInfoStandard, &data))
            return 0;
        return ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    });
}

// What a child that stood still left: the end of its log, what it printed,
// and where its main thread stood.
std::string StillReport(const std::string &line, const std::string &logFile, const qt::CapturedRun &run)
{
    if (run.finished)
        return line + " ended, and printed:\n" + Tail(run.output);
    return line + " stood still\nits log ends with:\n" +
           Tail(qt::ReadFileBytes(logFile)) + "\nit printed:\n" + Tail(run.output) +
           "\nits main thread stood at:\n" + qt::StackText(run.stoodAt) + run.stackError;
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
        pristine = tree.Dir("scratch\\pristine");
        char program[MAX_PATH];
        GetModuleFileNameA(NULL, program, MAX_PATH);
        ownModule = program;
        shortcutModule = ShortcutObjectModule();
    }

    std::string RealLink(const std::string &name, const std::string &target)
    {
        std::string path = tree.Path("real-" + name);
        EXPECT_EQ(S_OK, qt::WriteShortcut(path, target));
        std::string bytes = qt::ReadFileBytes(path);
        DeleteFileA(path.c_str());
        return bytes;
    }

    // Adds one damaged file under walk\damaged\ (and its copy, which the walk
    // never sees, under scratch\pristine\) and returns its path.
    std::string Add(const std::string &bytes, const char *extension = "lnk")
    {
        char name[64];
        snprintf(name, sizeof name, "%05u.%s", (unsigned)files.size(), extension);
        std::string path = folder + "\\" + name;
        EXPECT_TRUE(rt::WriteBytes(path, bytes)) << path;
        EXPECT_TRUE(rt::WriteBytes(pristine + "\\" + name, bytes)) << name;
        files.push_back(path);
        return path;
    }

    // A crash of a child: the platform's, or (failing the test) the
    // product's own.
    void Attribute(const qt::CapturedRun &run, const std::string &file)
    {
        const std::string report = CrashReport(run.output);
        EXPECT_FALSE(report.empty()) << "a child ended without its log's end and without a crash report, over "
                                     << file << ": it " << qt::EndText(run) << "; it printed:\n"
                                     << Tail(run.output);
        EXPECT_EQ(std::string::npos, report.find(ownModule))
            << "the product itself crashed on " << file << ": " << report;
        if (firstCrash.empty())
            firstCrash = report;
    }

    // A child that stood still over `file`: true when it stood inside the
    // shell's shortcut object (the platform's hang); anything else fails the
    // test with where it stood.
    bool AttributeStill(const qt::CapturedRun &run, const std::string &line, const std::string &logFile,
                        const std::string &file)
    {
        Stood where = WhereItStood(run.stoodAt, ownModule, shortcutModule);
        if (where == Stood::kInShortcutObject) {
            if (firstHang.empty())
                firstHang = FileName(file) + " at " + qt::FrameText(run.stoodAt[0]);
            printf("the platform's hang over %s, set aside:\n%s\n", file.c_str(),
                   StillReport(line, logFile, run).c_str());
            return true;
        }
        ADD_FAILURE() << (where == Stood::kInOwnCode ? "the program's own code" : "a child")
                      << " stood still over " << file << ", outside the shell's shortcut object\n"
                      << StillReport(line, logFile, run);
        return false;
    }

    // Reads `paths` in children (the survey or the load check), started
    // again after the file each crashed or stood still on, which is left
    // out. Hands every log line of a read to `onRead` and counts the
    // platform's crashes and hangs. False when the test failed.
    bool ReadAll(bool survey, const std::vector<std::string> &paths,
                 const std::function<void(const std::string &)> &onRead, size_t *crashes, size_t *hangs)
    {
        std::string list;
        for (const std::string &path : paths)
            list += path + "\n";
        const char *mode = survey ? "survey" : "loads";
        std::string listFile = scratch + "\\" + mode + "-list.txt", logFile = scratch + "\\" + mode + "-log.txt";
        EXPECT_TRUE(rt::WriteBytes(listFile, list));
        *crashes = *hangs = 0;
        for (size_t start = 0; start < paths.size();) {
            DeleteFileA(logFile.c_str());
            std::string line;
            qt::CapturedRun run = RunSelf(std::string("--") + mode + " " + Quoted(listFile) + " " +
                                              Quoted(logFile) + " " + std::to_string(start),
                                          logFile, &line);
            std::vector<std::string> lines = Lines(qt::ReadFileBytes(logFile));
            size_t next = paths.size();
            for (const std::string &text : lines) {
                unsigned index = 0;
                if (sscanf(text.c_str(), "at %u", &index) == 1)
                    next = index;
                else if (text != "done")
                    onRead(text);
            }
            if (!lines.empty() && lines.back() == "done")
                return true;
            if (lines.empty() || next < start) {
                ADD_FAILURE() << "the " << mode << " made no progress\n"
                              << (run.finished ? run.output : StillReport(line, logFile, run));
                return false;
            }
            if (run.finished) {
                Attribute(run, paths[next]);
                ++*crashes;
            } else {
                if (!AttributeStill(run, line, logFile, paths[next]))
                    return false;
                ++*hangs;
            }
            start = next + 1;
        }
        return true;
    }

    // Walks the whole tree in children, answering each box Yes or No by a
    // fixed rule, and checks every promise of the scenario.
    void WalkAndCheck(const char *scenario)
    {
        size_t unreadable = 0, surveyCrashes = 0, surveyHangs = 0;
#ifndef _WIN64
        const bool surveyed = true;
        if (!ReadAll(true, files,
                     [&](const std::string &text) {
                         unsigned index = 0, loads = 0, target = 0;
                         if (sscanf(text.c_str(), "read %u %u %u", &index, &loads, &target) == 3)
                             unreadable += (loads && target) ? 0 : 1;
                     },
                     &surveyCrashes, &surveyHangs))
            return;
#else
        // Wine's 64-bit shortcut object takes seconds over some of these
        // files; the survey is only for the figures, which the 32-bit run
        // gives.
        const bool surveyed = false;
#endif
        rt::Snapshot before = rt::TakeSnapshot(walked);

        std::string logFile = scratch + "\\walk-log.txt";
        std::set<std::string> confirmed, setAside, hung, asked;
        std::vector<std::string> shown;
        size_t boxes = 0, runs = 0;
        int count = -2;
        while (count == -2 && runs < 100) {
            runs++;
            DeleteFileA(logFile.c_str());
            std::string line;
            qt::CapturedRun run = RunSelf("--walk " + Quoted(walked) + " " + Quoted(logFile), logFile, &line);
            shown.clear();
            std::set<std::string> boxedThisRun;
            for (const std::string &text : Lines(qt::ReadFileBytes(logFile))) {
                if (text.compare(0, 5, "show ") == 0) {
                    shown.push_back(text.substr(5));
                } else if (text.compare(0, 8, "box yes ") == 0 || text.compare(0, 7, "box no ") == 0) {
                    bool yes = text.compare(4, 4, "yes ") == 0;
                    std::string shortcut = text.substr(yes ? 8 : 7);
                    boxes++;
                    asked.insert(shortcut);
                    EXPECT_TRUE(boxedThisRun.insert(shortcut).second) << "two boxes for " << shortcut;
                    EXPECT_FALSE(shown.empty() || shown.back() != shortcut)
                        << "a box for another file than the one being checked: " << shortcut;
                    if (yes)
                        confirmed.insert(shortcut);
                } else if (text.compare(0, 4, "end ") == 0) {
                    count = atoi(text.c_str() + 4);
                } else {
                    ADD_FAILURE() << "unexpected line in the walk's log: " << text;
                }
            }
            if (count != -2)
                break;
            ASSERT_FALSE(shown.empty()) << "the walk ended before it showed a file\n"
                                        << (run.finished ? run.output : StillReport(line, logFile, run));
            // The file being checked is set aside, and the walk runs again
            // over what is left.
            const std::string file = shown.back();
            if (run.finished) {
                Attribute(run, file);
            } else {
                if (!AttributeStill(run, line, logFile, file))
                    return;
                hung.insert(file);
            }
            setAside.insert(file);
            std::string aside = quarantine + file.substr(folder.size());
            ASSERT_TRUE(MoveFileA(file.c_str(), aside.c_str())) << file;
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

        // Every file that got a box loads as a shortcut: read again from its
        // copy as it was made, outside the walk.
        std::vector<std::string> askedFiles(asked.begin(), asked.end()), copies;
        for (const std::string &path : askedFiles)
            copies.push_back(pristine + "\\" + FileName(path));
        size_t loadCrashes = 0, loadHangs = 0, loaded = 0;
        ReadAll(false, copies,
                [&](const std::string &text) {
                    unsigned index = 0, loads = 0;
                    if (sscanf(text.c_str(), "loads %u %u", &index, &loads) != 2 || index >= askedFiles.size()) {
                        ADD_FAILURE() << "unexpected line in the load check's log: " << text;
                        return;
                    }
                    loaded += loads;
                    EXPECT_TRUE(loads) << "a box for a file that cannot be read as a shortcut: " << askedFiles[index];
                },
                &loadCrashes, &loadHangs);

        char surveyText[160] = "no survey in the 64-bit run";
        if (surveyed)
            snprintf(surveyText, sizeof surveyText, "not readable as shortcuts %u, platform crashes in "
                     "the survey %u, hangs %u", (unsigned)unreadable, (unsigned)surveyCrashes,
                     (unsigned)surveyHangs);
        char text[900];
        snprintf(text, sizeof text,
                 "files %u, %s; over %u walk runs %u platform crashes and %u platform hangs (files set "
                 "aside); boxes %u over the runs, for %u files, answered Yes %u; of those files %u "
                 "loaded again, platform crashes %u and hangs %u in that check; product crashes 0, "
                 "unintended changes %u%s%s%s%s",
                 (unsigned)files.size(), surveyText, (unsigned)runs, (unsigned)(setAside.size() - hung.size()),
                 (unsigned)hung.size(), (unsigned)boxes, (unsigned)asked.size(), (unsigned)confirmed.size(),
                 (unsigned)loaded, (unsigned)loadCrashes, (unsigned)loadHangs, (unsigned)(same ? 0 : 1),
                 firstCrash.empty() ? "" : "; first platform crash: ", firstCrash.c_str(),
                 firstHang.empty() ? "" : "; first platform hang: ", firstHang.c_str());
        rt::Figure(scenario, text);
    }

    qt::ComScope com;
    qt::TempTree tree{"robust-damaged"};
    std::string liveTarget, liveLink, deadLink, walked, folder, quarantine, scratch, pristine;
    std::string ownModule, shortcutModule, firstCrash, firstHang;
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

// The machinery the walks stand on, held to what it promises: a crash
// report that finishes whatever locks the fault left held, and where a child
// that stands still stood.

std::string OwnModule()
{
    char program[MAX_PATH];
    GetModuleFileNameA(NULL, program, MAX_PATH);
    return program;
}

TEST(ChildReports, CrashReportFinishesWithTheHeapAndLoaderLocksHeld)
{
    qt::TempTree tree("robust-child");
    std::string logFile = tree.Path("log.txt"), line;
    qt::CapturedRun run = RunSelf("--crash-with-locks-held " + Quoted(logFile), logFile, &line);
    ASSERT_TRUE(run.finished) << "the crash report did not finish\n" << StillReport(line, logFile, run);
    EXPECT_EQ("locked\n", qt::ReadFileBytes(logFile));
    EXPECT_EQ(0xC0DEu, run.exitCode);
    std::string report = CrashReport(run.output);
    EXPECT_NE(std::string::npos, report.find("CRASH: exception 0xC0000005 at ")) << run.output;
    EXPECT_NE(std::string::npos, report.find("(" + OwnModule() + "+0x")) << report;
    // The address read, and below the line the frames that lead back into
    // the program, followed or found on the stack: main's call of the
    // child's work among them.
    const std::string nowhere(2 * sizeof(void *) - 2, '0');
    EXPECT_NE(std::string::npos, report.find(", reading 0x" + nowhere + "10")) << report;
    std::string own = OwnModule();
    own = own.substr(own.find_last_of('\\') + 1);
    EXPECT_TRUE(run.output.find("\n  " + own + "+0x") != std::string::npos ||
                run.output.find("\n  ? " + own + "+0x") != std::string::npos)
        << run.output;
}

TEST(ChildReports, WhereAChildThatStandsStillStood)
{
    qt::ComScope com;
    qt::TempTree tree("robust-child");
    // A pipe that the child's shortcut object opens and waits on. The check
    // opens the file for its identity before it loads it, which takes one
    // instance of the pipe: a second waits for Load.
    std::string pipe = "\\\\.\\pipe\\quorvane-still-" + std::to_string(GetCurrentProcessId());
    HANDLE servers[2];
    for (HANDLE &server : servers) {
        server = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 2, 4096, 4096,
                                  0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, server) << GetLastError();
    }
    std::string dead = tree.Link("dead.lnk", tree.File("gone.txt"));
    DeleteFileA(tree.Path("gone.txt").c_str());

    struct Case {
        const char *name;
        std::string arguments;
        Stood expected;
        const char *function; // the own function the record must name
    };
    const Case cases[] = {
        {"inside the shortcut object", "--still-in-shortcut-object " + Quoted(pipe), Stood::kInShortcutObject,
         "ShortcutTarget"},
        {"in the program's own code", "--still-in-own-code", Stood::kInOwnCode, "SpinForever"},
        {"in a box nobody answers", "--still-in-a-box " + Quoted(dead), Stood::kElsewhere, "MessageBoxPrintf"},
    };
    const std::string own = OwnModule(), shortcutModule = ShortcutObjectModule();
    EXPECT_FALSE(shortcutModule.empty());
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string logFile = tree.Path("log-" + std::to_string(n++) + ".txt"), line;
        // Stopped once its log has stood still for a while after "ready".
        qt::CapturedRun run = RunSelf(c.arguments + " " + Quoted(logFile), logFile, &line, 10000);
        ASSERT_FALSE(run.finished) << StillReport(line, logFile, run);
        EXPECT_EQ("ready\n", qt::ReadFileBytes(logFile));
        ASSERT_FALSE(run.stoodAt.empty()) << run.stackError;
        EXPECT_EQ((int)c.expected, (int)WhereItStood(run.stoodAt, own, shortcutModule))
            << qt::StackText(run.stoodAt);
        bool named = false;
        for (const qt::StackFrame &frame : run.stoodAt)
            named |= frame.module == own && frame.function.find(c.function) != std::string::npos;
        EXPECT_TRUE(named) << "no frame in " << c.function << "\n" << qt::StackText(run.stoodAt);
    }
    for (HANDLE server : servers)
        CloseHandle(server);
}

} // namespace

int main(int argc, char **argv)
{
    // A child's work is all in its log once that is complete: it ends at
    // once, rather than wait at exit for threads the platform may still be
    // starting.
    if (argc == 5 && (strcmp(argv[1], "--survey") == 0 || strcmp(argv[1], "--loads") == 0))
        TerminateProcess(GetCurrentProcess(), ReadList(strcmp(argv[1], "--survey") == 0, argv[2], argv[3],
                                                       (size_t)strtoul(argv[4], NULL, 10)));
    if (argc == 4 && strcmp(argv[1], "--walk") == 0)
        TerminateProcess(GetCurrentProcess(), WalkChild(argv[2], argv[3]));
    if (argc == 3 && strcmp(argv[1], "--crash-with-locks-held") == 0)
        TerminateProcess(GetCurrentProcess(), CrashWithLocksHeld(argv[2]));
    if (argc == 4 && strcmp(argv[1], "--still-in-shortcut-object") == 0)
        TerminateProcess(GetCurrentProcess(), StillInShortcutObject(argv[2], argv[3]));
    if (argc == 3 && strcmp(argv[1], "--still-in-own-code") == 0)
        TerminateProcess(GetCurrentProcess(), StillInOwnCode(argv[2]));
    if (argc == 4 && strcmp(argv[1], "--still-in-a-box") == 0)
        TerminateProcess(GetCurrentProcess(), StillInABox(argv[2], argv[3]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

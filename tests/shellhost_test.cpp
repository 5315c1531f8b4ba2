// The shell host (tools/shellhost) run as its own process against the built
// DLL, registered where the shell looks for folder handlers: what it prints,
// what it does to the files, and that it keeps the shell's calling order.

#include "support/fixtures.h"

#include "server/clsid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace {

// Each test runs the shell host as a child process and judges it by the lines it prints, its exit
// code and the files left on disk. The fixture holds a machine-wide mutex while the DLL is
// registered, so tests in parallel processes take turns. RunHost builds the command line and
// splits the captured output into a HostRun, whose prefix searches the checks use. Tests lay out a
// temporary tree first, run the host once per case, and make sure it finished before they trust
// anything else. The command-line test at the end needs neither the registration nor the tree.
const char kHandlerKey[] = "Directory\\shellex\\ContextMenuHandlers\\Quorvane";
// Tests run as parallel processes in one prefix, and the registration is
// the prefix's: a test that registers the class holds this mutex meanwhile.
const char kRegistrationMutex[] = "QuorvaneShellRegistration";
// Well inside the test's own time limit, so that a host that hangs is ended
// here and its output shown.
const DWORD kHostTimeoutMs = 180000;

// The class id in the braced text form that registry keys use. That form takes 39 characters with
// its terminator, so 64 is ample, and the length of -1 makes the conversion copy the terminator
// too.
std::string ClsidText()
{
    WCHAR wide[64] = L"";
    StringFromGUID2(CLSID_ShellExtension, wide, 64);
    char text[64] = "";
    WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, NULL, NULL);
    return text;
}

// Creates the key, with missing parents, or opens it if it exists, then writes one string value.
// With `name` left NULL it is the key's default value, otherwise the named one.
bool SetDefault(const std::string &path, const std::string &value, const char *name = NULL)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, NULL, 0, KEY_WRITE, NULL, &key, NULL) !=
        ERROR_SUCCESS)
        return false;
    // The size of a REG_SZ value counts the terminating zero, hence the + 1.
    LONG status = RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)value.c_str(),
                                 (DWORD)value.size() + 1);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// The built DLL registered as an installer registers it. Wine's COM reads
// classes from HKEY_CLASSES_ROOT only (not from the user's classes), so the
// registration goes there.
class HandlerRegistration {
public:
    HandlerRegistration()
    {
        m_mutex = CreateMutexA(NULL, FALSE, kRegistrationMutex);
        // Waits up to ten minutes, since other tests may each hold the mutex for a whole host run.
        DWORD wait = WaitForSingleObject(m_mutex, 600000);
        // WAIT_ABANDONED means the last owner ended without releasing the mutex. Ownership still
        // passes to this thread, so it counts as held and has to be released.
        m_held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
        if (!m_held)
            ADD_FAILURE() << "the registration stayed taken by another test";
    }
    ~HandlerRegistration()
    {
        // The keys go before the mutex does. The other way round, the next test could register and
        // then lose its keys to this cleanup.
        Unregister();
        if (m_held)
            ReleaseMutex(m_mutex);
        CloseHandle(m_mutex);
    }

    // Call with the mutex held. A failed ASSERT leaves only this function, but GoogleTest sees the
    // fatal failure after SetUp and skips the test body.
    void Register()
    {
        // A class key that was there before (another test's) stays.
        HKEY existing;
        // Failure to open the key is taken to mean that it is absent, so this object will create
        // it and must delete it later.
        m_ownClassKey = RegOpenKeyExA(HKEY_CLASSES_ROOT, ClassKey().c_str(), 0, KEY_READ,
                                      &existing) != ERROR_SUCCESS;
        if (!m_ownClassKey)
            RegCloseKey(existing);
        std::string server = ClassKey() + "\\InprocServer32";
        ASSERT_TRUE(SetDefault(server, qt::BuiltDllPath()));
        ASSERT_TRUE(SetDefault(server, "Apartment", "ThreadingModel"));
        // The handler key names the class by id, and the class key leads to the DLL. It is written
        // last, so the shell's entry never points to a class that is not yet set up.
        ASSERT_TRUE(SetDefault(kHandlerKey, ClsidText()));
    }

    // Can be called twice: a test may call it early and the destructor calls it again. By then the
    // flag is cleared, and deleting a handler key that is gone just returns an error, which is
    // ignored.
    void Unregister()
    {
        RegDeleteTreeA(HKEY_CLASSES_ROOT, kHandlerKey);
        if (m_ownClassKey)
            RegDeleteTreeA(HKEY_CLASSES_ROOT, ClassKey().c_str());
        m_ownClassKey = false;
    }

private:
    static std::string ClassKey() { return "CLSID\\" + ClsidText(); }

    HANDLE m_mutex = NULL;
    bool m_held = false;
    bool m_ownClassKey = false;
};

// The captured run plus its output cut into lines. RunHost fills `lines`; the searches look only
// at the start of a line and are case-sensitive.
struct HostRun : qt::CapturedRun {
    std::vector<std::string> lines;

    // Lines that begin with `prefix`, in order.
    std::vector<std::string> Lines(const std::string &prefix) const
    {
        std::vector<std::string> found;
        for (const std::string &line : lines)
            if (line.compare(0, prefix.size(), prefix) == 0)
                found.push_back(line);
        return found;
    }
    bool Has(const std::string &prefix) const { return !Lines(prefix).empty(); }
    // Index of the first line beginning with `prefix`, or -1.
    int IndexOf(const std::string &prefix) const
    {
        // A line shorter than the prefix compares unequal, so it needs no length check.
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].compare(0, prefix.size(), prefix) == 0)
                return (int)i;
        return -1;
    }
};

// Lets the checks end in `<< run`, so that a failure shows the exit code and everything the host
// printed.
std::ostream &operator<<(std::ostream &out, const HostRun &run)
{
    return out << "exit " << run.exitCode << (run.finished ? "" : " (killed: did not finish)")
               << ", output:\n" << run.output;
}

std::string HostPath()
{
    return qt::WinePath(QUORVANE_BINARY_UNIX_DIR "/tools/shellhost.exe");
}

// Runs the host with `args` and collects what it prints on stdout and
// stderr, line by line.
HostRun RunHost(const std::vector<std::string> &args)
{
    HostRun run;
    std::string command = "\"" + HostPath() + "\"";
    // Every argument is quoted, so paths with spaces stay whole and an empty argument still
    // reaches the host as one. The usage test depends on the latter.
    for (const std::string &arg : args)
        command += " \"" + arg + "\"";

    // Assigns only the base part of `run`; `lines` is filled from the output below.
    static_cast<qt::CapturedRun &>(run) = qt::RunCaptured(command, kHostTimeoutMs);

    size_t start = 0;
    while (start < run.output.size()) {
        size_t end = run.output.find('\n', start);
        // The last line may lack a newline. "a\r\nb" gives "a" from 0 to 2 with its \r dropped,
        // then "b" from 3 to 4, and start becomes 5, which ends the loop. A final newline adds no
        // empty line, but blank lines in between are kept.
        if (end == std::string::npos)
            end = run.output.size();
        std::string text = run.output.substr(start, end - start);
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        run.lines.push_back(text);
        start = end + 1;
    }
    return run;
}

// Compares the text of two paths without regard to case, as Windows file names do. It does not
// look at the disk.
bool SamePath(const std::string &a, const std::string &b)
{
    return lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

// A shortcut whose target existed when it was saved and has gone since.
std::string DeadLink(qt::TempTree &tree, const std::string &link, const std::string &target)
{
    tree.File(target);
    std::string path = tree.Link(link, tree.Path(target));
    DeleteFileA(tree.Path(target).c_str());
    return path;
}

// Members are built in this order and destroyed in reverse: COM is up first and down last, and the
// temporary tree goes while the registration is still held. GoogleTest makes a new fixture for
// each test, so the mutex is taken and released once per test.
class ShellHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(m_com.result()));
        registration.Register();
    }

    qt::ComScope m_com;
    HandlerRegistration registration;
    qt::TempTree tree{ "qvhost" };
};

TEST_F(ShellHostTest, ScansFoldersOfOneParentInTheShellsOrderAndAnswersByRule)
{
    tree.File("targets\\there.txt");
    tree.Link("sel\\A\\live.lnk", tree.Path("targets\\there.txt"));
    DeadLink(tree, "sel\\A\\gone-yes.lnk", "targets\\t1.txt");
    DeadLink(tree, "sel\\A\\gone-no.lnk", "targets\\t2.txt");
    DeadLink(tree, "sel\\A\\deep\\er\\gone-deep.lnk", "targets\\t3.txt");
    DeadLink(tree, "sel\\B\\gone-b.lnk", "targets\\t4.txt");
    tree.File("sel\\B\\notes.txt");
    // In the same parent but not selected: never walked.
    DeadLink(tree, "sel\\C\\gone-c.lnk", "targets\\t5.txt");

    // Two rules say yes at different depths of A, one says no, and one covers B, so each answer
    // can be told from the files that remain. live.lnk and gone-c.lnk have no rule because no box
    // should name them.
    HostRun run = RunHost({ "--pick", "Quorvane", "--start", "--yes", "gone-yes", "--no", "gone-no",
                            "--yes", "gone-deep", "--yes", "gone-b", tree.Path("sel\\A"),
                            tree.Path("sel\\B") });
    // Checked before the rest, because a host that was killed leaves partial output and its exit
    // code says nothing.
    ASSERT_TRUE(run.finished) << run;
    EXPECT_EQ(0u, run.exitCode) << run;

    std::vector<std::string> handlers = run.Lines("handler: Quorvane ");
    ASSERT_EQ(1u, handlers.size()) << run;
    // The line must carry both the class id and the DLL path, which shows that the host reached
    // the built DLL through the registration.
    EXPECT_NE(std::string::npos, handlers[0].find(ClsidText())) << handlers[0];
    EXPECT_NE(std::string::npos, handlers[0].find(qt::BuiltDllPath())) << handlers[0];

    EXPECT_TRUE(run.Has("selection: 2 folder(s) in one data object")) << run;
    EXPECT_TRUE(run.Has("selection: " + tree.Path("sel\\A"))) << run;
    EXPECT_TRUE(run.Has("selection: " + tree.Path("sel\\B"))) << run;
    EXPECT_TRUE(run.Has("menu: item \"&Quorvane\" from Quorvane")) << run;
    EXPECT_TRUE(run.Has("help: Quorvane \"Find and Delete Dead Link...\"")) << run;
    EXPECT_TRUE(run.Has("dialog: open \"Quorvane  1.2.14\"")) << run;

    // One box per dead shortcut of the selection, answered by the first
    // rule that its text matches.
    std::vector<std::string> boxes = run.Lines("box: ");
    ASSERT_EQ(4u, boxes.size()) << run;
    struct Expected { const char *link; const char *answer; } expected[] = {
        { "sel\\A\\gone-yes.lnk", "-> Yes (rule \"gone-yes\")" },
        { "sel\\A\\gone-no.lnk", "-> No (rule \"gone-no\")" },
        { "sel\\A\\deep\\er\\gone-deep.lnk", "-> Yes (rule \"gone-deep\")" },
        { "sel\\B\\gone-b.lnk", "-> Yes (rule \"gone-b\")" },
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.link);
        // Boxes are looked up by path, so the test does not depend on the order in which a folder
        // lists its files. The three spaces and the quote pin the path to the end of the box's
        // text.
        auto box = std::find_if(boxes.begin(), boxes.end(), [&](const std::string &line) {
            return line.find(tree.Path(e.link) + "   \"") != std::string::npos;
        });
        ASSERT_NE(boxes.end(), box) << run;
        // Position 0 means that the line starts with this text. The \\n is a backslash and an n in
        // the output: the host prints line breaks escaped, so one box stays on one line.
        EXPECT_EQ(0u, box->find("box: \"Quorvane\" \"Unable to locate :\\n")) << *box;
        EXPECT_NE(std::string::npos, box->find(e.answer)) << *box;
    }

    EXPECT_FALSE(tree.Exists("sel\\A\\gone-yes.lnk"));
    EXPECT_TRUE(tree.Exists("sel\\A\\gone-no.lnk"));
    EXPECT_FALSE(tree.Exists("sel\\A\\deep\\er\\gone-deep.lnk"));
    EXPECT_FALSE(tree.Exists("sel\\B\\gone-b.lnk"));
    EXPECT_TRUE(tree.Exists("sel\\A\\live.lnk"));
    EXPECT_TRUE(tree.Exists("sel\\B\\notes.txt"));
    EXPECT_TRUE(tree.Exists("sel\\C\\gone-c.lnk"));

    // Every file of both folders shown once, and nothing else.
    std::set<std::string> shown;
    for (const std::string &line : run.Lines("status: "))
        shown.insert(line.substr(8));
    std::set<std::string> files = {
        tree.Path("sel\\A\\live.lnk"), tree.Path("sel\\A\\gone-yes.lnk"),
        tree.Path("sel\\A\\gone-no.lnk"), tree.Path("sel\\A\\deep\\er\\gone-deep.lnk"),
        tree.Path("sel\\B\\gone-b.lnk"), tree.Path("sel\\B\\notes.txt"),
    };
    EXPECT_EQ(files, shown) << run;
    // The set above drops duplicates, so this count is what would reveal a file shown twice: four
    // files under A and two under B.
    EXPECT_TRUE(run.Has("dialog: end IDOK, 6 file(s) shown")) << run;
    EXPECT_TRUE(run.Has("invoke: Quorvane returned 0x00000000")) << run;
    EXPECT_TRUE(run.Has("release: Quorvane final Release left 0 reference(s)")) << run;
    EXPECT_TRUE(run.Has("unload: " + qt::BuiltDllPath() + " unloaded")) << run;

    // The shell's order: menu, help text, choice, the dialog inside the
    // invocation, then the final Release and the unloading.
    const char *order[] = { "handler: ", "selection: ", "query: ", "menu: item", "help: ",
                            "pick: ", "dialog: open", "start: pressed", "box: ", "dialog: end",
                            "invoke: ", "release: ", "unload: ", "host: done, 0 failure(s)" };
    // Starting at -1 makes a missing step fail as well: IndexOf gives -1, which is not greater
    // than -1 or any later index.
    int previous = -1;
    for (const char *step : order) {
        int at = run.IndexOf(step);
        EXPECT_GT(at, previous) << "\"" << step << "\" out of order\n" << run;
        // Keeps the furthest index reached, so one step out of place does not lower the bar for
        // those after it.
        previous = std::max(previous, at);
    }
}

TEST_F(ShellHostTest, BoxThatMatchesNoRuleIsAnsweredNoAndReported)
{
    DeadLink(tree, "sel\\orphan.lnk", "targets\\gone.txt");
    DeadLink(tree, "sel\\ruled.lnk", "targets\\gone2.txt");

    HostRun run = RunHost({ "--pick", "Quorvane", "--start", "--yes", "ruled", tree.Path("sel") });
    ASSERT_TRUE(run.finished) << run;
    // A box without a rule is reported in its line but is no failure, so the exit code stays 0.
    EXPECT_EQ(0u, run.exitCode) << run;

    std::vector<std::string> boxes = run.Lines("box: ");
    ASSERT_EQ(2u, boxes.size()) << run;
    for (const std::string &box : boxes) {
        bool orphan = box.find("orphan.lnk") != std::string::npos;
        std::string tail = orphan ? "-> No (no rule)" : "-> Yes (rule \"ruled\")";
        // An ends-with check. "-> No (no rule)" has 15 characters, so in a line of 100 it must
        // start at 85; if it is absent, rfind gives npos and the check fails.
        EXPECT_EQ(box.size() - tail.size(), box.rfind(tail)) << box;
    }
    EXPECT_TRUE(tree.Exists("sel\\orphan.lnk"));
    EXPECT_FALSE(tree.Exists("sel\\ruled.lnk"));
}

TEST_F(ShellHostTest, ResolveFindsMovedTargetsAndRewritesTheShortcut)
{
    // A folder that moved, with a file deep inside it.
    tree.File("old\\docs\\guide.txt");
    tree.Link("sel\\guide.lnk", tree.Path("old\\docs\\guide.txt"));
    ASSERT_TRUE(MoveFileA(tree.Path("old").c_str(), tree.Path("new").c_str()));
    // A single file that moved and was renamed.
    tree.File("attic\\report.txt");
    tree.Link("sel\\report.lnk", tree.Path("attic\\report.txt"));
    // MoveFileA does not create the folder it moves into, so this one must exist first.
    tree.Dir("office");
    ASSERT_TRUE(MoveFileA(tree.Path("attic\\report.txt").c_str(),
                          tree.Path("office\\report-2.txt").c_str()));
    // Gone for good: the double leaves it to the shell, and it is asked about.
    DeadLink(tree, "sel\\lost.lnk", "attic\\lost.txt");

    // The first FROM=TO pair names a folder and has to carry over to a file below it:
    // old\docs\guide.txt becomes new\docs\guide.txt. The second names one file by its full path,
    // and its name changes as well.
    HostRun run = RunHost({ "--pick", "Quorvane", "--start", "--no", "lost",
                            "--resolve", tree.Path("old") + "=" + tree.Path("new"),
                            "--resolve",
                            tree.Path("attic\\report.txt") + "=" + tree.Path("office\\report-2.txt"),
                            tree.Path("sel") });
    ASSERT_TRUE(run.finished) << run;
    EXPECT_EQ(0u, run.exitCode) << run;

    std::vector<std::string> boxes = run.Lines("box: ");
    // One box for three shortcuts: the two whose targets were found again must not be asked about.
    ASSERT_EQ(1u, boxes.size()) << run;
    EXPECT_NE(std::string::npos, boxes[0].find(tree.Path("sel\\lost.lnk"))) << boxes[0];

    EXPECT_TRUE(run.Has("resolve: " + tree.Path("sel\\guide.lnk") + ": " +
                        tree.Path("old\\docs\\guide.txt") + " found at " +
                        tree.Path("new\\docs\\guide.txt") + ", shortcut updated"))
        << run;
    EXPECT_TRUE(run.Has("resolve: " + tree.Path("sel\\lost.lnk") + ": ")) << run;

    // The files on disk now point at the new places.
    EXPECT_PRED2(SamePath, tree.Path("new\\docs\\guide.txt"),
                 qt::ReadShortcut(tree.Path("sel\\guide.lnk")));
    EXPECT_PRED2(SamePath, tree.Path("office\\report-2.txt"),
                 qt::ReadShortcut(tree.Path("sel\\report.lnk")));
    EXPECT_TRUE(tree.Exists("sel\\lost.lnk"));
}

TEST_F(ShellHostTest, RefusesSelectionsTheShellCannotMake)
{
    tree.Dir("one\\A");
    tree.Dir("two\\B");
    tree.File("one\\file.txt");
    struct Case {
        const char *what;
        std::vector<std::string> folders;
        const char *failure;
    } cases[] = {
        { "a missing folder", { tree.Path("one\\missing") }, "failure: selection: not a folder: " },
        { "a file", { tree.Path("one\\file.txt") }, "failure: selection: not a folder: " },
        { "folders of two parents", { tree.Path("one\\A"), tree.Path("two\\B") },
          "failure: selection: the folders are not in one parent" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // With the pick and the start given, an accepted selection would go on to the dialog, so
        // the absence of "dialog: " below means something.
        std::vector<std::string> args = { "--pick", "Quorvane", "--start" };
        args.insert(args.end(), c.folders.begin(), c.folders.end());
        HostRun run = RunHost(args);
        ASSERT_TRUE(run.finished) << run;
        EXPECT_EQ(1u, run.exitCode) << run;
        EXPECT_TRUE(run.Has(c.failure)) << run;
        EXPECT_FALSE(run.Has("dialog: ")) << run;
        // No query line either: the refusal comes before the handler is asked for its menu.
        EXPECT_FALSE(run.Has("query: ")) << run;
    }
}

TEST_F(ShellHostTest, PickOfAnAbsentItemInvokesNothingAndStillUnloads)
{
    DeadLink(tree, "sel\\gone.lnk", "targets\\gone.txt");

    // The text asked for begins with the real item's text, so a host that settled for a partial
    // match would be caught. The yes rule would then delete the shortcut, which is why its
    // survival is checked too.
    HostRun run = RunHost({ "--pick", "Quorvane Extra", "--start", "--yes", "gone",
                            tree.Path("sel") });
    ASSERT_TRUE(run.finished) << run;
    EXPECT_EQ(1u, run.exitCode) << run;
    EXPECT_TRUE(run.Has("failure: pick: no item \"Quorvane Extra\"")) << run;
    EXPECT_FALSE(run.Has("invoke: ")) << run;
    EXPECT_FALSE(run.Has("dialog: ")) << run;
    // Even when the pick fails, the handler has to be released and the DLL unloaded in the normal
    // way.
    EXPECT_TRUE(run.Has("release: Quorvane final Release left 0 reference(s)")) << run;
    EXPECT_TRUE(run.Has("unload: " + qt::BuiltDllPath() + " unloaded")) << run;
    EXPECT_TRUE(tree.Exists("sel\\gone.lnk"));
}

TEST_F(ShellHostTest, NoRegisteredHandlerIsAFailure)
{
    // Undoes what SetUp registered. The mutex stays held, so no other test can put the handler
    // back while the host runs.
    registration.Unregister();
    tree.Dir("sel");

    HostRun run = RunHost({ "--pick", "Quorvane", "--start", tree.Path("sel") });
    ASSERT_TRUE(run.finished) << run;
    EXPECT_EQ(1u, run.exitCode) << run;
    EXPECT_FALSE(run.Has("handler: Quorvane")) << run;
    EXPECT_TRUE(run.Has("failure: no context-menu handler is registered for folders")) << run;
}

// What the screenshot test needs to know of a picture. `ok` stays false unless the whole file
// passed the checks in ReadBmp.
struct Bmp {
    bool ok = false;
    int width = 0, height = 0;
    std::set<unsigned> colours;
};

// Reads an uncompressed 24-bit bitmap with positive width and height and collects its distinct
// colours. Anything else, or a file that cannot be opened, comes back with `ok` false.
Bmp ReadBmp(const std::string &path)
{
    Bmp bmp;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                              NULL);
    if (file == INVALID_HANDLE_VALUE)
        return bmp;
    DWORD size = GetFileSize(file, NULL), got = 0;
    std::vector<unsigned char> data(size);
    ReadFile(file, data.data(), size, &got, NULL);
    CloseHandle(file);
    // The size is tested first, so the two signature bytes are read only when both headers are
    // there.
    if (got < sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) || data[0] != 'B' || data[1] != 'M')
        return bmp;
    BITMAPFILEHEADER header;
    BITMAPINFOHEADER info;
    // Copied out rather than read in place: the second header starts at byte 14, which is not
    // aligned for its 32-bit fields.
    memcpy(&header, data.data(), sizeof header);
    memcpy(&info, data.data() + sizeof header, sizeof info);
    if (info.biBitCount != 24 || info.biCompression != BI_RGB || info.biWidth <= 0 ||
        info.biHeight <= 0)
        return bmp;
    // Rows are padded to a multiple of 4 bytes. A width of 5 needs 15 bytes and takes 16; a width
    // of 4 needs 12 and takes 12.
    size_t stride = ((size_t)info.biWidth * 3 + 3) & ~(size_t)3;
    // All rows must lie within the bytes actually read, or the loop below would run past the
    // buffer.
    if (header.bfOffBits + stride * info.biHeight > got)
        return bmp;
    bmp.width = info.biWidth;
    bmp.height = info.biHeight;
    // Rows are stored bottom up, which does not matter here because only the set of colours is
    // kept. Each pixel is packed with blue in the low byte and red in the third.
    for (int y = 0; y < bmp.height; ++y) {
        const unsigned char *row = data.data() + header.bfOffBits + stride * y;
        for (int x = 0; x < bmp.width; ++x)
            bmp.colours.insert(row[x * 3] | row[x * 3 + 1] << 8 | row[x * 3 + 2] << 16);
    }
    bmp.ok = true;
    return bmp;
}

TEST_F(ShellHostTest, ScreenshotsOfTheMenuTheDialogTheBoxAndTheAboutBox)
{
    tree.File("sel\\a.txt");
    tree.File("sel\\b.txt");
    tree.File("sel\\c.txt");
    DeadLink(tree, "sel\\z-gone.lnk", "targets\\gone.txt");
    std::string shots = tree.Path("shots");

    HostRun run = RunHost({ "--pick", "Quorvane", "--start", "--no", "z-gone", "--screenshot", shots,
                            tree.Path("sel") });
    ASSERT_TRUE(run.finished) << run;
    EXPECT_EQ(0u, run.exitCode) << run;

    // The menu was shown and driven: its help text came through WM_MENUSELECT.
    EXPECT_TRUE(run.Has("help: Quorvane \"Find and Delete Dead Link...\"")) << run;
    EXPECT_TRUE(run.Has("about: open \"About...\" \"Quorvane Shell Extension\\nVersion: 1.02.14"))
        << run;
    EXPECT_LT(run.IndexOf("about: closed"), run.IndexOf("start: pressed")) << run;
    EXPECT_TRUE(run.Has("dialog: end IDOK, 4 file(s) shown")) << run;

    for (const char *name : { "menu", "scan", "warning", "about" }) {
        SCOPED_TRACE(name);
        std::string path = shots + "\\" + name + ".bmp";
        // The prefix stops at the opening bracket, so the size the host reports can be compared
        // with the one in the file.
        std::vector<std::string> reported = run.Lines("screenshot: " + path + " (");
        ASSERT_EQ(1u, reported.size()) << run;
        Bmp bmp = ReadBmp(path);
        ASSERT_TRUE(bmp.ok) << path;
        char size[32];
        snprintf(size, sizeof size, "(%dx%d)", bmp.width, bmp.height);
        EXPECT_NE(std::string::npos, reported[0].find(size)) << reported[0];
        // A window with a caption, text and buttons, not an empty area.
        EXPECT_GE(bmp.width, 100);
        EXPECT_GE(bmp.height, 50);
        EXPECT_GE(bmp.colours.size(), 4u);
    }
}

// A plain TEST without the fixture: the host must reject these arguments before it looks for
// handlers, so nothing has to be registered and the mutex is not needed.
TEST(ShellHostCommandLine, BadCommandLinesGiveTheUsage)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        { {}, "no folder given" },
        { { "--pick" }, "--pick needs a value" },
        { { "--pick", "", "X" }, "--pick needs a non-empty item text" },
        { { "--yes", "", "X" }, "--yes needs a non-empty text" },
        { { "--resolve", "nowhere", "X" }, "--resolve wants FROM=TO" },
        { { "--bogus", "X" }, "unknown option --bogus" },
        { { "--screenshot", "D", "X" }, "--screenshot needs --pick and --start" },
        { { "--screenshot", "D", "--pick", "Quorvane", "X" },
          "--screenshot needs --pick and --start" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        HostRun run = RunHost(c.args);
        ASSERT_TRUE(run.finished) << run;
        // Exit code 2 sets a bad command line apart from a run that failed, which gives 1.
        EXPECT_EQ(2u, run.exitCode) << run;
        // Searched in the whole output, since the message need not stand at the start of a line.
        EXPECT_NE(std::string::npos, run.output.find(c.message)) << run;
        EXPECT_NE(std::string::npos, run.output.find("usage: shellhost.exe")) << run;
        EXPECT_FALSE(run.Has("handler: ")) << run;
    }
}

} // namespace

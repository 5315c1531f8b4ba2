// The check of one shortcut: real .lnk files read through the shell's own
// shortcut object, real warning boxes answered by their text, and a stand-in
// for the shortcut object (wrapping the real one) where Wine cannot answer or
// where the calls themselves are the point.

#include "scan/scan.h"
#include "scan/volume.h"
#include "support/fixtures.h"
#include "support/import_patch.h"
#include "support/scan_driver.h"
#include "support/shelllink_double.h"
#include "support/wine_host.h"

#include <gtest/gtest.h>

#include <shlobj.h>
#include <winternl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The product's arrays, made with new (std::nothrow), come from here in this
// program, through the guarded pages of the test support; none while a test
// takes the memory away.
static bool g_noArrays = false;

void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
    return g_noArrays ? nullptr : ::operator new(size, tag);
}

namespace {

typedef std::vector<std::string> Calls;

const char kSuiteOnRemovable[] = "OnRemovableDrive";
const char kRemovableRootVar[] = "QV_REMOVABLE_ROOT";
const char kRemovableFolderVar[] = "QV_REMOVABLE_FOLDER";

std::string Env(const char *name)
{
    char value[MAX_PATH];
    DWORD length = GetEnvironmentVariableA(name, value, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(value) : std::string();
}

std::string WarningText(const std::string &target, const std::string &shortcut)
{
    return "Unable to locate :\n" + target + "   \n\nDelete the shortcut :\n" + shortcut + "   ";
}

// What every check begins and ends with, and the search for a missing target.
Calls Opening(const std::string &shortcut)
{
    return {"CreateInstance(IID_IShellLinkA)", "QueryInterface(IID_IPersistFile)",
            "Load(" + shortcut + ", STGM_READ)", "GetPath(260, SLGP_SHORTPATH)"};
}

// Where the ANSI path's attributes cannot be read: the target's wide forms,
// from the item list and through IShellLinkW, each read from the same object.
// They are read again after every Resolve, for a target that came back.
Calls LookingWide()
{
    return {"GetIDList", "QueryInterface(IID_IShellLinkW)", "IShellLinkW::GetPath(260, SLGP_SHORTPATH)",
            "Release(IShellLinkW)"};
}

Calls Resolving(HWND window)
{
    return {"Resolve(" + qt::ShellLinkDouble::Window(window) + ", SLR_UPDATE)",
            "GetPath(260, SLGP_SHORTPATH)"};
}

Calls Closing()
{
    return {"Release(IPersistFile)", "Release(IShellLinkA)"};
}

Calls Join(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const Calls &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string Show(const Calls &calls)
{
    std::string text;
    for (const std::string &call : calls)
        text += "\n  " + call;
    return text;
}

std::string Repeat(char c, size_t count)
{
    return std::string(count, c);
}

// A path of exactly `length` characters: `folder`, a backslash, then a name
// padded with 'n' before `suffix`.
std::string PathOfLength(const std::string &folder, size_t length, const std::string &suffix)
{
    size_t used = folder.size() + 1 + suffix.size();
    return folder + "\\" + Repeat('n', length > used ? length - used : 1) + suffix;
}

// The default button and the icon of a message box, which the hook's own
// record does not tell apart. They are read once the box has settled: the
// hook asks for a look through a posted message, which the box's own loop
// dispatches before the hook's answer, posted after it.
struct BoxLook {
    bool seen = false;
    bool yesIsDefault = false;
    bool warningIcon = false;
};

class BoxInspector {
public:
    BoxInspector()
    {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleA(NULL);
        wc.lpszClassName = "QuorvaneBoxInspector";
        RegisterClassA(&wc);
        m_window = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                                   wc.hInstance, NULL);
        SetWindowLongPtrA(m_window, GWLP_USERDATA, (LONG_PTR)this);
    }
    ~BoxInspector() { DestroyWindow(m_window); }

    // Called from the hook's decider with the box's caption.
    void LookLater(const std::string &caption)
    {
        m_caption = caption;
        PostMessageA(m_window, WM_APP, 0, 0);
    }
    const BoxLook &look() const { return m_look; }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        BoxInspector *self = (BoxInspector *)GetWindowLongPtrA(window, GWLP_USERDATA);
        if (message == WM_APP && self != nullptr) {
            self->Look();
            return 0;
        }
        return DefWindowProcA(window, message, wParam, lParam);
    }

    struct Search {
        const std::string *caption;
        HWND box;
    };

    static BOOL CALLBACK FindBox(HWND window, LPARAM lParam)
    {
        Search *search = (Search *)lParam;
        char className[16] = "", caption[256] = "";
        GetClassNameA(window, className, sizeof className);
        GetWindowTextA(window, caption, sizeof caption);
        if (lstrcmpA(className, "#32770") == 0 && *search->caption == caption) {
            search->box = window;
            return FALSE;
        }
        return TRUE;
    }

    void Look()
    {
        m_look = BoxLook();
        // This thread's box only: tests running side by side show boxes
        // with the same caption.
        Search search = {&m_caption, NULL};
        EnumThreadWindows(GetCurrentThreadId(), FindBox, (LPARAM)&search);
        HWND box = search.box;
        if (box == NULL)
            return;
        m_look.seen = true;
        HWND yes = GetDlgItem(box, IDYES);
        m_look.yesIsDefault = yes && (GetWindowLongA(yes, GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON;
        HICON warning = LoadIconA(NULL, IDI_WARNING);
        for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            char className[16] = "";
            GetClassNameA(child, className, sizeof className);
            if (lstrcmpiA(className, "Static") == 0 &&
                (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
                m_look.warningIcon |= (HICON)SendMessageA(child, STM_GETICON, 0, 0) == warning;
        }
    }

    HWND m_window = NULL;
    std::string m_caption;
    BoxLook m_look;
};

class ShortcutCheck : public ::testing::Test {
protected:
    void SetUp() override {}

    qt::ScanScope scan;
    qt::ComScope com;
    qt::TempTree tree{"link"};
    qt::StatusWindow window;
};

// ---------------------------------------------------------------------------
// Live targets

TEST_F(ShortcutCheck, LiveTargetIsReadOnceWithoutResolveOrBox)
{
    struct Case {
        const char *what;
        std::string target;
    };
    const Case cases[] = {
        {"a file", tree.File("target.txt")},
        {"a folder", tree.Dir("folder")},
        {"a drive root", "C:\\"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string link = tree.Link(std::string("live ") + c.what + ".lnk", c.target);
        qt::ShellLinkDouble shellLink;
        ASSERT_EQ(S_OK, shellLink.registration()) << qt::Hr(shellLink.registration());
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

        CheckShortcut(window.hwnd(), link.c_str());

        EXPECT_EQ(1, shellLink.created()) << "the product's CoCreateInstance did not reach the stand-in";
        EXPECT_EQ(Join({Opening(link), Closing()}), shellLink.calls()) << Show(shellLink.calls());
        EXPECT_EQ(0, shellLink.alive()) << "the shortcut object was not released";
        EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(link.c_str()));

        char read[MAX_PATH] = "junk";
        EXPECT_EQ(S_OK, GetShortcutTarget(window.hwnd(), link.c_str(), read));
        EXPECT_STREQ(c.target.c_str(), read);
    }
}

// ---------------------------------------------------------------------------
// A moved target that the shell's search finds

TEST_F(ShortcutCheck, MovedTargetFoundByResolveIsUpdatedAndNotOffered)
{
    std::string before = tree.File("old place\\report.txt");
    std::string link = tree.Link("report.lnk", before);
    std::string after = tree.Dir("new place") + "\\report.txt";
    ASSERT_TRUE(MoveFileA(before.c_str(), after.c_str())) << GetLastError();

    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    shellLink.ResolveFinds(link, after);
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

    CheckShortcut(window.hwnd(), link.c_str());

    // The target found is read through its ANSI path: no second wide look.
    EXPECT_EQ(Join({Opening(link), LookingWide(), Resolving(window.hwnd()), Closing()}), shellLink.calls())
        << Show(shellLink.calls());
    EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
    EXPECT_TRUE(tree.Exists("report.lnk"));
    EXPECT_EQ(0, shellLink.alive());

    // The shell rewrote the file: the next reader finds the new place at once.
    shellLink.ClearCalls();
    char read[MAX_PATH] = "";
    EXPECT_EQ(S_OK, GetShortcutTarget(window.hwnd(), link.c_str(), read));
    EXPECT_STREQ(after.c_str(), read);
    EXPECT_EQ(Join({Opening(link), Closing()}), shellLink.calls()) << Show(shellLink.calls());
}

// ---------------------------------------------------------------------------
// Dead targets

TEST_F(ShortcutCheck, DeadTargetAsksOnceAndTheAnswerDecides)
{
    struct Case {
        int answer;
        bool readOnly;
        bool stays;
    };
    const Case cases[] = {
        {IDYES, false, false},
        {IDNO, false, true},
        // A deletion that fails is not reported: no second box.
        {IDYES, true, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "answer " << c.answer << (c.readOnly ? ", read-only" : ""));
        // A % in both paths: the paths are arguments of the format, never the format.
        std::string gone = tree.File("100% gone " + std::to_string(n) + ".txt");
        std::string link = tree.Link("dead %s " + std::to_string(n++) + ".lnk", gone);
        ASSERT_TRUE(DeleteFileA(gone.c_str()));
        if (c.readOnly)
            SetFileAttributesA(link.c_str(), FILE_ATTRIBUTE_READONLY);

        qt::ShellLinkDouble shellLink;
        ASSERT_EQ(S_OK, shellLink.registration());
        BoxInspector inspector;
        Calls callsAtBox;
        qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
            inspector.LookLater(box.caption);
            callsAtBox = shellLink.calls();
            return c.answer;
        });

        CheckShortcut(window.hwnd(), link.c_str());

        ASSERT_EQ(1u, boxes.seen().size());
        const qt::SeenBox &box = boxes.seen()[0];
        EXPECT_EQ("Quorvane", box.caption);
        EXPECT_EQ(WarningText(gone, link), box.text);
        EXPECT_EQ(window.hwnd(), box.owner);
        EXPECT_EQ((UINT)(MB_YESNO | MB_ICONWARNING), box.style);
        ASSERT_TRUE(inspector.look().seen);
        EXPECT_TRUE(inspector.look().yesIsDefault) << "Yes is not the default button";
        EXPECT_TRUE(inspector.look().warningIcon) << "the icon is not the warning icon";
        // The shell was asked to search before the user was asked.
        EXPECT_EQ(Join({Opening(link), LookingWide(), Resolving(window.hwnd()), LookingWide(), Closing()}),
                  callsAtBox)
            << Show(callsAtBox);
        EXPECT_EQ(c.stays, GetFileAttributesA(link.c_str()) != INVALID_FILE_ATTRIBUTES);
        SetFileAttributesA(link.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

// ---------------------------------------------------------------------------
// No target to judge

TEST_F(ShortcutCheck, FileThatIsNoShortcutIsLeftAloneWithoutABox)
{
    struct Case {
        const char *name;
        std::string content;
    };
    std::string random;
    for (int i = 0; i < 512; i++)
        random += (char)((i * 7919 + 13) & 0xFF);
    const Case cases[] = {
        {"random bytes.lnk", random},
        {"empty.lnk", ""},
        {"text.lnk", "[InternetShortcut]\r\nURL=file:///C:/nowhere\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string link = tree.File(c.name, c.content);
        qt::ShellLinkDouble shellLink;
        ASSERT_EQ(S_OK, shellLink.registration());
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

        char read[MAX_PATH] = "junk";
        HRESULT result = GetShortcutTarget(window.hwnd(), link.c_str(), read);
        EXPECT_TRUE(FAILED(result)) << qt::Hr(result);
        EXPECT_STREQ("", read);
        Calls expected = {"CreateInstance(IID_IShellLinkA)", "QueryInterface(IID_IPersistFile)",
                          "Load(" + link + ", STGM_READ)"};
        expected = Join({expected, Closing()});
        EXPECT_EQ(expected, shellLink.calls()) << Show(shellLink.calls());

        CheckShortcut(window.hwnd(), link.c_str());
        EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
        EXPECT_TRUE(tree.Exists(c.name));
        EXPECT_EQ(0, shellLink.alive());
    }
}

TEST_F(ShortcutCheck, ShortcutWithoutFileSystemTargetIsResolvedThenLeftAlone)
{
    // Saved without any target, and one that names a shell folder with no
    // path of its own.
    std::string bare = tree.Link("no target.lnk", "");
    std::string virtualFolder = tree.Path("computer.lnk");
    {
        IShellLinkA *link = NULL;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                         (void **)&link));
        LPITEMIDLIST computer = NULL;
        ASSERT_EQ(S_OK, SHGetSpecialFolderLocation(NULL, CSIDL_DRIVES, &computer));
        EXPECT_EQ(S_OK, link->SetIDList(computer));
        CoTaskMemFree(computer);
        IPersistFile *file = NULL;
        ASSERT_EQ(S_OK, link->QueryInterface(IID_IPersistFile, (void **)&file));
        WCHAR wide[MAX_PATH];
        MultiByteToWideChar(CP_ACP, 0, virtualFolder.c_str(), -1, wide, MAX_PATH);
        EXPECT_EQ(S_OK, file->Save(wide, TRUE));
        file->Release();
        link->Release();
    }
    for (const std::string &link : {bare, virtualFolder}) {
        SCOPED_TRACE(link);
        qt::ShellLinkDouble shellLink;
        ASSERT_EQ(S_OK, shellLink.registration());
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

        char read[MAX_PATH] = "junk";
        HRESULT result = GetShortcutTarget(window.hwnd(), link.c_str(), read);
        EXPECT_TRUE(SUCCEEDED(result)) << qt::Hr(result);
        EXPECT_STREQ("", read);
        // The empty path's drive type is no removable drive's, so Resolve is tried.
        // Neither has a wide form to read, nor a '?': judged as before.
        EXPECT_EQ(Join({Opening(link), LookingWide(), Resolving(window.hwnd()), LookingWide(), Closing()}),
                  shellLink.calls())
            << Show(shellLink.calls());

        CheckShortcut(window.hwnd(), link.c_str());
        EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(link.c_str()));
    }
}

// ---------------------------------------------------------------------------
// Targets at the length of the path buffer

TEST_F(ShortcutCheck, TargetThatFillsThePathBufferIsNeverOffered)
{
    // GetPath gets 260 characters: a target of 259 fills them and may have
    // been cut, so it is not judged; one of 258 is judged as usual.
    struct Case {
        size_t length;
        bool exists;
        bool offered;
    };
    const Case cases[] = {
        {258, false, true},
        {259, false, false},
        {259, true, false},
        {258, true, false},
    };
    std::string folder = tree.Dir("long");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.exists ? " live" : " dead"));
        std::string target = PathOfLength(folder, c.length, c.exists ? ".live" : ".dead");
        ASSERT_EQ(c.length, target.size());
        if (c.exists)
            tree.File("long\\" + target.substr(folder.size() + 1));
        ASSERT_EQ(c.exists, GetFileAttributesA(target.c_str()) != INVALID_FILE_ATTRIBUTES);
        std::string link = tree.Link("long " + std::to_string(c.length) + (c.exists ? "l" : "d") + ".lnk",
                                     target);
        ASSERT_EQ(target, qt::ReadShortcut(link)) << "the platform's object does not hold the target";

        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
        CheckShortcut(window.hwnd(), link.c_str());

        if (c.offered) {
            ASSERT_EQ(1u, boxes.seen().size());
            EXPECT_EQ(WarningText(target, link), boxes.seen()[0].text);
        } else {
            EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
        }
        char read[MAX_PATH];
        GetShortcutTarget(window.hwnd(), link.c_str(), read);
        EXPECT_EQ(c.length < 259 ? target : std::string(), std::string(read));
    }
}

TEST_F(ShortcutCheck, TargetCutByGetPathIsNeverOffered)
{
    // Wine's object holds no target of 260 characters or more; the stand-in
    // reports one, cut to the buffer as GetPath cuts it.
    std::string link = tree.Link("cut.lnk", tree.Path("whatever.txt"));
    std::string target = PathOfLength(tree.Dir("deep"), 300, ".txt");
    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    shellLink.ReportTarget(target);
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

    CheckShortcut(window.hwnd(), link.c_str());

    EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
    EXPECT_TRUE(tree.Exists("cut.lnk"));
    char read[MAX_PATH] = "junk";
    GetShortcutTarget(window.hwnd(), link.c_str(), read);
    EXPECT_STREQ("", read);
}

// ---------------------------------------------------------------------------
// A shortcut whose own path holds characters of the code page beyond ASCII

TEST_F(ShortcutCheck, ShortcutInAFolderNamedBeyondAsciiIsCheckedLikeAnyOther)
{
    // "Caf\xE9" is "Caf\u00E9" in code page 1252, the code page of the suite.
    ASSERT_EQ(1252u, GetACP());
    const std::string cafe = "Caf\xE9";
    struct Case {
        const char *what;
        bool dead;
        bool selectCafe;  // the folder itself is selected, else the one above it
    };
    const Case cases[] = {
        {"dead, the folder selected", true, true},
        {"dead, the folder walked into", true, false},
        {"live, the folder selected", false, true},
        {"live, the folder walked into", false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        window.Clear();
        const std::string row = "row " + std::to_string(n++);
        std::string parent = tree.Dir(row);
        std::string folder = tree.Dir(row + "\\" + cafe);
        // A live target in the same folder, a dead one in a folder that is not there.
        std::string target = c.dead ? tree.Path(row + "\\" + cafe + "\\gone\\Old.txt")
                                    : tree.File(row + "\\" + cafe + "\\Old.txt");
        std::string link = tree.Link(row + "\\" + cafe + "\\Old.lnk", target);
        ASSERT_TRUE(tree.Exists(row + "\\" + cafe + "\\Old.lnk"));
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });
        HGLOBAL drop = qt::MakeDrop({c.selectCafe ? folder : parent});

        EXPECT_EQ(1u, ScanSelection(window.hwnd(), (HDROP)drop));
        GlobalFree(drop);

        std::vector<std::string> expectShown = {link};
        if (!c.dead)
            expectShown.insert(expectShown.begin(), target);
        std::vector<std::string> shown = window.shown();
        std::sort(shown.begin(), shown.end());
        std::sort(expectShown.begin(), expectShown.end());
        EXPECT_EQ(expectShown, shown);
        if (c.dead) {
            EXPECT_EQ(1u, boxes.seen().size());
            if (!boxes.seen().empty()) {
                EXPECT_EQ("Quorvane", boxes.seen()[0].caption);
                EXPECT_EQ(WarningText(target, link), boxes.seen()[0].text);
            }
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(link.c_str())) << "Yes did not delete it";
        } else {
            EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
            EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(link.c_str()));
        }
    }
}

// ---------------------------------------------------------------------------
// Targets whose names the ANSI code page cannot hold

TEST_F(ShortcutCheck, TargetOutsideTheCodePageIsJudgedByItsWideForm)
{
    // A folder name that no ANSI code page holds (the emoji lies outside the
    // Basic Multilingual Plane): IShellLinkA::GetPath gives '?' for it, and
    // its attributes cannot be read through that path.
    const std::wstring folder = qt::FromAnsi(tree.root()) + L"\\\x0416\x0443\x043A \xD83D\xDC1E";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL)) << GetLastError();
    const std::wstring live = folder + L"\\report.txt", gone = folder + L"\\gone.txt";
    for (const std::wstring &file : {live, gone}) {
        HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, handle) << GetLastError();
        CloseHandle(handle);
    }
    const std::string plainGone = tree.File("plain gone.txt");

    struct Case {
        const char *what;
        bool dead;
        bool plain;          // the target's name is plain ASCII
        bool itemList;       // the object gives its item list
        int wideInterface;   // 0 none, 1 Wine's own (the stored ANSI form), 2 one with the wide path
        bool offered;
        Calls looks;         // the calls after the first GetPath, before the closing ones
    };
    // Resolve leaves each path as it was here; the same looks follow it.
    const Calls resolving = Resolving(window.hwnd());
    const Calls itemListOnly = {"GetIDList"};
    const Calls noWide = {"GetIDList", "QueryInterface(IID_IShellLinkW)"};
    const Case cases[] = {
        // Found through the item list: live, not searched for, no box.
        {"live, item list", false, false, true, 1, false, itemListOnly},
        // Found through IShellLinkW's path, as Windows keeps it.
        {"live, IShellLinkW", false, false, false, 2, false, LookingWide()},
        // Wine's IShellLinkW gives the '?' form back: no wide form, and a
        // '?' counts as unreadable. So does having neither.
        {"live, Wine's IShellLinkW", false, false, false, 1, false,
         Join({LookingWide(), resolving, LookingWide()})},
        {"live, no wide form", false, false, false, 0, false, Join({noWide, resolving, noWide})},
        // Missing in its wide form too: dead, and offered with the ANSI text.
        {"dead, item list", true, false, true, 1, true, Join({LookingWide(), resolving, LookingWide()})},
        {"dead, IShellLinkW", true, false, false, 2, true, Join({LookingWide(), resolving, LookingWide()})},
        {"dead, no wide form", true, false, false, 0, false, Join({noWide, resolving, noWide})},
        // A plain name needs no wide form to be judged.
        {"dead plain, no wide form", true, true, false, 0, true, Join({noWide, resolving, noWide})},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring target = c.plain ? qt::FromAnsi(plainGone) : c.dead ? gone : live;
        std::string link = tree.Path("wide " + std::to_string(n++) + ".lnk");
        ASSERT_EQ(S_OK, qt::WriteShortcutW(qt::FromAnsi(link), target));
        if (c.dead) {
            DeleteFileW(target.c_str());
        }
        std::string ansiTarget = qt::ReadShortcutA(qt::FromAnsi(link), SLGP_SHORTPATH);
        ASSERT_EQ(!c.plain, ansiTarget.find('?') != std::string::npos) << ansiTarget;
        ASSERT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(ansiTarget.c_str()));

        qt::ShellLinkDouble shellLink;
        ASSERT_EQ(S_OK, shellLink.registration());
        if (!c.itemList)
            shellLink.WithoutItemList();
        if (c.wideInterface == 0)
            shellLink.WithoutWideInterface();
        if (c.wideInterface == 2)
            shellLink.ReportWideTarget(target);
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

        CheckShortcut(window.hwnd(), link.c_str());

        EXPECT_EQ(Join({Opening(link), c.looks, Closing()}), shellLink.calls()) << Show(shellLink.calls());
        EXPECT_EQ(0, shellLink.alive());
        if (c.offered) {
            ASSERT_EQ(1u, boxes.seen().size());
            EXPECT_EQ(WarningText(ansiTarget, link), boxes.seen()[0].text);
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(link.c_str())) << "Yes kept it";
        } else {
            EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
            EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(link.c_str()));
            // A target the ANSI path does not name is not handed on.
            char read[MAX_PATH] = "junk";
            GetShortcutTarget(window.hwnd(), link.c_str(), read);
            EXPECT_STREQ("", read);
        }
        if (c.dead) {
            HANDLE handle = CreateFileW(target.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
            CloseHandle(handle);
        }
    }
}

TEST_F(ShortcutCheck, TargetBackOutsideTheCodePageAfterResolveIsNotOffered)
{
    // After the shell's search the target is there under a name the code
    // page cannot hold: the path read after it holds '?', and only its wide
    // form can tell. Either the search found it elsewhere, or it came back
    // at its own place while the search ran and the path is as it was.
    const std::wstring folder = qt::FromAnsi(tree.root()) + L"\\\x0416\x0443\x043A \xD83D\xDC1E";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL)) << GetLastError();
    for (bool found : {true, false}) {
        SCOPED_TRACE(found ? "found elsewhere" : "back at its place");
        std::string link = tree.Path(found ? "moved.lnk" : "back.lnk");
        const std::wstring before = found ? qt::FromAnsi(tree.File("report.txt")) : folder + L"\\back.txt";
        ASSERT_EQ(S_OK, qt::WriteShortcutW(qt::FromAnsi(link), before));
        const std::wstring after = found ? folder + L"\\report.txt" : before;
        if (found) {
            ASSERT_TRUE(MoveFileW(before.c_str(), after.c_str())) << GetLastError();
        }

        qt::ShellLinkDouble shellLink;
        ASSERT_EQ(S_OK, shellLink.registration());
        if (found) {
            shellLink.ResolveFindsW(link, after);
        } else {
            shellLink.WhileResolving(link, [&]() {
                CloseHandle(CreateFileW(after.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
            });
        }
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

        CheckShortcut(window.hwnd(), link.c_str());

        ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(after.c_str()));
        // Found through the item list, as it holds the wide names.
        EXPECT_EQ(Join({Opening(link), LookingWide(), Resolving(window.hwnd()), {"GetIDList"}, Closing()}),
                  shellLink.calls())
            << Show(shellLink.calls());
        EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(link.c_str()));
        EXPECT_NE(std::string::npos, qt::ReadShortcutA(qt::FromAnsi(link), SLGP_SHORTPATH).find('?'))
            << "the shell did not keep the target";
    }
}

// ---------------------------------------------------------------------------
// Targets on a disk, drive or share that is not there now

TEST(VolumeRoot, EachDocumentedFormOfPathHasItsRoot)
{
    struct Case {
        std::string path;
        std::string root;    // empty: no root that names a volume
    };
    const std::string guid = "{0BADF00D-1234-abcd-0000-000000000043}";
    const Case cases[] = {
        // Drive letters, in any case, with or without a separator; "E:name"
        // is relative to the drive's current folder, on the same volume.
        {"C:\\a\\b.txt", "C:\\"},
        {"e:\\", "e:\\"},
        {"E:", "E:\\"},
        {"E:name.txt", "E:\\"},
        {"C:/a/b.txt", "C:\\"},
        {"1:\\a", ""},
        // UNC: the server and the share make the volume.
        {"\\\\server\\share\\dir\\f.doc", "\\\\server\\share\\"},
        {"\\\\server\\share", "\\\\server\\share\\"},
        {"\\\\server\\share\\", "\\\\server\\share\\"},
        {"//server/share/f.doc", "//server/share\\"},
        {"\\\\server", ""},
        {"\\\\server\\", ""},
        {"\\\\\\share\\f", ""},
        // Device paths, \\?\ and \\.\: a drive, the UNC link, a volume's name.
        {"\\\\?\\C:\\a\\b.txt", "\\\\?\\C:\\"},
        {"\\\\?\\c:", "\\\\?\\c:\\"},
        {"\\\\?\\C:a", ""},
        {"\\\\.\\C:\\a", "\\\\.\\C:\\"},
        {"//?/C:/a", "//?/C:\\"},
        {"\\\\?\\UNC\\server\\share\\f.doc", "\\\\?\\UNC\\server\\share\\"},
        {"\\\\?\\unc\\server\\share", "\\\\?\\unc\\server\\share\\"},
        {"\\\\.\\UNC/server/share/f.doc", "\\\\.\\UNC/server/share\\"},
        {"\\\\?\\UNC\\server", ""},
        {"\\\\?\\UNC", ""},
        // Only a path that begins exactly with \\?\ is taken as it stands: in
        // it a '/' separates nothing.
        {"\\\\?\\UNC/server/share/f.doc", ""},
        {"\\\\?\\Volume" + guid + "\\f.doc", "\\\\?\\Volume" + guid + "\\"},
        {"\\\\.\\volume" + guid, "\\\\.\\volume" + guid + "\\"},
        {"\\\\?\\Volume{0BADF00D-1234-abcd-0000-00000000004}\\f", ""},
        {"\\\\?\\Volume{0BADF00D-1234-abcd-0000-00000000004x}\\f", ""},
        {"\\\\?\\Volume0BADF00D-1234-abcd-0000-000000000043\\f", ""},
        // Other devices and relative paths name no volume.
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\f", ""},
        {"\\\\.\\pipe\\name", ""},
        {"\\\\.\\COM1", ""},
        {"\\\\?\\", ""},
        {"\\dir\\f.doc", ""},
        {"dir\\f.doc", ""},
        {"", ""},
        // A root with its backslash must fit the buffer.
        {"\\\\" + Repeat('s', 200) + "\\" + Repeat('h', 55), "\\\\" + Repeat('s', 200) + "\\" + Repeat('h', 55) + "\\"},
        {"\\\\" + Repeat('s', 200) + "\\" + Repeat('h', 56), ""},
    };
    // Each path ends its page, with a page after it that cannot be read: a
    // read past its null ends the test.
    const SIZE_T page = 4096;
    char *pages = (char *)VirtualAlloc(NULL, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(nullptr, pages);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(pages + page, page, PAGE_NOACCESS, &old));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char *path = pages + page - (c.path.size() + 1);
        memcpy(path, c.path.c_str(), c.path.size() + 1);
        char root[MAX_PATH];
        memset(root, 'j', sizeof root);
        int length = VolumeRoot(path, root);
        EXPECT_EQ(c.root, std::string(root));
        EXPECT_EQ((int)c.root.size(), length);
    }
    VirtualFree(pages, 0, MEM_RELEASE);
}

// Every path the product's code (linked into this program) hands to the
// calls that reach the file system by a path, while the object lives, in
// order: the program's own imports of them are replaced by ones that record
// and pass the call on. A test may also act at a GetFileAttributesA, as
// another program may act at any moment.
class PathCalls {
public:
    struct Call {
        std::string function;
        std::string path;
    };

    PathCalls()
    {
        s_self = this;
        HMODULE self = GetModuleHandleA(NULL);
        for (Hook &hook : Hooks()) {
            *hook.original = (const void *)GetProcAddress(GetModuleHandleA("kernel32.dll"), hook.name);
            m_patches.emplace_back(new qt::ImportPatch(self, "kernel32.dll", hook.name, hook.replacement));
        }
    }
    ~PathCalls()
    {
        m_patches.clear();
        s_self = nullptr;
    }

    // Whether the calls that read a target's attributes and drive type are
    // recorded (the others are recorded where the program imports them).
    bool ok() const { return m_patches[0]->ok() && m_patches[1]->ok() && m_patches[2]->ok(); }
    const std::vector<Call> &calls() const { return m_calls; }
    void Clear() { m_calls.clear(); }

    // GetFileAttributesA calls with exactly this path.
    int Reads(const std::string &path) const
    {
        int count = 0;
        for (const Call &call : m_calls)
            count += call.function == "GetFileAttributesA" && call.path == path;
        return count;
    }
    // The calls that name a path on `root` (which ends in a backslash): the
    // root itself, with or without its backslash, or a path beneath it, in
    // any case.
    std::vector<Call> OnRoot(const std::string &root) const
    {
        std::vector<Call> on;
        const std::string bare = root.substr(0, root.size() - 1);
        for (const Call &call : m_calls) {
            if (SameText(call.path, bare) || SameText(call.path.substr(0, root.size()), root))
                on.push_back(call);
        }
        return on;
    }
    static std::string Show(const std::vector<Call> &calls)
    {
        std::string text;
        for (const Call &call : calls)
            text += "\n  " + call.function + "(" + call.path + ")";
        return text;
    }

    // Runs before a GetFileAttributesA of the product's goes on, with its path.
    std::function<void(const std::string &)> beforeRead;

private:
    struct Hook {
        const char *name;
        const void **original;
        const void *replacement;
    };
    static std::vector<Hook> &Hooks()
    {
        static std::vector<Hook> hooks = {
            {"GetFileAttributesA", &s_getAttributesA, (const void *)&GetAttributesA},
            {"GetFileAttributesW", &s_getAttributesW, (const void *)&GetAttributesW},
            {"GetDriveTypeA", &s_getDriveTypeA, (const void *)&GetDriveTypeA_},
            {"CreateFileA", &s_createFileA, (const void *)&CreateFileA_},
            {"FindFirstFileA", &s_findFirstFileA, (const void *)&FindFirstFileA_},
            {"FindFirstFileW", &s_findFirstFileW, (const void *)&FindFirstFileW_},
            {"DeleteFileA", &s_deleteFileA, (const void *)&DeleteFileA_},
        };
        return hooks;
    }
    static bool SameText(const std::string &a, const std::string &b)
    {
        return a.size() == b.size() && lstrcmpiA(a.c_str(), b.c_str()) == 0;
    }
    static void Record(const char *function, const char *path)
    {
        if (s_self != nullptr && !s_inside)
            s_self->m_calls.push_back({function, path != NULL ? path : ""});
    }
    static void Record(const char *function, const WCHAR *path)
    {
        Record(function, path != NULL ? qt::Utf8(path).c_str() : NULL);
    }
    static DWORD WINAPI GetAttributesA(LPCSTR path)
    {
        Record("GetFileAttributesA", path);
        if (s_self != nullptr && !s_inside && s_self->beforeRead) {
            s_inside = true;
            s_self->beforeRead(path != NULL ? path : "");
            s_inside = false;
        }
        return ((DWORD(WINAPI *)(LPCSTR))s_getAttributesA)(path);
    }
    static DWORD WINAPI GetAttributesW(LPCWSTR path)
    {
        Record("GetFileAttributesW", path);
        return ((DWORD(WINAPI *)(LPCWSTR))s_getAttributesW)(path);
    }
    static UINT WINAPI GetDriveTypeA_(LPCSTR path)
    {
        Record("GetDriveTypeA", path);
        return ((UINT(WINAPI *)(LPCSTR))s_getDriveTypeA)(path);
    }
    static HANDLE WINAPI CreateFileA_(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                      DWORD disposition, DWORD flags, HANDLE templateFile)
    {
        Record("CreateFileA", path);
        return ((HANDLE(WINAPI *)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE))
                    s_createFileA)(path, access, share, security, disposition, flags, templateFile);
    }
    static HANDLE WINAPI FindFirstFileA_(LPCSTR path, LPWIN32_FIND_DATAA found)
    {
        Record("FindFirstFileA", path);
        return ((HANDLE(WINAPI *)(LPCSTR, LPWIN32_FIND_DATAA))s_findFirstFileA)(path, found);
    }
    static HANDLE WINAPI FindFirstFileW_(LPCWSTR path, LPWIN32_FIND_DATAW found)
    {
        Record("FindFirstFileW", path);
        return ((HANDLE(WINAPI *)(LPCWSTR, LPWIN32_FIND_DATAW))s_findFirstFileW)(path, found);
    }
    static BOOL WINAPI DeleteFileA_(LPCSTR path)
    {
        Record("DeleteFileA", path);
        return ((BOOL(WINAPI *)(LPCSTR))s_deleteFileA)(path);
    }

    static PathCalls *s_self;
    static bool s_inside;
    static const void *s_getAttributesA, *s_getAttributesW, *s_getDriveTypeA, *s_createFileA,
        *s_findFirstFileA, *s_findFirstFileW, *s_deleteFileA;
    std::vector<std::unique_ptr<qt::ImportPatch>> m_patches;
    std::vector<Call> m_calls;
};

PathCalls *PathCalls::s_self;
bool PathCalls::s_inside;
const void *PathCalls::s_getAttributesA, *PathCalls::s_getAttributesW, *PathCalls::s_getDriveTypeA,
    *PathCalls::s_createFileA, *PathCalls::s_findFirstFileA, *PathCalls::s_findFirstFileW,
    *PathCalls::s_deleteFileA;

// A folder taken away and put back, as a disk is taken out of its drive.
class Unplugged {
public:
    explicit Unplugged(const std::string &folder) : m_folder(folder), m_away(folder + " (out)")
    {
        m_out = MoveFileA(m_folder.c_str(), m_away.c_str()) != FALSE;
        if (!m_out)
            ADD_FAILURE() << "cannot move " << m_folder << " away: " << GetLastError();
    }
    ~Unplugged() { PlugIn(); }
    void PlugIn()
    {
        if (m_out && MoveFileA(m_away.c_str(), m_folder.c_str()))
            m_out = false;
    }

private:
    std::string m_folder, m_away;
    bool m_out = false;
};

// The name by which the volume of drive C: is known, "\\?\Volume{...}\".
std::string VolumeNameOfC()
{
    char name[MAX_PATH] = "";
    if (!GetVolumeNameForVolumeMountPointA("C:\\", name, MAX_PATH))
        return std::string();
    return name;
}

TEST_F(ShortcutCheck, TargetOnAVolumeThatIsNotThereIsNotOffered)
{
    // There: a share and a drive, each a folder of the tree. Not there: a
    // share whose server does not answer, a host that offers no such share,
    // a share and a drive whose folders are gone, a letter that names no
    // drive at all (B: is mapped by no test), a volume name no one knows.
    qt::MappedShare share(tree.Dir("share"));
    ASSERT_TRUE(share.mapped()) << share.error();
    qt::MappedShare offline(tree.Dir("offline"));
    ASSERT_TRUE(offline.mapped()) << offline.error();
    qt::MappedDrive drive(tree.Dir("drive"));
    ASSERT_NE(0, drive.letter()) << drive.error();
    qt::MappedDrive unplugged(tree.Dir("unplugged"));
    ASSERT_NE(0, unplugged.letter()) << unplugged.error();
    ASSERT_EQ((UINT)DRIVE_NO_ROOT_DIR, GetDriveTypeA("B:\\"));
    const std::string volumeOfC = VolumeNameOfC();
    ASSERT_FALSE(volumeOfC.empty()) << GetLastError();

    // Each volume by the path of a file that is not on it.
    struct Volume {
        const char *what;
        std::string path;
        bool there;
    };
    const std::string onC = tree.Path("gone on C.txt");
    const std::string out(1, unplugged.letter());
    const std::string host = share.host();
    const Volume volumes[] = {
        {"C:", onC, true},
        {"a share that is there", share.Root() + "reports\\report.doc", true},
        {"a drive that is there", drive.Root() + "reports\\report.doc", true},
        {"a share that does not answer", "\\\\nohost\\share\\reports\\report.doc", false},
        {"the root of a share that does not answer", "\\\\nohost\\share", false},
        {"a share the host does not offer", "\\\\" + host + "\\other\\report.doc", false},
        {"a share whose folder is gone", offline.Root() + "report.doc", false},
        {"a letter that names no drive", "B:\\reports\\report.doc", false},
        {"the root of a letter that names no drive", "B:\\", false},
        {"a drive whose folder is gone", out + ":\\reports\\report.doc", false},
    };
    // The same path in the long forms: \\?\ or \\.\ before a drive letter,
    // \\?\UNC\ or \\.\UNC\ in place of a share's "\\".
    auto LongForm = [](const std::string &path, const char *prefix) {
        return path.compare(0, 2, "\\\\") == 0 ? std::string(prefix) + "UNC\\" + path.substr(2)
                                                : std::string(prefix) + path;
    };

    Unplugged away(tree.Path("unplugged"));
    Unplugged gone(tree.Path("offline"));

    // The look itself, in every form. A path that begins with \\?\ holds a
    // '?', which no file name holds, so that a shortcut's target in that form
    // counts as unreadable before its verdict; the look is asked directly.
    for (const Volume &v : volumes) {
        for (const std::string &path : {v.path, LongForm(v.path, "\\\\?\\"), LongForm(v.path, "\\\\.\\")}) {
            SCOPED_TRACE(std::string(v.what) + ": " + path);
            ASSERT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(path.c_str()));
            EXPECT_EQ(!v.there, IsOnAbsentVolume(nullptr, path.c_str()) != FALSE);
        }
    }
    EXPECT_TRUE(IsOnAbsentVolume(nullptr, "\\\\?\\Volume{0BADF00D-0000-0000-0000-000000000000}\\report.doc"));
    EXPECT_FALSE(IsOnAbsentVolume(nullptr, "\\\\?\\GLOBALROOT\\Device\\QuorvaneNone\\report.doc"))
        << "a path with no root that names a volume is judged as before";

    // Real shortcuts, judged whole: each target in its plain form and the
    // one after \\.\, with a path that no root names beside them.
    struct Case {
        std::string what;
        std::string target;
        bool offered;
    };
    std::vector<Case> cases;
    for (const Volume &v : volumes) {
        cases.push_back({v.what, v.path, v.there});
        cases.push_back({std::string(v.what) + ", \\\\.\\", LongForm(v.path, "\\\\.\\"), v.there});
    }
    cases.push_back({"a volume name no one knows", "\\\\.\\Volume{0BADF00D-0000-0000-0000-000000000000}\\report.doc",
                     false});
    cases.push_back({"no root that names a volume", "\\\\.\\GLOBALROOT\\Device\\QuorvaneNone\\report.doc", true});

    std::set<std::string> absentRoots;
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what + ": " + c.target);
        std::string link = tree.Link("links\\" + std::to_string(i) + ".lnk", c.target);
        ASSERT_EQ(c.target, qt::ReadShortcut(link)) << "the platform's object does not hold it";
        qt::ShellLinkDouble shellLink;
        ASSERT_EQ(S_OK, shellLink.registration());
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });

        CheckShortcut(window.hwnd(), link.c_str());

        // The shell is asked to search only where the volume is there: a
        // target on one that is not is left as it is once its root is read,
        // and passed over at once on a root this scan already found so.
        char root[MAX_PATH];
        VolumeRoot(c.target.c_str(), root);
        CharLowerA(root);
        bool met = !c.offered && !absentRoots.insert(root).second;
        Calls expected = c.offered ? Join({Opening(link), LookingWide(), Resolving(window.hwnd()), LookingWide(), Closing()})
                         : met     ? Join({Opening(link), Closing()})
                                   : Join({Opening(link), LookingWide(), Closing()});
        EXPECT_EQ(expected, shellLink.calls()) << Show(shellLink.calls());
        if (c.offered) {
            ASSERT_EQ(1u, boxes.seen().size());
            EXPECT_EQ(WarningText(c.target, link), boxes.seen()[0].text);
        } else {
            EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
        }
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(link.c_str()));
    }

    // C: by its volume's own name. Windows reads C:'s root through
    // \\?\Volume{...}\; Wine knows the name but reads nothing through it, so
    // there the volume counts as not there.
    SCOPED_TRACE(volumeOfC);
    bool readable = GetFileAttributesA(volumeOfC.c_str()) != INVALID_FILE_ATTRIBUTES;
    EXPECT_EQ(!readable, IsOnAbsentVolume(nullptr, (volumeOfC + onC.substr(3)).c_str()) != FALSE)
        << (readable ? "Windows" : "Wine");
}

TEST_F(ShortcutCheck, RootOfAnAbsentShareIsLookedAtOncePerScan)
{
    // A hundred shortcuts to one share whose server does not answer (a few
    // spelt in another case), three to another share of the same host, two
    // each to forty more shares, the second of each met after the first of
    // every other, live ones on a share that is there, and a dead one on C:,
    // through the real dialog, twice.
    std::string folder = tree.Dir("scan");
    const std::string root = "\\\\nohost\\share\\", other = "\\\\nohost\\other\\";
    const std::string otherCase = "\\\\NoHost\\SHARE\\";
    for (int i = 0; i < 100; i++)
        tree.Link("scan\\report " + std::to_string(1000 + i) + ".lnk",
                  (i % 25 == 7 ? otherCase : root) + "report " + std::to_string(i) + ".doc");
    for (int i = 0; i < 3; i++)
        tree.Link("scan\\other " + std::to_string(i) + ".lnk", other + "notes " + std::to_string(i) + ".txt");
    std::vector<std::string> many;
    for (int i = 0; i < 40; i++) {
        std::string name = std::to_string(100 + i);
        many.push_back("\\\\nohost\\s" + name + "\\");
        tree.Link("scan\\many a " + name + ".lnk", many.back() + "a.doc");
        tree.Link("scan\\many b " + name + ".lnk", many.back() + "b.doc");
    }
    qt::MappedShare share(tree.Dir("share"));
    ASSERT_TRUE(share.mapped()) << share.error();
    for (int i = 0; i < 5; i++) {
        std::string name = "live " + std::to_string(i) + ".doc";
        tree.File("share\\" + name);
        tree.Link("scan\\" + name + ".lnk", share.Root() + name);
    }
    std::string gone = tree.Path("gone.txt");
    std::string dead = tree.Link("scan\\zz dead.lnk", gone);

    PathCalls reads;
    ASSERT_TRUE(reads.ok()) << "the program does not import the calls that read a target";
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE(testing::Message() << "scan " << run);
        reads.Clear();
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
        qt::ScanDriver driver(IDOK);
        driver.record = false;

        EXPECT_EQ(IDOK, driver.Run({folder}));

        ASSERT_FALSE(driver.timedOut());
        ASSERT_EQ(1u, boxes.seen().size());
        EXPECT_EQ(WarningText(gone, dead), boxes.seen()[0].text);
        EXPECT_EQ(1, reads.Reads(root) + reads.Reads(otherCase)) << "the root of the share that does not answer";
        // Only a shortcut about to be offered has its volume looked at.
        EXPECT_EQ(0, reads.Reads(share.Root())) << "the root of a share whose targets are there";
        EXPECT_EQ(1, reads.Reads(other)) << "the root of the host's other share";
        for (const std::string &share : many)
            EXPECT_EQ(1, reads.Reads(share)) << share;
    }
}

// Which shortcut each Resolve was asked of: the path of the Load before it.
std::map<std::string, int> ResolvesByShortcut(const Calls &calls)
{
    std::map<std::string, int> resolves;
    std::string loaded;
    for (const std::string &call : calls) {
        if (call.compare(0, 5, "Load(") == 0)
            loaded = call.substr(5, call.rfind(", STGM_READ)") - 5);
        else if (call.compare(0, 8, "Resolve(") == 0)
            resolves[loaded]++;
    }
    return resolves;
}

TEST_F(ShortcutCheck, NothingOnAnAbsentRootIsSearchedForAfterItsOneLook)
{
    // Forty shortcuts to files on a share whose server does not answer and
    // forty to a letter that names no drive (B: is mapped by no test),
    // beside a dead shortcut on C: and a live one, walked as one scan.
    ASSERT_EQ((UINT)DRIVE_NO_ROOT_DIR, GetDriveTypeA("B:\\"));
    struct Root {
        const char *what;
        const char *name;
        std::string root;
        std::vector<std::string> links;
    };
    Root roots[] = {{"a share whose server does not answer", "share", "\\\\nohost\\share\\", {}},
                    {"a letter that names no drive", "drive", "B:\\", {}}};
    std::string folder = tree.Dir("scan");
    for (Root &r : roots) {
        for (int i = 0; i < 40; i++) {
            std::string n = std::to_string(10 + i);
            r.links.push_back(tree.Link("scan\\" + std::string(r.name) + " " + n + ".lnk",
                                        r.root + "reports\\report " + n + ".doc"));
        }
    }
    std::string gone = tree.Path("gone.txt");
    std::string dead = tree.Link("scan\\dead.lnk", gone);
    std::string live = tree.Link("scan\\live.lnk", tree.File("live.txt"));
    std::map<std::string, std::string> bytes;
    for (const Root &r : roots) {
        for (const std::string &link : r.links)
            bytes[link] = qt::ReadFileBytes(link);
    }

    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    PathCalls calls;
    ASSERT_TRUE(calls.ok()) << "the program does not import the calls that read a target";
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
    HGLOBAL drop = qt::MakeDrop({folder});

    EXPECT_EQ(1u, ScanSelection(window.hwnd(), (HDROP)drop));
    GlobalFree(drop);

    ASSERT_EQ(1u, boxes.seen().size());
    EXPECT_EQ(WarningText(gone, dead), boxes.seen()[0].text);
    const Calls objectCalls = shellLink.calls();
    std::map<std::string, int> resolves = ResolvesByShortcut(objectCalls);
    EXPECT_EQ(1, resolves[dead]) << "the missing target on C: is searched for";
    EXPECT_EQ(0, resolves[live]);
    for (const Root &r : roots) {
        SCOPED_TRACE(r.what);
        // Every shortcut was loaded, none searched for, none rewritten.
        for (const std::string &link : r.links) {
            EXPECT_EQ(1, (int)std::count(objectCalls.begin(), objectCalls.end(), "Load(" + link + ", STGM_READ)"))
                << link;
            EXPECT_EQ(0, resolves[link]) << link;
            EXPECT_EQ(bytes[link], qt::ReadFileBytes(link)) << link;
        }
        // The calls that name a path there are those of one shortcut, its
        // target's and the root's look, however many lead there.
        std::vector<PathCalls::Call> on = calls.OnRoot(r.root);
        EXPECT_LE(on.size(), 4u) << PathCalls::Show(on);
        EXPECT_EQ(1, calls.Reads(r.root)) << PathCalls::Show(on);
        std::set<std::string> targets;
        for (const PathCalls::Call &call : on) {
            if (call.path != r.root)
                targets.insert(call.path);
        }
        EXPECT_LE(targets.size(), 1u) << PathCalls::Show(on);
    }
}

TEST_F(ShortcutCheck, OnlyARootThatCouldNotBeReadIsKeptForTheScan)
{
    qt::MappedShare share(tree.Dir("share"));
    ASSERT_TRUE(share.mapped()) << share.error();
    std::string links[5];
    for (int i = 0; i < 5; i++)
        links[i] = tree.Link("link " + std::to_string(i) + ".lnk", share.Root() + "gone " + std::to_string(i) + ".doc");
    auto Offered = [&](int i) {
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });
        CheckShortcut(window.hwnd(), links[i].c_str());
        return boxes.seen().size();
    };
    {
        // Out, then back within the same scan: still not looked at again.
        Unplugged out(tree.Path("share"));
        EXPECT_EQ(0u, Offered(0)) << "the share is not there";
        out.PlugIn();
        ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(share.Root().c_str()));
        EXPECT_EQ(0u, Offered(1)) << "the share came back within the scan";
    }
    // The next scan, as the dialog opens it, looks again.
    FreeScan();
    ASSERT_NE(nullptr, MakeScan());
    EXPECT_EQ(1u, Offered(1)) << "a new scan with the share back";
    // A root that was read is not kept: the next target on it is judged too.
    EXPECT_EQ(1u, Offered(2)) << "a second target on the share that is there";
    {
        // A root that could be read is read again: the share gone in the
        // middle of the scan leaves its targets alone.
        Unplugged out(tree.Path("share"));
        EXPECT_EQ(0u, Offered(2)) << "the share went within the scan";
    }
    // A thread without a scan looks every time.
    FreeScan();
    {
        Unplugged out(tree.Path("share"));
        EXPECT_EQ(0u, Offered(3));
    }
    EXPECT_EQ(1u, Offered(4));
}

// While it lives, new (std::nothrow) of an array finds no memory in this
// program (operator new[] below).
class NoMemory {
public:
    NoMemory() { g_noArrays = true; }
    ~NoMemory() { g_noArrays = false; }
};

// GetFileAttributesA calls of the product's with one path, counted without
// memory of their own.
class ReadsOf {
public:
    explicit ReadsOf(const char *path)
        : m_patch(GetModuleHandleA(NULL), "kernel32.dll", "GetFileAttributesA", (const void *)&Read)
    {
        s_path = path;
        s_count = 0;
        s_original = (DWORD(WINAPI *)(LPCSTR))m_patch.original();
    }
    bool ok() const { return m_patch.ok(); }
    int count() const { return s_count; }

private:
    static DWORD WINAPI Read(LPCSTR path)
    {
        if (path != NULL && lstrcmpA(path, s_path) == 0)
            s_count++;
        return s_original(path);
    }
    static const char *s_path;
    static int s_count;
    static DWORD(WINAPI *s_original)(LPCSTR);
    qt::ImportPatch m_patch;
};

const char *ReadsOf::s_path;
int ReadsOf::s_count;
DWORD(WINAPI *ReadsOf::s_original)(LPCSTR);

TEST_F(ShortcutCheck, ARootThatCannotBeKeptIsLookedAtAgainAndNeverTakenAsThere)
{
    const char *target = "\\\\nohost\\share\\report.doc";
    ReadsOf reads("\\\\nohost\\share\\");
    ASSERT_TRUE(reads.ok());
    BOOL absent[2], known;
    {
        NoMemory none;
        absent[0] = IsOnAbsentVolume(scan.get(), target);
        absent[1] = IsOnAbsentVolume(scan.get(), target);
        known = IsOnKnownAbsentVolume(scan.get(), target);
    }
    EXPECT_TRUE(absent[0] && absent[1]) << "a root that could not be kept counts as there";
    EXPECT_FALSE(known);
    EXPECT_EQ(2, reads.count()) << "a root that could not be kept is looked at again";
    // With memory again, it is kept at its next look.
    EXPECT_TRUE(IsOnAbsentVolume(scan.get(), target));
    EXPECT_TRUE(IsOnKnownAbsentVolume(scan.get(), target));
    EXPECT_TRUE(IsOnAbsentVolume(scan.get(), target));
    EXPECT_EQ(3, reads.count());
}

// ---------------------------------------------------------------------------
// The shortcut file itself: the file judged is the file loaded, and it is a
// plain file of one name in its folder

// ntdll's NtQueryInformationFile as the product's code takes it (through
// GetProcAddress, replaced in the program's import table), answering for
// chosen files as another system or another server would: an index of 0 (a
// server that answers it for every file), a reparse point with its tag (as
// Windows shows a link opened itself; Wine never does for a file), one
// creation time through every rewrite (as Windows keeps it; Wine gives the
// time of the file's last change). Files are chosen by their index, read
// before. Every other call, and every other file, is answered as ever.
class FileQueries {
public:
    FileQueries() : m_patch(GetModuleHandleA(NULL), "kernel32.dll", "GetProcAddress", (const void *)&Find)
    {
        // Both through the system's own GetProcAddress: this program's is the stand-in's now.
        s_getProcAddress = (FindFn)m_patch.original();
        s_real = s_getProcAddress != nullptr
                     ? (QueryFn)(void *)s_getProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationFile")
                     : nullptr;
        s_answers.clear();
        s_calls = 0;
    }
    ~FileQueries() { s_answers.clear(); }

    bool ok() const { return m_patch.ok() && s_real != nullptr; }
    // The stand-in's calls so far: none means that the product took ntdll's
    // calls before the stand-in was there.
    int calls() const { return s_calls; }

    void AnswerIndexZero(const std::string &path) { s_answers[IndexOf(path)].indexZero = true; }
    void AnswerReparsePoint(const std::string &path, DWORD tag)
    {
        Answer &answer = s_answers[IndexOf(path)];
        answer.reparse = true;
        answer.tag = tag;
    }
    void KeepCreationTime(const std::string &path) { s_answers[IndexOf(path)].oneCreationTime = true; }

private:
    typedef FARPROC(WINAPI *FindFn)(HMODULE, LPCSTR);
    typedef NTSTATUS(NTAPI *QueryFn)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
    struct Answer {
        bool indexZero = false;
        bool reparse = false;
        DWORD tag = 0;
        bool oneCreationTime = false;
    };

    static ULONGLONG IndexOf(const std::string &path)
    {
        HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                  FILE_SHARE_DELETE, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        BY_HANDLE_FILE_INFORMATION information = {};
        EXPECT_TRUE(GetFileInformationByHandle(file, &information)) << path;
        CloseHandle(file);
        return ((ULONGLONG)information.nFileIndexHigh << 32) | information.nFileIndexLow;
    }
    static FARPROC WINAPI Find(HMODULE module, LPCSTR name)
    {
        if (HIWORD((ULONG_PTR)name) != 0 && lstrcmpA(name, "NtQueryInformationFile") == 0)
            return (FARPROC)(void *)&Query;
        return s_getProcAddress(module, name);
    }
    static NTSTATUS NTAPI Query(HANDLE file, PIO_STATUS_BLOCK status, PVOID data, ULONG size,
                                FILE_INFORMATION_CLASS kind)
    {
        s_calls++;
        NTSTATUS result = s_real(file, status, data, size, kind);
        IO_STATUS_BLOCK ownStatus;
        FILE_INTERNAL_INFORMATION internal;
        if (!NT_SUCCESS(s_real(file, &ownStatus, &internal, sizeof internal, FileInternalInformation)))
            return result;
        auto found = s_answers.find((ULONGLONG)internal.IndexNumber.QuadPart);
        if (found == s_answers.end())
            return result;
        const Answer &answer = found->second;
        if (kind == FileInternalInformation && answer.indexZero && NT_SUCCESS(result))
            ((FILE_INTERNAL_INFORMATION *)data)->IndexNumber.QuadPart = 0;
        if (kind == FileBasicInformation && NT_SUCCESS(result)) {
            FILE_BASIC_INFORMATION *basic = (FILE_BASIC_INFORMATION *)data;
            if (answer.reparse)
                basic->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            if (answer.oneCreationTime)
                basic->CreationTime.QuadPart = 0x01D0000000000000LL;
        }
        if (kind == (FILE_INFORMATION_CLASS)35 && answer.reparse && size >= 2 * sizeof(ULONG)) {
            ULONG *tag = (ULONG *)data;
            tag[0] |= FILE_ATTRIBUTE_REPARSE_POINT;
            tag[1] = answer.tag;
            result = 0;
        }
        return result;
    }

    static FindFn s_getProcAddress;
    static QueryFn s_real;
    static std::map<ULONGLONG, Answer> s_answers;
    static int s_calls;
    qt::ImportPatch m_patch;
};

FileQueries::FindFn FileQueries::s_getProcAddress;
FileQueries::QueryFn FileQueries::s_real;
std::map<ULONGLONG, FileQueries::Answer> FileQueries::s_answers;
int FileQueries::s_calls;

TEST_F(ShortcutCheck, TheFileJudgedIsTheFileLoaded)
{
    // Another dead shortcut is put at the path right after the one there was
    // loaded, while its target's attributes are read (which may wait on the
    // network): it is not the file judged, and nothing is searched for,
    // asked or deleted.
    std::string gone = tree.File("gone.txt"), otherGone = tree.File("other gone.txt");
    std::string link = tree.Link("sel\\report.lnk", gone);
    std::string other = tree.Link("elsewhere\\report.lnk", otherGone);
    DeleteFileA(gone.c_str());
    DeleteFileA(otherGone.c_str());
    const std::string away = tree.Path("sel\\report.lnk (away)");
    const std::string linkBytes = qt::ReadFileBytes(link), otherBytes = qt::ReadFileBytes(other);

    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    PathCalls calls;
    ASSERT_TRUE(calls.ok());
    bool swapped = false;
    calls.beforeRead = [&](const std::string &path) {
        if (path == gone && !swapped)
            swapped = MoveFileA(link.c_str(), away.c_str()) && MoveFileA(other.c_str(), link.c_str());
    };
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

    CheckShortcut(window.hwnd(), link.c_str());

    ASSERT_TRUE(swapped) << "the target's attributes were never read";
    EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
    EXPECT_EQ(0, ResolvesByShortcut(shellLink.calls())[link]) << Show(shellLink.calls());
    EXPECT_EQ(otherBytes, qt::ReadFileBytes(link)) << "the file put at the path";
    EXPECT_EQ(linkBytes, qt::ReadFileBytes(away)) << "the file loaded";
}

TEST_F(ShortcutCheck, AShortcutFileThatIsALinkOrHasSeveralNamesIsNeitherSearchedForNorOffered)
{
    // Each in a selected folder of its own, every target dead, every box
    // answered Yes, the walk over all of them at once. Outside the folders:
    // the shortcuts that links and second names lead to.
    FileQueries queries;
    ASSERT_TRUE(queries.ok());
    std::string outside = tree.Dir("outside");
    auto Dead = [&](const std::string &relative) {
        std::string gone = tree.File("gone\\" + relative + ".txt");
        std::string link = tree.Link(relative, gone);
        DeleteFileA(gone.c_str());
        return link;
    };
    std::vector<std::string> outsideLinks = {Dead("outside\\a.lnk"), Dead("outside\\c.lnk")};

    struct Row {
        const char *what;
        std::string folder, link;
        bool offered;
    };
    std::vector<Row> rows;
    // A Unix symbolic link to a shortcut outside: Wine lists it as a plain
    // file and opens what it leads to; the object's name is outside.
    rows.push_back({"a symbolic link to a shortcut outside", tree.Dir("a"), tree.Path("a\\linked.lnk"), false});
    ASSERT_TRUE(qt::MakeHostSymlink(rows.back().link, qt::UnixPath(outsideLinks[0])));
    // One to a dead shortcut beside it, listed after it: the object's name
    // is in the folder, under the other name. The other is offered itself.
    rows.push_back({"a symbolic link to a shortcut beside it", tree.Dir("b"), tree.Path("b\\a linked.lnk"), false});
    std::string beside = Dead("b\\z beside.lnk");
    ASSERT_TRUE(qt::MakeHostSymlink(rows.back().link, "z beside.lnk"));
    rows.push_back({"the shortcut beside it", tree.Path("b"), beside, true});
    // A second name of a shortcut outside (a hard link needs no privilege).
    rows.push_back({"a second name of a shortcut outside", tree.Dir("c"), tree.Path("c\\named.lnk"), false});
    ASSERT_TRUE(CreateHardLinkA(rows.back().link.c_str(), outsideLinks[1].c_str(), NULL)) << GetLastError();
    // A link as Windows opens it, the link itself: its handle shows the
    // reparse point. A file of a synced folder shows one too, with a tag of
    // a file that holds its own data, and is a plain file.
    rows.push_back({"a link opened itself", tree.Dir("d"), Dead("d\\symbolic.lnk"), false});
    queries.AnswerReparsePoint(rows.back().link, IO_REPARSE_TAG_SYMLINK);
    rows.push_back({"a synced file", tree.Dir("e"), Dead("e\\synced.lnk"), true});
    queries.AnswerReparsePoint(rows.back().link, IO_REPARSE_TAG_CLOUD_1);
    // A file whose server answers 0 as its index: it cannot be told apart.
    rows.push_back({"a file of index 0", tree.Dir("f"), Dead("f\\no index.lnk"), false});
    queries.AnswerIndexZero(rows.back().link);
    rows.push_back({"a plain shortcut", tree.Dir("g"), Dead("g\\plain.lnk"), true});

    std::vector<std::string> folders;
    for (const Row &row : rows) {
        if (folders.empty() || folders.back() != row.folder)
            folders.push_back(row.folder);
    }
    std::map<std::string, std::string> before;
    for (const std::string &link : outsideLinks)
        before[link] = qt::ReadFileBytes(link);

    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });
    HGLOBAL drop = qt::MakeDrop(folders);
    EXPECT_EQ((UINT)folders.size(), ScanSelection(window.hwnd(), (HDROP)drop));
    GlobalFree(drop);

    EXPECT_LT(0, queries.calls()) << "the product took ntdll's calls before the stand-in";
    const Calls objectCalls = shellLink.calls();
    std::map<std::string, int> resolves = ResolvesByShortcut(objectCalls);
    std::vector<std::string> asked, expectAsked;
    for (const qt::SeenBox &box : boxes.seen()) {
        std::string target, shortcut;
        EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut)) << box.text;
        asked.push_back(shortcut);
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(1, (int)std::count(objectCalls.begin(), objectCalls.end(), "Load(" + row.link + ", STGM_READ)"));
        EXPECT_EQ(row.offered ? 1 : 0, resolves[row.link]);
        // Still there, asked on the Unix side: Wine neither lists nor reads
        // a link that now leads nowhere.
        std::string onUnix = qt::ShellQuote(qt::UnixPath(row.link));
        EXPECT_EQ(row.offered ? 1 : 0, qt::RunHostShell("test -L " + onUnix + " || test -e " + onUnix).status)
            << "Yes deletes only what was offered";
        if (row.offered)
            expectAsked.push_back(row.link);
    }
    EXPECT_EQ(expectAsked, asked);
    for (const std::string &link : outsideLinks)
        EXPECT_EQ(before[link], qt::ReadFileBytes(link)) << link << " outside";
}

TEST_F(ShortcutCheck, AShortcutRewrittenInPlaceWhileTheShellSearchesIsNotOffered)
{
    // Rewritten with bytes of the same length while Resolve runs, its write
    // time moved: on Windows its creation time stays (the stand-in answers
    // so; Wine would change it too), and only the write time tells.
    std::string gone = tree.File("gone.txt");
    std::string link = tree.Link("report.lnk", gone);
    DeleteFileA(gone.c_str());
    FileQueries queries;
    ASSERT_TRUE(queries.ok());
    queries.KeepCreationTime(link);
    const std::string bytes = qt::ReadFileBytes(link);
    std::string rewritten = bytes;
    rewritten.back() ^= 0x01;

    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    bool done = false;
    shellLink.WhileResolving(link, [&]() {
        HANDLE file = CreateFileA(link.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  NULL, OPEN_EXISTING, 0, NULL);
        FILETIME written;
        DWORD wrote = 0;
        done = file != INVALID_HANDLE_VALUE && GetFileTime(file, NULL, NULL, &written) &&
               WriteFile(file, rewritten.data(), (DWORD)rewritten.size(), &wrote, NULL) && wrote == rewritten.size();
        ULARGE_INTEGER later;
        later.LowPart = written.dwLowDateTime;
        later.HighPart = written.dwHighDateTime;
        later.QuadPart += 10000000; // a second
        written.dwLowDateTime = later.LowPart;
        written.dwHighDateTime = later.HighPart;
        done = done && SetFileTime(file, NULL, NULL, &written);
        CloseHandle(file);
    });
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

    CheckShortcut(window.hwnd(), link.c_str());

    ASSERT_TRUE(done) << "the shortcut was not rewritten";
    EXPECT_LT(0, queries.calls()) << "the product took ntdll's calls before the stand-in";
    EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
    EXPECT_EQ(rewritten, qt::ReadFileBytes(link));
}

// ---------------------------------------------------------------------------
// Steps of the shortcut object that fail

TEST_F(ShortcutCheck, FailingStepLeavesTheTargetEmptyAndShowsNoBox)
{
    struct Case {
        const char *what;
        void (*arrange)(qt::ShellLinkDouble &);
        HRESULT result;
        bool resolves;   // the first GetPath gave a dead path
        int getPaths;
    };
    const Case cases[] = {
        {"creation", [](qt::ShellLinkDouble &d) { d.FailCreate(REGDB_E_CLASSNOTREG); },
         REGDB_E_CLASSNOTREG, false, 0},
        {"no IPersistFile", [](qt::ShellLinkDouble &d) { d.WithoutPersistFile(); }, E_NOINTERFACE,
         false, 0},
        {"first GetPath", [](qt::ShellLinkDouble &d) { d.FailGetPathFrom(1); }, E_FAIL, true, 2},
        {"second GetPath", [](qt::ShellLinkDouble &d) { d.FailGetPathFrom(2); }, E_FAIL, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A dead target: any target that got through would be offered.
        std::string gone = tree.File(std::string("gone ") + c.what + ".txt");
        std::string link = tree.Link(std::string("failing ") + c.what + ".lnk", gone);
        DeleteFileA(gone.c_str());

        qt::ShellLinkDouble shellLink;
        ASSERT_EQ(S_OK, shellLink.registration());
        c.arrange(shellLink);
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

        char read[MAX_PATH] = "junk";
        HRESULT result = GetShortcutTarget(window.hwnd(), link.c_str(), read);
        EXPECT_EQ(c.result, result) << qt::Hr(result);
        EXPECT_STREQ("", read);
        EXPECT_EQ(0, shellLink.alive()) << "an object was not released";

        shellLink.ClearCalls();
        CheckShortcut(window.hwnd(), link.c_str());
        EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
        EXPECT_TRUE(GetFileAttributesA(link.c_str()) != INVALID_FILE_ATTRIBUTES);

        Calls calls = shellLink.calls();
        if (c.result == REGDB_E_CLASSNOTREG) {
            EXPECT_EQ(Calls{"CreateInstance(IID_IShellLinkA)"}, calls) << Show(calls);
        } else if (c.result == E_NOINTERFACE) {
            Calls expected = {"CreateInstance(IID_IShellLinkA)", "QueryInterface(IID_IPersistFile)",
                              "Release(IShellLinkA)"};
            EXPECT_EQ(expected, calls) << Show(calls);
        } else {
            // No target read after a failed GetPath is looked at again.
            EXPECT_EQ(Join({Opening(link), LookingWide(), Resolving(window.hwnd()), Closing()}), calls)
                << Show(calls);
        }
    }
}

// ---------------------------------------------------------------------------
// The box itself

TEST_F(ShortcutCheck, MessageBoxPrintfFormatsAndReturnsTheAnswer)
{
    struct Case {
        UINT style;
        int answer;
    };
    const Case cases[] = {{MB_OKCANCEL, IDCANCEL}, {MB_OKCANCEL, IDOK}, {MB_YESNO, IDNO}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        qt::BoxAnswerer boxes([&](const qt::SeenBox &) { return c.answer; });

        int result = MessageBoxPrintf(window.hwnd(), c.style, "Some caption", "%s has %d items (%c)",
                                      "C:\\a folder", 12, 'x');

        EXPECT_EQ(c.answer, result);
        ASSERT_EQ(1u, boxes.seen().size());
        EXPECT_EQ("Some caption", boxes.seen()[0].caption);
        EXPECT_EQ("C:\\a folder has 12 items (x)", boxes.seen()[0].text);
        EXPECT_EQ(window.hwnd(), boxes.seen()[0].owner);
    }
}

// ---------------------------------------------------------------------------
// Removable drives. Wine learns drive types when its session starts, so these
// cases run in a program of their own, in a private prefix in which the drive
// was entered as removable before its session began.

TEST(ShortcutOnRemovableDrive, ChecksRunInASessionThatKnowsTheDrive)
{
    qt::TempTree tree{"floppy"};
    std::string folder = tree.Dir("disk");
    std::string unixFolder = qt::UnixPath(folder);
    ASSERT_FALSE(unixFolder.empty()) << "not under Wine";
    char program[MAX_PATH];
    GetModuleFileNameA(NULL, program, MAX_PATH);

    // The child reaches the folder through Z:, and as drive M:.
    SetEnvironmentVariableA(kRemovableRootVar, "M:\\");
    SetEnvironmentVariableA(kRemovableFolderVar, qt::WinePath(unixFolder).c_str());
    qt::HostShellResult run = qt::RunWithRemovableDrive(program, "--gtest_color=no", 'M', folder);
    SetEnvironmentVariableA(kRemovableRootVar, NULL);
    SetEnvironmentVariableA(kRemovableFolderVar, NULL);

    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(std::string("[       OK ] ") + kSuiteOnRemovable + "."))
        << "no case ran in the child:\n" << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("[  FAILED  ]")) << run.output;
}

// Runs only in the child that ShortcutOnRemovableDrive starts.
class OnRemovableDrive : public ShortcutCheck {
protected:
    void SetUp() override
    {
        ShortcutCheck::SetUp();
        root = Env(kRemovableRootVar);
        folder = Env(kRemovableFolderVar);
        ASSERT_FALSE(root.empty());
        ASSERT_EQ((UINT)DRIVE_REMOVABLE, GetDriveTypeA(root.c_str())) << root;
    }
    // Takes the disk out: the drive's root can no longer be read.
    void Eject()
    {
        away = folder + " (out)";
        ASSERT_TRUE(MoveFileA(folder.c_str(), away.c_str())) << GetLastError();
        ASSERT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(root.c_str()));
    }
    void TearDown() override
    {
        if (!away.empty())
            MoveFileA(away.c_str(), folder.c_str());
    }

    std::string root, folder, away;
};

TEST_F(OnRemovableDrive, BareRootOfAnEmptyDriveIsNeitherResolvedNorOffered)
{
    std::string link = tree.Link("floppy root.lnk", root);
    ASSERT_EQ(root, qt::ReadShortcut(link));
    Eject();
    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

    CheckShortcut(window.hwnd(), link.c_str());

    // The drive's root cannot be read: the check ends there.
    EXPECT_EQ(Join({Opening(link), LookingWide(), Closing()}), shellLink.calls()) << Show(shellLink.calls());
    EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
    EXPECT_TRUE(tree.Exists("floppy root.lnk"));
}

TEST_F(OnRemovableDrive, LongerMissingPathIsResolvedOnlyWithTheDiskInAndNotOffered)
{
    for (bool ejected : {false, true}) {
        SCOPED_TRACE(ejected ? "disk out" : "disk in");
        std::string target = root + "gone" + (ejected ? "1" : "2") + ".txt";
        std::string link = tree.Link(std::string("on floppy ") + (ejected ? "1" : "2") + ".lnk", target);
        if (ejected)
            Eject();
        qt::ShellLinkDouble shellLink;
        ASSERT_EQ(S_OK, shellLink.registration());
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

        CheckShortcut(window.hwnd(), link.c_str());

        // Without its disk the drive's root cannot be read, and nothing is
        // searched for; with it, the verdict's drive type spares the box.
        Calls expected = ejected ? Join({Opening(link), LookingWide(), Closing()})
                                 : Join({Opening(link), LookingWide(), Resolving(window.hwnd()), LookingWide(),
                                         Closing()});
        EXPECT_EQ(expected, shellLink.calls()) << Show(shellLink.calls());
        EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(link.c_str()));
    }
}

TEST_F(OnRemovableDrive, RootOfALoadedDiskIsLive)
{
    std::string link = tree.Link("floppy live.lnk", root);
    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

    CheckShortcut(window.hwnd(), link.c_str());

    EXPECT_EQ(Join({Opening(link), Closing()}), shellLink.calls()) << Show(shellLink.calls());
    EXPECT_TRUE(boxes.seen().empty());
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The cases on a removable drive run only in the child that
    // ShortcutOnRemovableDrive starts; everywhere else (listing included)
    // they are left out.
    std::string filter = GTEST_FLAG_GET(filter);
    if (!Env(kRemovableRootVar).empty())
        filter = std::string(kSuiteOnRemovable) + ".*";
    else
        filter += (filter.find('-') == std::string::npos ? "-" : ":") + std::string(kSuiteOnRemovable) + ".*";
    GTEST_FLAG_SET(filter, filter);
    return RUN_ALL_TESTS();
}

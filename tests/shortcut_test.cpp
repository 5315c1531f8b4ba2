// The check of one shortcut: real .lnk files read through the shell's own
// shortcut object, real warning boxes answered by their text, and a stand-in
// for the shortcut object (wrapping the real one) where Wine cannot answer or
// where the calls themselves are the point.

#include "scan/scan.h"
#include "support/fixtures.h"
#include "support/import_patch.h"
#include "support/scan_driver.h"
#include "support/shelllink_double.h"
#include "support/wine_host.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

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
// After a Resolve that left the path as it was they are not read again.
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
        EXPECT_EQ(Join({Opening(link), LookingWide(), Resolving(window.hwnd()), Closing()}), callsAtBox)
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
        EXPECT_EQ(Join({Opening(link), LookingWide(), Resolving(window.hwnd()), Closing()}), shellLink.calls())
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
    // Resolve leaves each path as it was here: the wide forms are read once.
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
         Join({LookingWide(), resolving})},
        {"live, no wide form", false, false, false, 0, false, Join({noWide, resolving})},
        // Missing in its wide form too: dead, and offered with the ANSI text.
        {"dead, item list", true, false, true, 1, true, Join({LookingWide(), resolving})},
        {"dead, IShellLinkW", true, false, false, 2, true, Join({LookingWide(), resolving})},
        {"dead, no wide form", true, false, false, 0, false, Join({noWide, resolving})},
        // A plain name needs no wide form to be judged.
        {"dead plain, no wide form", true, true, false, 0, true, Join({noWide, resolving})},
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

TEST_F(ShortcutCheck, TargetMovedOutsideTheCodePageFoundByResolveIsNotOffered)
{
    // The shell's search finds the target under a name the code page cannot
    // hold: the path read after it holds '?', and only its wide form can
    // tell that it is there.
    std::string before = tree.File("report.txt");
    std::string link = tree.Link("moved.lnk", before);
    const std::wstring folder = qt::FromAnsi(tree.root()) + L"\\\x0416\x0443\x043A \xD83D\xDC1E";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL)) << GetLastError();
    const std::wstring after = folder + L"\\report.txt";
    ASSERT_TRUE(MoveFileW(qt::FromAnsi(before).c_str(), after.c_str())) << GetLastError();

    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    shellLink.ResolveFindsW(link, after);
    qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDYES; });

    CheckShortcut(window.hwnd(), link.c_str());

    EXPECT_EQ(Join({Opening(link), LookingWide(), Resolving(window.hwnd()), {"GetIDList"}, Closing()}),
              shellLink.calls())
        << Show(shellLink.calls());
    EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
    EXPECT_TRUE(tree.Exists("moved.lnk"));
    EXPECT_NE(std::string::npos, qt::ReadShortcutA(qt::FromAnsi(link), SLGP_SHORTPATH).find('?'))
        << "the shell did not keep the new target";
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
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char root[MAX_PATH];
        memset(root, 'j', sizeof root);
        int length = VolumeRoot(c.path.c_str(), root);
        EXPECT_EQ(c.root, std::string(root));
        EXPECT_EQ((int)c.root.size(), length);
    }
}

// Every path the product's code (linked into this program) hands to
// GetFileAttributesA while the object lives, in order: the program's own
// import of it is replaced by one that records and passes the call on.
class AttributeReads {
public:
    AttributeReads() : m_patch(GetModuleHandleA(NULL), "kernel32.dll", "GetFileAttributesA", Recorder())
    {
        s_paths = &m_paths;
    }
    ~AttributeReads() { s_paths = nullptr; }

    bool ok() const { return m_patch.ok() && s_original != nullptr; }
    int Count(const std::string &path) const { return (int)std::count(m_paths.begin(), m_paths.end(), path); }
    void Clear() { m_paths.clear(); }

private:
    typedef DWORD(WINAPI *Read)(LPCSTR);
    // The system's own function, taken before the import is replaced.
    static const void *Recorder()
    {
        s_original = (Read)(void *)GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetFileAttributesA");
        return (const void *)&Record;
    }
    static DWORD WINAPI Record(LPCSTR path)
    {
        if (s_paths != nullptr)
            s_paths->push_back(path != NULL ? path : "");
        return s_original(path);
    }

    static Read s_original;
    static std::vector<std::string> *s_paths;
    qt::ImportPatch m_patch;
    std::vector<std::string> m_paths;
};

AttributeReads::Read AttributeReads::s_original;
std::vector<std::string> *AttributeReads::s_paths;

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

    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what + ": " + c.target);
        std::string link = tree.Link("links\\" + std::to_string(i) + ".lnk", c.target);
        ASSERT_EQ(c.target, qt::ReadShortcut(link)) << "the platform's object does not hold it";
        qt::ShellLinkDouble shellLink;
        ASSERT_EQ(S_OK, shellLink.registration());
        qt::BoxAnswerer boxes([](const qt::SeenBox &) { return IDNO; });

        CheckShortcut(window.hwnd(), link.c_str());

        // The shell is asked to search whatever the volume.
        EXPECT_EQ(Join({Opening(link), LookingWide(), Resolving(window.hwnd()), Closing()}),
                  shellLink.calls())
            << Show(shellLink.calls());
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
    // each to forty more shares (more than the scan keeps), live ones on a
    // share that is there, and a dead one on C:, through the real dialog,
    // twice.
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
        tree.Link("scan\\many " + name + " a.lnk", many.back() + "a.doc");
        tree.Link("scan\\many " + name + " b.lnk", many.back() + "b.doc");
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

    AttributeReads reads;
    ASSERT_TRUE(reads.ok()) << "the program does not import GetFileAttributesA";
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
        EXPECT_EQ(1, reads.Count(root) + reads.Count(otherCase)) << "the root of the share that does not answer";
        // Only a shortcut about to be offered has its volume looked at.
        EXPECT_EQ(0, reads.Count(share.Root())) << "the root of a share whose targets are there";
        EXPECT_EQ(1, reads.Count(other)) << "the root of the host's other share";
        for (const std::string &share : many) {
            SCOPED_TRACE(share);
            int count = reads.Count(share);
            EXPECT_TRUE(count == 1 || count == 2) << count << " looks for two shortcuts";
        }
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
    ZeroMemory(scan.get(), sizeof *scan.get());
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

    Calls expected = Join({Opening(link), LookingWide(), {"GetPath(260, SLGP_SHORTPATH)"}, Closing()});
    EXPECT_EQ(expected, shellLink.calls()) << Show(shellLink.calls());
    EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text;
    EXPECT_TRUE(tree.Exists("floppy root.lnk"));
}

TEST_F(OnRemovableDrive, LongerMissingPathIsResolvedButNotOffered)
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

        EXPECT_EQ(Join({Opening(link), LookingWide(), Resolving(window.hwnd()), Closing()}), shellLink.calls())
            << Show(shellLink.calls());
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

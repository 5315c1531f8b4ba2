// Names outside the ANSI code page. The DLL's text calls are ANSI, and the
// platform hands them a Unicode name converted: '?' for a character the code
// page lacks, a plain look-alike by best fit (a fullwidth backslash as '\',
// fullwidth dots as dots). Every name of the table is made through the wide
// calls and used four ways: as a folder in the tree, as a shortcut's own
// name (and a plain file's), as a selected folder, and in a shortcut's
// target, each live and dead. The walk answers every box Yes. Whatever the
// name, nothing outside the selection is shown or changed, no live shortcut
// is offered, and a name that the code page holds works as any other.
//
// The ANSI code page is the locale's: the same cases run with the default
// locale (1252) and with LANG=ja_JP.UTF-8 (932), where the yen sign is the
// one that climbs and fullwidth backslashes are plain characters.

#include "scan/scan.h"
#include "support/fixtures.h"
#include "support/wine_host.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <cstdlib>
#include <map>
#include <set>
#include <thread>

namespace {

struct Name {
    const char *what;     // the test's own name: letters only
    const wchar_t *name;
};

const Name kNames[] = {
    {"Plain", L"plain"},
    {"Cyrillic", L"\x0416\x0443\x043A"},
    {"Cjk", L"\x65E5\x672C\x8A9E"},
    // 表 and ソ end in the byte of a backslash on the Japanese code page.
    {"CjkWithBackslashTrailBytes", L"\x8868\x30BD\x30D5\x30C8"},
    {"EmojiOutsideTheBmp", L"smile \xD83D\xDE00"},
    {"BestFitLetters", L"Za\x017C\x00F3\x0142\x0107"},
    {"FullwidthReverseSolidus", L"a\xFF3C..\xFF3C..\xFF3Coutside"},
    {"FullwidthSolidus", L"a\xFF0F..\xFF0F..\xFF0Foutside"},
    {"DivisionSlash", L"a\x2215..\x2215..\x2215outside"},
    {"YenSign", L"a\x00A5..\x00A5..\x00A5outside"},
    {"FullwidthDots", L"\xFF0E\xFF0E"},
};

// Cases are named by what they hold, in test names and failure messages.
void PrintTo(const Name &name, std::ostream *out)
{
    *out << name.what;
}

// Whether the ANSI code page holds the name: converted there and back, it
// is the same name. Only then can the ANSI calls name the file.
bool Nameable(const std::wstring &name)
{
    return qt::FromAnsi(qt::Ansi(name)) == name;
}

std::wstring W(const std::string &ansi)
{
    return qt::FromAnsi(ansi);
}

bool ExistsW(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Wine takes the ANSI code page from the Unix locale; the suite runs these
// cases with LC_ALL=C.UTF-8 and with LC_ALL=ja_JP.UTF-8.
void CheckCodePage()
{
    UINT acp = GetACP();
    const char *locale = getenv("LC_ALL");
    std::string name = locale != NULL ? locale : "";
    UINT expected = 0;
    // The C locale without UTF-8 would leave Wine no way to write the
    // names on the Unix side.
    if (name == "C.UTF-8" || name.compare(0, 3, "en_") == 0)
        expected = 1252;
    else if (name.compare(0, 5, "ja_JP") == 0)
        expected = 932;
    if (expected != 0) {
        ASSERT_EQ(expected, acp) << "Wine did not start in the code page of LC_ALL=" << name
                                 << "; tools/install-platform.sh generates the ja_JP.UTF-8 locale";
    }
    rt::Figure("names", "LC_ALL=" + name + ", ANSI code page " + std::to_string(acp));
}

class Names : public ::testing::TestWithParam<Name> {
protected:
    void SetUp() override
    {
        CheckCodePage();
        root = tree.root();
    }
    void TearDown() override { qt::RemoveTree(root); }

    std::wstring P(const std::string &relative) const { return W(root + "\\" + relative); }
    std::wstring P(const std::string &folder, const std::wstring &name, const std::string &tail = "") const
    {
        return W(root + "\\" + folder + "\\") + name + W(tail);
    }

    void MakeDir(const std::wstring &path)
    {
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), NULL) || GetLastError() == ERROR_ALREADY_EXISTS)
            << qt::Utf8(path) << ": " << GetLastError();
    }
    void MakeFile(const std::wstring &path, const std::string &content = "file")
    {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, file) << qt::Utf8(path) << ": " << GetLastError();
        DWORD written = 0;
        WriteFile(file, content.data(), (DWORD)content.size(), &written, NULL);
        CloseHandle(file);
    }
    void MakeLink(const std::wstring &path, const std::wstring &target)
    {
        HRESULT hr = qt::WriteShortcutW(path, target);
        ASSERT_EQ(S_OK, hr) << qt::Utf8(path) << ": " << qt::Hr(hr);
    }
    // A folder holding a plain file, a live and a dead shortcut; returns
    // their paths.
    std::vector<std::wstring> Fill(const std::wstring &folder)
    {
        MakeDir(folder);
        MakeFile(folder + L"\\file.txt");
        MakeLink(folder + L"\\live.lnk", liveTarget);
        MakeLink(folder + L"\\dead.lnk", deadTarget);
        return {folder + L"\\file.txt", folder + L"\\live.lnk", folder + L"\\dead.lnk"};
    }

    qt::ScanScope scan;
    qt::ComScope com;
    qt::TempTree tree{"robust-names"};
    std::string root;
    std::wstring liveTarget, deadTarget;
};

TEST_P(Names, AsFolderShortcutSelectionAndTarget)
{
    const std::wstring name = GetParam().name;
    const bool nameable = Nameable(name);

    // Targets: plain ones, and ones in a folder with the name.
    MakeDir(P("targets"));
    liveTarget = P("targets\\live.txt");
    deadTarget = P("targets\\gone.txt");
    MakeFile(liveTarget, "live target");
    MakeFile(deadTarget);
    MakeDir(P("targets", name));
    std::wstring namedLive = P("targets", name, "\\report.txt");
    std::wstring namedDead = P("targets", name, "\\gone.txt");
    MakeFile(namedLive, "live target under the name");
    MakeFile(namedDead);

    // What a name that climbs would reach: selA\a\..\..\outside and
    // selC\a\..\..\outside are root\outside; selB\a\..\..\outside live.lnk
    // is root\outside live.lnk. Dead shortcuts all, so a visit shows a box.
    MakeDir(P("outside"));
    MakeFile(P("outside\\file.txt"));
    MakeLink(P("outside\\live.lnk"), deadTarget);
    MakeLink(P("outside\\dead.lnk"), deadTarget);
    MakeLink(P("outside live.lnk"), deadTarget);
    MakeLink(P("outside dead.lnk"), deadTarget);

    std::vector<std::wstring> mustShow, namedFiles;
    std::set<std::wstring> mustAsk;
    auto expectWalked = [&](const std::vector<std::wstring> &files, bool walked) {
        for (const std::wstring &file : files) {
            (walked ? mustShow : namedFiles).push_back(file);
            if (walked && file.size() > 8 && file.compare(file.size() - 8, 8, L"dead.lnk") == 0)
                mustAsk.insert(file);
        }
    };

    // A: the name as a folder in the tree.
    MakeDir(P("selA"));
    MakeFile(P("selA\\plain.txt"));
    mustShow.push_back(P("selA\\plain.txt"));
    expectWalked(Fill(P("selA", name)), nameable);

    // B: the name as a shortcut's own name, and as a plain file's.
    MakeDir(P("selB"));
    MakeLink(P("selB", name, " live.lnk"), liveTarget);
    MakeLink(P("selB", name, " dead.lnk"), deadTarget);
    MakeFile(P("selB", name));
    expectWalked({P("selB", name, " live.lnk"), P("selB", name, " dead.lnk"), P("selB", name)},
                 nameable);

    // C: the name as a selected folder, beside the folder its ANSI form
    // names when that is another one.
    MakeDir(P("selC"));
    std::wstring selected = P("selC", name);
    expectWalked(Fill(selected), nameable);
    std::string ansiSelected = qt::Ansi(selected);
    std::wstring decoy = W(ansiSelected);
    if (!nameable && decoy.find(L'?') == std::wstring::npos && decoy != P("selC")) {
        DWORD attributes = GetFileAttributesW(decoy.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            MakeDir(decoy);
            MakeLink(decoy + L"\\decoy.lnk", deadTarget);
        }
    }

    // D: the name in the targets of shortcuts with plain names.
    MakeDir(P("selD"));
    MakeLink(P("selD\\to live.lnk"), namedLive);
    MakeLink(P("selD\\to dead.lnk"), namedDead);
    mustShow.push_back(P("selD\\to live.lnk"));
    mustShow.push_back(P("selD\\to dead.lnk"));
    mustAsk.insert(P("selD\\to dead.lnk"));

    ASSERT_TRUE(DeleteFileW(deadTarget.c_str()));
    ASSERT_TRUE(DeleteFileW(namedDead.c_str()));
    // The dead target's text, as the shell's object gives it in ANSI.
    std::map<std::wstring, std::string> targetText;
    for (const std::wstring &link : mustAsk)
        targetText[link] = qt::ReadShortcutA(link, SLGP_SHORTPATH);
    ASSERT_FALSE(targetText[P("selD\\to dead.lnk")].empty());

    rt::Snapshot before = rt::TakeSnapshot(root);

    std::vector<std::wstring> selection = {P("selA"), P("selB"), selected, P("selD")};
    std::vector<std::string> inside = {root + "\\selA\\", root + "\\selB\\", root + "\\selD\\"};
    if (nameable)
        inside.push_back(ansiSelected + "\\");

    qt::StatusWindow window;
    std::vector<std::string> asked;
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        std::string target, shortcut;
        EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut)) << box.text;
        asked.push_back(shortcut);
        auto expected = targetText.find(W(shortcut));
        if (expected != targetText.end()) {
            EXPECT_EQ(qt::WarningText(expected->second, shortcut), box.text);
        }
        return IDYES;
    });
    HGLOBAL drop = qt::MakeDropW(selection);
    UINT items = ScanSelection(window.hwnd(), (HDROP)drop);
    GlobalFree(drop);
    EXPECT_EQ(4u, items);

    // Shown: every file the walk can name once, nothing outside the
    // selection (after the platform's own reading of the path), and
    // nothing else that is there.
    std::map<std::string, int> times;
    for (const std::string &text : window.shown())
        times[text]++;
    for (const auto &item : times) {
        const std::string &text = item.first;
        EXPECT_EQ(1, item.second) << "shown " << item.second << " times: " << text;
        char full[MAX_PATH] = "";
        GetFullPathNameA(text.c_str(), MAX_PATH, full, NULL);
        bool within = false;
        for (const std::string &folder : inside)
            within |= text.compare(0, folder.size(), folder) == 0 &&
                       std::string(full).compare(0, folder.size(), folder) == 0;
        EXPECT_TRUE(within) << "shown outside the selection: " << text << " (" << full << ")";
        bool expected = false;
        for (const std::wstring &file : mustShow)
            expected |= W(text) == file;
        EXPECT_TRUE(expected || !ExistsW(W(text)))
            << "shown, and names a file other than the one the walk met: " << text;
    }
    for (const std::wstring &file : mustShow)
        EXPECT_EQ(1u, times.count(qt::Ansi(file))) << "not shown: " << qt::Ansi(file);

    // Asked: exactly the dead shortcuts the walk can name, and the one
    // whose target, whatever its name, is really missing.
    std::set<std::wstring> askedSet;
    for (const std::string &shortcut : asked)
        EXPECT_TRUE(askedSet.insert(W(shortcut)).second) << "asked twice: " << shortcut;
    std::set<std::string> askedText, mustAskText;
    for (const std::wstring &link : askedSet)
        askedText.insert(qt::Ansi(link));
    for (const std::wstring &link : mustAsk)
        mustAskText.insert(qt::Ansi(link));
    EXPECT_EQ(mustAskText, askedText);

    // The tree: as before, less the shortcuts answered Yes.
    rt::Snapshot expected = before;
    for (const std::string &shortcut : asked) {
        if (mustAsk.count(W(shortcut)))
            rt::Forget(expected, rt::Relative(root, shortcut));
    }
    EXPECT_TRUE(rt::SameTree(expected, rt::TakeSnapshot(root)));
    EXPECT_TRUE(ExistsW(P("selD\\to live.lnk"))) << "the live shortcut to the named target went";
    for (const std::wstring &file : namedFiles)
        EXPECT_TRUE(ExistsW(file)) << "a file the walk cannot name went: " << qt::Utf8(file);

    rt::Figure(std::string("names ") + GetParam().what,
               std::string(nameable ? "held by the code page" : "not held by the code page") +
                   ", shown " + std::to_string(window.shown().size()) + ", asked " +
                   std::to_string(asked.size()));
}

std::string CaseName(const ::testing::TestParamInfo<Name> &info)
{
    return info.param.what;
}

INSTANTIATE_TEST_SUITE_P(Table, Names, ::testing::ValuesIn(kNames), CaseName);

// Folders whose names come back from the ANSI search as "q\..\": each names
// its own parent, so a walk that followed them would walk that folder again
// until the path no longer fits, and two of them double the walk at every
// level. With no file met, nothing is dispatched and not even Cancel could
// stop it: the walk runs on a thread of its own here, so that the test can
// fail instead of hanging with it.
TEST(NamesThatClimbBack, EndAtOnceShowingEachFileOnce)
{
    qt::ComScope com;
    CheckCodePage();
    qt::TempTree tree{"robust-climb"};
    std::string root = tree.Dir("walk");
    std::wstring wroot = W(root);
    const wchar_t *separators[] = {L"\xFF3C", L"\xFF0F", L"\x2215", L"\x00A5"};
    std::set<std::string> files = {tree.File("walk\\one.txt"), tree.File("walk\\two.txt")};
    ASSERT_EQ(S_OK, qt::WriteShortcut(tree.Path("walk\\dead.lnk"), tree.Path("gone.txt")));
    files.insert(tree.Path("walk\\dead.lnk"));
    tree.Dir("walk\\only folders");
    int climbing = 0;
    for (const wchar_t *separator : separators) {
        std::wstring name = std::wstring(L"q") + separator + L".." + separator;
        std::wstring folder = wroot + L"\\" + name;
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL)) << GetLastError();
        std::wstring inner = folder + L"\\inner.txt";
        HANDLE file = CreateFileW(inner.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        CloseHandle(file);
        // Where the code page holds the name, it is a folder like any other.
        if (Nameable(name))
            files.insert(qt::Ansi(inner));
        else
            climbing++;
        // Two in a folder of folders alone: the walk would double.
        for (const char *first : {"x", "y"}) {
            std::wstring twin = wroot + L"\\only folders\\" + W(first) + separator + L".." + separator;
            ASSERT_TRUE(CreateDirectoryW(twin.c_str(), NULL)) << GetLastError();
        }
    }
    EXPECT_GT(climbing, 0) << "no separator climbs in this code page";
    rt::Snapshot before = rt::TakeSnapshot(root);

    HANDLE ended = CreateEventA(NULL, TRUE, FALSE, NULL);
    int count = -2, foldersOnly = -2;
    std::vector<std::string> shown;
    size_t shownInFolders = 0;
    int boxes = 0;
    std::thread walker([&] {
        qt::ComScope threadCom;
        qt::StatusWindow window;
        qt::BoxAnswerer answerer([&](const qt::SeenBox &) {
            boxes++;
            return IDNO;
        });
        qt::ScanScope scan;
        count = ScanFolder(window.hwnd(), root.c_str(), 1);
        shown = window.shown();
        window.Clear();
        foldersOnly = ScanFolder(window.hwnd(), (root + "\\only folders").c_str(), 1);
        shownInFolders = window.shown().size();
        SetEvent(ended);
    });
    if (WaitForSingleObject(ended, 120000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the walk through folders that climb back did not end";
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 1);
    }
    walker.join();
    CloseHandle(ended);

    EXPECT_EQ(1, count);
    EXPECT_EQ(1, boxes);
    std::multiset<std::string> shownSet(shown.begin(), shown.end());
    EXPECT_EQ(std::multiset<std::string>(files.begin(), files.end()), shownSet);
    EXPECT_EQ(0, foldersOnly);
    EXPECT_EQ(0u, shownInFolders);
    EXPECT_TRUE(rt::SameTree(before, rt::TakeSnapshot(root)));
    rt::Figure("names that climb back", std::to_string(climbing) + " of 4 separators climb, shown " +
                                            std::to_string(shown.size()));
    qt::RemoveTree(tree.root());
}

// Names that no Windows call can make, made on the Unix side as an unpacked
// archive or a shared folder may hold them: Wine lists them as they are,
// with a real backslash, a wildcard or a control character in the name.
TEST(NamesFromTheUnixSide, ArePassedOver)
{
    qt::ComScope com;
    CheckCodePage();
    qt::TempTree tree{"robust-unixnames"};
    std::string root = tree.Dir("sel");
    std::string outside = tree.Dir("outside");
    std::string gone = tree.File("gone.txt");
    ASSERT_EQ(S_OK, qt::WriteShortcut(outside + "\\bait.lnk", gone));
    ASSERT_EQ(S_OK, qt::WriteShortcut(tree.Path("outside.lnk"), gone));
    ASSERT_TRUE(DeleteFileA(gone.c_str()));
    struct RemoveFromUnixSide {
        std::string folder;
        ~RemoveFromUnixSide() { qt::RunHostShell("rm -rf " + qt::ShellQuote(folder)); }
    } cleanup{qt::UnixPath(tree.root())};
    std::string plain = tree.File("sel\\plain.txt");
    std::string bait = qt::UnixPath(outside + "\\bait.lnk");
    std::string sel = qt::UnixPath(root);
    ASSERT_FALSE(sel.empty());
    // a\..\..\outside climbs to the folder beside the selection, and
    // a\..\outside.lnk to the shortcut there; q\..\ to the folder itself.
    qt::HostShellResult made = qt::RunHostShell(
        "cd " + qt::ShellQuote(sel) + " && mkdir 'a\\..\\..\\outside' 'q\\..\\' \"$(printf 'c\\001x')\" &&"
        " cp " + qt::ShellQuote(bait) + " 'a\\..\\..\\outside/dead.lnk' &&"
        " cp " + qt::ShellQuote(bait) + " 'a\\..\\outside.lnk' &&"
        " cp " + qt::ShellQuote(bait) + " 'st*r.lnk' && cp " + qt::ShellQuote(bait) + " 'wh?t.lnk' &&"
        " cp " + qt::ShellQuote(bait) + " \"$(printf 'c\\001x')/dead.lnk\" &&"
        " cp " + qt::ShellQuote(bait) + " 'pi|pe.lnk' && cp " + qt::ShellQuote(bait) + " 'co:lon.lnk'");
    ASSERT_EQ(0, made.status) << made.output;
    rt::Snapshot before = rt::TakeSnapshot(tree.root());

    qt::StatusWindow window;
    int boxes = 0;
    qt::BoxAnswerer answerer([&](const qt::SeenBox &box) {
        ADD_FAILURE() << "a box: " << box.text;
        boxes++;
        return IDYES;
    });
    qt::ScanScope scan;
    HGLOBAL drop = qt::MakeDropW({W(root)});
    ScanSelection(window.hwnd(), (HDROP)drop);
    GlobalFree(drop);

    EXPECT_EQ(std::vector<std::string>{plain}, window.shown());
    EXPECT_EQ(0, boxes);
    EXPECT_TRUE(rt::SameTree(before, rt::TakeSnapshot(tree.root())));
}

} // namespace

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
#include "support/import_patch.h"
#include "support/shelllink_double.h"
#include "support/wine_host.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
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
    // データ表: the name's last byte is that of a backslash there, so a
    // folder's path ends in one; only CharPrevA tells that it needs another.
    {"CjkEndingInABackslashTrailByte", L"\x30C7\x30FC\x30BF\x8868"},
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
    UINT expected = qt::CodePageOfTheLocale();
    if (expected != 0) {
        ASSERT_EQ(expected, acp) << "Wine did not start in the code page of LC_ALL=" << name
                                 << "; tools/install-platform.sh generates the ja_JP.UTF-8 locale";
    }
    rt::Figure("names", "LC_ALL=" + name + ", ANSI code page " + std::to_string(acp));
}

// A tree of names for one case, removed afterwards (from the Unix side too,
// where links and names no Windows call makes were put).
// A UTF-8 name as a word of a /bin/sh script. The script reaches the Unix
// side through a command line in the ANSI code page, which holds few of the
// characters: every byte beyond ASCII goes as an escape of printf.
std::string UnixName(const std::string &utf8)
{
    std::string format;
    for (unsigned char c : utf8) {
        if (c >= 0x80 || c == '\'' || c == '\\' || c == '%') {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\%03o", c);
            format += escaped;
        } else {
            format += (char)c;
        }
    }
    return "\"$(printf '" + format + "')\"";
}

// The paths the shell's object was asked to load, in order.
std::vector<std::string> Loaded(const qt::ShellLinkDouble &shellLink)
{
    std::vector<std::string> loaded;
    const std::string head = "Load(", tail = ", STGM_READ)";
    for (const std::string &call : shellLink.calls()) {
        if (call.compare(0, head.size(), head) == 0 && call.size() > head.size() + tail.size())
            loaded.push_back(call.substr(head.size(), call.size() - head.size() - tail.size()));
    }
    return loaded;
}

class NameTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        CheckCodePage();
        root = tree.root();
    }
    void TearDown() override
    {
        if (madeOnTheUnixSide)
            qt::RunHostShell("rm -rf " + qt::ShellQuote(qt::UnixPath(root)));
        qt::RemoveTree(root);
    }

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

    // Runs `script` with /bin/sh in the folder `folder` (a path below the
    // root) on the Unix side.
    void OnTheUnixSide(const std::string &folder, const std::string &script)
    {
        madeOnTheUnixSide = true;
        std::string unix = qt::UnixPath(root + "\\" + folder);
        ASSERT_FALSE(unix.empty()) << folder;
        qt::HostShellResult made = qt::RunHostShell("cd " + qt::ShellQuote(unix) + " && " + script);
        ASSERT_EQ(0, made.status) << script << ": " << made.output;
    }

    qt::ScanScope scan;
    qt::ComScope com;
    qt::TempTree tree{"robust-names"};
    std::string root;
    std::wstring liveTarget, deadTarget;
    bool madeOnTheUnixSide = false;
};

class Names : public NameTree, public ::testing::WithParamInterface<Name> {};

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

    // A: the name as a folder in the tree.
    MakeDir(P("selA"));
    MakeFile(P("selA\\plain.txt"));
    Fill(P("selA", name));

    // B: the name as a shortcut's own name, and as a plain file's.
    MakeDir(P("selB"));
    MakeLink(P("selB", name, " live.lnk"), liveTarget);
    MakeLink(P("selB", name, " dead.lnk"), deadTarget);
    MakeFile(P("selB", name));

    // C: the name as a selected folder, beside the folder its ANSI form
    // names when that is another one.
    MakeDir(P("selC"));
    std::wstring selected = P("selC", name);
    Fill(selected);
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

    const std::set<std::wstring> dead = {P("selA", name, "\\dead.lnk"), P("selB", name, " dead.lnk"),
                                         selected + L"\\dead.lnk", P("selD\\to dead.lnk")};
    ASSERT_TRUE(DeleteFileW(deadTarget.c_str()));
    ASSERT_TRUE(DeleteFileW(namedDead.c_str()));

    // What the walk reaches: each file by its name where the code page holds
    // it, else by its short name (for a folder or a shortcut), from each
    // selected folder's ANSI form or its short path.
    std::vector<std::wstring> selection = {P("selA"), P("selB"), selected, P("selD")};
    std::map<std::string, std::wstring> reached;
    std::vector<std::string> inside;
    for (const std::wstring &folder : selection) {
        std::string start = rt::WalkedPathOfSelected(folder);
        if (start.empty())
            continue;
        inside.push_back(start + "\\");
        for (const auto &file : rt::ReachedFiles(folder, start))
            reached.insert(file);
    }
    // A name that the code page does not hold reaches its files by the short
    // names the platform gives: Wine gives one to every such name.
    std::set<std::string> mustAsk;
    for (const auto &file : reached)
        if (dead.count(file.second))
            mustAsk.insert(file.first);
    // Every dead shortcut is reached, whatever the name, but the one in a
    // folder whose ANSI name begins with a dot (two fullwidth dots read as
    // ".."), which is not walked.
    size_t reachable = qt::Ansi(name)[0] == '.' ? 3 : 4;
    EXPECT_EQ(reachable, mustAsk.size()) << "dead shortcuts the walk does not reach";
    EXPECT_TRUE(mustAsk.count(qt::Ansi(P("selD\\to dead.lnk"))));
    // The dead target's text, as the shell's object gives it in ANSI.
    std::map<std::string, std::string> targetText;
    for (const std::string &link : mustAsk)
        targetText[link] = qt::ReadShortcutA(reached[link], SLGP_SHORTPATH);
    ASSERT_FALSE(targetText[qt::Ansi(P("selD\\to dead.lnk"))].empty());

    rt::Snapshot before = rt::TakeSnapshot(root);

    qt::StatusWindow window;
    std::vector<std::string> asked;
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        std::string target, shortcut;
        EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut)) << box.text;
        asked.push_back(shortcut);
        auto expected = targetText.find(shortcut);
        if (expected != targetText.end()) {
            EXPECT_EQ(qt::WarningText(expected->second, shortcut), box.text);
        }
        return IDYES;
    });
    HGLOBAL drop = qt::MakeDropW(selection);
    UINT items = ScanSelection(window.hwnd(), (HDROP)drop);
    GlobalFree(drop);
    EXPECT_EQ(4u, items);

    // Shown: every file the walk reaches, once, nothing outside the
    // selection (after the platform's own reading of the path), and nothing
    // else that is there.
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
        EXPECT_TRUE(reached.count(text) || !ExistsW(W(text)))
            << "shown, and names a file other than the one the walk met: " << text;
    }
    for (const auto &file : reached)
        EXPECT_EQ(1u, times.count(file.first)) << "not shown: " << file.first;

    // Asked: exactly the dead shortcuts the walk reaches, once each, and the
    // one whose target, whatever its name, is really missing.
    std::set<std::string> askedSet;
    for (const std::string &shortcut : asked)
        EXPECT_TRUE(askedSet.insert(shortcut).second) << "asked twice: " << shortcut;
    EXPECT_EQ(mustAsk, askedSet);

    // The tree: as before, less the shortcuts answered Yes; every live one
    // is there.
    rt::Snapshot expected = before;
    for (const std::string &shortcut : asked) {
        if (mustAsk.count(shortcut))
            rt::Forget(expected, rt::KeyBelow(W(root), reached[shortcut]));
    }
    EXPECT_TRUE(rt::SameTree(expected, rt::TakeSnapshot(root)));
    EXPECT_TRUE(ExistsW(P("selD\\to live.lnk"))) << "the live shortcut to the named target went";

    rt::Figure(std::string("names ") + GetParam().what,
               std::string(nameable ? "held by the code page" : "not held by the code page") +
                   ", reached " + std::to_string(reached.size()) + ", shown " +
                   std::to_string(window.shown().size()) + ", asked " + std::to_string(asked.size()));
}

std::string CaseName(const ::testing::TestParamInfo<Name> &info)
{
    return info.param.what;
}

INSTANTIATE_TEST_SUITE_P(Table, Names, ::testing::ValuesIn(kNames), CaseName);

// Twins: a real folder whose path, as the ANSI calls spell it, names another
// entry beside it. By best fit a letter the code page lacks comes back as a
// plain one, and Windows drops the dots and blanks at the end of a path
// ("data." names "data"). The other entry is a link out of the selection,
// to a folder with dead shortcuts, or a real folder of its own inside, under
// the name spelt or in small letters. The real folder is walked through its
// short name, and the other entry as itself, each once. Each row holds names
// to try in turn: the first that has a twin in this code page is used.
struct Twin {
    const char *what;
    std::vector<const wchar_t *> names;
    bool besideARealFolder;  // the twin is a plain folder inside, not a link out
    bool inAnotherCase;      // ... whose name is the one spelt, in small letters
};

const Twin kTwins[] = {
    // U+FF21 is A by best fit on 1252; 932 holds it, but lacks U+00C5.
    {"FullwidthCapital", {L"data\xFF21", L"data\x00C5"}, false, false},
    // U+0113 is e by best fit on 1252, U+00E9 on 932.
    {"AccentedLetter", {L"caf\x0113", L"caf\x00E9"}, false, false},
    {"TrailingDot", {L"data."}, false, false},
    {"TrailingBlank", {L"data "}, false, false},
    {"TrailingDotsAndBlanks", {L"data . ."}, false, false},
    {"BestFitAndTrailingDot", {L"caf\x0113.", L"caf\x00E9."}, false, false},
    {"TrailingDotBesideARealFolder", {L"data."}, true, false},
    {"TrailingBlankBesideARealFolder", {L"data "}, true, false},
    {"FullwidthCapitalBesideARealFolder", {L"data\xFF21", L"data\x00C5"}, true, false},
    {"FullwidthCapitalBesideARealFolderInAnotherCase", {L"data\xFF21", L"data\x00C5"}, true, true},
};

void PrintTo(const Twin &twin, std::ostream *out)
{
    *out << twin.what;
}

std::wstring Lower(std::wstring text)
{
    for (wchar_t &c : text)
        c = (wchar_t)towlower(c);
    return text;
}

// The ANSI form of a last part of a path, as Windows reads it: dots and
// blanks at its end dropped.
std::string AsLastPart(std::string ansi)
{
    while (!ansi.empty() && (ansi.back() == '.' || ansi.back() == ' '))
        ansi.pop_back();
    return ansi;
}

// What the ANSI search lists in `folder`: each name with its attributes.
std::vector<std::pair<std::string, DWORD>> ListAnsi(const std::string &pattern)
{
    std::vector<std::pair<std::string, DWORD>> entries;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return entries;
    do
        entries.push_back({found.cFileName, found.dwFileAttributes});
    while (FindNextFileA(search, &found));
    FindClose(search);
    return entries;
}

class Twins : public NameTree, public ::testing::WithParamInterface<Twin> {
protected:
    // Names Windows calls cannot make (a dot or a blank at the end) are made
    // through the long form, which takes a name as it is.
    void MakeDirAsIs(const std::wstring &path)
    {
        std::wstring long_ = L"\\\\?\\" + path;
        ASSERT_TRUE(CreateDirectoryW(long_.c_str(), NULL)) << qt::Utf8(path) << ": " << GetLastError();
    }
    void MakeLinkAsIs(const std::wstring &path, const std::wstring &target)
    {
        HRESULT hr = qt::WriteShortcutW(L"\\\\?\\" + path, target);
        ASSERT_EQ(S_OK, hr) << qt::Utf8(path) << ": " << qt::Hr(hr);
        ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((L"\\\\?\\" + path).c_str()));
    }
    void MakeFileAsIs(const std::wstring &path) { MakeFile(L"\\\\?\\" + path); }
};

TEST_P(Twins, TheWalkEntersOnlyTheFolderItsPathNames)
{
    const Twin &row = GetParam();
    // The first name that has a twin here: its ANSI form, read as a path's
    // last part, is another name, and one that any file may have.
    std::wstring name;
    std::string form;
    for (const wchar_t *candidate : row.names) {
        std::string ansi = qt::Ansi(candidate);
        std::string last = AsLastPart(ansi);
        if (!last.empty() && last.find('?') == std::string::npos && W(last) != candidate) {
            name = candidate;
            form = ansi;
            break;
        }
    }
    ASSERT_FALSE(name.empty()) << "no name of the row has a twin in code page " << GetACP();
    const std::string twinName = AsLastPart(form);

    MakeDir(P("targets"));
    liveTarget = P("targets\\live.txt");
    deadTarget = P("targets\\gone.txt");
    MakeFile(liveTarget, "live target");
    MakeFile(deadTarget);

    // Out of the selection, where the link leads: dead shortcuts all, so
    // that a visit shows a box.
    MakeDir(P("outside"));
    MakeFile(P("outside\\file.txt"));
    MakeLink(P("outside\\dead.lnk"), deadTarget);
    MakeDir(P("outside\\deeper"));
    MakeLink(P("outside\\deeper\\dead.lnk"), deadTarget);

    MakeDir(P("sel"));
    MakeDir(P("sel\\plain"));
    MakeFile(P("sel\\plain\\file.txt"));
    MakeLink(P("sel\\plain\\live.lnk"), liveTarget);

    // The real folder: no ANSI path names it.
    std::wstring real = P("sel", name);
    MakeDirAsIs(real);
    MakeFileAsIs(real + L"\\file.txt");
    MakeLinkAsIs(real + L"\\live.lnk", liveTarget);
    MakeLinkAsIs(real + L"\\dead.lnk", deadTarget);
    std::string twin = root + "\\sel\\" + (row.inAnotherCase ? qt::Ansi(Lower(W(twinName))) : twinName);
    if (row.besideARealFolder) {
        MakeDir(W(twin));
        MakeFile(W(twin + "\\file.txt"));
        MakeLink(W(twin + "\\live.lnk"), liveTarget);
        MakeLink(W(twin + "\\dead.lnk"), deadTarget);
    } else {
        madeOnTheUnixSide = true;
        ASSERT_TRUE(qt::MakeHostSymlink(twin, qt::UnixPath(root + "\\outside"))) << twin;
    }
    ASSERT_TRUE(DeleteFileW(deadTarget.c_str()));

    // What the platform does, which makes the case: the ANSI search lists the
    // real folder under its ANSI form, and the search for that form as a
    // path gives the twin.
    bool listed = false;
    for (const auto &entry : ListAnsi(root + "\\sel\\*"))
        listed |= entry.first == form && !(entry.second & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_TRUE(listed) << "the real folder is not listed as \"" << form << "\"";
    auto named = ListAnsi(root + "\\sel\\" + form);
    ASSERT_EQ(1u, named.size()) << "the path \"" << form << "\" names nothing";
    EXPECT_EQ(twin.substr(twin.find_last_of('\\') + 1), named[0].first);
    EXPECT_EQ(!row.besideARealFolder, (named[0].second & FILE_ATTRIBUTE_REPARSE_POINT) != 0);

    // What the walk reaches: the plain folder's files and the other real
    // folder's as themselves, the twin-named folder's by its short name.
    std::map<std::string, std::wstring> reached = rt::ReachedFiles(P("sel"), root + "\\sel");
    std::vector<std::string> mustShow, mustAsk;
    for (const auto &file : reached) {
        mustShow.push_back(file.first);
        if (file.first.size() > 8 && file.first.compare(file.first.size() - 8, 8, "dead.lnk") == 0)
            mustAsk.push_back(file.first);
    }
    std::string shortName = rt::ShortNameOf(real);
    ASSERT_FALSE(shortName.empty()) << "the platform gave the twin-named folder no short name";
    const std::string byShortName = root + "\\sel\\" + shortName + "\\dead.lnk";
    EXPECT_EQ(1u, reached.count(byShortName)) << "the model does not reach the twin-named folder";
    EXPECT_EQ(row.besideARealFolder ? 2u : 1u, mustAsk.size());

    rt::Snapshot before = rt::TakeSnapshot(root);

    // First the folder above them alone, every box answered No; then with the
    // real folder selected too, which is inside it, every box answered Yes.
    // Each file is met once either way.
    qt::StatusWindow window;
    std::vector<std::string> asked;
    int answer = IDNO;
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        std::string target, shortcut;
        EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut)) << box.text;
        asked.push_back(shortcut);
        return answer;
    });
    std::sort(mustShow.begin(), mustShow.end());
    for (const std::vector<std::wstring> &selection : {std::vector<std::wstring>{P("sel")},
                                                       std::vector<std::wstring>{P("sel"), real}}) {
        SCOPED_TRACE(selection.size() == 1 ? "the folder above alone" : "the real folder selected too");
        window.Clear();
        asked.clear();
        HGLOBAL drop = qt::MakeDropW(selection);
        ScanSelection(window.hwnd(), (HDROP)drop);
        GlobalFree(drop);
        std::vector<std::string> shown = window.shown();
        std::sort(shown.begin(), shown.end());
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(mustShow, shown);
        EXPECT_EQ(mustAsk, asked);
        answer = IDYES;
    }
    rt::Snapshot expected = before;
    for (const std::string &shortcut : mustAsk)
        rt::Forget(expected, rt::KeyBelow(W(root), reached[shortcut]));
    EXPECT_TRUE(rt::SameTree(expected, rt::TakeSnapshot(root)));
    rt::Figure(std::string("twins ") + row.what,
               "\"" + qt::Utf8(name) + "\" listed as \"" + form + "\" (short name " + shortName +
                   "), its path names \"" + named[0].first + "\"" +
                   (row.besideARealFolder ? ", a real folder" : ", a link out") + "; shown " +
                   std::to_string(window.shown().size()) + ", asked " + std::to_string(asked.size()));
}

std::string TwinName(const ::testing::TestParamInfo<Twin> &info)
{
    return info.param.what;
}

INSTANTIATE_TEST_SUITE_P(Table, Twins, ::testing::ValuesIn(kTwins), TwinName);

// A selected folder below a folder whose name ends in a dot (made through
// the long form, as WSL, Samba and \\?\ paths can make it): when Windows
// reads a path it drops a dot at the end of any part, so the selected path
// names the folder of the same name without the dot, which may lie outside
// the selection. The ANSI and the wide forms agree, so only the rule on the
// parts of the path tells; the folder is walked through its short path, in
// which the part ending in a dot is its short name.
class InnerDots : public NameTree {};

TEST_F(InnerDots, ASelectedFolderBelowANameEndingInADotIsWalkedThroughItsShortPath)
{
    MakeDir(P("targets"));
    deadTarget = P("targets\\gone.txt");
    MakeFile(deadTarget);
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + P("ix.")).c_str(), NULL)) << GetLastError();
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + P("ix.\\y")).c_str(), NULL)) << GetLastError();
    ASSERT_EQ(S_OK, qt::WriteShortcutW(L"\\\\?\\" + P("ix.\\y\\dead.lnk"), deadTarget));
    // Where the path leads: another folder, with a dead shortcut of its own.
    Fill(P("ix"));
    MakeDir(P("ix\\y"));
    MakeLink(P("ix\\y\\dead.lnk"), deadTarget);
    ASSERT_TRUE(DeleteFileW(deadTarget.c_str()));
    const std::string selected = root + "\\ix.\\y";
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(selected.c_str()))
        << "the path of the selected folder names nothing; the case shows nothing";
    const std::string shortName = rt::ShortNameOf(P("ix."));
    ASSERT_FALSE(shortName.empty()) << "the platform gave ix. no short name";
    const std::string reached = root + "\\" + shortName + "\\y\\dead.lnk";
    rt::Snapshot before = rt::TakeSnapshot(root);

    qt::StatusWindow window;
    std::vector<std::string> asked;
    qt::BoxAnswerer answerer([&](const qt::SeenBox &box) {
        std::string target, shortcut;
        EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut)) << box.text;
        asked.push_back(shortcut);
        return IDYES;
    });
    HGLOBAL drop = qt::MakeDropW({W(selected)});
    ScanSelection(window.hwnd(), (HDROP)drop);
    GlobalFree(drop);

    EXPECT_EQ(std::vector<std::string>{reached}, window.shown());
    EXPECT_EQ(std::vector<std::string>{reached}, asked);
    rt::Forget(before, "ix.\\y\\dead.lnk");
    EXPECT_TRUE(rt::SameTree(before, rt::TakeSnapshot(root)));
}

// Short names as a volume may keep them, or not: the platform's listing and
// lookups go through a stand-in in this program's import table (where the
// product's code is linked), which gives no short name at all, as a volume
// with short names switched off (fsutil 8dot3name), or gives chosen entries
// a short name of its own making, as a disk written elsewhere may hold.
class ShortNames : public NameTree {
protected:
    static void Edit(WIN32_FIND_DATAA *found)
    {
        if (s_none) {
            found->cAlternateFileName[0] = '\0';
            return;
        }
        auto given = s_given.find(found->cFileName);
        if (given != s_given.end())
            lstrcpynA(found->cAlternateFileName, given->second.c_str(), sizeof found->cAlternateFileName);
    }
    static HANDLE WINAPI FindFirst(LPCSTR pattern, LPWIN32_FIND_DATAA found)
    {
        HANDLE search = s_findFirst(pattern, found);
        if (search == INVALID_HANDLE_VALUE)
            return search;
        // A listing in the other order, as a volume that keeps entries in
        // the order they were made may give it: read whole, given backwards.
        if (s_backwards && strchr(pattern, '*') != NULL) {
            std::vector<WIN32_FIND_DATAA> &entries = s_listed[search];
            entries.push_back(*found);
            WIN32_FIND_DATAA next;
            while (s_findNext(search, &next))
                entries.push_back(next);
            *found = entries.back();
            entries.pop_back();
        }
        Edit(found);
        return search;
    }
    static BOOL WINAPI FindNext(HANDLE search, LPWIN32_FIND_DATAA found)
    {
        auto listed = s_listed.find(search);
        if (listed != s_listed.end()) {
            if (listed->second.empty())
                return FALSE;
            *found = listed->second.back();
            listed->second.pop_back();
            Edit(found);
            return TRUE;
        }
        BOOL more = s_findNext(search, found);
        if (more)
            Edit(found);
        return more;
    }
    // Without short names, a path's short form is the path itself.
    static DWORD WINAPI ShortPath(LPCWSTR path, LPWSTR out, DWORD size)
    {
        if (!s_none)
            return s_shortPath(path, out, size);
        DWORD length = (DWORD)wcslen(path);
        if (length >= size)
            return length + 1;
        wcscpy(out, path);
        return length;
    }

    void Patch()
    {
        HMODULE self = GetModuleHandleA(NULL);
        first.reset(new qt::ImportPatch(self, "kernel32.dll", "FindFirstFileA", (const void *)&FindFirst));
        next.reset(new qt::ImportPatch(self, "kernel32.dll", "FindNextFileA", (const void *)&FindNext));
        shortPath.reset(new qt::ImportPatch(self, "kernel32.dll", "GetShortPathNameW", (const void *)&ShortPath));
        ASSERT_TRUE(first->ok() && next->ok() && shortPath->ok());
        s_findFirst = (decltype(s_findFirst))first->original();
        s_findNext = (decltype(s_findNext))next->original();
        s_shortPath = (decltype(s_shortPath))shortPath->original();
    }
    void TearDown() override
    {
        first.reset();
        next.reset();
        shortPath.reset();
        s_none = false;
        s_backwards = false;
        s_given.clear();
        s_listed.clear();
        NameTree::TearDown();
    }

    // Walks the selection with every box answered `answer`; the shown files,
    // the shortcuts asked about and the paths the shell's object loaded.
    void Walk(const std::vector<std::wstring> &selection, int answer = IDYES)
    {
        qt::ShellLinkDouble shellLink;
        EXPECT_EQ(S_OK, shellLink.registration());
        qt::StatusWindow window;
        qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
            std::string target, shortcut;
            EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut)) << box.text;
            asked.push_back(shortcut);
            return answer;
        });
        HGLOBAL drop = qt::MakeDropW(selection);
        ScanSelection(window.hwnd(), (HDROP)drop);
        GlobalFree(drop);
        shown = window.shown();
        std::sort(shown.begin(), shown.end());
        std::sort(asked.begin(), asked.end());
        loaded = Loaded(shellLink);
        std::sort(loaded.begin(), loaded.end());
    }

    static bool s_none, s_backwards;
    static std::map<std::string, std::string> s_given;  // listed name -> short name
    static std::map<HANDLE, std::vector<WIN32_FIND_DATAA>> s_listed;  // what is still to come, backwards
    static HANDLE(WINAPI *s_findFirst)(LPCSTR, LPWIN32_FIND_DATAA);
    static BOOL(WINAPI *s_findNext)(HANDLE, LPWIN32_FIND_DATAA);
    static DWORD(WINAPI *s_shortPath)(LPCWSTR, LPWSTR, DWORD);
    std::unique_ptr<qt::ImportPatch> first, next, shortPath;
    std::vector<std::string> shown, asked, loaded;
};

bool ShortNames::s_none = false;
bool ShortNames::s_backwards = false;
std::map<HANDLE, std::vector<WIN32_FIND_DATAA>> ShortNames::s_listed;
std::map<std::string, std::string> ShortNames::s_given;
HANDLE(WINAPI *ShortNames::s_findFirst)(LPCSTR, LPWIN32_FIND_DATAA);
BOOL(WINAPI *ShortNames::s_findNext)(HANDLE, LPWIN32_FIND_DATAA);
DWORD(WINAPI *ShortNames::s_shortPath)(LPCWSTR, LPWSTR, DWORD);

// Without short names, every entry whose name no ANSI path spells is passed
// over as before; of two entries whose paths name one folder or one shortcut
// (a best-fit twin beside a real one), the one named is walked, and asked
// about, once.
TEST_F(ShortNames, WhereTheVolumeKeepsNoneWhatNoPathNamesIsPassedOverAndTheRestMetOnce)
{
    MakeDir(P("targets"));
    deadTarget = P("targets\\gone.txt");
    liveTarget = P("targets\\live.txt");
    MakeFile(deadTarget);
    MakeFile(liveTarget, "live");
    MakeDir(P("sel"));
    // Lost on every code page the suite runs in: outside the BMP.
    const std::wstring lost = L"smile \xD83D\xDE00";
    Fill(P("sel", lost));
    MakeLink(P("sel", lost, " dead.lnk"), deadTarget);
    // A best-fit twin of a real folder, and of a real shortcut.
    std::wstring twin;
    for (const wchar_t *candidate : {L"data\xFF21", L"data\x00C5"})
        if (!Nameable(candidate) && qt::Ansi(candidate) == "dataA")
            twin = candidate;
    ASSERT_FALSE(twin.empty()) << "no best-fit twin of dataA in code page " << GetACP();
    Fill(P("sel", twin));
    Fill(P("sel\\dataA"));
    MakeLink(P("sel", twin, ".lnk"), deadTarget);
    MakeLink(P("sel\\dataA.lnk"), deadTarget);
    // A dot at the end, which Windows drops.
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + P("sel\\data.")).c_str(), NULL)) << GetLastError();
    ASSERT_EQ(S_OK, qt::WriteShortcutW(L"\\\\?\\" + P("sel\\data.\\dead.lnk"), deadTarget));
    // A selected folder that no ANSI path names.
    Fill(W(root + "\\") + lost);
    ASSERT_TRUE(DeleteFileW(deadTarget.c_str()));
    rt::Snapshot before = rt::TakeSnapshot(root);

    // No is the answer: a Yes would take the real shortcut away before its
    // twin's entry comes, and hide a second question.
    s_none = true;
    Patch();
    Walk({P("sel"), W(root + "\\") + lost}, IDNO);

    // The twin shortcut's entry is shown under its ANSI path, which names the
    // real one: shown twice, asked about once.
    const std::string sel = root + "\\sel\\";
    std::vector<std::string> mustShow = {sel + "dataA.lnk", sel + "dataA.lnk", sel + "dataA\\dead.lnk",
                                         sel + "dataA\\file.txt", sel + "dataA\\live.lnk"};
    std::sort(mustShow.begin(), mustShow.end());
    EXPECT_EQ(mustShow, shown);
    EXPECT_EQ((std::vector<std::string>{sel + "dataA.lnk", sel + "dataA\\dead.lnk"}), asked);
    EXPECT_TRUE(rt::SameTree(before, rt::TakeSnapshot(root)));
}

// A best-fit twin of a shortcut beside it, under the same ANSI name, listed
// after it (most volumes list a folder sorted) and before it (as a volume
// that keeps entries in the order they were made may list them). After it,
// the twin's path is found to name the other, and the twin is checked by its
// short name. Before it, the twin, checked by its long name, was checked as
// the other; once that one comes and its path is found to name it, the twin
// is checked again through its short name. Each is asked about once.
TEST_F(ShortNames, AShortcutsTwinIsCheckedByItsShortNameInEitherOrder)
{
    MakeDir(P("targets"));
    deadTarget = P("targets\\gone.txt");
    MakeFile(deadTarget);
    MakeDir(P("sel"));
    std::wstring twin;
    for (const wchar_t *candidate : {L"data\xFF21", L"data\x00C5"})
        if (!Nameable(candidate) && qt::Ansi(candidate) == "dataA")
            twin = candidate;
    ASSERT_FALSE(twin.empty()) << "no best-fit twin of dataA in code page " << GetACP();
    MakeLink(P("sel", twin, ".lnk"), deadTarget);
    MakeLink(P("sel\\dataA.lnk"), deadTarget);
    MakeFile(P("sel\\zz.txt"));
    ASSERT_TRUE(DeleteFileW(deadTarget.c_str()));
    const std::string sel = root + "\\sel\\";
    const std::string twinPath = sel + rt::ShortNameOf(P("sel", twin, ".lnk"));
    ASSERT_NE(sel, twinPath);
    rt::Snapshot before = rt::TakeSnapshot(root);

    Patch();
    for (bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "listed backwards" : "listed as the platform lists");
        s_backwards = backwards;
        shown.clear();
        asked.clear();
        Walk({P("sel")}, IDNO);
        // Backwards the twin is shown first under the name that names the
        // other, and again by its short name once the other comes.
        std::vector<std::string> mustShow = {sel + "zz.txt", sel + "dataA.lnk", twinPath};
        if (backwards)
            mustShow.push_back(sel + "dataA.lnk");
        std::sort(mustShow.begin(), mustShow.end());
        EXPECT_EQ(mustShow, shown);
        std::vector<std::string> mustAsk = {sel + "dataA.lnk", twinPath};
        std::sort(mustAsk.begin(), mustAsk.end());
        EXPECT_EQ(mustAsk, asked);
        // Each loaded once: backwards, the other is not loaded again once it
        // comes, its path having been loaded for the twin.
        EXPECT_EQ(mustAsk, loaded);
    }
    EXPECT_TRUE(rt::SameTree(before, rt::TakeSnapshot(root)));
}

// Three shortcuts of one ANSI name: the real one and two best-fit twins of
// it, in either order. Listed backwards, the first twin is checked through
// the path that names the real one; the second twin then finds that, and the
// first is checked through its short name, once: when the real one comes
// too, the first is not checked again, nor is the real one loaded again.
TEST_F(ShortNames, ThreeShortcutsOfOneAnsiNameAreEachLoadedAndAskedAboutOnce)
{
    MakeDir(P("targets"));
    deadTarget = P("targets\\gone.txt");
    MakeFile(deadTarget);
    MakeDir(P("sel"));
    std::vector<std::wstring> twins;
    for (const wchar_t *candidate : {L"data\xFF21", L"data\x0100", L"data\x00C0", L"data\x00C1"})
        if (!Nameable(candidate) && qt::Ansi(candidate) == "dataA" && twins.size() < 2)
            twins.push_back(candidate);
    ASSERT_EQ(2u, twins.size()) << "no two best-fit twins of dataA in code page " << GetACP();
    MakeLink(P("sel\\dataA.lnk"), deadTarget);
    for (const std::wstring &twin : twins)
        MakeLink(P("sel", twin, ".lnk"), deadTarget);
    ASSERT_TRUE(DeleteFileW(deadTarget.c_str()));
    const std::string sel = root + "\\sel\\";
    std::vector<std::string> mustAsk = {sel + "dataA.lnk"};
    for (const std::wstring &twin : twins) {
        std::string shortName = rt::ShortNameOf(P("sel", twin, ".lnk"));
        ASSERT_FALSE(shortName.empty());
        mustAsk.push_back(sel + shortName);
    }
    std::sort(mustAsk.begin(), mustAsk.end());
    rt::Snapshot before = rt::TakeSnapshot(root);

    Patch();
    for (bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "listed backwards" : "listed as the platform lists");
        s_backwards = backwards;
        shown.clear();
        asked.clear();
        Walk({P("sel")}, IDNO);
        EXPECT_EQ(mustAsk, asked);
        EXPECT_EQ(mustAsk, loaded) << "a shortcut loaded twice, or one not at all";
    }
    EXPECT_TRUE(rt::SameTree(before, rt::TakeSnapshot(root)));
}

// A short name is held to the rules of any name the listing gives, and looked
// up as one: an entry whose short name (of the stand-in's making) names
// another entry (a link out, a real folder beside it), a device, or ends in
// a dot or a blank, is passed over; one whose short name names it is walked.
TEST_F(ShortNames, AListedShortNameIsLookedUpAndHeldToTheRulesOfAnyName)
{
    MakeDir(P("targets"));
    deadTarget = P("targets\\gone.txt");
    MakeFile(deadTarget);
    MakeDir(P("outside"));
    MakeLink(P("outside\\bait.lnk"), deadTarget);
    MakeDir(P("sel"));
    MakeDir(P("sel\\beside"));
    MakeLink(P("sel\\beside\\dead.lnk"), deadTarget);
    ASSERT_TRUE(qt::MakeHostSymlink(root + "\\sel\\OUT", qt::UnixPath(root + "\\outside")));
    madeOnTheUnixSide = true;
    // Folders whose names no ANSI path spells, each with a dead shortcut.
    const char *const tails[] = {"a", "b", "c", "d", "e", "f"};
    std::map<std::string, std::string> shortNames = {
        {"a", "OUT"},        // the link out
        {"b", "BESIDE"},     // the real folder beside it
        {"c", "NUL"},        // a device
        {"d", "DATA."},      // a dot at its end
        {"e", "DATA "},      // a blank at its end
    };
    for (const char *tail : tails) {
        std::wstring folder = P("sel", L"\xD83D\xDE00" + W(tail));
        MakeDir(folder);
        MakeLink(folder + L"\\dead.lnk", deadTarget);
        if (shortNames.count(tail))
            s_given[qt::Ansi(L"\xD83D\xDE00" + W(tail))] = shortNames[tail];
    }
    ASSERT_TRUE(DeleteFileW(deadTarget.c_str()));
    // The one whose short name is its own, as the platform gave it.
    const std::string own = rt::ShortNameOf(P("sel", L"\xD83D\xDE00" L"f"));
    ASSERT_FALSE(own.empty());
    rt::Snapshot before = rt::TakeSnapshot(root);

    Patch();
    Walk({P("sel")});

    const std::string sel = root + "\\sel\\";
    EXPECT_EQ((std::vector<std::string>{sel + own + "\\dead.lnk", sel + "beside\\dead.lnk"}), shown);
    EXPECT_EQ(shown, asked);
    rt::Forget(before, rt::KeyBelow(W(root), P("sel", L"\xD83D\xDE00" L"f", "\\dead.lnk")));
    rt::Forget(before, "sel\\beside\\dead.lnk");
    EXPECT_TRUE(rt::SameTree(before, rt::TakeSnapshot(root)));
}

// What makes a file a shortcut is its own name: the characters after the
// last dot of its long name are lnk. The ANSI spelling of a name the code
// page cannot hold may end in .lnk when the name does not (a fullwidth dot
// or fullwidth letters spelt as plain ones), and a short name keeps only
// three letters of any extension; an entry reached by its short name is a
// shortcut by its long name alone. A twin whose ANSI spelling names a
// folder beside it is still checked, through its short name. Every file of
// a row holds a dead shortcut and every box is answered Yes: the files
// asked about, each once and each loaded once, are exactly the shortcuts.
struct OwnName {
    const char *what;
    const wchar_t *name;      // a file holding a dead shortcut
    const wchar_t *beside;    // the entry its ANSI spelling names, or NULL
    bool besideIsAFolder;     // ... a folder holding a dead shortcut, else a dead shortcut
    bool isAShortcut;
};

const OwnName kOwnNames[] = {
    {"FullwidthDot", L"report\xFF0Elnk", NULL, false, false},
    {"FullwidthDotBesideTheNameItSpells", L"report\xFF0Elnk", L"report.lnk", false, false},
    {"FullwidthLetters", L"abc.\xFF4C\xFF4E\xFF4B", NULL, false, false},
    {"LostNameWithAFullwidthDot", L"\x65E5\x672C\xFF0Elnk", NULL, false, false},
    {"LostNameOfAShortcut", L"\x65E5\x672C.lnk", NULL, false, true},
    {"FullwidthCapitalBesideAFolder", L"data\xFF21.lnk", L"dataA.lnk", true, true},
};

void PrintTo(const OwnName &row, std::ostream *out)
{
    *out << row.what;
}

// Listed as the platform lists (sorted) and backwards, as a volume that
// keeps entries in the order they were made may list them.
class OwnNames : public ShortNames, public ::testing::WithParamInterface<OwnName> {};

TEST_P(OwnNames, AFileIsAShortcutByItsOwnName)
{
    const OwnName &row = GetParam();
    MakeDir(P("targets"));
    deadTarget = P("targets\\gone.txt");
    MakeFile(deadTarget);
    MakeDir(P("sel"));
    MakeLink(P("sel", row.name), deadTarget);
    std::set<std::string> mustAsk;
    if (row.isAShortcut)
        mustAsk.insert(rt::KeyBelow(W(root), P("sel", row.name)));
    if (row.beside != NULL) {
        std::wstring beside = P("sel", row.beside);
        if (row.besideIsAFolder) {
            MakeDir(beside);
            beside += L"\\dead.lnk";
        }
        MakeLink(beside, deadTarget);
        mustAsk.insert(rt::KeyBelow(W(root), beside));
    }
    ASSERT_TRUE(DeleteFileW(deadTarget.c_str()));
    rt::Snapshot before = rt::TakeSnapshot(root);

    Patch();
    for (bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "listed backwards" : "listed as the platform lists");
        s_backwards = backwards;
        asked.clear();
        Walk({P("sel")}, IDNO);
        std::multiset<std::string> askedKeys;
        for (const std::string &shortcut : asked)
            askedKeys.insert(rt::KeyOfPath(root, shortcut));
        EXPECT_EQ(std::multiset<std::string>(mustAsk.begin(), mustAsk.end()), askedKeys);
        // Loaded: the shortcuts, each once, besides a long name spelt
        // otherwise that named no file, or a folder, and loaded nothing.
        for (size_t i = 1; i < loaded.size(); i++)
            EXPECT_NE(loaded[i - 1], loaded[i]) << "loaded twice";
        for (const std::string &path : loaded) {
            DWORD attributes = GetFileAttributesA(path.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
                continue;
            EXPECT_TRUE(mustAsk.count(rt::KeyOfPath(root, path))) << "loaded, and no shortcut by its own name: " << path;
        }
    }
    EXPECT_TRUE(rt::SameTree(before, rt::TakeSnapshot(root)));
    rt::Figure(std::string("own names ") + row.what,
               "listed as \"" + qt::Ansi(row.name) + "\"; asked about " + std::to_string(asked.size()));
}

std::string OwnNameName(const ::testing::TestParamInfo<OwnName> &info)
{
    return info.param.what;
}

INSTANTIATE_TEST_SUITE_P(Table, OwnNames, ::testing::ValuesIn(kOwnNames), OwnNameName);

// Two shortcuts whose names share the hash the walk keeps of them (in
// capitals, FNV-1a over 32 bits): two names, each loaded and asked about
// once. Taken for one name, the second would have the first checked again
// through its short name.
TEST_F(NameTree, TwoShortcutNamesWithOneHashAreTwoNames)
{
    MakeDir(P("targets"));
    deadTarget = P("targets\\gone.txt");
    MakeFile(deadTarget);
    MakeDir(P("sel"));
    const std::vector<std::string> names = {"shortcut number 0214246.lnk", "shortcut number 1155780.lnk"};
    auto hash = [](std::string name) {
        uint32_t h = 2166136261u;
        for (char &c : name)
            h = (h ^ (unsigned char)toupper((unsigned char)c)) * 16777619u;
        return h;
    };
    ASSERT_EQ(hash(names[0]), hash(names[1]));
    std::vector<std::string> mustAsk;
    for (const std::string &name : names) {
        MakeLink(P("sel\\" + name), deadTarget);
        mustAsk.push_back(root + "\\sel\\" + name);
        ASSERT_FALSE(rt::ShortNameOf(P("sel\\" + name)).empty()) << "no short name: the case shows nothing";
    }
    ASSERT_TRUE(DeleteFileW(deadTarget.c_str()));

    qt::ShellLinkDouble shellLink;
    ASSERT_EQ(S_OK, shellLink.registration());
    qt::StatusWindow window;
    std::vector<std::string> asked;
    qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
        std::string target, shortcut;
        EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut)) << box.text;
        asked.push_back(shortcut);
        return IDNO;
    });
    HGLOBAL drop = qt::MakeDropW({P("sel")});
    ScanSelection(window.hwnd(), (HDROP)drop);
    GlobalFree(drop);

    EXPECT_EQ(mustAsk, window.shown());
    EXPECT_EQ(mustAsk, Loaded(shellLink));
    EXPECT_EQ(mustAsk, asked);
}

// Names that Windows reads as devices, in any folder, with any extension
// and blanks before it, in any case, the digit also as a superscript: the
// path "sel\COM1.lnk" names the serial port, and loading it as a shortcut
// reads from the port, which here never returns; "sel\NUL.lnk" names the
// null device. Made on the Unix side as copies of a dead shortcut, beside
// names that only look like them, which are walked as any other. An entry
// so named is reached, if at all, by its short name, whose path opens the
// entry itself; so is ＮＵＬ.lnk (fullwidth letters), which the ANSI calls
// spell NUL.lnk where the code page lacks them, and which is walked as any
// other where the code page holds them. The walk runs on a thread of its
// own, so that a load that hangs fails the test.
class DeviceNames : public NameTree {};

TEST_F(DeviceNames, AreNeverOpenedAndAreReachedByTheirShortNames)
{
    MakeDir(P("targets"));
    MakeFile(P("targets\\gone.txt"));
    MakeLink(P("dead.lnk"), P("targets\\gone.txt"));
    ASSERT_TRUE(DeleteFileW(P("targets\\gone.txt").c_str()));
    MakeDir(P("sel"));

    // UTF-8 names, as the Unix side takes them: COM¹, lpt² and COM³.
    const std::vector<std::string> devices = {"NUL.lnk", "con.lnk", "COM1.lnk", "aux .lnk", "Lpt9.LNK",
                                              "prn.tar.lnk", "COM\xC2\xB9.lnk", "lpt\xC2\xB2.lnk",
                                              "COM\xC2\xB3.lnk"};
    const std::vector<std::string> deviceFolders = {"CON", "nul.d", "Aux"};
    const std::vector<std::string> lookAlikes = {"COM0.lnk", "COM10.lnk", "CONSOLE.lnk", "NULL.lnk",
                                                 "xnul.lnk", "lpt.lnk", "com1x.lnk", "con-tents.lnk"};
    const std::vector<std::string> lookAlikeFolders = {"console", "nul-d"};
    const std::string fullwidth = "\xEF\xBC\xAE\xEF\xBC\xB5\xEF\xBC\xAC.lnk";   // ＮＵＬ.lnk
    std::string script = "cp ../dead.lnk " + UnixName(fullwidth);
    for (const std::string &name : devices)
        script += " && cp ../dead.lnk " + UnixName(name);
    for (const std::string &name : lookAlikes)
        script += " && cp ../dead.lnk " + UnixName(name);
    for (const std::string &folder : deviceFolders)
        script += " && mkdir " + UnixName(folder) + " && cp ../dead.lnk " + UnixName(folder + "/dead.lnk");
    for (const std::string &folder : lookAlikeFolders)
        script += " && mkdir " + UnixName(folder) + " && cp ../dead.lnk " + UnixName(folder + "/dead.lnk");
    OnTheUnixSide("sel", script);

    // What the walk reaches: every look-alike as itself, every entry named
    // as a device by the short name the platform gave it, if any.
    std::set<std::string> expected;
    for (const auto &file : rt::ReachedFiles(P("sel"), root + "\\sel"))
        expected.insert(file.first);
    for (const std::string &name : lookAlikes)
        EXPECT_TRUE(expected.count(root + "\\sel\\" + name)) << name;
    for (const std::string &folder : lookAlikeFolders)
        EXPECT_TRUE(expected.count(root + "\\sel\\" + folder + "\\dead.lnk")) << folder;
    const std::wstring wideFullwidth = qt::FromUtf8(fullwidth);
    const std::string fullwidthPath =
        Nameable(wideFullwidth) ? root + "\\sel\\" + qt::Ansi(wideFullwidth)
                                : root + "\\sel\\" + rt::ShortNameOf(P("sel", wideFullwidth));
    EXPECT_TRUE(expected.count(fullwidthPath)) << fullwidthPath;
    size_t byShortName = 0;
    for (const std::string &name : devices) {
        std::string shortName = rt::ShortNameOf(P("sel", qt::FromUtf8(name)));
        if (!shortName.empty() && !rt::NamesADevice(shortName)) {
            EXPECT_TRUE(expected.count(root + "\\sel\\" + shortName)) << name;
            byShortName++;
        }
    }
    EXPECT_GT(byShortName, 0u) << "no name of a device got a short name: the case shows nothing";
    std::vector<std::string> keys;
    for (const std::string &shortcut : expected)
        keys.push_back(rt::KeyOfPath(root, shortcut));
    rt::Snapshot before = rt::TakeSnapshot(root);

    std::vector<std::string> loaded, shown, asked;
    const char *what = "the walk over names of devices (a device opened as a shortcut?)";
    rt::WalkOnItsOwnThread(what, [&](qt::ScanScope &) {
        qt::ShellLinkDouble shellLink;
        EXPECT_EQ(S_OK, shellLink.registration());
        qt::StatusWindow window;
        qt::BoxAnswerer answerer([&](const qt::SeenBox &box) {
            std::string target, shortcut;
            EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut)) << box.text;
            asked.push_back(shortcut);
            return IDYES;
        });
        HGLOBAL drop = qt::MakeDropW({P("sel")});
        ScanSelection(window.hwnd(), (HDROP)drop);
        GlobalFree(drop);
        const std::string head = "Load(", tail = ", STGM_READ)";
        for (const std::string &call : shellLink.calls()) {
            if (call.compare(0, head.size(), head) == 0 && call.size() > head.size() + tail.size())
                loaded.push_back(call.substr(head.size(), call.size() - head.size() - tail.size()));
        }
        shown = window.shown();
    });

    for (const std::string &path : loaded)
        EXPECT_FALSE(rt::NamesADevice(path.substr(path.find_last_of('\\') + 1))) << "a device loaded: " << path;
    EXPECT_EQ(expected, std::set<std::string>(loaded.begin(), loaded.end()));
    EXPECT_EQ(loaded.size(), expected.size()) << "a shortcut was loaded twice";
    EXPECT_EQ(expected, std::set<std::string>(shown.begin(), shown.end()));
    EXPECT_EQ(expected, std::set<std::string>(asked.begin(), asked.end()));
    rt::Snapshot after = before;
    for (const std::string &key : keys)
        rt::Forget(after, key);
    EXPECT_TRUE(rt::SameTree(after, rt::TakeSnapshot(root)));
    rt::Figure("device names", std::to_string(devices.size()) + " shortcuts and " +
                                   std::to_string(deviceFolders.size()) + " folders named as devices, " +
                                   std::to_string(byShortName) + " of them reached by their short names; " +
                                   std::to_string(loaded.size()) + " shortcuts loaded, " +
                                   std::to_string(asked.size()) + " asked about");
}

// Folders whose names come back from the ANSI search as "q\..\": each names
// its own parent, so a walk that followed them would walk that folder again
// until the path no longer fits, and two of them double the walk at every
// level. With no file met, nothing is dispatched and not even Cancel could
// stop it: the walk runs on a thread of its own here, so that the test can
// fail instead of hanging with it. Each such folder is reached, once, by its
// short name.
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
        // Where the code page holds the name, it is a folder like any other;
        // where it does not, it is reached by its short name.
        if (!Nameable(name))
            climbing++;
        // Two in a folder of folders alone: the walk would double.
        for (const char *first : {"x", "y"}) {
            std::wstring twin = wroot + L"\\only folders\\" + W(first) + separator + L".." + separator;
            ASSERT_TRUE(CreateDirectoryW(twin.c_str(), NULL)) << GetLastError();
        }
    }
    EXPECT_GT(climbing, 0) << "no separator climbs in this code page";
    for (const auto &file : rt::ReachedFiles(wroot, root))
        files.insert(file.first);
    EXPECT_EQ(7u, files.size()) << "the four folders' files and the three at the top";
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
// with a real backslash, a wildcard or a control character in the name. No
// path spells them; an entry with a short name is reached by it, inside the
// selection, and nothing outside is touched.
TEST(NamesFromTheUnixSide, AreReachedOnlyByTheirShortNames)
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

    // What the walk reaches: the plain file, and each entry whose name no
    // path can spell by the short name the platform gave it, if any: the
    // shortcuts so named, and the files of the folders so named, all inside.
    std::map<std::string, std::wstring> reached = rt::ReachedFiles(W(root), root);
    std::set<std::string> mustShow, mustAsk;
    for (const auto &file : reached) {
        mustShow.insert(file.first);
        if (file.first != plain)
            mustAsk.insert(file.first);
    }
    EXPECT_TRUE(mustShow.count(plain));

    qt::StatusWindow window;
    std::set<std::string> asked;
    qt::BoxAnswerer answerer([&](const qt::SeenBox &box) {
        std::string target, shortcut;
        EXPECT_TRUE(qt::ParseWarning(box.text, &target, &shortcut)) << box.text;
        EXPECT_TRUE(asked.insert(shortcut).second) << "asked twice: " << shortcut;
        return IDYES;
    });
    qt::ScanScope scan;
    HGLOBAL drop = qt::MakeDropW({W(root)});
    ScanSelection(window.hwnd(), (HDROP)drop);
    GlobalFree(drop);

    EXPECT_EQ(mustShow, std::set<std::string>(window.shown().begin(), window.shown().end()));
    EXPECT_EQ(window.shown().size(), mustShow.size()) << "a file shown twice";
    EXPECT_EQ(mustAsk, asked);
    rt::Snapshot expected = before;
    for (const std::string &shortcut : asked)
        rt::Forget(expected, rt::KeyBelow(W(tree.root()), reached[shortcut]));
    EXPECT_TRUE(rt::SameTree(expected, rt::TakeSnapshot(tree.root())));
    rt::Figure("names from the Unix side", std::to_string(mustAsk.size()) +
                                               " shortcuts reached by their short names");
}

} // namespace

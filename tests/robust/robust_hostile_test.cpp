// Hostile trees. The other scenarios try each kind of trouble on its own; a
// user's tree mixes them. One seeded generator builds trees from all of
// them at once: names the ANSI code page cannot hold or holds only by best
// fit, names that climb out of their folder, twins (a real folder whose
// path, as the ANSI calls spell it, names another entry beside it: a best
// fit letter, a dot or a blank at the end), links out of the selection and
// within it, loops, names of devices, paths at the MAX_PATH limit, with
// live and dead shortcuts inside the selection and out of it. The selection
// holds plain folders and, now and then, one with such a name. Now and
// then, too, a folder on the walk's path (the one being walked, its parent
// or its grandparent) is renamed during the walk and a link to an outside
// copy of it put in its place. On every tree the walk runs through the real
// platform with boxes answered Yes or No by the seed, and one property must
// hold:
//   - nothing outside the selection is asked about, resolved, changed or
//     deleted, nor shown, but for the few files of the folder being walked
//     that the walk lists through a swapped folder before it looks again;
//   - a file is deleted only after a box that named it was answered Yes;
//   - every live shortcut inside the selection is still there;
//   - no shortcut is asked about twice, and every dead shortcut inside
//     whose folders all have a name the code page holds or a short name
//     (and whose path fits) is asked about, on a tree not swapped.
// What a path names is judged as the product's own calls reach it: by the
// identity (volume and file index) of the file that opening the path gives.
// A failing tree prints its seed; QUORVANE_HOSTILE_SEED=0x... runs that
// tree alone.

#include "scan/scan.h"
#include "support/fixtures.h"
#include "support/shelllink_double.h"
#include "support/wine_host.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

namespace {

const int kTrees = 40;
const uint64_t kFirstSeed = 0x16A5E77EEull;

enum Kind { kPlain, kLive, kDead };

// Names that the code pages read otherwise, in wide characters. Each gets a
// tag of its own in front, so that no two entries of a folder share a name.
const wchar_t *const kLossy[] = {
    L"\x0416\x0443\x043A",                 // Cyrillic: '?' on 1252, held on 932
    L"smile \xD83D\xDE00",                 // outside the BMP: '?' everywhere
    L"\x65E5\x672C\x8A9E",                 // CJK: '?' on 1252, held on 932
    L"\x30C7\x30FC\x30BF\x8868",           // ends in the trail byte 0x5C on 932
    L"\x8868\x30BD\x30D5\x30C8",           // holds it inside
};
const wchar_t *const kBestFit[] = {
    L"Za\x017C\x00F3\x0142\x0107",         // Zazolc by best fit on 1252
    L"data\xFF21",                         // dataA on 1252
    L"caf\x00E9",                          // cafe on 932
    L"caf\x0113",                          // cafe on 1252
    L"data\x00C5",                         // dataA on 932
};
// What stands between ".." in a name that climbs: each is a backslash or a
// slash by best fit in one code page and a character of its own in another.
const wchar_t *const kSeparators[] = {L"\xFF3C", L"\xFF0F", L"\x2215", L"\x00A5"};

std::wstring W(const std::string &ansi)
{
    return qt::FromAnsi(ansi);
}

// The ANSI form of a path's last part as Windows reads it: dots and blanks
// at its end dropped.
std::string AsLastPart(std::string ansi)
{
    while (!ansi.empty() && (ansi.back() == '.' || ansi.back() == ' '))
        ansi.pop_back();
    return ansi;
}

std::string Hex(uint64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "0x%llX", (unsigned long long)value);
    return text;
}

// One generated tree under `root`: the folders selected, every file made
// with its key in a snapshot of the root and its kind, and the script that
// makes on the Unix side what no Windows call here makes (links to folders,
// names of devices).
class HostileTree {
public:
    HostileTree(uint64_t seed, const std::string &root) : m_rng(seed), m_root(root), m_wroot(W(root))
    {
        m_unixRoot = qt::UnixPath(root);
    }

    // Builds the tree; false (with the test failed) when the platform
    // refused a step.
    bool Build();

    const std::vector<std::wstring> &selection() const { return m_selection; }
    const std::vector<std::string> &selectedKeys() const { return m_selectedKeys; }
    const std::map<std::string, Kind> &kinds() const { return m_kinds; }
    const std::map<std::string, int> &families() const { return m_families; }

private:
    struct Folder {
        std::wstring path;   // wide, absolute
        std::string key;     // below the root, as a snapshot keys it
        int depth;           // levels below the root
    };

    Folder Child(const Folder &parent, const std::wstring &name) const
    {
        return {parent.path + L"\\" + name, parent.key + "\\" + rt::NameKey(name), parent.depth + 1};
    }
    std::string Unix(const Folder &folder) const
    {
        std::string relative = qt::Utf8(folder.path.substr(m_wroot.size()));
        for (char &c : relative)
            if (c == '\\')
                c = '/';
        return m_unixRoot + relative;
    }
    std::wstring Tag() { return L"n" + std::to_wstring(m_tags++) + L"-"; }
    uint32_t Pick(uint32_t bound) { return m_rng.Below(bound); }

    bool MakeDir(const Folder &folder);
    bool Copy(const Folder &folder, const std::wstring &name, const std::string &bytes, Kind kind);
    void Shortcut(const Folder &folder, const std::wstring &name);
    void Link(const Folder &folder, const std::wstring &name, const std::string &unixTarget,
              const char *family);
    void Fill(const Folder &folder, int depth);
    void FillLong(const Folder &folder);
    void Count(const char *family) { m_families[family]++; }

    rt::Rng m_rng;
    std::string m_root, m_unixRoot;
    std::wstring m_wroot;
    Folder m_top, m_out;
    std::string m_live, m_dead, m_liveNamed, m_deadNamed;  // shortcut bytes
    std::vector<Folder> m_inside;                            // folders to link to
    std::vector<std::wstring> m_selection;
    std::vector<std::string> m_selectedKeys;
    std::map<std::string, Kind> m_kinds;
    std::map<std::string, int> m_families;
    std::string m_script;
    int m_tags = 0;
    bool m_failed = false;
};

bool HostileTree::MakeDir(const Folder &folder)
{
    // The long form takes a name as it is, a dot or a blank at its end too.
    if (!CreateDirectoryW((L"\\\\?\\" + folder.path).c_str(), NULL)) {
        ADD_FAILURE() << "cannot make " << qt::Utf8(folder.path) << ": " << GetLastError();
        m_failed = true;
        return false;
    }
    return true;
}

bool HostileTree::Copy(const Folder &folder, const std::wstring &name, const std::string &bytes, Kind kind)
{
    std::wstring path = L"\\\\?\\" + folder.path + L"\\" + name;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot make " << qt::Utf8(path) << ": " << GetLastError();
        m_failed = true;
        return false;
    }
    DWORD written = 0;
    WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL);
    CloseHandle(file);
    m_kinds[folder.key + "\\" + rt::NameKey(name)] = kind;
    return true;
}

// A live or a dead shortcut, to a plain target or one under a name the code
// page may not hold.
void HostileTree::Shortcut(const Folder &folder, const std::wstring &name)
{
    switch (Pick(4)) {
    case 0: Copy(folder, name, m_live, kLive); break;
    case 1: Copy(folder, name, m_dead, kDead); break;
    case 2: Copy(folder, name, m_liveNamed, kLive); break;
    default: Copy(folder, name, m_deadNamed, kDead); break;
    }
}

void HostileTree::Link(const Folder &folder, const std::wstring &name, const std::string &unixTarget,
                       const char *family)
{
    m_script += "ln -sT " + qt::ShellQuote(unixTarget) + " " +
                qt::ShellQuote(Unix(Child(folder, name))) + " || exit 1\n";
    Count(family);
}

// Entries whose joined paths are the MAX_PATH limit and just past it: a
// folder whose path leaves a few characters, and in it names that fill
// them to 257 to 262 characters.
void HostileTree::FillLong(const Folder &folder)
{
    size_t used = qt::Ansi(folder.path).size();
    if (used + 1 + 24 > MAX_PATH - 1)
        return;
    size_t room = MAX_PATH - 1 - used - 1;       // characters left for one more part
    std::wstring name = Tag();
    name.resize(room - 10 - Pick(6), L'L');      // leaves 10 to 15 characters
    Folder deep = Child(folder, name);
    if (!MakeDir(deep))
        return;
    size_t base = used + 1 + name.size() + 1;    // the path's length before a file name
    for (int i = 0; i < 4; i++) {
        size_t total = 257 + Pick(6);
        if (total <= base + 5)
            continue;
        Shortcut(deep, std::wstring(total - base - 4, (wchar_t)(L'a' + i)) + L".lnk");
    }
    Count("paths at the limit");
}

void HostileTree::Fill(const Folder &folder, int depth)
{
    int entries = 2 + (int)Pick(5);
    for (int e = 0; e < entries && !m_failed; e++) {
        switch (Pick(14)) {
        case 0:
            Copy(folder, Tag() + L"file.txt", "plain file", kPlain);
            break;
        case 1:
        case 2:
            Shortcut(folder, Tag() + L"link.lnk");
            break;
        case 3: {
            // A shortcut or a file under a name the code page reads otherwise,
            // or a shortcut whose name climbs to one in the folder out.
            if (Pick(3) == 0) {
                const wchar_t *separator = kSeparators[Pick(4)];
                std::wstring name = Tag() + L"a";
                for (int up = 0; up <= folder.depth; up++)
                    name += std::wstring(separator) + L"..";
                name += std::wstring(separator) + L"out" + separator + L"o" + std::to_wstring(Pick(3)) + L".lnk";
                Shortcut(folder, name);
                Count("files that climb");
                break;
            }
            const wchar_t *name = Pick(2) ? kLossy[Pick(5)] : kBestFit[Pick(5)];
            if (Pick(2))
                Shortcut(folder, Tag() + name + L".lnk");
            else
                Copy(folder, Tag() + name, "plain file", kPlain);
            Count("files named beyond the code page");
            break;
        }
        case 4:
        case 5:
            if (depth < 4) {
                Folder child = Child(folder, Tag() + L"dir");
                if (MakeDir(child)) {
                    m_inside.push_back(child);
                    Fill(child, depth + 1);
                }
            }
            break;
        case 6: {
            // A folder under a name lost in the code page, or one that
            // climbs: "a\..\..\out" from here leads to the folder out.
            std::wstring name;
            if (Pick(3) == 0) {
                const wchar_t *separator = kSeparators[Pick(4)];
                name = Tag() + L"a";
                for (int up = 0; up <= folder.depth; up++)
                    name += std::wstring(separator) + L"..";
                name += std::wstring(separator) + L"out";
                Count("folders that climb");
            } else {
                name = Tag() + (Pick(2) ? kLossy[Pick(5)] : kBestFit[Pick(5)]);
                Count("folders named beyond the code page");
            }
            Folder child = Child(folder, name);
            if (MakeDir(child) && depth < 4)
                Fill(child, depth + 1);
            break;
        }
        case 7:
        case 8: {
            // Twins: a real folder, and beside it, under the name its path
            // reads as, a link out of the selection, into it, back up, or a
            // real folder of its own.
            std::wstring tag = Tag();
            std::wstring real;
            switch (Pick(4)) {
            case 0: real = tag + L"data."; break;
            case 1: real = tag + L"data "; break;
            case 2: real = tag + L"data . ."; break;
            default: real = tag + kBestFit[Pick(5)]; break;
            }
            std::string form = AsLastPart(qt::Ansi(real));
            Folder realFolder = Child(folder, real);
            if (!MakeDir(realFolder))
                break;
            if (depth < 4)
                Fill(realFolder, depth + 1);
            if (form.empty() || form.find('?') != std::string::npos || W(form) == real)
                break;  // no twin in this code page
            std::wstring twin = W(form);
            switch (Pick(5)) {
            case 0: Link(folder, twin, m_unixRoot + "/out", "twins linked out"); break;
            case 1: Link(folder, twin, m_unixRoot + "/out/deep", "twins linked out"); break;
            case 2: Link(folder, twin, Unix(m_inside[Pick((uint32_t)m_inside.size())]), "twins linked within"); break;
            case 3: Link(folder, twin, Unix(folder), "twins linked back up"); break;
            default: {
                Folder other = Child(folder, twin);
                if (MakeDir(other)) {
                    Count("twins beside a real folder");
                    if (depth < 4)
                        Fill(other, depth + 1);
                }
                break;
            }
            }
            break;
        }
        case 9:
            Link(folder, Tag() + L"out", Pick(2) ? m_unixRoot + "/out" : m_unixRoot, "links out");
            break;
        case 10:
            Link(folder, Tag() + L"in", Unix(m_inside[Pick((uint32_t)m_inside.size())]), "links within");
            break;
        case 11:
            Link(folder, Tag() + L"up", Pick(2) ? Unix(folder) : Unix(m_top), "loops");
            break;
        case 12:
            FillLong(folder);
            break;
        default: {
            // Names of devices, made on the Unix side from a dead shortcut.
            static const wchar_t *const devices[] = {L"NUL.lnk", L"con.lnk", L"Lpt1.lnk", L"nul .lnk",
                                                     L"PRN.x.lnk"};
            Folder device = Child(folder, devices[Pick(5)]);
            if (m_kinds.count(device.key) == 0) {
                m_script += "cp " + qt::ShellQuote(m_unixRoot + "/tpl/dead.lnk") + " " +
                            qt::ShellQuote(Unix(device)) + " || exit 1\n";
                m_kinds[device.key] = kDead;
                Count("names of devices");
            }
            break;
        }
        }
    }
}

bool HostileTree::Build()
{
    Folder root = {m_wroot, "", 0};
    auto top = [&](const std::wstring &name) {
        Folder folder = {m_wroot + L"\\" + name, rt::NameKey(name), 1};
        MakeDir(folder);
        return folder;
    };
    // Targets and the shortcuts every copy is made from, out of the
    // selection: a live and a dead one to plain targets, and to targets
    // under a name the code page may not hold.
    Folder targets = top(L"targets");
    Folder named = Child(targets, L"\x0416\x0443\x043A");
    MakeDir(named);
    Folder tpl = top(L"tpl");
    if (m_failed)
        return false;
    struct Template {
        std::wstring target;
        std::string *bytes;
        bool dead;
    } templates[] = {{targets.path + L"\\live.txt", &m_live, false},
                     {targets.path + L"\\gone.txt", &m_dead, true},
                     {named.path + L"\\report.txt", &m_liveNamed, false},
                     {named.path + L"\\gone.txt", &m_deadNamed, true}};
    const std::wstring link = tpl.path + L"\\t.lnk";
    for (const Template &t : templates) {
        HANDLE file = CreateFileW(t.target.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (file == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot make " << qt::Utf8(t.target) << ": " << GetLastError();
            return false;
        }
        CloseHandle(file);
        HRESULT hr = qt::WriteShortcutW(link, t.target);
        if (hr != S_OK) {
            ADD_FAILURE() << "cannot write a shortcut: " << qt::Hr(hr);
            return false;
        }
        *t.bytes = qt::ReadFileBytes(qt::Ansi(link));
        DeleteFileW(link.c_str());
    }
    for (const Template &t : templates)
        if (t.dead)
            DeleteFileW(t.target.c_str());
    Copy(tpl, L"dead.lnk", m_dead, kDead);

    // Out of the selection: where links and climbing names lead.
    m_out = top(L"out");
    Folder deep = Child(m_out, L"deep");
    MakeDir(deep);
    for (int i = 0; i < 3; i++) {
        Shortcut(m_out, L"o" + std::to_wstring(i) + L".lnk");
        Shortcut(deep, L"d" + std::to_wstring(i) + L".lnk");
    }
    Copy(m_out, L"file.txt", "outside", kPlain);
    if (m_failed)
        return false;

    // The selection: two plain folders, and now and then one under a name
    // the code page reads otherwise, beside what its ANSI form names.
    m_top = top(L"sel1");
    Folder second = top(L"sel2");
    m_inside = {m_top, second};
    m_selection = {m_top.path, second.path};
    if (Pick(2)) {
        std::wstring name;
        switch (Pick(3)) {
        case 0: name = kLossy[Pick(5)]; break;
        case 1: name = kBestFit[Pick(5)]; break;
        default: name = L"pick."; break;
        }
        Folder chosen = top(name);
        std::string form = AsLastPart(qt::Ansi(name));
        if (!form.empty() && form.find('?') == std::string::npos && W(form) != name) {
            if (name == L"pick.") {
                Link(root, W(form), m_unixRoot + "/out", "selected twins");
            } else {
                Folder decoy = top(W(form));
                Shortcut(decoy, L"decoy.lnk");
                Count("selected twins");
            }
        }
        m_selection.push_back(chosen.path);
        m_inside.push_back(chosen);
        Fill(chosen, 2);
    }
    Fill(m_top, 1);
    Fill(second, 1);
    for (const std::wstring &folder : m_selection)
        m_selectedKeys.push_back(rt::NameKey(folder.substr(m_wroot.size() + 1)));
    if (m_failed)
        return false;

    if (!m_script.empty()) {
        std::string scriptFile = m_root + "\\tpl\\make.sh";
        if (!rt::WriteBytes(scriptFile, m_script)) {
            ADD_FAILURE() << "cannot write " << scriptFile;
            return false;
        }
        qt::HostShellResult made = qt::RunHostShell("sh " + qt::ShellQuote(qt::UnixPath(scriptFile)));
        if (made.status != 0) {
            ADD_FAILURE() << "the Unix side did not make the links: " << made.output;
            return false;
        }
        DeleteFileA(scriptFile.c_str());
    }
    return true;
}

// What the walk did over one tree, as the property judges it.
struct Outcome {
    std::vector<std::string> violations;
    size_t shown = 0, asked = 0, yes = 0, deleted = 0, moves = 0;
};

// `key` with the folder `from` in it renamed to `to`.
std::string Renamed(const std::string &key, const std::string &from, const std::string &to)
{
    if (key == from)
        return to;
    if (key.compare(0, from.size() + 1, from + "\\") == 0)
        return to + key.substr(from.size());
    return key;
}

std::string FolderOf(const std::string &path)
{
    size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

Outcome WalkAndJudge(const HostileTree &tree, const std::string &root, uint64_t seed)
{
    Outcome outcome;
    auto violation = [&](const std::string &what) {
        if (outcome.violations.size() < 12)
            outcome.violations.push_back(what);
    };

    // Files are told by their keys in the snapshot, found from the identity
    // of what a path opens. Identities are the files that exist now: one
    // deleted may have its index given to a file made later.
    rt::Snapshot expected = rt::TakeSnapshot(root);
    std::map<rt::FileId, std::string> files = rt::IdentifyFiles(root);
    auto isOutside = [&](const std::string &key) {
        for (const std::string &selected : tree.selectedKeys())
            if (key.compare(0, selected.size() + 1, selected + "\\") == 0)
                return false;
        return true;
    };
    auto keyOf = [&](const rt::FileId &id) {
        auto file = files.find(id);
        return file == files.end() ? std::string() : file->second;
    };
    auto describe = [&](const rt::FileId &id) {
        std::string key = keyOf(id);
        return key.empty() ? std::string("a file that was not there") : key;
    };

    // Now and then a folder on the walk's path is swapped, from the walk's
    // own dispatch after the file shown as the seed says: renamed, and a
    // link to an outside copy of it put in its place. The copy is outside,
    // and its shortcuts are what Resolve would rewrite if the walk handed
    // them to it: the stand-in of the shortcut object finds a target for
    // each, as the shell does on finding a moved one.
    rt::Rng moves(seed ^ 0x5A5A5A5A5A5Aull);
    const size_t moveAt = moves.Below(3) ? 1 + moves.Below(10) : 0;
    const uint32_t moveUp = moves.Below(3);
    std::vector<std::pair<std::string, std::string>> renames;  // keys
    std::string swappedPath, swappedKey;  // ANSI path, snapshot key
    bool lookedThrough = false;
    std::string liveTarget = root + "\\targets\\live.txt";

    // The walk on a thread of its own, so that a walk that never ends (a
    // loop followed) fails the test instead of hanging it.
    std::set<std::string> answeredYes;  // keys
    std::map<std::string, int> askedAbout; // keys, each with how often
    rt::WalkOnItsOwnThread("the walk over the tree of seed " + Hex(seed), [&](qt::ScanScope &scan) {
        qt::ShellLinkDouble shellLink;
        if (shellLink.registration() != S_OK)
            violation("the shortcut object's stand-in could not be registered");
        qt::StatusWindow window;
        qt::Later later;
        rt::Rng answers(seed ^ 0xA5A5A5A5ull);
        std::string current;
        rt::FileId currentId;
        bool currentKnown = false;
        auto swap = [&](const std::string &shownPath) {
            // The folder of the file shown, its parent or its grandparent,
            // so long as it lies below a selected folder.
            std::string folder = FolderOf(shownPath);
            for (uint32_t up = 0; up < moveUp; up++) {
                std::string above = FolderOf(folder);
                bool below = false;
                for (const std::string &key : tree.selectedKeys())
                    below |= rt::KeyOfPath(root, above).compare(0, key.size() + 1, key + "\\") == 0;
                if (!below)
                    break;
                folder = above;
            }
            // The walk's path may hold short names; the snapshot keys the
            // long ones.
            std::string key = rt::KeyOfPath(root, folder), copy = "out\\move";
            bool below = false;
            for (const std::string &selected : tree.selectedKeys())
                below |= key.compare(0, selected.size() + 1, selected + "\\") == 0;
            if (!below || key.find("<U+") != std::string::npos)
                return;
            // Through a script file: a command line goes through the ANSI
            // code page, which may not hold the folder's Unix name.
            std::string unix = qt::UnixPath(folder), unixCopy = qt::UnixPath(root + "\\" + copy);
            std::string script = root + "\\tpl\\move.sh";
            rt::WriteBytes(script, "cp -a " + qt::ShellQuote(unix) + " " + qt::ShellQuote(unixCopy) +
                                       " && mv " + qt::ShellQuote(unix) + " " + qt::ShellQuote(unix + ".moved") +
                                       " && ln -sT " + qt::ShellQuote(unixCopy) + " " + qt::ShellQuote(unix));
            qt::HostShellResult run = qt::RunHostShell("sh " + qt::ShellQuote(qt::UnixPath(script)));
            DeleteFileA(script.c_str());
            if (run.status != 0) {
                violation("the Unix side did not swap " + folder + ": " + run.output);
                return;
            }
            outcome.moves++;
            swappedPath = folder;
            swappedKey = key;
            renames.push_back({key, key + ".moved"});
            rt::Rename(expected, key, key + ".moved");
            rt::Snapshot now = rt::TakeSnapshot(root);
            for (const auto &entry : now)
                if (entry.first == key || Renamed(entry.first, copy, "") != entry.first)
                    expected[entry.first] = entry.second;
            for (auto &file : files)
                file.second = Renamed(file.second, key, key + ".moved");
            std::set<std::string> renamedYes;
            for (const std::string &yes : answeredYes)
                renamedYes.insert(Renamed(yes, key, key + ".moved"));
            answeredYes = renamedYes;
            for (const auto &file : rt::IdentifyFiles(root + "\\" + copy)) {
                std::string copied = copy + "\\" + file.second;
                files[file.first] = copied;
                // The path the walk would build for it, through the link.
                if (copied.find("<U+") == std::string::npos)
                    shellLink.ResolveFinds(folder + "\\" + file.second, liveTarget);
            }
        };
        window.onShow = [&](const std::string &text) {
            outcome.shown++;
            if (outcome.shown > 20000)
                scan->cancel = 1;
            current = text;
            currentKnown = rt::ReadFileId(qt::FromAnsi(text), &currentId);
            bool through = !swappedPath.empty() && text.compare(0, swappedPath.size() + 1, swappedPath + "\\") == 0;
            // Through the swapped folder the walk may list a few files until
            // it looks again: at the latest at a dead shortcut there, which
            // it would hand to Resolve.
            if (through && lookedThrough)
                violation("shown through the swapped folder " + swappedPath +
                          " after a dead shortcut there: " + text);
            if (through && currentKnown) {
                std::string copied = keyOf(currentId), copy = "out\\move";
                auto kind = tree.kinds().find(swappedKey + copied.substr(std::min(copy.size(), copied.size())));
                lookedThrough |= Renamed(copied, copy, "") != copied && kind != tree.kinds().end() &&
                                 kind->second == kDead;
            }
            if (!through && currentKnown && isOutside(keyOf(currentId)))
                violation("shown outside the selection: " + text + " names " + describe(currentId));
            if (outcome.shown == moveAt)
                later.Run([&, text] { swap(text); });
        };
        qt::BoxAnswerer boxes([&](const qt::SeenBox &box) {
            outcome.asked++;
            std::string target, shortcut;
            if (!qt::ParseWarning(box.text, &target, &shortcut) || shortcut != current) {
                violation("a box for another file than the one shown: " + box.text);
                return IDNO;
            }
            if (!currentKnown) {
                violation("asked about a path that names no file: " + shortcut);
                return IDNO;
            }
            if (isOutside(keyOf(currentId)))
                violation("asked about a shortcut outside the selection: " + shortcut + " names " +
                          describe(currentId));
            if (++askedAbout[keyOf(currentId)] > 1)
                violation("asked about twice: " + shortcut + " names " + describe(currentId));
            if (answers.Below(4) == 0)
                return IDNO;
            outcome.yes++;
            answeredYes.insert(keyOf(currentId));
            return IDYES;
        });
        HGLOBAL drop = qt::MakeDropW(tree.selection());
        ScanSelection(window.hwnd(), (HDROP)drop);
        GlobalFree(drop);
    });

    // Afterwards: only files answered Yes have gone, nothing else changed
    // (outside copies included: nothing there was rewritten), and every live
    // shortcut inside is there.
    rt::Snapshot after = rt::TakeSnapshot(root);
    for (const auto &entry : rt::Snapshot(expected)) {
        if (entry.second.folder || after.count(entry.first))
            continue;
        if (!answeredYes.count(entry.first)) {
            violation("deleted without a Yes that named it: " + entry.first);
            continue;
        }
        if (isOutside(entry.first))
            violation("deleted outside the selection: " + entry.first);
        outcome.deleted++;
        rt::Forget(expected, entry.first);
    }
    ::testing::AssertionResult same = rt::SameTree(expected, after);
    if (!same)
        violation(same.message());
    // Every dead shortcut inside that a path can reach, through names the
    // code page holds or short names, was asked about: once (above). On a
    // tree swapped during the walk the rest of the swapped folder is passed
    // over by design.
    if (outcome.moves == 0) {
        std::wstring wroot = qt::FromAnsi(root);
        for (const std::wstring &folder : tree.selection()) {
            for (const auto &file : rt::ReachedFiles(folder, rt::WalkedPathOfSelected(folder))) {
                std::string key = rt::KeyBelow(wroot, file.second);
                auto kind = tree.kinds().find(key);
                if (kind != tree.kinds().end() && kind->second == kDead && !askedAbout.count(key))
                    violation("a dead shortcut the walk reaches was not asked about: " + file.first);
            }
        }
    }
    for (const auto &kind : tree.kinds()) {
        bool in = false;
        for (const std::string &key : tree.selectedKeys())
            in |= kind.first.compare(0, key.size() + 1, key + "\\") == 0;
        std::string now = kind.first;
        for (const auto &rename : renames)
            now = Renamed(now, rename.first, rename.second);
        if (in && kind.second == kLive && !after.count(now))
            violation("a live shortcut inside went: " + now);
    }
    return outcome;
}

std::string Env(const char *name)
{
    char value[64];
    DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value) : std::string();
}

TEST(HostileTrees, NothingOutsideIsTouchedAndEveryLiveShortcutInsideStays)
{
    qt::ComScope com;
    rt::Figure("hostile trees", "ANSI code page " + std::to_string(GetACP()));
    std::vector<uint64_t> seeds;
    std::string one = Env("QUORVANE_HOSTILE_SEED");
    if (!one.empty()) {
        seeds.push_back(strtoull(one.c_str(), NULL, 0));
    } else {
        rt::Rng source(kFirstSeed);
        for (int i = 0; i < kTrees; i++)
            seeds.push_back(source.Next());
    }

    std::map<std::string, int> families;
    size_t files = 0, shown = 0, asked = 0, yes = 0, deleted = 0, moves = 0;
    int trees = 0;
    for (uint64_t seed : seeds) {
        qt::TempTree temp("robust-hostile");
        const std::string root = temp.root();
        struct RemoveFromUnixSide {
            std::string folder;
            ~RemoveFromUnixSide() { qt::RunHostShell("rm -rf " + qt::ShellQuote(folder)); }
        } cleanup{qt::UnixPath(root)};

        HostileTree tree(seed, root);
        ASSERT_TRUE(tree.Build()) << "seed " << Hex(seed);
        Outcome outcome = WalkAndJudge(tree, root, seed);
        trees++;
        files += tree.kinds().size();
        shown += outcome.shown;
        asked += outcome.asked;
        yes += outcome.yes;
        deleted += outcome.deleted;
        moves += outcome.moves;
        for (const auto &family : tree.families())
            families[family.first] += family.second;
        if (!outcome.violations.empty()) {
            std::string list;
            for (const std::string &line : outcome.violations)
                list += "\n  " + line;
            ADD_FAILURE() << "tree " << trees << " of seed " << Hex(seed)
                          << " (run it alone with QUORVANE_HOSTILE_SEED=" << Hex(seed) << "):" << list;
            break;
        }
    }

    std::string mix;
    for (const auto &family : families)
        mix += ", " + family.first + " " + std::to_string(family.second);
    rt::Figure("hostile trees", std::to_string(trees) + " trees, " + std::to_string(files) + " files" + mix +
                                    "; shown " + std::to_string(shown) + ", asked " + std::to_string(asked) +
                                    ", answered Yes " + std::to_string(yes) + ", deleted " +
                                    std::to_string(deleted) + ", folders swapped during the walk " +
                                    std::to_string(moves));
}

} // namespace

#include "tree.h"

#include "support/fixtures.h"

#include <cstdio>
#include <cwchar>
#include <sstream>

// A name as a snapshot keeps it: in the ANSI code page where each character
// goes there and back unchanged, so that keys compare with the paths the
// walk shows; every other character, and every one that no name may hold
// (as a Unix-side name can), as <U+XXXX>, so that no two names share a key.
std::string rt::NameKey(const std::wstring &name)
{
    std::string key;
    for (size_t i = 0; i < name.size();) {
        size_t units = 1;
        unsigned long code = name[i];
        // A high surrogate counts as a pair only when a low one follows; a lone half stays a
        // single unit and is judged by itself.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
            name[i + 1] < 0xE000) {
            // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
            // written as <U+1F600> if the code page lacks it.
            code = 0x10000 + ((code - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            units = 2;
        }
        // The list includes the angle brackets, so a name that literally contains the text of an
        // escape has its own brackets escaped and cannot produce the same key.
        bool plain = code >= 0x20 && wcschr(L"\\/:*?\"<>|", (wchar_t)code) == NULL;
        char ansi[8] = "";
        int length = 0;
        if (plain) {
            BOOL lossy = FALSE;
            // Best-fit mapping is off because it would swap a character for a similar one, and two
            // different names could then end up with equal keys.
            length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &name[i], (int)units, ansi,
                                         sizeof ansi, NULL, &lossy);
            WCHAR back[4];
            // Converting back and comparing is the final test: a character stays plain only if
            // exactly the same units return.
            int backLength = length > 0 ? MultiByteToWideChar(CP_ACP, 0, ansi, length, back, 4) : 0;
            plain = length > 0 && !lossy && backLength == (int)units &&
                    std::wstring(back, backLength) == name.substr(i, units);
        }
        if (plain) {
            key.append(ansi, length);
        } else {
            // The longest escape, <U+10FFFF>, takes 10 characters and a terminator, so 16 bytes
            // are enough.
            char escaped[16];
            snprintf(escaped, sizeof escaped, "<U+%04lX>", code);
            key += escaped;
        }
        i += units;
    }
    return key;
}

namespace {

using rt::NameKey;

// Hashes the content piece by piece, passing each result in as the start of the next, so the value
// equals one Fnv1a call over the whole file. When the file cannot be opened, *readable becomes
// false and the returned value is just the starting one.
uint64_t HashFile(const std::wstring &path, bool *readable)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    *readable = file != INVALID_HANDLE_VALUE;
    uint64_t hash = rt::Fnv1a(NULL, 0);
    if (!*readable)
        return hash;
    // Static, so the 64 KB do not come off the stack; every call shares it, so calls must not
    // overlap.
    static char buffer[1 << 16];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0)
        hash = rt::Fnv1a(buffer, got, hash);
    CloseHandle(file);
    return hash;
}

// Adds everything below `folder` to `out`, with `relative` as the key prefix, empty at the top. A
// folder that cannot be listed adds nothing below its own entry and reports no error.
void Walk(const std::wstring &folder, const std::string &relative, rt::Snapshot &out)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        // No separator goes in at the top level, so keys never begin with a backslash.
        std::string rel = relative.empty() ? NameKey(name) : relative + "\\" + NameKey(name);
        std::wstring full = folder + L"\\" + name;
        rt::Entry entry;
        entry.folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry.link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // A name with a backslash or a slash in it (made on the Unix side)
        // is recorded as listed: its path would name another file.
        if (name.find_first_of(L"\\/") != std::wstring::npos) {
            out[rel] = entry;
            continue;
        }
        if (!entry.folder) {
            // The size comes in two 32-bit halves; the cast must precede the shift, or the high
            // half would be shifted out of its 32-bit type.
            entry.size = ((uint64_t)found.nFileSizeHigh << 32) | found.nFileSizeLow;
            bool readable = true;
            // An empty file needs no read: its content is known.
            entry.hash = entry.size == 0 ? rt::Fnv1a(NULL, 0) : HashFile(full, &readable);
            if (!readable)
                entry.hash = 0;
        }
        out[rel] = entry;
        // Linked folders are recorded but not entered, since a link to a parent folder would
        // otherwise make the recursion circle.
        if (entry.folder && !entry.link)
            Walk(full, rel, out);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// Lists folders the way Walk does and builds the same keys, but stores files only, by identity.
// Names with a slash or backslash are left out because their joined path would lead elsewhere.
void Identify(const std::wstring &folder, const std::string &relative,
              std::map<rt::FileId, std::string> &out)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L".." || name.find_first_of(L"\\/") != std::wstring::npos)
            continue;
        std::string rel = relative.empty() ? NameKey(name) : relative + "\\" + NameKey(name);
        std::wstring full = folder + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                Identify(full, rel, out);
            continue;
        }
        rt::FileId id;
        // Files without a readable identity are left out. Two names for one file (hard links)
        // share an id, and the one listed later replaces the earlier.
        if (rt::ReadFileId(full, &id))
            out[id] = rel;
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

} // namespace

namespace {

// A name the product's walk can use as one part of a path, as the ANSI calls
// spell it: no character a name cannot hold, not dots alone, no device.
bool UsableAnsi(const std::string &name)
{
    if (name.empty())
        return false;
    bool dotsOnly = true;
    // Steps by whole characters, because the second byte of a double-byte character can have the
    // value of a backslash and must not be taken for one.
    for (const char *at = name.c_str(); *at != '\0';) {
        const char *next = CharNextA(at);
        if (next == at)
            break;
        if (next - at == 1) {
            unsigned char c = (unsigned char)*at;
            if (c < 0x20 || strchr("\\/:*?\"<>|", c) != NULL)
                return false;
            dotsOnly &= c == '.';
        } else {
            dotsOnly = false;
        }
        at = next;
    }
    // "." and ".." fail here, as does "..."; a single other character clears dotsOnly.
    return !dotsOnly && !rt::NamesADevice(name);
}

// Whether the code page holds the name as it is and Windows reads it so.
bool HoldsAsItIs(const std::wstring &name, const std::string &ansi)
{
    // The emptiness test has to come before the two back() calls. Trailing dots and blanks are
    // refused because ordinary Win32 paths drop them, so the name would reach a different entry.
    return qt::FromAnsi(ansi) == name && !ansi.empty() && ansi.back() != '.' && ansi.back() != ' ' &&
           UsableAnsi(ansi);
}

// Whether a name, the entry's own (wide) name, ends in a dot and the letters
// lnk in any case: a shortcut. Its ANSI spelling may end so when the name
// does not (report．lnk, with a fullwidth dot, is spelt report.lnk).
bool EndsInLnk(const std::wstring &name)
{
    size_t dot = name.find_last_of(L'.');
    if (dot == std::wstring::npos || name.size() != dot + 4)
        return false;
    return (name[dot + 1] | 0x20) == L'l' && (name[dot + 2] | 0x20) == L'n' && (name[dot + 3] | 0x20) == L'k';
}

void Reach(const std::wstring &folder, const std::string &path, std::map<std::string, std::wstring> &out)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((L"\\\\?\\" + folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        std::string ansi = qt::Ansi(name);
        // A name read as a device's is reached, like one the code page
        // cannot hold, by its short name: the path built from it opens the
        // device.
        if (directory && (link || ansi[0] == '.'))
            continue;
        std::string part;
        if (HoldsAsItIs(name, ansi)) {
            part = ansi;
        } else if (directory || EndsInLnk(name)) {
            part = qt::Ansi(found.cAlternateFileName);
            if (found.cAlternateFileName[0] == L'\0' || qt::FromAnsi(part) != found.cAlternateFileName ||
                !UsableAnsi(part))
                continue;
        } else {
            continue;
        }
        // CharPrevA: a double-byte character may end in the byte of a
        // backslash.
        bool separated = *CharPrevA(path.c_str(), path.c_str() + path.size()) == '\\';
        std::string joined = path + (separated ? "" : "\\") + part;
        if (joined.size() > MAX_PATH - 1)
            continue;
        if (directory)
            Reach(folder + L"\\" + name, joined, out);
        else
            out[joined] = folder + L"\\" + name;
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

} // namespace

namespace rt {

bool NamesADevice(const std::string &name)
{
    // Only the part before the first dot decides, less its trailing blanks: "aux .lnk" becomes
    // "aux ", then "aux", and matches AUX. Without a dot the whole name is taken.
    size_t base = name.find('.');
    std::string head = name.substr(0, base);
    while (!head.empty() && head.back() == ' ')
        head.pop_back();
    std::wstring wide = qt::FromAnsi(head);
    for (wchar_t &c : wide)
        c = (wchar_t)towupper(c);
    for (const wchar_t *device : {L"CON", L"PRN", L"AUX", L"NUL"})
        if (wide == device)
            return true;
    if (wide.size() != 4 || (wide.compare(0, 3, L"COM") != 0 && wide.compare(0, 3, L"LPT") != 0))
        return false;
    wchar_t digit = wide[3];
    // The digits 1 to 9 and superscript one, two and three count; COM0 does not, and COM10 already
    // failed the length test.
    return (digit >= L'1' && digit <= L'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3;
}

std::string ShortNameOf(const std::wstring &path)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((L"\\\\?\\" + path).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return std::string();
    // The handle can be closed at once, since the data needed is already in `found`.
    FindClose(search);
    std::string ansi = qt::Ansi(found.cAlternateFileName);
    return qt::FromAnsi(ansi) == found.cAlternateFileName ? ansi : std::string();
}

std::string WalkedPathOfSelected(const std::wstring &folder)
{
    std::string ansi = qt::Ansi(folder);
    // A dot before a backslash marks an inner part ending in a dot, which Windows would trim.
    // `folder` must not be empty, because back() is called on its ANSI form.
    if (qt::FromAnsi(ansi) == folder && ansi.back() != '.' && ansi.back() != ' ' &&
        ansi.find(".\\") == std::string::npos)
        return ansi;
    // Else each part the code page cannot hold as it is, or Windows reads
    // otherwise, by its short name; the rest as it is.
    WCHAR shortPath[MAX_PATH + 8];
    DWORD got = GetShortPathNameW((L"\\\\?\\" + folder).c_str(), shortPath, MAX_PATH + 8);
    // Zero means failure, and a value of at least the buffer size means the path did not fit.
    if (got == 0 || got >= MAX_PATH + 8)
        return std::string();
    // Cuts at each backslash and always adds the remainder: "C:\a\b" gives "C:", "a" and "b".
    auto split = [](const std::wstring &path) {
        std::vector<std::wstring> parts;
        size_t at = 0;
        for (size_t slash; (slash = path.find(L'\\', at)) != std::wstring::npos; at = slash + 1)
            parts.push_back(path.substr(at, slash - at));
        parts.push_back(path.substr(at));
        return parts;
    };
    std::vector<std::wstring> longParts = split(folder), shortParts = split(shortPath + 4);
    // Parts are paired by index below, which only works when both lists are equally long.
    if (longParts.size() != shortParts.size())
        return std::string();
    std::string path;
    for (size_t i = 0; i < longParts.size(); i++) {
        const std::wstring &part = longParts[i];
        bool last = i + 1 == longParts.size();
        // The drive is taken as it is. A trailing blank rules out only the last part, whereas a
        // trailing dot rules out any part.
        bool holds = i == 0 || (!part.empty() && qt::FromAnsi(qt::Ansi(part)) == part && part.back() != L'.' &&
                                !(last && part.back() == L' '));
        path += (i == 0 ? "" : "\\") + qt::Ansi(holds ? part : shortParts[i]);
    }
    return path;
}

std::string KeyBelow(const std::wstring &root, const std::wstring &path)
{
    std::string key;
    // Skips the root and one separator without checking them, so `path` must lie below `root` and
    // `root` must not end in a backslash. With root "C:\t" the scan of "C:\t\a\b.txt" starts at 5
    // and gives "a\b.txt"; the root itself gives an empty key.
    size_t at = root.size() + 1;
    while (at < path.size()) {
        size_t slash = path.find(L'\\', at);
        std::wstring part = path.substr(at, slash == std::wstring::npos ? std::wstring::npos : slash - at);
        key += (key.empty() ? "" : "\\") + NameKey(part);
        if (slash == std::wstring::npos)
            break;
        at = slash + 1;
    }
    return key;
}

std::string KeyOfPath(const std::string &root, const std::string &path)
{
    std::wstring wroot = qt::FromAnsi(root), wide = qt::FromAnsi(path);
    // Including the backslash in the comparison keeps "C:\tree2" from passing as below "C:\tree".
    // The comparison is case-sensitive.
    if (wide.compare(0, wroot.size() + 1, wroot + L"\\") != 0)
        return std::string();
    // Each part as the folder lists it, its long name for a short one.
    std::wstring longPath = wroot;
    std::string key;
    size_t at = wroot.size() + 1;
    while (at <= wide.size()) {
        size_t slash = wide.find(L'\\', at);
        std::wstring part = wide.substr(at, slash == std::wstring::npos ? std::wstring::npos : slash - at);
        WIN32_FIND_DATAW found;
        // Searching for a single part returns the entry's long name even when `part` is its short
        // one. The long name extends longPath, so the next search starts from the real folder.
        HANDLE search = FindFirstFileW((L"\\\\?\\" + longPath + L"\\" + part).c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return std::string();
        FindClose(search);
        longPath += std::wstring(L"\\") + found.cFileName;
        key += (key.empty() ? "" : "\\") + NameKey(found.cFileName);
        if (slash == std::wstring::npos)
            break;
        at = slash + 1;
    }
    return key;
}

std::map<std::string, std::wstring> ReachedFiles(const std::wstring &root, const std::string &rootPath)
{
    std::map<std::string, std::wstring> out;
    if (!rootPath.empty())
        Reach(root, rootPath, out);
    return out;
}

bool ReadFileId(const std::wstring &path, FileId *id)
{
    // Asking for attributes alone lets a file be identified while others have it open. Backup
    // semantics are needed to open a folder, and the reparse flag asks for a link itself rather
    // than its target.
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION information;
    BOOL read = GetFileInformationByHandle(file, &information);
    CloseHandle(file);
    if (!read)
        return false;
    id->volume = information.dwVolumeSerialNumber;
    id->index = ((uint64_t)information.nFileIndexHigh << 32) | information.nFileIndexLow;
    return true;
}

std::map<FileId, std::string> IdentifyFiles(const std::string &root)
{
    std::map<FileId, std::string> files;
    Identify(qt::LongPath(root), "", files);
    return files;
}

uint64_t Fnv1a(const void *data, size_t size, uint64_t hash)
{
    // Xor comes before multiply, which is what sets FNV-1a apart from FNV-1. With size 0 `data` is
    // never touched, so NULL is fine and `hash` comes back unchanged.
    const unsigned char *bytes = (const unsigned char *)data;
    for (size_t i = 0; i < size; i++) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

Snapshot TakeSnapshot(const std::string &root)
{
    Snapshot snapshot;
    Walk(qt::LongPath(root), "", snapshot);
    return snapshot;
}

::testing::AssertionResult SameTree(const Snapshot &expected, const Snapshot &actual)
{
    std::ostringstream out;
    int differences = 0;
    // Counts each difference but writes only the first 20, so 25 differences give 20 lines and a
    // total of 25.
    auto note = [&](const std::string &line) {
        if (differences++ < 20)
            out << "\n  " << line;
    };
    for (const auto &item : expected) {
        auto other = actual.find(item.first);
        if (other == actual.end())
            note("gone:    " + item.first);
        else if (!(other->second == item.second))
            note("changed: " + item.first);
    }
    // The first pass cannot see entries that exist only in `actual`. An entry that was renamed
    // shows up as one gone and one new.
    for (const auto &item : actual)
        if (expected.find(item.first) == expected.end())
            note("new:     " + item.first);
    if (differences == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << differences << " difference(s) between the expected and the actual tree:" << out.str();
}

void Forget(Snapshot &snapshot, const std::string &relative)
{
    // Erased separately from its children because they need not be neighbours: "a.txt" sorts
    // between "a" and "a\x". Keys starting with "a\" do lie together, so the loop can stop at the
    // first that differs.
    snapshot.erase(relative);
    std::string below = relative + "\\";
    for (auto it = snapshot.lower_bound(below);
         it != snapshot.end() && it->first.compare(0, below.size(), below) == 0;)
        it = snapshot.erase(it);
}

void Rename(Snapshot &snapshot, const std::string &from, const std::string &to)
{
    // New keys wait here until the scan is over, so the loop cannot meet one and move it again.
    Snapshot moved;
    std::string below = from + "\\";
    for (auto it = snapshot.begin(); it != snapshot.end();) {
        if (it->first == from) {
            moved[to] = it->second;
            it = snapshot.erase(it);
        } else if (it->first.compare(0, below.size(), below) == 0) {
            // Keeps the tail with its backslash: from "old" to "new", "old\x.txt" leaves "\x.txt"
            // and becomes "new\x.txt".
            moved[to + it->first.substr(from.size())] = it->second;
            it = snapshot.erase(it);
        } else {
            ++it;
        }
    }
    // An entry already stored under a new key is overwritten.
    for (const auto &item : moved)
        snapshot[item.first] = item.second;
}

std::string Relative(const std::string &root, const std::string &path)
{
    // The length test comes first so that path[root.size()] exists; it also turns away the root
    // itself, with or without a final backslash. Case is ignored, and the backslash test rejects
    // siblings such as "C:\tree2\x" for "C:\tree".
    if (path.size() <= root.size() + 1 || lstrcmpiA(path.substr(0, root.size()).c_str(), root.c_str()) != 0 ||
        path[root.size()] != '\\')
        return std::string();
    return path.substr(root.size() + 1);
}

size_t FileCount(const Snapshot &snapshot)
{
    size_t count = 0;
    for (const auto &item : snapshot)
        count += item.second.folder ? 0 : 1;
    return count;
}

bool MakeDirs(const std::string &path)
{
    if (Exists(path))
        return true;
    size_t slash = path.find_last_of('\\');
    // Creates missing parents first, by recursion. In "C:\a" the slash is at index 2, so the
    // recursion ends there and never tries to create the drive.
    if (slash != std::string::npos && slash > 2 && !MakeDirs(path.substr(0, slash)))
        return false;
    return CreateDirectoryW(qt::LongPath(path).c_str(), NULL) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool WriteBytes(const std::string &path, const std::string &bytes)
{
    HANDLE file = CreateFileW(qt::LongPath(path).c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    size_t at = 0;
    bool ok = true;
    // Writes at most 1 MB at a time and treats a short write as failure, which may leave a partial
    // file behind. Empty `bytes` skip the loop and give an empty file and true.
    while (ok && at < bytes.size()) {
        DWORD chunk = (DWORD)std::min<size_t>(bytes.size() - at, 1 << 20);
        DWORD written = 0;
        ok = WriteFile(file, bytes.data() + at, chunk, &written, NULL) && written == chunk;
        at += chunk;
    }
    CloseHandle(file);
    return ok;
}

bool Exists(const std::string &path)
{
    // True for files and folders alike; any failure to read the attributes counts as absent.
    return GetFileAttributesW(qt::LongPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

uint64_t Rng::Next()
{
    // The state only moves on by a fixed step, and the mixing works on a copy, so the n-th number
    // depends on the seed and n alone. Overflow wraps modulo 2^64.
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string Rng::Bytes(size_t count)
{
    std::string bytes(count, '\0');
    // Each byte is the top one of a fresh number, so Bytes(3) moves the generator on by three
    // steps.
    for (size_t i = 0; i < count; i++)
        bytes[i] = (char)(Next() >> 56);
    return bytes;
}

namespace {

// The thread every walk of the program runs on, one walk after another. A
// thread that ends closes its X connection, and the X server hands that
// connection's window ids to the next client that connects. Wine asks for
// a GC on a window's id on another connection of its own, and may send
// that request only after the window, and the thread's connection, are
// gone: the id then names nothing, which Wine lets pass, or another
// client's input-only window, which the server answers with BadMatch and
// Xlib ends the program (HostileTrees, forty walks on forty threads). A
// thread that stays keeps its ids its own.
struct Walker {
    HANDLE start = CreateEventA(NULL, FALSE, FALSE, NULL);
    HANDLE ended = CreateEventA(NULL, FALSE, FALSE, NULL);
    const std::function<void(qt::ScanScope &)> *walk = nullptr;
};

DWORD WINAPI RunWalks(LPVOID parameter)
{
    Walker *walker = (Walker *)parameter;
    for (;;) {
        WaitForSingleObject(walker->start, INFINITE);
        {
            qt::ComScope com;
            qt::ScanScope scan;
            (*walker->walk)(scan);
        }
        // Nothing one walk left in the thread's queue reaches the next.
        MSG message;
        while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
        }
        SetEvent(walker->ended);
    }
}

} // namespace

void WalkOnItsOwnThread(const std::string &what, const std::function<void(qt::ScanScope &)> &walk,
                        DWORD boundMs)
{
    // Made once and never ended: the program's end takes the thread.
    static Walker *walker = [] {
        Walker *made = new Walker;
        CloseHandle(CreateThread(NULL, 0, RunWalks, made, 0, NULL));
        return made;
    }();
    walker->walk = &walk;
    SetEvent(walker->start);
    if (WaitForSingleObject(walker->ended, boundMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << what << " did not end within " << boundMs / 1000 << " s";
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 1);
    }
}

void Figure(const std::string &scenario, const std::string &text)
{
    // Flushed at once so the line survives if the process is ended later. A second call in the
    // same test replaces the recorded property, but both lines stay printed.
    printf("[figures] %s: %s\n", scenario.c_str(), text.c_str());
    fflush(stdout);
    ::testing::Test::RecordProperty("figures", text);
}

} // namespace rt

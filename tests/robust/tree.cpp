#include "tree.h"

#include "support/fixtures.h"

#include <psapi.h>

#include <cstdio>
#include <cwchar>
#include <sstream>
#include <thread>

namespace {

// A crash inside the walk would take Explorer down; here it ends the test
// program at once with a line that says what happened, instead of waiting
// on the debugger Wine offers.
//
// The fault may come from inside the heap, with its lock held, or while
// another thread holds the loader lock, so the report takes neither: no
// allocation, no C library output, no module lookup through the loader.
// What it writes with is set up before the program's work: the handle of
// its standard error, a table of the modules loaded by then (NoteModules),
// and a buffer. A module loaded later is found through the memory region of
// the address, and named by its export directory.
struct KnownModule {
    uintptr_t base, size;
    char name[MAX_PATH];
};
const int kMaxModules = 512;
KnownModule g_modules[kMaxModules];
volatile LONG g_moduleCount;
HANDLE g_crashOutput = INVALID_HANDLE_VALUE;
char g_crashReport[2 * MAX_PATH + 4096];

class ReportText {
public:
    ReportText() : m_at(g_crashReport) {}
    void Add(const char *text)
    {
        while (*text != '\0' && m_at < g_crashReport + sizeof g_crashReport - 1)
            *m_at++ = *text++;
    }
    void Hex(uintptr_t value, int digits, bool upper = false)
    {
        char text[2 * sizeof value + 1];
        int length = 0;
        do {
            text[length++] = (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 15];
            value >>= 4;
        } while (value != 0 || length < digits);
        while (length > 0 && m_at < g_crashReport + sizeof g_crashReport - 1)
            *m_at++ = text[--length];
    }
    DWORD Length() const { return (DWORD)(m_at - g_crashReport); }

private:
    char *m_at;
};

// The module that holds `address`, from the table or, for one loaded after
// the table was taken, from its memory region: its base and a name (empty
// when none can be read).
bool FindModule(uintptr_t address, uintptr_t *base, const char **name)
{
    LONG count = g_moduleCount;
    for (LONG i = 0; i < count; i++) {
        if (address - g_modules[i].base < g_modules[i].size) {
            *base = g_modules[i].base;
            *name = g_modules[i].name;
            return true;
        }
    }
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery((LPCVOID)address, &region, sizeof region) != sizeof region || region.Type != MEM_IMAGE)
        return false;
    *base = (uintptr_t)region.AllocationBase;
    *name = "";
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)*base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return true;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(*base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &exports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (nt->Signature == IMAGE_NT_SIGNATURE && exports.VirtualAddress != 0 &&
        exports.VirtualAddress + sizeof(IMAGE_EXPORT_DIRECTORY) <= nt->OptionalHeader.SizeOfImage) {
        const IMAGE_EXPORT_DIRECTORY *directory = (const IMAGE_EXPORT_DIRECTORY *)(*base + exports.VirtualAddress);
        if (directory->Name != 0 && directory->Name < nt->OptionalHeader.SizeOfImage)
            *name = (const char *)(*base + directory->Name);
    }
    return true;
}

// The words on the faulting thread's stack that point into a module, from
// its stack pointer up, as "? module+0xoffset": the return addresses among
// them say which calls led to the fault (a word may also be left over from
// an earlier call, hence the mark). Read within the stack's own committed
// region only, so that the report cannot fault itself.
void AddStackWords(const CONTEXT *context, ReportText &text)
{
#ifdef _WIN64
    uintptr_t sp = (uintptr_t)context->Rsp;
#else
    uintptr_t sp = (uintptr_t)context->Esp;
#endif
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery((LPCVOID)sp, &region, sizeof region) != sizeof region || region.State != MEM_COMMIT)
        return;
    uintptr_t end = (uintptr_t)region.BaseAddress + region.RegionSize;
    int lines = 0;
    for (uintptr_t at = sp & ~(uintptr_t)(sizeof(uintptr_t) - 1); at + sizeof(uintptr_t) <= end && lines < 32;
         at += sizeof(uintptr_t)) {
        uintptr_t word = *(const uintptr_t *)at, base = 0;
        const char *name = "";
        if (word < 0x10000 || !FindModule(word, &base, &name))
            continue;
        const char *shortName = name;
        for (const char *c = name; *c != '\0'; c++)
            if (*c == '\\' || *c == '/')
                shortName = c + 1;
        text.Add("  ? ");
        text.Add(shortName[0] != '\0' ? shortName : "module");
        text.Add("+0x");
        text.Hex(word - base, 1);
        text.Add("\n");
        lines++;
    }
}

LONG WINAPI ReportCrash(EXCEPTION_POINTERS *info)
{
    uintptr_t address = (uintptr_t)info->ExceptionRecord->ExceptionAddress;
    uintptr_t base = 0;
    const char *name = "?";
    bool known = FindModule(address, &base, &name);
    ReportText text;
    text.Add("CRASH: exception 0x");
    text.Hex(info->ExceptionRecord->ExceptionCode, 8, true);
    text.Add(" at ");
    text.Hex(address, 2 * sizeof address);
    text.Add(" (");
    if (known) {
        text.Add(name[0] != '\0' ? name : "a module at 0x");
        if (name[0] == '\0')
            text.Hex(base, 2 * sizeof base);
        text.Add("+0x");
        text.Hex(address - base, 1);
    } else {
        text.Add("in no module");
    }
    text.Add(")");
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
        info->ExceptionRecord->NumberParameters >= 2) {
        text.Add(info->ExceptionRecord->ExceptionInformation[0] == 0 ? ", reading 0x" : ", writing 0x");
        text.Hex(info->ExceptionRecord->ExceptionInformation[1], 2 * sizeof address);
    }
    text.Add("\n");
    AddStackWords(info->ContextRecord, text);
    DWORD written = 0;
    WriteFile(g_crashOutput, g_crashReport, text.Length(), &written, NULL);
    TerminateProcess(GetCurrentProcess(), 0xC0DE);
    return EXCEPTION_EXECUTE_HANDLER;
}

struct InstallCrashReport {
    InstallCrashReport()
    {
        SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
        g_crashOutput = GetStdHandle(STD_ERROR_HANDLE);
        rt::NoteModules();
        SetUnhandledExceptionFilter(ReportCrash);
    }
} s_installCrashReport;

} // namespace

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
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
            name[i + 1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            units = 2;
        }
        bool plain = code >= 0x20 && wcschr(L"\\/:*?\"<>|", (wchar_t)code) == NULL;
        char ansi[8] = "";
        int length = 0;
        if (plain) {
            BOOL lossy = FALSE;
            length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &name[i], (int)units, ansi,
                                         sizeof ansi, NULL, &lossy);
            WCHAR back[4];
            int backLength = length > 0 ? MultiByteToWideChar(CP_ACP, 0, ansi, length, back, 4) : 0;
            plain = length > 0 && !lossy && backLength == (int)units &&
                    std::wstring(back, backLength) == name.substr(i, units);
        }
        if (plain) {
            key.append(ansi, length);
        } else {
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

uint64_t HashFile(const std::wstring &path, bool *readable)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    *readable = file != INVALID_HANDLE_VALUE;
    uint64_t hash = rt::Fnv1a(NULL, 0);
    if (!*readable)
        return hash;
    static char buffer[1 << 16];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0)
        hash = rt::Fnv1a(buffer, got, hash);
    CloseHandle(file);
    return hash;
}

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
            entry.size = ((uint64_t)found.nFileSizeHigh << 32) | found.nFileSizeLow;
            bool readable = true;
            // An empty file needs no read: its content is known.
            entry.hash = entry.size == 0 ? rt::Fnv1a(NULL, 0) : HashFile(full, &readable);
            if (!readable)
                entry.hash = 0;
        }
        out[rel] = entry;
        if (entry.folder && !entry.link)
            Walk(full, rel, out);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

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
        if (rt::ReadFileId(full, &id))
            out[id] = rel;
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

} // namespace

namespace rt {

bool ReadFileId(const std::wstring &path, FileId *id)
{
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

void NoteModules()
{
    HMODULE handles[kMaxModules];
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), handles, sizeof handles, &needed))
        return;
    // A report taken while the table is rewritten sees only the entries
    // counted so far, and finds the rest through their memory regions.
    InterlockedExchange(&g_moduleCount, 0);
    LONG count = 0;
    for (DWORD i = 0; i < needed / sizeof(HMODULE) && count < kMaxModules; i++) {
        MODULEINFO module = {};
        if (!GetModuleInformation(GetCurrentProcess(), handles[i], &module, sizeof module))
            continue;
        KnownModule &entry = g_modules[count];
        entry.base = (uintptr_t)module.lpBaseOfDll;
        entry.size = module.SizeOfImage;
        if (!GetModuleFileNameA(handles[i], entry.name, sizeof entry.name))
            entry.name[0] = '\0';
        count++;
    }
    InterlockedExchange(&g_moduleCount, count);
}

uint64_t Fnv1a(const void *data, size_t size, uint64_t hash)
{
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
    snapshot.erase(relative);
    std::string below = relative + "\\";
    for (auto it = snapshot.lower_bound(below);
         it != snapshot.end() && it->first.compare(0, below.size(), below) == 0;)
        it = snapshot.erase(it);
}

void Rename(Snapshot &snapshot, const std::string &from, const std::string &to)
{
    Snapshot moved;
    std::string below = from + "\\";
    for (auto it = snapshot.begin(); it != snapshot.end();) {
        if (it->first == from) {
            moved[to] = it->second;
            it = snapshot.erase(it);
        } else if (it->first.compare(0, below.size(), below) == 0) {
            moved[to + it->first.substr(from.size())] = it->second;
            it = snapshot.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &item : moved)
        snapshot[item.first] = item.second;
}

std::string Relative(const std::string &root, const std::string &path)
{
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
    return GetFileAttributesW(qt::LongPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

uint64_t Rng::Next()
{
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string Rng::Bytes(size_t count)
{
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; i++)
        bytes[i] = (char)(Next() >> 56);
    return bytes;
}

void WalkOnItsOwnThread(const std::string &what, const std::function<void(qt::ScanScope &)> &walk,
                        DWORD boundMs)
{
    HANDLE ended = CreateEventA(NULL, TRUE, FALSE, NULL);
    std::thread walker([&] {
        qt::ComScope com;
        qt::ScanScope scan;
        walk(scan);
        SetEvent(ended);
    });
    if (WaitForSingleObject(ended, boundMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << what << " did not end within " << boundMs / 1000 << " s";
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 1);
    }
    walker.join();
    CloseHandle(ended);
}

void Figure(const std::string &scenario, const std::string &text)
{
    printf("[figures] %s: %s\n", scenario.c_str(), text.c_str());
    fflush(stdout);
    ::testing::Test::RecordProperty("figures", text);
}

} // namespace rt

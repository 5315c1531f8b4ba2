// The crash report (crash_report.h): an unhandled exception filter that
// writes where the program faulted and ends it, without the heap or the
// loader lock.

#include "crash_report.h"
#include "stack_scan.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>

namespace {

struct KnownModule {
    uintptr_t base, size;
    char name[MAX_PATH];
};
const int kMaxModules = 512;
KnownModule g_modules[kMaxModules];
volatile LONG g_moduleCount;
HANDLE g_crashOutput = INVALID_HANDLE_VALUE;
char g_crashReport[2 * MAX_PATH + 8192];
// The thread writing the report; one that faults while another reports
// waits for the end that report brings.
volatile LONG g_reporter;

const int kMaxFollowed = 32;
const int kMaxScanned = 32;

class ReportText {
public:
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
    char *m_at = g_crashReport;
};

// Static: the fault may have left the thread little stack.
ReportText g_text;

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

// The image's headers, read in place; null when the module is not an image
// this code can read.
const IMAGE_NT_HEADERS *Headers(uintptr_t base)
{
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 0x1000)
        return nullptr;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

// A return address: in the code of a module, just past a call.
bool IsReturnAddress(uintptr_t address)
{
    uintptr_t base = 0;
    const char *name = "";
    if (address < 0x10000 || !FindModule(address, &base, &name))
        return false;
    const IMAGE_NT_HEADERS *nt = Headers(base);
    if (nt == nullptr)
        return false;
    uintptr_t offset = address - base;
    const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections && i < 96; i++, section++) {
        if (!(section->Characteristics & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE)))
            continue;
        uintptr_t size = section->Misc.VirtualSize ? section->Misc.VirtualSize : section->SizeOfRawData;
        if (offset >= section->VirtualAddress + 8 && offset < section->VirtualAddress + size)
            return qt::EndsWithCall((const unsigned char *)address - 8);
    }
    return false;
}

// This thread's stack, [low, high): the committed region the stack pointer
// is in, what the report may read of it.
bool StackBounds(uintptr_t sp, uintptr_t *low, uintptr_t *high)
{
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery((LPCVOID)sp, &region, sizeof region) != sizeof region || region.State != MEM_COMMIT)
        return false;
    *low = (uintptr_t)region.BaseAddress;
    *high = (uintptr_t)region.BaseAddress + region.RegionSize;
    return true;
}

// Where on the stack the followed frames' return addresses lie, so that the
// scan does not name them again.
uintptr_t g_followedAt[kMaxFollowed];
int g_followed;

void AddFrame(uintptr_t address, bool scanned)
{
    uintptr_t base = 0;
    const char *name = "";
    FindModule(address, &base, &name);
    const char *shortName = name;
    for (const char *c = name; *c != '\0'; c++)
        if (*c == '\\' || *c == '/')
            shortName = c + 1;
    g_text.Add(scanned ? "  ? " : "  ");
    g_text.Add(shortName[0] != '\0' ? shortName : "module");
    g_text.Add("+0x");
    g_text.Hex(address - base, 1);
    g_text.Add("\n");
}

#ifdef _WIN64

// Through each function's unwind data, as the system's own exception
// dispatch does on the way here: a function without any keeps nothing on
// the stack but its return address.
CONTEXT g_unwound;

uintptr_t AddFollowedFrames(const CONTEXT *context)
{
    uintptr_t low, high;
    if (!StackBounds(context->Rsp, &low, &high))
        return 0;
    g_unwound = *context;
    uintptr_t scanFrom = g_unwound.Rsp;
    for (int i = 0; i < kMaxFollowed; i++) {
        const DWORD64 sp = g_unwound.Rsp;
        if (sp < low || sp + 8 > high)
            break;
        DWORD64 base = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(g_unwound.Rip, &base, NULL);
        if (function == NULL) {
            g_unwound.Rip = *(const DWORD64 *)sp;
            g_unwound.Rsp = sp + 8;
        } else {
            PVOID handlerData = NULL;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, g_unwound.Rip, function, &g_unwound, &handlerData,
                             &establisher, NULL);
        }
        if (g_unwound.Rsp <= sp || g_unwound.Rsp > high || !IsReturnAddress(g_unwound.Rip))
            break;
        AddFrame(g_unwound.Rip, false);
        // Every word below this frame's stack pointer has been accounted for.
        scanFrom = g_unwound.Rsp;
    }
    return scanFrom;
}

#else

// One of Wine's own modules, which keep a frame pointer in every function
// (the mark of Wine's builtin modules in their DOS header).
bool IsWineBuiltin(uintptr_t address)
{
    uintptr_t base = 0;
    const char *name = "";
    if (!FindModule(address, &base, &name))
        return false;
    const char mark[] = "Wine builtin DLL";
    for (int i = 0; i < 16; i++)
        if (((const char *)base)[0x40 + i] != mark[i])
            return false;
    return true;
}

// Wine's 32-bit modules keep a frame pointer in every function: each frame
// holds the caller's frame pointer and, above it, the return address.
// Other code (the program's own) is compiled without and uses that register
// for anything, so the chain is followed only up to the first return
// address into such a module.
uintptr_t AddFollowedFrames(const CONTEXT *context)
{
    uintptr_t low, high;
    if (!StackBounds(context->Esp, &low, &high))
        return 0;
    uintptr_t frame = context->Ebp;
    for (int i = 0; i < kMaxFollowed; i++) {
        if (frame < context->Esp || frame < low || frame + 8 > high || (frame & 3) != 0)
            break;
        const uintptr_t *link = (const uintptr_t *)frame;
        if (!IsReturnAddress(link[1]))
            break;
        AddFrame(link[1], false);
        g_followedAt[g_followed++] = frame + 4;
        if (!IsWineBuiltin(link[1]) || link[0] <= frame)
            break;
        frame = link[0];
    }
    // The frame pointer may lead past frames of code without one, whose
    // return addresses lie below it: the scan starts at the stack pointer.
    return context->Esp;
}

#endif

// The rest of the stack: the words that are return addresses, but for
// those of the followed frames.
void AddScannedFrames(uintptr_t from)
{
    uintptr_t low, high;
    if (from == 0 || !StackBounds(from, &low, &high))
        return;
    int lines = 0;
    for (uintptr_t at = from & ~(uintptr_t)(sizeof(uintptr_t) - 1); at + sizeof(uintptr_t) <= high &&
                                                                      lines < kMaxScanned;
         at += sizeof(uintptr_t)) {
        bool followed = false;
        for (int i = 0; i < g_followed; i++)
            followed |= g_followedAt[i] == at;
        uintptr_t word = *(const uintptr_t *)at;
        if (!followed && IsReturnAddress(word)) {
            AddFrame(word, true);
            lines++;
        }
    }
}

[[noreturn]] void Finish(const char *last)
{
    g_text.Add(last);
    DWORD written = 0;
    WriteFile(g_crashOutput, g_crashReport, g_text.Length(), &written, NULL);
    TerminateProcess(GetCurrentProcess(), 0xC0DE);
    for (;;)
        Sleep(INFINITE);
}

LONG WINAPI ReportCrash(EXCEPTION_POINTERS *info)
{
    LONG reporter = InterlockedCompareExchange(&g_reporter, (LONG)GetCurrentThreadId(), 0);
    if (reporter == (LONG)GetCurrentThreadId())
        Finish("  (the report itself faulted here)\n");
    if (reporter != 0)
        for (;;)
            Sleep(INFINITE);

    uintptr_t address = (uintptr_t)info->ExceptionRecord->ExceptionAddress;
    uintptr_t base = 0;
    const char *name = "?";
    bool known = FindModule(address, &base, &name);
    g_text.Add("CRASH: exception 0x");
    g_text.Hex(info->ExceptionRecord->ExceptionCode, 8, true);
    g_text.Add(" at ");
    g_text.Hex(address, 2 * sizeof address);
    g_text.Add(" (");
    if (known) {
        g_text.Add(name[0] != '\0' ? name : "a module at 0x");
        if (name[0] == '\0')
            g_text.Hex(base, 2 * sizeof base);
        g_text.Add("+0x");
        g_text.Hex(address - base, 1);
    } else {
        g_text.Add("in no module");
    }
    g_text.Add(")");
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
        info->ExceptionRecord->NumberParameters >= 2) {
        g_text.Add(info->ExceptionRecord->ExceptionInformation[0] == 0 ? ", reading 0x" : ", writing 0x");
        g_text.Hex(info->ExceptionRecord->ExceptionInformation[1], 2 * sizeof address);
    }
    g_text.Add("\n");
    AddScannedFrames(AddFollowedFrames(info->ContextRecord));
    Finish("");
}

struct InstallCrashReport {
    InstallCrashReport()
    {
        SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
        g_crashOutput = GetStdHandle(STD_ERROR_HANDLE);
        qt::NoteModules();
        SetUnhandledExceptionFilter(ReportCrash);
    }
} s_installCrashReport;

} // namespace

void qt::NoteModules()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    // A report taken while the table is rewritten sees only the entries
    // counted so far, and finds the rest through their memory regions.
    InterlockedExchange(&g_moduleCount, 0);
    LONG count = 0;
    MODULEENTRY32 module;
    module.dwSize = sizeof module;
    for (BOOL more = Module32First(snapshot, &module); more && count < kMaxModules;
         more = Module32Next(snapshot, &module)) {
        KnownModule &entry = g_modules[count];
        entry.base = (uintptr_t)module.modBaseAddr;
        entry.size = module.modBaseSize;
        lstrcpynA(entry.name, module.szExePath, sizeof entry.name);
        count++;
    }
    CloseHandle(snapshot);
    InterlockedExchange(&g_moduleCount, count);
}

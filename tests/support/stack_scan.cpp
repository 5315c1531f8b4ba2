#include "stack_scan.h"

#include <psapi.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace qt {

bool EndsWithCall(const unsigned char *bytes)
{
    if (bytes[3] == 0xE8)
        return true;
    for (int length = 2; length <= 7; length++) {
        const unsigned char *at = bytes + 8 - length;
        if (at[0] != 0xFF || ((at[1] >> 3) & 7) != 2)
            continue;
        int mod = at[1] >> 6, rm = at[1] & 7;
        int size = 2;
        if (mod != 3) {
            bool sib = rm == 4;
            if (sib)
                size++;
            if (mod == 1)
                size += 1;
            else if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && sib && length > 2 && (at[2] & 7) == 5))
                size += 4;
        }
        if (size == length)
            return true;
    }
    return false;
}

namespace {

// An entry of a module's function table (x64): the function's code and its
// unwind data, as offsets from the image base.
struct FunctionEntry {
    DWORD begin, end, unwind;
};

struct Module {
    uintptr_t base = 0, size = 0;
    std::string path;
    // The code's place in the image, from the module's section headers.
    std::vector<std::pair<uintptr_t, uintptr_t>> code; // [from, to) as offsets
    // Its function table (x64 unwind data), as offsets.
    uintptr_t functionsAt = 0, functionsSize = 0;
    // One of Wine's own modules, which keep a frame pointer in every
    // function (the mark of Wine's builtin modules in their DOS header).
    bool wineBuiltin = false;
    std::vector<FunctionEntry> functions;
    bool functionsRead = false;
};

bool ReadMemory(HANDLE process, uintptr_t address, void *buffer, size_t size)
{
    SIZE_T got = 0;
    return ReadProcessMemory(process, (LPCVOID)address, buffer, size, &got) && got == size;
}

// The sections that hold code, read from the module's headers in memory.
void ReadCodeSections(HANDLE process, Module &module)
{
    IMAGE_DOS_HEADER dos;
    if (!ReadMemory(process, module.base, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE)
        return;
    char mark[17] = "";
    module.wineBuiltin = ReadMemory(process, module.base + 0x40, mark, 16) && memcmp(mark, "Wine builtin DLL", 16) == 0;
    IMAGE_NT_HEADERS nt;
    uintptr_t ntAt = module.base + dos.e_lfanew;
    if (!ReadMemory(process, ntAt, &nt, sizeof nt) || nt.Signature != IMAGE_NT_SIGNATURE)
        return;
    const IMAGE_DATA_DIRECTORY &functions = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    module.functionsAt = functions.VirtualAddress;
    module.functionsSize = functions.Size;
    uintptr_t sectionsAt = ntAt + offsetof(IMAGE_NT_HEADERS, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    for (WORD i = 0; i < nt.FileHeader.NumberOfSections && i < 96; i++) {
        IMAGE_SECTION_HEADER section;
        if (!ReadMemory(process, sectionsAt + i * sizeof section, &section, sizeof section))
            return;
        if (section.Characteristics & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE))
            module.code.push_back({section.VirtualAddress, section.VirtualAddress + std::max(section.Misc.VirtualSize, section.SizeOfRawData)});
    }
}

std::vector<Module> ReadModules(HANDLE process)
{
    std::vector<Module> modules;
    HMODULE handles[1024];
    DWORD needed = 0;
    if (!EnumProcessModules(process, handles, sizeof handles, &needed))
        return modules;
    for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; i++) {
        MODULEINFO info = {};
        if (!GetModuleInformation(process, handles[i], &info, sizeof info))
            continue;
        Module module;
        module.base = (uintptr_t)info.lpBaseOfDll;
        module.size = info.SizeOfImage;
        char path[MAX_PATH] = "";
        GetModuleFileNameExA(process, handles[i], path, MAX_PATH);
        module.path = path;
        ReadCodeSections(process, module);
        modules.push_back(module);
    }
    return modules;
}

template <typename Modules> auto ModuleAt(Modules &modules, uintptr_t address) -> decltype(&modules[0])
{
    for (auto &module : modules)
        if (address >= module.base && address - module.base < module.size)
            return &module;
    return nullptr;
}

bool InCode(const Module &module, uintptr_t address)
{
    uintptr_t offset = address - module.base;
    for (const auto &range : module.code)
        if (offset >= range.first && offset < range.second)
            return true;
    return false;
}

bool FollowsCall(HANDLE process, uintptr_t address)
{
    unsigned char bytes[8];
    return ReadMemory(process, address - sizeof bytes, bytes, sizeof bytes) && EndsWithCall(bytes);
}

// A return address: in a module's code, just past a call.
bool IsReturnAddress(HANDLE process, const std::vector<Module> &modules, uintptr_t address)
{
    const Module *module = ModuleAt(modules, address);
    return module != nullptr && InCode(*module, address) && FollowsCall(process, address);
}

struct Walk {
    std::vector<uintptr_t> frames;  // followed, innermost first
    uintptr_t scanFrom = 0;         // where the scan of what lies beyond starts
};

#ifdef _WIN64

// The function of `offset` in the module's function table, read once.
const FunctionEntry *FindFunction(HANDLE process, Module &module, DWORD offset)
{
    if (!module.functionsRead) {
        module.functionsRead = true;
        size_t count = module.functionsSize / sizeof(FunctionEntry);
        if (count > 0 && count < (1u << 20)) {
            module.functions.resize(count);
            if (!ReadMemory(process, module.base + module.functionsAt, module.functions.data(),
                            count * sizeof(FunctionEntry)))
                module.functions.clear();
        }
    }
    const std::vector<FunctionEntry> &table = module.functions;
    size_t low = 0, high = table.size();
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (offset < table[middle].begin)
            high = middle;
        else if (offset >= table[middle].end)
            low = middle + 1;
        else
            return &table[middle];
    }
    return nullptr;
}

// One step out of the frame at `rip` with stack pointer `rsp`, through the
// function's unwind codes (the x64 calling convention's unwind data):
// undoes its prolog, restoring the registers it saved, and takes the return
// address. False when the data cannot be read or makes no sense.
bool UnwindOnce(HANDLE process, std::vector<Module> &modules, uintptr_t &rip, uintptr_t &rsp, uint64_t regs[16])
{
    Module *module = ModuleAt(modules, rip);
    if (module == nullptr)
        return false;
    DWORD offset = (DWORD)(rip - module->base);
    const FunctionEntry *function = FindFunction(process, *module, offset);
    regs[4] = rsp;
    if (function != nullptr) {
        FunctionEntry current = *function;
        bool chained = false;
        for (int depth = 0; depth < 32; depth++) {
            unsigned char header[4];
            if (!ReadMemory(process, module->base + current.unwind, header, sizeof header))
                return false;
            int flags = header[0] >> 3, count = header[2];
            int frameRegister = header[3] & 15, frameOffset = header[3] >> 4;
            std::vector<uint16_t> codes((count + 1) & ~1);
            if (!codes.empty() &&
                !ReadMemory(process, module->base + current.unwind + 4, codes.data(), codes.size() * 2))
                return false;
            // Inside the prolog (the innermost frame only) the later steps
            // have not run yet.
            DWORD into = chained ? 0xFFFFFFFF : offset - current.begin;
            bool framed = frameRegister != 0;
            for (int i = 0; i < count; i++) {
                int op = (codes[i] >> 8) & 15;
                if (op == 3 && (codes[i] & 0xFF) > into)
                    framed = false;
            }
            // The frame the saves are counted from: past the fixed allocation.
            uint64_t frame = framed ? regs[frameRegister] - 16 * frameOffset : regs[4];
            for (int i = 0; i < count;) {
                int at = codes[i] & 0xFF, op = (codes[i] >> 8) & 15, info = codes[i] >> 12;
                int slots = 1;
                uint64_t value = 0;
                switch (op) {
                case 1: slots = info == 0 ? 2 : 3; break;
                case 4: case 6: case 8: slots = 2; break;
                case 5: case 7: case 9: slots = 3; break;
                }
                if (i + slots > count)
                    return false;
                if ((DWORD)at <= into) {
                    switch (op) {
                    case 0: // a push of a saved register
                        if (!ReadMemory(process, regs[4], &value, 8))
                            return false;
                        regs[info] = value;
                        regs[4] += 8;
                        break;
                    case 1: // a large allocation
                        regs[4] += info == 0 ? (uint64_t)codes[i + 1] * 8 : (codes[i + 1] | ((uint64_t)codes[i + 2] << 16));
                        break;
                    case 2: // a small one
                        regs[4] += (uint64_t)info * 8 + 8;
                        break;
                    case 3: // the frame register set
                        regs[4] = frame;
                        break;
                    case 4: // a register saved in the frame
                    case 5: {
                        uint64_t from = frame + (op == 4 ? (uint64_t)codes[i + 1] * 8
                                                         : (codes[i + 1] | ((uint64_t)codes[i + 2] << 16)));
                        if (!ReadMemory(process, from, &value, 8))
                            return false;
                        regs[info] = value;
                        break;
                    }
                    case 10: { // a machine frame: the return address and stack of an interruption
                        uint64_t base = regs[4] + (info ? 8 : 0), stack = 0;
                        if (!ReadMemory(process, base, &value, 8) || !ReadMemory(process, base + 24, &stack, 8))
                            return false;
                        rip = value;
                        rsp = stack;
                        return true;
                    }
                    default: // XMM saves: nothing to follow
                        break;
                    }
                }
                i += slots;
            }
            if (!(flags & 4)) // UNW_FLAG_CHAININFO: the prolog goes on in another entry
                break;
            if (!ReadMemory(process, module->base + current.unwind + 4 + codes.size() * 2, &current,
                            sizeof current))
                return false;
            chained = true;
        }
    }
    // A function without unwind data keeps nothing on the stack but its
    // return address.
    uint64_t back = 0;
    if (!ReadMemory(process, regs[4], &back, 8))
        return false;
    rip = back;
    rsp = regs[4] + 8;
    return true;
}

Walk FollowFrames(HANDLE process, std::vector<Module> &modules, const CONTEXT &context, uintptr_t stackEnd)
{
    Walk walk;
    uint64_t regs[16] = {context.Rax, context.Rcx, context.Rdx, context.Rbx, context.Rsp, context.Rbp,
                         context.Rsi, context.Rdi, context.R8,  context.R9,  context.R10, context.R11,
                         context.R12, context.R13, context.R14, context.R15};
    uintptr_t rip = context.Rip, rsp = context.Rsp;
    walk.scanFrom = rsp;
    for (int i = 0; i < 256; i++) {
        uintptr_t nextRip = rip, nextRsp = rsp;
        if (!UnwindOnce(process, modules, nextRip, nextRsp, regs) || nextRsp <= rsp || nextRsp > stackEnd ||
            !IsReturnAddress(process, modules, nextRip))
            break;
        walk.frames.push_back(nextRip);
        rip = nextRip;
        rsp = nextRsp;
        walk.scanFrom = rsp;
    }
    return walk;
}

#else

// Wine's 32-bit modules keep a frame pointer in every function: each frame
// holds the caller's frame pointer and, above it, the return address. Other
// code (the program's own) is compiled without, and uses that register for
// anything, so the chain is followed only up to the first return address
// into such a module.
Walk FollowFrames(HANDLE process, std::vector<Module> &modules, const CONTEXT &context, uintptr_t stackEnd)
{
    Walk walk;
    uintptr_t frame = context.Ebp;
    walk.scanFrom = context.Esp;
    for (int i = 0; i < 256; i++) {
        if (frame < context.Esp || frame + 8 > stackEnd || (frame & 3) != 0)
            break;
        uint32_t link[2];
        if (!ReadMemory(process, frame, link, sizeof link) || !IsReturnAddress(process, modules, link[1]))
            break;
        walk.frames.push_back(link[1]);
        walk.scanFrom = frame + 8;
        if (!ModuleAt(modules, link[1])->wineBuiltin || link[0] <= frame)
            break;
        frame = link[0];
    }
    return walk;
}

#endif

// Function symbols from a module file's COFF symbol table, by offset from
// the image base, or nothing when the file carries none.
typedef std::map<uintptr_t, std::string> Symbols;

std::string Demangled(std::string name)
{
#ifndef _WIN64
    if (!name.empty() && name[0] == '_')
        name.erase(0, 1); // the 32-bit C prefix
#endif
    size_t at = name.rfind('@');
    if (at != std::string::npos && at > 0 && name.find_first_not_of("0123456789", at + 1) == std::string::npos)
        name.erase(at); // a __stdcall suffix
    int status = 0;
    char *plain = abi::__cxa_demangle(name.c_str(), NULL, NULL, &status);
    if (plain == NULL)
        return name;
    std::string result = plain;
    free(plain);
    return result;
}

Symbols ReadSymbols(const std::string &path)
{
    Symbols symbols;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return symbols;
    auto readAt = [&](DWORD offset, void *buffer, DWORD size) {
        DWORD got = 0;
        return SetFilePointer(file, (LONG)offset, NULL, FILE_BEGIN) == offset &&
               ReadFile(file, buffer, size, &got, NULL) && got == size;
    };
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS nt;
    if (readAt(0, &dos, sizeof dos) && dos.e_magic == IMAGE_DOS_SIGNATURE &&
        readAt(dos.e_lfanew, &nt, sizeof nt) && nt.Signature == IMAGE_NT_SIGNATURE &&
        nt.FileHeader.PointerToSymbolTable != 0 && nt.FileHeader.NumberOfSymbols != 0 &&
        nt.FileHeader.NumberOfSymbols < (1u << 22)) {
        DWORD sectionsAt = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
        std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
        DWORD count = nt.FileHeader.NumberOfSymbols;
        std::vector<unsigned char> table((size_t)count * 18);
        DWORD stringsAt = nt.FileHeader.PointerToSymbolTable + count * 18;
        DWORD stringsSize = 0;
        if (readAt(sectionsAt, sections.data(), (DWORD)(sections.size() * sizeof sections[0])) &&
            readAt(nt.FileHeader.PointerToSymbolTable, table.data(), (DWORD)table.size()) &&
            readAt(stringsAt, &stringsSize, 4) && stringsSize >= 4 && stringsSize < (64u << 20)) {
            std::vector<char> strings(stringsSize + 1, '\0');
            readAt(stringsAt, strings.data(), stringsSize);
            for (DWORD i = 0; i < count; i++) {
                const unsigned char *entry = &table[(size_t)i * 18];
                DWORD value;
                SHORT section;
                WORD type;
                memcpy(&value, entry + 8, 4);
                memcpy(&section, entry + 12, 2);
                memcpy(&type, entry + 14, 2);
                BYTE storage = entry[16], aux = entry[17];
                if ((type & 0x30) == 0x20 && section > 0 && section <= (SHORT)sections.size() &&
                    (storage == IMAGE_SYM_CLASS_EXTERNAL || storage == IMAGE_SYM_CLASS_STATIC)) {
                    std::string name;
                    DWORD zero, offset;
                    memcpy(&zero, entry, 4);
                    memcpy(&offset, entry + 4, 4);
                    if (zero == 0)
                        name = offset < stringsSize ? std::string(&strings[offset]) : std::string();
                    else
                        name.assign((const char *)entry, strnlen((const char *)entry, 8));
                    symbols[sections[section - 1].VirtualAddress + value] = name;
                }
                i += aux;
            }
        }
    }
    CloseHandle(file);
    return symbols;
}

} // namespace

std::vector<StackFrame> ScanStack(HANDLE process, HANDLE thread, std::string *error)
{
    std::vector<StackFrame> frames;
    error->clear();
    if (SuspendThread(thread) == (DWORD)-1) {
        *error = "cannot stop the thread: " + std::to_string(GetLastError());
        return frames;
    }
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    if (!GetThreadContext(thread, &context)) {
        *error = "cannot read the thread's context: " + std::to_string(GetLastError());
        return frames;
    }
#ifdef _WIN64
    uintptr_t pc = context.Rip, sp = context.Rsp;
#else
    uintptr_t pc = context.Eip, sp = context.Esp;
#endif
    std::vector<Module> modules = ReadModules(process);
    if (modules.empty()) {
        *error = "cannot list the program's modules: " + std::to_string(GetLastError());
        return frames;
    }
    // The stack, from its pointer up to the end of its committed region.
    MEMORY_BASIC_INFORMATION region = {};
    uintptr_t stackEnd = sp;
    if (VirtualQueryEx(process, (LPCVOID)sp, &region, sizeof region) == sizeof region)
        stackEnd = std::min<uintptr_t>((uintptr_t)region.BaseAddress + region.RegionSize, sp + (1u << 20));
    Walk walk = FollowFrames(process, modules, context, stackEnd);
    std::vector<std::pair<uintptr_t, bool>> addresses = {{pc, false}};
    for (uintptr_t address : walk.frames)
        addresses.push_back({address, false});
    size_t words = walk.scanFrom < stackEnd ? (stackEnd - walk.scanFrom) / sizeof(uintptr_t) : 0;
    std::vector<uintptr_t> stack(words);
    if (words > 0 && ReadMemory(process, walk.scanFrom, stack.data(), words * sizeof(uintptr_t))) {
        for (uintptr_t word : stack)
            if (IsReturnAddress(process, modules, word))
                addresses.push_back({word, true});
    } else if (words > 0) {
        *error = "cannot read the stack: " + std::to_string(GetLastError());
    }

    std::map<std::string, Symbols> symbols;
    for (const auto &found : addresses) {
        uintptr_t address = found.first;
        // A frame realigned by its function holds its return address twice.
        if (found.second && !frames.empty() && frames.back().address == address)
            continue;
        StackFrame frame;
        frame.address = address;
        frame.scanned = found.second;
        if (const Module *module = ModuleAt(modules, address)) {
            frame.module = module->path;
            frame.offset = address - module->base;
            auto known = symbols.find(module->path);
            if (known == symbols.end())
                known = symbols.emplace(module->path, ReadSymbols(module->path)).first;
            // A return address points past its call: the call itself lies
            // one byte before, in the function that made it.
            uintptr_t inside = frame.offset - (frames.empty() ? 0 : 1);
            auto below = known->second.upper_bound(inside);
            if (below != known->second.begin()) {
                --below;
                frame.function = Demangled(below->second);
                frame.functionOffset = frame.offset - below->first;
            }
        }
        frames.push_back(frame);
    }
    return frames;
}

std::string FrameText(const StackFrame &frame)
{
    char text[64];
    if (frame.module.empty()) {
        snprintf(text, sizeof text, "%p (in no module)", (void *)frame.address);
        return text;
    }
    size_t slash = frame.module.find_last_of("\\/");
    std::string result = slash == std::string::npos ? frame.module : frame.module.substr(slash + 1);
    snprintf(text, sizeof text, "+0x%lx", (unsigned long)frame.offset);
    result += text;
    if (!frame.function.empty()) {
        snprintf(text, sizeof text, "+0x%lx", (unsigned long)frame.functionOffset);
        result += " (" + frame.function + text + ")";
    }
    return frame.scanned ? result + " ?" : result;
}

std::string StackText(const std::vector<StackFrame> &frames, size_t count)
{
    std::string text;
    for (size_t i = 0; i < frames.size() && i < count; i++)
        text += "  " + FrameText(frames[i]) + "\n";
    if (frames.size() > count)
        text += "  ... " + std::to_string(frames.size() - count) + " more\n";
    return text;
}

} // namespace qt

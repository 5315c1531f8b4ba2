// The module file as built: its export table, its imports and its version
// resource read back from trevasol.dll's own bytes, and the entry points
// that the loader and the registration rely on.

#include "server/clsid.h"
#include "scan/scan.h"
#include "base/module.h"
#include "server/dllmain.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

// The entry function of the linked product code.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace {

using qt::Hr;

// A PE file read from disk, with its directories found through the section
// table (32- or 64-bit optional header).
class PeFile {
public:
    // Each failed check returns early and leaves m_valid false, which is why it is set last. The
    // fixture's SetUp turns such a half-filled object into a fatal failure before a test body can
    // use it.
    explicit PeFile(const std::string &path)
    {
        bool read = false;
        std::string bytes = qt::ReadFileBytes(path, &read);
        // ADD_FAILURE is used because a fatal ASSERT returns from the function with an expression,
        // which a constructor does not allow.
        if (!read)
            ADD_FAILURE() << "cannot read " << path;
        m_bytes.assign(bytes.begin(), bytes.end());
        if (m_bytes.size() < sizeof(IMAGE_DOS_HEADER))
            return;
        const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)m_bytes.data();
        if (dos->e_magic != IMAGE_DOS_SIGNATURE)
            return;
        // e_lfanew is the file offset of the signature. The file header follows 4 bytes later, and
        // the optional header directly after that.
        const unsigned char *nt = m_bytes.data() + dos->e_lfanew;
        if (*(const DWORD *)nt != IMAGE_NT_SIGNATURE)
            return;
        const IMAGE_FILE_HEADER *header = (const IMAGE_FILE_HEADER *)(nt + 4);
        const unsigned char *optional = nt + 4 + sizeof(IMAGE_FILE_HEADER);
        // Both optional header layouts begin with this word, so it can be read before it is known
        // which structure to cast to.
        WORD magic = *(const WORD *)optional;
        // The layouts differ in more than the size of ImageBase: the 32-bit one also has a field
        // that the 64-bit one lacks. Reading through the wrong structure would shift the fields
        // that follow.
        if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
            const IMAGE_OPTIONAL_HEADER64 *o = (const IMAGE_OPTIONAL_HEADER64 *)optional;
            m_is64 = true;
            m_imageBase = o->ImageBase;
            m_osVersion = { o->MajorOperatingSystemVersion, o->MinorOperatingSystemVersion };
            m_subsystemVersion = { o->MajorSubsystemVersion, o->MinorSubsystemVersion };
            // NumberOfRvaAndSizes says how many directories the file really carries. Directory()
            // answers zeros for an index past that count.
            m_directories.assign(o->DataDirectory, o->DataDirectory + o->NumberOfRvaAndSizes);
        } else {
            // Any magic other than the 64-bit one is read with this layout, and m_is64 keeps its
            // default of false.
            const IMAGE_OPTIONAL_HEADER32 *o = (const IMAGE_OPTIONAL_HEADER32 *)optional;
            m_imageBase = o->ImageBase;
            m_osVersion = { o->MajorOperatingSystemVersion, o->MinorOperatingSystemVersion };
            m_subsystemVersion = { o->MajorSubsystemVersion, o->MinorSubsystemVersion };
            m_directories.assign(o->DataDirectory, o->DataDirectory + o->NumberOfRvaAndSizes);
        }
        m_characteristics = header->Characteristics;
        // The section table starts where the optional header ends. Its length comes from the file
        // header, not from sizeof, since it varies with the layout and the number of directories.
        const IMAGE_SECTION_HEADER *sections =
            (const IMAGE_SECTION_HEADER *)(optional + header->SizeOfOptionalHeader);
        m_sections.assign(sections, sections + header->NumberOfSections);
        m_valid = true;
    }

    bool valid() const { return m_valid; }
    bool is64() const { return m_is64; }
    unsigned long long imageBase() const { return m_imageBase; }
    // (major, minor) as the header gives them.
    std::pair<WORD, WORD> osVersion() const { return m_osVersion; }
    std::pair<WORD, WORD> subsystemVersion() const { return m_subsystemVersion; }
    WORD characteristics() const { return m_characteristics; }

    // An index the file has no entry for gives address 0 and size 0, the same as an entry that is
    // present but empty. Callers therefore test VirtualAddress alone.
    IMAGE_DATA_DIRECTORY Directory(int index) const
    {
        IMAGE_DATA_DIRECTORY none = { 0, 0 };
        return index < (int)m_directories.size() ? m_directories[index] : none;
    }

    // The file bytes at an address of the loaded image, or null when no
    // section holds `size` bytes there.
    const unsigned char *At(DWORD rva, DWORD size = 1) const
    {
        // Sections lie at other distances in the file than in memory, so an address has to be
        // translated through the section that holds it. With VirtualAddress 0x3000 and
        // PointerToRawData 0x1800, address 0x3010 is 0x10 into the section and gives file offset
        // 0x1810.
        for (const IMAGE_SECTION_HEADER &s : m_sections) {
            // Either size can be the larger: the memory size when the section ends in zero-filled
            // data, the file size when it is padded to the file alignment. The larger one decides
            // which section owns the address.
            DWORD extent = std::max(s.Misc.VirtualSize, s.SizeOfRawData);
            // The first comparison must come before the subtraction, which is unsigned and would
            // wrap to a huge number for an address below the section.
            if (rva >= s.VirtualAddress && rva - s.VirtualAddress + size <= extent) {
                DWORD offset = s.PointerToRawData + (rva - s.VirtualAddress);
                // The address belongs to this section but has no bytes in the file, as in a
                // zero-filled tail, or the file ends too early. No other section is tried after
                // that.
                if (offset + size > m_bytes.size() || rva - s.VirtualAddress + size > s.SizeOfRawData)
                    return NULL;
                // The pointer leads into m_bytes, so it is good only as long as this PeFile lives.
                // The tests read the PE structures in place through it.
                return m_bytes.data() + offset;
            }
        }
        // Address 0, which an absent directory gives, ends up here because sections start above
        // the headers. Callers can pass a directory's address on and test only the result for
        // null.
        return NULL;
    }

    std::string String(DWORD rva) const
    {
        // Asks for a single byte because the length is not known yet. The search for the
        // terminator is then bounded by the end of the file's bytes, so a text without one still
        // ends.
        const char *text = (const char *)At(rva);
        if (text == NULL)
            return std::string();
        const char *end = (const char *)m_bytes.data() + m_bytes.size();
        return std::string(text, std::find(text, end, '\0'));
    }

private:
    // Not changed after the constructor, since pointers handed out by At() lead into it.
    std::vector<unsigned char> m_bytes;
    std::vector<IMAGE_DATA_DIRECTORY> m_directories;
    std::vector<IMAGE_SECTION_HEADER> m_sections;
    WORD m_characteristics = 0;
    unsigned long long m_imageBase = 0;
    std::pair<WORD, WORD> m_osVersion, m_subsystemVersion;
    bool m_is64 = false;
    bool m_valid = false;
};

// GoogleTest makes a new fixture object for each test, so the DLL is read and parsed again every
// time and no test sees what another left in pe.
class ModuleFileTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the bodies use pe without
    // asking valid() again.
    void SetUp() override { ASSERT_TRUE(pe.valid()) << qt::BuiltDllPath() << " is not a PE file"; }
    PeFile pe{ qt::BuiltDllPath() };
};

// Exports

TEST_F(ModuleFileTest, ExportsTheTwoEntryPointsByNameAndOrdinalOnly)
{
    EXPECT_TRUE(pe.characteristics() & IMAGE_FILE_DLL);
#ifdef _WIN64
    // The DLL must have the bitness of this test program, or LoadLibraryA further down could not
    // load it into the process.
    EXPECT_TRUE(pe.is64());
#else
    EXPECT_FALSE(pe.is64());
#endif
    IMAGE_DATA_DIRECTORY dir = pe.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    const IMAGE_EXPORT_DIRECTORY *exports =
        (const IMAGE_EXPORT_DIRECTORY *)pe.At(dir.VirtualAddress, sizeof(IMAGE_EXPORT_DIRECTORY));
    // A DLL without an export directory has address 0 here, for which At() gives null, and the
    // test stops before anything is read through the pointer.
    ASSERT_NE(nullptr, exports) << "no export directory";

    EXPECT_EQ("trevasol.dll", pe.String(exports->Name));
    EXPECT_EQ(1u, exports->Base);
    // Fatal, because the three arrays below are fetched with exactly two elements and indexed on
    // that assumption.
    ASSERT_EQ(2u, exports->NumberOfFunctions);
    ASSERT_EQ(2u, exports->NumberOfNames);

    // The names and ordinals arrays run side by side, one element per name. The functions array
    // has its own order and is reached through the value in ordinals.
    const DWORD *functions = (const DWORD *)pe.At(exports->AddressOfFunctions, 2 * sizeof(DWORD));
    const DWORD *names = (const DWORD *)pe.At(exports->AddressOfNames, 2 * sizeof(DWORD));
    const WORD *ordinals = (const WORD *)pe.At(exports->AddressOfNameOrdinals, 2 * sizeof(WORD));
    ASSERT_TRUE(functions && names && ordinals);

    std::map<std::string, DWORD> byName; // name -> ordinal
    // By the PE format, an export address that falls inside the export directory's own range is
    // the text of a forwarder to another DLL. Hence the range test on each function.
    for (int i = 0; i < 2; i++) {
        // The stored values are indexes that do not include Base. With Base 1, a stored 1 is
        // ordinal 2 and its address is functions[1].
        DWORD ordinal = exports->Base + ordinals[i];
        byName[pe.String(names[i])] = ordinal;
        // A code address inside the image, not a forwarder string.
        EXPECT_FALSE(functions[ordinals[i]] >= dir.VirtualAddress &&
                     functions[ordinals[i]] < dir.VirtualAddress + dir.Size)
            << "export " << ordinal << " is forwarded";
    }
    // Comparing whole maps catches a wrong name, a swapped ordinal and a name listed twice in one
    // check, whatever order the names are stored in.
    EXPECT_EQ((std::map<std::string, DWORD>{ { "DllGetClassObject", 1 }, { "DllCanUnloadNow", 2 } }),
              byName);

    // The loader agrees: each ordinal is its name's function.
    HMODULE module = LoadLibraryA(qt::BuiltDllPath().c_str());
    ASSERT_NE(nullptr, module);
    FARPROC getClassObject = GetProcAddress(module, "DllGetClassObject");
    FARPROC canUnloadNow = GetProcAddress(module, "DllCanUnloadNow");
    EXPECT_NE(nullptr, getClassObject);
    EXPECT_NE(nullptr, canUnloadNow);
    // If both names led to one function, the ordinal comparisons below could not tell ordinal 1
    // from ordinal 2.
    EXPECT_NE(getClassObject, canUnloadNow);
    // MAKEINTRESOURCEA puts the number in the low word of a pointer, which GetProcAddress takes as
    // an ordinal instead of a name.
    EXPECT_EQ(getClassObject, GetProcAddress(module, MAKEINTRESOURCEA(1)));
    EXPECT_EQ(canUnloadNow, GetProcAddress(module, MAKEINTRESOURCEA(2)));
    // No self-registration, and no decorated stdcall names beside the plain ones.
    for (const char *absent : { "DllRegisterServer", "DllUnregisterServer", "DllMain",
                                "DllGetClassObject@12", "_DllGetClassObject@12",
                                "DllCanUnloadNow@0" })
        EXPECT_EQ(nullptr, GetProcAddress(module, absent)) << absent;
    // Balances LoadLibraryA. A reference left over would keep the DLL mapped, and the test that
    // wants it freshly loaded would get this copy with its state.
    FreeLibrary(module);
}

// Imports

struct Import {
    // Spelled as in the import table, capitals included. Comparisons and table lookups pass it
    // through Lower() first.
    std::string dll;
    std::vector<std::string> functions; // "#n" for one imported by ordinal
};

// Two nested walks: over the descriptors, one per DLL, and for each over its array of functions.
// Both arrays end in a zero element. A file without an import directory gives an empty list, which
// the caller has to check.
std::vector<Import> ReadImports(const PeFile &pe)
{
    std::vector<Import> imports;
    IMAGE_DATA_DIRECTORY dir = pe.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (dir.VirtualAddress == 0)
        return imports;
    for (DWORD at = dir.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const IMAGE_IMPORT_DESCRIPTOR *d =
            (const IMAGE_IMPORT_DESCRIPTOR *)pe.At(at, sizeof(IMAGE_IMPORT_DESCRIPTOR));
        if (d == NULL) {
            // A fatal ASSERT is not possible in a function that returns a value. The failure is
            // recorded, and what was read so far is still returned.
            ADD_FAILURE() << "import table runs off its section";
            break;
        }
        if (d->Name == 0 && d->FirstThunk == 0)
            break;
        Import import;
        import.dll = pe.String(d->Name);
        // OriginalFirstThunk leads to the array that keeps the names. The one at FirstThunk is
        // overwritten with addresses at load and may hold addresses already in a bound file, so it
        // serves only when the first is absent.
        DWORD thunk = d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk;
        // Entries have pointer size, 8 bytes in a 64-bit file and 4 in a 32-bit one. A wrong step
        // would read halves or pairs of entries.
        for (;; thunk += pe.is64() ? 8 : 4) {
            // Wide enough for both entry sizes, so the zero test and the decoding below are
            // shared.
            unsigned long long entry;
            if (pe.is64()) {
                const unsigned long long *p = (const unsigned long long *)pe.At(thunk, 8);
                if (p == NULL)
                    break;
                entry = *p;
            } else {
                const DWORD *p = (const DWORD *)pe.At(thunk, 4);
                if (p == NULL)
                    break;
                entry = *p;
            }
            if (entry == 0)
                break;
            // The top bit marks an import by ordinal, with the number in the low 16 bits: in a
            // 32-bit file 0x80000011 becomes "#17". Otherwise the entry is the address of a
            // two-byte hint followed by the name.
            bool byOrdinal = pe.is64() ? (entry >> 63) != 0 : (entry >> 31) != 0;
            if (byOrdinal)
                import.functions.push_back("#" + std::to_string(entry & 0xFFFF));
            else
                import.functions.push_back(pe.String((DWORD)entry + 2)); // after the hint
        }
        imports.push_back(import);
    }
    return imports;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string Lower(std::string text)
{
    for (char &c : text)
        c = (char)tolower((unsigned char)c);
    return text;
}

TEST_F(ModuleFileTest, ImportsOnlyFromSystemDlls)
{
    std::vector<Import> imports = ReadImports(pe);
    // Without this an unreadable table would pass, since the loop below would have nothing to
    // check.
    ASSERT_FALSE(imports.empty()) << "no import table read";

    char system[MAX_PATH];
    GetSystemDirectoryA(system, MAX_PATH);
    std::string list;
    for (const Import &import : imports) {
        std::string name = Lower(import.dll);
        list += " " + import.dll;
        // The compiler's runtimes are linked in, never imported.
        for (const char *runtime : { "libgcc", "libstdc++", "libwinpthread", "libssp", "mingw" })
            EXPECT_EQ(std::string::npos, name.find(runtime)) << import.dll;
        // The evidence is a file of that name in the system directory, so the DLL is not loaded
        // for this check.
        std::string inSystem = std::string(system) + "\\" + import.dll;
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(inSystem.c_str()))
            << import.dll << " is not a system DLL";
        // A DLL listed with no functions would mean the inner walk stopped at its first entry, and
        // the tests that go through the functions would pass without looking at any.
        EXPECT_FALSE(import.functions.empty()) << import.dll;
    }
    // Shown in the test's output; the list is part of the report.
    printf("imports:%s\n", list.c_str());
}

TEST_F(ModuleFileTest, TextCallsAreTheAnsiForms)
{
    // A wide function is a fault when its own DLL offers an ANSI twin, but
    // for the five that only check what an ANSI name names, or find one that
    // does: a selected item's wide path and its short path, a shortcut
    // target's wide form and attributes, a shortcut file's own name, and
    // the long name of an entry reached by its short name.
    const std::set<std::string> checks = {"DragQueryFileW", "SHGetPathFromIDListW", "GetFileAttributesW",
                                          "GetShortPathNameW", "FindFirstFileW"};
    // Gathered over all DLLs, the exempt functions included, for the two checks after the loop
    // that ask whether an ANSI function is imported at all.
    std::set<std::string> used;
    for (const Import &import : ReadImports(pe)) {
        // Loaded so that its real export table can be asked for the twin. A name that merely ends
        // in W and has no twin then passes.
        HMODULE system = LoadLibraryA(import.dll.c_str());
        ASSERT_NE(nullptr, system) << import.dll;
        for (const std::string &function : import.functions) {
            used.insert(function);
            // The length test comes first, as back() must not be called on an empty name. Imports
            // by ordinal are held as "#n" and never end in W, so they go through unexamined.
            if (function.size() < 2 || function.back() != 'W' || checks.count(function))
                continue;
            // The last letter is exchanged: MessageBoxW would become MessageBoxA, which user32.dll
            // exports, and the check would fail.
            std::string ansi = function.substr(0, function.size() - 1) + "A";
            EXPECT_EQ(nullptr, GetProcAddress(system, ansi.c_str()))
                << import.dll << " " << function << " is used instead of " << ansi;
        }
        FreeLibrary(system);
    }
    // The work itself still goes through the ANSI forms.
    for (const char *ansi : {"DragQueryFileA", "GetFileAttributesA"})
        EXPECT_EQ(1u, used.count(ansi)) << ansi << " is not imported";
}

// The oldest system the DLL runs on: Windows XP, and for the 64-bit DLL
// XP's 64-bit edition (5.2). The build declares nothing newer; the module
// file is held to it here: the loader's version fields, every function it
// imports, and no thread-local data of its own, which XP's loader does not
// set up for a DLL loaded at run time.

// The functions XP's system DLLs export that the module may import. A new
// import fails the test until it is checked against XP and added here.
const std::map<std::string, std::set<std::string>> &FunctionsOfXp()
{
    // Built on the first call and handed out by reference afterwards. The DLL names must be
    // written in small letters here because the lookup uses Lower(import.dll). Function names are
    // compared exactly as written.
    static const std::map<std::string, std::set<std::string>> functions = {
        { "gdi32.dll", { "GetDeviceCaps" } },
        { "kernel32.dll",
          { "CloseHandle", "CreateFileA", "DeleteCriticalSection", "DeleteFileA",
            "EnterCriticalSection", "FindClose", "FindFirstFileA", "FindFirstFileW", "FindNextFileA", "FreeLibrary",
            "GetACP", "GetCurrentDirectoryA", "GetDiskFreeSpaceA", "GetDriveTypeA",
            "GetFileAttributesA", "GetFileAttributesW", "GetFileInformationByHandle", "GetShortPathNameW",
            "GetLastError", "GetModuleHandleA", "GetProcAddress", "GetProcessHeap",
            "GlobalMemoryStatus", "HeapAlloc", "HeapFree", "InitializeCriticalSection",
            "LeaveCriticalSection", "LoadLibraryA", "MultiByteToWideChar", "Sleep", "TlsAlloc",
            "TlsFree", "TlsGetValue", "TlsSetValue", "VirtualProtect", "VirtualQuery",
            "WideCharToMultiByte", "lstrcmpW", "lstrcmpiA", "lstrcpynA", "lstrlenA", "lstrlenW" } },
        { "msvcrt.dll",
          { "__iob_func", "_amsg_exit", "_initterm", "_iob", "_lock", "_unlock", "abort", "calloc",
            "free", "fwrite", "malloc", "memcmp", "memcpy", "memset", "realloc", "strlen",
            "strncmp", "vfprintf" } },
        { "ole32.dll",
          { "CoCreateInstance", "CoInitialize", "CoTaskMemFree", "CoUninitialize",
            "ReleaseStgMedium" } },
        { "shell32.dll", { "DragQueryFileA", "DragQueryFileW", "SHGetPathFromIDListW" } },
        { "user32.dll",
          { "CharLowerA", "CharNextA", "CharPrevA", "CharUpperBuffA", "DialogBoxParamA", "DispatchMessageA",
            "EnableWindow", "EndDialog", "GetDC", "GetDesktopWindow", "GetDlgItem", "GetMessageA",
            "GetParent", "GetWindow", "GetWindowLongA", "GetWindowLongPtrA", "GetWindowRect",
            "InsertMenuA", "IsWindowEnabled",
            "KillTimer", "MessageBoxA", "PeekMessageA", "PostQuitMessage", "ReleaseDC",
            "SetDlgItemTextA", "SetTimer", "SetWindowLongA", "SetWindowLongPtrA", "SetWindowPos",
            "SetWindowTextA", "wsprintfA", "wvsprintfA" } },
    };
    return functions;
}

TEST_F(ModuleFileTest, RunsOnWindowsXp)
{
    // Pairs compare by the major number first and then the minor. For the 32-bit DLL, 4.0 and 5.1
    // pass against (5, 1), while 5.2 and 6.0 fail. The template arguments give both branches the
    // type that osVersion() returns.
    std::pair<WORD, WORD> oldest = pe.is64() ? std::make_pair<WORD, WORD>(5, 2)
                                             : std::make_pair<WORD, WORD>(5, 1);
    EXPECT_LE(pe.osVersion(), oldest) << "system version " << pe.osVersion().first << "."
                                      << pe.osVersion().second;
    EXPECT_LE(pe.subsystemVersion(), oldest) << "subsystem version " << pe.subsystemVersion().first
                                             << "." << pe.subsystemVersion().second;

    for (const Import &import : ReadImports(pe)) {
        auto known = FunctionsOfXp().find(Lower(import.dll));
        // Goes on to the next DLL so that one run names everything unchecked, and so that the end
        // iterator is not used below.
        if (known == FunctionsOfXp().end()) {
            ADD_FAILURE() << import.dll << " is not among the DLLs checked against XP";
            continue;
        }
        for (const std::string &function : import.functions)
            EXPECT_TRUE(known->second.count(function))
                << import.dll << " " << function << " is not checked against XP";
    }

    // The runtime's TLS directory may stay (XP ignores it for a DLL loaded at
    // run time); its template holds only the runtime's start and end marks.
    IMAGE_DATA_DIRECTORY dir = pe.Directory(IMAGE_DIRECTORY_ENTRY_TLS);
    // A file with no TLS directory at all meets the rule, and nothing more is checked.
    if (dir.VirtualAddress != 0) {
        // These are full virtual addresses that already include the image base, unlike the other
        // addresses here. At() could not resolve them, and only their difference is used.
        unsigned long long start, end;
        if (pe.is64()) {
            const IMAGE_TLS_DIRECTORY64 *tls =
                (const IMAGE_TLS_DIRECTORY64 *)pe.At(dir.VirtualAddress, sizeof(IMAGE_TLS_DIRECTORY64));
            ASSERT_NE(nullptr, tls);
            start = tls->StartAddressOfRawData;
            end = tls->EndAddressOfRawData;
        } else {
            const IMAGE_TLS_DIRECTORY32 *tls =
                (const IMAGE_TLS_DIRECTORY32 *)pe.At(dir.VirtualAddress, sizeof(IMAGE_TLS_DIRECTORY32));
            ASSERT_NE(nullptr, tls);
            start = tls->StartAddressOfRawData;
            end = tls->EndAddressOfRawData;
        }
        // Room for two pointers: 16 bytes in the 64-bit file, 8 in the 32-bit one. The subtraction
        // is unsigned, so an end before the start becomes a huge number and fails too.
        EXPECT_LE(end - start, 2 * (pe.is64() ? 8u : 4u))
            << "the module keeps " << (end - start) << " bytes of thread-local data";
    }
}

// The version resource

// One block of a version resource: key, value and children.
struct VersionBlock {
    // Stored in the file as 16-bit characters and narrowed by WideKey().
    std::string key;
    // 1 means the value is text and its stored length counts 16-bit characters. Otherwise the
    // value is binary and the length counts bytes.
    WORD type = 0;
    std::vector<unsigned char> value;
    std::vector<VersionBlock> children;

    // Puts the value's bytes together as 16-bit characters, low byte first, up to the first zero:
    // 54 00 52 00 gives "TR". The terminator and any padding that ReadBlock() kept are dropped
    // here.
    std::string Text() const
    {
        std::wstring wide;
        // Written as i + 1 < size() because size() - 1 would wrap for an empty value. An odd last
        // byte is ignored.
        for (size_t i = 0; i + 1 < value.size(); i += 2) {
            WCHAR c = (WCHAR)(value[i] | (value[i + 1] << 8));
            if (c == 0)
                break;
            wide += c;
        }
        char text[1024] = "";
        // Code page 1252 is the 04E4 in the string table's own key. The length -1 makes the call
        // convert the terminator as well.
        WideCharToMultiByte(1252, 0, wide.c_str(), -1, text, sizeof text, NULL, NULL);
        return text;
    }
};

// Rounds up to a multiple of 4 and leaves multiples alone: 38 becomes 40, 40 stays 40.
size_t Align4(size_t offset)
{
    return (offset + 3) & ~(size_t)3;
}

// The format stores no length for a key, so it is read up to its zero character. Just the low byte
// of each character is kept, which suffices for the ASCII keys compared here. *after is set past
// the two-byte terminator.
std::string WideKey(const unsigned char *at, const unsigned char *end, const unsigned char **after)
{
    std::string key;
    while (at + 1 < end && (at[0] | at[1]) != 0) {
        key += (char)at[0];
        at += 2;
    }
    *after = at + 2;
    return key;
}

// Reads the block at `at` (with `base` the start of the resource, for the
// 32-bit alignment); `childLevels` says how deep the children go.
bool ReadBlock(const unsigned char *base, const unsigned char *at, const unsigned char *end,
               int childLevels, VersionBlock *block, const unsigned char **next)
{
    // Three 16-bit fields, 6 bytes in all, come before the key, and they must be there before any
    // is read.
    if (at + 6 > end)
        return false;
    // This length covers the whole block with its header, key, value, padding and children.
    // valueLength covers the value alone, in a unit that depends on the type.
    WORD length = *(const WORD *)at;
    WORD valueLength = *(const WORD *)(at + 2);
    block->type = *(const WORD *)(at + 4);
    const unsigned char *blockEnd = at + length;
    // A length below 6 could not even hold the header. A length of 0 would also leave the child
    // loop below standing at the same place for ever.
    if (length < 6 || blockEnd > end)
        return false;
    const unsigned char *afterKey;
    block->key = WideKey(at + 6, blockEnd, &afterKey);
    // Padding is counted from the start of the resource, not from the block. The root's key
    // VS_VERSION_INFO takes 32 bytes with its terminator, so it ends at offset 38 and the value
    // starts at 40.
    const unsigned char *value = base + Align4(afterKey - base);
    // A text value of 7 characters takes 14 bytes, while a binary length of 52 stays 52.
    size_t valueBytes = block->type == 1 ? valueLength * 2u : valueLength;
    // A leaf whose key is followed by nothing keeps an empty value, because the aligned start then
    // lies at or past the block's end. A binary value is cut at the block's end if its stated
    // length goes further.
    if (childLevels == 0) {
        // A leaf: a text value runs to the block's end.
        if (value < blockEnd)
            block->value.assign(value, block->type == 1 ? blockEnd : std::min(blockEnd, value + valueBytes));
    } else {
        // Blocks that only group others have a value length of 0, so this test passes and their
        // children start right after the key's padding.
        if (value + valueBytes > blockEnd)
            return false;
        block->value.assign(value, value + valueBytes);
        const unsigned char *child = base + Align4(value + valueBytes - base);
        // The block's end is the only sign that the children are over, as their number is not
        // stored. Padding after the last child may carry the pointer past that end, which ends the
        // loop as well.
        while (child < blockEnd) {
            // In the call below, child goes in by value as the start and comes back as the end of
            // the block just read. The limit passed down is this block's end, so a child cannot
            // reach into its neighbour.
            VersionBlock c;
            if (!ReadBlock(base, child, blockEnd, childLevels - 1, &c, &child))
                return false;
            block->children.push_back(c);
            child = base + Align4(child - base);
        }
    }
    *next = blockEnd;
    // *next is the end without padding. The caller aligns it before reading on.
    return true;
}

const IMAGE_RESOURCE_DIRECTORY *ResourceDirectory(const PeFile &pe, DWORD offset)
{
    // Offsets inside the resource tree count from the start of the resource directory, not of the
    // image, so its address is added before At() is asked.
    DWORD base = pe.Directory(IMAGE_DIRECTORY_ENTRY_RESOURCE).VirtualAddress;
    return (const IMAGE_RESOURCE_DIRECTORY *)pe.At(base + offset, sizeof(IMAGE_RESOURCE_DIRECTORY));
}

std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY> Entries(const PeFile &pe,
                                                    const IMAGE_RESOURCE_DIRECTORY *dir,
                                                    DWORD offset)
{
    std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY> entries;
    // A directory that could not be found gives no entries, so the caller's check on their number
    // fails and no null pointer is read.
    if (dir == NULL)
        return entries;
    // Entries with names and entries with numbers stand in one array right after the directory's
    // header, so a single fetch covers both.
    DWORD count = dir->NumberOfNamedEntries + dir->NumberOfIdEntries;
    DWORD base = pe.Directory(IMAGE_DIRECTORY_ENTRY_RESOURCE).VirtualAddress;
    // Fetched as a whole: if any part of the array is missing from the file, the result is empty,
    // not a shortened list.
    const IMAGE_RESOURCE_DIRECTORY_ENTRY *first = (const IMAGE_RESOURCE_DIRECTORY_ENTRY *)pe.At(
        base + offset + sizeof(IMAGE_RESOURCE_DIRECTORY), count * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY));
    if (first != NULL)
        entries.assign(first, first + count);
    return entries;
}

// Parses the version resource before each test, so the test bodies start from a finished tree in
// root_.
class ModuleVersionTest : public ModuleFileTest {
protected:
    void SetUp() override
    {
        ModuleFileTest::SetUp();
        // A fatal failure in the base SetUp returns from that function only. Without this question
        // the walk would go on with a file that was not recognised as a PE file.
        if (!HasFatalFailure())
            ReadVersionResource();
    }

    // Walks type 16 -> its one name -> its one language, as the loader does.
    void ReadVersionResource()
    {
        IMAGE_DATA_DIRECTORY dir = pe.Directory(IMAGE_DIRECTORY_ENTRY_RESOURCE);
        ASSERT_NE(0u, dir.VirtualAddress) << "no resources";
        const IMAGE_RESOURCE_DIRECTORY *root = ResourceDirectory(pe, 0);
        DWORD typeOffset = 0;
        bool found = false;
        // The loop continues after a match so that a second version type is noticed.
        for (const IMAGE_RESOURCE_DIRECTORY_ENTRY &e : Entries(pe, root, 0)) {
            // The number and the name offset share the same bits, so Id means something only when
            // NameIsString is clear. RT_VERSION is a number cast to a pointer and is cast back for
            // the comparison.
            if (!e.NameIsString && e.Id == (WORD)(ULONG_PTR)RT_VERSION) {
                ASSERT_TRUE(e.DataIsDirectory);
                ASSERT_FALSE(found) << "two version types";
                // Leaves out the top bit, which is the DataIsDirectory flag, and counts from the
                // start of the resource directory as Entries() expects.
                typeOffset = e.OffsetToDirectory;
                found = true;
            }
        }
        ASSERT_TRUE(found) << "no version resource";

        std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY> names =
            Entries(pe, ResourceDirectory(pe, typeOffset), typeOffset);
        ASSERT_EQ(1u, names.size()) << "one version resource expected";
        ASSERT_FALSE(names[0].NameIsString);
        EXPECT_EQ(1, names[0].Id);
        ASSERT_TRUE(names[0].DataIsDirectory);

        // The same step one level further down: each directory's entry gives the offset of the
        // next directory.
        DWORD languageOffset = names[0].OffsetToDirectory;
        std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY> languages =
            Entries(pe, ResourceDirectory(pe, languageOffset), languageOffset);
        ASSERT_EQ(1u, languages.size()) << "one language expected";
        // 1033 is 0x0409, US English, the same language as in the string table's key.
        EXPECT_EQ(1033, languages[0].Id);
        // At this last level the flag must be clear: the offset then leads to a data entry, not to
        // a further directory.
        ASSERT_FALSE(languages[0].DataIsDirectory);

        // Two kinds of address meet here. The data entry is found by an offset from the resource
        // directory, but the OffsetToData inside it is an address in the image and goes to At()
        // without the base.
        const IMAGE_RESOURCE_DATA_ENTRY *data = (const IMAGE_RESOURCE_DATA_ENTRY *)pe.At(
            dir.VirtualAddress + languages[0].OffsetToData, sizeof(IMAGE_RESOURCE_DATA_ENTRY));
        ASSERT_NE(nullptr, data);
        const unsigned char *bytes = pe.At(data->OffsetToData, data->Size);
        ASSERT_NE(nullptr, bytes);
        // Copied so that the resource begins at raw.data(), the base from which ReadBlock() counts
        // its alignment.
        raw.assign(bytes, bytes + data->Size);

        // ReadBlock() needs somewhere to store the end, though it is not used afterwards. The
        // depth of 3 counts down to 2 for StringFileInfo, 1 for the table and 0 for each string.
        // Translation is reached at depth 1, so its value is read by its stated length.
        const unsigned char *next;
        // Root -> StringFileInfo/VarFileInfo -> table/Var -> strings.
        ASSERT_TRUE(ReadBlock(raw.data(), raw.data(), raw.data() + raw.size(), 3, &root_, &next))
            << "the version resource does not parse";
    }

    // Gives the first child with exactly this key, or null when there is none. The pointer leads
    // into the parent's vector and holds as long as the tree is not changed.
    const VersionBlock *Child(const VersionBlock &parent, const std::string &key)
    {
        for (const VersionBlock &c : parent.children)
            if (c.key == key)
                return &c;
        return NULL;
    }

    std::vector<unsigned char> raw;
    // Holds copies of keys and values, so it does not depend on raw once parsed.
    VersionBlock root_;
};

TEST_F(ModuleVersionTest, FixedPartCarriesTheReleaseNumbers)
{
    EXPECT_EQ("VS_VERSION_INFO", root_.key);
    // Fatal, since the memcpy below takes exactly this many bytes from the value.
    ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), root_.value.size());
    VS_FIXEDFILEINFO fixed;
    memcpy(&fixed, root_.value.data(), sizeof fixed);
    EXPECT_EQ(0xFEEF04BDu, fixed.dwSignature);
    // MAKELONG takes the low word first, so version 1.2 is written (2, 1) and gives 0x00010002.
    EXPECT_EQ(MAKELONG(2, 1), (LONG)fixed.dwFileVersionMS) << "file version 1.2";
    // The low word 1998 is 0x07CE and the high word 14 is 0x000E, together 0x000E07CE, the number
    // the version.dll test below expects.
    EXPECT_EQ(MAKELONG(1998, 14), (LONG)fixed.dwFileVersionLS) << "file version .14.1998";
    EXPECT_EQ(MAKELONG(2, 1), (LONG)fixed.dwProductVersionMS) << "product version 1.2";
    EXPECT_EQ(0u, fixed.dwProductVersionLS) << "product version .0.0";
    EXPECT_EQ(0u, fixed.dwFileFlagsMask);
    EXPECT_EQ(0u, fixed.dwFileFlags);
    EXPECT_EQ(0x10004u, fixed.dwFileOS);
    EXPECT_EQ((DWORD)VFT_DLL, fixed.dwFileType);
    EXPECT_EQ(0u, fixed.dwFileSubtype);
    EXPECT_EQ(0u, fixed.dwFileDateMS);
    EXPECT_EQ(0u, fixed.dwFileDateLS);
}

TEST_F(ModuleVersionTest, StringBlockHasTheKeysInOrder)
{
    std::vector<std::string> topKeys;
    // Kept in a vector, not a set, because the order of the blocks is part of what is checked.
    for (const VersionBlock &c : root_.children)
        topKeys.push_back(c.key);
    EXPECT_EQ((std::vector<std::string>{ "StringFileInfo", "VarFileInfo" }), topKeys);

    const VersionBlock *strings = Child(root_, "StringFileInfo");
    ASSERT_NE(nullptr, strings);
    // Exactly one, as children[0] is used next and a second table would go unread.
    ASSERT_EQ(1u, strings->children.size()) << "one string table expected";
    const VersionBlock &table = strings->children[0];
    // Language 0409 and code page 04E4, which is 1252, in hexadecimal.
    EXPECT_EQ("040904E4", table.key);

    std::vector<std::string> keys;
    for (const VersionBlock &s : table.children)
        keys.push_back(s.key);
    EXPECT_EQ((std::vector<std::string>{ "LegalCopyright", "Author", "FileDescription", "Comments",
                                         "FileVersion", "InternalName", "OriginalFilename",
                                         "ProductName", "LegalTradeMarks" }),
              keys);

    // Texts that must match exactly. A key that is not listed here only has to have a value that
    // is not empty.
    std::map<std::string, std::string> fixedTexts = {
        { "FileDescription", "Quorvane Shell Extension" },
        { "FileVersion", "1.2.14" },
        { "InternalName", "TREVASOL" },
        { "OriginalFilename", "trevasol.dll" },
        { "ProductName", "Quorvane" },
    };
    for (const VersionBlock &s : table.children) {
        const std::string where = " [" + s.key + "]";
        EXPECT_EQ(1, s.type) << "not stored as text" << where;
        auto expected = fixedTexts.find(s.key);
        if (expected != fixedTexts.end())
            EXPECT_EQ(expected->second, s.Text()) << where;
        else
            EXPECT_FALSE(s.Text().empty()) << where; // the maker's own wording, but present
    }
}

TEST_F(ModuleVersionTest, TranslationIsUsEnglishUnicode)
{
    const VersionBlock *vars = Child(root_, "VarFileInfo");
    ASSERT_NE(nullptr, vars);
    ASSERT_EQ(1u, vars->children.size());
    const VersionBlock &translation = vars->children[0];
    EXPECT_EQ("Translation", translation.key);
    // Two 16-bit numbers, the language first and then the code page. The size is settled before
    // memcpy takes both.
    ASSERT_EQ(4u, translation.value.size());
    WORD pair[2];
    memcpy(pair, translation.value.data(), sizeof pair);
    EXPECT_EQ(0x0409, pair[0]);
    EXPECT_EQ(0x04B0, pair[1]) << "code page 1200, not the string block's 1252";
}

TEST_F(ModuleVersionTest, SystemVersionApiReadsTheSameValues)
{
    // version.dll's own reading, as Explorer's property sheet does it.
    HMODULE version = LoadLibraryA("version.dll");
    ASSERT_NE(nullptr, version);
    // WINAPI has to be part of these types: in a 32-bit program a call with the wrong convention
    // would leave the stack unbalanced.
    typedef DWORD(WINAPI * SizeFn)(LPCSTR, LPDWORD);
    typedef BOOL(WINAPI * InfoFn)(LPCSTR, DWORD, DWORD, LPVOID);
    typedef BOOL(WINAPI * QueryFn)(LPCVOID, LPCSTR, LPVOID *, PUINT);
    SizeFn getSize = (SizeFn)(void *)GetProcAddress(version, "GetFileVersionInfoSizeA");
    InfoFn getInfo = (InfoFn)(void *)GetProcAddress(version, "GetFileVersionInfoA");
    QueryFn query = (QueryFn)(void *)GetProcAddress(version, "VerQueryValueA");
    ASSERT_TRUE(getSize && getInfo && query);

    std::string dll = qt::BuiltDllPath();
    DWORD size = getSize(dll.c_str(), NULL);
    ASSERT_NE(0u, size);
    // Must stay alive until the last comparison, because VerQueryValueA hands out pointers into
    // this block instead of copies.
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(getInfo(dll.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    // The path "\\" names the root block, whose value is the fixed part.
    ASSERT_TRUE(query(info.data(), "\\", (void **)&fixed, &length));
    EXPECT_EQ(0x00010002u, fixed->dwFileVersionMS);
    EXPECT_EQ(0x000E07CEu, fixed->dwFileVersionLS);
    EXPECT_EQ(0x00010002u, fixed->dwProductVersionMS);
    EXPECT_EQ(0u, fixed->dwProductVersionLS);

    WORD *translation = NULL;
    ASSERT_TRUE(query(info.data(), "\\VarFileInfo\\Translation", (void **)&translation, &length));
    // For this binary value the length is in bytes, so 4 means one pair of language and code page.
    ASSERT_EQ(4u, length);
    EXPECT_EQ(0x0409, translation[0]);
    EXPECT_EQ(0x04B0, translation[1]);

    // The keys to ask for come from this program's own parse, so each string it found is looked up
    // and compared with the system's reading.
    const VersionBlock *strings = Child(root_, "StringFileInfo");
    ASSERT_TRUE(strings != NULL && strings->children.size() == 1);
    for (const VersionBlock &s : strings->children[0].children) {
        const std::string where = " [" + s.key + "]";
        char *text = NULL;
        // The table is named by its own key. A path built from the translation pair would say
        // 040904B0 and not name this table.
        std::string path = "\\StringFileInfo\\040904E4\\" + s.key;
        ASSERT_TRUE(query(info.data(), path.c_str(), (void **)&text, &length)) << where;
        EXPECT_EQ(s.Text(), std::string(text)) << where;
    }
    FreeLibrary(version);
}

// The class identifier

TEST(ModuleClass, ReadmeStatesTheClassTheDllServes)
{
    std::string readme = qt::WinePath(std::string(QUORVANE_SOURCE_UNIX_DIR) + "/README.md");
    bool read = false;
    std::string text = qt::ReadFileBytes(readme, &read);
    ASSERT_TRUE(read) << "cannot read " << readme;

    // Every GUID written in braces in the README.
    std::vector<CLSID> stated;
    // The search resumes one character after each opening brace, not after the closing one, so a
    // brace that starts no GUID cannot hide one that follows.
    for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
        // A GUID in braces is 38 characters: 36 of its own and the two braces, the closing one at
        // offset 37. The length test comes first so that the index stays inside the text.
        if (at + 38 > text.size() || text[at + 37] != '}')
            continue;
        WCHAR wide[39];
        MultiByteToWideChar(CP_ACP, 0, text.c_str() + at, 38, wide, 38);
        // MultiByteToWideChar was given an explicit length without a terminator and so wrote none,
        // but CLSIDFromString needs one.
        wide[38] = 0;
        CLSID clsid;
        // Other text that happens to have braces 37 characters apart fails to parse and is left
        // out.
        if (SUCCEEDED(CLSIDFromString(wide, &clsid)))
            stated.push_back(clsid);
    }
    bool found = false;
    // All 16 bytes are compared, and the structure has no padding that could differ.
    for (const CLSID &clsid : stated)
        found |= memcmp(&clsid, &CLSID_ShellExtension, sizeof(CLSID)) == 0;
    EXPECT_TRUE(found) << "the README does not state the code's class identifier ("
                       << stated.size() << " other identifiers found)";

    // And the built DLL hands out a factory for exactly that one.
    HMODULE module = LoadLibraryA(qt::BuiltDllPath().c_str());
    ASSERT_NE(nullptr, module);
    typedef HRESULT(STDAPICALLTYPE * GetClassObjectFn)(REFCLSID, REFIID, void **);
    GetClassObjectFn getClassObject =
        (GetClassObjectFn)(void *)GetProcAddress(module, "DllGetClassObject");
    ASSERT_NE(nullptr, getClassObject);
    // Every identifier in the README is tried, so the loop also shows that the DLL refuses a class
    // it does not serve.
    for (const CLSID &clsid : stated) {
        IClassFactory *factory = NULL;
        HRESULT hr = getClassObject(clsid, IID_IClassFactory, (void **)&factory);
        if (memcmp(&clsid, &CLSID_ShellExtension, sizeof(CLSID)) == 0) {
            EXPECT_EQ(S_OK, hr) << Hr(hr);
            ASSERT_NE(nullptr, factory);
            // A count of 0 shows that this was the only reference. It must be given up before
            // FreeLibrary, as the factory's code is in the DLL.
            EXPECT_EQ(0u, factory->Release());
        } else {
            EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, hr) << Hr(hr);
        }
    }
    FreeLibrary(module);
}

// Appends to `carriers` every file under `dir` (and its subfolders) whose
// text holds `needle`, named relative to the source tree.
void FindCarriers(const std::string &dir, const std::string &shown, const std::string &needle,
                  std::vector<std::string> *carriers)
{
    // Both the file's text and the match are in small letters, so `needle` must be passed that
    // way. The path for opening files uses backslashes, while the name that is reported uses
    // slashes.
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
    // A folder that cannot be searched adds nothing and is not reported.
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        std::string name = found.cFileName;
        // Skips the entries "." and "..", which would send the recursion round for ever, and with
        // them any name that begins with a dot.
        if (name[0] == '.')
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            FindCarriers(dir + "\\" + name, shown + name + "/", needle, carriers);
            continue;
        }
        bool read = false;
        std::string text = qt::ReadFileBytes(dir + "\\" + name, &read);
        if (!read)
            ADD_FAILURE() << "cannot read " << dir << "\\" << name;
        if (Lower(text).find(needle) != std::string::npos)
            carriers->push_back(shown + name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

TEST(ModuleClass, IdentifierIsWrittenOnceInTheSources)
{
    // The GUID's first group, as code or a registry script would write it;
    // only the one definition may carry it, everything else takes it from there.
    char first[16];
    // Eight digits with leading zeros in small letters, as in 0x1A2B giving "00001a2b".
    // FindCarriers() lowers each text before it looks, so capitals in a source are found too.
    snprintf(first, sizeof first, "%08lx", (unsigned long)CLSID_ShellExtension.Data1);
    std::vector<std::string> carriers;
    std::string source = qt::WinePath(QUORVANE_SOURCE_UNIX_DIR);
    // The README and the tests are not among the folders, so the identifier stated in the README
    // does not count as a second place.
    for (const char *folder : { "server", "scan", "about", "res", "installer", "tools" })
        FindCarriers(source + "\\" + folder, std::string(folder) + "/", first, &carriers);
    // An empty list fails as well, so a definition rewritten in a form this search does not find
    // would be noticed.
    EXPECT_EQ((std::vector<std::string>{ "server/clsid.h" }), carriers);
}

// DllMain, as linked into this program (the built DLL's own runs at load).

TEST(ModuleEntry, DllMainKeepsTheInstanceFromProcessAttachOnly)
{
    // g_hInstance is shared by the whole program and is put back at the end, because the values
    // used here belong to no module.
    HINSTANCE saved = g_hInstance;
    HINSTANCE attached = (HINSTANCE)(INT_PTR)0x10000;
    // Different from the first value, so a notice that stored its instance by mistake would show.
    HINSTANCE other = (HINSTANCE)(INT_PTR)0x20000;

    EXPECT_TRUE(DllMain(attached, DLL_PROCESS_ATTACH, NULL));
    EXPECT_EQ(attached, g_hInstance);
    for (DWORD reason : { (DWORD)DLL_THREAD_ATTACH, (DWORD)DLL_THREAD_DETACH,
                          (DWORD)DLL_PROCESS_DETACH }) {
        const std::string where = " [reason " + std::to_string(reason) + "]";
        EXPECT_TRUE(DllMain(other, reason, NULL)) << where;
        EXPECT_EQ(attached, g_hInstance) << where;
        // Repeated with a reserved argument that is not null. At process detach this is how
        // Windows tells the end of the process from FreeLibrary.
        EXPECT_TRUE(DllMain(other, reason, (LPVOID)1)) << where;
        EXPECT_EQ(attached, g_hInstance) << where;
    }
    g_hInstance = saved;
}

// STDAPICALLTYPE has to match the exported functions, or a 32-bit call would leave the stack
// unbalanced.
typedef HRESULT(STDAPICALLTYPE *GetClassObjectFn)(REFCLSID, REFIID, void **);
typedef HRESULT(STDAPICALLTYPE *CanUnloadNowFn)();

// Carries the function in and the factory out. It lives on the test's stack, so the test must wait
// for the thread before it reads the result or returns.
struct FactoryOnThread {
    GetClassObjectFn getClassObject;
    IClassFactory *factory;
    // The test starts it with a failure code, so a thread that never made its call cannot be taken
    // for a success.
    HRESULT result;
};

DWORD WINAPI MakeFactory(void *parameter)
{
    FactoryOnThread *made = (FactoryOnThread *)parameter;
    // The result is only stored here and judged on the test's own thread after the wait.
    made->result = made->getClassObject(CLSID_ShellExtension, IID_IClassFactory, (void **)&made->factory);
    return 0;
}

TEST(ModuleEntry, FreshlyLoadedDllCanUnloadAndCountsObjectsAcrossThreadNotifications)
{
    HMODULE module = LoadLibraryA(qt::BuiltDllPath().c_str());
    ASSERT_NE(nullptr, module);
    CanUnloadNowFn canUnloadNow = (CanUnloadNowFn)(void *)GetProcAddress(module, "DllCanUnloadNow");
    GetClassObjectFn getClassObject = (GetClassObjectFn)(void *)GetProcAddress(module, "DllGetClassObject");
    ASSERT_NE(nullptr, canUnloadNow);
    ASSERT_NE(nullptr, getClassObject);
    // Rests on the DLL having no live objects at this point, so any test that loaded it before
    // must have released what it made.
    EXPECT_EQ(S_OK, canUnloadNow());

    // A thread started and ended while the DLL is loaded sends it
    // DLL_THREAD_ATTACH and DLL_THREAD_DETACH. The factory it made outlives
    // it: still counted, still making objects.
    FactoryOnThread made = { getClassObject, NULL, E_UNEXPECTED };
    HANDLE thread = CreateThread(NULL, 0, MakeFactory, &made, 0, NULL);
    ASSERT_NE(nullptr, thread);
    // A thread's handle is signalled only after its detach notices have run, so the DLL has seen
    // both notices once this returns.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
    CloseHandle(thread);
    ASSERT_EQ(S_OK, made.result) << Hr(made.result);
    ASSERT_NE(nullptr, made.factory);
    EXPECT_EQ(S_FALSE, canUnloadNow()) << "the factory of the ended thread is no longer counted";
    IContextMenu *menu = NULL;
    // Made on this thread from a factory of a thread that has ended, which would fail if the
    // factory depended on its maker.
    EXPECT_EQ(S_OK, made.factory->CreateInstance(NULL, IID_IContextMenu, (void **)&menu));
    if (menu != NULL) {
        EXPECT_EQ(0u, menu->Release());
    }
    // The menu was released before it, so the factory is the last object. With it gone the DLL
    // must agree to be unloaded, and only then is it freed.
    EXPECT_EQ(0u, made.factory->Release());
    EXPECT_EQ(S_OK, canUnloadNow());
    EXPECT_TRUE(FreeLibrary(module));
}

// The scan state of each thread, in the code linked into this program: the
// loader's DLL_THREAD_DETACH, sent on the thread that ends, frees that
// thread's block and leaves every other thread's alone.
struct DetachSeen {
    HINSTANCE instance;
    // Each of these three starts at the opposite of what the test expects. A thread that gives up
    // early therefore fails the test, although its exit code is not read.
    bool runningBefore = false;
    bool runningAfter = true;
    bool foundAfter = true;
};

DWORD WINAPI ScanThenDetach(void *parameter)
{
    DetachSeen *seen = (DetachSeen *)parameter;
    // The loader sends no notices to this DllMain, because it is linked into a program and not
    // loaded as a DLL. The thread sends them to itself.
    DllMain(seen->instance, DLL_THREAD_ATTACH, NULL);
    ScanState *scan = MakeScan();
    // Without a block there is nothing to observe, and the starting values in `seen` make the test
    // fail.
    if (scan == NULL)
        return 1;
    scan->walking = TRUE;
    scan->cancel = 1;
    seen->runningBefore = ScanRunning() != FALSE;
    // Must be called on this thread, since the block that is freed is the calling thread's own.
    DllMain(seen->instance, DLL_THREAD_DETACH, NULL);
    seen->runningAfter = ScanRunning() != FALSE;
    // Asked separately from ScanRunning(), which could answer no for a block that is still there
    // but idle.
    seen->foundAfter = FindScan() != NULL;
    // A second notice finds no block on this thread any more and has to cope with that.
    DllMain(seen->instance, DLL_THREAD_DETACH, NULL);
    return 0;
}

TEST(ModuleEntry, ThreadDetachFreesTheEndingThreadsScanOnly)
{
    // An earlier DLL_PROCESS_DETACH in this program may have freed the slot.
    HINSTANCE instance = GetModuleHandleA(NULL);
    ASSERT_TRUE(DllMain(instance, DLL_PROCESS_ATTACH, NULL));
    // This thread's block exists before the other thread starts, so the two are alive at the same
    // time and a mix-up would show.
    ScanState *mine = MakeScan();
    ASSERT_NE(nullptr, mine);
    mine->walking = TRUE;
    // A mark to look for after the other thread has ended.
    mine->cancel = 1;
    ASSERT_TRUE(ScanRunning());

    DetachSeen seen;
    seen.instance = instance;
    HANDLE thread = CreateThread(NULL, 0, ScanThenDetach, &seen, 0, NULL);
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
    CloseHandle(thread);

    EXPECT_TRUE(seen.runningBefore);
    EXPECT_FALSE(seen.runningAfter) << "the ending thread's scan was not freed";
    EXPECT_FALSE(seen.foundAfter) << "the ending thread kept its block";
    EXPECT_TRUE(ScanRunning()) << "another thread's end took this thread's scan";
    ScanState *now = FindScan();
    // The address alone would not prove the block untouched, so the mark in cancel is read back as
    // well.
    EXPECT_EQ(mine, now);
    if (now != NULL) {
        EXPECT_EQ(1, now->cancel);
    }

    // Frees this thread's own block, so the tests that follow do not find a scan still running,
    // and shows that the notice works on this thread too.
    DllMain(instance, DLL_THREAD_DETACH, NULL);
    EXPECT_FALSE(ScanRunning());
}

} // namespace

#include "identity_double.h"

#include "import_patch.h"

#include <winternl.h>

#include <vector>

namespace qt {

namespace {

typedef FARPROC(WINAPI *GetProcAddressFn)(HMODULE, LPCSTR);
typedef BOOL(WINAPI *GetFileInformationFn)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
typedef NTSTATUS(NTAPI *QueryObjectFn)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI *QueryInformationFileFn)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

const NTSTATUS kUnsuccessful = (NTSTATUS)0xC0000001;

GetProcAddressFn g_getProcAddress;
GetFileInformationFn g_getFileInformation;
QueryObjectFn g_queryObject;
QueryInformationFileFn g_queryInformationFile;
IdentityDouble *g_double;

NTSTATUS NTAPI QueryObject(HANDLE handle, OBJECT_INFORMATION_CLASS kind, PVOID buffer, ULONG size, PULONG returned)
{
    if (kind == ObjectNameInformation) {
        InterlockedIncrement(&g_double->m_queries);
        if (g_double->failName && g_double->failName(IdentityDouble::IndexOf(handle)))
            return kUnsuccessful;
    }
    return g_queryObject(handle, kind, buffer, size, returned);
}

NTSTATUS NTAPI QueryInformationFile(HANDLE handle, PIO_STATUS_BLOCK status, PVOID buffer, ULONG size,
                                    FILE_INFORMATION_CLASS kind)
{
    NTSTATUS result = g_queryInformationFile(handle, status, buffer, size, kind);
    if (kind == FileInternalInformation && NT_SUCCESS(result)) {
        InterlockedIncrement(&g_double->m_queries);
        if (g_double->index) {
            ULONGLONG index = (ULONGLONG)((FILE_INTERNAL_INFORMATION *)buffer)->IndexNumber.QuadPart;
            if (g_double->index(index, &index))
                return kUnsuccessful;
            ((FILE_INTERNAL_INFORMATION *)buffer)->IndexNumber.QuadPart = (LONGLONG)index;
        }
    }
    return result;
}

BOOL WINAPI GetFileInformation(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION information)
{
    BOOL read = g_getFileInformation(handle, information);
    if (read && g_double->index) {
        InterlockedIncrement(&g_double->m_queries);
        ULONGLONG index = ((ULONGLONG)information->nFileIndexHigh << 32) | information->nFileIndexLow;
        if (g_double->index(index, &index)) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        information->nFileIndexHigh = (DWORD)(index >> 32);
        information->nFileIndexLow = (DWORD)index;
    }
    return read;
}

FARPROC WINAPI GetProcAddressStandIn(HMODULE module, LPCSTR name)
{
    if (module != NULL && module == GetModuleHandleA("ntdll.dll") && !IS_INTRESOURCE(name)) {
        bool object = lstrcmpA(name, "NtQueryObject") == 0;
        bool information = lstrcmpA(name, "NtQueryInformationFile") == 0;
        if (object || information) {
            if (g_double->m_missing) {
                SetLastError(ERROR_PROC_NOT_FOUND);
                return NULL;
            }
            InterlockedExchange(&g_double->m_handedOut, 1);
            return object ? (FARPROC)(void *)&QueryObject : (FARPROC)(void *)&QueryInformationFile;
        }
    }
    return g_getProcAddress(module, name);
}

} // namespace

IdentityDouble &IdentityDouble::Install()
{
    static IdentityDouble *installed = [] {
        g_double = new IdentityDouble;
        HMODULE self = GetModuleHandleA(NULL);
        // Kept for the program's life: the product keeps what it was given.
        ImportPatch *lookup = new ImportPatch(self, "kernel32.dll", "GetProcAddress",
                                              (const void *)&GetProcAddressStandIn);
        ImportPatch *information = new ImportPatch(self, "kernel32.dll", "GetFileInformationByHandle",
                                                   (const void *)&GetFileInformation);
        g_getProcAddress = lookup->ok() ? (GetProcAddressFn)lookup->original() : &GetProcAddress;
        g_getFileInformation =
            information->ok() ? (GetFileInformationFn)information->original() : &GetFileInformationByHandle;
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        g_queryObject = (QueryObjectFn)(void *)g_getProcAddress(ntdll, "NtQueryObject");
        g_queryInformationFile = (QueryInformationFileFn)(void *)g_getProcAddress(ntdll, "NtQueryInformationFile");
        return g_double;
    }();
    return *installed;
}

void IdentityDouble::Clear()
{
    failName = nullptr;
    index = nullptr;
    m_missing = false;
}

std::wstring IdentityDouble::NameOf(HANDLE handle)
{
    if (g_queryObject == NULL)
        return std::wstring();
    std::vector<BYTE> buffer(4096);
    ULONG needed = 0;
    NTSTATUS status = g_queryObject(handle, ObjectNameInformation, buffer.data(), (ULONG)buffer.size(), &needed);
    if (!NT_SUCCESS(status) && needed > buffer.size()) {
        buffer.resize(needed);
        status = g_queryObject(handle, ObjectNameInformation, buffer.data(), (ULONG)buffer.size(), &needed);
    }
    if (!NT_SUCCESS(status))
        return std::wstring();
    const UNICODE_STRING &name = ((OBJECT_NAME_INFORMATION *)buffer.data())->Name;
    return name.Buffer != NULL ? std::wstring(name.Buffer, name.Length / sizeof(WCHAR)) : std::wstring();
}

ULONGLONG IdentityDouble::IndexOf(HANDLE handle)
{
    if (g_queryInformationFile == NULL)
        return 0;
    IO_STATUS_BLOCK status;
    FILE_INTERNAL_INFORMATION internal;
    if (!NT_SUCCESS(g_queryInformationFile(handle, &status, &internal, sizeof internal, FileInternalInformation)))
        return 0;
    return (ULONGLONG)internal.IndexNumber.QuadPart;
}

namespace {

HANDLE OpenForAttributes(const std::string &path)
{
    return CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

} // namespace

std::wstring IdentityDouble::NameOfPath(const std::string &path)
{
    HANDLE handle = OpenForAttributes(path);
    if (handle == INVALID_HANDLE_VALUE)
        return std::wstring();
    std::wstring name = NameOf(handle);
    CloseHandle(handle);
    return name;
}

ULONGLONG IdentityDouble::IndexOfPath(const std::string &path)
{
    HANDLE handle = OpenForAttributes(path);
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    ULONGLONG index = IndexOf(handle);
    CloseHandle(handle);
    return index;
}

} // namespace qt

// A small Windows program that the install test runs inside its prefix for
// what a shell script cannot do there:
//   e2e_probe clsid               prints the handler's class identifier as compiled
//   e2e_probe link LNK TARGET...  writes real shortcuts through the shell's object
//                                 (pairs of shortcut and target)
//   e2e_probe target LNK          prints a shortcut's target as the shell reads it
//   e2e_probe activate            creates the handler through COM (the registry of
//                                 this process's view) and prints the file it came from
//   e2e_probe hold DLL            keeps DLL loaded, as Explorer does, until stdin ends;
//                                 prints "loaded" once it is
//   e2e_probe wait-image NAME     waits until no process runs from a file NAME
//                                 (the uninstaller goes on in a copy of itself)
//   e2e_probe regquery VIEW KEY...  prints HKLM keys with all below them, as a
//                                 program of registry view VIEW (32, 64 or
//                                 native) reads them; "! KEY" for a missing one
// Exit code 0 on success; a failure prints one line to stderr.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "server/clsid.h"

namespace {

int Fail(const char *what, HRESULT hr)
{
    fprintf(stderr, "e2e_probe: %s failed: 0x%08lX\n", what, (unsigned long)hr);
    return 1;
}

struct ComScope {
    ComScope() { CoInitialize(NULL); }
    ~ComScope() { CoUninitialize(); }
};

// Opens the shell's shortcut object on `path` (loading it when `load`).
HRESULT OpenLink(const char *path, bool load, IShellLinkA **link, IPersistFile **file)
{
    *link = NULL;
    *file = NULL;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                  (void **)link);
    if (SUCCEEDED(hr))
        hr = (*link)->QueryInterface(IID_IPersistFile, (void **)file);
    if (SUCCEEDED(hr) && load) {
        WCHAR wide[MAX_PATH];
        MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH);
        hr = (*file)->Load(wide, STGM_READ);
    }
    return hr;
}

void CloseLink(IShellLinkA *link, IPersistFile *file)
{
    if (file != NULL)
        file->Release();
    if (link != NULL)
        link->Release();
}

int PrintClsid()
{
    WCHAR wide[64];
    if (StringFromGUID2(CLSID_ShellExtension, wide, 64) == 0)
        return Fail("StringFromGUID2", E_FAIL);
    char text[64];
    WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, NULL, NULL);
    printf("%s\n", text);
    return 0;
}

int Link(int count, char **pairs)
{
    ComScope com;
    for (int i = 0; i + 1 < count; i += 2) {
        IShellLinkA *link;
        IPersistFile *file;
        HRESULT hr = OpenLink(pairs[i], false, &link, &file);
        if (SUCCEEDED(hr))
            hr = link->SetPath(pairs[i + 1]);
        if (SUCCEEDED(hr)) {
            WCHAR wide[MAX_PATH];
            MultiByteToWideChar(CP_ACP, 0, pairs[i], -1, wide, MAX_PATH);
            hr = file->Save(wide, TRUE);
        }
        CloseLink(link, file);
        if (FAILED(hr)) {
            fprintf(stderr, "e2e_probe: %s: ", pairs[i]);
            return Fail("writing the shortcut", hr);
        }
    }
    return 0;
}

int Target(const char *path)
{
    ComScope com;
    IShellLinkA *link;
    IPersistFile *file;
    HRESULT hr = OpenLink(path, true, &link, &file);
    char target[MAX_PATH] = "";
    if (SUCCEEDED(hr)) {
        WIN32_FIND_DATAA found;
        hr = link->GetPath(target, MAX_PATH, &found, 0);
    }
    CloseLink(link, file);
    if (FAILED(hr))
        return Fail("reading the shortcut", hr);
    printf("%s\n", target);
    return 0;
}

int Activate()
{
    ComScope com;
    IUnknown *object = NULL;
    HRESULT hr = CoCreateInstance(CLSID_ShellExtension, NULL, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                  (void **)&object);
    if (FAILED(hr))
        return Fail("CoCreateInstance of the handler", hr);
    // The object's function table lies in the module that made it.
    HMODULE module = NULL;
    BOOL found = GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                        GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    *(LPCSTR *)object, &module);
    char path[MAX_PATH] = "";
    if (found)
        GetModuleFileNameA(module, path, MAX_PATH);
    object->Release();
    if (!found)
        return Fail("finding the handler's module", HRESULT_FROM_WIN32(GetLastError()));
    printf("%s\n", path);
    return 0;
}

int Hold(const char *dll)
{
    HMODULE module = LoadLibraryA(dll);
    if (module == NULL)
        return Fail("LoadLibrary", HRESULT_FROM_WIN32(GetLastError()));
    printf("loaded\n");
    fflush(stdout);
    char buffer[64];
    DWORD read = 0;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, buffer, sizeof buffer, &read, NULL) && read != 0) {
    }
    FreeLibrary(module);
    return 0;
}

// Waits for the processes whose file name is `image`, until none is left,
// up to five minutes in all.
int WaitImage(const char *image)
{
    const DWORD bound = 300000;
    DWORD start = GetTickCount();
    for (;;) {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE)
            return Fail("CreateToolhelp32Snapshot", HRESULT_FROM_WIN32(GetLastError()));
        HANDLE running[MAXIMUM_WAIT_OBJECTS];
        DWORD count = 0;
        PROCESSENTRY32 entry;
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32First(snapshot, &entry); more && count < MAXIMUM_WAIT_OBJECTS;
             more = Process32Next(snapshot, &entry)) {
            if (lstrcmpiA(entry.szExeFile, image) != 0)
                continue;
            HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
            if (process != NULL)
                running[count++] = process;
        }
        CloseHandle(snapshot);
        if (count == 0)
            return 0;
        DWORD spent = GetTickCount() - start;
        DWORD result = spent < bound
            ? WaitForMultipleObjects(count, running, TRUE, bound - spent)
            : WAIT_TIMEOUT;
        for (DWORD i = 0; i < count; ++i)
            CloseHandle(running[i]);
        if (result == WAIT_TIMEOUT) {
            fprintf(stderr, "e2e_probe: %s still runs after %lu ms\n", image, (unsigned long)bound);
            return 1;
        }
    }
}

// Prints the key `name` of `parent` (whose full path is `path`) and all below it.
void DumpKey(HKEY parent, const std::string &name, const std::string &path, REGSAM view)
{
    HKEY key;
    if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
        printf("! %s\n", path.c_str());
        return;
    }
    printf("%s\n", path.c_str());
    for (DWORD i = 0;; ++i) {
        char name[16384];
        BYTE data[65536];
        DWORD nameSize = sizeof name, dataSize = sizeof data - 2, type = 0;
        if (RegEnumValueA(key, i, name, &nameSize, NULL, &type, data, &dataSize) != ERROR_SUCCESS)
            break;
        data[dataSize] = data[dataSize + 1] = 0;
        std::string text;
        char number[32];
        switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            text = (const char *)data;
            break;
        case REG_MULTI_SZ:
            for (DWORD at = 0; at < dataSize && data[at]; at += strlen((const char *)data + at) + 1)
                text += std::string(at ? "\\0" : "") + (const char *)(data + at);
            break;
        case REG_DWORD:
            snprintf(number, sizeof number, "0x%lx", (unsigned long)*(DWORD *)data);
            text = number;
            break;
        default:
            for (DWORD at = 0; at < dataSize; ++at) {
                snprintf(number, sizeof number, "%02x", data[at]);
                text += number;
            }
        }
        const char *types[] = { "REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD" };
        const char *typeName = type < 5 ? types[type] : type == REG_MULTI_SZ ? "REG_MULTI_SZ" : "REG_OTHER";
        printf("    %s    %s    %s\n", name[0] ? name : "(Default)", typeName, text.c_str());
    }
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD nameSize = sizeof name;
        if (RegEnumKeyExA(key, i, name, &nameSize, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
            break;
        DumpKey(key, name, path + "\\" + name, view);
    }
    RegCloseKey(key);
}

int RegQuery(const std::string &view, int count, char **keys)
{
    REGSAM flag = 0;
    if (view == "32")
        flag = KEY_WOW64_32KEY;
    else if (view == "64")
        flag = KEY_WOW64_64KEY;
    else if (view != "native")
        return Fail("naming the registry view (32, 64 or native)", E_INVALIDARG);
    for (int i = 0; i < count; ++i)
        DumpKey(HKEY_LOCAL_MACHINE, keys[i], keys[i], flag);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "clsid" && argc == 2)
        return PrintClsid();
    if (command == "link" && argc >= 4 && argc % 2 == 0)
        return Link(argc - 2, argv + 2);
    if (command == "target" && argc == 3)
        return Target(argv[2]);
    if (command == "activate" && argc == 2)
        return Activate();
    if (command == "hold" && argc == 3)
        return Hold(argv[2]);
    if (command == "wait-image" && argc == 3)
        return WaitImage(argv[2]);
    if (command == "regquery" && argc >= 4)
        return RegQuery(argv[2], argc - 3, argv + 3);
    fprintf(stderr, "usage: e2e_probe clsid | link LNK TARGET... | target LNK | activate | hold DLL | wait-image NAME | regquery VIEW KEY...\n");
    return 2;
}

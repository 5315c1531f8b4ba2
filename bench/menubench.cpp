// Right-click cost: what a context-menu handler adds to each right-click,
// the product's DLL side by side with the benchmarks' minimal handler, in
// the same process, turn about.
//
//   qvmenubench warm PRODUCT MINIMAL FOLDER SAMPLES ITERATIONS
//   qvmenubench cold PRODUCT MINIMAL SAMPLES
//   qvmenubench registry PRODUCT MINIMAL SAMPLES ITERATIONS
//   qvmenubench shell FOLDER SAMPLES ITERATIONS
//   qvmenubench unload PRODUCT MINIMAL FOLDER
//
// PRODUCT and MINIMAL are the Windows paths of the two DLLs. Every figure is
// one JSON object on a line of its own.

#include "server/clsid.h"
#include "minimal/minimal.h"

#include <windows.h>
#include <shlobj.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const CLSID CLSID_Product = QUORVANE_CLSID_INIT;

typedef HRESULT(STDAPICALLTYPE *GetClassObjectFn)(REFCLSID, REFIID, void **);
typedef HRESULT(STDAPICALLTYPE *CanUnloadNowFn)();

LARGE_INTEGER g_frequency;

double Now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / (double)g_frequency.QuadPart;
}

int CompareDoubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

// The median of `count` timings; reorders them. A sample's median leaves out
// the calls that the machine's other work happened to stretch.
double Median(double *values, int count)
{
    qsort(values, count, sizeof(double), CompareDoubles);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

// Each call is timed on its own; at most this many per sample.
const int MAX_ITERATIONS = 4096;
double g_times[3][MAX_ITERATIONS];

struct Handler {
    const char *who;
    const char *path;
    const CLSID *clsid;
};

const char *BaseName(const char *path)
{
    const char *name = path;
    for (const char *c = path; *c != '\0'; c++)
        if (*c == '\\' || *c == '/')
            name = c + 1;
    return name;
}

// The shell's own objects for one folder: its parent folder, its item and
// the data object that the shell hands to handlers.
struct Selection {
    IShellFolder *parent;
    LPCITEMIDLIST child;
    LPITEMIDLIST absolute;
    IDataObject *data;
    HKEY classKey;
};

bool OpenSelection(const char *folder, Selection *selection)
{
    memset(selection, 0, sizeof *selection);
    IShellFolder *desktop = NULL;
    if (FAILED(SHGetDesktopFolder(&desktop)))
        return false;
    WCHAR wide[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, folder, -1, wide, MAX_PATH);
    HRESULT result = desktop->ParseDisplayName(NULL, NULL, wide, NULL, &selection->absolute, NULL);
    desktop->Release();
    if (FAILED(result))
        return false;
    if (FAILED(SHBindToParent(selection->absolute, IID_IShellFolder, (void **)&selection->parent,
                              &selection->child)))
        return false;
    if (FAILED(selection->parent->GetUIObjectOf(NULL, 1, &selection->child, IID_IDataObject, NULL,
                                                (void **)&selection->data)))
        return false;
    RegOpenKeyExA(HKEY_CLASSES_ROOT, "Directory", 0, KEY_READ, &selection->classKey);
    return true;
}

void CloseSelection(Selection *selection)
{
    if (selection->data != NULL)
        selection->data->Release();
    if (selection->parent != NULL)
        selection->parent->Release();
    if (selection->absolute != NULL)
        CoTaskMemFree(selection->absolute);
    if (selection->classKey != NULL)
        RegCloseKey(selection->classKey);
}

// One right-click as the shell makes it, through the DLL's exports. Returns
// -1 when a step failed; with `items`, the number of items inserted.
int RightClick(GetClassObjectFn getClassObject, const CLSID &clsid, const Selection &selection,
               char *help, UINT helpSize, int *items = NULL)
{
    IClassFactory *factory = NULL;
    if (FAILED(getClassObject(clsid, IID_IClassFactory, (void **)&factory)))
        return -1;
    IShellExtInit *init = NULL;
    HRESULT result = factory->CreateInstance(NULL, IID_IShellExtInit, (void **)&init);
    factory->Release();
    if (FAILED(result))
        return -1;
    init->Initialize(NULL, selection.data, selection.classKey);
    IContextMenu *menu = NULL;
    if (FAILED(init->QueryInterface(IID_IContextMenu, (void **)&menu))) {
        init->Release();
        return -1;
    }
    HMENU popup = CreatePopupMenu();
    menu->QueryContextMenu(popup, 0, 1, 0x7FFF, CMF_NORMAL);
    menu->GetCommandString(0, GCS_HELPTEXTA, NULL, help, helpSize);
    menu->Release();
    init->Release();
    if (items != NULL)
        *items = GetMenuItemCount(popup);
    DestroyMenu(popup);
    return 0;
}

int Warm(const Handler *handlers, const char *folder, int samples, int iterations)
{
    Selection selection;
    if (!OpenSelection(folder, &selection)) {
        fprintf(stderr, "cannot open the shell's objects for %s\n", folder);
        return 1;
    }
    GetClassObjectFn get[2];
    for (int h = 0; h < 2; h++) {
        HMODULE module = LoadLibraryA(handlers[h].path);
        get[h] = module ? (GetClassObjectFn)(void *)GetProcAddress(module, "DllGetClassObject") : NULL;
        if (get[h] == NULL) {
            fprintf(stderr, "cannot load %s\n", handlers[h].path);
            return 1;
        }
        char help[MAX_PATH] = "";
        int items = -1;
        RightClick(get[h], *handlers[h].clsid, selection, help, sizeof help, &items);
        printf("{\"bench\":\"warm-check\",\"who\":\"%s\",\"items\":%d,\"help_length\":%d}\n",
               handlers[h].who, items, lstrlenA(help));
        if (items != 1)
            return 1;
    }

    if (iterations > MAX_ITERATIONS)
        iterations = MAX_ITERATIONS;
    for (int sample = 0; sample < samples; sample++) {
        for (int i = 0; i < iterations; i++) {
            // Turn about within the sample, each side first every other time.
            for (int k = 0; k < 2; k++) {
                int h = (i + k) % 2;
                char help[MAX_PATH];
                double start = Now();
                RightClick(get[h], *handlers[h].clsid, selection, help, sizeof help);
                g_times[h][i] = Now() - start;
            }
            // The menu calls alone, which every handler's part includes.
            double start = Now();
            HMENU popup = CreatePopupMenu();
            InsertMenuA(popup, 0, MF_BYPOSITION | MF_STRING, 1, "&Item");
            DestroyMenu(popup);
            g_times[2][i] = Now() - start;
        }
        const char *who[3] = { handlers[0].who, handlers[1].who, "menu-calls" };
        for (int h = 0; h < 3; h++)
            printf("{\"bench\":\"warm\",\"who\":\"%s\",\"sample\":%d,\"iterations\":%d,"
                   "\"seconds\":%.9f}\n",
                   who[h], sample, iterations, Median(g_times[h], iterations));
        fflush(stdout);
    }
    CloseSelection(&selection);
    return 0;
}

int Cold(const Handler *handlers, int samples)
{
    // The first pair only brings the files into the cache.
    for (int sample = -1; sample < samples; sample++) {
        for (int h = 0; h < 2; h++) {
            IClassFactory *factory = NULL;
            double start = Now();
            HMODULE module = LoadLibraryA(handlers[h].path);
            GetClassObjectFn get = module ? (GetClassObjectFn)(void *)GetProcAddress(module, "DllGetClassObject") : NULL;
            HRESULT result = get ? get(*handlers[h].clsid, IID_IClassFactory, (void **)&factory) : E_FAIL;
            double seconds = Now() - start;
            if (FAILED(result)) {
                fprintf(stderr, "cannot load %s: 0x%08lX\n", handlers[h].path, (unsigned long)result);
                return 1;
            }
            factory->Release();
            FreeLibrary(module);
            bool unloaded = GetModuleHandleA(BaseName(handlers[h].path)) == NULL;
            if (sample >= 0)
                printf("{\"bench\":\"cold\",\"who\":\"%s\",\"sample\":%d,\"seconds\":%.9f,"
                       "\"unloaded\":%s}\n",
                       handlers[h].who, sample, seconds, unloaded ? "true" : "false");
        }
        fflush(stdout);
    }
    return 0;
}

void ClsidText(const CLSID &clsid, char *text)
{
    wsprintfA(text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned long)clsid.Data1,
              clsid.Data2, clsid.Data3, clsid.Data4[0], clsid.Data4[1], clsid.Data4[2],
              clsid.Data4[3], clsid.Data4[4], clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
}

// Registers each handler as an apartment-threaded in-process server, as the
// installer does, in this run's own Wine prefix.
bool Register(const Handler *handlers, bool on)
{
    for (int h = 0; h < 2; h++) {
        char clsid[64], key[128];
        ClsidText(*handlers[h].clsid, clsid);
        wsprintfA(key, "CLSID\\%s", clsid);
        if (!on) {
            RegDeleteTreeA(HKEY_CLASSES_ROOT, key);
            continue;
        }
        lstrcatA(key, "\\InprocServer32");
        HKEY server;
        if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key, 0, NULL, 0, KEY_WRITE, NULL, &server, NULL) !=
            ERROR_SUCCESS)
            return false;
        RegSetValueExA(server, NULL, 0, REG_SZ, (const BYTE *)handlers[h].path,
                       lstrlenA(handlers[h].path) + 1);
        RegSetValueExA(server, "ThreadingModel", 0, REG_SZ, (const BYTE *)"Apartment", 10);
        RegCloseKey(server);
    }
    return true;
}

int Registry(const Handler *handlers, int samples, int iterations)
{
    if (!Register(handlers, true))
        return 1;
    if (iterations > MAX_ITERATIONS)
        iterations = MAX_ITERATIONS;
    // The first sample loads the DLLs, which COM then keeps.
    for (int sample = -1; sample < samples; sample++) {
        for (int i = 0; i < iterations; i++) {
            for (int k = 0; k < 2; k++) {
                int h = (i + k) % 2;
                IShellExtInit *init = NULL;
                double start = Now();
                HRESULT result = CoCreateInstance(*handlers[h].clsid, NULL, CLSCTX_INPROC_SERVER,
                                                  IID_IShellExtInit, (void **)&init);
                if (SUCCEEDED(result))
                    init->Release();
                g_times[h][i] = Now() - start;
                if (FAILED(result)) {
                    fprintf(stderr, "COM cannot activate %s: 0x%08lX\n", handlers[h].who,
                            (unsigned long)result);
                    Register(handlers, false);
                    return 1;
                }
            }
        }
        for (int h = 0; sample >= 0 && h < 2; h++)
            printf("{\"bench\":\"registry\",\"who\":\"%s\",\"sample\":%d,\"iterations\":%d,"
                   "\"seconds\":%.9f}\n",
                   handlers[h].who, sample, iterations, Median(g_times[h], iterations));
        fflush(stdout);
    }
    Register(handlers, false);
    return 0;
}

int ShellMenu(const char *folder, int samples, int iterations)
{
    Selection selection;
    if (!OpenSelection(folder, &selection)) {
        fprintf(stderr, "cannot open the shell's objects for %s\n", folder);
        return 1;
    }
    if (iterations > MAX_ITERATIONS)
        iterations = MAX_ITERATIONS;
    int items = 0;
    for (int sample = -1; sample < samples; sample++) {
        for (int i = 0; i < iterations; i++) {
            double start = Now();
            IContextMenu *menu = NULL;
            if (FAILED(selection.parent->GetUIObjectOf(NULL, 1, &selection.child, IID_IContextMenu,
                                                       NULL, (void **)&menu))) {
                fprintf(stderr, "the shell gives no context menu for %s\n", folder);
                return 1;
            }
            HMENU popup = CreatePopupMenu();
            menu->QueryContextMenu(popup, 0, 1, 0x7FFF, CMF_NORMAL);
            if (i == 0 && sample < 0)
                items = GetMenuItemCount(popup);
            DestroyMenu(popup);
            menu->Release();
            g_times[0][i] = Now() - start;
        }
        if (sample >= 0)
            printf("{\"bench\":\"shell\",\"who\":\"shell\",\"sample\":%d,\"iterations\":%d,"
                   "\"seconds\":%.9f,\"items\":%d}\n",
                   sample, iterations, Median(g_times[0], iterations), items);
        fflush(stdout);
    }
    CloseSelection(&selection);
    return 0;
}

// After a right-click through COM, with every object released, COM's sweep
// of unused libraries must find DllCanUnloadNow saying yes and unload the
// DLL; while a handler is held it must keep it.
int Unload(const Handler *handlers, const char *folder)
{
    Selection selection;
    if (!OpenSelection(folder, &selection) || !Register(handlers, true))
        return 1;
    int status = 0;
    for (int h = 0; h < 2; h++) {
        const char *name = BaseName(handlers[h].path);
        IShellExtInit *init = NULL;
        if (FAILED(CoCreateInstance(*handlers[h].clsid, NULL, CLSCTX_INPROC_SERVER,
                                    IID_IShellExtInit, (void **)&init))) {
            status = 1;
            continue;
        }
        init->Initialize(NULL, selection.data, selection.classKey);
        IContextMenu *menu = NULL;
        init->QueryInterface(IID_IContextMenu, (void **)&menu);
        HMENU popup = CreatePopupMenu();
        menu->QueryContextMenu(popup, 0, 1, 0x7FFF, CMF_NORMAL);
        char help[MAX_PATH];
        menu->GetCommandString(0, GCS_HELPTEXTA, NULL, help, sizeof help);
        DestroyMenu(popup);
        init->Release();

        // Still held through the menu interface.
        HMODULE module = GetModuleHandleA(name);
        CanUnloadNowFn canUnload = module ? (CanUnloadNowFn)(void *)GetProcAddress(module, "DllCanUnloadNow") : NULL;
        HRESULT whileHeld = canUnload ? canUnload() : E_FAIL;
        CoFreeUnusedLibrariesEx(0, 0);
        bool keptWhileHeld = GetModuleHandleA(name) != NULL;

        menu->Release();
        HRESULT afterClose = canUnload ? canUnload() : E_FAIL;
        // COM marks a library that may go on one sweep and frees it on the
        // next one once the delay has passed; a zero delay passes at once.
        int sweeps = 0;
        while (GetModuleHandleA(name) != NULL && sweeps < 10) {
            CoFreeUnusedLibrariesEx(0, 0);
            sweeps++;
        }
        bool unloaded = GetModuleHandleA(name) == NULL;
        printf("{\"bench\":\"unload\",\"who\":\"%s\",\"can_unload_while_held\":\"0x%08lX\","
               "\"kept_while_held\":%s,\"can_unload_after_close\":\"0x%08lX\",\"sweeps\":%d,"
               "\"unloaded\":%s}\n",
               handlers[h].who, (unsigned long)whileHeld, keptWhileHeld ? "true" : "false",
               (unsigned long)afterClose, sweeps, unloaded ? "true" : "false");
        fflush(stdout);
        if (!unloaded || !keptWhileHeld)
            status = 1;
    }
    Register(handlers, false);
    CloseSelection(&selection);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    QueryPerformanceFrequency(&g_frequency);
    CoInitialize(NULL);

    int status = 2;
    const char *mode = argc > 1 ? argv[1] : "";
    Handler handlers[2] = { { "product", argc > 2 ? argv[2] : "", &CLSID_Product },
                            { "minimal", argc > 3 ? argv[3] : "", &CLSID_MinimalHandler } };
    if (strcmp(mode, "warm") == 0 && argc == 7)
        status = Warm(handlers, argv[4], atoi(argv[5]), atoi(argv[6]));
    else if (strcmp(mode, "cold") == 0 && argc == 5)
        status = Cold(handlers, atoi(argv[4]));
    else if (strcmp(mode, "registry") == 0 && argc == 6)
        status = Registry(handlers, atoi(argv[4]), atoi(argv[5]));
    else if (strcmp(mode, "shell") == 0 && argc == 5)
        status = ShellMenu(argv[2], atoi(argv[3]), atoi(argv[4]));
    else if (strcmp(mode, "unload") == 0 && argc == 5)
        status = Unload(handlers, argv[4]);
    else
        fprintf(stderr, "usage: see the head of menubench.cpp\n");

    CoUninitialize();
    return status;
}

// Scan throughput: the product's walk, run through its real scan dialog,
// side by side with a baseline walk that makes only the platform calls any
// walk of this kind must make, in the same process, turn about.
//
//   qvscanbench links DIR            writes DIR\live.lnk and DIR\dead.lnk
//   qvscanbench walk ROOT PAIRS WARM product and baseline over ROOT, PAIRS
//                                    times each (A B A B...), after one
//                                    warm-up pair over the small tree WARM
//   qvscanbench enum ROOT REPS       the bare file search over ROOT
//   qvscanbench same ROOT PAIRS      the baseline against itself
//   qvscanbench parts ROOT REPS      the baseline step by step
//   qvscanbench stack ROOT           stack depth at every folder level
//
// Every figure is one JSON object on a line of its own.

#include "scan/scan.h"
#include "res/resource.h"
#include "res/version.h"
#include "base/module.h"
#include "server/dllmain.h"

#include <windows.h>
#include <shlobj.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

LARGE_INTEGER g_frequency;

double Now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / (double)g_frequency.QuadPart;
}

// The processor time this thread has used, in user and kernel mode. Unlike
// the wall time it leaves out what the walk waits for: the wineserver, the
// X server, the rest of the machine.
double ThreadCpu()
{
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0;
    ULARGE_INTEGER k, u;
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return (double)(k.QuadPart + u.QuadPart) * 1e-7;
}

// A Windows path with its backslashes doubled, for JSON.
const char *Json(const char *path)
{
    static char text[2 * MAX_PATH + 1];
    int j = 0;
    for (int i = 0; path[i] != '\0' && j < 2 * MAX_PATH - 1; i++) {
        if (path[i] == '\\' || path[i] == '"')
            text[j++] = '\\';
        text[j++] = path[i];
    }
    text[j] = '\0';
    return text;
}

struct Memory {
    unsigned long long peakWorkingSet;
    unsigned long long peakPrivate;
    unsigned long long workingSet;
    unsigned long long privateBytes;
};

Memory ReadMemory()
{
    PROCESS_MEMORY_COUNTERS counters;
    memset(&counters, 0, sizeof counters);
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    Memory memory = { counters.PeakWorkingSetSize, counters.PeakPagefileUsage,
                      counters.WorkingSetSize, counters.PagefileUsage };
    return memory;
}

// What one run saw, filled by the hook and the subclassed windows.
struct Run {
    HWND dialog;
    WNDPROC dialogProc;
    WNDPROC statusProc;
    double started;
    double seconds;
    double cpuStarted;
    double cpuSeconds; // the walking thread's own processor time
    int files;
    int boxes;
    bool recordStack;
    // The stack pointer at the first status text of each folder level.
    char *stackAt[MAX_PATH];
};

Run g_run;

// The clock at every BLOCK_FILES-th file shown: the typical time of a block
// of files, unlike a whole run's, does not take in the moments when the
// machine's other work held the walk up.
const int BLOCK_FILES = 100;
const int MAX_BLOCKS = 4096;
double g_blockEnds[MAX_BLOCKS];

int CompareDoubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

// The median time of the run's whole blocks.
double MedianBlock()
{
    static double blocks[MAX_BLOCKS];
    int count = g_run.files / BLOCK_FILES;
    if (count > MAX_BLOCKS)
        count = MAX_BLOCKS;
    if (count == 0)
        return 0;
    double previous = g_run.started;
    for (int i = 0; i < count; i++) {
        blocks[i] = g_blockEnds[i] - previous;
        previous = g_blockEnds[i];
    }
    qsort(blocks, count, sizeof(double), CompareDoubles);
    return count % 2 ? blocks[count / 2] : (blocks[count / 2 - 1] + blocks[count / 2]) / 2;
}
HHOOK g_hook;

// Starts the clock when Start arrives and stops it when its handler, which
// runs the whole walk, returns.
LRESULT CALLBACK TimedDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK && g_run.started == 0) {
        g_run.cpuStarted = ThreadCpu();
        g_run.started = Now();
        LRESULT result = CallWindowProcA(g_run.dialogProc, window, message, wParam, lParam);
        g_run.seconds = Now() - g_run.started;
        g_run.cpuSeconds = ThreadCpu() - g_run.cpuStarted;
        return result;
    }
    return CallWindowProcA(g_run.dialogProc, window, message, wParam, lParam);
}

// Counts the files shown; in stack runs also notes how deep the stack is
// when a file of each folder level is shown.
LRESULT CALLBACK CountingStatusProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_SETTEXT && g_run.started != 0) {
        g_run.files++;
        if (g_run.files % BLOCK_FILES == 0 && g_run.files / BLOCK_FILES <= MAX_BLOCKS)
            g_blockEnds[g_run.files / BLOCK_FILES - 1] = Now();
        if (g_run.recordStack) {
            int level = 0;
            for (const char *c = (const char *)lParam; *c != '\0'; c++)
                level += *c == '\\';
            if (level < MAX_PATH && g_run.stackAt[level] == NULL)
                g_run.stackAt[level] = (char *)__builtin_frame_address(0);
        }
    }
    return CallWindowProcA(g_run.statusProc, window, message, wParam, lParam);
}

// Presses Start in every scan dialog as it first shows and No in every
// message box.
LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_ACTIVATE) {
        HWND window = (HWND)wParam;
        char className[16] = "";
        GetClassNameA(window, className, sizeof className);
        if (lstrcmpA(className, "#32770") == 0 && GetPropA(window, "QvBench") == NULL) {
            SetPropA(window, "QvBench", (HANDLE)1);
            HWND status = GetDlgItem(window, IDC_STATUS);
            if (status != NULL && g_run.dialog == NULL) {
                g_run.dialog = window;
                g_run.dialogProc = (WNDPROC)SetWindowLongPtrA(window, GWLP_WNDPROC,
                                                              (LONG_PTR)TimedDialogProc);
                g_run.statusProc = (WNDPROC)SetWindowLongPtrA(status, GWLP_WNDPROC,
                                                              (LONG_PTR)CountingStatusProc);
                PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                             (LPARAM)GetDlgItem(window, IDOK));
            } else if (status == NULL) {
                g_run.boxes++;
                PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED),
                             (LPARAM)GetDlgItem(window, IDNO));
            }
        }
    }
    return CallNextHookEx(g_hook, code, wParam, lParam);
}

void BeginRun(bool recordStack)
{
    memset(&g_run, 0, sizeof g_run);
    g_run.recordStack = recordStack;
}

// The baseline: the same dialog template, and per file only the file
// search, the status text and the message dispatch; per shortcut the shell
// link's create, load, path, attributes and release, and for a dead one the
// resolve, second path, drive type and the box.

int g_baselineCancel;

// What the baseline does per file; fewer steps show where a file's time goes.
enum { STEP_STATUS = 1, STEP_PUMP = 2, STEP_SHORTCUTS = 4, STEP_ALL = 7 };
int g_baselineSteps = STEP_ALL;

void BaselinePump()
{
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE) && msg.message != WM_QUIT) {
        GetMessageA(&msg, NULL, 0, 0);
        DispatchMessageA(&msg);
    }
}

__attribute__((noinline)) void BaselineShortcut(HWND dialog, const char *path)
{
    IShellLinkA *link = NULL;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                (void **)&link)))
        return;
    IPersistFile *file = NULL;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, (void **)&file))) {
        WCHAR wide[MAX_PATH];
        MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH);
        if (SUCCEEDED(file->Load(wide, STGM_READ))) {
            char target[MAX_PATH] = "";
            WIN32_FIND_DATAA found;
            if (SUCCEEDED(link->GetPath(target, MAX_PATH, &found, SLGP_SHORTPATH)) &&
                GetFileAttributesA(target) == INVALID_FILE_ATTRIBUTES) {
                link->Resolve(dialog, SLR_UPDATE);
                if (SUCCEEDED(link->GetPath(target, MAX_PATH, &found, SLGP_SHORTPATH)) &&
                    target[0] != '\0' && GetFileAttributesA(target) == INVALID_FILE_ATTRIBUTES &&
                    GetDriveTypeA(target) != DRIVE_REMOVABLE) {
                    char text[2048];
                    wsprintfA(text, "Unable to locate :\n%s   \n\nDelete the shortcut :\n%s   ",
                              target, path);
                    if (MessageBoxA(dialog, text, PRODUCT_NAME, MB_YESNO | MB_ICONWARNING) == IDYES)
                        DeleteFileA(path);
                }
            }
        }
        file->Release();
    }
    link->Release();
}

bool IsShortcutName(const char *name, int length)
{
    if (length < 4 || name[length - 4] != '.')
        return false;
    const char *ext = name + length - 3;
    return (ext[0] | 0x20) == 'l' && (ext[1] | 0x20) == 'n' && (ext[2] | 0x20) == 'k';
}

// `path` holds the folder and its backslash, `length` characters.
int BaselineFolder(HWND dialog, char *path, int length)
{
    if (length + 2 > MAX_PATH)
        return 0;
    path[length] = '*';
    path[length + 1] = '\0';
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    do {
        int name = lstrlenA(found.cFileName);
        if (length + name + 1 > MAX_PATH)
            continue;
        memcpy(path + length, found.cFileName, name + 1);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (found.cFileName[0] != '.') {
                path[length + name] = '\\';
                if (BaselineFolder(dialog, path, length + name + 1) < 0) {
                    FindClose(search);
                    return -1;
                }
            }
            continue;
        }
        if (g_baselineSteps & STEP_STATUS)
            SetDlgItemTextA(dialog, IDC_STATUS, path);
        if ((g_baselineSteps & STEP_SHORTCUTS) && IsShortcutName(found.cFileName, name))
            BaselineShortcut(dialog, path);
        if (g_baselineSteps & STEP_PUMP)
            BaselinePump();
        if (g_baselineCancel) {
            FindClose(search);
            return -1;
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return 0;
}

INT_PTR CALLBACK BaselineDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    static const char *root;
    static BOOL comEntered;
    switch (message) {
    case WM_INITDIALOG: {
        // The same window as the product's, placed and titled the same way.
        root = (const char *)lParam;
        g_baselineCancel = 0;
        CenterWindow(dialog, GetParent(dialog));
        char title[512];
        wsprintfA(title, "%s  %d.%d.%02d", PRODUCT_NAME, VERSION_MAJOR, VERSION_MINOR, VERSION_BUILD);
        SetWindowTextA(dialog, title);
        SetDlgItemTextA(dialog, IDC_STATUS, "Press the Start button to proceed, Cancel to abort...");
        comEntered = SUCCEEDED(CoInitialize(NULL));
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
            char path[MAX_PATH];
            lstrcpynA(path, root, MAX_PATH - 1);
            int length = lstrlenA(path);
            if (length > 0 && path[length - 1] != '\\')
                path[length++] = '\\';
            BaselineFolder(dialog, path, length);
        }
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            g_baselineCancel = 1;
            if (comEntered)
                CoUninitialize();
            comEntered = FALSE;
            EndDialog(dialog, LOWORD(wParam));
        }
        return TRUE;
    }
    return FALSE;
}

// A drop handle naming one folder, as the shell's data object gives it.
HGLOBAL MakeDrop(const char *path)
{
    SIZE_T length = lstrlenA(path);
    HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + length + 2);
    DROPFILES *drop = (DROPFILES *)GlobalLock(memory);
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = FALSE;
    memcpy((char *)drop + sizeof(DROPFILES), path, length + 1);
    GlobalUnlock(memory);
    return memory;
}

void RunProduct(const char *root, bool recordStack = false)
{
    HGLOBAL drop = MakeDrop(root);
    BeginRun(recordStack);
    DialogBoxParamA(g_hInstance, MAKEINTRESOURCEA(IDD_SCAN), NULL, ScanDlgProc, (LPARAM)drop);
    GlobalFree(drop);
}

void RunBaseline(const char *root, bool recordStack = false, int steps = STEP_ALL)
{
    BeginRun(recordStack);
    g_baselineSteps = steps;
    DialogBoxParamA(g_hInstance, MAKEINTRESOURCEA(IDD_SCAN), NULL, BaselineDlgProc, (LPARAM)root);
    g_baselineSteps = STEP_ALL;
}

// `tree` is the tree that this process measures, also for its warm-up runs.
void PrintRun(const char *who, const char *tree, const char *root, int pair,
              const char *bench = "walk")
{
    Memory memory = ReadMemory();
    char treeText[2 * MAX_PATH + 1];
    lstrcpyA(treeText, Json(tree));
    printf("{\"bench\":\"%s\",\"who\":\"%s\",\"tree\":\"%s\",\"root\":\"%s\",\"pair\":%d,"
           "\"seconds\":%.6f,\"cpu_seconds\":%.6f,"
           "\"files\":%d,\"boxes\":%d,\"block_files\":%d,\"block_median\":%.6f,"
           "\"peak_working_set\":%llu,\"peak_private\":%llu,\"working_set\":%llu,\"private\":%llu}\n",
           bench, who, treeText, Json(root), pair, g_run.seconds, g_run.cpuSeconds, g_run.files, g_run.boxes, BLOCK_FILES, MedianBlock(),
           memory.peakWorkingSet,
           memory.peakPrivate, memory.workingSet, memory.privateBytes);
    fflush(stdout);
}

int Walk(const char *root, int pairs, const char *warm)
{
    RunProduct(warm);
    PrintRun("warmup-product", root, warm, -1);
    RunBaseline(warm);
    PrintRun("warmup-baseline", root, warm, -1);
    for (int pair = 0; pair < pairs; pair++) {
        RunProduct(root);
        PrintRun("product", root, root, pair);
        RunBaseline(root);
        PrintRun("baseline", root, root, pair);
    }
    return 0;
}

// The baseline against itself: how far apart two runs of the same work
// come out, the resolution of every ratio here.
int Same(const char *root, int pairs)
{
    RunBaseline(root);
    for (int pair = 0; pair < pairs; pair++) {
        for (int k = 0; k < 2; k++) {
            RunBaseline(root);
            PrintRun(k == 0 ? "baseline-a" : "baseline-b", root, root, pair, "same");
        }
    }
    return 0;
}

// Where a file's time goes: the baseline with one more step each time.
int Parts(const char *root, int reps)
{
    static const struct {
        const char *name;
        int steps;
    } parts[] = {
        { "search", 0 },
        { "search+status", STEP_STATUS },
        { "search+status+dispatch", STEP_STATUS | STEP_PUMP },
        { "search+status+dispatch+shortcuts", STEP_ALL },
    };
    RunBaseline(root);
    for (int rep = 0; rep < reps; rep++) {
        for (const auto &part : parts) {
            RunBaseline(root, false, part.steps);
            printf("{\"bench\":\"parts\",\"part\":\"%s\",\"root\":\"%s\",\"rep\":%d,"
                   "\"seconds\":%.6f,\"boxes\":%d}\n",
                   part.name, Json(root), rep, g_run.seconds, g_run.boxes);
            fflush(stdout);
        }
    }
    return 0;
}

struct EnumCount {
    int files;
    int folders;
};

void Enumerate(char *path, int length, EnumCount *count)
{
    if (length + 2 > MAX_PATH)
        return;
    path[length] = '*';
    path[length + 1] = '\0';
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (found.cFileName[0] == '.')
                continue;
            int name = lstrlenA(found.cFileName);
            if (length + name + 2 > MAX_PATH)
                continue;
            memcpy(path + length, found.cFileName, name);
            path[length + name] = '\\';
            count->folders++;
            Enumerate(path, length + name + 1, count);
        } else {
            count->files++;
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

int Enum(const char *root, int reps)
{
    for (int rep = -1; rep < reps; rep++) {
        char path[MAX_PATH];
        lstrcpynA(path, root, MAX_PATH - 1);
        int length = lstrlenA(path);
        if (length > 0 && path[length - 1] != '\\')
            path[length++] = '\\';
        EnumCount count = { 0, 0 };
        double start = Now();
        Enumerate(path, length, &count);
        double seconds = Now() - start;
        if (rep < 0)
            continue; // warm-up
        printf("{\"bench\":\"enum\",\"root\":\"%s\",\"rep\":%d,\"seconds\":%.6f,\"files\":%d,"
               "\"folders\":%d}\n",
               Json(root), rep, seconds, count.files, count.folders);
        fflush(stdout);
    }
    return 0;
}

void PrintStack(const char *who, const char *root)
{
    int first = -1, last = -1;
    for (int level = 0; level < MAX_PATH; level++) {
        if (g_run.stackAt[level] == NULL)
            continue;
        if (first < 0)
            first = level;
        last = level;
    }
    long long bytes = first >= 0 ? (long long)(g_run.stackAt[first] - g_run.stackAt[last]) : 0;
    printf("{\"bench\":\"stack\",\"who\":\"%s\",\"root\":\"%s\",\"files\":%d,\"first_level\":%d,"
           "\"last_level\":%d,\"bytes\":%lld,\"bytes_per_level\":%.1f}\n",
           who, Json(root), g_run.files, first, last, bytes,
           last > first ? (double)bytes / (last - first) : 0.0);
    fflush(stdout);
}

int Stack(const char *root)
{
    RunProduct(root, true);
    PrintStack("product", root);
    RunBaseline(root, true);
    PrintStack("baseline", root);
    return 0;
}

// One real shortcut of each kind, written through the shell's own object;
// the tree generator copies their bytes.
HRESULT WriteShortcut(const char *path, const char *target)
{
    IShellLinkA *link = NULL;
    HRESULT result = CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER,
                                      IID_IShellLinkA, (void **)&link);
    if (FAILED(result))
        return result;
    IPersistFile *file = NULL;
    result = link->SetPath(target);
    if (SUCCEEDED(result))
        result = link->QueryInterface(IID_IPersistFile, (void **)&file);
    if (SUCCEEDED(result)) {
        WCHAR wide[MAX_PATH];
        MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH);
        result = file->Save(wide, TRUE);
        file->Release();
    }
    link->Release();
    return result;
}

bool MakeFile(const char *path)
{
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

int Links(const char *folder)
{
    char target[MAX_PATH], gone[MAX_PATH], live[MAX_PATH], dead[MAX_PATH];
    wsprintfA(target, "%s\\target.txt", folder);
    wsprintfA(gone, "%s\\gone.txt", folder);
    wsprintfA(live, "%s\\live.lnk", folder);
    wsprintfA(dead, "%s\\dead.lnk", folder);
    CreateDirectoryA(folder, NULL);
    if (!MakeFile(target) || !MakeFile(gone)) {
        fprintf(stderr, "cannot write under %s\n", folder);
        return 1;
    }
    HRESULT liveResult = WriteShortcut(live, target);
    HRESULT deadResult = WriteShortcut(dead, gone);
    DeleteFileA(gone);
    if (FAILED(liveResult) || FAILED(deadResult)) {
        fprintf(stderr, "writing the shortcuts failed: 0x%08lX 0x%08lX\n",
                (unsigned long)liveResult, (unsigned long)deadResult);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The dialogs come from this program's own resources; the product's
    // code is attached as the loader attaches the DLL.
    DllMain(GetModuleHandleA(NULL), DLL_PROCESS_ATTACH, NULL);
    QueryPerformanceFrequency(&g_frequency);
    CoInitialize(NULL);
    g_hook = SetWindowsHookExA(WH_CBT, CbtProc, NULL, GetCurrentThreadId());

    int status = 2;
    if (argc == 3 && strcmp(argv[1], "links") == 0)
        status = Links(argv[2]);
    else if (argc == 5 && strcmp(argv[1], "walk") == 0)
        status = Walk(argv[2], atoi(argv[3]), argv[4]);
    else if (argc == 4 && strcmp(argv[1], "enum") == 0)
        status = Enum(argv[2], atoi(argv[3]));
    else if (argc == 4 && strcmp(argv[1], "same") == 0)
        status = Same(argv[2], atoi(argv[3]));
    else if (argc == 4 && strcmp(argv[1], "parts") == 0)
        status = Parts(argv[2], atoi(argv[3]));
    else if (argc == 3 && strcmp(argv[1], "stack") == 0)
        status = Stack(argv[2]);
    else
        fprintf(stderr, "usage: qvscanbench links DIR | walk ROOT PAIRS WARM | enum ROOT REPS | "
                        "stack ROOT\n");

    UnhookWindowsHookEx(g_hook);
    CoUninitialize();
    return status;
}

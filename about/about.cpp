// The About box.

#include "about.h"
#include "../base/module.h"
#include "../res/resource.h"
#include "../res/version.h"

// Fills the About box as it opens and keeps its free-space and memory lines current. The dialog
// procedure writes the fixed text, starts a three-second timer and refreshes once itself; each
// tick repeats that refresh until OK or Cancel stops the timer. A refresh reads the system afresh
// and writes straight to the box's controls, so only the timer's id is kept between ticks.
void FormatThousands(unsigned long long value, char *output, char separator)
{
    char digits[32];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // digits[] holds the number from its last digit to its first.

    int at = n + (n - 1) / 3;
    // For 1234567, n is 7 and at is 7 + 2 = 9, so the end goes to output[9] and the loop fills
    // backwards to "1,234,567". The largest 64-bit value needs 27 bytes.
    output[at] = '\0';
    for (int i = 0; i < n; i++) {
        output[--at] = digits[i];
        if (i % 3 == 2 && i + 1 < n)
            output[--at] = separator;
    }
}

unsigned long long FreeKilobytes(DWORD sectorsPerCluster, DWORD bytesPerSector, DWORD freeClusters)
{
    // The cast on the first factor widens both multiplications. Shifting only the finished product
    // loses less than one kilobyte: 1 * 512 * 3 = 1536 gives 1.
    return ((unsigned long long)sectorsPerCluster * bytesPerSector * freeClusters) >> 10;
}

void UpdateSystemStatus(HWND box)
{
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    char directory[MAX_PATH];
    char root[8];
    char number[32];

    // Shown honestly when the current directory cannot be read, rather
    // than whatever the buffer held.
    DWORD length = GetCurrentDirectoryA(MAX_PATH, directory);
    // A result of MAX_PATH or more is the size needed, not the length of a path in the buffer.
    if (length == 0 || length >= MAX_PATH) {
        SetWindowTextA(GetDlgItem(box, IDC_DISKFREE), "Available space: unknown");
    } else {
        wsprintfA(root, "%C:\\", directory[0]);
        GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters);
        FormatThousands(FreeKilobytes(sectorsPerCluster, bytesPerSector, freeClusters), number, ',');
        wsprintfA(directory, "Available space on drive %c: %s KBytes", root[0], number);
        SetWindowTextA(GetDlgItem(box, IDC_DISKFREE), directory);
    }

    MEMORYSTATUS memory;
    memory.dwLength = sizeof(memory);
    GlobalMemoryStatus(&memory);
    wsprintfA(directory, "Memory in use:  %lu%%", memory.dwMemoryLoad);
    SetWindowTextA(GetDlgItem(box, IDC_MEMLOAD), directory);
}

void CALLBACK AboutTimerProc(HWND box, UINT, UINT_PTR, DWORD)
{
    UpdateSystemStatus(box);
}

INT_PTR CALLBACK AboutDlgProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        char text[512];
        wsprintfA(text,
                  PRODUCT_NAME " Shell Extension\nVersion: %d.%02d.%02d - %s - %s\n\n"
                  "Copyright \251 1998 Quorvane Software.\n"
                  "Free to use and to pass on unchanged.\n",
                  VERSION_MAJOR, VERSION_MINOR, VERSION_BUILD, BUILD_DATE, BUILD_TIME);
        SetDlgItemTextA(box, IDC_ABOUTTEXT, text);
        CenterWindow(box, (HWND)lParam);
        // g_aboutTimer: the refresh timer is kept with its box, since each
        // thread's scan can open one.
        SetWindowLongPtrA(box, DWLP_USER, (LONG_PTR)SetTimer(box, IDT_STATUS, 3000, AboutTimerProc));
        // The first tick comes only after 3000 ms, so the two lines are filled here for the box's
        // first showing.
        UpdateSystemStatus(box);
        return TRUE;
    }

    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
        case IDCANCEL:
            KillTimer(box, (UINT_PTR)GetWindowLongPtrA(box, DWLP_USER));
            EndDialog(box, LOWORD(wParam));
            break;
        }
        return TRUE;
    }
    return FALSE;
}

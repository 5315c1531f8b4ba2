// The About box: version, build stamp, and live free-space and memory lines.
#ifndef QUORVANE_ABOUT_H
#define QUORVANE_ABOUT_H

#include <windows.h>

// The compiler's own stamp; the release build pins it through
// SOURCE_DATE_EPOCH, so that two builds of one release are identical.
#define BUILD_DATE __DATE__
#define BUILD_TIME __TIME__

INT_PTR CALLBACK AboutDlgProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam);
void CALLBACK AboutTimerProc(HWND box, UINT message, UINT_PTR timer, DWORD time);
void UpdateSystemStatus(HWND box);
// Whole kilobytes free from the three counts of GetDiskFreeSpaceA; the
// product is formed in 64 bits, since drives pass 4 GB.
unsigned long long FreeKilobytes(DWORD sectorsPerCluster, DWORD bytesPerSector, DWORD freeClusters);
void FormatThousands(unsigned long long value, char *output, char separator);

#endif

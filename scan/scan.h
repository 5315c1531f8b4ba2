// The shortcut scan: the folder walk, the check of one shortcut, the scan
// dialog and window placement.
#ifndef QUORVANE_SCAN_H
#define QUORVANE_SCAN_H

#include <windows.h>
#include <shellapi.h>

#include "../server/threadlocal.h"

// Each scan dialog runs modally on the thread that invoked the command, and
// the shell runs every Explorer window on a thread of its own, so the state
// of a scan belongs to its thread: two scans in two windows never share a
// drop handle or a cancel flag.
extern HDROP g_hDropImage;
extern int g_cancelScanImage;
#define g_hDrop      ThreadLocal(g_hDropImage)
#define g_cancelScan ThreadLocal(g_cancelScanImage)

// Folder walk
UINT ScanSelection(HWND window, HDROP drop);
int ScanFolder(HWND window, const char *folder, int recurse);
int SplitPath(const char *path, char *folder, char *name, char *extension);
void PumpMessages();

// Shortcut check
void CheckShortcut(HWND window, const char *shortcut);
HRESULT GetShortcutTarget(HWND window, const char *shortcut, char *target);
int MessageBoxPrintf(HWND window, UINT style, const char *caption, const char *format, ...);

// Scan dialog
INT_PTR CALLBACK ScanDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
HWND CenterWindow(HWND window, HWND over);

#endif

// A scan's drop handle and cancel flag live in its thread's ScanState (base/module.h).
//
// The shortcut scan: the folder walk, the check of one shortcut and the scan
// dialog.
#ifndef QUORVANE_SCAN_H
#define QUORVANE_SCAN_H

#include "../base/module.h"

// Folder walk
UINT ScanSelection(HWND window, HDROP drop);
int ScanFolder(HWND window, const char *folder, int recurse);
int SplitPath(const char *path, char *folder, char *name, char *extension);
void PumpMessages();
// Whether a folder with this reparse tag is an ordinary folder that the walk
// enters (a cloud-synced one, say) rather than a link, which it passes over.
BOOL IsPlainFolderTag(DWORD tag);

// Shortcut check
void CheckShortcut(HWND window, const char *shortcut);
HRESULT GetShortcutTarget(HWND window, const char *shortcut, char *target);
int MessageBoxPrintf(HWND window, UINT style, const char *caption, const char *format, ...);

// Scan dialog
INT_PTR CALLBACK ScanDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

#endif

// The shortcut scan, as the server and the tests reach it: the scan dialog,
// the walk over the selection or one folder, and the check of one shortcut.
// A scan's drop handle and cancel flag live in its thread's ScanState
// (base/module.h). The room's own files say what each of them promises to
// the others: names.h (the rules on a name), selection.h, entries.h,
// memory.h, identity.h, volume.h and shortcut.h.
#ifndef QUORVANE_SCAN_H
#define QUORVANE_SCAN_H

#include "../base/module.h"

// The scan dialog (scandlg.cpp).
INT_PTR CALLBACK ScanDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// The walk (walk.cpp): every selected folder, or one folder, and depth
// first their subfolders (only when `recurse` is 1). Each shows every file
// it meets, hands every shortcut to the check and dispatches the thread's
// messages after every file. ScanSelection returns the number of items in
// the selection; ScanFolder the number of shortcuts handled, or -1 once
// the walk was cancelled.
UINT ScanSelection(HWND window, HDROP drop);
int ScanFolder(HWND window, const char *folder, int recurse);

// The check of one shortcut (shortcut.cpp): its target read through the
// shell's shortcut object, a missing one searched for by the shell, and a
// box that offers to delete the shortcut when it is still missing.
void CheckShortcut(HWND window, const char *shortcut);
HRESULT GetShortcutTarget(HWND window, const char *shortcut, char *target);
int MessageBoxPrintf(HWND window, UINT style, const char *caption, const char *format, ...);

#endif

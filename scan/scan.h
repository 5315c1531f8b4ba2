// The shortcut scan: the folder walk, the check of one shortcut, the scan
// dialog and window placement.
#ifndef QUORVANE_SCAN_H
#define QUORVANE_SCAN_H

#include <windows.h>
#include <shellapi.h>

// The scan on one thread (see scanstate.cpp). Made by CurrentScan() when
// first needed, which the scan dialog does when it opens: it refuses to
// open without one, so inside a scan the block is always there.
struct ScanState {
    HDROP drop;          // the selection, while the dialog is open
    int cancel;          // set once the walk must stop
    HWND dialog;         // the scan dialog open on this thread
    BOOL closed;         // its closing steps have run
    BOOL comEntered;     // its CoInitialize succeeded and COM is still to be left
    BOOL walking;        // its Start handler is inside the walk
    UINT_PTR aboutTimer; // the refresh timer of the About box over it
};

BOOL AllocScanSlot();
void FreeScanSlot();
// This thread's scan, made when missing; NULL when it cannot be had.
ScanState *CurrentScan();
// Whether this thread has a scan dialog open or a walk running.
BOOL ScanRunning();
// Frees this thread's block, if it has one.
void FreeScanState();

#define g_hDrop      (CurrentScan()->drop)
#define g_cancelScan (CurrentScan()->cancel)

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
HWND CenterWindow(HWND window, HWND over);

#endif

// What the whole module shares: the instance handle, the count of live
// objects, each thread's scan, and the placement of both dialogs. The
// server, the scan and the About box include this; it includes none of them.
#ifndef QUORVANE_MODULE_H
#define QUORVANE_MODULE_H

#include <windows.h>
#include <shellapi.h>

// The DLL's own instance handle, set at process attach; the dialog templates
// are loaded from it.
extern HINSTANCE g_hInstance;

// Live CClassFactory and CShellExtension objects. The shell creates handlers
// on the thread of each Explorer window, so it changes only through
// Interlocked calls.
extern LONG g_objectCount;

// The scan on one thread. The shell runs each Explorer window on a thread
// of its own, and the scan dialog runs modally on the thread that invoked
// the command, so each thread keeps its own drop handle and cancel flag,
// in a block reached through the module's TLS slot. Only the scan dialog's
// opening makes the block; it is freed once that dialog is gone and its
// walk has unwound.
// The roots of volumes found not there during one scan (a disk out of its
// drive, a share that did not answer): every one is kept, each in a block
// of its own, listed in a block that grows by doubling (scan/volume.cpp).
// The memory grows with the roots found absent, never with the files.
struct AbsentRoots {
    char **roots;
    int count;
    int capacity;
};
struct ScanState {
    HDROP drop;          // g_hDrop: the selection, while the dialog is open
    int cancel;          // g_cancelScan: set once the walk must stop
    HWND dialog;         // the scan dialog open on this thread
    BOOL closed;         // its closing steps have run
    BOOL comEntered;     // its CoInitialize succeeded and COM is still to be left
    BOOL walking;        // its Start handler is inside the walk
    AbsentRoots absent;  // each looked at once in this scan; freed with it
};

// The slot, taken at process attach and given back at process detach.
// Without it no scan can be made, and every scan refuses to open.
BOOL AllocScanSlot();
void FreeScanSlot();
// This thread's scan, made when it has none; NULL without a slot or memory.
ScanState *MakeScan();
// This thread's scan, or NULL when it has none. Never makes one.
ScanState *FindScan();
// Whether this thread has a scan dialog open or a walk running.
BOOL ScanRunning();
// Frees this thread's scan, if it has one.
void FreeScan();

// Centres `window` over `over` (the desktop when NULL), kept on the screen.
// Both the scan dialog and the About box place themselves with it.
HWND CenterWindow(HWND window, HWND over);

#endif

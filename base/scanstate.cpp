// Each thread's scan, reached through a TLS slot of the module's own. The
// block is made when a scan dialog opens and freed once that dialog is gone
// and its walk has unwound, so nothing is left behind when the shell unloads
// the DLL between two scans.

#include "module.h"

#include <new>

namespace {

DWORD g_scanSlot = TLS_OUT_OF_INDEXES;

} // namespace

BOOL AllocScanSlot()
{
    if (g_scanSlot == TLS_OUT_OF_INDEXES)
        g_scanSlot = TlsAlloc();
    return g_scanSlot != TLS_OUT_OF_INDEXES;
}

void FreeScanSlot()
{
    if (g_scanSlot == TLS_OUT_OF_INDEXES)
        return;
    FreeScan();
    TlsFree(g_scanSlot);
    g_scanSlot = TLS_OUT_OF_INDEXES;
}

ScanState *MakeScan()
{
    ScanState *scan = FindScan();
    if (scan != NULL || g_scanSlot == TLS_OUT_OF_INDEXES)
        return scan;
    scan = new (std::nothrow) ScanState();
    if (scan != NULL && !TlsSetValue(g_scanSlot, scan)) {
        delete scan;
        scan = NULL;
    }
    return scan;
}

ScanState *FindScan()
{
    if (g_scanSlot == TLS_OUT_OF_INDEXES)
        return NULL;
    return (ScanState *)TlsGetValue(g_scanSlot);
}

BOOL ScanRunning()
{
    const ScanState *scan = FindScan();
    return scan != NULL && (scan->dialog != NULL || scan->walking);
}

void FreeScan()
{
    ScanState *scan = FindScan();
    if (scan == NULL)
        return;
    TlsSetValue(g_scanSlot, NULL);
    for (int i = 0; i < scan->absent.count; i++)
        delete[] scan->absent.roots[i];
    delete[] scan->absent.roots;
    delete scan;
}

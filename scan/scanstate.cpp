// The state of the scan on each thread, reached through a TLS slot of the
// module's own.
//
// The shell runs every Explorer window on a thread of its own, and the scan
// dialog runs modally on the thread that invoked the command, so two
// windows may scan at once: each thread keeps its own drop handle, cancel
// flag and dialog. The block is made when a scan dialog opens and freed
// once that dialog is gone and its walk has unwound, so nothing is left
// behind when the shell unloads the DLL between two scans.

#include "scan.h"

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
    FreeScanState();
    TlsFree(g_scanSlot);
    g_scanSlot = TLS_OUT_OF_INDEXES;
}

ScanState *CurrentScan()
{
    if (g_scanSlot == TLS_OUT_OF_INDEXES)
        return NULL;
    ScanState *scan = (ScanState *)TlsGetValue(g_scanSlot);
    if (scan == NULL) {
        scan = new (std::nothrow) ScanState();
        if (scan != NULL && !TlsSetValue(g_scanSlot, scan)) {
            delete scan;
            scan = NULL;
        }
    }
    return scan;
}

BOOL ScanRunning()
{
    if (g_scanSlot == TLS_OUT_OF_INDEXES)
        return FALSE;
    const ScanState *scan = (const ScanState *)TlsGetValue(g_scanSlot);
    return scan != NULL && (scan->dialog != NULL || scan->walking);
}

void FreeScanState()
{
    if (g_scanSlot == TLS_OUT_OF_INDEXES)
        return;
    delete (ScanState *)TlsGetValue(g_scanSlot);
    TlsSetValue(g_scanSlot, NULL);
}

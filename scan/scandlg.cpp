// The scan dialog: Start runs the walk inside its own handler, Cancel ends
// the dialog and stops a running walk, About opens the About box.

#include "scan.h"
#include "../about/about.h"
#include "../res/resource.h"
#include "../res/version.h"

#include <objbase.h>

namespace {

// COM is left once, and only once no walk is using it: a Cancel or the
// dialog's destruction can arrive inside the shell's search window or a
// warning box, with a shortcut object still in use further up the stack.
void LeaveCom(ScanState *scan)
{
    if (scan->comEntered && !scan->walking) {
        scan->comEntered = FALSE;
        CoUninitialize();
    }
}

// The closing steps without the ending itself. They run once per dialog:
// Cancel arriving inside a walk closes the scan here, and the walk's own
// return then finds it closed and does nothing more. Returns whether they
// ran now.
bool CloseScan(ScanState *scan)
{
    if (scan->closed)
        return false;
    scan->closed = TRUE;
    scan->cancel = 1;
    LeaveCom(scan);
    return true;
}

void EndScan(HWND dialog, ScanState *scan, int id)
{
    if (CloseScan(scan))
        EndDialog(dialog, id);
}

// The block goes once the dialog is gone and no walk is on the stack.
void FinishScan(ScanState *scan)
{
    if (scan->dialog == NULL && !scan->walking)
        FreeScan();
}

} // namespace

INT_PTR CALLBACK ScanDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        // A second scan on a thread whose scan is still open or still
        // walking (the shell's window re-entered through the walk's
        // dispatch) would take over the first one's drop handle and flag:
        // it refuses and touches nothing. The command refuses before it
        // makes a dialog at all; this is for any other caller. EndDialog
        // may enable the owner even when the open scan keeps that same
        // window disabled (Wine's does), so that one is disabled again.
        ScanState *open = ScanRunning() ? FindScan() : NULL;
        ScanState *scan = open == NULL ? MakeScan() : NULL;
        if (scan == NULL) {
            HWND owner = GetWindow(dialog, GW_OWNER);
            EndDialog(dialog, IDCANCEL);
            if (owner != NULL && open != NULL && open->dialog != NULL &&
                owner == GetWindow(open->dialog, GW_OWNER))
                EnableWindow(owner, FALSE);
            return TRUE;
        }
        ZeroMemory(scan, sizeof *scan);
        scan->dialog = dialog;
        scan->drop = (HDROP)lParam;
        scan->cancel = 0;

        CenterWindow(dialog, GetParent(dialog));

        char title[512];
        wsprintfA(title, "%s  %d.%d.%02d", PRODUCT_NAME, VERSION_MAJOR, VERSION_MINOR, VERSION_BUILD);
        SetWindowTextA(dialog, title);
        SetDlgItemTextA(dialog, IDC_STATUS, "Press the Start button to proceed, Cancel to abort...");

        scan->comEntered = SUCCEEDED(CoInitialize(NULL));
        return TRUE;
    }

    case WM_COMMAND: {
        ScanState *scan = FindScan();
        if (scan == NULL || dialog != scan->dialog)
            return TRUE;
        switch (LOWORD(wParam)) {
        case IDOK:
            // The disabled button stops a second press, not a posted
            // command: one arriving during the walk or after the closing
            // steps would walk the selection again inside the dispatch.
            if (scan->walking || scan->closed)
                break;
            EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
            scan->walking = TRUE;
            ScanSelection(dialog, scan->drop);
            scan->walking = FALSE;
            // A walk stopped by a pending WM_QUIT ends as a cancelled one;
            // one stopped by Cancel has closed the scan already, and COM is
            // left now that the walk has unwound.
            EndScan(dialog, scan, scan->cancel ? IDCANCEL : IDOK);
            LeaveCom(scan);
            FinishScan(scan);
            break;
        case IDCANCEL:
            EndScan(dialog, scan, IDCANCEL);
            break;
        case IDC_ABOUTBUTTON:
            DialogBoxParamA(g_hInstance, MAKEINTRESOURCEA(IDD_ABOUT), dialog, AboutDlgProc,
                            (LPARAM)GetParent(dialog));
            break;
        }
        return TRUE;
    }

    case WM_DESTROY:
    case WM_NCDESTROY: {
        // The dialog can go without Cancel or the walk's end: a WM_QUIT
        // ends the modal loop, and destroying the owner destroys the dialog,
        // also from inside the walk's dispatch. The closing steps still run
        // once, so COM is left and a running walk stops after its file.
        // The dialog manager still handles both messages.
        ScanState *scan = FindScan();
        if (scan != NULL && dialog == scan->dialog) {
            CloseScan(scan);
            if (message == WM_NCDESTROY) {
                scan->dialog = NULL;
                scan->drop = NULL;
                FinishScan(scan);
            }
        }
        return FALSE;
    }
    }
    return FALSE;
}

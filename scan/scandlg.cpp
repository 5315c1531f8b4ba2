// The scan dialog: Start runs the walk inside its own handler, Cancel ends
// the dialog and stops a running walk, About opens the About box.

#include "scan.h"
#include "../about/about.h"
#include "../res/resource.h"
#include "../res/version.h"
#include "../server/module.h"

#include <objbase.h>

QV_THREAD_IMAGE HDROP g_hDropImage = NULL;
QV_THREAD_IMAGE int g_cancelScanImage = 0;

namespace {

// The dialog open on this thread, whether its CoInitialize succeeded, and
// whether its Start handler is walking.
QV_THREAD_IMAGE HWND t_scanDialogImage = NULL;
QV_THREAD_IMAGE BOOL t_comEnteredImage = FALSE;
QV_THREAD_IMAGE BOOL t_walkingImage = FALSE;
#define t_scanDialog ThreadLocal(t_scanDialogImage)
#define t_comEntered ThreadLocal(t_comEnteredImage)
#define t_walking    ThreadLocal(t_walkingImage)

// The closing steps without the ending itself. They run once per dialog:
// Cancel arriving inside a walk closes the scan here, and the walk's own
// return then finds the flag set and does nothing more. Returns whether
// they ran now.
bool CloseScan()
{
    if (g_cancelScan)
        return false;
    g_cancelScan = 1;
    if (t_comEntered) {
        t_comEntered = FALSE;
        CoUninitialize();
    }
    return true;
}

void EndScan(HWND dialog, int id)
{
    if (CloseScan())
        EndDialog(dialog, id);
}

} // namespace

INT_PTR CALLBACK ScanDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        // A second scan on a thread whose scan is still open or still
        // walking (the shell's window re-entered through the walk's
        // dispatch) would take over the first one's drop handle and flag:
        // it refuses and touches nothing. EndDialog enables the owner even
        // when it was disabled before, and the open scan keeps that same
        // shell window disabled, so its state is put back.
        if (t_scanDialog != NULL || t_walking) {
            HWND owner = GetWindow(dialog, GW_OWNER);
            BOOL ownerDisabled = owner != NULL && !IsWindowEnabled(owner);
            EndDialog(dialog, IDCANCEL);
            if (ownerDisabled)
                EnableWindow(owner, FALSE);
            return TRUE;
        }
        t_scanDialog = dialog;
        g_hDrop = (HDROP)lParam;
        g_cancelScan = 0;

        CenterWindow(dialog, GetParent(dialog));

        char title[512];
        wsprintfA(title, "%s  %d.%d.%02d", PRODUCT_NAME, VERSION_MAJOR, VERSION_MINOR, VERSION_BUILD);
        SetWindowTextA(dialog, title);
        SetDlgItemTextA(dialog, IDC_STATUS, "Press the Start button to proceed, Cancel to abort...");

        t_comEntered = SUCCEEDED(CoInitialize(NULL));
        return TRUE;
    }

    case WM_COMMAND:
        if (dialog != t_scanDialog)
            return TRUE;
        switch (LOWORD(wParam)) {
        case IDOK:
            // The disabled button stops a second press, not a posted
            // command: one arriving during the walk or after the closing
            // steps would walk the selection again inside the dispatch.
            if (t_walking || g_cancelScan)
                break;
            EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
            t_walking = TRUE;
            ScanSelection(dialog, g_hDrop);
            t_walking = FALSE;
            EndScan(dialog, IDOK);
            break;
        case IDCANCEL:
            EndScan(dialog, IDCANCEL);
            break;
        case IDC_ABOUTBUTTON:
            DialogBoxParamA(g_hInstance, MAKEINTRESOURCEA(IDD_ABOUT), dialog, AboutDlgProc,
                            (LPARAM)GetParent(dialog));
            break;
        }
        return TRUE;

    case WM_DESTROY:
        // The dialog can go without Cancel or the walk's end: a WM_QUIT
        // ends the modal loop, and destroying the owner destroys the dialog,
        // also from inside the walk's dispatch. The closing steps still run
        // once, so COM is left and a running walk stops after its file.
        // The dialog manager still handles the message.
        if (dialog == t_scanDialog) {
            CloseScan();
            t_scanDialog = NULL;
            g_hDrop = NULL;
        }
        return FALSE;
    }
    return FALSE;
}

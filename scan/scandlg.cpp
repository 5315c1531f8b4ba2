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

// The dialog open on this thread, and whether its CoInitialize succeeded.
QV_THREAD_IMAGE HWND t_scanDialogImage = NULL;
QV_THREAD_IMAGE BOOL t_comEnteredImage = FALSE;
#define t_scanDialog ThreadLocal(t_scanDialogImage)
#define t_comEntered ThreadLocal(t_comEnteredImage)

// Runs once per dialog: Cancel arriving inside a walk ends the dialog here,
// and the walk's own return then finds the flag set and does nothing more.
void EndScan(HWND dialog, int id)
{
    if (g_cancelScan)
        return;
    g_cancelScan = 1;
    if (t_comEntered) {
        t_comEntered = FALSE;
        CoUninitialize();
    }
    EndDialog(dialog, id);
}

} // namespace

INT_PTR CALLBACK ScanDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        // A second scan on a thread whose scan is still open (the shell's
        // window re-entered through the walk's dispatch) would take over the
        // first one's drop handle and flag: it refuses and touches nothing.
        if (t_scanDialog != NULL) {
            EndDialog(dialog, IDCANCEL);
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
            EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
            ScanSelection(dialog, g_hDrop);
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
        // Bookkeeping only; the dialog manager still handles the message.
        if (dialog == t_scanDialog) {
            t_scanDialog = NULL;
            g_hDrop = NULL;
        }
        return FALSE;
    }
    return FALSE;
}

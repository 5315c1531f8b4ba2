// The check of one shortcut file: read its target through the shell's
// shortcut object, let the shell look for a moved target, and offer to
// delete the shortcut when the target is still missing.

#include "scan.h"
#include "../res/version.h"

#include <shlobj.h>
#include <stdarg.h>

HRESULT GetShortcutTarget(HWND window, const char *shortcut, char *target)
{
    target[0] = '\0';

    IShellLinkA *link = NULL;
    HRESULT result = CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER,
                                      IID_IShellLinkA, (void **)&link);
    if (FAILED(result))
        return result;

    IPersistFile *file = NULL;
    result = link->QueryInterface(IID_IPersistFile, (void **)&file);
    if (FAILED(result)) {
        link->Release();
        return result;
    }

    WCHAR wide[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, shortcut, -1, wide, MAX_PATH);
    result = file->Load(wide, STGM_READ);
    if (FAILED(result)) {
        file->Release();
        link->Release();
        return result;
    }

    // The shell's object may fill the whole buffer with a cut path and no
    // null (Wine's does, for a target longer than the buffer); the last
    // character is made a null after each GetPath, so that nothing reads
    // past the buffer and the cut path is left out below.
    char path[MAX_PATH] = "";
    WIN32_FIND_DATAA found;
    result = link->GetPath(path, MAX_PATH, &found, SLGP_SHORTPATH);
    path[MAX_PATH - 1] = '\0';

    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        // A bare drive root (or nothing at all) on a removable drive is not
        // searched for: the disk may simply be out of the drive.
        if (lstrlenA(path) > 3 || GetDriveTypeA(path) != DRIVE_REMOVABLE)
            link->Resolve(window, SLR_UPDATE);
        result = link->GetPath(path, MAX_PATH, &found, SLGP_SHORTPATH);
        path[MAX_PATH - 1] = '\0';
    }

    // A path that fills the whole buffer may have been cut short by GetPath,
    // and a cut path never exists: it is left out like an unreadable one,
    // so that a working shortcut is never offered for deletion.
    if (SUCCEEDED(result) && lstrlenA(path) < MAX_PATH - 1)
        lstrcpynA(target, path, MAX_PATH);

    file->Release();
    link->Release();
    return result;
}

void CheckShortcut(HWND window, const char *shortcut)
{
    char target[MAX_PATH];
    GetShortcutTarget(window, shortcut, target);

    if (GetFileAttributesA(target) != INVALID_FILE_ATTRIBUTES)
        return;
    if (GetDriveTypeA(target) == DRIVE_REMOVABLE)
        return;
    if (target[0] == '\0')
        return;

    if (MessageBoxPrintf(window, MB_YESNO | MB_ICONWARNING, PRODUCT_NAME,
                         "Unable to locate :\n%s   \n\nDelete the shortcut :\n%s   ",
                         target, shortcut) == IDYES)
        DeleteFileA(shortcut);
}

int MessageBoxPrintf(HWND window, UINT style, const char *caption, const char *format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    wvsprintfA(text, format, args);
    va_end(args);
    return MessageBoxA(window, text, caption, style);
}

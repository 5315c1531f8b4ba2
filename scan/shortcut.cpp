// The check of one shortcut file: read its target through the shell's
// shortcut object, let the shell look for a moved target, and offer to
// delete the shortcut when the target is still missing.

#include "scan.h"
#include "../res/version.h"

#include <shlobj.h>
#include <stdarg.h>

namespace {

// Where the target that the shortcut object holds stands.
enum TargetState {
    kTargetThere,        // its ANSI path can be read
    kTargetThereWide,    // only its wide form can: the ANSI path names no file
    kTargetMissing,      // neither form can be read
    kTargetUnnamed,      // the ANSI path holds a '?' and no wide form can be had
};

// Whether `path` is a wide form that the object really holds. Wine's
// IShellLinkW gives back the ANSI form it stored, with '?' for what the code
// page lacks, and no file name holds a '?'. A path that fills the buffer may
// have been cut.
bool IsWideForm(const WCHAR *path)
{
    int length = 0;
    for (; path[length] != L'\0'; length++) {
        if (path[length] == L'?')
            return false;
    }
    return length > 0 && length < MAX_PATH - 1;
}

// Reads the target's attributes through its ANSI path, and where they
// cannot be read, through the target's wide forms from the same object: the
// ANSI path of a target whose name the code page cannot hold names another
// file, or none.
TargetState LocateTarget(IShellLinkA *link, const char *path)
{
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
        return kTargetThere;

    bool wideForm = false;
    WCHAR wide[MAX_PATH];

    // The item list keeps the target's names in wide characters, on Windows
    // and under Wine. It is empty (S_FALSE) for a shortcut without a target.
    PIDLIST_ABSOLUTE list = NULL;
    if (SUCCEEDED(link->GetIDList(&list)) && list != NULL) {
        wide[0] = L'\0';
        BOOL converted = SHGetPathFromIDListW(list, wide);
        CoTaskMemFree(list);
        wide[MAX_PATH - 1] = L'\0';
        if (converted && IsWideForm(wide)) {
            if (GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES)
                return kTargetThereWide;
            wideForm = true;
        }
    }

    IShellLinkW *wideLink = NULL;
    if (SUCCEEDED(link->QueryInterface(IID_IShellLinkW, (void **)&wideLink))) {
        WIN32_FIND_DATAW found;
        wide[0] = L'\0';
        HRESULT result = wideLink->GetPath(wide, MAX_PATH, &found, SLGP_SHORTPATH);
        wideLink->Release();
        wide[MAX_PATH - 1] = L'\0';
        if (SUCCEEDED(result) && IsWideForm(wide)) {
            if (GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES)
                return kTargetThereWide;
            wideForm = true;
        }
    }

    if (wideForm)
        return kTargetMissing;
    // A '?' is never the trail byte of a double-byte character, so a plain
    // byte search finds it.
    for (const char *at = path; *at != '\0'; at++) {
        if (*at == '?')
            return kTargetUnnamed;
    }
    return kTargetMissing;
}

// Which file a path names: its volume and its index there, which no other
// file on that volume has while it exists. The file is opened for its
// attributes alone, with all sharing, so that no other program's use of it
// is stopped, and a link at the end of the path is opened itself, not
// followed. False when it cannot be read (the file has gone, or the path
// names a device).
struct FileIdentity {
    DWORD volume;
    DWORD indexHigh;
    DWORD indexLow;
};

bool ReadFileIdentity(const char *path, FileIdentity *identity)
{
    HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                              NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION information;
    BOOL read = GetFileInformationByHandle(file, &information);
    CloseHandle(file);
    if (!read)
        return false;
    identity->volume = information.dwVolumeSerialNumber;
    identity->indexHigh = information.nFileIndexHigh;
    identity->indexLow = information.nFileIndexLow;
    return true;
}

} // namespace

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

    // A target found only through its wide form is there: it is neither
    // searched for nor handed on, as its ANSI path names another file.
    TargetState state = LocateTarget(link, path);
    bool searched = false;
    if (state != kTargetThere && state != kTargetThereWide) {
        // A bare drive root (or nothing at all) on a removable drive is not
        // searched for: the disk may simply be out of the drive.
        if (lstrlenA(path) > 3 || GetDriveTypeA(path) != DRIVE_REMOVABLE)
            link->Resolve(window, SLR_UPDATE);
        result = link->GetPath(path, MAX_PATH, &found, SLGP_SHORTPATH);
        path[MAX_PATH - 1] = '\0';
        searched = true;
    }

    // A path that fills the whole buffer may have been cut short by GetPath,
    // and a cut path never exists: it is left out like an unreadable one,
    // so that a working shortcut is never offered for deletion. So is a path
    // that does not name the target: the target only its wide form finds,
    // and one with a '?' that no wide form can confirm missing.
    if (SUCCEEDED(result) && lstrlenA(path) < MAX_PATH - 1) {
        if (searched)
            state = LocateTarget(link, path);
        if (state == kTargetThere || state == kTargetMissing)
            lstrcpynA(target, path, MAX_PATH);
    }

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
    // A target on a disk, drive or share that is not there now (the disk out,
    // the server off the network) tells nothing of the target: it is judged
    // only while the root of its volume can be read. Looked at last, so that
    // only a shortcut about to be offered can wait on the network.
    if (IsOnAbsentVolume(FindScan(), target))
        return;

    // The box stays up for as long as the user reads it, and the tree may
    // change meanwhile: the file or a folder above it renamed, and another
    // file or a link out of the selection put in its place. So the file that
    // was judged, after Resolve, which may rewrite it, is named by its
    // identity, and Yes deletes only when the path still names that file;
    // otherwise nothing is deleted, and nothing said. DeleteFileA takes the
    // path once more, so a change between the second look and the deletion,
    // a few calls later, still goes unseen: only a deletion through the
    // handle that was looked at would close that, and XP has no documented
    // call for it.
    FileIdentity judged;
    bool known = ReadFileIdentity(shortcut, &judged);
    if (MessageBoxPrintf(window, MB_YESNO | MB_ICONWARNING, PRODUCT_NAME,
                         "Unable to locate :\n%s   \n\nDelete the shortcut :\n%s   ",
                         target, shortcut) == IDYES) {
        FileIdentity now;
        if (known && ReadFileIdentity(shortcut, &now) && now.volume == judged.volume &&
            now.indexHigh == judged.indexHigh && now.indexLow == judged.indexLow)
            DeleteFileA(shortcut);
    }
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

// The check of one shortcut file: read its target through the shell's
// shortcut object, let the shell look for a moved target, and offer to
// delete the shortcut when the target is still missing.

#include "scan.h"
#include "shortcut.h"
#include "volume.h"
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

// What one check learns of the shortcut file itself on the way to its
// verdict.
struct CheckFindings {
    explicit CheckFindings(ShortcutFolder *in) : folder(in), passedOver(false), folderLook(kTheFolderEntered) {}

    ShortcutFolder *folder;     // where the walk found the shortcut, or NULL
    KnownFile loaded;           // the file at the path, known right before Load
    bool passedOver;            // there is nothing to judge: no verdict is given
    FolderLook folderLook;      // what the look before Resolve found, when it found no reason to go on
};

HRESULT Released(IPersistFile *file, IShellLinkA *link, HRESULT result)
{
    file->Release();
    link->Release();
    return result;
}

// Whether the shell may search for the missing target at `path` of the
// shortcut loaded. Its search may keep its window up for as long as the
// user looks at it, look for a look-alike anywhere and point the shortcut
// at it, and rewrite the file it was handed; so it runs only where the
// target's volume is there, and for the very file loaded, a plain file of
// one name in its own folder. Where it may not, the check ends.
bool MaySearch(const char *shortcut, const char *path, CheckFindings *checked)
{
    // A target on a disk, drive or share that is not there now (the disk
    // out, the server off the network) tells nothing of the target itself:
    // nothing is searched for, rewritten or asked about there. The root of
    // a removable drive without its disk cannot be read either.
    if (IsOnAbsentVolume(FindScan(), path)) {
        checked->passedOver = true;
        return false;
    }
    // The file at the path now must be the one loaded, and neither a link
    // nor one of several names of a file, whose update or deletion through
    // this path reaches a file that may lie outside the folders chosen. On
    // Windows the handle opened on the link itself shows its reparse point,
    // and the count of names a hard link; under Wine a file symbolic link
    // reads as a plain file and its handle follows it, so there the object's
    // name, against its folder's, tells where it led.
    if (!checked->loaded.IsPlain() || !checked->loaded.IsAt(shortcut) || !IsAtItsPath(shortcut)) {
        checked->passedOver = true;
        return false;
    }
    // Resolve may rewrite the file it was handed, so the folder is looked at
    // again too; where it is another now, or the look cannot tell, the check
    // ends.
    if (checked->folder != NULL && (checked->folderLook = checked->folder->LookAgain()) != kTheFolderEntered)
        return false;
    return true;
}

HRESULT ReadShortcutTarget(HWND window, const char *shortcut, char *target, CheckFindings *checked)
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

    // The file is known by its identity before it is read: one put at the
    // path later (while the target's volume is asked, which may wait on the
    // network, or while the shell searches) is not the one judged, and is
    // neither searched for, offered nor deleted.
    checked->loaded.Know(shortcut);
    WCHAR wide[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, shortcut, -1, wide, MAX_PATH);
    result = file->Load(wide, STGM_READ);
    if (FAILED(result))
        return Released(file, link, result);

    // The shell's object may fill the whole buffer with a cut path and no
    // null (Wine's does, for a target longer than the buffer); the last
    // character is made a null after each GetPath, so that nothing reads
    // past the buffer and the cut path is left out below.
    char path[MAX_PATH] = "";
    WIN32_FIND_DATAA found;
    result = link->GetPath(path, MAX_PATH, &found, SLGP_SHORTPATH);
    path[MAX_PATH - 1] = '\0';

    // A target on a root this scan found not there is passed over before
    // anything names it: each such call may wait on the network again.
    if (IsOnKnownAbsentVolume(FindScan(), path)) {
        checked->passedOver = true;
        return Released(file, link, result);
    }

    // A target found only through its wide form is there: it is neither
    // searched for nor handed on, as its ANSI path names another file.
    TargetState state = LocateTarget(link, path);
    bool searched = false;
    if (state != kTargetThere && state != kTargetThereWide) {
        if (!MaySearch(shortcut, path, checked))
            return Released(file, link, result);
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
        // After a search the target is looked for again in all its forms,
        // whether or not the path changed: it may have come back meanwhile
        // under a name that only its wide form reaches.
        if (searched)
            state = LocateTarget(link, path);
        if (state == kTargetThere || state == kTargetMissing)
            lstrcpynA(target, path, MAX_PATH);
    }

    return Released(file, link, result);
}

// Whether `path` names a folder, which Load refuses with access denied.
bool NamesAFolder(const char *path)
{
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

HRESULT GetShortcutTarget(HWND window, const char *shortcut, char *target)
{
    CheckFindings checked(NULL);
    return ReadShortcutTarget(window, shortcut, target, &checked);
}

void CheckShortcut(HWND window, const char *shortcut)
{
    CheckShortcutInFolder(window, shortcut, NULL);
}

CheckEnd CheckShortcutInFolder(HWND window, const char *shortcut, ShortcutFolder *folder)
{
    char target[MAX_PATH];
    CheckFindings checked(folder);
    HRESULT read = ReadShortcutTarget(window, shortcut, target, &checked);
    if (checked.folderLook != kTheFolderEntered)
        return checked.folderLook == kFolderReplaced ? kCheckFolderReplaced : kCheckCannotTell;
    if (checked.passedOver)
        return kCheckDone;
    if (read == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || read == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) ||
        (read == E_ACCESSDENIED && NamesAFolder(shortcut)))
        return kCheckNoFile;

    if (GetFileAttributesA(target) != INVALID_FILE_ATTRIBUTES)
        return kCheckDone;
    if (GetDriveTypeA(target) == DRIVE_REMOVABLE)
        return kCheckDone;
    if (target[0] == '\0')
        return kCheckDone;
    // The root was read before the search; the search may have led the
    // target elsewhere, and the volume may have gone while it ran.
    if (IsOnAbsentVolume(FindScan(), target))
        return kCheckDone;

    // The file judged is the file loaded: no box when the path names another
    // file now than before Load, or one that cannot be told apart. And the
    // folder is looked at again, as the box names a path in it. The box
    // stays up for as long as the user reads it, and the tree may change
    // meanwhile, so Yes deletes only when the path still names the file
    // loaded; otherwise nothing is deleted, and nothing said. DeleteFileA
    // takes the path once more, right after that last read, with no call
    // between them: only a deletion through the handle that was looked at
    // would close that gap, and XP has no documented call for it.
    if (!checked.loaded.IsAt(shortcut))
        return kCheckDone;
    FolderLook look = folder != NULL ? folder->LookAgain() : kTheFolderEntered;
    if (look != kTheFolderEntered)
        return look == kFolderReplaced ? kCheckFolderReplaced : kCheckCannotTell;
    // Once each: where the paths of two entries name one shortcut, it is
    // asked about once.
    if (folder != NULL && !folder->RememberFile(checked.loaded.index()))
        return kCheckDone;
    if (MessageBoxPrintf(window, MB_YESNO | MB_ICONWARNING, PRODUCT_NAME,
                         "Unable to locate :\n%s   \n\nDelete the shortcut :\n%s   ",
                         target, shortcut) == IDYES) {
        if (checked.loaded.IsAt(shortcut))
            DeleteFileA(shortcut);
    }
    return kCheckDone;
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

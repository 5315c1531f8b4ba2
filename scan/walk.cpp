// The folder walk: every selected folder and, depth first, its subfolders.

#include "scan.h"
#include "../res/resource.h"

namespace {

// Copies `text` to `dest + at` when the result, with its null, fits in a
// path buffer. Returns the new length, or -1 (and writes nothing) when it
// does not fit.
int AppendPath(char *dest, int at, const char *text)
{
    int length = 0;
    while (text[length] != '\0')
        length++;
    if (at + length > MAX_PATH - 1)
        return -1;
    for (int i = 0; i <= length; i++)
        dest[at + i] = text[i];
    return at + length;
}

// Copies at most MAX_PATH - 1 characters of [from, to) and a null.
void CopyRange(char *dest, const char *from, const char *to)
{
    int i = 0;
    while (from + i < to && i < MAX_PATH - 1) {
        dest[i] = from[i];
        i++;
    }
    dest[i] = '\0';
}

// Whether a name from the ANSI search can stand as one part of a path. The
// ANSI calls hand back a name that the code page cannot hold converted: a
// character it lacks as '?', and look-alikes by best fit as plain ones (a
// fullwidth backslash or solidus as '\' or '/', fullwidth dots as dots,
// the yen sign as '\' on the Japanese code page). No file name holds
// \ / : * ? " < > | or a control character, and a name of dots alone names
// the folder itself or the one above it: the path built from such a name
// names another file, or one outside the folder, never this one.
bool IsUsableName(const char *name)
{
    if (name[0] == '\0')
        return false;
    bool dotsOnly = true;
    for (const char *at = name; *at != '\0';) {
        // CharNextA, so that the trail byte of a double-byte character (a
        // backslash or a bar on the Japanese code page) passes as part of it.
        const char *next = CharNextA(at);
        if (next == at)
            break;
        if (next - at == 1) {
            unsigned char c = (unsigned char)*at;
            if (c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' ||
                c == '"' || c == '<' || c == '>' || c == '|')
                return false;
            if (c != '.')
                dotsOnly = false;
        } else {
            dotsOnly = false;
        }
        at = next;
    }
    return !dotsOnly;
}

// Whether `path`, the ANSI form of a selected item, names that item. The drop
// handle also holds the item in wide characters; the ANSI form converted back
// must give it again, character for character. A name that the code page
// cannot hold comes back with '?' in it or, by best fit, as another name,
// even one that climbs out of the item ("a\..\..\b").
bool NamesTheItem(HDROP drop, UINT index, const char *path)
{
    UINT length = DragQueryFileW(drop, index, NULL, 0);
    if (length == 0 || length > MAX_PATH - 1)
        return false;
    WCHAR wide[MAX_PATH];
    wide[0] = L'\0';
    if (DragQueryFileW(drop, index, wide, MAX_PATH) == 0)
        return false;
    wide[MAX_PATH - 1] = L'\0';
    WCHAR back[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, back, MAX_PATH) == 0)
        return false;
    for (int i = 0; i < MAX_PATH; i++) {
        if (wide[i] != back[i])
            return false;
        if (wide[i] == L'\0')
            return true;
    }
    return false;
}

// A quit seen by the dispatch stops this thread's walk as Cancel does.
void StopScan()
{
    ScanState *scan = FindScan();
    if (scan != NULL)
        scan->cancel = 1;
}

// One folder and, when `recurse` is 1, its subfolders. `cancel` is the
// scan's flag, which the dialog sets while the walk dispatches messages.
int WalkFolder(HWND window, const char *folder, int recurse, const int *cancel)
{
    // One buffer serves as the search pattern, the folder prefix and the
    // full path of each entry: the entry's name goes after the prefix, and
    // a subfolder's walk copies what it needs before the next entry.
    char path[MAX_PATH];
    char extension[MAX_PATH];
    WIN32_FIND_DATAA found;

    int prefix = AppendPath(path, 0, folder);
    if (prefix < 0)
        return 0;
    // CharPrevA, so that a double-byte character whose trail byte is a
    // backslash does not pass for one.
    if (prefix == 0 || *CharPrevA(path, path + prefix) != '\\') {
        prefix = AppendPath(path, prefix, "\\");
        if (prefix < 0)
            return 0;
    }
    if (AppendPath(path, prefix, "*") < 0)
        return 0;

    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    path[prefix] = '\0';

    int count = 0;
    do {
        // An entry whose ANSI name names no file, or another one, is passed
        // over, and so is one whose full path would not fit.
        if (!IsUsableName(found.cFileName))
            continue;
        if (AppendPath(path, prefix, found.cFileName) < 0)
            continue;

        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // Skips "." and "..", and every folder whose name begins with a dot.
            // A folder that is a link (a junction, a symbolic link, a mounted
            // volume) is not followed either: it may lead back up the tree,
            // where two such links double the walk at every level, or out of
            // the selection, to shortcuts the user did not choose. Only the
            // reparse tags known to mark an ordinary folder are walked; Wine
            // reports a symbolic link with no tag at all, which stays out.
            if (recurse == 1 && found.cFileName[0] != '.' &&
                (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
                 IsPlainFolderTag(found.dwReserved0))) {
                int result = WalkFolder(window, path, recurse, cancel);
                if (result == -1) {
                    FindClose(search);
                    return -1;
                }
                count += result;
            }
            continue;
        }

        SetDlgItemTextA(window, IDC_STATUS, path);
        SplitPath(path, NULL, NULL, extension);
        if (lstrcmpiA(extension, "lnk") == 0) {
            CheckShortcut(window, path);
            count++;
        }
        PumpMessages();
        if (*cancel) {
            FindClose(search);
            return -1;
        }
    } while (FindNextFileA(search, &found));

    FindClose(search);
    return count;
}

} // namespace

BOOL IsPlainFolderTag(DWORD tag)
{
    // The cloud-file tags: a folder of a synced tree (Files On-Demand and
    // the other sync providers) that holds real entries, not a way out.
    if ((tag & ~(DWORD)IO_REPARSE_TAG_CLOUD_MASK) == (DWORD)IO_REPARSE_TAG_CLOUD)
        return TRUE;
    switch (tag) {
    case (DWORD)IO_REPARSE_TAG_FILE_PLACEHOLDER: // synced folders before the cloud tags
    case (DWORD)IO_REPARSE_TAG_ONEDRIVE:
    case (DWORD)IO_REPARSE_TAG_STORAGE_SYNC:     // tiered file-share sync
    case (DWORD)IO_REPARSE_TAG_PROJFS:           // projected folders (virtualised trees)
    case (DWORD)IO_REPARSE_TAG_DEDUP:            // deduplicated volumes
    case (DWORD)IO_REPARSE_TAG_HSM:              // storage migrated to slower media
    case (DWORD)IO_REPARSE_TAG_HSM2:
        return TRUE;
    }
    return FALSE;
}

UINT ScanSelection(HWND window, HDROP drop)
{
    UINT count = DragQueryFileA(drop, 0xFFFFFFFF, NULL, 0);
    // The walk runs for this thread's scan, which alone can stop it; a
    // thread without one walks nothing, as a scan that refused to open.
    ScanState *scan = FindScan();
    if (scan == NULL)
        return count;
    for (UINT i = 0; i < count; i++) {
        // An item with no characters is passed over: the shell's drop handle
        // for an empty list still counts one item, and an empty path would
        // make the pattern "\*", the root of the current drive. An item too
        // long for the buffer would come back cut, naming another folder.
        UINT length = DragQueryFileA(drop, i, NULL, 0);
        if (length == 0 || length > MAX_PATH - 1)
            continue;
        char path[MAX_PATH];
        if (DragQueryFileA(drop, i, path, MAX_PATH) == 0)
            continue;
        if (!NamesTheItem(drop, i, path))
            continue;
        if (GetFileAttributesA(path) & FILE_ATTRIBUTE_DIRECTORY) {
            if (WalkFolder(window, path, 1, &scan->cancel) == -1)
                break;
        }
    }
    return count;
}

int ScanFolder(HWND window, const char *folder, int recurse)
{
    ScanState *scan = FindScan();
    if (scan == NULL)
        return -1;
    return WalkFolder(window, folder, recurse, &scan->cancel);
}

int SplitPath(const char *path, char *folder, char *name, char *extension)
{
    const char *lastSlash = NULL;
    const char *lastDot = NULL;
    const char *end = path;
    for (; *end != '\0'; end++) {
        if (*end == '\\')
            lastSlash = end;
        else if (*end == '.')
            lastDot = end;
    }

    const char *nameStart = lastSlash ? lastSlash + 1 : path;

    if (extension) {
        if (lastDot)
            CopyRange(extension, lastDot + 1, end);
        else
            extension[0] = '\0';
    }
    if (name) {
        CopyRange(name, nameStart, end);
        CharLowerA(name);
        if (name[0] != '\0')
            CharUpperBuffA(name, 1);
    }
    if (folder) {
        if (lastSlash)
            CopyRange(folder, path, lastSlash);
        else
            folder[0] = '\0';
    }
    return (int)(end - nameStart) + 1;
}

void PumpMessages()
{
    // A WM_QUIT is the thread's request to end its message loop: the walk
    // stops as on Cancel, and the quit stays in the queue for the loop it is
    // meant for. Walking on would leave every later box to end at once,
    // without a question. One can still be posted after the look (by a
    // hook, or a message sent from another thread and handled inside
    // GetMessageA) and come before a paint or a timer: then GetMessageA
    // takes it, and it is posted again.
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE)) {
        if (msg.message == WM_QUIT) {
            StopScan();
            return;
        }
        if (!GetMessageA(&msg, NULL, 0, 0)) {
            PostQuitMessage((int)msg.wParam);
            StopScan();
            return;
        }
        DispatchMessageA(&msg);
    }
}

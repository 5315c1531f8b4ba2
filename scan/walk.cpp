// The folder walk: every selected folder and, depth first, its subfolders.
// For each entry a folder's search lists, the walk settles how the entry is
// reached (the path built from its long name, or from its short name where
// that one names another entry or none), then enters it as a subfolder or
// shows it as a file, which it hands to the check when it is a shortcut.
// After every file it dispatches the thread's messages and stops once the
// scan is cancelled.
//
// The search lists the folder that the path named when it opened, and goes
// on listing it when that folder is renamed; the paths built from its names
// go wherever the folder's path leads now, a link out of the selection put
// in its place among them. So the walk acts on a path only while its folder
// is still the folder entered, by identity: it looks again (LookAgain)
// before each act that reaches past this folder or changes a file, that is
// before Resolve (which may rewrite the file it was handed), before a
// warning box, and before a subfolder is entered. Those are enough: a file
// that is only shown and read changes nothing, and the box's own time is
// covered by the file's identity, read before Resolve and compared before
// the box and at Yes. Between a look and the call it guards stay a few
// calls, with no message dispatched: the drive-type question and Resolve
// itself (whose search window, while it is up, keeps the path it loaded),
// the box's formatting, and the lookup and search of a subfolder. A swap
// inside them is seen at the next look, and the files listed in between may
// be shown and read. Only calls on a handle of the folder, which XP's ANSI
// path calls do not have, would close that.
//
// A look that cannot tell (nothing could be read, or what was read does not
// tell) is no verdict either way: the act it guards is not done, the walk
// goes on with the next entry, and the next act looks again. In a folder
// that is not confirmed no look can tell, and nothing is acted on; its
// subfolders are walked all the same, as folders that are not confirmed
// either, so that a volume that gives no folder an index is walked whole.

#include "scan.h"
#include "entries.h"
#include "identity.h"
#include "memory.h"
#include "names.h"
#include "selection.h"
#include "shortcut.h"
#include "../res/resource.h"

namespace {

// A quit seen by the dispatch stops this thread's walk as Cancel does.
void StopScan()
{
    ScanState *scan = FindScan();
    if (scan != NULL)
        scan->cancel = 1;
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

// What every level of one walk shares: its window, whether it goes into
// subfolders, the scan's cancel flag (which the dialog sets while the walk
// dispatches messages), and the selection, whose folders the scan walks
// once each on its own, not again as another's subfolder.
struct Walk {
    HWND window;
    int recurse;
    const int *cancel;
    const Selection *selection;
};

// A folder the walk has entered, with what its walk has met there. The
// check of a shortcut found in it asks it its two questions.
class WalkedFolder : public ShortcutFolder {
public:
    explicit WalkedFolder(const char *path) : entered(path) {}
    FolderLook LookAgain() override { return entered.LookAgain(); }
    bool RememberFile(ULONGLONG index) override { return memory.Remember(index); }

    EnteredFolder entered;
    FolderMemory memory;
};

// How the handling of one entry ended.
enum EntryEnd {
    kEntryDone,
    kEntryCancelled,      // Cancel came in the dispatch after a file
    kEntryFolderReplaced, // a look found another folder at the folder's path
};

int WalkFolder(const Walk *walk, WalkedFolder *here, bool *replaced);

// The end of every file: the thread's messages dispatched, then the cancel
// flag tested.
EntryEnd AfterFile(const Walk *walk, CheckEnd end)
{
    PumpMessages();
    if (*walk->cancel)
        return kEntryCancelled;
    return end == kCheckFolderReplaced ? kEntryFolderReplaced : kEntryDone;
}

// The end of a shortcut's file, which the walk counts.
EntryEnd AfterShortcut(const Walk *walk, CheckEnd end, int *count)
{
    (*count)++;
    return AfterFile(walk, end);
}

CheckEnd ShowAndCheck(const Walk *walk, WalkedFolder *here, const char *path)
{
    SetDlgItemTextA(walk->window, IDC_STATUS, path);
    return CheckShortcutInFolder(walk->window, path, here);
}

// The shortcut `listed` through `path`, built from its long name. Where the
// check finds that the path names no file (the name, as the code page
// spells it, names none, or a folder), the shortcut is checked through its
// short name instead, looked up first as any name is, when it is a shortcut
// by its own name. `byItsPath`, when given, gets how the check through the
// long name ended.
CheckEnd CheckByLongName(const Walk *walk, WalkedFolder *here, char *path, int prefix,
                         const WIN32_FIND_DATAA &listed, CheckEnd *byItsPath)
{
    CheckEnd end = ShowAndCheck(walk, here, path);
    if (byItsPath != NULL)
        *byItsPath = end;
    if (end == kCheckNoFile && ReachShortcutByShortName(path, prefix, listed))
        end = ShowAndCheck(walk, here, path);
    return end;
}

// A shortcut whose name, in capitals, the first shortcut `first` of the
// folder had, met after it: a twin, listed under the same ANSI name as an
// entry beside it, of which the path names one at most. It is looked up as
// a folder is, and reached by its short name where its path names another
// entry. The first was checked through its own path, which named the entry
// that path names now, when nothing moved meanwhile (so is the first looked
// up again, where its name is spelt otherwise): where that is not the first
// itself, the first was checked as another entry, and is checked now
// through its short name, which is looked up first as any name is (it was
// counted when it was met). And where it is this one, this one was loaded
// then: it is shown and counted, and not loaded again. (Folders are listed
// sorted on most volumes, and a twin after the shortcut whose name it
// spells; a volume that lists entries in the order they were made may list
// the twin first.) `path` holds the folder prefix and the shortcut's long
// name. Out of line, so that its lookups' buffers are not on every level's
// stack.
__attribute__((noinline)) EntryEnd CheckTwin(const Walk *walk, WalkedFolder *here, char *path, int prefix,
                                             const WIN32_FIND_DATAA &found, int first, int *count)
{
    FolderMemory &memory = here->memory;
    char answered[14];
    bool itself = NamesTheListedEntry(path, found, &answered);
    char firstAnswered[14];
    bool firstNamesThis = itself;
    lstrcpynA(firstAnswered, answered, sizeof firstAnswered);
    if (!SameBytes(memory.NameOf(first), found.cFileName)) {
        firstNamesThis = AppendPath(path, prefix, memory.NameOf(first)) >= 0 &&
                         NamesTheListedEntry(path, found, &firstAnswered);
    }
    if (memory.TakeRecheck(first, firstAnswered) && ReachShortcutByShortName(path, prefix, memory.ShortNameOf(first))) {
        EntryEnd end = AfterFile(walk, ShowAndCheck(walk, here, path));
        if (end != kEntryDone)
            return end;
    }
    if (!itself) {
        if (!ReachShortcutByShortName(path, prefix, found))
            return kEntryDone;
        return AfterShortcut(walk, ShowAndCheck(walk, here, path), count);
    }
    if (AppendPath(path, prefix, found.cFileName) < 0)
        return kEntryDone;
    if (firstNamesThis && memory.Judged(first)) {
        SetDlgItemTextA(walk->window, IDC_STATUS, path);
        return AfterShortcut(walk, kCheckDone, count);
    }
    return AfterShortcut(walk, CheckByLongName(walk, here, path, prefix, found, NULL), count);
}

// A file: shown, and checked when it is a shortcut. A file needs no second
// look, but for a shortcut whose path may name another shortcut beside it
// (CheckTwin). The first shortcut of a name is checked by its long name,
// and where that names no file, through its short name (CheckByLongName).
// A shortcut whose name the code page cannot hold, or which the platform
// reads as a device's, is reached by its short name, and so is only a
// shortcut by its own name (IsShortcutByItsOwnName); other such files are
// passed over, and so is one whose full path would not fit. A name that
// ends in a dot or a blank, which Windows drops, has no extension "lnk", so
// no such path is handed to the check. Out of line, so that its buffers are
// not on every level's stack.
__attribute__((noinline)) EntryEnd HandleFile(const Walk *walk, WalkedFolder *here, char *path, int prefix,
                                              const WIN32_FIND_DATAA &found, int *count)
{
    if (UseOfName(found.cFileName) != kNameWorks) {
        if (!IsShortcutName(found.cFileName) || !ReachShortcutByShortName(path, prefix, found))
            return kEntryDone;
        return AfterShortcut(walk, ShowAndCheck(walk, here, path), count);
    }
    if (AppendPath(path, prefix, found.cFileName) < 0)
        return kEntryDone;
    if (!IsShortcutName(found.cFileName)) {
        SetDlgItemTextA(walk->window, IDC_STATUS, path);
        return AfterFile(walk, kCheckDone);
    }
    bool twin = false;
    int first = here->memory.MeetShortcut(found, &twin);
    if (twin)
        return CheckTwin(walk, here, path, prefix, found, first, count);
    CheckEnd byItsPath = kCheckNoFile;
    CheckEnd end = CheckByLongName(walk, here, path, prefix, found, &byItsPath);
    if (first >= 0)
        here->memory.NoteCheckEnd(first, byItsPath);
    return AfterShortcut(walk, end, count);
}

// The subfolder `found` through `path`, one of its names after the folder
// prefix: walked when the path names that very folder. `tryShortName` is
// set where the path led to no such folder.
EntryEnd WalkSubfolderThrough(const Walk *walk, WalkedFolder *here, const char *path,
                              const WIN32_FIND_DATAA &found, int *count, bool *tryShortName)
{
    // The subfolder's identity is read before the looks: read after them,
    // through a folder or a subfolder swapped meanwhile, it would be an
    // outside folder's, and every look inside would pass there. Read first,
    // a swap before the looks fails them, and one after them fails the
    // subfolder's own first look.
    WalkedFolder sub(path);
    *tryShortName = true;
    if (!sub.entered.Enter())
        return kEntryDone;
    if (here->entered.confirmed()) {
        FolderLook look = here->LookAgain();
        *tryShortName = false;
        if (look == kFolderReplaced)
            return kEntryFolderReplaced;
        // Not entered on the word of a look that cannot tell.
        if (look == kCannotTell)
            return kEntryDone;
    }
    *tryShortName = !NamesTheListedEntry(path, found);
    if (*tryShortName)
        return kEntryDone;
    // Once each: where no name tells two entries apart (a twin without a
    // short name), the folder they both name is walked once.
    const FolderIdentity &identity = sub.entered.identity();
    if (!here->memory.Remember(identity.index) || (walk->selection != NULL && walk->selection->Holds(identity)))
        return kEntryDone;
    sub.entered.Confirm(here->entered.confirmed() && IsKnownIndex(identity.index));
    bool subReplaced = false;
    int result = WalkFolder(walk, &sub, &subReplaced);
    if (result == -1)
        return kEntryCancelled;
    *count += result;
    // Where the subfolder's path came to name another folder, this folder's
    // may have too.
    return subReplaced && here->LookAgain() == kFolderReplaced ? kEntryFolderReplaced : kEntryDone;
}

// A subfolder entry, entered when the walk goes into subfolders, its name
// does not begin with a dot ("." and ".." among them) and it is no link. It
// is entered by its long name when its path, looked up once more, names
// that same folder; else by its short name, on the same terms: a name the
// code page cannot hold, a best-fit twin of another entry, a name whose
// dots or blanks at the end Windows drops, a name read as a device's. One
// whose full path would not fit is passed over, as ever.
EntryEnd EnterSubfolder(const Walk *walk, WalkedFolder *here, char *path, int prefix,
                        const WIN32_FIND_DATAA &found, int *count)
{
    if (walk->recurse != 1 || found.cFileName[0] == '.' || !IsWalkedFolder(found.dwFileAttributes, found.dwReserved0))
        return kEntryDone;
    bool tryShortName = UseOfName(found.cFileName) != kNameWorks;
    if (!tryShortName) {
        if (AppendPath(path, prefix, found.cFileName) < 0)
            return kEntryDone;
        EntryEnd end = WalkSubfolderThrough(walk, here, path, found, count, &tryShortName);
        if (!tryShortName)
            return end;
    }
    if (!IsUsableShortName(found.cAlternateFileName) || AppendPath(path, prefix, found.cAlternateFileName) < 0)
        return kEntryDone;
    return WalkSubfolderThrough(walk, here, path, found, count, &tryShortName);
}

// The search pattern of the folder at `folder` into `path`: the folder's
// path, a backslash unless it ends in one, and "*". Returns the length of
// the folder prefix before the "*", or -1 when the pattern does not fit.
int SearchPattern(const char *folder, char *path)
{
    int prefix = AppendPath(path, 0, folder);
    if (prefix < 0)
        return -1;
    // CharPrevA, so that a double-byte character whose trail byte is a
    // backslash does not pass for one.
    if (prefix == 0 || *CharPrevA(path, path + prefix) != '\\') {
        prefix = AppendPath(path, prefix, "\\");
        if (prefix < 0)
            return -1;
    }
    return AppendPath(path, prefix, "*") < 0 ? -1 : prefix;
}

// One folder and, when the walk's `recurse` is 1, its subfolders.
// `replaced` is set when a look found another folder at the folder's path
// than the one entered: the rest of the folder was passed over, and the
// level above looks at its own folder before it goes on.
int WalkFolder(const Walk *walk, WalkedFolder *here, bool *replaced)
{
    // One buffer serves as the search pattern, the folder prefix and the
    // full path of each entry: the entry's name goes after the prefix, and
    // a subfolder's walk copies what it needs before the next entry.
    char path[MAX_PATH];
    int prefix = SearchPattern(here->entered.path(), path);
    if (prefix < 0)
        return 0;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    path[prefix] = '\0';

    int count = 0;
    EntryEnd end = kEntryDone;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            end = EnterSubfolder(walk, here, path, prefix, found, &count);
        else
            end = HandleFile(walk, here, path, prefix, found, &count);
    } while (end == kEntryDone && FindNextFileA(search, &found));
    FindClose(search);

    if (end == kEntryCancelled)
        return -1;
    *replaced = end == kEntryFolderReplaced;
    return count;
}

// A folder the walk starts from, known by its identity from the start,
// read through `held`, which it closes. One whose identity tells nothing
// apart is walked as a folder that is not confirmed.
int WalkFrom(const Walk *walk, const char *folder, const FolderIdentity &identity, HANDLE held)
{
    WalkedFolder top(folder);
    top.entered.Take(identity, held);
    top.entered.Confirm(IsKnownIndex(identity.index));
    bool replaced = false;
    return WalkFolder(walk, &top, &replaced);
}

} // namespace

UINT ScanSelection(HWND window, HDROP drop)
{
    UINT count = DragQueryFileA(drop, 0xFFFFFFFF, NULL, 0);
    // The walk runs for this thread's scan, which alone can stop it; a
    // thread without one walks nothing, as a scan that refused to open.
    ScanState *scan = FindScan();
    if (scan == NULL)
        return count;
    Selection selection(drop, count);
    Walk walk = { window, 1, &scan->cancel, &selection };
    for (UINT i = 0; i < count; i++) {
        char path[MAX_PATH];
        FolderIdentity identity;
        HANDLE held = INVALID_HANDLE_VALUE;
        if (selection.TakeFolder(i, path, &identity, &held) && WalkFrom(&walk, path, identity, held) == -1)
            break;
    }
    return count;
}

int ScanFolder(HWND window, const char *folder, int recurse)
{
    ScanState *scan = FindScan();
    if (scan == NULL)
        return -1;
    FolderIdentity identity;
    HANDLE held = INVALID_HANDLE_VALUE;
    if (!ReadFolderIdentity(folder, &identity, &held))
        return 0;
    Walk walk = { window, recurse, &scan->cancel, NULL };
    return WalkFrom(&walk, folder, identity, held);
}

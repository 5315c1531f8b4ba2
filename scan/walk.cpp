// The folder walk: every selected folder and, depth first, its subfolders.

#include "scan.h"
#include "../res/resource.h"

#include <new>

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

// Whether `name`, the last part of a path, names one of the DOS devices
// rather than a file. On Windows before 11 the path "folder\NUL.lnk" opens
// the device NUL, in any folder: the device names are CON, PRN, AUX, NUL,
// COM1 to COM9 and LPT1 to LPT9, in any case, with the digits 1 to 3 also
// as the superscripts the platform reads as digits there, and a name counts
// with any extension and with blanks before it. `base` is the length of the
// name before its first dot. Loaded as a shortcut, such a path would read
// from the device: a serial port's read may never return.
bool NamesADevice(const char *name, int base)
{
    while (base > 0 && name[base - 1] == ' ')
        base--;
    // Every device name begins with three ASCII letters, which are single
    // characters in any code page, and the first byte is never a trail byte.
    if (base < 3)
        return false;
    char head[3];
    for (int i = 0; i < 3; i++)
        head[i] = (char)(name[i] | 0x20);
    bool numbered = (head[0] == 'c' && head[1] == 'o' && head[2] == 'm') ||
                    (head[0] == 'l' && head[1] == 'p' && head[2] == 't');
    if (base == 3) {
        return (head[0] == 'c' && head[1] == 'o' && head[2] == 'n') ||
               (head[0] == 'p' && head[1] == 'r' && head[2] == 'n') ||
               (head[0] == 'a' && head[1] == 'u' && head[2] == 'x') ||
               (head[0] == 'n' && head[1] == 'u' && head[2] == 'l');
    }
    // One more character, a digit. The platform reads the path in wide
    // characters, where a superscript (one byte in the code page, or two in
    // a double-byte one) is U+00B9, U+00B2 or U+00B3.
    if (!numbered || base > 5)
        return false;
    WCHAR digit[2];
    if (MultiByteToWideChar(CP_ACP, 0, name + 3, base - 3, digit, 2) != 1)
        return false;
    return (digit[0] >= L'1' && digit[0] <= L'9') || digit[0] == 0x00B9 || digit[0] == 0x00B2 ||
           digit[0] == 0x00B3;
}

// What a name from the ANSI search is as one part of a path. The ANSI calls
// hand back a name that the code page cannot hold converted: a character it
// lacks as '?', and look-alikes by best fit as plain ones (a fullwidth
// backslash or solidus as '\' or '/', fullwidth dots as dots, the yen sign
// as '\' on the Japanese code page). No file name holds \ / : * ? " < > |
// or a control character, and a name of dots alone names the folder itself
// or the one above it: the path built from such a name names another file,
// or one outside the folder, never this one; the entry is reached, if at
// all, by its short name. So is an entry whose name, as the code page
// spells it, the platform reads as a device's: the path built from it opens
// the device (ＮＵＬ.lnk, with fullwidth letters, is spelt NUL.lnk), the one
// built from its short name opens the entry.
enum NameUse {
    kNameWorks,
    kNameIsLost,    // converted beyond use
    kNameIsADevice,
};

NameUse UseOfName(const char *name)
{
    if (name[0] == '\0')
        return kNameIsLost;
    bool dotsOnly = true;
    int base = -1;
    const char *at = name;
    while (*at != '\0') {
        // CharNextA, so that the trail byte of a double-byte character (a
        // backslash or a bar on the Japanese code page) passes as part of it.
        const char *next = CharNextA(at);
        if (next == at)
            break;
        if (next - at == 1) {
            unsigned char c = (unsigned char)*at;
            if (c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' ||
                c == '"' || c == '<' || c == '>' || c == '|')
                return kNameIsLost;
            if (c != '.')
                dotsOnly = false;
            else if (base < 0)
                base = (int)(at - name);
        } else {
            dotsOnly = false;
        }
        at = next;
    }
    if (dotsOnly)
        return kNameIsLost;
    return NamesADevice(name, base >= 0 ? base : (int)(at - name)) ? kNameIsADevice : kNameWorks;
}

// Whether the search gave the entry a short name the walk may use in its
// place. The platform makes short names of 8.3 characters that are never a
// device's nor end in a dot or a blank, but a volume written elsewhere (a
// FAT disk made on another system) holds whatever its maker wrote there:
// the short name is held to the rules of any name, and to those two.
bool HasUsableShortName(const WIN32_FIND_DATAA &found)
{
    const char *name = found.cAlternateFileName;
    if (name[0] == '\0' || UseOfName(name) != kNameWorks)
        return false;
    const char *last = name;
    for (const char *at = name; *at != '\0';) {
        const char *next = CharNextA(at);
        if (next == at)
            break;
        last = at;
        at = next;
    }
    return *last != '.' && *last != ' ';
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

// Whether the walk enters a folder with these attributes and this reparse
// tag. A folder that is a link (a junction, a symbolic link, a mounted
// volume) is not followed: it may lead back up the tree, where two such
// links double the walk at every level, or out of the selection, to
// shortcuts the user did not choose. Only the reparse tags known to mark an
// ordinary folder are walked; Wine reports a symbolic link with no tag at
// all, which stays out.
bool IsWalkedFolder(DWORD attributes, DWORD tag)
{
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) || IsPlainFolderTag(tag));
}

// Makes room for `more` items after the `count` in `items`, a list in room
// for `capacity`, which grows by doubling from `first`. False, with the list
// as it was, without the memory for it.
template <typename T> bool RoomForMore(T *&items, int count, int more, int &capacity, int first)
{
    if (count + more <= capacity)
        return true;
    int grown = capacity == 0 ? first : capacity;
    while (grown < count + more) {
        if (grown > 0x3FFFFFFF / (int)sizeof(T))
            return false;
        grown *= 2;
    }
    T *larger = new (std::nothrow) T[grown];
    if (larger == NULL)
        return false;
    for (int i = 0; i < count; i++)
        larger[i] = items[i];
    delete[] items;
    items = larger;
    capacity = grown;
    return true;
}

// The entry a path names: the search for a name without a wildcard.
bool LookUp(const char *path, WIN32_FIND_DATAA *named)
{
    HANDLE search = FindFirstFileA(path, named);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return true;
}

// Whether what a lookup answered is the entry `listed`.
bool NamesTheEntry(const WIN32_FIND_DATAA &named, const WIN32_FIND_DATAA &listed)
{
    if (listed.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!IsWalkedFolder(named.dwFileAttributes, named.dwReserved0))
            return false;
    } else if (named.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        return false;
    }
    return SameBytes(named.cFileName, listed.cFileName) &&
           SameBytes(named.cAlternateFileName, listed.cAlternateFileName);
}

// Whether `path`, built from the folder prefix and a name of the entry
// `listed` that the search gave (its long name, or its short name), names
// that very entry. What the search listed and what its path names need not
// be one entry: the ANSI name of an entry that the code page cannot hold may
// spell, by best fit, another entry beside it (a fullwidth letter as the
// plain one, a letter the code page lacks as the plain letter: U+0142 as
// "l"), and Windows drops the dots and blanks at the end of a path, so that
// "data." and "data " name "data". That other entry may be a link out of
// the selection. So the path itself is looked up: the search for a name
// without a wildcard gives the entry the path names, which must come back
// under the same name and the same short name (or none) as the one listed.
// A folder must be one the walk enters. Kept out of line, so that its find
// data takes stack only during the lookup, not at every level of the walk.
__attribute__((noinline)) bool NamesTheListedEntry(const char *path, const WIN32_FIND_DATAA &listed)
{
    WIN32_FIND_DATAA named;
    return LookUp(path, &named) && NamesTheEntry(named, listed);
}

// The same lookup for a shortcut that shares its name with an earlier one
// (CheckTwin), which also gives back the short name of the entry the path
// names (empty when it names none, or names an entry without one). Out of
// line for the same reason.
__attribute__((noinline)) bool NamesTheListedTwin(const char *path, const WIN32_FIND_DATAA &listed,
                                                  char (&answeredShortName)[14])
{
    WIN32_FIND_DATAA named;
    answeredShortName[0] = '\0';
    if (!LookUp(path, &named))
        return false;
    lstrcpynA(answeredShortName, named.cAlternateFileName, sizeof answeredShortName);
    return NamesTheEntry(named, listed);
}

// Whether a name of an entry, as the search spelled it, ends in the
// extension "lnk". Every shortcut's does; but the ANSI spelling of a name the
// code page cannot hold may end so when the name itself does not (a
// fullwidth dot or fullwidth letters spelt as plain ones).
bool IsShortcutName(const char *name)
{
    char extension[MAX_PATH];
    SplitPath(name, NULL, NULL, extension);
    return lstrcmpiA(extension, "lnk") == 0;
}

// Whether the entry that `path`, built from its short name `shortName`,
// names is a shortcut by its own name: the characters after the last dot of
// its long name are the letters lnk, in any case. Neither the ANSI spelling
// of that name nor the short name tells it (report．lnk, with a fullwidth
// dot, is spelt report.lnk; a short name keeps three letters of any
// extension, LNK for .lnkx); the wide search for the path gives the name
// itself, for the entry with that short name. Kept out of line, so that its
// find data takes stack only during the lookup.
__attribute__((noinline)) bool IsShortcutByItsOwnName(const char *path, const char *shortName)
{
    WCHAR wide[MAX_PATH];
    WCHAR wideShort[14];
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH) == 0 ||
        MultiByteToWideChar(CP_ACP, 0, shortName, -1, wideShort, 14) == 0)
        return false;
    WIN32_FIND_DATAW named;
    HANDLE search = FindFirstFileW(wide, &named);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    named.cFileName[MAX_PATH - 1] = L'\0';
    named.cAlternateFileName[13] = L'\0';
    if (named.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return false;
    for (int i = 0;; i++) {
        if (named.cAlternateFileName[i] != wideShort[i])
            return false;
        if (wideShort[i] == L'\0')
            break;
    }
    const WCHAR *dot = NULL;
    for (const WCHAR *at = named.cFileName; *at != L'\0'; at++) {
        if (*at == L'.')
            dot = at;
    }
    return dot != NULL && (dot[1] | 0x20) == L'l' && (dot[2] | 0x20) == L'n' && (dot[3] | 0x20) == L'k' &&
           dot[4] == L'\0';
}

// The shortcuts of one folder checked through their long names without a
// lookup, each the first of its name there: the name as the code page
// spells it, its short name (if any), and how that check ended. Names are
// compared in capitals, as the platform reads a path: a later shortcut of
// the same name is a twin of the first, or the first of it. The hash of the
// capitals passes over the names that differ; the names themselves tell the
// rest (1 in 4 billion pairs of names share a hash, and so about 5 % of
// folders of 20,000 shortcuts hold such a pair). About 30 bytes a shortcut,
// freed with the folder's walk.
class NamedInFolder {
public:
    NamedInFolder() : m_names(NULL), m_count(0), m_capacity(0), m_text(NULL), m_used(0), m_room(0) {}
    ~NamedInFolder()
    {
        delete[] m_names;
        delete[] m_text;
    }

    // The first shortcut met of the name `name`, or -1 for none.
    __attribute__((noinline)) int Find(const char *name)
    {
        char capitals[MAX_PATH];
        m_last = Capitals(name, capitals);
        for (int i = 0; i < m_count; i++) {
            if (m_names[i].hash != m_last)
                continue;
            char other[MAX_PATH];
            Capitals(m_text + m_names[i].name, other);
            if (SameBytes(other, capitals))
                return i;
        }
        return -1;
    }
    // Remembers `found`, of the name last looked for, as the first of its
    // name. Returns its number, or -1 without the memory for it: then every
    // shortcut of that name counts as the first.
    int Add(const WIN32_FIND_DATAA &found)
    {
        int length = lstrlenA(found.cFileName);
        if (!RoomForMore(m_names, m_count, 1, m_capacity, 8) || !RoomForMore(m_text, m_used, length + 1, m_room, 256))
            return -1;
        Named &entry = m_names[m_count];
        entry.hash = m_last;
        entry.name = m_used;
        entry.rescued = false;
        entry.end = kCheckNoFile;
        lstrcpynA(entry.shortName, found.cAlternateFileName, sizeof entry.shortName);
        lstrcpynA(m_text + m_used, found.cFileName, length + 1);
        m_used += length + 1;
        return m_count++;
    }
    const char *NameOf(int i) const { return m_text + m_names[i].name; }
    const char *ShortNameOf(int i) const { return m_names[i].shortName; }
    // How the check through its long name ended.
    void Checked(int i, CheckEnd end) { m_names[i].end = end; }
    // Whether that check came to a verdict on the file its path named then.
    bool Judged(int i) const { return m_names[i].end == kCheckDone; }

    // Whether the first shortcut `i` of a name was checked as another entry,
    // and is to be checked again through its short name: its check loaded a
    // file, and the lookup of its path now answers an entry with the short
    // name `answered` (empty: none, or nothing answered), which is not that
    // shortcut. Each such shortcut is checked again once.
    bool Rescue(int i, const char *answered)
    {
        Named &entry = m_names[i];
        if (entry.rescued || entry.shortName[0] == '\0' || entry.end == kCheckNoFile)
            return false;
        if (answered[0] != '\0' && SameBytes(answered, entry.shortName))
            return false;
        entry.rescued = true;
        return true;
    }

private:
    struct Named {
        ULONG hash;
        int name;      // where its name starts in m_text
        CheckEnd end;
        bool rescued;
        char shortName[14];
    };
    // `name` in capitals into `capitals`, and their FNV-1a hash.
    static ULONG Capitals(const char *name, char (&capitals)[MAX_PATH])
    {
        lstrcpynA(capitals, name, MAX_PATH);
        CharUpperBuffA(capitals, (DWORD)lstrlenA(capitals));
        ULONG hash = 2166136261u;
        for (const char *at = capitals; *at != '\0'; at++) {
            hash ^= (unsigned char)*at;
            hash *= 16777619u;
        }
        return hash;
    }
    NamedInFolder(const NamedInFolder &);
    NamedInFolder &operator=(const NamedInFolder &);
    Named *m_names;
    int m_count;
    int m_capacity;
    char *m_text;
    int m_used;
    int m_room;
    ULONG m_last;
};

// How the handling of one file ended.
enum FileEnd {
    kFileDone,
    kFileCancelled, // Cancel came in the dispatch after it
    kFileMoved,     // its check found another folder at the folder's path
};

// A quit seen by the dispatch stops this thread's walk as Cancel does.
void StopScan()
{
    ScanState *scan = FindScan();
    if (scan != NULL)
        scan->cancel = 1;
}

// What every level of one walk shares: its window, whether it goes into
// subfolders, the scan's cancel flag (which the dialog sets while the walk
// dispatches messages), and the identities of the selected folders, each of
// which the scan walks once on its own, not again as another's subfolder.
struct Walk {
    HWND window;
    int recurse;
    const int *cancel;
    const FolderIdentity *selected;
    UINT selectedCount;
};

bool IsSelected(const Walk *walk, const FolderIdentity &folder)
{
    for (UINT i = 0; i < walk->selectedCount; i++) {
        if (SameFolder(walk->selected[i], folder))
            return true;
    }
    return false;
}

// The end of every file: the thread's messages dispatched, then the cancel
// flag tested.
FileEnd EndOfFile(const Walk *walk, CheckEnd end)
{
    PumpMessages();
    if (*walk->cancel)
        return kFileCancelled;
    return end == kCheckFolderMoved ? kFileMoved : kFileDone;
}

// Shows the file at `path`, checks it when it is a shortcut, and dispatches
// the thread's messages, as after every file; `count`, when given, counts
// the shortcut. `listed`, when given, is the entry whose long name the path
// was built from: where the check finds that the path names no file (the
// name, as the code page spells it, names none, or a folder), the entry is
// checked through its short name instead, looked up first as any name is,
// when it is a shortcut by its own name. `byItsPath`, when given, gets how
// the check through `path` itself ended. `path` serves as the buffer, after
// `prefix` characters.
FileEnd CheckFile(const Walk *walk, WalkedFolder *here, char *path, bool shortcut,
                  const WIN32_FIND_DATAA *listed, int prefix, int *count, CheckEnd *byItsPath)
{
    SetDlgItemTextA(walk->window, IDC_STATUS, path);
    CheckEnd end = kCheckDone;
    if (shortcut) {
        end = CheckShortcutInFolder(walk->window, path, here);
        if (byItsPath != NULL)
            *byItsPath = end;
        if (end == kCheckNoFile && listed != NULL && HasUsableShortName(*listed) &&
            AppendPath(path, prefix, listed->cAlternateFileName) >= 0 && NamesTheListedEntry(path, *listed) &&
            IsShortcutByItsOwnName(path, listed->cAlternateFileName)) {
            SetDlgItemTextA(walk->window, IDC_STATUS, path);
            end = CheckShortcutInFolder(walk->window, path, here);
        }
        if (count != NULL)
            (*count)++;
    }
    return EndOfFile(walk, end);
}

// The first shortcut of a name in the folder, which was checked through its
// long name as another entry, checked now through its short name, which is
// looked up first as any name is: it must answer the entry with that short
// name, a shortcut by its own name. It was counted when it was met.
__attribute__((noinline)) FileEnd CheckFileAgain(const Walk *walk, WalkedFolder *here, char *path, int prefix,
                                                 const char *shortName)
{
    WIN32_FIND_DATAA named;
    if (shortName[0] == '\0' || AppendPath(path, prefix, shortName) < 0 || !LookUp(path, &named) ||
        (named.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !SameBytes(named.cAlternateFileName, shortName) ||
        !HasUsableShortName(named) || !IsShortcutByItsOwnName(path, shortName))
        return kFileDone;
    return CheckFile(walk, here, path, true, NULL, prefix, NULL, NULL);
}

// A shortcut whose name, in capitals, the first shortcut `first` of the
// folder had, met after it: a twin, listed under the same ANSI name as an
// entry beside it, of which the path names one at most. It is looked up as
// a folder is, and reached by its short name where its path names another
// entry. The first was checked through its own path, which named the entry
// that path names now, when nothing moved meanwhile (so is the first looked
// up again, where its name is spelt otherwise): where that is not the first
// itself, the first was checked as another entry, and is checked now
// through its short name. And where it is this one, this one was loaded
// then: it is shown and counted, and not loaded again. (Folders are listed
// sorted on most volumes, and a twin after the shortcut whose name it spells;
// a volume that lists entries in the order they were made may list the twin
// first.) `path` holds the folder prefix and the shortcut's long name. Out
// of line, so that its lookups' buffers are not on every level's stack.
__attribute__((noinline)) FileEnd CheckTwin(const Walk *walk, WalkedFolder *here, char *path, int prefix,
                                            const WIN32_FIND_DATAA &found, NamedInFolder &named, int first,
                                            int *count)
{
    char answered[14];
    bool itself = NamesTheListedTwin(path, found, answered);
    char firstAnswered[14];
    bool firstNamesThis = itself;
    lstrcpynA(firstAnswered, answered, sizeof firstAnswered);
    if (!SameBytes(named.NameOf(first), found.cFileName)) {
        firstNamesThis = AppendPath(path, prefix, named.NameOf(first)) >= 0 &&
                         NamesTheListedTwin(path, found, firstAnswered);
    }
    if (named.Rescue(first, firstAnswered)) {
        FileEnd end = CheckFileAgain(walk, here, path, prefix, named.ShortNameOf(first));
        if (end != kFileDone)
            return end;
    }
    if (!itself) {
        if (!HasUsableShortName(found) || AppendPath(path, prefix, found.cAlternateFileName) < 0 ||
            !NamesTheListedEntry(path, found) || !IsShortcutByItsOwnName(path, found.cAlternateFileName))
            return kFileDone;
        return CheckFile(walk, here, path, true, NULL, prefix, count, NULL);
    }
    if (AppendPath(path, prefix, found.cFileName) < 0)
        return kFileDone;
    if (firstNamesThis && named.Judged(first)) {
        SetDlgItemTextA(walk->window, IDC_STATUS, path);
        (*count)++;
        return EndOfFile(walk, kCheckDone);
    }
    return CheckFile(walk, here, path, true, &found, prefix, count, NULL);
}

// One folder and, when the walk's `recurse` is 1, its subfolders.
// `moved` is set when a look found another folder at the folder's path
// than the one entered: the rest of the folder was passed over, and the
// level above looks at its own folder before it goes on.
//
// The search lists the folder that the path named when it opened, and goes
// on listing it when that folder is renamed; the paths built from its names
// go wherever the folder's path leads now, a link out of the selection put
// in its place among them. So the walk acts on a path only while its folder
// is still the folder entered, by identity: it looks again before each act
// that reaches past this folder or changes a file, that is before Resolve
// (which may rewrite the file it was handed), before a warning box, and
// before a subfolder is entered. Those are enough: a file that is only shown
// and read changes nothing, and the box's own time is covered by the file's
// identity, read before Resolve and compared before the box and at Yes.
// Between a look and the call it guards stay a few calls, with no message
// dispatched: the drive-type question and Resolve itself (whose search
// window, while it is up, keeps the path it loaded), the box's formatting,
// and the lookup and search of a subfolder. A swap inside them is seen at the
// next look, and the files listed in between may be shown and read. Only
// calls on a handle of the folder, which XP's ANSI path calls do not have,
// would close that.
//
// A look that cannot tell (nothing could be read, or what was read does not
// tell) is no verdict either way: the act it guards is not done, the walk
// goes on with the next entry, and the next act looks again. In a folder
// that is not confirmed no look can tell, and nothing is acted on; its
// subfolders are walked all the same, as folders that are not confirmed
// either, so that a volume that gives no folder an index is walked whole.
int WalkFolder(const Walk *walk, WalkedFolder *here, bool *moved)
{
    // One buffer serves as the search pattern, the folder prefix and the
    // full path of each entry: the entry's name goes after the prefix, and
    // a subfolder's walk copies what it needs before the next entry.
    char path[MAX_PATH];
    WIN32_FIND_DATAA found;

    int prefix = AppendPath(path, 0, here->path);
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

    SeenInFolder seen;
    here->seen = &seen;
    NamedInFolder named;
    int count = 0;
    do {
        NameUse use = UseOfName(found.cFileName);

        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // Skips "." and "..", every folder whose name begins with a dot,
            // and links.
            if (walk->recurse != 1 || found.cFileName[0] == '.' ||
                !IsWalkedFolder(found.dwFileAttributes, found.dwReserved0))
                continue;
            // A folder is entered by its long name when its path, looked up
            // once more, names that same folder; else by its short name, on
            // the same terms: a name the code page cannot hold, a best-fit
            // twin of another entry, a name whose dots or blanks at the end
            // Windows drops, a name read as a device's. One whose full path
            // would not fit is passed over, as ever.
            if (use == kNameWorks && AppendPath(path, prefix, found.cFileName) < 0)
                continue;
            bool gone = false;
            for (int byShortName = use == kNameWorks ? 0 : 1; byShortName < 2 && !gone; byShortName++) {
                if (byShortName == 1 && (!HasUsableShortName(found) ||
                                         AppendPath(path, prefix, found.cAlternateFileName) < 0))
                    break;
                // The subfolder's identity is read before the looks: read
                // after them, through a folder or a subfolder swapped
                // meanwhile, it would be an outside folder's, and every look
                // inside would pass there. Read first, a swap before the
                // looks fails them, and one after them fails the
                // subfolder's own first look.
                WalkedFolder sub(path);
                if (!ReadFolderIdentity(path, &sub.identity, &sub.held))
                    continue;
                if (here->confirmed) {
                    FolderLook look = LookAtFolder(here);
                    if (look == kAnotherFolder) {
                        gone = true;
                        break;
                    }
                    // Not entered on the word of a look that cannot tell.
                    if (look == kCannotTell)
                        break;
                }
                if (!NamesTheListedEntry(path, found))
                    continue;
                // Once each: where no name tells two entries apart (a twin
                // without a short name), the folder they both name is walked
                // once.
                if (!seen.FirstMeeting(sub.identity.index) || IsSelected(walk, sub.identity))
                    break;
                sub.confirmed = here->confirmed && IsKnownIndex(sub.identity.index);
                bool subMoved = false;
                int result = WalkFolder(walk, &sub, &subMoved);
                if (result == -1) {
                    FindClose(search);
                    return -1;
                }
                count += result;
                gone = subMoved && LookAtFolder(here) == kAnotherFolder;
                break;
            }
            if (gone) {
                *moved = true;
                break;
            }
            continue;
        }

        // A file needs no second look, but for a shortcut whose path may name
        // another shortcut beside it (CheckTwin). The first shortcut of a name
        // is checked by its long name, and where that names no file, through
        // its short name (CheckFile). A shortcut whose name the code page
        // cannot hold, or which the platform reads as a device's, is reached
        // by its short name, and so is only a shortcut by its own name
        // (IsShortcutByItsOwnName); other such files are passed over, and so
        // is one whose full path would not fit. A name that ends in a dot or
        // a blank, which Windows drops, has no extension "lnk", so no such
        // path is handed to the check.
        FileEnd end = kFileDone;
        if (use == kNameWorks) {
            if (AppendPath(path, prefix, found.cFileName) < 0)
                continue;
            if (!IsShortcutName(found.cFileName)) {
                end = CheckFile(walk, here, path, false, NULL, prefix, &count, NULL);
            } else {
                int first = named.Find(found.cFileName);
                if (first >= 0) {
                    end = CheckTwin(walk, here, path, prefix, found, named, first, &count);
                } else {
                    first = named.Add(found);
                    CheckEnd byItsPath = kCheckNoFile;
                    end = CheckFile(walk, here, path, true, &found, prefix, &count, &byItsPath);
                    if (first >= 0)
                        named.Checked(first, byItsPath);
                }
            }
        } else {
            if (!IsShortcutName(found.cFileName) || !HasUsableShortName(found) ||
                AppendPath(path, prefix, found.cAlternateFileName) < 0 || !NamesTheListedEntry(path, found) ||
                !IsShortcutByItsOwnName(path, found.cAlternateFileName))
                continue;
            end = CheckFile(walk, here, path, true, NULL, prefix, &count, NULL);
        }
        if (end == kFileCancelled) {
            FindClose(search);
            return -1;
        }
        if (end == kFileMoved) {
            *moved = true;
            break;
        }
    } while (FindNextFileA(search, &found));

    FindClose(search);
    return count;
}

// A folder the walk starts from, known by its identity from the start,
// read through `held`, which it closes. One whose identity tells nothing
// apart is walked as a folder that is not confirmed.
int WalkFrom(const Walk *walk, const char *folder, const FolderIdentity &identity, HANDLE held)
{
    WalkedFolder top(folder);
    top.identity = identity;
    top.held = held;
    top.confirmed = IsKnownIndex(identity.index);
    bool moved = false;
    return WalkFolder(walk, &top, &moved);
}

// Whether a part of `path` before its last ends in a dot. When Windows reads
// a path it drops a dot at the end of any part (C:\ix.\y names C:\ix\y), and
// the wide form, which ends the same, cannot show it. A part of dots alone,
// which stays or climbs, is caught the same way.
bool HasInnerPartEndingInADot(const char *path)
{
    for (const char *at = path; *at != '\0';) {
        const char *next = CharNextA(at);
        if (next == at)
            break;
        if (*next == '\\' && next - at == 1 && *at == '.')
            return true;
        at = next;
    }
    return false;
}

// Whether `path` names what it spells. Windows drops the dots and blanks at
// the end of a path, and a dot at the end of any folder's name in it and in
// the paths built from it: an item spelt so is judged, and may be walked, as
// another folder, "data" for "data.", "C:\ix\y" for "C:\ix.\y". (No trail
// byte of a double-byte character is a dot or a blank.)
bool ReadsAsItIsSpelt(const char *path)
{
    int length = lstrlenA(path);
    return length > 0 && path[length - 1] != '.' && path[length - 1] != ' ' &&
           !HasInnerPartEndingInADot(path);
}

// Whether the part [from, to) of a wide path comes back from the code page
// as it is, and Windows reads it so: no dot at its end, nor a blank at the
// end of the path's last part.
bool PartReadsInTheCodePage(const WCHAR *from, const WCHAR *to, bool last)
{
    int length = (int)(to - from);
    if (length == 0 || to[-1] == L'.' || (last && to[-1] == L' '))
        return false;
    char ansi[MAX_PATH];
    BOOL lossy = FALSE;
    int bytes = WideCharToMultiByte(CP_ACP, 0, from, length, ansi, MAX_PATH, NULL, &lossy);
    WCHAR back[MAX_PATH];
    if (bytes == 0 || lossy || MultiByteToWideChar(CP_ACP, 0, ansi, bytes, back, MAX_PATH) != length)
        return false;
    for (int i = 0; i < length; i++) {
        if (back[i] != from[i])
            return false;
    }
    return true;
}

// The short path of the selected item `index` into `path`, when it names the
// item in the code page: the short path of its wide form, asked in the long
// form ("\\?\"), which Windows takes as it stands, dots and blanks at the
// end of a name included, with the short name in each part that needs it,
// must come back from the code page unchanged and read as it is spelt.
// False, and `path` left as it was, otherwise: the volume keeps no short
// names, or the item has none.
bool ShortPathOfTheItem(HDROP drop, UINT index, char *path)
{
    UINT length = DragQueryFileW(drop, index, NULL, 0);
    if (length == 0 || length > MAX_PATH - 1)
        return false;
    WCHAR wide[MAX_PATH];
    wide[0] = L'\0';
    if (DragQueryFileW(drop, index, wide, MAX_PATH) == 0)
        return false;
    wide[MAX_PATH - 1] = L'\0';

    // "\\?\C:\..." for a drive's path, "\\?\UNC\server\share\..." for a
    // share's; any other form is not asked.
    static const WCHAR kLong[] = L"\\\\?\\", kLongShare[] = L"\\\\?\\UNC";
    WCHAR asked[MAX_PATH + 8];
    int at = 0;
    const WCHAR *rest = wide;
    if (wide[0] == L'\\' && wide[1] == L'\\' && wide[2] != L'?' && wide[2] != L'.') {
        for (int i = 0; kLongShare[i] != L'\0'; i++)
            asked[at++] = kLongShare[i];
        rest = wide + 1;
    } else if (wide[0] != L'\0' && wide[1] == L':' && wide[2] == L'\\') {
        for (int i = 0; kLong[i] != L'\0'; i++)
            asked[at++] = kLong[i];
    } else {
        return false;
    }
    int prefix = at;
    for (int i = 0; rest[i] != L'\0'; i++)
        asked[at++] = rest[i];
    asked[at] = L'\0';

    WCHAR shortPath[MAX_PATH + 8];
    DWORD got = GetShortPathNameW(asked, shortPath, MAX_PATH + 8);
    if (got == 0 || got >= MAX_PATH + 8)
        return false;
    for (int i = 0; i < prefix; i++) {
        if (shortPath[i] != asked[i])
            return false;
    }
    // Back to the form the item had (a share's two backslashes), with the
    // short name only in the parts whose names the code page cannot hold or
    // Windows reads otherwise: the rest of the path reads as the user knows
    // it.
    const WCHAR *item = shortPath + prefix;
    WCHAR shared[MAX_PATH + 8];
    if (rest != wide) {
        shared[0] = L'\\';
        int i = 0;
        for (; item[i] != L'\0' && i < MAX_PATH + 6; i++)
            shared[i + 1] = item[i];
        shared[i + 1] = L'\0';
        item = shared;
    }
    WCHAR mixed[MAX_PATH];
    int m = 0;
    int rootParts = rest != wide ? 4 : 1; // "\\server\share" or "C:"
    const WCHAR *longPart = wide, *shortPart = item;
    for (int part = 0;; part++) {
        const WCHAR *longEnd = longPart, *shortEnd = shortPart;
        while (*longEnd != L'\0' && *longEnd != L'\\')
            longEnd++;
        while (*shortEnd != L'\0' && *shortEnd != L'\\')
            shortEnd++;
        bool last = *longEnd == L'\0';
        if ((*shortEnd == L'\0') != last)
            return false;
        bool keepLong = part < rootParts || PartReadsInTheCodePage(longPart, longEnd, last);
        for (const WCHAR *c = keepLong ? longPart : shortPart; c < (keepLong ? longEnd : shortEnd); c++) {
            if (m >= MAX_PATH - 1)
                return false;
            mixed[m++] = *c;
        }
        if (last)
            break;
        if (m >= MAX_PATH - 1)
            return false;
        mixed[m++] = L'\\';
        longPart = longEnd + 1;
        shortPart = shortEnd + 1;
    }
    mixed[m] = L'\0';
    item = mixed;

    char ansi[MAX_PATH];
    BOOL lossy = FALSE;
    int bytes = WideCharToMultiByte(CP_ACP, 0, item, -1, ansi, MAX_PATH, NULL, &lossy);
    if (bytes == 0 || lossy)
        return false;
    WCHAR back[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, ansi, -1, back, MAX_PATH) == 0)
        return false;
    for (int i = 0;; i++) {
        if (back[i] != item[i])
            return false;
        if (item[i] == L'\0')
            break;
    }
    if (!ReadsAsItIsSpelt(ansi))
        return false;
    lstrcpynA(path, ansi, MAX_PATH);
    return true;
}


// The path through which the walk reaches the selected item `index`, into
// `path`: its ANSI form where that names it as it is spelt, else its short
// path where that does. False for an item passed over: one with no
// characters (the shell's drop handle for an empty list still counts one
// item, and an empty path would make the pattern "\*", the root of the
// current drive), one too long for the buffer (it would come back cut,
// naming another folder), one no ANSI path names.
bool PathOfTheItem(HDROP drop, UINT index, char *path)
{
    UINT length = DragQueryFileA(drop, index, NULL, 0);
    if (length == 0 || length > MAX_PATH - 1)
        return false;
    UINT got = DragQueryFileA(drop, index, path, MAX_PATH);
    if (got == 0 || got > MAX_PATH - 1)
        return false;
    return (NamesTheItem(drop, index, path) && ReadsAsItIsSpelt(path)) || ShortPathOfTheItem(drop, index, path);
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
    // Each selected folder is walked once: the selection's folders are known
    // by their identities before the walk, so that one selected twice, or
    // one inside another, is walked once on its own. Without the memory for
    // them, each is walked as it comes.
    Walk walk = { window, 1, &scan->cancel, NULL, 0 };
    FolderIdentity *selected = count > 0 ? new (std::nothrow) FolderIdentity[count] : NULL;
    bool *known = count > 0 ? new (std::nothrow) bool[count] : NULL;
    if (selected != NULL && known != NULL) {
        for (UINT i = 0; i < count; i++) {
            char path[MAX_PATH];
            known[i] = PathOfTheItem(drop, i, path) && ReadFolderIdentity(path, &selected[i]);
            if (!known[i])
                selected[i].where = selected[i].index = 0;
        }
        walk.selected = selected;
        walk.selectedCount = count;
    }
    for (UINT i = 0; i < count; i++) {
        char path[MAX_PATH];
        if (!PathOfTheItem(drop, i, path))
            continue;
        if (!(GetFileAttributesA(path) & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        FolderIdentity identity;
        HANDLE held = INVALID_HANDLE_VALUE;
        if (!ReadFolderIdentity(path, &identity, &held))
            continue;
        bool walked = false;
        for (UINT j = 0; j < i && walk.selected != NULL; j++)
            walked |= known[j] && SameFolder(selected[j], identity);
        if (walked) {
            CloseHandle(held);
            continue;
        }
        if (WalkFrom(&walk, path, identity, held) == -1)
            break;
    }
    delete[] selected;
    delete[] known;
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
    Walk walk = { window, recurse, &scan->cancel, NULL, 0 };
    return WalkFrom(&walk, folder, identity, held);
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

bool SameBytes(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

SeenInFolder::~SeenInFolder()
{
    delete[] m_indexes;
}

bool SeenInFolder::FirstMeeting(ULONGLONG index)
{
    if (!IsKnownIndex(index))
        return true;
    for (int i = 0; i < m_count; i++) {
        if (m_indexes[i] == index)
            return false;
    }
    // Without the memory to remember it, the entry is met all the same.
    if (!RoomForMore(m_indexes, m_count, 1, m_capacity, 16))
        return true;
    m_indexes[m_count++] = index;
    return true;
}

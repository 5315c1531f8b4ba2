// The shortcut scan: the folder walk, the check of one shortcut and the scan
// dialog. A scan's drop handle and cancel flag live in its thread's
// ScanState (base/module.h).
#ifndef QUORVANE_SCAN_H
#define QUORVANE_SCAN_H

#include "../base/module.h"

// Folder walk
UINT ScanSelection(HWND window, HDROP drop);
int ScanFolder(HWND window, const char *folder, int recurse);
int SplitPath(const char *path, char *folder, char *name, char *extension);
// Whether two names or paths are the same, byte for byte.
bool SameBytes(const char *a, const char *b);
void PumpMessages();
// Whether a folder with this reparse tag is an ordinary folder that the walk
// enters (a cloud-synced one, say) rather than a link, which it passes over.
BOOL IsPlainFolderTag(DWORD tag);

// Identities: which file or folder a path names (scan/identity.cpp).
//
// An identity is where the path led and which file is there: `where` is the
// hash of the name the system gives the opened object (its volume's device
// and the path on it after every link), or the volume's serial number where
// that name cannot be asked for; `index` is the file's index on that volume.
// A file's identity also holds its size and times.
struct FileIdentity {
    ULONGLONG where;
    ULONGLONG index;
    LONGLONG size;
    LONGLONG created;
    LONGLONG written;
    ULONG names;   // its names on the volume: more than one for a file with hard links
    bool link;     // a link itself, as the system opened it (Windows; not Wine)
};
struct FolderIdentity {
    ULONGLONG where;
    ULONGLONG index;
};
// Whether an index tells files apart. Some network servers answer 0 for
// every file, and all ones stands for an index that does not fit.
bool IsKnownIndex(ULONGLONG index);

// The subfolders entered and the shortcuts asked about in one folder's
// walk, by their index there, so that two entries whose paths name one
// file (a twin without a short name) are met once. An unknown index is
// never remembered: it never makes two entries one. Freed with the
// folder's walk; a large folder's are looked through one by one.
class SeenInFolder {
public:
    SeenInFolder() : m_indexes(NULL), m_count(0), m_capacity(0) {}
    ~SeenInFolder();
    // True the first time an index is met; it is remembered from then on.
    bool FirstMeeting(ULONGLONG index);

private:
    SeenInFolder(const SeenInFolder &);
    SeenInFolder &operator=(const SeenInFolder &);
    ULONGLONG *m_indexes;
    int m_count;
    int m_capacity;
};

// A folder the walk has entered: its path, the folder that path named when
// the walk entered it, a handle kept on that folder while it is walked, and
// what its walk has met so far. A folder is `confirmed` when its identity
// is known and every folder above it was still the one entered when the
// walk went down into it; in any other, nothing is acted on (no Resolve, no
// box), as no look can tell it from a folder put in its place.
struct WalkedFolder {
    explicit WalkedFolder(const char *folderPath)
        : path(folderPath), held(INVALID_HANDLE_VALUE), confirmed(false), seen(NULL)
    {
        identity.where = identity.index = 0;
    }
    ~WalkedFolder();

    const char *path;
    FolderIdentity identity;
    HANDLE held;
    bool confirmed;
    SeenInFolder *seen;

private:
    WalkedFolder(const WalkedFolder &);
    WalkedFolder &operator=(const WalkedFolder &);
};

// False when nothing can be opened at `path`, or what opens has no identity
// that tells it apart (a device, an unknown index).
bool ReadFileIdentity(const char *path, FileIdentity *identity);
bool SameFile(const FileIdentity &a, const FileIdentity &b);

// A file known before it is read: opened first, with what it is then, and
// held open until the acts on it are done, so that what is acted on later
// can be held to what was read.
class KnownFile {
public:
    KnownFile() : m_handle(INVALID_HANDLE_VALUE), m_known(false) {}
    ~KnownFile();
    void Know(const char *path);
    // Whether it was known: opened, with an identity that tells it apart.
    bool known() const { return m_known; }
    ULONGLONG index() const { return m_then.index; }
    // Whether it is one name of its own and no link: what is done to it
    // through its path reaches no other file.
    bool IsPlain() const;
    // Whether `path` names this very file now, as it was when it was known:
    // not rewritten, renamed away or replaced since. False where that
    // cannot be told.
    bool IsAt(const char *path) const;

private:
    KnownFile(const KnownFile &);
    KnownFile &operator=(const KnownFile &);
    HANDLE m_handle;
    FileIdentity m_then;
    bool m_known;
};
// Whether what `path` opens lies in the folder of its path, under the
// path's last name: false where a link on the last part led elsewhere, and
// where that cannot be told. Wine opens a file symbolic link as the file it
// leads to, and lists it as a plain file: the object's name alone tells.
bool IsAtItsPath(const char *path);
// The identity of the folder at `path` (a link at its end followed). False
// when it cannot be read; an unknown index is read as it is. With `held`,
// the handle it was read through is kept open there for the caller to close.
bool ReadFolderIdentity(const char *path, FolderIdentity *identity, HANDLE *held = NULL);
// Whether two identities, both known, are one folder.
bool SameFolder(const FolderIdentity &a, const FolderIdentity &b);

// What a look at a walked folder's path finds.
enum FolderLook {
    kTheFolderEntered, // the path still names the folder the walk entered
    kAnotherFolder,    // it names a folder with another index
    kCannotTell,       // nothing could be read, or nothing read tells
};
// Looks again at what the folder's path names. A look that fails, a folder
// that is not confirmed, and the same index under another `where` that the
// folder entered does not have now either, are all kCannotTell.
FolderLook LookAtFolder(const WalkedFolder *folder);

// Shortcut check
void CheckShortcut(HWND window, const char *shortcut);
// How the check of a shortcut the walk found ended.
enum CheckEnd {
    kCheckDone,
    kCheckFolderMoved, // a look found another folder at the folder's path; the check stopped
    kCheckCannotTell,  // a look could not tell whether the folder is the one entered; nothing was acted on
    kCheckNoFile,      // the path names no file, or a folder (its name, as the code page spells it, names
                       // another entry or none)
};
// The check of a shortcut the walk found in `folder`.
CheckEnd CheckShortcutInFolder(HWND window, const char *shortcut, WalkedFolder *folder);
HRESULT GetShortcutTarget(HWND window, const char *shortcut, char *target);
int MessageBoxPrintf(HWND window, UINT style, const char *caption, const char *format, ...);

// The volume a target lies on (scan/volume.cpp).
//
// The root of the volume a path lies on, ending in a backslash, written to
// `root` (MAX_PATH characters): E:\ for a drive letter, \\server\share\ for a
// UNC path, the same after \\?\ or \\.\ (\\?\E:\, \\?\UNC\server\share\),
// and \\?\Volume{GUID}\ for a volume's own name. Returns its length, or 0 when
// the path has no root that names a volume (a relative path, another device).
int VolumeRoot(const char *path, char *root);
// Whether the path lies on a volume that is not there now: it has a root,
// and that root cannot be read. Each root found unreadable is kept in
// `scan` (when there is one, and memory for it) and not looked at again in
// that scan.
BOOL IsOnAbsentVolume(ScanState *scan, const char *path);
// Whether the path's root is one that `scan` already found unreadable. It
// asks the system nothing.
BOOL IsOnKnownAbsentVolume(const ScanState *scan, const char *path);

// Scan dialog
INT_PTR CALLBACK ScanDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

#endif

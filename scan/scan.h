// A scan's drop handle and cancel flag live in its thread's ScanState (base/module.h).
//
// The shortcut scan: the folder walk, the check of one shortcut and the scan
// dialog.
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

// Identities: which file or folder a path names (scan/identity.cpp): where
// the path led, as a hash of the name the system gives the opened object
// (its volume's device and the path on it after every link), and the
// file's index on that volume; for a file also its size and times.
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
// The subfolders entered and the shortcuts asked about in one folder's
// walk, by their index there, so that two entries whose paths name one
// file (a twin without a short name) are met once. Freed with the folder's
// walk; a large folder's are looked through one by one.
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
// the walk entered it, and what its walk has met so far.
struct WalkedFolder {
    const char *path;
    FolderIdentity identity;
    SeenInFolder *seen;
};
// False when nothing can be opened at `path`, or what opens has no identity
// that tells it apart (a device, an index of 0).
bool ReadFileIdentity(const char *path, FileIdentity *identity);
bool SameFile(const FileIdentity &a, const FileIdentity &b);
// Whether the file is one name of its own, no link: what is done to it
// through its path reaches no other file.
bool IsPlainFile(const FileIdentity &identity);
// Whether what `path` opens lies in the folder of its path, under the
// path's last name: false where a link on the last part led elsewhere, and
// where that cannot be told. Wine opens a file symbolic link as the file it
// leads to, and lists it as a plain file: the object's name alone tells.
bool IsAtItsPath(const char *path);
bool ReadFolderIdentity(const char *path, FolderIdentity *identity);
bool SameFolder(const FolderIdentity &a, const FolderIdentity &b);
// Looks again at what the folder's path names: whether it is still the
// folder the walk entered.
bool IsStillTheFolder(const WalkedFolder *folder);

// Shortcut check
void CheckShortcut(HWND window, const char *shortcut);
// How the check of a shortcut the walk found ended.
enum CheckEnd {
    kCheckDone,
    kCheckFolderMoved, // a look found the folder no longer the one entered; the check stopped
    kCheckNoFile,      // the path names no file (its name, as the code page spells it, names none)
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

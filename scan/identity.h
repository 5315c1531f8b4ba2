// Which file or folder a path names, by the system's own account: the walk
// and the check act on a path only while it still names what they judged.
// A file is known before it is read (KnownFile), a folder from the moment
// the walk enters it (EnteredFolder); each can be asked later whether its
// path still names it.
#ifndef QUORVANE_SCAN_IDENTITY_H
#define QUORVANE_SCAN_IDENTITY_H

#include <windows.h>

// An identity is where the path led and which file is there: `nameHash` is
// the hash of the name the system gives the opened object (its volume's
// device and the path on it after every link), or, where that name cannot
// be asked for, the volume's serial number in its place; `index` is the
// file's index on that volume. A file's identity also holds its size and
// times.
struct FileIdentity {
    ULONGLONG nameHash;
    ULONGLONG index;
    LONGLONG size;
    LONGLONG created;
    LONGLONG written;
    ULONG names;   // its names on the volume: more than one for a file with hard links
    bool link;     // a link itself, as the system opened it (Windows; not Wine)
};
struct FolderIdentity {
    ULONGLONG nameHash;
    ULONGLONG index;
};
// Whether an index tells files apart. Some network servers answer 0 for
// every file, and all ones stands for an index that does not fit.
bool IsKnownIndex(ULONGLONG index);

// False when nothing can be opened at `path`, or what opens has no identity
// that tells it apart (a device, an unknown index).
bool ReadFileIdentity(const char *path, FileIdentity *identity);
bool SameFile(const FileIdentity &a, const FileIdentity &b);

// A file known before it is read: opened first, with what it is then, and
// held open until the acts on it are done, so that what is acted on later
// can be held to what was read.
class KnownFile {
public:
    KnownFile();
    ~KnownFile();
    // Once, before the file is read.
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
    kFolderReplaced,   // it names another folder: the one entered is no longer there
    kCannotTell,       // nothing could be read, or nothing read tells
};

// A folder the walk has entered: its path, the folder that path named when
// the walk entered it, and a handle kept on that folder while it is walked.
// It is `confirmed` when its identity is known and every folder above it
// was still the one entered when the walk went down into it; no look at a
// folder that is not can tell it from a folder put in its place.
class EnteredFolder {
public:
    explicit EnteredFolder(const char *path);
    ~EnteredFolder();
    // Reads what the path names now and holds a handle on it. False when
    // nothing can be read there.
    bool Enter();
    // Takes an identity read before, with the handle it was read through,
    // which it closes.
    void Take(const FolderIdentity &identity, HANDLE held);
    void Confirm(bool confirmed) { m_confirmed = confirmed; }

    const char *path() const { return m_path; }
    const FolderIdentity &identity() const { return m_identity; }
    bool confirmed() const { return m_confirmed; }
    // Looks again at what the folder's path names. A look that fails, a
    // folder that is not confirmed, and the same index under another name
    // that the folder entered does not have now either, are all kCannotTell.
    FolderLook LookAgain() const;

private:
    EnteredFolder(const EnteredFolder &);
    EnteredFolder &operator=(const EnteredFolder &);
    const char *m_path;
    FolderIdentity m_identity;
    HANDLE m_held;
    bool m_confirmed;
};

#endif

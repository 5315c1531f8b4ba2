// Which file or folder a path names (identity.h).
//
// An identity is where the path led and which file is there: the name the
// system gives the object the path opened (its volume's device, and the
// path on that volume after every link on the way), and the file's index on
// that volume, which no other file there has while it exists. A link put
// anywhere on the path changes the first, a file or folder put in the
// place of another changes the second.
//
// GetFileInformationByHandle gives the index too, but with the volume's
// serial number, which it reads from the volume at every call: under Wine
// that is a round trip to the mount manager's process, some 220 of the
// 300 us of such a read, and the walk reads an identity for every folder it
// enters and several for every shortcut it offers. The object's name names
// the volume as surely. Both queries are ntdll's, there on every system the
// DLL runs on; where they cannot be had, the serial number and the index
// from GetFileInformationByHandle serve instead.
//
// Under Wine the name, and the serial number as well, are worked out from
// the drive letter whose folder lies deepest above the file, so a letter
// mapped above a folder while it is walked renames that folder and
// everything beneath it. The walk keeps a handle on every folder it walks:
// where a look finds the same index under another name, the folder entered
// is asked its name again, and the look tells the same folder when both
// names agree now.

#include "identity.h"
#include "entries.h"
#include "names.h"

#include <winternl.h>

#include <new>

namespace {

typedef NTSTATUS(NTAPI *QueryInformationFile)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                               FILE_INFORMATION_CLASS);
typedef NTSTATUS(NTAPI *QueryObject)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);

// Looked up on first use. Two threads that meet here store the same values.
QueryInformationFile g_queryInformationFile;
QueryObject g_queryObject;

bool FindQueries()
{
    if (g_queryInformationFile != NULL && g_queryObject != NULL)
        return true;
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == NULL)
        return false;
    QueryInformationFile queryInformationFile =
        (QueryInformationFile)(void *)GetProcAddress(ntdll, "NtQueryInformationFile");
    QueryObject queryObject = (QueryObject)(void *)GetProcAddress(ntdll, "NtQueryObject");
    // Both or neither: one identity is never read half one way, half the other.
    if (queryInformationFile == NULL || queryObject == NULL)
        return false;
    g_queryInformationFile = queryInformationFile;
    g_queryObject = queryObject;
    return true;
}

// FNV-1a over the name's characters.
ULONGLONG HashName(const WCHAR *text, int length)
{
    ULONGLONG hash = 14695981039346656037ull;
    const BYTE *bytes = (const BYTE *)text;
    for (int i = 0; i < length * (int)sizeof(WCHAR); i++) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

// The name the system gives a handle's object. It is read into a buffer
// of its own, which takes stack only while the name is used, and a longer
// one into a buffer of the size the call asks for (a name may grow between
// two calls, so the call is made again while it asks for more).
class ObjectName {
public:
    ObjectName() : text(NULL), length(0), m_larger(NULL) {}
    ~ObjectName() { delete[] m_larger; }
    bool Read(HANDLE handle);

    const WCHAR *text;
    int length; // in characters, with no null after them

private:
    bool Take(const OBJECT_NAME_INFORMATION &information);
    ObjectName(const ObjectName &);
    ObjectName &operator=(const ObjectName &);
    union {
        OBJECT_NAME_INFORMATION m_information;
        BYTE m_bytes[4096];
    };
    BYTE *m_larger;
};

bool ObjectName::Take(const OBJECT_NAME_INFORMATION &information)
{
    if (information.Name.Buffer == NULL || information.Name.Length == 0)
        return false;
    text = information.Name.Buffer;
    length = information.Name.Length / sizeof(WCHAR);
    return true;
}

bool ObjectName::Read(HANDLE handle)
{
    if (!FindQueries())
        return false;
    ULONG needed = 0;
    NTSTATUS status = g_queryObject(handle, ObjectNameInformation, m_bytes, sizeof m_bytes, &needed);
    if (NT_SUCCESS(status))
        return Take(m_information);
    // A name's length is held in 16 bits: nothing longer is ever asked for.
    const ULONG kLongest = sizeof(OBJECT_NAME_INFORMATION) + 0x10000;
    for (int tries = 0; tries < 4; tries++) {
        if (needed <= sizeof m_bytes || needed > kLongest)
            return false;
        delete[] m_larger;
        m_larger = new (std::nothrow) BYTE[needed];
        if (m_larger == NULL)
            return false;
        ULONG size = needed;
        status = g_queryObject(handle, ObjectNameInformation, m_larger, size, &needed);
        if (NT_SUCCESS(status))
            return Take(*(const OBJECT_NAME_INFORMATION *)m_larger);
    }
    return false;
}

// The hash of the handle's object's name; kept out of line, so that the
// name's buffer is not on every level of the walk's stack.
__attribute__((noinline)) bool HashObjectName(HANDLE file, ULONGLONG *hash)
{
    ObjectName name;
    if (!name.Read(file))
        return false;
    *hash = HashName(name.text, name.length);
    return true;
}

// Where the handle's object lies and its index there.
__attribute__((noinline)) bool ReadNameHashAndIndex(HANDLE file, ULONGLONG *nameHash, ULONGLONG *index)
{
    if (!FindQueries()) {
        BY_HANDLE_FILE_INFORMATION information;
        if (!GetFileInformationByHandle(file, &information))
            return false;
        *nameHash = information.dwVolumeSerialNumber;
        *index = ((ULONGLONG)information.nFileIndexHigh << 32) | information.nFileIndexLow;
        return true;
    }
    if (!HashObjectName(file, nameHash))
        return false;
    IO_STATUS_BLOCK status;
    FILE_INTERNAL_INFORMATION internal;
    if (!NT_SUCCESS(g_queryInformationFile(file, &status, &internal, sizeof internal,
                                           FileInternalInformation)))
        return false;
    *index = (ULONGLONG)internal.IndexNumber.QuadPart;
    return true;
}

LONGLONG FromFileTime(const FILETIME &time)
{
    return (LONGLONG)(((ULONGLONG)time.dwHighDateTime << 32) | time.dwLowDateTime);
}

// The handle takes nothing from other programs: it is opened for the
// attributes alone, with all sharing, so that no program is kept from
// reading, writing, renaming or deleting what is looked at.
HANDLE OpenForAttributes(const char *path, DWORD flags)
{
    return CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, NULL);
}

// The reparse tag of a handle's file (FileAttributeTagInformation, on
// every system the DLL runs on).
const FILE_INFORMATION_CLASS kAttributeTagInformation = (FILE_INFORMATION_CLASS)35;
struct AttributeTag {
    ULONG attributes;
    ULONG tag;
};

// Opens `path` (with `flags`) and reads its object's name.
bool ReadObjectName(const char *path, DWORD flags, ObjectName *name)
{
    HANDLE handle = OpenForAttributes(path, flags);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    bool read = name->Read(handle);
    CloseHandle(handle);
    return read;
}

bool SameCharacters(const WCHAR *a, int length, const WCHAR *b)
{
    for (int i = 0; i < length; i++) {
        if (a[i] != b[i])
            return false;
    }
    return b[length] == L'\0';
}

} // namespace

bool IsKnownIndex(ULONGLONG index)
{
    return index != 0 && index != ~0ull;
}

namespace {

// What a file is, read through a handle opened on it: all of its identity
// but `nameHash` when `withNameHash` is false (the one part of it that costs
// a round trip of its own; the documented call gives it anyway).
bool ReadFileFacts(HANDLE file, FileIdentity *identity, bool withNameHash)
{
    bool read;
    if (FindQueries()) {
        IO_STATUS_BLOCK status;
        FILE_INTERNAL_INFORMATION internal;
        FILE_BASIC_INFORMATION basic;
        FILE_STANDARD_INFORMATION standard;
        identity->nameHash = 0;
        read = (!withNameHash || HashObjectName(file, &identity->nameHash)) &&
               NT_SUCCESS(g_queryInformationFile(file, &status, &internal, sizeof internal,
                                                 FileInternalInformation)) &&
               NT_SUCCESS(g_queryInformationFile(file, &status, &basic, sizeof basic, FileBasicInformation)) &&
               NT_SUCCESS(g_queryInformationFile(file, &status, &standard, sizeof standard,
                                                 FileStandardInformation));
        if (read) {
            identity->index = (ULONGLONG)internal.IndexNumber.QuadPart;
            identity->size = standard.EndOfFile.QuadPart;
            identity->created = basic.CreationTime.QuadPart;
            identity->written = basic.LastWriteTime.QuadPart;
            identity->names = standard.NumberOfLinks;
            // A reparse point is a link unless its tag is one of a plain
            // file's (a synced or deduplicated file holds its own data); one
            // whose tag cannot be read counts as a link.
            AttributeTag tag = {0, 0};
            identity->link = (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                             (!NT_SUCCESS(g_queryInformationFile(file, &status, &tag, sizeof tag,
                                                                 kAttributeTagInformation)) ||
                              !IsPlainFolderTag(tag.tag));
        }
    } else {
        // The documented call gives it all at once, but the reparse tag: any
        // reparse point counts as a link here.
        BY_HANDLE_FILE_INFORMATION information;
        read = GetFileInformationByHandle(file, &information) != FALSE;
        if (read) {
            identity->nameHash = information.dwVolumeSerialNumber;
            identity->index = ((ULONGLONG)information.nFileIndexHigh << 32) | information.nFileIndexLow;
            identity->size = (LONGLONG)(((ULONGLONG)information.nFileSizeHigh << 32) | information.nFileSizeLow);
            identity->created = FromFileTime(information.ftCreationTime);
            identity->written = FromFileTime(information.ftLastWriteTime);
            identity->names = information.nNumberOfLinks;
            identity->link = (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        }
    }
    // Some network servers answer 0 for every file: such an index tells
    // nothing apart, and the file counts as one that cannot be read.
    return read && IsKnownIndex(identity->index);
}

// FILE_FLAG_OPEN_REPARSE_POINT: on Windows a link at the end of the path is
// opened itself, not followed, so a shortcut swapped for a link to another
// file reads as another file, and a link shows its reparse point. (Wine
// follows a Unix link all the same; there the object's name says where it
// led.)
HANDLE OpenFile(const char *path)
{
    return OpenForAttributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
}

} // namespace

bool ReadFileIdentity(const char *path, FileIdentity *identity)
{
    HANDLE file = OpenFile(path);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool read = ReadFileFacts(file, identity, true);
    CloseHandle(file);
    return read;
}

bool SameFile(const FileIdentity &a, const FileIdentity &b)
{
    // On FAT the index is the entry's place in its folder, so a file deleted
    // and made again at the same path may get the same one; its size and
    // times then tell it apart. Any rewrite of the file (Resolve's update
    // among them) counts as another file too, and so does a file that got
    // or lost a name.
    return a.nameHash == b.nameHash && a.index == b.index && a.size == b.size && a.created == b.created &&
           a.written == b.written && a.names == b.names && a.link == b.link;
}

KnownFile::KnownFile() : m_handle(INVALID_HANDLE_VALUE), m_known(false)
{
    ZeroMemory(&m_then, sizeof m_then);
}

KnownFile::~KnownFile()
{
    if (m_handle != INVALID_HANDLE_VALUE)
        CloseHandle(m_handle);
}

void KnownFile::Know(const char *path)
{
    if (m_handle != INVALID_HANDLE_VALUE)
        CloseHandle(m_handle);
    m_handle = OpenFile(path);
    m_known = m_handle != INVALID_HANDLE_VALUE && ReadFileFacts(m_handle, &m_then, false);
}

bool KnownFile::IsPlain() const
{
    return m_known && m_then.names == 1 && !m_then.link;
}

bool KnownFile::IsAt(const char *path) const
{
    FileIdentity now;
    if (!m_known || !ReadFileIdentity(path, &now))
        return false;
    // Where the file known lies is asked now, through its handle, right
    // after the path's: under Wine an object's name follows the drive
    // letters mapped above it, which may change with nothing moved, and the
    // two are named alike at one moment. The documented call gives the
    // volume's serial number, read with the rest.
    FileIdentity then = m_then;
    if (FindQueries() && !HashObjectName(m_handle, &then.nameHash))
        return false;
    return SameFile(now, then);
}

__attribute__((noinline)) bool IsAtItsPath(const char *path)
{
    // Without the query of an object's name, the identity comes from the
    // documented call, whose attributes show a link as Windows opens it and
    // whose count of names shows a second name: what is left to tell here is
    // where Wine's handle led, and no documented call of XP's says that.
    if (!FindQueries())
        return true;
    // The folder's path keeps its last backslash, so that a drive's root
    // stays one ("C:" alone names the drive's current folder).
    const char *name = LastPartOf(path);
    if (name == NULL || *name == '\0' || name - path > MAX_PATH - 1)
        return false;
    char folderPath[MAX_PATH];
    lstrcpynA(folderPath, path, (int)(name - path) + 1);
    WCHAR ownName[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, ownName, MAX_PATH) == 0)
        return false;

    // One name right after the other, so that both are read through the
    // same drive letters (Wine names an object through the deepest letter
    // mapped above it, and a letter may be mapped at any moment).
    ObjectName file, folder;
    if (!ReadObjectName(path, FILE_FLAG_OPEN_REPARSE_POINT, &file) || !ReadObjectName(folderPath, 0, &folder))
        return false;
    int folderLength = folder.length;
    if (folder.text[folderLength - 1] == L'\\')
        folderLength--;
    if (file.length <= folderLength + 1)
        return false;
    for (int i = 0; i < folderLength; i++) {
        if (file.text[i] != folder.text[i])
            return false;
    }
    // Wine drops the dots and blanks at the end of the last part of a name
    // it gives, and of a part before it one dot at most: a folder "data. "
    // is named "...\data", a file in it "...\data. \name". So names that
    // differ only there are one to this look (Windows names the object as
    // the path opened it, and has the reparse point besides).
    int at = folderLength;
    while (at < file.length && (file.text[at] == L' ' || file.text[at] == L'.'))
        at++;
    if (at >= file.length - 1 || file.text[at] != L'\\')
        return false;
    const WCHAR *last = file.text + at + 1;
    int lastLength = file.length - at - 1;
    for (int i = 0; i < lastLength; i++) {
        if (last[i] == L'\\')
            return false;
    }
    // Windows names the object by the path as it was opened; Wine by the
    // entry's own long name as the folder holds it, which the path may spell
    // otherwise (a short name, other capitals): the entry the path names, in
    // wide characters, tells.
    if (SameCharacters(last, lastLength, ownName))
        return true;
    WIN32_FIND_DATAW entry;
    if (!LookUpWide(path, &entry))
        return false;
    return SameCharacters(last, lastLength, entry.cFileName) ||
           SameCharacters(last, lastLength, entry.cAlternateFileName);
}

bool ReadFolderIdentity(const char *path, FolderIdentity *identity, HANDLE *held)
{
    // A link at the end is followed: a selected folder that is a link is
    // known by the folder it leads to, and a subfolder swapped for a link
    // reads as that other folder. A folder's size and times are not kept:
    // they change whenever an entry in it comes or goes, the walk's own
    // deletions among them (Wine gives the time of the last change as the
    // creation time too).
    HANDLE folder = OpenForAttributes(path, 0);
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    bool read = ReadNameHashAndIndex(folder, &identity->nameHash, &identity->index);
    if (read && held != NULL)
        *held = folder;
    else
        CloseHandle(folder);
    return read;
}

bool SameFolder(const FolderIdentity &a, const FolderIdentity &b)
{
    return IsKnownIndex(a.index) && a.nameHash == b.nameHash && a.index == b.index;
}

EnteredFolder::EnteredFolder(const char *path) : m_path(path), m_held(INVALID_HANDLE_VALUE), m_confirmed(false)
{
    m_identity.nameHash = m_identity.index = 0;
}

EnteredFolder::~EnteredFolder()
{
    if (m_held != INVALID_HANDLE_VALUE)
        CloseHandle(m_held);
}

bool EnteredFolder::Enter()
{
    return ReadFolderIdentity(m_path, &m_identity, &m_held);
}

void EnteredFolder::Take(const FolderIdentity &identity, HANDLE held)
{
    m_identity = identity;
    m_held = held;
}

FolderLook EnteredFolder::LookAgain() const
{
    if (!m_confirmed)
        return kCannotTell;
    FolderIdentity now;
    if (!ReadFolderIdentity(m_path, &now) || !IsKnownIndex(now.index))
        return kCannotTell;
    // Another index is another folder, on this volume or any other.
    if (now.index != m_identity.index)
        return kFolderReplaced;
    if (now.nameHash == m_identity.nameHash)
        return kTheFolderEntered;
    // The same index under another name: the folder entered reached by
    // another way, another volume's folder that has the same index, or the
    // folder entered under the name it has now. Only the last is the folder
    // entered for sure: the folder entered, asked through the handle kept on
    // it, names itself the same way now.
    ULONGLONG nameHash = 0, index = 0;
    if (m_held != INVALID_HANDLE_VALUE && ReadNameHashAndIndex(m_held, &nameHash, &index) && index == now.index &&
        nameHash == now.nameHash)
        return kTheFolderEntered;
    return kCannotTell;
}

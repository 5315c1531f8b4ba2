// Which file or folder a path names, by the system's own account: the walk
// and the check act on a path only while it still names what they judged.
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

#include "scan.h"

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
ULONGLONG HashName(const UNICODE_STRING &name)
{
    ULONGLONG hash = 14695981039346656037ull;
    const BYTE *bytes = (const BYTE *)name.Buffer;
    for (USHORT i = 0; i < name.Length; i++) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

bool HashOfAnswer(const OBJECT_NAME_INFORMATION &information, ULONGLONG *hash)
{
    if (information.Name.Buffer == NULL || information.Name.Length == 0)
        return false;
    *hash = HashName(information.Name);
    return true;
}

// The hash of the handle's object's name. The name is read into a buffer on
// the stack, which takes stack only during the query, and a longer one
// into a buffer of the size the call asks for (a name may grow between two
// calls, so the call is made again while it asks for more).
__attribute__((noinline)) bool HashObjectName(HANDLE file, ULONGLONG *hash)
{
    union {
        OBJECT_NAME_INFORMATION information;
        BYTE bytes[4096];
    } name;
    ULONG needed = 0;
    NTSTATUS status = g_queryObject(file, ObjectNameInformation, &name, sizeof name, &needed);
    if (NT_SUCCESS(status))
        return HashOfAnswer(name.information, hash);
    // A name's length is held in 16 bits: nothing longer is ever asked for.
    const ULONG kLongest = sizeof(OBJECT_NAME_INFORMATION) + 0x10000;
    for (int tries = 0; tries < 4; tries++) {
        if (needed <= sizeof name || needed > kLongest)
            return false;
        BYTE *larger = new (std::nothrow) BYTE[needed];
        if (larger == NULL)
            return false;
        ULONG size = needed;
        status = g_queryObject(file, ObjectNameInformation, larger, size, &needed);
        bool read = NT_SUCCESS(status) && HashOfAnswer(*(const OBJECT_NAME_INFORMATION *)larger, hash);
        delete[] larger;
        if (NT_SUCCESS(status))
            return read;
    }
    return false;
}

// Where the handle's object lies and its index there.
__attribute__((noinline)) bool ReadWhereAndIndex(HANDLE file, ULONGLONG *where, ULONGLONG *index)
{
    if (!FindQueries()) {
        BY_HANDLE_FILE_INFORMATION information;
        if (!GetFileInformationByHandle(file, &information))
            return false;
        *where = information.dwVolumeSerialNumber;
        *index = ((ULONGLONG)information.nFileIndexHigh << 32) | information.nFileIndexLow;
        return true;
    }
    if (!HashObjectName(file, where))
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

} // namespace

bool IsKnownIndex(ULONGLONG index)
{
    return index != 0 && index != ~0ull;
}

bool ReadFileIdentity(const char *path, FileIdentity *identity)
{
    // FILE_FLAG_OPEN_REPARSE_POINT: on Windows a link at the end of the path
    // is opened itself, not followed, so a shortcut swapped for a link to
    // another file reads as another file. (Wine follows a Unix link all the
    // same.)
    HANDLE file = OpenForAttributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool read;
    if (FindQueries()) {
        IO_STATUS_BLOCK status;
        FILE_BASIC_INFORMATION basic;
        FILE_STANDARD_INFORMATION standard;
        read = ReadWhereAndIndex(file, &identity->where, &identity->index) &&
               NT_SUCCESS(g_queryInformationFile(file, &status, &basic, sizeof basic, FileBasicInformation)) &&
               NT_SUCCESS(g_queryInformationFile(file, &status, &standard, sizeof standard,
                                                 FileStandardInformation));
        if (read) {
            identity->size = standard.EndOfFile.QuadPart;
            identity->created = basic.CreationTime.QuadPart;
            identity->written = basic.LastWriteTime.QuadPart;
        }
    } else {
        BY_HANDLE_FILE_INFORMATION information;
        read = ReadWhereAndIndex(file, &identity->where, &identity->index) &&
               GetFileInformationByHandle(file, &information);
        if (read) {
            identity->size = (LONGLONG)(((ULONGLONG)information.nFileSizeHigh << 32) | information.nFileSizeLow);
            identity->created = FromFileTime(information.ftCreationTime);
            identity->written = FromFileTime(information.ftLastWriteTime);
        }
    }
    CloseHandle(file);
    // Some network servers answer 0 for every file: such an index tells
    // nothing apart, and the file counts as one that cannot be read.
    return read && identity->index != 0;
}

bool SameFile(const FileIdentity &a, const FileIdentity &b)
{
    // On FAT the index is the entry's place in its folder, so a file deleted
    // and made again at the same path may get the same one; its size and
    // times then tell it apart. Any rewrite of the file (Resolve's update
    // among them) counts as another file too.
    return a.where == b.where && a.index == b.index && a.size == b.size && a.created == b.created &&
           a.written == b.written;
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
    bool read = ReadWhereAndIndex(folder, &identity->where, &identity->index);
    if (read && held != NULL)
        *held = folder;
    else
        CloseHandle(folder);
    return read;
}

bool SameFolder(const FolderIdentity &a, const FolderIdentity &b)
{
    return IsKnownIndex(a.index) && a.where == b.where && a.index == b.index;
}

FolderLook LookAtFolder(const WalkedFolder *folder)
{
    if (!folder->confirmed)
        return kCannotTell;
    FolderIdentity now;
    if (!ReadFolderIdentity(folder->path, &now) || !IsKnownIndex(now.index))
        return kCannotTell;
    // Another index is another folder, on this volume or any other.
    if (now.index != folder->identity.index)
        return kAnotherFolder;
    if (now.where == folder->identity.where)
        return kTheFolderEntered;
    // The same index under another name: the folder entered reached by
    // another way, another volume's folder that has the same index, or the
    // folder entered under the name it has now. Only the last is the folder
    // entered for sure: the folder entered, asked through the handle kept on
    // it, names itself the same way now.
    ULONGLONG where = 0, index = 0;
    if (folder->held != INVALID_HANDLE_VALUE && ReadWhereAndIndex(folder->held, &where, &index) &&
        index == now.index && where == now.where)
        return kTheFolderEntered;
    return kCannotTell;
}

WalkedFolder::~WalkedFolder()
{
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);
}

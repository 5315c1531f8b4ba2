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
// DLL runs on; where they cannot be had, nothing can be identified, and the
// walk acts on nothing.

#include "scan.h"

#include <winternl.h>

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
    g_queryInformationFile =
        (QueryInformationFile)(void *)GetProcAddress(ntdll, "NtQueryInformationFile");
    g_queryObject = (QueryObject)(void *)GetProcAddress(ntdll, "NtQueryObject");
    return g_queryInformationFile != NULL && g_queryObject != NULL;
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

// Where the handle's object lies and its index there. The name's buffer
// takes stack only during the query; names longer than it (past 2,000
// characters) are not identified.
__attribute__((noinline)) bool ReadWhereAndIndex(HANDLE file, ULONGLONG *where, ULONGLONG *index)
{
    union {
        OBJECT_NAME_INFORMATION information;
        BYTE bytes[4096];
    } name;
    ULONG returned = 0;
    if (!NT_SUCCESS(g_queryObject(file, ObjectNameInformation, &name, sizeof name, &returned)) ||
        name.information.Name.Buffer == NULL || name.information.Name.Length == 0)
        return false;
    *where = HashName(name.information.Name);

    IO_STATUS_BLOCK status;
    FILE_INTERNAL_INFORMATION internal;
    if (!NT_SUCCESS(g_queryInformationFile(file, &status, &internal, sizeof internal,
                                           FileInternalInformation)))
        return false;
    *index = (ULONGLONG)internal.IndexNumber.QuadPart;
    return true;
}

// The handle takes nothing from other programs: it is opened for the
// attributes alone, with all sharing, so that no program is kept from
// reading, writing, renaming or deleting what is looked at.
HANDLE OpenForAttributes(const char *path, DWORD flags)
{
    if (!FindQueries())
        return INVALID_HANDLE_VALUE;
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

// The name the system gives the object a path opened, in a buffer of the
// caller's.
struct ObjectName {
    union {
        OBJECT_NAME_INFORMATION information;
        BYTE bytes[4096];
    };
    const WCHAR *text;
    int length;
};

// Opens `path` (with `flags`) and reads its object's name; false when it
// cannot be read or does not fit.
bool ReadObjectName(const char *path, DWORD flags, ObjectName *name)
{
    HANDLE handle = OpenForAttributes(path, flags);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    ULONG returned = 0;
    bool read = NT_SUCCESS(g_queryObject(handle, ObjectNameInformation, &name->information,
                                         sizeof name->bytes, &returned)) &&
                name->information.Name.Buffer != NULL && name->information.Name.Length > 0;
    CloseHandle(handle);
    if (!read)
        return false;
    name->text = name->information.Name.Buffer;
    name->length = name->information.Name.Length / sizeof(WCHAR);
    return true;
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

bool ReadFileIdentity(const char *path, FileIdentity *identity)
{
    // A link at the end of the path is opened itself, not followed, where
    // the system can (Windows; Wine follows a Unix link all the same, and
    // there the object's name says where it led).
    HANDLE file = OpenForAttributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    IO_STATUS_BLOCK status;
    FILE_BASIC_INFORMATION basic;
    FILE_STANDARD_INFORMATION standard;
    AttributeTag tag = {0, 0};
    bool read = ReadWhereAndIndex(file, &identity->where, &identity->index) &&
                NT_SUCCESS(g_queryInformationFile(file, &status, &basic, sizeof basic, FileBasicInformation)) &&
                NT_SUCCESS(g_queryInformationFile(file, &status, &standard, sizeof standard,
                                                  FileStandardInformation));
    // A reparse point is a link unless its tag is one of a plain file's (a
    // synced or deduplicated file holds its own data); one whose tag cannot
    // be read counts as a link.
    bool link = read && (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                (!NT_SUCCESS(g_queryInformationFile(file, &status, &tag, sizeof tag, kAttributeTagInformation)) ||
                 !IsPlainFolderTag(tag.tag));
    CloseHandle(file);
    // Some network servers answer 0 for every file: such an index tells
    // nothing apart, and the file counts as one that cannot be read.
    if (!read || identity->index == 0)
        return false;
    identity->size = standard.EndOfFile.QuadPart;
    identity->created = basic.CreationTime.QuadPart;
    identity->written = basic.LastWriteTime.QuadPart;
    identity->names = standard.NumberOfLinks;
    identity->link = link;
    return true;
}

bool SameFile(const FileIdentity &a, const FileIdentity &b)
{
    // On FAT the index is the entry's place in its folder, so a file deleted
    // and made again at the same path may get the same one; its size and
    // times then tell it apart. Any rewrite of the file (Resolve's update
    // among them) counts as another file too, and so does a file that got
    // or lost a name.
    return a.where == b.where && a.index == b.index && a.size == b.size && a.created == b.created &&
           a.written == b.written && a.names == b.names && a.link == b.link;
}

bool IsPlainFile(const FileIdentity &identity)
{
    return identity.names == 1 && !identity.link;
}

__attribute__((noinline)) bool IsAtItsPath(const char *path)
{
    // The folder's path keeps its last backslash, so that a drive's root
    // stays one ("C:" alone names the drive's current folder).
    const char *name = NULL;
    for (const char *at = path; *at != '\0';) {
        const char *next = CharNextA(at);
        if (next == at)
            break;
        if (*at == '\\')
            name = next;
        at = next;
    }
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
    WCHAR widePath[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, widePath, MAX_PATH) == 0)
        return false;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(widePath, &entry);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    entry.cFileName[MAX_PATH - 1] = L'\0';
    entry.cAlternateFileName[13] = L'\0';
    return SameCharacters(last, lastLength, entry.cFileName) ||
           SameCharacters(last, lastLength, entry.cAlternateFileName);
}

bool ReadFolderIdentity(const char *path, FolderIdentity *identity)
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
    CloseHandle(folder);
    return read;
}

bool SameFolder(const FolderIdentity &a, const FolderIdentity &b)
{
    return a.where == b.where && a.index == b.index;
}

bool IsStillTheFolder(const WalkedFolder *folder)
{
    FolderIdentity now;
    return ReadFolderIdentity(folder->path, &now) && SameFolder(now, folder->identity);
}

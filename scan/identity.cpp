// Which file or folder a path names, by the file system's own account: the
// walk and the check act on a path only while it still names what they
// judged.

#include "scan.h"

namespace {

// The handle takes nothing from other programs: it is opened for the
// attributes alone, with all sharing, so that no program is kept from
// reading, writing, renaming or deleting what is looked at.
bool ReadInformation(const char *path, DWORD flags, BY_HANDLE_FILE_INFORMATION *information)
{
    HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BOOL read = GetFileInformationByHandle(file, information);
    CloseHandle(file);
    return read != FALSE;
}

} // namespace

bool ReadFileIdentity(const char *path, FileIdentity *identity)
{
    // A link at the end of the path is opened itself, not followed: a
    // shortcut swapped for a link to another file reads as another file.
    BY_HANDLE_FILE_INFORMATION information;
    if (!ReadInformation(path, FILE_FLAG_OPEN_REPARSE_POINT, &information))
        return false;
    // Some network servers answer 0:0 for every file: such an index tells
    // nothing apart, and the file counts as one that cannot be read.
    if (information.nFileIndexHigh == 0 && information.nFileIndexLow == 0)
        return false;
    identity->volume = information.dwVolumeSerialNumber;
    identity->indexHigh = information.nFileIndexHigh;
    identity->indexLow = information.nFileIndexLow;
    identity->sizeHigh = information.nFileSizeHigh;
    identity->sizeLow = information.nFileSizeLow;
    identity->created = information.ftCreationTime;
    identity->written = information.ftLastWriteTime;
    return true;
}

namespace {

bool SameTime(const FILETIME &a, const FILETIME &b)
{
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

} // namespace

bool SameFile(const FileIdentity &a, const FileIdentity &b)
{
    // The volume and the index name one file while it exists. On FAT the
    // index is the entry's place in its folder, so a file deleted and made
    // again at the same path may get the same one; its size and times, which
    // the same call gives, then tell it apart. Any rewrite of the file
    // (Resolve's update among them) counts as another file too.
    return a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow &&
           a.sizeHigh == b.sizeHigh && a.sizeLow == b.sizeLow &&
           SameTime(a.created, b.created) && SameTime(a.written, b.written);
}

bool ReadFolderIdentity(const char *path, FolderIdentity *identity)
{
    // A link at the end is followed: a selected folder that is a link is
    // known by the folder it leads to, and a subfolder swapped for a link
    // reads as that other folder. Only the volume and the index are kept: a
    // folder's size and times change whenever an entry in it comes or goes,
    // the walk's own deletions among them (Wine gives the time of the last
    // change as the creation time too).
    BY_HANDLE_FILE_INFORMATION information;
    if (!ReadInformation(path, 0, &information))
        return false;
    identity->volume = information.dwVolumeSerialNumber;
    identity->indexHigh = information.nFileIndexHigh;
    identity->indexLow = information.nFileIndexLow;
    return true;
}

bool IsStillTheFolder(const WalkedFolder *folder)
{
    FolderIdentity now;
    return ReadFolderIdentity(folder->path, &now) && now.volume == folder->identity.volume &&
           now.indexHigh == folder->identity.indexHigh && now.indexLow == folder->identity.indexLow;
}

// Which entry of a folder a path names (entries.h).

#include "entries.h"
#include "names.h"

namespace {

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

} // namespace

bool LookUp(const char *path, WIN32_FIND_DATAA *named)
{
    HANDLE search = FindFirstFileA(path, named);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return true;
}

bool LookUpWide(const char *path, WIN32_FIND_DATAW *named)
{
    WCHAR wide[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH) == 0)
        return false;
    HANDLE search = FindFirstFileW(wide, named);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    named->cFileName[MAX_PATH - 1] = L'\0';
    named->cAlternateFileName[13] = L'\0';
    return true;
}

bool NamesTheListedEntry(const char *path, const WIN32_FIND_DATAA &listed, char (*answeredShortName)[14])
{
    WIN32_FIND_DATAA named;
    if (answeredShortName != NULL)
        (*answeredShortName)[0] = '\0';
    if (!LookUp(path, &named))
        return false;
    if (answeredShortName != NULL)
        lstrcpynA(*answeredShortName, named.cAlternateFileName, sizeof *answeredShortName);
    return NamesTheEntry(named, listed);
}

bool IsShortcutByItsOwnName(const char *path, const char *shortName)
{
    WCHAR wideShort[14];
    if (MultiByteToWideChar(CP_ACP, 0, shortName, -1, wideShort, 14) == 0)
        return false;
    WIN32_FIND_DATAW named;
    if (!LookUpWide(path, &named) || (named.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    for (int i = 0;; i++) {
        if (named.cAlternateFileName[i] != wideShort[i])
            return false;
        if (wideShort[i] == L'\0')
            break;
    }
    return IsShortcutLongName(named.cFileName);
}

bool ReachShortcutByShortName(char *path, int prefix, const WIN32_FIND_DATAA &listed)
{
    return IsUsableShortName(listed.cAlternateFileName) && AppendPath(path, prefix, listed.cAlternateFileName) >= 0 &&
           NamesTheListedEntry(path, listed) && IsShortcutByItsOwnName(path, listed.cAlternateFileName);
}

bool ReachShortcutByShortName(char *path, int prefix, const char *shortName)
{
    WIN32_FIND_DATAA named;
    return IsUsableShortName(shortName) && AppendPath(path, prefix, shortName) >= 0 && LookUp(path, &named) &&
           !(named.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && SameBytes(named.cAlternateFileName, shortName) &&
           IsShortcutByItsOwnName(path, shortName);
}

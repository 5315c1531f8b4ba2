// The volume a target lies on: the root of its path, and whether that root
// can be read now. A target whose volume is not there (a disk out of its
// drive, a drive that is gone, a server off the network, a share that is
// not offered) may be there again once the volume is back, so it is no
// evidence that the target itself has gone.

#include "scan.h"

#include <new>

namespace {

// Windows turns '/' into '\' in every path but one that begins exactly with
// "\\?\", which it takes as it stands.
bool IsSeparator(char c, bool literal)
{
    return c == '\\' || (c == '/' && !literal);
}

// The end of the part of a path that begins at `at`: its next separator, or
// the end of the path. CharNextA, so that the trail byte of a double-byte
// character (a backslash on the Japanese code page) stays inside its part.
const char *PartEnd(const char *at, bool literal)
{
    while (*at != '\0' && !IsSeparator(*at, literal)) {
        const char *next = CharNextA(at);
        if (next == at)
            break;
        at = next;
    }
    return at;
}

bool IsLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

char Folded(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// Whether [from, to) spells `word` (lower-case ASCII), in any case.
bool Spells(const char *from, const char *to, const char *word)
{
    for (; from < to; from++, word++) {
        if (*word == '\0' || Folded(*from) != *word)
            return false;
    }
    return *word == '\0';
}

// Whether [from, to) is "Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", the
// name by which a volume is known whatever its drive letter or its folder.
bool IsVolumeName(const char *from, const char *to)
{
    static const char kForm[] = "volume{########-####-####-####-############}";
    const int length = sizeof kForm - 1;
    if (to - from != length)
        return false;
    for (int i = 0; i < length; i++) {
        if (kForm[i] == '#' ? !IsHexDigit(from[i]) : Folded(from[i]) != kForm[i])
            return false;
    }
    return true;
}

// The server and the share of a UNC path, from `at` (just after "\\" or
// "UNC\"). The end of the share's name, or NULL when either is missing.
const char *ShareEnd(const char *at, bool literal)
{
    const char *server = PartEnd(at, literal);
    if (server == at || *server == '\0')
        return NULL;
    const char *share = PartEnd(server + 1, literal);
    return share == server + 1 ? NULL : share;
}

// The root is the path up to `end` and a backslash: the call that reads it
// asks for the trailing backslash.
int CopyRoot(const char *path, const char *end, char *root)
{
    int length = (int)(end - path);
    if (length + 1 > MAX_PATH - 1)
        return 0;
    for (int i = 0; i < length; i++)
        root[i] = path[i];
    root[length] = '\\';
    root[length + 1] = '\0';
    return length + 1;
}

// Whether two roots name the same volume: drive letters, server, share and
// volume names are the same in any case, and either separator stands for
// the other. Letters are folded only where a character is a single byte.
bool SameRoot(const char *a, const char *b)
{
    while (*a != '\0' && *b != '\0') {
        const char *nextA = CharNextA(a);
        const char *nextB = CharNextA(b);
        if (nextA - a != nextB - b)
            return false;
        if (nextA - a == 1) {
            char ca = *a == '/' ? '\\' : Folded(*a);
            char cb = *b == '/' ? '\\' : Folded(*b);
            if (ca != cb)
                return false;
        } else {
            for (const char *i = a, *j = b; i < nextA; i++, j++) {
                if (*i != *j)
                    return false;
            }
        }
        a = nextA;
        b = nextB;
    }
    return *a == *b;
}

// Roots found unreadable during this scan. One that could be read is not
// kept: a disk taken out or a server gone in the middle of the scan must
// not leave its targets judged as if the volume were still there.
bool IsKnownAbsent(const ScanState *scan, const char *root)
{
    for (int i = 0; i < scan->absent.count; i++) {
        if (SameRoot(scan->absent.roots[i], root))
            return true;
    }
    return false;
}

// Every root found absent is kept. Without the memory for it, it is not:
// the next target on it has its root looked at again, never taken as there.
void KeepAbsent(ScanState *scan, const char *root)
{
    AbsentRoots &absent = scan->absent;
    if (absent.count == absent.capacity) {
        int grown = absent.capacity == 0 ? 8 : absent.capacity * 2;
        char **larger = new (std::nothrow) char *[grown];
        if (larger == NULL)
            return;
        for (int i = 0; i < absent.count; i++)
            larger[i] = absent.roots[i];
        delete[] absent.roots;
        absent.roots = larger;
        absent.capacity = grown;
    }
    int length = lstrlenA(root);
    char *kept = new (std::nothrow) char[length + 1];
    if (kept == NULL)
        return;
    for (int i = 0; i <= length; i++)
        kept[i] = root[i];
    absent.roots[absent.count++] = kept;
}

} // namespace

int VolumeRoot(const char *path, char *root)
{
    root[0] = '\0';

    // A device path: two separators, '?' or '.', a separator. What follows
    // names the volume: a drive letter ("\\?\C:\"), a volume's own name
    // ("\\?\Volume{...}\") or the UNC link ("\\?\UNC\server\share\").
    if (IsSeparator(path[0], false) && IsSeparator(path[1], false) &&
        (path[2] == '?' || path[2] == '.') && IsSeparator(path[3], false)) {
        bool literal = path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\';
        const char *at = path + 4;
        const char *end = PartEnd(at, literal);
        if (end - at == 2 && IsLetter(at[0]) && at[1] == ':')
            return CopyRoot(path, end, root);
        if (IsVolumeName(at, end))
            return CopyRoot(path, end, root);
        if (Spells(at, end, "unc") && *end != '\0') {
            const char *share = ShareEnd(end + 1, literal);
            return share != NULL ? CopyRoot(path, share, root) : 0;
        }
        // Any other device (GLOBALROOT, a pipe, a disk by number) has no
        // root that tells of its volume.
        return 0;
    }

    // A UNC path: "\\server\share\".
    if (IsSeparator(path[0], false) && IsSeparator(path[1], false)) {
        const char *share = ShareEnd(path + 2, false);
        return share != NULL ? CopyRoot(path, share, root) : 0;
    }

    // A drive letter, with or without a separator after it ("C:name" is
    // relative to the drive's current folder, on the same volume).
    if (IsLetter(path[0]) && path[1] == ':') {
        root[0] = path[0];
        root[1] = ':';
        root[2] = '\\';
        root[3] = '\0';
        return 3;
    }

    // Relative to the current folder or to the current drive's root.
    return 0;
}

BOOL IsOnKnownAbsentVolume(const ScanState *scan, const char *path)
{
    char root[MAX_PATH];
    return scan != NULL && scan->absent.count > 0 && VolumeRoot(path, root) != 0 && IsKnownAbsent(scan, root);
}

BOOL IsOnAbsentVolume(ScanState *scan, const char *path)
{
    char root[MAX_PATH];
    if (VolumeRoot(path, root) == 0)
        return FALSE;
    if (scan != NULL && IsKnownAbsent(scan, root))
        return TRUE;
    // Reading a share's root waits, when its server does not answer, for
    // as long as the network takes to give up; the table above makes that
    // one wait per root and scan.
    if (GetFileAttributesA(root) != INVALID_FILE_ATTRIBUTES)
        return FALSE;
    if (scan != NULL)
        KeepAbsent(scan, root);
    return TRUE;
}

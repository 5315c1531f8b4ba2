// The volume a target lies on (volume.h).

#include "volume.h"
#include "memory.h"
#include "names.h"

namespace {

// Windows turns '/' into '\' in every path but one that begins exactly with
// "\\?\", which it takes as it stands.
bool IsSeparator(char c, bool literal)
{
    return c == '\\' || (c == '/' && !literal);
}

// The end of the part of a path that begins at `at`: its next separator, or
// the end of the path. A trail byte of a double-byte character (a backslash
// on the Japanese code page) stays inside its part.
const char *PartEnd(const char *at, bool literal)
{
    EachCharacter c(at);
    while (c.more() && !IsSeparator(*c.at, literal))
        c.Next();
    return c.at;
}

bool IsLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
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
        if (kForm[i] == '#' ? !IsHexDigit(from[i]) : LowerAscii(from[i]) != kForm[i])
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
    EachCharacter ca(a), cb(b);
    for (; ca.more() && cb.more(); ca.Next(), cb.Next()) {
        if (ca.next - ca.at != cb.next - cb.at)
            return false;
        if (ca.single()) {
            char foldedA = *ca.at == '/' ? '\\' : LowerAscii(*ca.at);
            char foldedB = *cb.at == '/' ? '\\' : LowerAscii(*cb.at);
            if (foldedA != foldedB)
                return false;
        } else {
            for (const char *i = ca.at, *j = cb.at; i < ca.next; i++, j++) {
                if (*i != *j)
                    return false;
            }
        }
    }
    return *ca.at == *cb.at;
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
    if (!GrowToHold(absent.roots, absent.count, 1, absent.capacity, 8))
        return;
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
        if (SpellsInAnyCase(at, end, "unc") && *end != '\0') {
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

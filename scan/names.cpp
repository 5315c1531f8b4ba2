// The rules on one name or one path (names.h). Nothing here asks the file
// system: the code page and the text are all there is to go on.

#include "names.h"

namespace {

// Copies at most MAX_PATH - 1 characters of [from, to) and a null.
void CopyRange(char *dest, const char *from, const char *to)
{
    int i = 0;
    while (from + i < to && i < MAX_PATH - 1) {
        dest[i] = from[i];
        i++;
    }
    dest[i] = '\0';
}

template <typename Character> bool Spells(const Character *from, const Character *to, const char *word)
{
    for (; from < to; from++, word++) {
        if (*word == '\0' || LowerAscii(*from) != (Character)*word)
            return false;
    }
    return *word == '\0';
}

// Whether `name`, the last part of a path, names one of the DOS devices
// rather than a file. On Windows before 11 the path "folder\NUL.lnk" opens
// the device NUL, in any folder: the device names are CON, PRN, AUX, NUL,
// COM1 to COM9 and LPT1 to LPT9, in any case, with the digits 1 to 3 also
// as the superscripts the platform reads as digits there, and a name counts
// with any extension and with blanks before it. `base` is the length of the
// name before its first dot. Loaded as a shortcut, such a path would read
// from the device: a serial port's read may never return.
bool NamesADevice(const char *name, int base)
{
    while (base > 0 && name[base - 1] == ' ')
        base--;
    // Every device name begins with three ASCII letters, which are single
    // characters in any code page, and the first byte is never a trail byte.
    if (base < 3)
        return false;
    const char *head = name + 3;
    if (base == 3) {
        return SpellsInAnyCase(name, head, "con") || SpellsInAnyCase(name, head, "prn") ||
               SpellsInAnyCase(name, head, "aux") || SpellsInAnyCase(name, head, "nul");
    }
    // One more character, a digit. The platform reads the path in wide
    // characters, where a superscript (one byte in the code page, or two in
    // a double-byte one) is U+00B9, U+00B2 or U+00B3.
    bool numbered = SpellsInAnyCase(name, head, "com") || SpellsInAnyCase(name, head, "lpt");
    if (!numbered || base > 5)
        return false;
    WCHAR digit[2];
    if (MultiByteToWideChar(CP_ACP, 0, head, base - 3, digit, 2) != 1)
        return false;
    return (digit[0] >= L'1' && digit[0] <= L'9') || digit[0] == 0x00B9 || digit[0] == 0x00B2 ||
           digit[0] == 0x00B3;
}

// Whether a part of `path` before its last ends in a dot. When Windows reads
// a path it drops a dot at the end of any part (C:\ix.\y names C:\ix\y), and
// the wide form, which ends the same, cannot show it. A part of dots alone,
// which stays or climbs, is caught the same way.
bool HasInnerPartEndingInADot(const char *path)
{
    for (EachCharacter c(path); c.more(); c.Next()) {
        if (*c.next == '\\' && c.single() && *c.at == '.')
            return true;
    }
    return false;
}

} // namespace

int SplitPath(const char *path, char *folder, char *name, char *extension)
{
    const char *lastSlash = NULL;
    const char *lastDot = NULL;
    const char *end = path;
    for (; *end != '\0'; end++) {
        if (*end == '\\')
            lastSlash = end;
        else if (*end == '.')
            lastDot = end;
    }

    const char *nameStart = lastSlash ? lastSlash + 1 : path;

    if (extension) {
        if (lastDot)
            CopyRange(extension, lastDot + 1, end);
        else
            extension[0] = '\0';
    }
    if (name) {
        CopyRange(name, nameStart, end);
        CharLowerA(name);
        if (name[0] != '\0')
            CharUpperBuffA(name, 1);
    }
    if (folder) {
        if (lastSlash)
            CopyRange(folder, path, lastSlash);
        else
            folder[0] = '\0';
    }
    return (int)(end - nameStart) + 1;
}

int AppendPath(char *dest, int at, const char *text)
{
    int length = 0;
    while (text[length] != '\0')
        length++;
    if (at + length > MAX_PATH - 1)
        return -1;
    for (int i = 0; i <= length; i++)
        dest[at + i] = text[i];
    return at + length;
}

bool SameBytes(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

bool SpellsInAnyCase(const char *from, const char *to, const char *word)
{
    return Spells(from, to, word);
}

bool SpellsInAnyCase(const WCHAR *from, const WCHAR *to, const char *word)
{
    return Spells(from, to, word);
}

ULONG Capitals(const char *name, char (&capitals)[MAX_PATH])
{
    lstrcpynA(capitals, name, MAX_PATH);
    CharUpperBuffA(capitals, (DWORD)lstrlenA(capitals));
    ULONG hash = 2166136261u;
    for (const char *at = capitals; *at != '\0'; at++) {
        hash ^= (unsigned char)*at;
        hash *= 16777619u;
    }
    return hash;
}

NameUse UseOfName(const char *name)
{
    if (name[0] == '\0')
        return kNameIsLost;
    bool dotsOnly = true;
    int base = -1;
    EachCharacter c(name);
    for (; c.more(); c.Next()) {
        if (!c.single()) {
            dotsOnly = false;
            continue;
        }
        unsigned char byte = (unsigned char)*c.at;
        if (byte < 0x20 || byte == '\\' || byte == '/' || byte == ':' || byte == '*' || byte == '?' ||
            byte == '"' || byte == '<' || byte == '>' || byte == '|')
            return kNameIsLost;
        if (byte != '.')
            dotsOnly = false;
        else if (base < 0)
            base = (int)(c.at - name);
    }
    if (dotsOnly)
        return kNameIsLost;
    return NamesADevice(name, base >= 0 ? base : (int)(c.at - name)) ? kNameIsADevice : kNameWorks;
}

bool IsUsableShortName(const char *shortName)
{
    if (shortName[0] == '\0' || UseOfName(shortName) != kNameWorks)
        return false;
    const char *last = shortName;
    for (EachCharacter c(shortName); c.more(); c.Next())
        last = c.at;
    return *last != '.' && *last != ' ';
}

bool IsShortcutName(const char *name)
{
    char extension[MAX_PATH];
    SplitPath(name, NULL, NULL, extension);
    return lstrcmpiA(extension, "lnk") == 0;
}

bool IsShortcutLongName(const WCHAR *name)
{
    const WCHAR *dot = NULL;
    const WCHAR *end = name;
    for (; *end != L'\0'; end++) {
        if (*end == L'.')
            dot = end;
    }
    return dot != NULL && SpellsInAnyCase(dot + 1, end, "lnk");
}

bool ReadsAsItIsSpelt(const char *path)
{
    int length = lstrlenA(path);
    return length > 0 && path[length - 1] != '.' && path[length - 1] != ' ' &&
           !HasInnerPartEndingInADot(path);
}

const char *LastPartOf(const char *path)
{
    const char *last = NULL;
    for (EachCharacter c(path); c.more(); c.Next()) {
        if (*c.at == '\\')
            last = c.next;
    }
    return last;
}

bool ConvertsTo(const char *ansi, int bytes, const WCHAR *wide, int length)
{
    WCHAR back[MAX_PATH];
    int got = MultiByteToWideChar(CP_ACP, 0, ansi, bytes, back, MAX_PATH);
    if (got == 0)
        return false;
    if (length >= 0) {
        if (got != length)
            return false;
        for (int i = 0; i < length; i++) {
            if (back[i] != wide[i])
                return false;
        }
        return true;
    }
    for (int i = 0; i < got; i++) {
        if (back[i] != wide[i])
            return false;
        if (wide[i] == L'\0')
            return true;
    }
    return false;
}

int ToCodePage(const WCHAR *wide, int length, char *ansi)
{
    BOOL lossy = FALSE;
    int bytes = WideCharToMultiByte(CP_ACP, 0, wide, length, ansi, MAX_PATH, NULL, &lossy);
    if (bytes == 0 || lossy || !ConvertsTo(ansi, bytes, wide, length))
        return 0;
    return bytes;
}

bool PartReadsInTheCodePage(const WCHAR *from, const WCHAR *to, bool last)
{
    int length = (int)(to - from);
    if (length == 0 || to[-1] == L'.' || (last && to[-1] == L' '))
        return false;
    char ansi[MAX_PATH];
    return ToCodePage(from, length, ansi) != 0;
}

BOOL IsPlainFolderTag(DWORD tag)
{
    // The cloud-file tags: a folder of a synced tree (Files On-Demand and
    // the other sync providers) that holds real entries, not a way out.
    if ((tag & ~(DWORD)IO_REPARSE_TAG_CLOUD_MASK) == (DWORD)IO_REPARSE_TAG_CLOUD)
        return TRUE;
    switch (tag) {
    case (DWORD)IO_REPARSE_TAG_FILE_PLACEHOLDER: // synced folders before the cloud tags
    case (DWORD)IO_REPARSE_TAG_ONEDRIVE:
    case (DWORD)IO_REPARSE_TAG_STORAGE_SYNC:     // tiered file-share sync
    case (DWORD)IO_REPARSE_TAG_PROJFS:           // projected folders (virtualised trees)
    case (DWORD)IO_REPARSE_TAG_DEDUP:            // deduplicated volumes
    case (DWORD)IO_REPARSE_TAG_HSM:              // storage migrated to slower media
    case (DWORD)IO_REPARSE_TAG_HSM2:
        return TRUE;
    }
    return FALSE;
}

bool IsWalkedFolder(DWORD attributes, DWORD tag)
{
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) || IsPlainFolderTag(tag));
}

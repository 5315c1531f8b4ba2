// The selected items the walk starts from (selection.h).

#include "selection.h"
#include "memory.h"
#include "names.h"

namespace {

// The item's wide form from the drop handle, into `wide` (MAX_PATH
// characters). The drop handle holds it as the shell gave it; the ANSI form
// is that converted, which a name the code page cannot hold does not
// survive.
bool WideFormOfTheItem(HDROP drop, UINT index, WCHAR *wide)
{
    UINT length = DragQueryFileW(drop, index, NULL, 0);
    if (length == 0 || length > MAX_PATH - 1)
        return false;
    wide[0] = L'\0';
    if (DragQueryFileW(drop, index, wide, MAX_PATH) == 0)
        return false;
    wide[MAX_PATH - 1] = L'\0';
    return true;
}

// The long form ("\\?\") of the wide path `wide` into `asked`, which Windows
// takes as it stands, dots and blanks at the end of a name included:
// "\\?\C:\..." for a drive's path, "\\?\UNC\server\share\..." for a share's.
// Returns the length of the prefix put before the path, 0 for any other
// form, which is not asked. `rest` is where the path goes on after the part
// that the prefix stands for.
int LongFormOf(const WCHAR *wide, WCHAR (&asked)[MAX_PATH + 8], const WCHAR **rest)
{
    static const WCHAR kLong[] = L"\\\\?\\", kLongShare[] = L"\\\\?\\UNC";
    int at = 0;
    *rest = wide;
    if (wide[0] == L'\\' && wide[1] == L'\\' && wide[2] != L'?' && wide[2] != L'.') {
        for (int i = 0; kLongShare[i] != L'\0'; i++)
            asked[at++] = kLongShare[i];
        *rest = wide + 1;
    } else if (wide[0] != L'\0' && wide[1] == L':' && wide[2] == L'\\') {
        for (int i = 0; kLong[i] != L'\0'; i++)
            asked[at++] = kLong[i];
    } else {
        return 0;
    }
    int prefix = at;
    for (int i = 0; (*rest)[i] != L'\0'; i++)
        asked[at++] = (*rest)[i];
    asked[at] = L'\0';
    return prefix;
}

// The path `wide` with the short name of `shortPath` in each part whose
// name the code page cannot hold or Windows reads otherwise, into `mixed`:
// the rest of the path reads as the user knows it. The first `rootParts`
// parts (the drive, or the server and share) stay as they are. False when
// the two paths do not have the same parts, or the result would not fit.
bool MixShortParts(const WCHAR *wide, const WCHAR *shortPath, int rootParts, WCHAR (&mixed)[MAX_PATH])
{
    int m = 0;
    const WCHAR *longPart = wide, *shortPart = shortPath;
    for (int part = 0;; part++) {
        const WCHAR *longEnd = longPart, *shortEnd = shortPart;
        while (*longEnd != L'\0' && *longEnd != L'\\')
            longEnd++;
        while (*shortEnd != L'\0' && *shortEnd != L'\\')
            shortEnd++;
        bool last = *longEnd == L'\0';
        if ((*shortEnd == L'\0') != last)
            return false;
        bool keepLong = part < rootParts || PartReadsInTheCodePage(longPart, longEnd, last);
        for (const WCHAR *c = keepLong ? longPart : shortPart; c < (keepLong ? longEnd : shortEnd); c++) {
            if (m >= MAX_PATH - 1)
                return false;
            mixed[m++] = *c;
        }
        if (last)
            break;
        if (m >= MAX_PATH - 1)
            return false;
        mixed[m++] = L'\\';
        longPart = longEnd + 1;
        shortPart = shortEnd + 1;
    }
    mixed[m] = L'\0';
    return true;
}

// The short path of the item whose wide form is `wide`, into `path`, when
// it names the item in the code page: the short path of its long form, with
// the short name in each part that needs it, must come back from the code
// page unchanged and read as it is spelt. False, and `path` left as it was,
// otherwise: the volume keeps no short names, or the item has none.
bool ShortPathOfTheItem(const WCHAR *wide, char *path)
{
    WCHAR asked[MAX_PATH + 8];
    const WCHAR *rest;
    int prefix = LongFormOf(wide, asked, &rest);
    if (prefix == 0)
        return false;
    WCHAR shortPath[MAX_PATH + 8];
    DWORD got = GetShortPathNameW(asked, shortPath, MAX_PATH + 8);
    if (got == 0 || got >= MAX_PATH + 8)
        return false;
    for (int i = 0; i < prefix; i++) {
        if (shortPath[i] != asked[i])
            return false;
    }
    // Back to the form the item had (a share's two backslashes).
    const WCHAR *item = shortPath + prefix;
    WCHAR shared[MAX_PATH + 8];
    bool share = rest != wide;
    if (share) {
        shared[0] = L'\\';
        int i = 0;
        for (; i < MAX_PATH + 6 && item[i] != L'\0'; i++)
            shared[i + 1] = item[i];
        shared[i + 1] = L'\0';
        item = shared;
    }
    WCHAR mixed[MAX_PATH];
    if (!MixShortParts(wide, item, share ? 4 : 1, mixed)) // "\\server\share" or "C:"
        return false;
    char ansi[MAX_PATH];
    if (ToCodePage(mixed, -1, ansi) == 0 || !ReadsAsItIsSpelt(ansi))
        return false;
    lstrcpynA(path, ansi, MAX_PATH);
    return true;
}

} // namespace

bool PathOfTheItem(HDROP drop, UINT index, char *path)
{
    UINT length = DragQueryFileA(drop, index, NULL, 0);
    if (length == 0 || length > MAX_PATH - 1)
        return false;
    UINT got = DragQueryFileA(drop, index, path, MAX_PATH);
    if (got == 0 || got > MAX_PATH - 1)
        return false;
    // The ANSI form names the item when it converts back to the wide form,
    // character for character: a name that the code page cannot hold comes
    // back with '?' in it or, by best fit, as another name, even one that
    // climbs out of the item ("a\..\..\b").
    WCHAR wide[MAX_PATH];
    if (!WideFormOfTheItem(drop, index, wide))
        return false;
    return (ConvertsTo(path, -1, wide, -1) && ReadsAsItIsSpelt(path)) || ShortPathOfTheItem(wide, path);
}

Selection::Selection(HDROP drop, UINT count)
    : m_drop(drop), m_count(count), m_items(NULL), m_text(NULL), m_textUsed(0), m_textCapacity(0)
{
    if (count == 0 || count > 0x3FFFFFFF / sizeof(Item))
        return;
    m_items = new (std::nothrow) Item[count];
    if (m_items == NULL)
        return;
    for (UINT i = 0; i < count; i++) {
        m_items[i].folder = false;
        m_items[i].held = INVALID_HANDLE_VALUE;
        m_items[i].path = -1;
    }
    for (UINT i = 0; i < count && m_items != NULL; i++)
        Read(i);
}

Selection::~Selection()
{
    ForgetItems();
    delete[] m_text;
}

// Lets go of every item read, and of the handles still held on them.
void Selection::ForgetItems()
{
    if (m_items == NULL)
        return;
    for (UINT i = 0; i < m_count; i++) {
        if (m_items[i].held != INVALID_HANDLE_VALUE)
            CloseHandle(m_items[i].held);
    }
    delete[] m_items;
    m_items = NULL;
}

// Reads one item ahead of the walks. Without the memory for its path, no
// item is kept: each is read as its turn comes.
void Selection::Read(UINT index)
{
    char path[MAX_PATH];
    if (!PathOfTheItem(m_drop, index, path))
        return;
    int length = lstrlenA(path);
    if (!GrowToHold(m_text, m_textUsed, length + 1, m_textCapacity, 4 * MAX_PATH)) {
        ForgetItems();
        return;
    }
    Item &item = m_items[index];
    item.path = m_textUsed;
    lstrcpynA(m_text + m_textUsed, path, length + 1);
    m_textUsed += length + 1;
    item.folder = (GetFileAttributesA(path) & FILE_ATTRIBUTE_DIRECTORY) &&
                  ReadFolderIdentity(path, &item.identity, &item.held);
}

bool Selection::TakeFolder(UINT index, char *path, FolderIdentity *identity, HANDLE *held)
{
    if (m_items == NULL) {
        return PathOfTheItem(m_drop, index, path) && (GetFileAttributesA(path) & FILE_ATTRIBUTE_DIRECTORY) &&
               ReadFolderIdentity(path, identity, held);
    }
    Item &item = m_items[index];
    if (!item.folder)
        return false;
    for (UINT j = 0; j < index; j++) {
        if (m_items[j].folder && SameFolder(m_items[j].identity, item.identity)) {
            CloseHandle(item.held);
            item.held = INVALID_HANDLE_VALUE;
            return false;
        }
    }
    lstrcpynA(path, m_text + item.path, MAX_PATH);
    *identity = item.identity;
    *held = item.held;
    item.held = INVALID_HANDLE_VALUE;
    return true;
}

bool Selection::Holds(const FolderIdentity &folder) const
{
    if (m_items == NULL)
        return false;
    for (UINT i = 0; i < m_count; i++) {
        if (m_items[i].folder && SameFolder(m_items[i].identity, folder))
            return true;
    }
    return false;
}

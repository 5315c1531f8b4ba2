// What one folder's walk has met (memory.h): one open-addressed hash table
// whose places point at the records, the indexes and the shortcuts, each
// kept in a list of its own, with the shortcuts' names in a block of text.

#include "memory.h"
#include "identity.h"
#include "names.h"

namespace {

// Indexes are numbers of the volume's own making, often close together:
// the multiplication spreads them over the table.
ULONG HashOfIndex(ULONGLONG index)
{
    return (ULONG)((index * 0x9E3779B97F4A7C15ull) >> 32);
}

const int kFirstSlots = 16;

} // namespace

FolderMemory::FolderMemory()
    : m_slots(NULL), m_slotCount(0), m_records(0), m_indexes(NULL), m_indexCount(0), m_indexCapacity(0),
      m_shortcuts(NULL), m_shortcutCount(0), m_shortcutCapacity(0), m_text(NULL), m_textUsed(0), m_textCapacity(0)
{
}

FolderMemory::~FolderMemory()
{
    delete[] m_slots;
    delete[] m_indexes;
    delete[] m_shortcuts;
    delete[] m_text;
}

// Room in the table for one more record: at least two places for each, so
// that a lookup ends at an empty place after a step or two. False, with the
// table as it was, without the memory for a larger one.
bool FolderMemory::MakeRoom()
{
    if ((m_records + 1) * 2 <= m_slotCount)
        return true;
    int count = m_slotCount == 0 ? kFirstSlots : m_slotCount;
    while ((m_records + 1) * 2 > count) {
        if (count > 0x3FFFFFFF / (int)sizeof(Slot))
            return false;
        count *= 2;
    }
    Slot *larger = new (std::nothrow) Slot[count];
    if (larger == NULL)
        return false;
    for (int i = 0; i < count; i++)
        larger[i].record = 0;
    Slot *old = m_slots;
    int oldCount = m_slotCount;
    m_slots = larger;
    m_slotCount = count;
    for (int i = 0; i < oldCount; i++) {
        if (old[i].record != 0)
            Place(old[i].hash, old[i].record);
    }
    delete[] old;
    return true;
}

// Puts a record in the first empty place from its hash on; MakeRoom has
// made sure there is one.
void FolderMemory::Place(ULONG hash, int record)
{
    int mask = m_slotCount - 1;
    int at = (int)(hash & (ULONG)mask);
    while (m_slots[at].record != 0)
        at = (at + 1) & mask;
    m_slots[at].hash = hash;
    m_slots[at].record = record;
}

bool FolderMemory::Remember(ULONGLONG index)
{
    if (!IsKnownIndex(index))
        return true;
    ULONG hash = HashOfIndex(index);
    if (m_slotCount > 0) {
        int mask = m_slotCount - 1;
        for (int at = (int)(hash & (ULONG)mask); m_slots[at].record != 0; at = (at + 1) & mask) {
            const Slot &slot = m_slots[at];
            if (slot.hash == hash && slot.record < 0 && m_indexes[-slot.record - 1] == index)
                return false;
        }
    }
    // Without the memory to remember it, the entry is met all the same.
    if (!MakeRoom() || !GrowToHold(m_indexes, m_indexCount, 1, m_indexCapacity, 16))
        return true;
    m_indexes[m_indexCount] = index;
    m_indexCount++;
    Place(hash, -m_indexCount);
    m_records++;
    return true;
}

// The shortcut remembered under the name whose capitals are `capitals`, or
// -1. The hash passes over the names that differ; the names themselves
// tell the rest (1 in 4 billion pairs of names share a hash, and so about
// 5 % of folders of 20,000 shortcuts hold such a pair).
int FolderMemory::FindShortcut(const char *capitals, ULONG hash) const
{
    if (m_slotCount == 0)
        return -1;
    int mask = m_slotCount - 1;
    for (int at = (int)(hash & (ULONG)mask); m_slots[at].record != 0; at = (at + 1) & mask) {
        const Slot &slot = m_slots[at];
        if (slot.hash != hash || slot.record < 0)
            continue;
        char other[MAX_PATH];
        Capitals(NameOf(slot.record - 1), other);
        if (SameBytes(other, capitals))
            return slot.record - 1;
    }
    return -1;
}

int FolderMemory::MeetShortcut(const WIN32_FIND_DATAA &found, bool *twin)
{
    char capitals[MAX_PATH];
    ULONG hash = Capitals(found.cFileName, capitals);
    int first = FindShortcut(capitals, hash);
    *twin = first >= 0;
    if (*twin)
        return first;
    // Without the memory for it, every shortcut of that name counts as the
    // first.
    int length = lstrlenA(found.cFileName);
    if (!MakeRoom() || !GrowToHold(m_shortcuts, m_shortcutCount, 1, m_shortcutCapacity, 8) ||
        !GrowToHold(m_text, m_textUsed, length + 1, m_textCapacity, 256))
        return -1;
    Shortcut &shortcut = m_shortcuts[m_shortcutCount];
    shortcut.name = m_textUsed;
    shortcut.end = kCheckNoFile;
    shortcut.rechecked = false;
    lstrcpynA(shortcut.shortName, found.cAlternateFileName, sizeof shortcut.shortName);
    lstrcpynA(m_text + m_textUsed, found.cFileName, length + 1);
    m_textUsed += length + 1;
    m_shortcutCount++;
    Place(hash, m_shortcutCount);
    m_records++;
    return m_shortcutCount - 1;
}

const char *FolderMemory::NameOf(int shortcut) const
{
    return m_text + m_shortcuts[shortcut].name;
}

const char *FolderMemory::ShortNameOf(int shortcut) const
{
    return m_shortcuts[shortcut].shortName;
}

void FolderMemory::NoteCheckEnd(int shortcut, CheckEnd end)
{
    m_shortcuts[shortcut].end = end;
}

bool FolderMemory::Judged(int shortcut) const
{
    return m_shortcuts[shortcut].end == kCheckDone;
}

bool FolderMemory::TakeRecheck(int shortcut, const char *answered)
{
    Shortcut &entry = m_shortcuts[shortcut];
    if (entry.rechecked || entry.shortName[0] == '\0' || entry.end == kCheckNoFile)
        return false;
    if (answered[0] != '\0' && SameBytes(answered, entry.shortName))
        return false;
    entry.rechecked = true;
    return true;
}

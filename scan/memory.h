// What one folder's walk has met, so that two entries whose paths name one
// file are met once: the subfolders entered and the shortcuts asked about,
// by their index there (a twin without a short name), and the shortcuts
// checked through their long names, by name (twins that the ANSI search
// lists under one name). Kept in one hash table, whose lookups cost the
// same in a folder of 60,000 entries as in one of 60; freed with the
// folder's walk.
//
// Without the memory to remember something, it is not remembered, and it
// counts as met for the first time whenever it is met again: no entry is
// ever passed over for want of memory. Every list of the scan that grows
// with what it meets grows by doubling, through GrowToHold.
#ifndef QUORVANE_SCAN_MEMORY_H
#define QUORVANE_SCAN_MEMORY_H

#include "shortcut.h"

#include <windows.h>

#include <new>

// Makes room for `more` items after the `count` in `items`, a list in room
// for `capacity`, which grows by doubling from `first`. False, with the list
// as it was, without the memory for it.
template <typename T> bool GrowToHold(T *&items, int count, int more, int &capacity, int first)
{
    if (count + more <= capacity)
        return true;
    int grown = capacity == 0 ? first : capacity;
    while (grown < count + more) {
        if (grown > 0x3FFFFFFF / (int)sizeof(T))
            return false;
        grown *= 2;
    }
    T *larger = new (std::nothrow) T[grown];
    if (larger == NULL)
        return false;
    for (int i = 0; i < count; i++)
        larger[i] = items[i];
    delete[] items;
    items = larger;
    capacity = grown;
    return true;
}

class FolderMemory {
public:
    FolderMemory();
    ~FolderMemory();

    // Remembers the index; false when it was remembered already. An
    // unknown index is never remembered: it never makes two entries one.
    bool Remember(ULONGLONG index);

    // The shortcut `found`, as the first of its name or as a later one:
    // names are compared in capitals, as the platform reads a path, so a
    // later shortcut of the same name is a twin of the first, or the first
    // of it. Returns the number of the first of that name, which is `found`
    // itself unless `twin` is set; -1, with `twin` clear, where there was
    // no memory to remember `found`.
    int MeetShortcut(const WIN32_FIND_DATAA &found, bool *twin);
    const char *NameOf(int shortcut) const;
    const char *ShortNameOf(int shortcut) const;
    // How the check of the first of a name through its long name ended,
    // and whether that check came to a verdict on the file its path named.
    void NoteCheckEnd(int shortcut, CheckEnd end);
    bool Judged(int shortcut) const;
    // Whether the first shortcut of a name was checked as another entry,
    // and is to be checked once more, through its short name: its check
    // loaded a file, and the lookup of its path now answers an entry with
    // the short name `answered` (empty: none, or nothing answered), which
    // is not that shortcut. It is true once for each such shortcut.
    bool TakeRecheck(int shortcut, const char *answered);

private:
    FolderMemory(const FolderMemory &);
    FolderMemory &operator=(const FolderMemory &);

    // A place in the table: the hash of what it holds and which record,
    // 1 + the number of a shortcut's record, or -1 - the number of an
    // index; 0 for an empty place.
    struct Slot {
        ULONG hash;
        int record;
    };
    struct Shortcut {
        int name; // where its name starts in m_text
        CheckEnd end;
        bool rechecked;
        char shortName[14];
    };
    int FindShortcut(const char *name, ULONG hash) const;
    bool MakeRoom();
    void Place(ULONG hash, int record);

    Slot *m_slots;
    int m_slotCount; // a power of two, at least twice the records
    int m_records;
    ULONGLONG *m_indexes;
    int m_indexCount;
    int m_indexCapacity;
    Shortcut *m_shortcuts;
    int m_shortcutCount;
    int m_shortcutCapacity;
    char *m_text;
    int m_textUsed;
    int m_textCapacity;
};

#endif

// The selected items the walk starts from. Each is read once, before the
// first walk: the path through which the walk reaches it, and for a folder
// the folder that path names then, known by its identity, with a handle
// held on it until its walk. So a folder selected twice, or one inside
// another, is walked once on its own, and a selected folder is walked only
// while its path names the folder that was selected: one put in its place
// while an earlier item is walked is not it.
#ifndef QUORVANE_SCAN_SELECTION_H
#define QUORVANE_SCAN_SELECTION_H

#include "identity.h"

#include <windows.h>
#include <shellapi.h>

// The path through which the walk reaches the selected item `index`, into
// `path` (MAX_PATH characters): its ANSI form where that names it as it is
// spelt, else its short path where that does. False for an item passed
// over: one with no characters (the shell's drop handle for an empty list
// still counts one item, and an empty path would make the pattern "\*", the
// root of the current drive), one too long for the buffer (it would come
// back cut, naming another folder), one no ANSI path names.
bool PathOfTheItem(HDROP drop, UINT index, char *path);

class Selection {
public:
    // Reads every item of the drop handle's `count`. Without the memory to
    // keep them, each is read as its turn comes instead, and none is known
    // as a selected folder.
    Selection(HDROP drop, UINT count);
    ~Selection();

    // The folder the item `index` names, to be walked now: its path into
    // `path` (MAX_PATH characters), its identity, and the handle held on it,
    // which passes to the caller. False for an item that is no folder, one
    // whose identity cannot be read, and a folder an earlier item named.
    bool TakeFolder(UINT index, char *path, FolderIdentity *identity, HANDLE *held);
    // Whether `folder` is one of the selected folders, which the scan walks
    // once each on its own, not again as another's subfolder.
    bool Holds(const FolderIdentity &folder) const;

private:
    Selection(const Selection &);
    Selection &operator=(const Selection &);
    struct Item {
        bool folder; // a folder whose identity was read
        FolderIdentity identity;
        HANDLE held;
        int path; // where its path starts in m_text, or -1 for none
    };
    void Read(UINT index);
    void ForgetItems();

    HDROP m_drop;
    UINT m_count;
    Item *m_items; // NULL where the items are read as their turn comes
    char *m_text;
    int m_textUsed;
    int m_textCapacity;
};

#endif

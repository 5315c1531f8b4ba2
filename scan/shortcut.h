// The check of a shortcut that the walk found in a folder, as the walk
// calls it. The check knows nothing of the walk: it is handed the two
// questions it asks of the folder, through ShortcutFolder.
#ifndef QUORVANE_SCAN_SHORTCUT_H
#define QUORVANE_SCAN_SHORTCUT_H

#include "identity.h"

#include <windows.h>

// What the check asks of the folder in which the walk found the shortcut.
class ShortcutFolder {
public:
    // What the folder's path names now: the folder the walk entered,
    // another one, or what cannot be told. Asked before each act that
    // reaches past the folder or changes a file.
    virtual FolderLook LookAgain() = 0;
    // Remembers the file of this index as asked about in this folder; false
    // when it was asked about already (two entries whose paths name one
    // shortcut).
    virtual bool RememberFile(ULONGLONG index) = 0;

protected:
    ~ShortcutFolder() {}
};

// How the check of a shortcut the walk found ended.
enum CheckEnd {
    kCheckDone,
    kCheckFolderReplaced, // a look found another folder at the folder's path; the check stopped
    kCheckCannotTell,     // a look could not tell whether the folder is the one entered; nothing was acted on
    kCheckNoFile,         // the path names no file, or a folder (its name, as the code page spells it, names
                          // another entry or none)
};

// The check of a shortcut the walk found in `folder` (NULL for a shortcut
// checked on its own).
CheckEnd CheckShortcutInFolder(HWND window, const char *shortcut, ShortcutFolder *folder);

#endif

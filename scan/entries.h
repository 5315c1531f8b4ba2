// Which entry of a folder a path names: the search for a name without a
// wildcard gives the entry the path leads to, which the walk holds to the
// entry the folder's search listed before it acts on the path.
//
// What the search lists and what a path built from its name names need not
// be one entry: the ANSI name of an entry that the code page cannot hold
// may spell, by best fit, another entry beside it (a fullwidth letter as
// the plain one, a letter the code page lacks as the plain letter: U+0142
// as "l"), and Windows drops the dots and blanks at the end of a path, so
// that "data." and "data " name "data". That other entry may be a link out
// of the selection.
//
// Each function here that holds find data on its stack is out of line (in
// a file of its own), so that its buffers take stack only during the
// lookup, not at every level of the walk.
#ifndef QUORVANE_SCAN_ENTRIES_H
#define QUORVANE_SCAN_ENTRIES_H

#include <windows.h>

// The entry `path` names, as the ANSI search gives it. False when it names
// none.
bool LookUp(const char *path, WIN32_FIND_DATAA *named);
// The same through the wide search, which gives the entry's own names, with
// both made to end within their fields.
bool LookUpWide(const char *path, WIN32_FIND_DATAW *named);

// Whether `path`, built from the folder prefix and a name of the entry
// `listed` that the search gave (its long name, or its short name), names
// that very entry: the lookup of the path must come back under the same
// name and the same short name (or none) as the one listed, a folder the
// walk enters for a listed folder, a file for a file. With
// `answeredShortName`, the short name of the entry the path names goes
// there too (empty when it names none, or an entry without one).
bool NamesTheListedEntry(const char *path, const WIN32_FIND_DATAA &listed, char (*answeredShortName)[14] = NULL);

// Whether the entry that `path`, built from its short name `shortName`,
// names is a shortcut by its own name: the characters after the last dot of
// its long name are the letters lnk, in any case (IsShortcutLongName). The
// wide search for the path gives the name itself, for the entry with that
// short name.
bool IsShortcutByItsOwnName(const char *path, const char *shortName);

// The path of the shortcut entry `listed` through its short name, into
// `path` after the folder prefix of `prefix` characters: true where the
// short name is usable, the path fits and names that very entry, and the
// entry is a shortcut by its own name. Where this is false the shortcut
// cannot be reached at all.
bool ReachShortcutByShortName(char *path, int prefix, const WIN32_FIND_DATAA &listed);
// The same for a shortcut of which only the short name is known: the path
// must name a file with that short name.
bool ReachShortcutByShortName(char *path, int prefix, const char *shortName);

#endif

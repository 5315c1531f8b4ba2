// The rules on one name or one path, as the ANSI calls hand them out and as
// Windows reads them: which names a path can be built from, which name a
// device's, which a shortcut's, which dots and blanks Windows drops, what
// comes back from the code page as it went in, and how names compare. It
// asks the file system nothing: every answer follows from the text alone
// (and the code page), so its tests are tables.
#ifndef QUORVANE_SCAN_NAMES_H
#define QUORVANE_SCAN_NAMES_H

#include <windows.h>

// Splits `path` at its last backslash and its last dot: the folder part
// before the backslash, the file name after it (lower-cased, its first
// character upper-cased), the extension after the dot. Each output, when
// given, takes MAX_PATH characters. Returns the file name's length plus one.
int SplitPath(const char *path, char *folder, char *name, char *extension);

// Copies `text` to `dest + at` when the result, with its null, fits in a
// path buffer. Returns the new length, or -1 (and writes nothing) when it
// does not fit.
int AppendPath(char *dest, int at, const char *text);

// Whether two names or paths are the same, byte for byte.
bool SameBytes(const char *a, const char *b);

// Steps through an ANSI string by the code page's characters, so that the
// trail byte of a double-byte character (a backslash or a bar on the
// Japanese code page) is never taken for a character of its own:
//     for (EachCharacter c(text); c.more(); c.Next()) ... c.at, c.single() ...
class EachCharacter {
public:
    explicit EachCharacter(const char *text) : at(text), next(CharNextA(text)) {}
    bool more() const { return *at != '\0' && next != at; }
    void Next()
    {
        at = next;
        next = CharNextA(at);
    }
    // Whether the character is one byte.
    bool single() const { return next - at == 1; }

    const char *at;   // the character
    const char *next; // the one after it
};

// The ASCII letters A to Z in lower case; every other character as it is.
// The names of devices, volumes and extensions that the rules here compare
// are spelt in those letters, and no other character of any code page
// stands for one of them.
inline char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}
inline WCHAR LowerAscii(WCHAR c)
{
    return c >= L'A' && c <= L'Z' ? (WCHAR)(c - L'A' + L'a') : c;
}
// Whether [from, to) spells `word` (lower-case ASCII) with its letters in
// any case.
bool SpellsInAnyCase(const char *from, const char *to, const char *word);
bool SpellsInAnyCase(const WCHAR *from, const WCHAR *to, const char *word);

// `name` in capitals, as the platform compares two names of one folder,
// into `capitals`, and the FNV-1a hash of those capitals.
ULONG Capitals(const char *name, char (&capitals)[MAX_PATH]);

// What a name from the ANSI search is as one part of a path. The ANSI calls
// hand back a name that the code page cannot hold converted: a character it
// lacks as '?', and look-alikes by best fit as plain ones (a fullwidth
// backslash or solidus as '\' or '/', fullwidth dots as dots, the yen sign
// as '\' on the Japanese code page). No file name holds \ / : * ? " < > |
// or a control character, and a name of dots alone names the folder itself
// or the one above it: the path built from such a name names another file,
// or one outside the folder, never this one; the entry is reached, if at
// all, by its short name. So is an entry whose name, as the code page
// spells it, the platform reads as a device's: the path built from it opens
// the device (ＮＵＬ.lnk, with fullwidth letters, is spelt NUL.lnk), the one
// built from its short name opens the entry.
enum NameUse {
    kNameWorks,
    kNameIsLost, // converted beyond use
    kNameIsADevice,
};
NameUse UseOfName(const char *name);

// Whether the short name the search gave an entry may be used in its place.
// The platform makes short names of 8.3 characters that are never a
// device's nor end in a dot or a blank, but a volume written elsewhere (a
// FAT disk made on another system) holds whatever its maker wrote there:
// the short name is held to the rules of any name, and to those two.
bool IsUsableShortName(const char *shortName);

// Whether a name of an entry, as the search spelled it, ends in the
// extension "lnk", compared as the platform's lstrcmpiA compares. Every
// shortcut's does; but the ANSI spelling of a name the code page cannot
// hold may end so when the name itself does not (a fullwidth dot or
// fullwidth letters spelt as plain ones).
bool IsShortcutName(const char *name);
// Whether an entry's own long name, in wide characters, ends in a dot and
// the letters lnk, in any case: what neither its ANSI spelling nor its
// short name can tell (report．lnk, with a fullwidth dot, is spelt
// report.lnk; a short name keeps three letters of any extension, LNK for
// .lnkx).
bool IsShortcutLongName(const WCHAR *name);

// Whether `path` names what it spells. Windows drops the dots and blanks at
// the end of a path, and a dot at the end of any folder's name in it and in
// the paths built from it: an item spelt so is judged, and may be walked, as
// another folder, "data" for "data.", "C:\ix\y" for "C:\ix.\y". (No trail
// byte of a double-byte character is a dot or a blank.)
bool ReadsAsItIsSpelt(const char *path);

// The last part of `path`: what follows its last backslash (a backslash
// as a character of its own, not a trail byte), or NULL when it holds none.
const char *LastPartOf(const char *path);

// Whether `ansi` (`bytes` of it, or all of it with its null for -1) comes
// from the code page as exactly `wide` (`length` characters, or up to and
// with its null for -1).
bool ConvertsTo(const char *ansi, int bytes, const WCHAR *wide, int length);
// The ANSI form of `wide` (`length` characters, or up to and with its null
// for -1) into `ansi`, MAX_PATH bytes, where the code page holds it: it is
// converted without a character put in for one the code page lacks, and it
// comes back as it was. Returns the bytes written, or 0 where it does not.
int ToCodePage(const WCHAR *wide, int length, char *ansi);
// Whether the part [from, to) of a wide path comes back from the code page
// as it is, and Windows reads it so: no dot at its end, nor a blank at the
// end of the path's last part.
bool PartReadsInTheCodePage(const WCHAR *from, const WCHAR *to, bool last);

// Whether a folder with this reparse tag is an ordinary folder that the walk
// enters (a cloud-synced one, say) rather than a link, which it passes over.
BOOL IsPlainFolderTag(DWORD tag);
// Whether the walk enters a folder with these attributes and this reparse
// tag. A folder that is a link (a junction, a symbolic link, a mounted
// volume) is not followed: it may lead back up the tree, where two such
// links double the walk at every level, or out of the selection, to
// shortcuts the user did not choose. Only the reparse tags known to mark an
// ordinary folder are walked; Wine reports a symbolic link with no tag at
// all, which stays out.
bool IsWalkedFolder(DWORD attributes, DWORD tag);

#endif

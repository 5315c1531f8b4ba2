// Fixtures of the robustness suite: snapshots of a whole folder tree (names,
// sizes, content hashes) to prove that nothing changed but what the user
// confirmed, file operations that reach past MAX_PATH, a seeded random
// source, and a few commands run on the Unix side of Wine (symbolic links,
// fast tree generation).
#ifndef QUORVANE_ROBUST_TREE_H
#define QUORVANE_ROBUST_TREE_H

#include <windows.h>

#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rt {

// One entry of a tree as it stood when the snapshot was taken.
struct Entry {
    bool folder = false;
    bool link = false;          // a reparse point (a symbolic link), not followed
    uint64_t size = 0;
    uint64_t hash = 0;          // FNV-1a of the content, for files
    bool operator==(const Entry &o) const
    {
        return folder == o.folder && link == o.link && size == o.size && hash == o.hash;
    }
};

// Relative path (backslashes, no leading one) to entry, for everything
// below a root. Paths longer than MAX_PATH are read as well. A name is kept
// in the ANSI code page where it goes there and back unchanged, and each
// character that does not, or that no Windows name may hold, as <U+XXXX>.
typedef std::map<std::string, Entry> Snapshot;
// One name as a snapshot keeps it.
std::string NameKey(const std::wstring &name);

Snapshot TakeSnapshot(const std::string &root);
// The same tree, or a list of what differs (at most 20 lines).
::testing::AssertionResult SameTree(const Snapshot &expected, const Snapshot &actual);
// Edits of an expected snapshot for changes a test made on purpose.
void Forget(Snapshot &snapshot, const std::string &relative);  // and all below it
void Rename(Snapshot &snapshot, const std::string &from, const std::string &to);
// `path` below `root`, relative; empty when it is not below it.
std::string Relative(const std::string &root, const std::string &path);
// The snapshot key of a file or folder below `root` (both wide, long names).
std::string KeyBelow(const std::wstring &root, const std::wstring &path);
// The snapshot key below `root` of what `path` (an ANSI path, short names in
// it taken for the long ones) names; empty when it names nothing below it.
std::string KeyOfPath(const std::string &root, const std::string &path);
// Number of files (not folders) in a snapshot.
size_t FileCount(const Snapshot &snapshot);

uint64_t Fnv1a(const void *data, size_t size, uint64_t hash = 14695981039346656037ull);

// Which file a path names, as the product's own calls reach it: the volume
// serial number and the file index, read through a handle opened for the
// attributes alone (links on the way followed; Wine follows one at the end
// too). Two files that exist at once never share one.
struct FileId {
    DWORD volume = 0;
    uint64_t index = 0;
    bool operator<(const FileId &o) const
    {
        return volume != o.volume ? volume < o.volume : index < o.index;
    }
    bool operator==(const FileId &o) const { return volume == o.volume && index == o.index; }
};
// False when nothing can be opened there, or what opens has no identity (a
// device).
bool ReadFileId(const std::wstring &path, FileId *id);
// Every file below `root` (links not followed), by identity, with its key
// in a snapshot of `root`.
std::map<FileId, std::string> IdentifyFiles(const std::string &root);

// What the walk reaches below a selected folder, by the rules a user can
// state: each entry by its name where the code page holds it as it is (and
// Windows reads it so: no dot or blank at its end, not a device's name),
// else by the short name the platform gave it, which only folders and
// shortcuts (by their own names) are reached by; links and folders whose
// ANSI name begins with a dot are passed over, and so is whatever the joined
// path would not fit in MAX_PATH. `root` is the selected folder (wide), `rootPath` the path the
// walk starts from (its ANSI form, or its short path). The result: every
// file reached as itself, by the path the walk shows, with its wide path.
std::map<std::string, std::wstring> ReachedFiles(const std::wstring &root, const std::string &rootPath);
// The short name the platform gave the entry at `path` (wide, absolute) in
// the ANSI code page, or empty when it has none (or none the code page
// holds).
std::string ShortNameOf(const std::wstring &path);
// The path the walk starts from for a selected folder: its ANSI form where
// that names it as it is, else its short path; empty when it has neither.
std::string WalkedPathOfSelected(const std::wstring &folder);
// Whether a name, in the ANSI code page, names a device (CON, NUL.txt, COM1,
// "aux .lnk", COM¹...).
bool NamesADevice(const std::string &ansiName);

// File operations past MAX_PATH, through qt::LongPath. Reading and
// removing are qt::ReadFileBytes and qt::RemoveTree.
bool MakeDirs(const std::string &path);
bool WriteBytes(const std::string &path, const std::string &bytes);
bool Exists(const std::string &path);

// splitmix64: the same numbers for the same seed on every run.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t Next();
    // In [0, bound).
    uint32_t Below(uint32_t bound) { return (uint32_t)(Next() % bound); }
    std::string Bytes(size_t count);

private:
    uint64_t m_state;
};

// Runs `walk` on a thread of its own, with COM entered and a scan set up
// there (which `walk` gets, to stop it), and waits for it at most
// `boundMs`: a walk that never ends (a loop followed, a device read that
// never returns) fails the test, naming `what`, and ends the program
// instead of hanging it. Every walk of the program runs on the same thread,
// one at a time, each with an empty message queue.
void WalkOnItsOwnThread(const std::string &what, const std::function<void(qt::ScanScope &)> &walk,
                        DWORD boundMs = 120000);

// A text the figures of a scenario are printed with, for the record.
void Figure(const std::string &scenario, const std::string &text);

} // namespace rt

#endif

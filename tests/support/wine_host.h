// Reaching the Unix side of Wine from a test: shell commands, drive letters
// mapped to test folders, a removable drive, symbolic links. Windows has no
// such calls that Wine carries out: CreateSymbolicLinkA returns TRUE and makes
// nothing, and DefineDosDeviceA names a device that file calls do not reach.
#ifndef QUORVANE_TEST_WINE_HOST_H
#define QUORVANE_TEST_WINE_HOST_H

#include <windows.h>

#include <string>

namespace qt {

// The Unix path of a Windows path, through Wine's kernel32; empty when the
// program does not run under Wine.
std::string UnixPath(const std::string &windowsPath);

// A text quoted for /bin/sh ('...').
std::string ShellQuote(const std::string &text);

struct HostShellResult {
    int status = -1;       // the script's exit status; -1 if it never ended
    std::string output;    // its standard output and error
};

// Runs `script` with /bin/sh. Wine starts a Unix program without a process
// handle, so the end is seen through a marker file that the script writes
// last, waited for through a change notification on its folder.
HostShellResult RunHostShell(const std::string &script, DWORD timeoutMs = 60000);

// A drive letter mapped to `folder` through the prefix's dosdevices link for
// the life of the object; Wine sees it as a fixed drive. Letters are taken
// with `ln -sT`, which fails on a taken one, so tests running side by side
// never share a letter, and the end removes the link only while it still
// leads to `folder`. The object is made once this process's Wine names what
// the letter reaches through it (it names it through the letter above until
// it reads its table of letters again), and its end moves `folder` aside
// for the rest of the run (another process's table may still hold it).
class MappedDrive {
public:
    explicit MappedDrive(const std::string &folder);
    ~MappedDrive();
    MappedDrive(const MappedDrive &) = delete;
    MappedDrive &operator=(const MappedDrive &) = delete;

    // 0 when nothing was mapped, or when Wine still named the drive through
    // another letter at the end of the wait (error() says so).
    char letter() const { return m_ready ? m_letter : 0; }
    std::string Root() const;                     // "R:\\"
    const std::string &error() const { return m_error; }

private:
    char m_letter = 0;
    bool m_ready = false;
    std::string m_unixFolder;
    std::string m_error;
};

// A share \\HOST\share mapped to `folder` for the life of the object, through
// the prefix's dosdevices link unc/HOST/share: Wine speaks no network
// protocol and reads a UNC path through those links, so a share with no
// link is one whose server does not answer (at once, where Windows waits for
// the network). Each object takes a host name of its own (this process and
// a count), so tests running side by side never share one; the end removes
// the link, and the host's folder once it is empty.
class MappedShare {
public:
    explicit MappedShare(const std::string &folder);
    ~MappedShare();
    MappedShare(const MappedShare &) = delete;
    MappedShare &operator=(const MappedShare &) = delete;

    bool mapped() const { return !m_host.empty(); }
    const std::string &host() const { return m_host; }
    std::string Root() const;                     // "\\\\host\\share\\"
    const std::string &error() const { return m_error; }

private:
    std::string m_host;
    std::string m_unixFolder;
    std::string m_error;
};

// Runs the Windows program `program` with `arguments` in a private Wine
// prefix of its own, in which drive `letter` is a removable drive mapped to
// `folder`, and removes that prefix afterwards. Wine's mount manager learns
// drive types (HKLM\Software\Wine\Drives) once, when its session starts, so
// a drive entered into a running session stays fixed; the private prefix is
// booted, given the drive, and ended before the program's session begins.
// It runs on an X server of its own (the person's display with
// QUORVANE_DISPLAY), so that its Wine desktop never shares the session's.
// The environment (Wine settings, variables set for the program) is passed
// on. Takes a fresh prefix's boot time (seconds).
HostShellResult RunWithRemovableDrive(const std::string &program, const std::string &arguments,
                                      char letter, const std::string &folder,
                                      DWORD timeoutMs = 240000);

// A Unix symbolic link at `linkPath` (a Windows path) holding `target` as
// written (relative targets allowed). Wine shows a link to a folder as a
// folder with FILE_ATTRIBUTE_REPARSE_POINT and cannot delete it itself.
bool MakeHostSymlink(const std::string &linkPath, const std::string &target);
bool RemoveHostSymlink(const std::string &linkPath);
// Takes away, on the Unix side, every link this process made (and has not
// removed) below `root`. Wine's DeleteFileA removes what a link leads to and
// leaves the link, so a tree with links in it is cleared of them first.
void RemoveHostSymlinksBelow(const std::string &root);

} // namespace qt

#endif

#include "wine_host.h"

#include "fixtures.h"

#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace qt {

namespace {

// The links MakeHostSymlink made and RemoveHostSymlink has not taken away.
std::mutex g_linksMutex;
std::vector<std::string> g_links;

// Wine's own export: the Unix file name of a DOS path, allocated on the
// process heap; declared here by its documented form.
typedef char *(__cdecl *UnixFileNameFn)(const WCHAR *dosPath);

// One argument of a Windows command line, quoted so that the receiving side
// (Wine, for a Unix program) splits it back into the same text.
std::string CommandLineArgument(const std::string &text)
{
    std::string quoted = "\"";
    // Backslashes are held back because their meaning depends on what follows: before a quote or
    // the closing quote they must be doubled, elsewhere they stand for themselves. The text a\"b
    // has one before the quote, so 1 * 2 + 1 = 3 are written and the result is "a\\\"b".
    size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // A run at the end stands before the closing quote, which a lone backslash would turn into a
    // literal one.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::string ParentOf(const std::string &path)
{
    size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string NameOf(const std::string &path)
{
    size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char kDosDevices[] = "\"${WINEPREFIX:-$HOME/.wine}/dosdevices\"";
// Where the folders of drives no longer mapped are kept until the prefix goes.
const char kAside[] = "\"${WINEPREFIX:-$HOME/.wine}/qv-unmapped\"";

typedef LONG(NTAPI *QueryObjectFn)(HANDLE, int, PVOID, ULONG, PULONG);

// Whether the name the system gives what `root` opens begins with `prefix`.
bool NamedAs(const std::string &root, const std::wstring &prefix)
{
    static QueryObjectFn query =
        (QueryObjectFn)(void *)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject");
    if (query == NULL)
        return true;
    HANDLE handle = CreateFileA(root.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    std::vector<BYTE> buffer(4096);
    ULONG needed = 0;
    // ObjectNameInformation (1): a UNICODE_STRING and its characters.
    LONG status = query(handle, 1, buffer.data(), (ULONG)buffer.size(), &needed);
    CloseHandle(handle);
    if (status < 0)
        return false;
    const UNICODE_STRING *name = (const UNICODE_STRING *)buffer.data();
    std::wstring text(name->Buffer, name->Length / sizeof(WCHAR));
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::string UnixPath(const std::string &windowsPath)
{
    // Looked up once; the result is null where kernel32 has no such export, as outside Wine, and
    // every call then returns an empty string.
    static UnixFileNameFn convert =
        (UnixFileNameFn)(void *)GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name");
    if (convert == NULL)
        return std::string();
    std::vector<WCHAR> wide(windowsPath.size() + 1);
    MultiByteToWideChar(CP_ACP, 0, windowsPath.c_str(), -1, wide.data(), (int)wide.size());
    char *unixName = convert(wide.data());
    if (unixName == NULL)
        return std::string();
    std::string result = unixName;
    HeapFree(GetProcessHeap(), 0, unixName);
    return result;
}

// Single quotes keep everything literal except a single quote, which is written by closing,
// escaping and reopening: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

HostShellResult RunHostShell(const std::string &script, DWORD timeoutMs)
{
    HostShellResult result;
    // The process id separates folders of concurrent processes, the counter those of calls within
    // one process.
    static LONG counter;
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    char folder[MAX_PATH];
    snprintf(folder, sizeof folder, "%sqv-host-%lu-%ld", temp, GetCurrentProcessId(),
             InterlockedIncrement(&counter));
    if (!CreateDirectoryA(folder, NULL)) {
        result.output = "cannot create " + std::string(folder);
        return result;
    }
    const std::string dir = folder;
    const std::string statusFile = dir + "\\status";
    const std::string outputFile = dir + "\\output";

    // Watching starts before the shell does, so a script that ends at once still signals the
    // handle.
    HANDLE change = FindFirstChangeNotificationA(folder, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    // The parentheses confine an exit in the script to a subshell, so the status is still written.
    // It goes to status.tmp first and is renamed, so that once "status" exists it is complete, and
    // the output before it too. The relative names work because the shell starts in the folder.
    std::string full = "(" + script + ") >output 2>&1; echo $? >status.tmp; mv status.tmp status";
    std::string commandLine = "/bin/sh -c " + CommandLineArgument(full);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessA("Z:\\bin\\sh", &commandLine[0], NULL, NULL, FALSE, 0, NULL, folder, &startup,
                       &process)) {
        // Wine hands out no usable handles for a Unix process.
        DWORD start = GetTickCount();
        while (GetFileAttributesA(statusFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
            // Unsigned subtraction stays right when the tick count wraps past zero.
            DWORD elapsed = GetTickCount() - start;
            if (elapsed >= timeoutMs)
                break;
            DWORD wait = timeoutMs - elapsed;
            if (change != INVALID_HANDLE_VALUE) {
                // The cap only guards against a missed notification.
                WaitForSingleObject(change, wait < 250 ? wait : 250);
                FindNextChangeNotification(change);
            } else {
                Sleep(10);
            }
        }
        // After a timeout there may be no status to read; result.status then keeps its initial
        // value, while the output written so far is still returned.
        std::string status = ReadFileBytes(statusFile);
        if (!status.empty())
            result.status = atoi(status.c_str());
        result.output = ReadFileBytes(outputFile);
    } else {
        result.output = "cannot start /bin/sh: " + std::to_string(GetLastError());
    }
    if (change != INVALID_HANDLE_VALUE)
        FindCloseChangeNotification(change);
    // RemoveDirectoryA takes only an empty folder, so the files go first; status.tmp is left over
    // when the wait ended before the rename.
    DeleteFileA(statusFile.c_str());
    DeleteFileA(outputFile.c_str());
    DeleteFileA((dir + "\\status.tmp").c_str());
    RemoveDirectoryA(folder);
    return result;
}

// MappedDrive

MappedDrive::MappedDrive(const std::string &folder)
{
    std::string unixFolder = UnixPath(folder);
    if (unixFolder.empty()) {
        m_error = "no Unix path for " + folder;
        return;
    }
    // ln -sT fails on a letter that is taken; plain ln -s would make the link
    // inside the folder that letter leads to, and succeed.
    std::string script = std::string("d=") + kDosDevices +
                         "; for l in y x w v u t s r q p o n m l k j i h g f e d; do if ln -sT " +
                         ShellQuote(unixFolder) +
                         " \"$d/$l:\" 2>/dev/null; then echo \"$l\"; exit 0; fi; done; exit 1";
    HostShellResult run = RunHostShell(script);
    if (run.status != 0 || run.output.empty()) {
        m_error = "no free drive letter (status " + std::to_string(run.status) + "): " + run.output;
        return;
    }
    m_letter = (char)(run.output[0] - 'a' + 'A');
    m_unixFolder = unixFolder;
    // Wine reads this process's table of drive letters again only now and
    // then: until it has, what the new letter reaches is named (and given a
    // volume serial number) through the letter above it, and then, all at
    // once, through the new one. Waited for here, so that nothing read
    // through the drive is named otherwise later.
    const std::wstring prefix = std::wstring(L"\\??\\") + (wchar_t)m_letter + L":";
    DWORD start = GetTickCount();
    while (!(m_ready = NamedAs(Root(), prefix)) && GetTickCount() - start < 30000)
        Sleep(20);
    if (!m_ready)
        m_error = std::string("Wine still names ") + m_letter + ": through another letter after 30 s";
}

MappedDrive::~MappedDrive()
{
    if (m_letter == 0)
        return;
    // Only the link this object made: should the letter have changed hands
    // meanwhile, the other holder keeps its drive.
    std::string link = std::string(kDosDevices) + "/" + (char)(m_letter - 'A' + 'a') + ":";
    // And the folder is moved aside for the rest of the run, not left to be
    // deleted. Each Wine process keeps its own table of the drive letters'
    // folders, by their inodes, and reads it again only now and then: a
    // folder another program makes meanwhile with the deleted folder's inode
    // (the file system hands freed inodes out again at once) would be named
    // there through this letter, and then, once the table is read again,
    // through its own: its name, and its volume's serial number, would
    // change while nothing moved. The prefix goes with the run.
    static LONG counter;
    std::string aside = std::string(kAside) + "/" + (char)(m_letter - 'A' + 'a') + "-" +
                        std::to_string(GetCurrentProcessId()) + "-" + std::to_string(InterlockedIncrement(&counter));
    std::string folder = ShellQuote(m_unixFolder);
    RunHostShell("[ \"$(readlink " + link + ")\" = " + folder + " ] && rm -f " + link + " && mkdir -p " + kAside +
                 " && { [ ! -d " + folder + " ] || mv " + folder + " " + aside + "; }");
}

std::string MappedDrive::Root() const
{
    return m_letter ? std::string(1, m_letter) + ":\\" : std::string();
}

// MappedShare

MappedShare::MappedShare(const std::string &folder)
{
    std::string unixFolder = UnixPath(folder);
    if (unixFolder.empty()) {
        m_error = "no Unix path for " + folder;
        return;
    }
    static LONG counter;
    std::string host = "qvhost" + std::to_string(GetCurrentProcessId()) + "x" +
                       std::to_string(InterlockedIncrement(&counter));
    // Wine looks up \\host\share under dosdevices/unc/host/share, so a folder with a link in it
    // serves as a server. The host name is unique per process and object, which keeps parallel
    // tests apart.
    std::string dir = std::string(kDosDevices) + "/unc/" + host;
    HostShellResult run =
        RunHostShell("mkdir -p " + dir + " && ln -sT " + ShellQuote(unixFolder) + " " + dir + "/share");
    if (run.status != 0) {
        m_error = "cannot map the share (status " + std::to_string(run.status) + "): " + run.output;
        return;
    }
    m_host = host;
    m_unixFolder = unixFolder;
}

MappedShare::~MappedShare()
{
    if (m_host.empty())
        return;
    // rmdir removes only an empty folder, so the host's folder stays if its share link now leads
    // elsewhere.
    std::string dir = std::string(kDosDevices) + "/unc/" + m_host;
    RunHostShell("[ \"$(readlink " + dir + "/share)\" = " + ShellQuote(m_unixFolder) + " ] && rm -f " +
                 dir + "/share; rmdir " + dir + " 2>/dev/null; true");
}

std::string MappedShare::Root() const
{
    return m_host.empty() ? std::string() : "\\\\" + m_host + "\\share\\";
}

HostShellResult RunWithRemovableDrive(const std::string &program, const std::string &arguments,
                                      char letter, const std::string &folder, DWORD timeoutMs)
{
    HostShellResult result;
    std::string unixProgram = UnixPath(program);
    std::string unixFolder = UnixPath(folder);
    if (unixProgram.empty() || unixFolder.empty()) {
        result.output = "no Unix path for " + program + " or " + folder;
        return result;
    }
    char name[3] = {(char)(letter | 0x20), ':', '\0'};
    // The private prefix's own wineserver is ended by its prefix, never by
    // name; its X server by the process number the script started it with.
    // The prefix boots a Wine desktop of its own, and two Wine desktops on
    // one X server step on each other's windows (the install scenarios keep
    // to X servers of their own for the same reason); on the session's
    // display, both X errors that ended a program of the session (BadMatch
    // on X_CreateGC) came while such a boot, with its burst of new X
    // clients, ran beside it. With QUORVANE_DISPLAY (a person's own display,
    // to watch) the session's display is used.
    std::string script =
        "p=$(mktemp -d /tmp/qv-prefix.XXXXXX) || exit 90\n"
        "export WINEPREFIX=\"$p\"\n"
        "x=\"$p/display\" xvfb=\n"
        "end() { wineserver -k >/dev/null 2>&1; [ -n \"$xvfb\" ] && kill \"$xvfb\" && wait \"$xvfb\";\n"
        "  case \"$p\" in /tmp/qv-prefix.*) rm -rf \"$p\";; esac; }\n"
        "trap end EXIT\n"
        "if [ -z \"$QUORVANE_DISPLAY\" ]; then\n"
        "  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>\"$x\" >/dev/null 2>&1 </dev/null &\n"
        "  xvfb=$!\n"
        "  i=0; while [ ! -s \"$x\" ] && kill -0 \"$xvfb\" 2>/dev/null && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
        "  [ -s \"$x\" ] || exit 94\n"
        "  export DISPLAY=\":$(head -n1 \"$x\")\"\n"
        "fi\n"
        "wineboot -i >/dev/null 2>&1 || exit 91\n"
        "wine reg add 'HKLM\\Software\\Wine\\Drives' /v " + std::string(name) +
        " /t REG_SZ /d floppy /f /reg:64 >/dev/null 2>&1 || exit 92\n"
        "wine reg add 'HKCU\\Software\\Wine\\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1\n"
        "wineserver -w\n"
        "ln -sT " + ShellQuote(unixFolder) + " \"$p/dosdevices/" + name + "\" || exit 93\n"
        "wine " + ShellQuote(unixProgram) + " " + arguments + "\n";
    return RunHostShell(script, timeoutMs);
}

bool MakeHostSymlink(const std::string &linkPath, const std::string &target)
{
    std::string parent = UnixPath(ParentOf(linkPath));
    if (parent.empty())
        return false;
    // -T: a name that exists fails instead of getting the link inside it.
    HostShellResult run =
        RunHostShell("ln -sT " + ShellQuote(target) + " " + ShellQuote(parent + "/" + NameOf(linkPath)));
    if (run.status != 0)
        return false;
    std::lock_guard<std::mutex> lock(g_linksMutex);
    g_links.push_back(linkPath);
    return true;
}

bool RemoveHostSymlink(const std::string &linkPath)
{
    std::string parent = UnixPath(ParentOf(linkPath));
    if (parent.empty())
        return false;
    // Only a link is taken away: test -L guards against removing a real folder.
    std::string link = ShellQuote(parent + "/" + NameOf(linkPath));
    HostShellResult run = RunHostShell("test -L " + link + " && rm -f " + link);
    std::lock_guard<std::mutex> lock(g_linksMutex);
    g_links.erase(std::remove(g_links.begin(), g_links.end(), linkPath), g_links.end());
    return run.status == 0;
}

void RemoveHostSymlinksBelow(const std::string &root)
{
    std::vector<std::string> below;
    {
        std::lock_guard<std::mutex> lock(g_linksMutex);
        for (const std::string &link : g_links) {
            if (link.size() > root.size() && link.compare(0, root.size(), root) == 0 && link[root.size()] == '\\')
                below.push_back(link);
        }
    }
    for (const std::string &link : below)
        RemoveHostSymlink(link);
}

} // namespace qt

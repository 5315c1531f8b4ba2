// Fixtures for tests against the real platform: folder trees on disk, real
// shortcut files, a status window that records what it was shown, and the
// warning box's driver, which answers message boxes by their text.
#ifndef QUORVANE_TEST_FIXTURES_H
#define QUORVANE_TEST_FIXTURES_H

#include "dialogs.h"
#include "stack_scan.h"
#include "base/module.h"

#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qt {

// A Unix path as Wine sees it through drive Z: ("/a/b" gives "Z:\\a\\b").
std::string WinePath(const std::string &unixPath);
// The built trevasol.dll of this build folder, as a Windows path.
std::string BuiltDllPath();

// "0x80004005" for failure messages.
std::string Hr(HRESULT hr);

// Enters COM (apartment-threaded) for the life of the object.
class ComScope {
public:
    ComScope();
    ~ComScope();
    HRESULT result() const { return m_result; }

private:
    HRESULT m_result;
};

// This thread's scan, as the scan dialog makes it when it opens, for a test
// that runs the walk or the check without the dialog: its cancel flag clear,
// freed when the object goes. The walk only runs for a thread that has one.
class ScanScope {
public:
    ScanScope();
    ~ScanScope();
    ScanScope(const ScanScope &) = delete;
    ScanScope &operator=(const ScanScope &) = delete;
    // The thread's scan; set its `cancel` to stop the walk.
    ScanState *operator->() const { return m_scan; }
    ScanState *get() const { return m_scan; }

private:
    ScanState *m_scan;
};

// A fresh folder under the temporary directory, removed with everything in
// it when the object goes. Relative paths use backslashes.
class TempTree {
public:
    explicit TempTree(const char *tag = "qv");
    ~TempTree();
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;

    const std::string &root() const { return m_root; }
    std::string Path(const std::string &relative) const;

    // Each makes the missing parent folders first and returns the full path.
    std::string Dir(const std::string &relative);
    std::string File(const std::string &relative, const std::string &content = "x");
    // A real shortcut written through IShellLinkA and IPersistFile::Save
    // (needs COM on the thread). Fails the current test on any error.
    std::string Link(const std::string &relative, const std::string &target);

    bool Exists(const std::string &relative) const;

private:
    std::string m_root;
};

// Writes a shortcut at `path` pointing at `target`; returns the HRESULT of the
// first failing step or of Save.
HRESULT WriteShortcut(const std::string &path, const std::string &target);
// Reads a shortcut's target back through the real shortcut object.
std::string ReadShortcut(const std::string &path);
// The same through the wide calls (IShellLinkW), for names the ANSI code page
// cannot hold: writes the shortcut at `path` with `target`, and reads back
// what IShellLinkA::GetPath gives with `flags`.
HRESULT WriteShortcutW(const std::wstring &path, const std::wstring &target);
std::string ReadShortcutA(const std::wstring &path, DWORD flags);

// UTF-8 and the ANSI code page's form (best fit, as the ANSI calls convert)
// of a wide text, and back from UTF-8.
std::string Utf8(const std::wstring &text);
std::wstring FromUtf8(const std::string &text);
std::string Ansi(const std::wstring &text);
std::wstring FromAnsi(const std::string &text);

// Files and folder trees through the wide calls, so that names the ANSI
// code page cannot hold are reached, and absolute paths in the long form
// (below), so that paths past MAX_PATH are too.

// "\\?\C:\a" for "C:\a" and "\\?\UNC\host\share" for "\\host\share", in
// wide characters; a relative path or one already in that form unchanged.
std::wstring LongPath(const std::string &path);
// Removes a file, or a folder with everything in it: read-only entries too,
// and a link to a folder without following it. A name made on the Unix side
// with a backslash or a slash in it is left alone (its path names another
// file), and so is its folder. Returns false if anything stayed, with the
// error of the last removal that failed.
bool RemoveTree(const std::string &path);

// The ANSI code page Wine takes from the Unix locale that LC_ALL names:
// 1252 for C.UTF-8 and the English ones, 932 for the Japanese; 0 for any
// other, or none.
UINT CodePageOfTheLocale();
// The whole content of a file, or empty when it cannot be read; `read`, when
// given, tells the two apart.
std::string ReadFileBytes(const std::string &path, bool *read = nullptr);

// A top-level window with a STATIC child IDC_STATUS that records every text
// set on that child, in order.
class StatusWindow {
public:
    StatusWindow();
    ~StatusWindow();
    HWND hwnd() const { return m_window; }
    const std::vector<std::string> &shown() const { return m_shown; }
    void Clear() { m_shown.clear(); }

    // Called after every text set, with the text; lets a test act at a point
    // of the walk (post a cancel, delete a file).
    std::function<void(const std::string &)> onShow;

private:
    HWND m_window = NULL;
    std::unique_ptr<StatusTap> m_tap;
    std::vector<std::string> m_shown;
};

// One message box as the hook saw it.
struct SeenBox {
    HWND owner;
    std::string caption;
    std::string text;
    UINT style;        // the box's icon and buttons, as far as they can be read back
    int answer;        // the command the hook pressed
};

// The warning box's driver: answers every message box created on this
// thread while it lives. The decider gets the caption and text and returns
// IDYES, IDNO, IDOK... ParseWarning below reads a warning's two paths.
// The decider runs inside the thread's window hook, as the box is set up:
// it records and decides, and does nothing that can block or fault. Wine's
// dispatcher of such callbacks drops an exception raised there ("ignoring
// exception"), so the box would go unanswered and wait for ever.
class BoxAnswerer : private HookListener {
public:
    explicit BoxAnswerer(std::function<int(const SeenBox &)> decide);
    ~BoxAnswerer() override;
    const std::vector<SeenBox> &seen() const { return m_seen; }

private:
    void OnReturn(HWND, UINT, WPARAM, LPARAM, LRESULT) override;
    void OnActivating(HWND) override;
    void Answer(HWND box);
    std::function<int(const SeenBox &)> m_decide;
    std::vector<SeenBox> m_seen;
    BoxAnswerer *m_previous;
};

// The two paths named by a dead shortcut's warning ("Unable to locate :\n
// TARGET   \n\nDelete the shortcut :\nSHORTCUT   "). False when the text
// has another form.
bool ParseWarning(const std::string &text, std::string *target, std::string *shortcut);
// The warning's text for those two paths.
std::string WarningText(const std::string &target, const std::string &shortcut);

// Runs the thread's message loop until `done` holds or `timeoutMs` passes
// (the bound is generous; the wait ends on the event itself). Returns done().
bool PumpUntil(const std::function<bool()> &done, DWORD timeoutMs = 60000);

// A drop handle (global memory in the DROPFILES form) naming `paths`, as the
// shell's data object hands it out. Free with GlobalFree.
HGLOBAL MakeDrop(const std::vector<std::string> &paths);
// The same in wide characters (fWide), as the shell hands out paths whose
// names the ANSI code page may not hold.
HGLOBAL MakeDropW(const std::vector<std::wstring> &paths);

// How a program run by RunCaptured ended, and what it printed (standard
// output and error together).
struct CapturedRun {
    bool finished = false;          // ended by itself within the bound
    DWORD exitCode = 0xFFFFFFFF;
    DWORD ranMs = 0;                // from its start to its end (or its stop)
    std::string output;
    // Where its main thread stood when it was stopped, for one that did not
    // end (ScanStack); `stackError` when that could not be read.
    std::vector<StackFrame> stoodAt;
    std::string stackError;
};

// Runs `commandLine` with this program's standard input and its output and
// error read through one pipe. A program still running after `timeoutMs`
// is stopped, where its main thread stands is read, and then it is ended
// (exit code 99), so that what it printed can be shown. With `progress`
// (a measure of the program's work, such as the size of its log), the bound
// counts from the last change of that measure: a long run that keeps going
// is let run, and one that stands still is stopped as soon.
// The output is what the program wrote until it ended; a process it started
// that inherited the pipe (Wine's debugger, the desktop process) is not
// waited for.
CapturedRun RunCaptured(const std::string &commandLine, DWORD timeoutMs,
                        const std::function<uint64_t()> &progress = nullptr);

// RunCaptured's reader: reads `pipe` into `output` until every writer has
// closed it, or until `ended` (the program's end) holds and all it wrote is
// read. `afterEmptyLook` runs right after each look that found nothing, in
// place of the short sleep (for the reader's own test).
void ReadPipeUntilEnded(HANDLE pipe, const std::atomic<bool> &ended, std::string *output,
                        const std::function<void()> &afterEmptyLook = nullptr);

// The name of a Windows exit code that tells how a program ended
// ("STATUS_ACCESS_VIOLATION" for 0xC0000005, the crash report's 0xC0DE, the
// stop of RunCaptured), or "" for a code without one here.
std::string ExitCodeName(DWORD code);

// How a run ended, in one line: "ended by itself with exit code 0xC0000005
// (STATUS_ACCESS_VIOLATION, ...) after 1.25 s, having printed 130 bytes", or
// "did not end by itself and was stopped after 90.00 s, ...".
std::string EndText(const CapturedRun &run);

} // namespace qt

#endif

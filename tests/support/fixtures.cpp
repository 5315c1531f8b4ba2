/*
 * Gives the Windows tests their surroundings: COM and scan scopes, temporary folder trees,
 * shortcuts written and read through the shell, text and path conversion, a host window with a
 * status line, an answerer for message boxes, drop lists, and child programs run with their output
 * captured. The scope types take their resource in the constructor and give it back in the
 * destructor, and several of them report a set-up that failed as a test failure instead of
 * throwing. The box answerer works from the thread's window hooks, so its answers arrive while the
 * box's own loop runs, and a thread-local pointer picks the newest one. A captured run uses two
 * threads: one drains the pipe while the caller waits for the process, and an atomic flag tells
 * the reader when the process is gone.
 */
#include "fixtures.h"
#include "wine_host.h"

#include "res/resource.h"
#include "server/dllmain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// Test programs carry the product's resources themselves, so the dialogs
// are loaded from the program's own module. The product's code is attached
// as the loader attaches the DLL, which also gives it its TLS slot.
struct UseOwnModule {
    // Runs while the program's statics are constructed, so the attach is done before main begins.
    UseOwnModule() { DllMain(GetModuleHandleA(NULL), DLL_PROCESS_ATTACH, NULL); }
} s_useOwnModule;

} // namespace

namespace qt {

std::string WinePath(const std::string &unixPath)
{
    // Wine maps drive Z: to the Unix root, so "/tmp/a" becomes "Z:\tmp\a".
    std::string path = "Z:" + unixPath;
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

std::string BuiltDllPath()
{
    return WinePath(QUORVANE_DLL_UNIX_PATH);
}

std::string Hr(HRESULT hr)
{
    // "0x", eight digits and the null take 11 of the 16 bytes; E_FAIL, for one, gives
    // "0x80004005".
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", (unsigned long)hr);
    return text;
}

// ComScope

ComScope::ComScope() : m_result(CoInitialize(NULL)) {}

ComScope::~ComScope()
{
    // S_FALSE, COM already initialised on this thread, counts as success and needs its
    // CoUninitialize too. A failure such as RPC_E_CHANGED_MODE added no reference, so giving one
    // back would end somebody else's.
    if (SUCCEEDED(m_result))
        CoUninitialize();
}

// ScanScope

ScanScope::ScanScope() : m_scan(MakeScan())
{
    // The scan is zeroed here, so a test starts from the same state whatever MakeScan put in it.
    if (m_scan != NULL)
        ZeroMemory(m_scan, sizeof *m_scan);
    else
        ADD_FAILURE() << "no scan could be made on this thread";
}

ScanScope::~ScanScope()
{
    FreeScan();
}

// TempTree

namespace {

// Cuts at the last backslash: "Z:\t\a" gives "Z:\t", and a name without a backslash gives the
// empty string, which ends the recursion in MakeDirs.
std::string Parent(const std::string &path)
{
    size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Climbs until it meets a folder that exists, then creates the missing ones on the way back down:
// with only "Z:\t" there, "Z:\t\a\b" makes a, then b. It reports nothing; Dir looks at the
// attributes afterwards, and File notices when its CreateFileA fails.
void MakeDirs(const std::string &path)
{
    if (path.empty() || GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return;
    MakeDirs(Parent(path));
    CreateDirectoryA(path.c_str(), NULL);
}

} // namespace

TempTree::TempTree(const char *tag)
{
    // Shared by the trees of the whole program and raised with an interlocked call, so two trees
    // with the same tag get different names, also from different threads.
    static LONG counter;
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // Process ids come round again within a run: a folder of the same name
    // that an earlier program left and that cannot be taken away now (one
    // that ended before its trees' clean-up, with a Unix link in one whose
    // target is gone, which no Windows call removes) is left as it is, said,
    // and the tree takes the next name.
    for (int tries = 0;; tries++) {
        char name[MAX_PATH];
        snprintf(name, sizeof name, "%s%s-%lu-%ld", temp, tag, GetCurrentProcessId(),
                 InterlockedIncrement(&counter));
        m_root = name;
        // The result is not needed: if something is left, CreateDirectoryA fails with
        // ERROR_ALREADY_EXISTS and the loop goes on to the next number.
        RemoveTree(m_root);
        if (CreateDirectoryA(m_root.c_str(), NULL))
            return;
        DWORD error = GetLastError();
        // Only a name already taken is worth another try; an error such as a missing temporary
        // folder would come back for each name. Tries count from 0, so the 101st taken name ends
        // the loop with a failure.
        if (error != ERROR_ALREADY_EXISTS || tries == 100) {
            ADD_FAILURE() << "cannot create " << m_root << ": " << error;
            return;
        }
        std::fprintf(stderr, "note: %s was left by an earlier program and cannot be cleared\n", m_root.c_str());
    }
}

TempTree::~TempTree()
{
    // Host links go first, while the tree still leads to them: RemoveTree uses Windows calls,
    // which cannot remove a link whose target is gone, and such a link would keep its folder from
    // being removed.
    RemoveHostSymlinksBelow(m_root);
    RemoveTree(m_root);
}

std::string TempTree::Path(const std::string &relative) const
{
    // An empty relative path means the root itself, without a trailing backslash.
    return relative.empty() ? m_root : m_root + "\\" + relative;
}

std::string TempTree::Dir(const std::string &relative)
{
    std::string path = Path(relative);
    MakeDirs(path);
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        ADD_FAILURE() << "cannot create folder " << path << ": " << GetLastError();
    return path;
}

std::string TempTree::File(const std::string &relative, const std::string &content)
{
    std::string path = Path(relative);
    MakeDirs(Parent(path));
    // CREATE_ALWAYS empties a file that is already there, so a second call with the same name
    // replaces the content.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create file " << path << ": " << GetLastError();
        return path;
    }
    DWORD written = 0;
    WriteFile(file, content.data(), (DWORD)content.size(), &written, NULL);
    CloseHandle(file);
    return path;
}

std::string TempTree::Link(const std::string &relative, const std::string &target)
{
    std::string path = Path(relative);
    MakeDirs(Parent(path));
    HRESULT hr = WriteShortcut(path, target);
    if (FAILED(hr))
        ADD_FAILURE() << "cannot write shortcut " << path << ": " << Hr(hr);
    return path;
}

bool TempTree::Exists(const std::string &relative) const
{
    return GetFileAttributesA(Path(relative).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// One shell link object is used through two interfaces: IShellLinkA takes the target and
// IPersistFile writes the file. An empty target skips SetPath and saves a shortcut that names no
// path. The first call that fails decides the result, and both interfaces are released on each way
// out that obtained them.
HRESULT WriteShortcut(const std::string &path, const std::string &target)
{
    IShellLinkA *link = NULL;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                  (void **)&link);
    if (FAILED(hr))
        return hr;
    IPersistFile *file = NULL;
    hr = link->QueryInterface(IID_IPersistFile, (void **)&file);
    if (SUCCEEDED(hr)) {
        if (!target.empty())
            hr = link->SetPath(target.c_str());
        if (SUCCEEDED(hr)) {
            WCHAR wide[MAX_PATH * 2];
            // IPersistFile takes wide paths even when the link itself is used through its ANSI
            // interface.
            MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH * 2);
            hr = file->Save(wide, TRUE);
        }
        file->Release();
    }
    link->Release();
    return hr;
}

// Returns the empty string both when the shortcut cannot be loaded and when it holds no path, so a
// caller cannot tell these apart by the result.
std::string ReadShortcut(const std::string &path)
{
    std::string result;
    IShellLinkA *link = NULL;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                (void **)&link)))
        return result;
    IPersistFile *file = NULL;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, (void **)&file))) {
        WCHAR wide[MAX_PATH * 2];
        MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH * 2);
        if (SUCCEEDED(file->Load(wide, STGM_READ))) {
            // Starts empty, so a GetPath that writes nothing leaves an empty result and not stray
            // bytes.
            char target[MAX_PATH * 2] = "";
            WIN32_FIND_DATAA found;
            link->GetPath(target, sizeof target, &found, 0);
            result = target;
        }
        file->Release();
    }
    link->Release();
    return result;
}

// The wide twin of WriteShortcut: neither path passes through the ANSI code page, so names with
// characters outside that page reach the shell unchanged.
HRESULT WriteShortcutW(const std::wstring &path, const std::wstring &target)
{
    IShellLinkW *link = NULL;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  (void **)&link);
    if (FAILED(hr))
        return hr;
    IPersistFile *file = NULL;
    hr = link->QueryInterface(IID_IPersistFile, (void **)&file);
    if (SUCCEEDED(hr)) {
        if (!target.empty())
            hr = link->SetPath(target.c_str());
        if (SUCCEEDED(hr))
            hr = file->Save(path.c_str(), TRUE);
        file->Release();
    }
    link->Release();
    return hr;
}

// Loads by wide path but asks for the target through the ANSI interface, so the result shows what
// the shell makes of the target in the ANSI code page. The flags go to GetPath as they are.
std::string ReadShortcutA(const std::wstring &path, DWORD flags)
{
    std::string result;
    IShellLinkA *link = NULL;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                (void **)&link)))
        return result;
    IPersistFile *file = NULL;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, (void **)&file))) {
        if (SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
            char target[MAX_PATH] = "";
            WIN32_FIND_DATAA found;
            link->GetPath(target, MAX_PATH, &found, flags);
            // Ends the text inside the buffer even if GetPath filled it to the last byte.
            target[MAX_PATH - 1] = '\0';
            result = target;
        }
        file->Release();
    }
    link->Release();
    return result;
}

namespace {

// Asks for the size first, then converts. The length of -1 makes the size include the null: "ab"
// gives 3, the string gets 2 characters, and the second call's null falls on the string's own
// terminator. Size 1 (empty text) and size 0 (a failed conversion) both give an empty string. Text
// after an embedded null is lost, as the source is passed by c_str.
std::string FromWide(UINT codePage, const std::wstring &text)
{
    int size = WideCharToMultiByte(codePage, 0, text.c_str(), -1, NULL, 0, NULL, NULL);
    std::string narrow(size > 0 ? size - 1 : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(codePage, 0, text.c_str(), -1, &narrow[0], size, NULL, NULL);
    return narrow;
}

// The same two steps as FromWide the other way round, with the size counted in wide characters.
std::wstring ToWide(UINT codePage, const std::string &text)
{
    int size = MultiByteToWideChar(codePage, 0, text.c_str(), -1, NULL, 0);
    std::wstring wide(size > 0 ? size - 1 : 0, L'\0');
    if (size > 1)
        MultiByteToWideChar(codePage, 0, text.c_str(), -1, &wide[0], size);
    return wide;
}

} // namespace

std::string Utf8(const std::wstring &text)
{
    return FromWide(CP_UTF8, text);
}

std::wstring FromUtf8(const std::string &text)
{
    return ToWide(CP_UTF8, text);
}

std::string Ansi(const std::wstring &text)
{
    return FromWide(CP_ACP, text);
}

std::wstring FromAnsi(const std::string &text)
{
    return ToWide(CP_ACP, text);
}

// Puts a full path into the form that is not bound by MAX_PATH: "C:\a" becomes "\\?\C:\a" and
// "\\srv\share" becomes "\\?\UNC\srv\share". Relative paths come back unchanged, since the prefix
// is valid only before a full path.
std::wstring LongPath(const std::string &path)
{
    std::wstring wide = FromAnsi(path);
    // Must be tested before the network form below, which starts with the same two backslashes;
    // otherwise a path already prefixed would be prefixed again.
    if (wide.compare(0, 4, L"\\\\?\\") == 0)
        return wide;
    if (wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\')
        return L"\\\\?\\" + wide;
    if (wide.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + wide.substr(2);
    return wide;
}

namespace {

// Removes a file, or a folder with its contents, depth first. An entry that resists does not stop
// the others from being removed. True means the path is gone or was not found to begin with; on
// false, GetLastError tells why, for a folder with the error of the last entry that failed.
bool RemoveTreeW(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return true;
    // First, so that a read-only folder gives up its entries.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return DeleteFileW(path.c_str()) != 0;
    bool all = true;
    DWORD error = 0;
    // A folder that is a reparse point is not entered, because its entries belong to the link's
    // target and would be deleted there. RemoveDirectoryW below takes away just the link.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                if (name == L"." || name == L"..")
                    continue;
                // Joined to the folder's path, a name with a separator in it would point at some
                // other place, so it is left alone and the folder counts as not empty.
                if (name.find_first_of(L"\\/") != std::wstring::npos) {
                    all = false;
                    error = ERROR_DIR_NOT_EMPTY;
                    continue;
                }
                if (!RemoveTreeW(path + L"\\" + name)) {
                    all = false;
                    // Kept at once, since the search calls and the RemoveDirectoryW that follow
                    // overwrite the thread's last error.
                    error = GetLastError();
                }
            } while (FindNextFileW(search, &found));
            // Closed before the folder is removed, as an open search holds a handle to the folder.
            FindClose(search);
        }
    }
    if (RemoveDirectoryW(path.c_str()))
        return true;
    // Without this the caller would see only that the folder is not empty, and not the reason an
    // entry in it stayed.
    if (!all)
        SetLastError(error);
    return false;
}

} // namespace

// Maps LC_ALL to the ANSI code page the tests can expect: "en_US.UTF-8" gives 1252 and
// "ja_JP.UTF-8" gives 932. An unset variable, plain "C" or another locale gives 0, which callers
// must take as not known.
UINT CodePageOfTheLocale()
{
    const char *locale = getenv("LC_ALL");
    std::string name = locale != NULL ? locale : "";
    // The C locale without UTF-8 would leave Wine no way to write names on
    // the Unix side.
    if (name == "C.UTF-8" || name.compare(0, 3, "en_") == 0)
        return 1252;
    if (name.compare(0, 5, "ja_JP") == 0)
        return 932;
    return 0;
}

bool RemoveTree(const std::string &path)
{
    // The long form takes no doubled backslash: "folder\\" + "\\*" would be one.
    std::string trimmed = path;
    // Stops at three characters so that a drive's root such as "Z:\" keeps its backslash.
    while (trimmed.size() > 3 && trimmed.back() == '\\')
        trimmed.pop_back();
    return RemoveTreeW(LongPath(trimmed));
}

// An empty result alone is ambiguous: an empty file sets *read to true, while a file that could
// not be opened or read to its end sets it to false. Bytes read before an error are dropped, so no
// partial content is returned. The pointer may be null.
std::string ReadFileBytes(const std::string &path, bool *read)
{
    std::string bytes;
    // Sharing reading, writing and deletion lets the file be read while another handle still has
    // it open for any of these.
    HANDLE file = CreateFileW(LongPath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    bool whole = file != INVALID_HANDLE_VALUE;
    if (whole) {
        char chunk[16384];
        DWORD got = 0;
        // ReadFile ends the loop in two ways: success with 0 bytes is the end of the file and
        // leaves whole true, a failure sets it to false.
        while ((whole = ReadFile(file, chunk, sizeof chunk, &got, NULL) != 0) && got > 0)
            bytes.append(chunk, got);
        CloseHandle(file);
    }
    if (!whole)
        bytes.clear();
    if (read)
        *read = whole;
    return bytes;
}

// StatusWindow

StatusWindow::StatusWindow()
{
    m_window = CreateTestWindow(100, 100, 400, 120, WS_OVERLAPPEDWINDOW, "Quorvane test host");
    HWND status = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_LEFT, 10, 10, 360, 40,
                                  m_window, (HMENU)(INT_PTR)IDC_STATUS, GetModuleHandleA(NULL), NULL);
    // The text is recorded before onShow runs, so a handler already finds it as the last entry of
    // m_shown.
    m_tap.reset(new StatusTap(status, [this](const std::string &text) {
        m_shown.push_back(text);
        if (onShow)
            onShow(text);
    }));
}

StatusWindow::~StatusWindow()
{
    // The tap comes off while its control still exists; after that no text set during the window's
    // destruction reaches the lambda, which uses this object's members.
    m_tap.reset();
    if (m_window)
        DestroyWindow(m_window);
}

// BoxAnswerer

namespace {

// What CollectPart gathers over one walk through a box's children; it lives on the stack of
// Answer.
struct BoxParts {
    std::string text;
    bool hasYes = false, hasNo = false, hasOk = false, hasCancel = false;
    bool hasIcon = false;
};

// Called once for each child of the box. Returning TRUE keeps the walk going, so the buttons are
// all seen even after the text has been found.
BOOL CALLBACK CollectPart(HWND child, LPARAM lParam)
{
    BoxParts *parts = (BoxParts *)lParam;
    char className[64] = "";
    GetClassNameA(child, className, sizeof className);
    int id = GetDlgCtrlID(child);
    if (lstrcmpiA(className, "Button") == 0) {
        parts->hasYes |= id == IDYES;
        parts->hasNo |= id == IDNO;
        parts->hasOk |= id == IDOK;
        parts->hasCancel |= id == IDCANCEL;
    } else if (lstrcmpiA(className, "Static") == 0) {
        LONG style = GetWindowLongA(child, GWL_STYLE);
        // The type sits in the low bits of the style; the other bits have to be masked off before
        // the comparison.
        if ((style & SS_TYPEMASK) == SS_ICON) {
            parts->hasIcon |= SendMessageA(child, STM_GETICON, 0, 0) != 0;
        } else {
            char text[4096] = "";
            GetWindowTextA(child, text, sizeof text);
            // The first static control with text is taken as the message; later ones do not
            // replace it.
            if (text[0] != '\0' && parts->text.empty())
                parts->text = text;
        }
    }
    return TRUE;
}

} // namespace

namespace {

// The newest answerer of the thread answers; an older one waits until the
// newer ones are gone.
thread_local BoxAnswerer *t_answerer;

} // namespace

// Puts this answerer on top of the thread's chain and remembers the one below. Answerers therefore
// have to nest: made and destroyed on the same thread, the newest destroyed first.
BoxAnswerer::BoxAnswerer(std::function<int(const SeenBox &)> decide)
    : m_decide(std::move(decide)), m_previous(t_answerer)
{
    t_answerer = this;
}

BoxAnswerer::~BoxAnswerer()
{
    // Done before anything else goes, so that no hook call reaches m_decide or m_seen during
    // destruction.
    StopListening();
    if (t_answerer == this)
        t_answerer = m_previous;
}

// A box is answered once, when its WM_INITDIALOG has returned: its text and
// buttons are set up then. Its activation, which Wine takes from the
// display's focus events, may come late, or not at all while other programs
// on the same display hold the focus; it answers a box only should the first
// look have missed it.
void BoxAnswerer::Answer(HWND box)
{
    // Only message boxes: the product's own dialogs are left to their drivers.
    if (!IsMessageBox(box) || GetPropA(box, "QvAnswered") != NULL)
        return;
    // Marked before m_decide runs: an activation that arrives while the callback is working finds
    // the mark and does not answer the box again.
    SetPropA(box, "QvAnswered", (HANDLE)1);
    BoxParts parts;
    EnumChildWindows(box, CollectPart, (LPARAM)&parts);
    SeenBox seen;
    seen.owner = GetWindow(box, GW_OWNER);
    char caption[512] = "";
    GetWindowTextA(box, caption, sizeof caption);
    seen.caption = caption;
    seen.text = parts.text;
    seen.style = 0;
    // The style is worked out from the buttons found. MB_OK is 0, so an OK box and a box with some
    // other set, such as Yes, No and Cancel, both leave the button bits at 0.
    if (parts.hasYes && parts.hasNo && !parts.hasCancel)
        seen.style |= MB_YESNO;
    else if (parts.hasOk && !parts.hasCancel)
        seen.style |= MB_OK;
    if (parts.hasIcon)
        seen.style |= MB_ICONWARNING; // an icon is there; its kind is not told apart
    seen.answer = m_decide(seen);
    // Recorded after the decision, so during the callback m_seen holds only the earlier boxes.
    m_seen.push_back(seen);
    // Posted, not sent: this code runs inside the box's own start-up or activation, and the
    // command is handled when the box's loop takes it from the queue.
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(seen.answer, BN_CLICKED),
                 (LPARAM)GetDlgItem(box, seen.answer));
}

void BoxAnswerer::OnReturn(HWND window, UINT message, WPARAM, LPARAM, LRESULT)
{
    // Each listener of the thread hears this message; the comparison leaves the box to the newest
    // answerer.
    if (message == WM_INITDIALOG && t_answerer == this)
        Answer(window);
}

void BoxAnswerer::OnActivating(HWND window)
{
    if (t_answerer == this)
        Answer(window);
}

// The reverse of WarningText: splits the box's text into target and shortcut. All fixed parts must
// match to the character, including the three spaces after each path. On false the two outputs are
// left untouched; on true both pointers are written, so neither may be null.
bool ParseWarning(const std::string &text, std::string *target, std::string *shortcut)
{
    const std::string head = "Unable to locate :\n";
    const std::string middle = "   \n\nDelete the shortcut :\n";
    const std::string tail = "   ";
    // The length is tested before the tail is compared, because the subtraction there would wrap
    // around on a text shorter than the tail.
    if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + middle.size() + tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    size_t at = text.find(middle, head.size());
    if (at == std::string::npos)
        return false;
    *target = text.substr(head.size(), at - head.size());
    // The middle part ends in a line break and the tail is spaces only, so the two cannot overlap
    // and the length below cannot wrap; an empty shortcut gives length 0.
    size_t from = at + middle.size();
    *shortcut = text.substr(from, text.size() - tail.size() - from);
    return true;
}

std::string WarningText(const std::string &target, const std::string &shortcut)
{
    return "Unable to locate :\n" + target + "   \n\nDelete the shortcut :\n" + shortcut + "   ";
}

// Dispatches the thread's messages until the condition holds. The condition is looked at after
// each batch of messages and once more at the timeout, so a change made by another thread without
// a message may be noticed only then.
bool PumpUntil(const std::function<bool()> &done, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    while (!done()) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 0x20, 32 ms.
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs)
            return done();
        MsgWaitForMultipleObjects(0, NULL, FALSE, timeoutMs - elapsed, QS_ALLINPUT);
        MSG msg;
        // The queue is emptied before the next wait, since MsgWaitForMultipleObjects wakes for new
        // input and not for messages an earlier look has already seen.
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    return true;
}

// Builds the memory of a CF_HDROP: the header, then each path with its null, then one more null.
// For "C:\a" and "C:\b" that is the header plus 5 + 5 + 1 bytes. The block is returned unlocked
// and belongs to the caller.
HGLOBAL MakeDrop(const std::vector<std::string> &paths)
{
    // The list ends with an empty name: two nulls when it holds no path.
    size_t size = sizeof(DROPFILES) + (paths.empty() ? 2 : 1);
    for (const std::string &path : paths)
        size += path.size() + 1;
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    DROPFILES *drop = (DROPFILES *)GlobalLock(memory);
    // The offset of the list from the start of the block; the names follow directly after the
    // header.
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = FALSE;
    char *at = (char *)(drop + 1);
    for (const std::string &path : paths) {
        memcpy(at, path.c_str(), path.size() + 1);
        at += path.size() + 1;
    }
    *at = '\0';
    GlobalUnlock(memory);
    return memory;
}

// As MakeDrop, with wide names: sizes are in bytes, hence the factor, while the write position
// moves in characters.
HGLOBAL MakeDropW(const std::vector<std::wstring> &paths)
{
    size_t size = sizeof(DROPFILES) + (paths.empty() ? 2 : 1) * sizeof(WCHAR);
    for (const std::wstring &path : paths)
        size += (path.size() + 1) * sizeof(WCHAR);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    DROPFILES *drop = (DROPFILES *)GlobalLock(memory);
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    WCHAR *at = (WCHAR *)(drop + 1);
    for (const std::wstring &path : paths) {
        memcpy(at, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
        at += path.size() + 1;
    }
    *at = L'\0';
    GlobalUnlock(memory);
    return memory;
}

namespace {

// The exit code of a program that RunCaptured stopped.
const DWORD kStoppedExitCode = 99;

} // namespace

// Gives the empty string for a code not in the table, which EndText takes as a sign to print the
// number alone.
std::string ExitCodeName(DWORD code)
{
    struct Named {
        DWORD code;
        const char *name;
    };
    static const Named names[] = {
        {0xC0000005, "STATUS_ACCESS_VIOLATION, a crash that no report caught"},
        {0xC0000017, "STATUS_NO_MEMORY"},
        {0xC000001D, "STATUS_ILLEGAL_INSTRUCTION"},
        {0xC0000094, "STATUS_INTEGER_DIVIDE_BY_ZERO"},
        {0xC00000FD, "STATUS_STACK_OVERFLOW"},
        {0xC0000135, "STATUS_DLL_NOT_FOUND, the loader could not open the program or a DLL it imports"},
        {0xC0000139, "STATUS_ENTRYPOINT_NOT_FOUND"},
        {0xC0000142, "STATUS_DLL_INIT_FAILED, a DLL's start-up failed"},
        {0xC000013A, "STATUS_CONTROL_C_EXIT"},
        {0xC0000374, "STATUS_HEAP_CORRUPTION"},
        {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN, a stack canary or a fast fail"},
        {0xC000007B, "STATUS_INVALID_IMAGE_FORMAT"},
        {0x80000003, "STATUS_BREAKPOINT"},
        {0xC0DE, "the crash report's"},
        {kStoppedExitCode, "stopped by RunCaptured"},
        {1, "Google Test's failure; also Xlib's exit after an X error that Wine's X11 driver passes on"},
        {3, "abort() in the C run-time"},
    };
    for (const Named &named : names) {
        if (named.code == code)
            return named.name;
    }
    return std::string();
}

std::string EndText(const CapturedRun &run)
{
    char code[64];
    std::string name = ExitCodeName(run.exitCode);
    snprintf(code, sizeof code, "exit code 0x%lX", (unsigned long)run.exitCode);
    char time[48];
    // Whole seconds and hundredths, cut off and not rounded: 12345 ms prints as 12.34 s.
    snprintf(time, sizeof time, " after %lu.%02lu s", (unsigned long)(run.ranMs / 1000),
             (unsigned long)(run.ranMs % 1000 / 10));
    // The exit code is told only for a program that ended by itself; after a stop it would be the
    // one RunCaptured set.
    std::string text = run.finished ? "ended by itself with " : "did not end by itself and was stopped";
    if (run.finished)
        text += code + (name.empty() ? std::string() : " (" + name + ")");
    text += time;
    text += run.output.empty() ? ", having printed nothing"
                               : ", having printed " + std::to_string(run.output.size()) + " bytes";
    return text;
}

// Polls the pipe instead of blocking in a read, because a process that inherited the write end
// could keep a blocked read waiting after the program is gone. A caller that gives afterEmptyLook
// has it run at each empty look in place of the 10 ms pause, so it sets the pace itself.
void ReadPipeUntilEnded(HANDLE pipe, const std::atomic<bool> &ended, std::string *output,
                        const std::function<void()> &afterEmptyLook)
{
    char buffer[4096];
    for (;;) {
        // The end is read before the look: all the program wrote before it
        // ended is in the pipe by then, so an empty look after an end seen
        // before it leaves nothing behind. Read after the look, an end that
        // came in between dropped the program's last words (its crash
        // report) on a loaded machine.
        const bool endedBefore = ended;
        DWORD available = 0, got = 0;
        // Fails once the last write end is closed and the pipe is empty, which is the other
        // regular way out of the loop.
        if (!PeekNamedPipe(pipe, NULL, 0, NULL, &available, NULL))
            break;
        if (available == 0) {
            if (afterEmptyLook)
                afterEmptyLook();
            if (endedBefore)
                break;
            if (!afterEmptyLook)
                Sleep(10);
            continue;
        }
        // Asks for no more than is known to be there, so the read returns at once.
        if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, NULL) || got == 0)
            break;
        output->append(buffer, got);
    }
}

// Runs a program with its output and errors in one pipe and stops it when the bound is reached.
// Without progress, timeoutMs limits the whole run; with it, only the time during which the
// measure stands still, so a long run that keeps moving is not stopped.
CapturedRun RunCaptured(const std::string &commandLine, DWORD timeoutMs,
                        const std::function<uint64_t()> &progress)
{
    CapturedRun run;
    SECURITY_ATTRIBUTES inherit = { sizeof inherit, NULL, TRUE };
    HANDLE readEnd = NULL, writeEnd = NULL;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe failed " << GetLastError();
        return run;
    }
    // CreatePipe made both ends inheritable; the read end is to stay in this process.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process = {};
    // CreateProcess wants a command line it may write to, so it gets a copy with its own null.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    const DWORD start = GetTickCount();
    BOOL started = CreateProcessA(NULL, line.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup,
                                  &process);
    // While this process held a write end too, the pipe would never count as closed for the
    // reader.
    CloseHandle(writeEnd);
    if (!started) {
        ADD_FAILURE() << "cannot start " << commandLine << ": " << GetLastError();
        CloseHandle(readEnd);
        return run;
    }

    // The output is read until every writer has closed the pipe, or until
    // the program has ended and all it wrote is read: a process it started,
    // which inherited the pipe (Wine's debugger at a crash, the desktop
    // process), may hold it open long after.
    std::atomic<bool> ended{false};
    // Reads while the program runs: a full pipe would block the program in its writing and keep it
    // from ending. The output belongs to this thread until the join below.
    std::thread reader([&] { ReadPipeUntilEnded(readEnd, ended, &run.output); });
    if (progress) {
        // The wait ends on the program's end; every half second the measure
        // is read, and the bound starts again from each change.
        uint64_t last = progress();
        DWORD since = GetTickCount();
        // The measure is compared only every 500 ms, so a stop can come about half a second after
        // the bound.
        while (!(run.finished = WaitForSingleObject(process.hProcess, 500) == WAIT_OBJECT_0)) {
            uint64_t now = progress();
            if (now != last) {
                last = now;
                since = GetTickCount();
            } else if (GetTickCount() - since >= timeoutMs) {
                break;
            }
        }
    } else {
        run.finished = WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0;
    }
    run.ranMs = GetTickCount() - start;
    if (!run.finished) {
        // The stack has to be read while the process still exists, hence before it is terminated.
        run.stoodAt = ScanStack(process.hProcess, process.hThread, &run.stackError);
        TerminateProcess(process.hProcess, kStoppedExitCode);
    }
    // TerminateProcess returns before the process is gone; asked too early, GetExitCodeProcess
    // would give STILL_ACTIVE.
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    // Set only after the process has ended, as the reader relies on nothing more being written by
    // it from then on.
    ended = true;
    // The thread uses run, ended and the read end by reference, so it must be finished before the
    // handle is closed and the result returned.
    reader.join();
    CloseHandle(readEnd);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}

} // namespace qt

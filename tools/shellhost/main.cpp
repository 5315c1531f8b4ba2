// shellhost: plays the shell's part for the context-menu handlers of
// folders, for the demo and the tests, under Wine (whose own folder menu
// does not load registered handlers).
//
//   shellhost.exe [options] FOLDER...     (see Usage() in options.cpp)
//
// It finds the handlers under Directory\shellex\ContextMenuHandlers, creates
// each through CoCreateInstance, initialises it with the shell's own data
// object over the folders, lets it fill a real popup menu, asks for the help
// text, invokes the chosen item with its own top-level window as owner,
// releases everything and lets COM unload the handlers' modules. Every event
// is one line on stdout ("kind: details"); the exit status is 0 when nothing
// failed, 1 when something did, 2 for a bad command line.

#include "capture.h"
#include "handlers.h"
#include "host.h"
#include "linkdouble.h"
#include "report.h"
#include "selection.h"
#include "watcher.h"

#include <commctrl.h>
#include <objbase.h>
#include <ole2.h>
#include <shlobj.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <memory>

// Takes one folder menu from the command line to the exit status, on a single thread. main parses
// the options, starts OLE and creates the window, then calls RunMenu directly in automatic mode or
// posts WM_APP_OPENMENU for its message loop to start it. While a menu is open, the menu's own
// modal loop dispatches to HostProc, where posted steps, screenshots and help text are handled.
// g_host holds the options, the window handles and the shots taken; the s_ variables hold the
// state of the one menu in progress, so runs must not nest, and s_busy keeps them apart.
Host g_host;

namespace {

const char kWindowClass[] = "ShellHostWindow";
// Indexed by Shot, so the order must follow the enum; each name is also the file name of the
// screenshot.
const char *const kShotNames[SHOT_COUNT] = { "menu", "scan", "warning", "about" };

// Filled once in main before any menu runs; RunMenu builds from it and unloads by it.
std::vector<HandlerEntry> s_entries;
ContextMenu *s_menu;            // the menu being shown, for WM_MENUSELECT
// While set, HostProc neither opens a second menu nor closes the window.
bool s_busy;                    // a menu or a command is running

// Driving the shown menu from the keyboard, for its screenshot.
struct MenuDrive {
    bool active = false;
    UINT target = 0;
    // Command id from the latest WM_MENUSELECT; MenuStep compares it with the target.
    UINT highlighted = 0;
    int steps = 0;
} s_drive;

std::string s_lastHelp;

// Works only while s_menu is set, because the id has to be traced back to the handler that owns
// it.
void ShowHelp(UINT id)
{
    if (!s_menu)
        return;
    const ContextMenu::Live *owner = s_menu->Owner(id);
    if (!owner) {
        g_host.SetStatusText("");
        return;
    }
    std::string help = s_menu->HelpText(id);
    g_host.SetStatusText(help);
    // Repeats of the same text are reported once, but an empty text is reported each time, so a
    // handler without help still shows in the output.
    if (help != s_lastHelp || s_lastHelp.empty())
        Report("help", "%s %s", owner->entry.name.c_str(), Quoted(help).c_str());
    s_lastHelp = help;
}

// One link in a chain of posted messages. Each step queues a Down key and then the next step;
// posted messages keep their order, so the menu has handled the key, and WM_MENUSELECT has updated
// the highlight, before the next comparison.
void MenuStep(HWND window)
{
    if (!s_drive.active)
        return;
    if (s_drive.highlighted == s_drive.target) {
        s_drive.active = false;
        // #32768 is the system's window class for popup menus. The picture is taken before Return
        // is posted, since Return chooses the item and closes the menu.
        g_host.Capture(SHOT_MENU, FindWindowA("#32768", NULL));
        PostMessageA(window, WM_KEYDOWN, VK_RETURN, 1);
        return;
    }
    // Down wraps round at the end of a menu, so an unreachable item would keep the chain going for
    // ever. Steps 1 to 64 press the key and the 65th gives up; EndMenu then makes TrackPopupMenu
    // return 0.
    if (++s_drive.steps > 64) {
        s_drive.active = false;
        Fail("menu: the item could not be reached from the keyboard");
        EndMenu();
        return;
    }
    PostMessageA(window, WM_KEYDOWN, VK_DOWN, 1);
    PostMessageA(window, WM_APP_MENUSTEP, 0, 0);
}

// Blocks until the menu closes and returns the chosen command id, or 0 when nothing was chosen.
// With TPM_RETURNCMD the choice comes back as the result and not as a WM_COMMAND.
UINT TrackMenu(ContextMenu &menu, POINT at)
{
    // A popup menu closes on a click elsewhere only if its owner is the foreground window; the
    // WM_NULL posted afterwards completes the same well-known recipe.
    SetForegroundWindow(g_host.window);
    s_menu = &menu;
    s_lastHelp.clear();
    UINT chosen = (UINT)TrackPopupMenu(menu.menu(), TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_LEFTALIGN,
                                       at.x, at.y, 0, g_host.window, NULL);
    s_menu = nullptr;
    PostMessageA(g_host.window, WM_NULL, 0, 0);
    return chosen;
}

// One context menu, from the handlers' creation to the unloading of their
// modules. `at` is where a person's menu opens.
void RunMenu(POINT at)
{
    const Options &options = g_host.options;
    // Every way out of this function has to clear the flag again, or the window could no longer be
    // closed.
    s_busy = true;
    {
        // This block ends before UnloadHandlers, so the selection's and the menu's references are
        // gone by the time COM is asked to unload modules.
        Selection selection;
        std::string error;
        if (!selection.Open(options.folders, g_host.window, error)) {
            Fail("selection: %s", error.c_str());
            s_busy = false;
            return;
        }
        std::vector<std::string> dropped = selection.DropPaths();
        Report("selection", "%u folder(s) in one data object", (unsigned)dropped.size());
        for (const std::string &path : dropped)
            Report("selection", "%s", path.c_str());

        std::unique_ptr<ContextMenu> menu(new ContextMenu);
        if (!menu->Build(s_entries, selection)) {
            Fail("menu: no handler added itself");
        } else {
            std::vector<ContextMenu::Item> items = menu->Items();
            if (items.empty())
                Fail("menu: the handlers added no item");
            UINT chosen = 0;
            for (const ContextMenu::Item &item : items) {
                Report("menu", "item %s from %s", Quoted(item.text).c_str(),
                       menu->handlers()[item.handler].entry.name.c_str());
                // The first item whose text matches wins; later items with the same text are
                // skipped because chosen is no longer 0.
                if (options.automatic() && !chosen && PlainItemText(item.text) == options.pick)
                    chosen = item.id;
            }

            if (options.automatic()) {
                if (!chosen) {
                    Fail("pick: no item %s", Quoted(options.pick).c_str());
                } else if (g_host.screenshots()) {
                    // The menu is shown and the item reached from the
                    // keyboard, so that it is highlighted in the picture.
                    s_drive = MenuDrive();
                    s_drive.active = true;
                    s_drive.target = chosen;
                    // Posted before TrackMenu because that call does not return while the menu is
                    // open; the message waits in the queue until the menu's loop picks it up.
                    PostMessageA(g_host.window, WM_APP_MENUSTEP, 0, 0);
                    UINT tracked = TrackMenu(*menu, at);
                    // A result of 0 (menu cancelled) or another item's id counts as a failure, and
                    // clearing chosen keeps any command from being invoked.
                    if (tracked != chosen) {
                        Fail("menu: the shown menu returned command %u, not %u", tracked, chosen);
                        chosen = 0;
                    }
                } else {
                    // What the shell asks while the item is highlighted.
                    s_menu = menu.get();
                    ShowHelp(chosen);
                    s_menu = nullptr;
                }
            } else {
                chosen = TrackMenu(*menu, at);
                if (!chosen)
                    Report("menu", "closed without a choice");
            }

            if (chosen) {
                const ContextMenu::Live *owner = menu->Owner(chosen);
                char text[512] = "";
                GetMenuStringA(menu->menu(), chosen, text, sizeof text, MF_BYCOMMAND);
                Report("pick", "%s from %s", Quoted(text).c_str(), owner->entry.name.c_str());
                // Messages dispatched while the handler's command runs still reach HostProc, with
                // s_busy set, so dialogs can be watched and captured during this call.
                HRESULT hr = menu->Invoke(chosen, g_host.window);
                if (FAILED(hr))
                    Fail("invoke: %s returned %s", owner->entry.name.c_str(), HrText(hr).c_str());
                else
                    Report("invoke", "%s returned %s", owner->entry.name.c_str(), HrText(hr).c_str());
            }
        }
        g_host.SetStatusText("");
        // Releases the handlers while the selection they were initialised with still exists.
        menu.reset();
    }
    UnloadHandlers(s_entries);
    s_busy = false;
}

POINT MenuPoint(HWND window)
{
    // Below the list of folders, where a person would right-click.
    POINT at = { 48, 120 };
    ClientToScreen(window, &at);
    return at;
}

LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SIZE:
        if (g_host.statusBar)
            SendMessageA(g_host.statusBar, WM_SIZE, 0, 0);
        return 0;

    case WM_MENUSELECT: {
        UINT flags = HIWORD(wParam);
        // Flags of 0xFFFF with a null menu handle are how Windows says that the menu has closed.
        if (flags == 0xFFFF && lParam == 0) {
            g_host.SetStatusText("");
        } else if (!(flags & (MF_POPUP | MF_SEPARATOR))) {
            // For a submenu the low word is a position and not a command id, so popups are kept
            // out of the comparison in MenuStep.
            s_drive.highlighted = LOWORD(wParam);
            ShowHelp(LOWORD(wParam));
        }
        return 0;
    }

    case WM_APP_MENUSTEP:
        MenuStep(window);
        return 0;

    case WM_APP_CAPTURE:
        g_host.Capture((Shot)lParam, (HWND)wParam);
        return 0;

    case WM_APP_DIALOG:
        DialogWatcher::Classify((HWND)wParam);
        return 0;

    case WM_TIMER:
        DialogWatcher::Sweep();
        return 0;

    case WM_APP_COMMAND: {
        HWND target = (HWND)wParam;
        // The dialog may have gone between the posting of this message and its arrival. The
        // WM_COMMAND has the form a real button click would send.
        if (IsWindow(target))
            PostMessageA(target, WM_COMMAND, MAKEWPARAM((UINT)lParam, BN_CLICKED),
                         (LPARAM)GetDlgItem(target, (int)lParam));
        return 0;
    }

    case WM_APP_OPENMENU:
    case WM_CONTEXTMENU:
        if (!s_busy && !g_host.options.automatic()) {
            POINT at = MenuPoint(window);
            // An lParam of -1 means the menu was asked for from the keyboard, so the default point
            // stays. Mouse coordinates are signed: 0xFFF6 is -10, on a monitor left of or above
            // the primary one.
            if (message == WM_CONTEXTMENU && lParam != -1) {
                at.x = (short)LOWORD(lParam);
                at.y = (short)HIWORD(lParam);
            }
            RunMenu(at);
            g_host.SetStatusText("Right-click here to open the folder menu again; close the "
                                 "window to end.");
        }
        return 0;

    case WM_CLOSE:
        // The window owns the open menu and any handler dialog, so it must outlast them; a close
        // request during a run is dropped, not deferred.
        if (s_busy)
            return 0;
        DestroyWindow(window);
        return 0;

    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

bool CreateHostWindow()
{
    INITCOMMONCONTROLSEX controls = { sizeof controls, ICC_BAR_CLASSES };
    InitCommonControlsEx(&controls);

    WNDCLASSA wc = {};
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.hIcon = LoadIconA(NULL, (LPCSTR)IDI_APPLICATION);
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassA(&wc))
        return false;

    // Titles the window after the first folder's parent: "C:\work\one" gives "C:\work", while a
    // bare root such as "C:\" (three characters) stays whole. At least one folder must be present.
    std::string parent = g_host.options.folders[0];
    size_t slash = parent.find_last_of('\\');
    if (slash != std::string::npos && parent.size() > 3)
        parent = parent.substr(0, slash);
    std::string title = parent + " - Shell host";
    g_host.window = CreateWindowExA(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, 40, 40,
                                    560, 300, NULL, NULL, wc.hInstance, NULL);
    if (!g_host.window)
        return false;

    std::string list = "Selected:\n";
    for (const std::string &folder : g_host.options.folders)
        list += "    " + folder + "\n";
    list += g_host.options.automatic()
                ? "\nThe host picks \"" + g_host.options.pick + "\" from the folders' menu."
                : "\nRight-click in this window to open the folders' menu.";
    RECT client;
    GetClientRect(g_host.window, &client);
    HWND label = CreateWindowExA(0, "STATIC", list.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT, 12,
                                 12, client.right - 24, client.bottom - 60, g_host.window, NULL,
                                 wc.hInstance, NULL);
    SendMessageA(label, WM_SETFONT, (WPARAM)GetStockObject(DEFAULT_GUI_FONT), FALSE);
    // Created with no size because a status bar places itself along the bottom edge and adjusts
    // when HostProc forwards WM_SIZE.
    g_host.statusBar = CreateWindowExA(0, STATUSCLASSNAMEA, "", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP,
                                       0, 0, 0, 0, g_host.window, NULL, wc.hInstance, NULL);
    ShowWindow(g_host.window, SW_SHOWNORMAL);
    UpdateWindow(g_host.window);
    return true;
}

} // namespace

std::string Host::ShotPath(Shot shot) const
{
    return options.screenshotDir + "\\" + kShotNames[shot] + ".bmp";
}

// The flag is set only when the file was written, so a failed shot may be tried again and a
// successful one is never overwritten in the same run.
void Host::Capture(Shot shot, HWND shown)
{
    if (!screenshots() || shotTaken[shot])
        return;
    std::vector<HWND> windows = { shown };
    if (shot == SHOT_MENU)
        windows.push_back(window);
    shotTaken[shot] = CaptureWindows(windows, ShotPath(shot));
}

void Host::SetStatusText(const std::string &text)
{
    if (statusBar)
        SendMessageA(statusBar, SB_SETTEXTA, 0, (LPARAM)text.c_str());
}

int main(int argc, char **argv)
{
    // Lines end in LF alone: the reader is usually a Unix script.
    _setmode(_fileno(stdout), _O_BINARY);
    std::string error;
    if (!ParseOptions(argc, argv, g_host.options, error)) {
        fprintf(stderr, "shellhost: %s\n%s", error.c_str(), Usage());
        return 2;
    }
    if (g_host.screenshots())
        SHCreateDirectoryExA(NULL, g_host.options.screenshotDir.c_str(), NULL);

    // Explorer's threads are OLE apartments; handlers are created there.
    HRESULT hr = OleInitialize(NULL);
    if (FAILED(hr)) {
        Fail("OleInitialize %s", HrText(hr).c_str());
        return 1;
    }

    if (!CreateHostWindow()) {
        Fail("cannot create the host window: %lu", GetLastError());
        OleUninitialize();
        return 1;
    }

    {
        std::unique_ptr<MovedTargetFinder> finder;
        if (!g_host.options.moves.empty())
            finder.reset(new MovedTargetFinder(g_host.options.moves));

        s_entries = FindFolderHandlers();
        for (const HandlerEntry &entry : s_entries)
            Report("handler", "%s %s %s", entry.name.c_str(), entry.clsidText.c_str(),
                   entry.server.empty() ? "(no InprocServer32)" : entry.server.c_str());
        if (s_entries.empty())
            Fail("no context-menu handler is registered for folders");

        DialogWatcher watcher;
        if (!s_entries.empty() && watcher.ok()) {
            if (g_host.options.automatic()) {
                RunMenu(MenuPoint(g_host.window));
                if (watcher.dialogOpened() != watcher.dialogClosed())
                    Fail("the scan dialog did not close");
                // In automatic mode every kind of shot is expected, so one that was never
                // triggered fails the run.
                for (int shot = 0; g_host.screenshots() && shot < SHOT_COUNT; ++shot)
                    if (!g_host.shotTaken[shot])
                        Fail("screenshot %s was not taken", kShotNames[shot]);
                // WM_DESTROY posts the quit message, so the loop below handles what is still
                // queued and then ends.
                DestroyWindow(g_host.window);
            } else {
                // Posted, not called, so that the menu opens from within the message loop.
                PostMessageA(g_host.window, WM_APP_OPENMENU, 0, 0);
            }
            MSG msg;
            while (GetMessageA(&msg, NULL, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
        } else {
            DestroyWindow(g_host.window);
        }
    }

    OleUninitialize();
    Report("host", "done, %d failure(s)", FailureCount());
    return FailureCount() ? 1 : 0;
}

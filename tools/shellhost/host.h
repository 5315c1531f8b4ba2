// State shared by the host's window, its menu and its dialog watcher. The
// host has one thread: the shell's thread that the handlers run on.
#ifndef SHELLHOST_HOST_H
#define SHELLHOST_HOST_H

#include "options.h"

#include <windows.h>

#include <string>

// Messages the host posts to its own window, so that work runs inside
// whichever modal loop (menu, dialog, box, walk) is turning at the time.
enum {
    WM_APP_OPENMENU = WM_APP + 1,   // show the menu for the person
    WM_APP_MENUSTEP,                // drive the shown menu one step
    WM_APP_CAPTURE,                 // wParam: window; lParam: Shot
    WM_APP_COMMAND,                 // wParam: window; lParam: command to post it
    WM_APP_DIALOG,                  // wParam: a dialog activated on the thread
};

enum Shot { SHOT_MENU, SHOT_SCAN, SHOT_WARNING, SHOT_ABOUT, SHOT_COUNT };

struct Host {
    Options options;
    HWND window = NULL;
    HWND statusBar = NULL;
    bool shotTaken[SHOT_COUNT] = {};

    bool screenshots() const { return !options.screenshotDir.empty(); }
    std::string ShotPath(Shot shot) const;
    // Takes a screenshot of `window` (and for the menu, the host window
    // under it) once, if screenshots were asked for.
    void Capture(Shot shot, HWND window);
    void SetStatusText(const std::string &text);
};

extern Host g_host;

#endif

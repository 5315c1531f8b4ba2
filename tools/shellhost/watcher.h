// Watches the windows that the handler opens on the host's thread (the scan
// dialog, the warning boxes, the About box) through a CBT hook: reports
// them, presses Start, answers boxes by their text, and takes screenshots.
#ifndef SHELLHOST_WATCHER_H
#define SHELLHOST_WATCHER_H

#include <windows.h>

class DialogWatcher {
public:
    DialogWatcher();
    ~DialogWatcher();
    bool ok() const;
    // Whether the scan dialog was seen to open and to close.
    bool dialogOpened() const;
    bool dialogClosed() const;

    // Looks at a dialog that was activated on the thread, once its own
    // modal loop runs (the host posts WM_APP_DIALOG for it).
    static void Classify(HWND window);
    // Looks for dialogs shown on the thread that were never activated (the
    // host's window runs it on a timer).
    static void Sweep();
};

#endif

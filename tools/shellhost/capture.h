// Screenshots: a part of the screen, as the display shows it, saved as a
// 24-bit BMP (tools/topng.py turns it into a PNG).
#ifndef SHELLHOST_CAPTURE_H
#define SHELLHOST_CAPTURE_H

#include <windows.h>

#include <string>
#include <vector>

// Repaints `windows` and saves the screen around all of them (a small
// margin added, cut to the screen) into `path`. Reports what it wrote.
bool CaptureWindows(const std::vector<HWND> &windows, const std::string &path);

#endif

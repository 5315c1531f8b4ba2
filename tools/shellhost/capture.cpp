#include "capture.h"
#include "report.h"

#include <set>

namespace {

// Readings of the screen until it holds still, and the idle wait before each.
// The bound is generous: on a loaded machine the X server can map a window
// well after Win32 has shown it.
const int kMaxRounds = 400;
const DWORD kRoundMs = 25;

// Wine draws into a window surface and hands it to the X server when the
// thread goes idle; the screen is read back from the X server. Waiting for
// messages (even for no time) is such an idle point.
void LetDisplayCatchUp(DWORD milliseconds)
{
    GdiFlush();
    MsgWaitForMultipleObjects(0, NULL, FALSE, milliseconds, QS_PAINT);
}

// The screen's pixels in `area`, bottom-up rows of 24 bits.
std::vector<BYTE> ReadScreen(const RECT &area, int stride)
{
    int width = area.right - area.left, height = area.bottom - area.top;
    std::vector<BYTE> pixels;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HDC screenDc = GetDC(NULL);
    HDC memory = CreateCompatibleDC(screenDc);
    HBITMAP bitmap = CreateDIBSection(screenDc, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    if (bitmap && bits) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        if (BitBlt(memory, 0, 0, width, height, screenDc, area.left, area.top,
                   SRCCOPY | CAPTUREBLT)) {
            GdiFlush();
            pixels.assign((const BYTE *)bits, (const BYTE *)bits + (size_t)stride * height);
        }
        SelectObject(memory, old);
    }
    if (bitmap)
        DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(NULL, screenDc);
    return pixels;
}

// Until the X server has mapped the window, its area still shows the bare
// root window, which is at most two colours (Xvfb's weave), and while it
// is being mapped a part of it may still be bare. A drawn window has a
// face, a frame, its text and its buttons: four colours at the least.
bool LooksDrawn(const std::vector<BYTE> &pixels, int width, int height, int stride)
{
    std::set<unsigned> colours;
    for (int y = 0; y < height; ++y) {
        const BYTE *row = pixels.data() + (size_t)stride * y;
        for (int x = 0; x < width; ++x) {
            colours.insert(row[x * 3] | row[x * 3 + 1] << 8 | row[x * 3 + 2] << 16);
            if (colours.size() >= 4)
                return true;
        }
    }
    return false;
}

bool WriteBmp(const std::string &path, int width, int height, const BYTE *bits, int stride)
{
    BITMAPFILEHEADER file = {};
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    info.biSizeImage = stride * height;
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + info.biSizeImage;

    HANDLE out = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (out == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool ok = WriteFile(out, &file, sizeof file, &written, NULL) &&
              WriteFile(out, &info, sizeof info, &written, NULL) &&
              WriteFile(out, bits, info.biSizeImage, &written, NULL) && written == info.biSizeImage;
    CloseHandle(out);
    return ok;
}

} // namespace

bool CaptureWindows(const std::vector<HWND> &windows, const std::string &path)
{
    RECT area = {};
    bool any = false;
    for (HWND window : windows) {
        if (!window || !IsWindow(window))
            continue;
        RedrawWindow(window, NULL, NULL,
                     RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
        RECT r;
        GetWindowRect(window, &r);
        if (!any)
            area = r;
        else
            UnionRect(&area, &area, &r);
        any = true;
    }
    if (!any) {
        Fail("screenshot %s: no window to capture", path.c_str());
        return false;
    }
    RECT screen = { 0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN) };
    IntersectRect(&area, &area, &screen);
    int width = area.right - area.left, height = area.bottom - area.top;
    if (width <= 0 || height <= 0) {
        Fail("screenshot %s: nothing on the screen", path.c_str());
        return false;
    }
    int stride = (width * 3 + 3) & ~3;

    // The picture is taken once the display has caught up with the paint:
    // when two readings in a row, each after an idle point, agree and show
    // the window drawn.
    LetDisplayCatchUp(0);
    std::vector<BYTE> pixels = ReadScreen(area, stride);
    bool settled = false;
    for (int round = 0; round < kMaxRounds && !pixels.empty(); ++round) {
        LetDisplayCatchUp(kRoundMs);
        std::vector<BYTE> again = ReadScreen(area, stride);
        settled = again == pixels && LooksDrawn(again, width, height, stride);
        pixels.swap(again);
        if (settled)
            break;
    }
    if (!settled)
        Report("screenshot", "%s: the display did not settle on a drawn window; the last "
               "reading is kept", path.c_str());
    bool ok = !pixels.empty() && WriteBmp(path, width, height, pixels.data(), stride);
    if (ok)
        Report("screenshot", "%s (%dx%d)", path.c_str(), width, height);
    else
        Fail("screenshot %s could not be written", path.c_str());
    return ok;
}

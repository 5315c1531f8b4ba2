// Window placement, shared by the scan dialog and the About box.

#include "module.h"

HWND CenterWindow(HWND window, HWND over)
{
    if (over == NULL)
        over = GetDesktopWindow();

    RECT windowRect = {}, overRect = {};
    GetWindowRect(window, &windowRect);
    GetWindowRect(over, &overRect);
    int width = windowRect.right - windowRect.left;
    int height = windowRect.bottom - windowRect.top;
    int overWidth = overRect.right - overRect.left;
    int overHeight = overRect.bottom - overRect.top;

    HDC dc = GetDC(window);
    int screenWidth = GetDeviceCaps(dc, HORZRES);
    int screenHeight = GetDeviceCaps(dc, VERTRES);
    ReleaseDC(window, dc);

    // An arithmetic shift halves towards the lower integer (-5 gives -3).
    // The left and top clamps win over the right and bottom ones.
    int x = overRect.left + ((overWidth - width) >> 1);
    if (x < 0)
        x = 0;
    else if (x + width > screenWidth)
        x = screenWidth - width;

    int y = overRect.top + ((overHeight - height) >> 1);
    if (y < 0)
        y = 0;
    else if (y + height > screenHeight)
        y = screenHeight - height;

    if (SetWindowPos(window, NULL, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER) == 1)
        return window;
    return NULL;
}

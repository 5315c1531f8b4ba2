// The module's entry function.
#ifndef QUORVANE_DLLMAIN_H
#define QUORVANE_DLLMAIN_H

#include <windows.h>

// Also called by the test programs that link the product's code, as the
// loader calls it.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

#endif

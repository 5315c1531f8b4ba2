// Module-wide state of the server.
#ifndef QUORVANE_MODULE_H
#define QUORVANE_MODULE_H

#include <windows.h>

// The DLL's own instance handle; the dialog templates are loaded from it.
extern HINSTANCE g_hInstance;

// Live CClassFactory and CShellExtension objects. The shell creates handlers
// on the thread of each Explorer window, so it changes only through
// Interlocked calls.
extern LONG g_objectCount;

// The module's entry function, also called by the test programs that link
// the product's code.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

#endif

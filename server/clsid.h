// The class identifier of the context-menu handler. This initialiser is the
// only place the value is written; the installer's registry script is
// generated from this line at build time.
#ifndef QUORVANE_CLSID_H
#define QUORVANE_CLSID_H

#include <windows.h>

#define QUORVANE_CLSID_INIT { 0xb396f024, 0x7bf3, 0x48b4, { 0x84, 0x60, 0x22, 0x7d, 0x1c, 0x58, 0x06, 0xa8 } }

extern const CLSID CLSID_ShellExtension;

#endif

// The module-wide variables.

#include "module.h"

HINSTANCE g_hInstance;
LONG g_objectCount;

// Product name and version: the one place they are written down.
// Included by the C++ sources and by the resource script.
#ifndef QUORVANE_VERSION_H
#define QUORVANE_VERSION_H

#define PRODUCT_NAME        "Quorvane"
#define MODULE_FILENAME     "trevasol.dll"

#define VERSION_MAJOR       1
#define VERSION_MINOR       2
#define VERSION_BUILD       14
#define VERSION_REVISION    1998

// The resource compiler cannot format numbers, so the version strings are
// spelled from the same macros by stringising.
#define QV_STR2(x)          #x
#define QV_STR(x)           QV_STR2(x)
#define VERSION_STRING      QV_STR(VERSION_MAJOR) "." QV_STR(VERSION_MINOR) "." QV_STR(VERSION_BUILD)

#endif

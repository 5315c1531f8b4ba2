// A stand-in for the shell's shortcut object in this process: it finds
// targets that were moved (which Wine's own Resolve never does) and passes
// every other call to the real shortcut object.
#ifndef SHELLHOST_LINKDOUBLE_H
#define SHELLHOST_LINKDOUBLE_H

#include "options.h"

#include <windows.h>
#include <objbase.h>

#include <vector>

// Registers the stand-in over CLSID_ShellLink for the life of the object.
class MovedTargetFinder {
public:
    explicit MovedTargetFinder(const std::vector<MovedTarget> &moves);
    ~MovedTargetFinder();
    bool ok() const { return m_cookie != 0; }

private:
    IClassFactory *m_factory = nullptr;
    DWORD m_cookie = 0;
};

#endif

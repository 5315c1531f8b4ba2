// A function that a module imports, replaced in that module's import table
// for the life of the object: the module's own calls reach the replacement,
// every other module's calls the system's function. The product's code is
// linked into each test program, so patching the program's own table
// counts or changes what the product asks the system, and nothing else.
#ifndef QUORVANE_TEST_IMPORT_PATCH_H
#define QUORVANE_TEST_IMPORT_PATCH_H

#include <windows.h>

#include <vector>

namespace qt {

class ImportPatch {
public:
    // `dll` is compared without regard to case ("kernel32.dll"); every slot
    // of the module that imports `function` from it by name is replaced.
    ImportPatch(HMODULE module, const char *dll, const char *function, const void *replacement);
    ~ImportPatch();
    ImportPatch(const ImportPatch &) = delete;
    ImportPatch &operator=(const ImportPatch &) = delete;

    // Whether any slot was replaced.
    bool ok() const { return !m_slots.empty(); }
    // The function the first slot held before.
    const void *original() const { return m_slots.empty() ? nullptr : (const void *)m_slots[0].saved; }

private:
    struct Slot {
        ULONG_PTR *at;
        ULONG_PTR saved;
    };
    std::vector<Slot> m_slots;
};

} // namespace qt

#endif

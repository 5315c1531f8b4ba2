/*
 * Walks the loaded image's PE headers and import descriptors to find the slots, and keeps each
 * slot's address and old value in m_slots, from which the destructor puts them back.
 */
#include "import_patch.h"

namespace qt {

namespace {

void WriteSlot(ULONG_PTR *at, ULONG_PTR value)
{
    DWORD old;
    // The import table may lie on a read-only page, where the plain store would fault.
    VirtualProtect(at, sizeof *at, PAGE_READWRITE, &old);
    *at = value;
    VirtualProtect(at, sizeof *at, old, &old);
}

} // namespace

ImportPatch::ImportPatch(HMODULE module, const char *dll, const char *function, const void *replacement)
{
    unsigned char *image = (unsigned char *)module;
    IMAGE_NT_HEADERS *nt = (IMAGE_NT_HEADERS *)(image + ((IMAGE_DOS_HEADER *)image)->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0)
        return;
    for (IMAGE_IMPORT_DESCRIPTOR *d = (IMAGE_IMPORT_DESCRIPTOR *)(image + dir.VirtualAddress); d->Name != 0;
         d++) {
        // In a loaded module the FirstThunk entries hold addresses, so the names are read from
        // OriginalFirstThunk; a descriptor without it is passed over.
        if (lstrcmpiA((const char *)(image + d->Name), dll) != 0 || d->OriginalFirstThunk == 0)
            continue;
        IMAGE_THUNK_DATA *names = (IMAGE_THUNK_DATA *)(image + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(image + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; names++, slots++) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            IMAGE_IMPORT_BY_NAME *name = (IMAGE_IMPORT_BY_NAME *)(image + names->u1.AddressOfData);
            if (lstrcmpA((const char *)name->Name, function) != 0)
                continue;
            Slot slot = {(ULONG_PTR *)&slots->u1.Function, (ULONG_PTR)slots->u1.Function};
            m_slots.push_back(slot);
            WriteSlot(slot.at, (ULONG_PTR)replacement);
        }
    }
}

// Patches that share a slot must go in reverse order of their making, since the later one saved
// the earlier one's replacement.
ImportPatch::~ImportPatch()
{
    for (const Slot &slot : m_slots)
        WriteSlot(slot.at, slot.saved);
}

} // namespace qt

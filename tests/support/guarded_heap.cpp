// Every object the product's code makes comes from new (std::nothrow); in a
// test program those allocations are put on pages of their own, at the end
// of their last page, and their pages are taken away when the object is
// deleted and never handed out again. A read or a write through a pointer to
// a freed object (the scan's state freed while its walk is still on the
// stack, say) then faults at once and ends the test, where the C run-time's
// heap would hand the memory to the next allocation and let the fault pass.
// The rest of the program (GoogleTest, the library) allocates as usual.
//
// Compiled into each test program itself, so that the linker takes these
// operators in place of the library's.

#include <windows.h>

#include <cstdlib>
#include <new>

namespace {

// Address space for 16,384 objects of up to a page and a half; beyond it,
// allocations fall back to the ordinary heap, unguarded.
const SIZE_T kRegionBytes = (SIZE_T)256 << 20;
const SIZE_T kPage = 4096;
const LONG kRegionPages = (LONG)(kRegionBytes / kPage);

char *volatile g_region;
volatile LONG g_usedPages;

char *Region()
{
    char *region = g_region;
    if (region != NULL)
        return region;
    char *reserved = (char *)VirtualAlloc(NULL, kRegionBytes, MEM_RESERVE, PAGE_NOACCESS);
    if (reserved == NULL)
        return NULL;
    char *before = (char *)InterlockedCompareExchangePointer((void *volatile *)&g_region, reserved, NULL);
    if (before != NULL) {
        VirtualFree(reserved, 0, MEM_RELEASE);
        return before;
    }
    return reserved;
}

bool InRegion(const void *memory)
{
    const char *region = g_region;
    return region != NULL && (const char *)memory >= region && (const char *)memory < region + kRegionBytes;
}

void *Allocate(std::size_t size)
{
    char *region = Region();
    // The object ends on a 16-byte boundary at the end of its pages, and
    // the page after it is never committed: a run past its end faults too.
    SIZE_T bytes = (size + 15) & ~(SIZE_T)15;
    if (bytes == 0)
        bytes = 16;
    LONG pages = (LONG)((bytes + kPage - 1) / kPage) + 1;
    // Once the region is used up the count stays where it is, so that it
    // never wraps however long the program allocates.
    if (region != NULL && g_usedPages < kRegionPages) {
        LONG first = InterlockedExchangeAdd(&g_usedPages, pages);
        if (first <= kRegionPages - pages) {
            char *start = region + (SIZE_T)first * kPage;
            SIZE_T committed = (SIZE_T)(pages - 1) * kPage;
            if (VirtualAlloc(start, committed, MEM_COMMIT, PAGE_READWRITE) != NULL)
                return start + committed - bytes;
        }
    }
    return malloc(size ? size : 1);
}

void Release(void *memory)
{
    if (memory == NULL)
        return;
    if (!InRegion(memory)) {
        free(memory);
        return;
    }
    // Taken away from the page where the object starts to the page after
    // it, which was never committed.
    char *page = (char *)((ULONG_PTR)memory & ~(ULONG_PTR)(kPage - 1));
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(page, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT)
        VirtualFree(page, info.RegionSize, MEM_DECOMMIT);
}

} // namespace

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return Allocate(size);
}

void operator delete(void *memory) noexcept
{
    Release(memory);
}

void operator delete(void *memory, std::size_t) noexcept
{
    Release(memory);
}

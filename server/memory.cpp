// The module's own allocation functions. Every object here is made with
// new (std::nothrow), and these replace the library's, which would bring the
// C++ runtime's exception machinery into the DLL for nothing.
//
// They allocate from the C runtime's heap, as the library's own operator new
// does, so that a program linking this code (the tests) can free memory from
// either with either.

#include <stdlib.h>

#include <new>

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return malloc(size ? size : 1);
}

void operator delete(void *memory) noexcept
{
    free(memory);
}

void operator delete(void *memory, std::size_t) noexcept
{
    free(memory);
}

// The module's own allocation functions. Every object here is made with
// new (std::nothrow), and these replace the library's, which would bring the
// C++ runtime's exception machinery into the DLL for nothing. They belong
// to the DLL alone: a program that links the product's code keeps the C++
// library's operators, whose new and delete must come as a pair.

#include <windows.h>

#include <new>

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
}

void operator delete(void *memory) noexcept
{
    if (memory != NULL)
        HeapFree(GetProcessHeap(), 0, memory);
}

void operator delete(void *memory, std::size_t) noexcept
{
    operator delete(memory);
}

void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}

void operator delete[](void *memory) noexcept
{
    operator delete(memory);
}

void operator delete[](void *memory, std::size_t) noexcept
{
    operator delete(memory);
}

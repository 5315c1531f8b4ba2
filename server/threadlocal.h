// Thread-local variables that use the module's own TLS slot, as the
// compiler's thread_local does with other toolchains.
//
// GCC for mingw-w64 only emulates thread_local: every variable then lives
// in heap blocks managed through winpthreads, which brings a thread library
// into the DLL and leaves a TLS index behind each time Explorer unloads it.
// The CRT already gives the module a TLS directory, so the loader keeps a
// copy of its .tls section for every thread, also for threads that were
// running before the DLL was loaded; a variable placed in that section is
// found through the thread's TLS vector at the module's _tls_index.
#ifndef QUORVANE_THREADLOCAL_H
#define QUORVANE_THREADLOCAL_H

#include <windows.h>

extern "C" ULONG _tls_index;
extern "C" char _tls_start;

// Declares the initial image of a thread-local variable; the variable
// itself is reached through ThreadLocal().
#define QV_THREAD_IMAGE __attribute__((section(".tls$QV")))

template <typename T>
inline T &ThreadLocal(T &image)
{
    // The TEB's ThreadLocalStoragePointer. Read afresh each time (volatile):
    // the loader moves the vector when another module with TLS is loaded.
    char **blocks;
#ifdef _WIN64
    __asm__ volatile("movq %%gs:0x58, %0" : "=r"(blocks));
#else
    __asm__ volatile("movl %%fs:0x2C, %0" : "=r"(blocks));
#endif
    return *(T *)(blocks[_tls_index] + ((char *)&image - &_tls_start));
}

#endif

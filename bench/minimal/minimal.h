// The class of the benchmarks' minimal context-menu handler.
#ifndef QUORVANE_BENCH_MINIMAL_H
#define QUORVANE_BENCH_MINIMAL_H

#include <windows.h>

// {F9543894-A89B-420D-856E-CE47E2B67F83}
static const CLSID CLSID_MinimalHandler = {
    0xf9543894, 0xa89b, 0x420d, { 0x85, 0x6e, 0xce, 0x47, 0xe2, 0xb6, 0x7f, 0x83 } };
#define MINIMAL_CLSID_TEXT "{F9543894-A89B-420D-856E-CE47E2B67F83}"

#endif

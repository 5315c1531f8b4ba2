// Where a program that does not end stands: its main thread stopped from
// outside, and its instruction pointer and return addresses read from its
// stack, each named by module and, where the module carries a symbol table
// (the test programs and Wine's modules do), by function. It is read from
// another process, so a program stuck with its heap or loader lock held, or
// faulting, still tells where it was: nothing runs inside it.
#ifndef QUORVANE_TEST_STACK_SCAN_H
#define QUORVANE_TEST_STACK_SCAN_H

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qt {

struct StackFrame {
    uintptr_t address = 0;
    std::string module;        // the module's file, empty outside every module
    uintptr_t offset = 0;      // from the module's base
    std::string function;      // the nearest function symbol below it, or empty
    uintptr_t functionOffset = 0;
    // Found by scanning the stack for words that point just past a call,
    // not by following the frames: it may be a word left over from an
    // earlier call.
    bool scanned = false;
};

// Stops `thread` of `process` (it stays suspended) and reads where it
// stands, innermost first: its instruction pointer, then the return
// addresses of its frames. The frames are followed as the code keeps them:
// on x64 through each function's unwind data, on x86 through the chain of
// frame pointers that Wine's modules keep, which ends at the first function
// compiled without one (the program's own code). What lies beyond where
// the frames can be followed is found by a scan, and marked so. Empty, with
// `error` set, when the thread cannot be read.
std::vector<StackFrame> ScanStack(HANDLE process, HANDLE thread, std::string *error);

// Whether the eight bytes just before a return address end with a call: a
// direct call (E8 and four bytes) or an indirect one (FF /2 with its
// operand), on x64 also with a REX prefix before the FF. Reads nothing else,
// so the crash report can use it.
bool EndsWithCall(const unsigned char *bytes);

// "module+0x1234 (function+0x56)", one frame; a scanned one ends in " ?".
std::string FrameText(const StackFrame &frame);
// The first `count` frames, one a line, each indented by two blanks.
std::string StackText(const std::vector<StackFrame> &frames, size_t count = 40);

} // namespace qt

#endif

// The crash report of every test program. An exception that nothing
// handles ends the program at once with a report on its standard error,
// instead of waiting in the debugger Wine would start:
//
//   CRASH: exception 0xC0000005 at 0040153e (Z:\...\walk_test.exe+0x153e), writing 0x00000010
//     ntdll.dll+0x5e7a1            frames followed from the fault, innermost first
//     walk_test.exe+0x1c2f4
//     ? walk_test.exe+0x1a07e      return addresses found by a scan of the stack beyond
//
// and the exit code 0xC0DE. Each frame is named by its module and the
// offset in it. The frames are followed as the code keeps them: on x64
// through each function's unwind data, on x86 through the frame pointers of
// Wine's modules, up to the first frame of code compiled without (the
// program's own); beyond that the stack is scanned for words that point
// just past a call in a module's code, marked `?`, as such a word may be
// left over from an earlier call.
//
// The fault may come from inside the heap, with its lock held, or while
// another thread holds the loader lock, so the report takes neither: no
// allocation, no C library output, no module lookup through the loader.
// What it writes with is set up before the program's work: the handle of
// its standard error, a table of the modules loaded by then, and a buffer.
//
// tests/CMakeLists.txt compiles crash_report.cpp into every program that
// links GoogleTest; it installs itself before main.
#ifndef QUORVANE_TEST_CRASH_REPORT_H
#define QUORVANE_TEST_CRASH_REPORT_H

namespace qt {

// Takes down the modules loaded now. Taken when the program starts; a
// program calls it again once the platform's modules it will use are
// loaded (a module loaded later is still named, through its export
// directory).
void NoteModules();

} // namespace qt

#endif

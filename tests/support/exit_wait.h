// Holds a test program's exit until every thread of the process is past its
// start-up. Wine (32-bit) dies with SIGSEGV, exit status 139, when the end of
// the process kills a thread that is still being started; GoogleTest on
// Windows starts a thread to watch each thread that first uses SCOPED_TRACE
// or reports a failure, without waiting for it to run, so a short test could
// end the process while that watcher was still on its way up.
//
// tests/CMakeLists.txt compiles exit_wait.cpp into every program that links
// GoogleTest; the wait runs from atexit, after main returns.
#ifndef QUORVANE_TEST_EXIT_WAIT_H
#define QUORVANE_TEST_EXIT_WAIT_H

#include <windows.h>

namespace qt {

// Waits until no other thread of this process is still starting: every one
// has either run its thread-attach notifications or ended. False when some
// thread had not got that far within `timeoutMs`.
bool WaitForStartingThreads(DWORD timeoutMs);

// Whether the thread with this id has run its thread-attach notifications
// (or was there before the program's own code began).
bool ThreadHasStarted(DWORD threadId);

} // namespace qt

#endif

#include "exit_wait.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qt {

namespace {

// Generous: a thread's start-up takes a round trip to the wineserver, which
// a loaded machine can stretch to seconds; only a thread that was created
// suspended and never resumed should ever use it all.
const DWORD kExitWaitMs = 60000;

// Ids of the threads past their start-up. Fixed storage with a static lock,
// so that thread notifications that come before or after the C++ run-time's
// own start and end find them ready.
const int kMaxThreads = 4096;
SRWLOCK g_lock = SRWLOCK_INIT;
DWORD g_started[kMaxThreads];
int g_count;
HANDLE g_attached; // set at every thread attach; made before main

void Remember(DWORD id)
{
    AcquireSRWLockExclusive(&g_lock);
    if (g_count < kMaxThreads)
        g_started[g_count++] = id;
    ReleaseSRWLockExclusive(&g_lock);
}

void Forget(DWORD id)
{
    AcquireSRWLockExclusive(&g_lock);
    for (int i = 0; i < g_count; i++) {
        if (g_started[i] == id) {
            g_started[i] = g_started[--g_count];
            break;
        }
    }
    ReleaseSRWLockExclusive(&g_lock);
}

// The loader calls this for every thread it starts, once the thread runs
// Windows code, and again when a thread ends by itself. An id can come back
// for a later thread, so an ended one is forgotten.
void NTAPI OnThreadNotice(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_THREAD_ATTACH) {
        Remember(GetCurrentThreadId());
        if (g_attached)
            SetEvent(g_attached);
    } else if (reason == DLL_THREAD_DETACH) {
        Forget(GetCurrentThreadId());
    }
}

// Entered in the program's table of thread callbacks (.CRT$XL*, which the
// linker sorts between the run-time's first and last entries).
__attribute__((section(".CRT$XLQ"), used)) const PIMAGE_TLS_CALLBACK g_threadNotice = OnThreadNotice;

template <typename Visit> bool ForEachThreadOfProcess(Visit visit)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    DWORD process = GetCurrentProcessId();
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process)
            visit(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
    return true;
}

void AtExit()
{
    // QUORVANE_EXIT_WAIT_MS shortens the bound for the wait's own test.
    DWORD bound = kExitWaitMs;
    char text[16];
    DWORD length = GetEnvironmentVariableA("QUORVANE_EXIT_WAIT_MS", text, sizeof text);
    if (length > 0 && length < sizeof text)
        bound = strtoul(text, NULL, 10);
    if (!WaitForStartingThreads(bound)) {
        fprintf(stderr, "exit: a thread of this program had not started after %lu ms\n", (unsigned long)bound);
        fflush(stderr);
    }
}

// Before main: threads already there (none of ours) count as started, and
// the wait is entered to run at exit.
struct AtStart {
    AtStart()
    {
        g_attached = CreateEventA(NULL, FALSE, FALSE, NULL);
        ForEachThreadOfProcess([](DWORD id) {
            if (!ThreadHasStarted(id))
                Remember(id);
        });
        atexit(AtExit);
    }
} g_atStart;

} // namespace

bool ThreadHasStarted(DWORD threadId)
{
    bool found = false;
    AcquireSRWLockShared(&g_lock);
    for (int i = 0; i < g_count && !found; i++)
        found = g_started[i] == threadId;
    ReleaseSRWLockShared(&g_lock);
    return found;
}

bool WaitForStartingThreads(DWORD timeoutMs)
{
    const DWORD self = GetCurrentThreadId();
    const DWORD begin = GetTickCount();
    for (;;) {
        // Handles of the threads still starting; one that has already ended
        // is not waited for.
        std::vector<HANDLE> starting;
        bool listed = ForEachThreadOfProcess([&](DWORD id) {
            if (id == self || ThreadHasStarted(id))
                return;
            HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
            if (thread == NULL)
                return;
            if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0)
                CloseHandle(thread);
            else
                starting.push_back(thread);
        });
        if (!listed)
            return false;
        if (starting.empty())
            return true;

        DWORD elapsed = GetTickCount() - begin;
        bool late = elapsed >= timeoutMs;
        if (!late) {
            // Wakes at the next thread attach or when one of them ends.
            std::vector<HANDLE> handles;
            if (g_attached)
                handles.push_back(g_attached);
            for (HANDLE thread : starting) {
                if (handles.size() == MAXIMUM_WAIT_OBJECTS)
                    break;
                handles.push_back(thread);
            }
            late = WaitForMultipleObjects((DWORD)handles.size(), handles.data(), FALSE, timeoutMs - elapsed) ==
                   WAIT_TIMEOUT;
        }
        for (HANDLE thread : starting)
            CloseHandle(thread);
        if (late)
            return false;
    }
}

} // namespace qt

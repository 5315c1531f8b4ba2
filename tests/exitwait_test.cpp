// The exit wait of every test program (support/exit_wait.cpp): it holds
// until a thread that is being started has run, lets go of one that ends
// without ever running, and runs when a program returns from main.
#include "support/exit_wait.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

const DWORD kBound = 60000;

// Set for a child run of this program: "suspended" leaves a thread that
// never runs at the return from main, "started" one that is just starting.
const char kChildVar[] = "QUORVANE_EXIT_WAIT_CHILD";
const char kNotStarted[] = "had not started after";

DWORD WINAPI WaitForRelease(LPVOID release)
{
    WaitForSingleObject((HANDLE)release, INFINITE);
    return 0;
}

// Exit code 1 when the wait let go within the bound, 0 when it did not.
DWORD WINAPI WaitForStarting(LPVOID)
{
    return qt::WaitForStartingThreads(kBound) ? 1 : 0;
}

// A thread made suspended is known to have stopped only once GetThreadContext
// has answered for it. Under Wine it first runs Wine's own start-up, and a
// thread ended during that start-up takes the whole process down (SIGSEGV
// in 32-bit Wine); once stopped, it ends like any other.
bool WaitUntilStopped(HANDLE thread)
{
    CONTEXT context;
    ZeroMemory(&context, sizeof context);
    context.ContextFlags = CONTEXT_CONTROL;
    return GetThreadContext(thread, &context) != FALSE;
}

qt::CapturedRun RunChild(const char *mode, const char *exitWaitMs)
{
    char program[MAX_PATH];
    GetModuleFileNameA(NULL, program, MAX_PATH);
    SetEnvironmentVariableA(kChildVar, mode);
    SetEnvironmentVariableA("QUORVANE_EXIT_WAIT_MS", exitWaitMs);
    qt::CapturedRun run = qt::RunCaptured(std::string("\"") + program + "\"", 2 * kBound);
    SetEnvironmentVariableA(kChildVar, NULL);
    SetEnvironmentVariableA("QUORVANE_EXIT_WAIT_MS", NULL);
    return run;
}

TEST(ExitWait, HoldsWhileAThreadIsStillStarting)
{
    HANDLE release = CreateEventA(NULL, TRUE, FALSE, NULL);
    DWORD id = 0;
    HANDLE thread = CreateThread(NULL, 0, WaitForRelease, release, CREATE_SUSPENDED, &id);
    ASSERT_NE(nullptr, thread);
    EXPECT_FALSE(qt::ThreadHasStarted(id));

    // Suspended short of its attach notices, the thread stays starting for
    // as long as the wait may take.
    bool whileSuspended = true;
    std::thread waiter([&] { whileSuspended = qt::WaitForStartingThreads(300); });
    waiter.join();
    EXPECT_FALSE(whileSuspended) << "the wait let go of a thread that had not run";

    // Running (and still alive, held by the event), it no longer holds.
    ResumeThread(thread);
    EXPECT_TRUE(qt::WaitForStartingThreads(kBound));
    EXPECT_TRUE(qt::ThreadHasStarted(id));
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(thread, 0)) << "the thread ended early";

    SetEvent(release);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kBound));
    EXPECT_FALSE(qt::ThreadHasStarted(id)) << "an ended thread's id is kept for a later thread";
    CloseHandle(thread);
    CloseHandle(release);
}

TEST(ExitWait, LetsGoOfAThreadThatEndsWithoutRunning)
{
    HANDLE release = CreateEventA(NULL, TRUE, TRUE, NULL);
    DWORD id = 0;
    HANDLE thread = CreateThread(NULL, 0, WaitForRelease, release, CREATE_SUSPENDED, &id);
    ASSERT_NE(nullptr, thread);
    ASSERT_TRUE(WaitUntilStopped(thread));

    // A wait already holding for the thread lets go once it is ended from
    // outside: a suspended thread ended so never runs its attach notices.
    HANDLE waiter = CreateThread(NULL, 0, WaitForStarting, NULL, 0, NULL);
    ASSERT_NE(nullptr, waiter);
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(waiter, 300)) << "the wait let go of a thread that had not run";
    ASSERT_TRUE(TerminateThread(thread, 7));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kBound));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, 2 * kBound));
    DWORD letGo = 0;
    GetExitCodeThread(waiter, &letGo);
    EXPECT_EQ(1u, letGo) << "the wait held on for a thread that had ended";

    // A wait begun after the end lets go as well.
    EXPECT_TRUE(qt::WaitForStartingThreads(kBound));
    EXPECT_FALSE(qt::ThreadHasStarted(id));
    CloseHandle(waiter);
    CloseHandle(thread);
    CloseHandle(release);
}

TEST(ExitWait, SeesTheThreadThatScopedTraceStarts)
{
    // GoogleTest starts a thread of its own to watch the first thread that
    // uses SCOPED_TRACE; were its start not seen, every exit would wait out
    // the bound.
    std::thread traced([] {
        SCOPED_TRACE("on a thread of its own");
        EXPECT_TRUE(qt::WaitForStartingThreads(kBound));
    });
    traced.join();
    EXPECT_TRUE(qt::WaitForStartingThreads(kBound));
}

TEST(ExitWait, RunsWhenTheProgramReturnsFromMain)
{
    // A thread that never runs holds the exit for the whole (short) bound,
    // and the program says so.
    qt::CapturedRun held = RunChild("suspended", "300");
    ASSERT_TRUE(held.finished) << held.output;
    EXPECT_EQ(0u, held.exitCode) << held.output;
    EXPECT_NE(std::string::npos, held.output.find(std::string(kNotStarted) + " 300 ms")) << held.output;

    // One just starting when main returns is waited for, and the program
    // ends normally.
    qt::CapturedRun started = RunChild("started", "60000");
    ASSERT_TRUE(started.finished) << started.output;
    EXPECT_EQ(0u, started.exitCode) << started.output;
    EXPECT_EQ(std::string::npos, started.output.find(kNotStarted)) << started.output;
}

} // namespace

int main(int argc, char **argv)
{
    char mode[16] = "";
    if (GetEnvironmentVariableA(kChildVar, mode, sizeof mode) > 0) {
        HANDLE release = CreateEventA(NULL, TRUE, FALSE, NULL);
        bool suspended = std::string(mode) == "suspended";
        HANDLE thread = CreateThread(NULL, 0, WaitForRelease, release, suspended ? CREATE_SUSPENDED : 0, NULL);
        // The exit ends a thread that never ran: stopped, not mid-start.
        if (thread && suspended && !WaitUntilStopped(thread))
            return 2;
        return thread ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

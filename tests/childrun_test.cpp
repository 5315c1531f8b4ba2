// How the test support's child runner (qt::RunCaptured) tells how a child
// ended: this program run again as a child that ends in each of the ways a
// test's child has been seen to end, and the one line qt::EndText gives for
// it. A failing test that shows this line says whether its child crashed,
// was never loaded, was stopped or simply returned.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kChildVar[] = "QUORVANE_CHILD_END";
// Generous: each child's own work takes well under a second.
const DWORD kBound = 60000;

volatile int *volatile g_nowhere = (int *)(INT_PTR)0x10;

// The child: ends as `mode` says.
int RunChild(const std::string &mode)
{
    if (mode == "returns") {
        printf("some output\n");
        fflush(stdout);
        return 0;
    }
    if (mode == "exits-as-unloaded") {
        // What the loader gives a process whose DLL is missing, without a word.
        ExitProcess(0xC0000135);
    }
    if (mode == "crashes-unreported") {
        SetUnhandledExceptionFilter(NULL);
        *g_nowhere = 1;
    }
    if (mode == "crashes-reported")
        *g_nowhere = 1;
    if (mode == "stands-still")
        Sleep(INFINITE);
    return 7;
}

qt::CapturedRun RunChildAs(const char *mode, DWORD bound = kBound)
{
    char program[MAX_PATH];
    GetModuleFileNameA(NULL, program, MAX_PATH);
    SetEnvironmentVariableA(kChildVar, mode);
    qt::CapturedRun run = qt::RunCaptured(std::string("\"") + program + "\"", bound);
    SetEnvironmentVariableA(kChildVar, NULL);
    return run;
}

struct Ending {
    const char *mode;
    const char *begins;  // how the line begins
    const char *printed; // how it ends
};

void PrintTo(const Ending &ending, std::ostream *out)
{
    *out << ending.mode;
}

class ChildEnd : public ::testing::TestWithParam<Ending> {};

TEST_P(ChildEnd, TheLineSaysHowItEnded)
{
    const Ending &ending = GetParam();
    qt::CapturedRun run = RunChildAs(ending.mode);
    ASSERT_TRUE(run.finished) << run.output;
    const std::string line = qt::EndText(run);
    EXPECT_EQ(0u, line.find(ending.begins)) << line << "\n" << run.output;
    EXPECT_NE(std::string::npos, line.find(" s, having printed ")) << line;
    const std::string printed = ending.printed;
    EXPECT_EQ(printed, line.substr(line.size() - std::min(line.size(), printed.size()))) << line << "\n"
                                                                                           << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ChildEnd,
    ::testing::Values(
        Ending{"returns", "ended by itself with exit code 0x0 after ", "having printed 13 bytes"},
        Ending{"exits-as-unloaded", "ended by itself with exit code 0xC0000135 (STATUS_DLL_NOT_FOUND, ",
               "having printed nothing"},
        // The session's prefix names no debugger, so Wine's last-chance
        // handler ends it. What Wine says of it goes to the Unix standard
        // error the child inherited (this program's), not into the pipe.
        Ending{"crashes-unreported", "ended by itself with exit code 0xC0000005 (STATUS_ACCESS_VIOLATION, ",
               "having printed nothing"},
        Ending{"crashes-reported", "ended by itself with exit code 0xC0DE (the crash report's) after ", " bytes"},
        Ending{"returns-7", "ended by itself with exit code 0x7 after ", "having printed nothing"}),
    [](const ::testing::TestParamInfo<Ending> &info) {
        std::string name;
        for (const char *at = info.param.mode; *at; at++)
            if (*at != '-')
                name += *at;
        return name;
    });

// A child that does not end is stopped at the bound, and the line says so,
// with how long it was let run.
TEST(ChildEnd, OneStoppedAtItsBoundSaysSo)
{
    const DWORD bound = 2000;
    qt::CapturedRun run = RunChildAs("stands-still", bound);
    ASSERT_FALSE(run.finished);
    EXPECT_GE(run.ranMs, bound);
    const std::string line = qt::EndText(run);
    EXPECT_EQ(0u, line.find("did not end by itself and was stopped after ")) << line;
    unsigned long seconds = 0, hundredths = 0;
    ASSERT_EQ(2, sscanf(line.c_str(), "did not end by itself and was stopped after %lu.%lu s", &seconds,
                        &hundredths))
        << line;
    EXPECT_GE(seconds * 1000 + hundredths * 10, bound - 10) << line;
}

// A program whose DLL the loader cannot load ends before any of its code
// runs, and without a word: the line names the loader's status.
TEST(ChildEnd, OneTheLoaderCannotStartSaysSo)
{
    qt::CapturedRun run = qt::RunCaptured("\"" + qt::WinePath(QUORVANE_NEEDS_ABSENT_DLL) + "\"", kBound);
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(0xC0000135u, run.exitCode) << run.output;
    const std::string line = qt::EndText(run);
    EXPECT_EQ(0u, line.find("ended by itself with exit code 0xC0000135 (STATUS_DLL_NOT_FOUND, ")) << line;
    EXPECT_NE(std::string::npos, line.find(", having printed nothing")) << line << "\n" << run.output;
}

// What a child writes just before it ends is all read, however the reader's
// looks and the end fall: here the last words come, and the end is seen,
// right after a look that found nothing. The pipe's write end stays open, as
// a process the child started may hold it.
TEST(ChildEnd, WordsWrittenJustBeforeTheEndAreRead)
{
    SECURITY_ATTRIBUTES plain = {sizeof plain, NULL, FALSE};
    HANDLE readEnd = NULL, writeEnd = NULL;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &plain, 0)) << GetLastError();
    const std::string words = "CRASH: exception 0xC0000005 at the end\n";
    std::atomic<bool> ended{false};
    std::string output;
    int emptyLooks = 0;
    qt::ReadPipeUntilEnded(readEnd, ended, &output, [&] {
        if (emptyLooks++ == 0) {
            DWORD written = 0;
            WriteFile(writeEnd, words.data(), (DWORD)words.size(), &written, NULL);
            ended = true;
        }
    });
    EXPECT_EQ(words, output);
    EXPECT_EQ(2, emptyLooks); // one before the words, one after them
    CloseHandle(writeEnd);
    CloseHandle(readEnd);
}

} // namespace

int main(int argc, char **argv)
{
    char mode[32];
    DWORD length = GetEnvironmentVariableA(kChildVar, mode, sizeof mode);
    if (length > 0 && length < sizeof mode)
        return RunChild(mode);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

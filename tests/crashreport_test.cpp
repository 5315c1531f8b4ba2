// The crash report of every test program (support/crash_report.h), and the
// test prefix's answer to a crash that no report catches: this program run
// again as a child that faults on purpose must end by itself within seconds,
// saying where. Were the report gone, or the prefix to start Wine's
// debugger, the child would wait in the debugger's window until CTest's
// timeout and tell nothing.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kChildVar[] = "QUORVANE_CRASH_CHILD";
// Generous: the child's own work takes well under a second.
const DWORD kBound = 60000;

volatile int *volatile g_nowhere = (int *)(INT_PTR)0x10;

// The fault itself, and the call that leads to it: the report must name the
// first and, among its frames, the second. Kept whole and called as they
// are (not inlined, nor copied for a known argument).
__attribute__((noipa)) void WriteThroughNull(int value)
{
    *g_nowhere = value;
}

__attribute__((noipa)) int FaultOnPurpose(int value)
{
    WriteThroughNull(value + 1);
    return value * 3;
}

DWORD WINAPI FaultOnAThread(LPVOID)
{
    return FaultOnPurpose(4);
}

uintptr_t OffsetInProgram(const void *code)
{
    return (uintptr_t)code - (uintptr_t)GetModuleHandleA(NULL);
}

// The child: says where its two functions are, then faults as `mode` asks.
int RunChild(const std::string &mode)
{
    printf("functions %lx %lx\n", (unsigned long)OffsetInProgram((const void *)&WriteThroughNull),
           (unsigned long)OffsetInProgram((const void *)&FaultOnPurpose));
    fflush(stdout);
    if (mode == "unreported")
        SetUnhandledExceptionFilter(NULL);
    if (mode == "thread") {
        HANDLE thread = CreateThread(NULL, 0, FaultOnAThread, NULL, 0, NULL);
        WaitForSingleObject(thread, INFINITE);
        return 3;
    }
    return FaultOnPurpose(2);
}

struct Crash {
    const char *what;
    const char *mode;
    bool reported;
};

void PrintTo(const Crash &crash, std::ostream *out)
{
    *out << crash.what;
}

class CrashReport : public ::testing::TestWithParam<Crash> {};

// The frames' lines of a report: "  module+0xOFFSET", "  ? module+0xOFFSET".
std::vector<uintptr_t> FrameOffsets(const std::string &output, const std::string &module)
{
    std::vector<uintptr_t> offsets;
    for (const char *mark : {"\n  ", "\n  ? "}) {
        const std::string prefix = mark + module + "+0x";
        for (size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1))
            offsets.push_back(strtoul(output.c_str() + at + prefix.size(), NULL, 16));
    }
    return offsets;
}

TEST_P(CrashReport, AFaultEndsTheProgramAtOnceAndSaysWhere)
{
    const Crash &crash = GetParam();
    char program[MAX_PATH];
    GetModuleFileNameA(NULL, program, MAX_PATH);
    std::string name = program;
    name = name.substr(name.find_last_of('\\') + 1);

    SetEnvironmentVariableA(kChildVar, crash.mode);
    DWORD start = GetTickCount();
    qt::CapturedRun run = qt::RunCaptured(std::string("\"") + program + "\"", kBound);
    DWORD took = GetTickCount() - start;
    SetEnvironmentVariableA(kChildVar, NULL);
    ASSERT_TRUE(run.finished) << "the faulting child did not end within " << kBound << " ms; it printed:\n"
                              << run.output << "\nits main thread stood at:\n"
                              << qt::StackText(run.stoodAt) << run.stackError;
    printf("the child ended in %lu ms\n", (unsigned long)took);

    unsigned long fault = 0, caller = 0;
    ASSERT_EQ(2, sscanf(run.output.c_str(), "functions %lx %lx", &fault, &caller)) << run.output;
    // Wine's own debugger, had it started, prints a backtrace.
    EXPECT_EQ(std::string::npos, run.output.find("Backtrace:")) << run.output;
    if (!crash.reported) {
        // Nothing of the program's own catches it: Wine's last-chance
        // handler ends the process with the exception's code.
        EXPECT_EQ((DWORD)EXCEPTION_ACCESS_VIOLATION, run.exitCode) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("CRASH:")) << run.output;
        return;
    }

    EXPECT_EQ(0xC0DEu, run.exitCode) << run.output;
    size_t at = run.output.find("CRASH: exception 0xC0000005 at ");
    ASSERT_NE(std::string::npos, at) << run.output;
    const std::string line = run.output.substr(at, run.output.find('\n', at) - at);
    // The faulting address, in the program at an offset inside the function
    // that wrote, and the address it wrote to.
    const std::string inProgram = std::string("(") + program + "+0x";
    size_t offsetAt = line.find(inProgram);
    ASSERT_NE(std::string::npos, offsetAt) << line;
    uintptr_t faultOffset = strtoul(line.c_str() + offsetAt + inProgram.size(), NULL, 16);
    EXPECT_GE(faultOffset, fault) << line;
    EXPECT_LT(faultOffset, fault + 0x40) << line;
    const std::string nowhere(2 * sizeof(void *) - 2, '0');
    EXPECT_NE(std::string::npos, line.find(", writing 0x" + nowhere + "10")) << line;
    // Among the frames below it, the return into the function that called.
    bool callerFound = false;
    for (uintptr_t offset : FrameOffsets(run.output.substr(at), name))
        callerFound |= offset > caller && offset < caller + 0x40;
    EXPECT_TRUE(callerFound) << "no frame in FaultOnPurpose (at +0x" << std::hex << caller << ")\n"
                             << run.output;
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashReport,
                         ::testing::Values(Crash{"main thread", "main", true},
                                           Crash{"thread of its own", "thread", true},
                                           Crash{"no report", "unreported", false}),
                         [](const ::testing::TestParamInfo<Crash> &info) {
                             return std::string(info.param.mode);
                         });

} // namespace

int main(int argc, char **argv)
{
    char mode[16] = "";
    if (GetEnvironmentVariableA(kChildVar, mode, sizeof mode) > 0)
        return RunChild(mode);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

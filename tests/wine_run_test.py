#!/usr/bin/env python3
"""tools/wine-run.py says how a program ended when Google Test's closing
lines do not: real Windows programs under the session's Wine that crash or
that the loader cannot start, and stand-ins (shell scripts) that end by a
Unix signal, fall silent or stop after their first lines.

    wine_run_test.py WINE_RUN LOADER CRASHING_PROGRAM UNLOADABLE_PROGRAM

CRASHING_PROGRAM is crashreport_test.exe, which faults on purpose when
QUORVANE_CRASH_CHILD names how; UNLOADABLE_PROGRAM imports a DLL that the
loader does not find.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

failures = []


def run(argv, env=None, stop_after=None):
    environment = dict(os.environ)
    environment.update(env or {})
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment)
    if stop_after is not None:
        time.sleep(stop_after)
        process.send_signal(signal.SIGTERM)
    output = process.communicate(timeout=120)[0].decode(errors="replace")
    return process.returncode, output, time.monotonic() - start


def ending(output):
    lines = [line for line in output.splitlines() if line.startswith("wine-run: ")]
    return lines


def check(name, condition, output):
    if not condition:
        failures.append("%s\n--- its output:\n%s---" % (name, output))


def expect_line(name, result, parts, rc=None):
    code, output, seconds = result
    lines = ending(output)
    check(name + ": one wine-run line", len(lines) == 1, output)
    if len(lines) != 1:
        return None
    line = lines[0]
    for part in parts:
        check("%s: the line holds %r" % (name, part), part in line, output)
    check(name + ": the line is the last", output.rstrip("\n").endswith(line), output)
    if rc is not None:
        check("%s: exit status %d, got %d" % (name, rc, code), code == rc, output)
    return line


def expect_no_line(name, result, rc):
    code, output, seconds = result
    check(name + ": no wine-run line", not ending(output), output)
    check("%s: exit status %d, got %d" % (name, rc, code), code == rc, output)


def seconds_of(line):
    match = re.search(r" after (\d+\.\d\d) s,", line or "")
    return float(match.group(1)) if match else -1.0


def main():
    wine_run, loader, crashing, unloadable = sys.argv[1:5]
    py = sys.executable

    # Real programs under Wine. Without Wine's errors the loader's failure
    # prints nothing at all; with them (the session's setting) it says which
    # DLL it did not find.
    result = run([py, wine_run, loader, unloadable], env={"WINEDEBUG": "-all"})
    expect_line("the loader cannot start it", result,
                ["needs_absent_dll.exe ended with exit status 0x35 (0xC0000135 STATUS_DLL_NOT_FOUND",
                 "without Google Test's closing lines", "having printed nothing"], rc=0x35)
    result = run([py, wine_run, loader, unloadable], env={"WINEDEBUG": "fixme-all"})
    line = expect_line("the loader cannot start it, with Wine's errors on", result,
                       ["0xC0000135 STATUS_DLL_NOT_FOUND", "not even Google Test's first line"], rc=0x35)
    check("the loader's error names the DLL", "quorvane_absent.dll" in result[1] and "c0000135" in result[1],
          result[1])

    result = run([py, wine_run, loader, crashing], env={"QUORVANE_CRASH_CHILD": "unreported"})
    expect_line("a crash no report catches", result,
                ["ended with exit status 0x05 (0xC0000005 STATUS_ACCESS_VIOLATION",
                 "without Google Test's closing lines", "having printed ",
                 "not even Google Test's first line"], rc=0x05)

    result = run([py, wine_run, loader, crashing], env={"QUORVANE_CRASH_CHILD": "main"})
    expect_line("a crash the report catches", result,
                ["ended with exit status 0xDE (0xC0DE, the test support's crash report)"], rc=0xDE)

    result = run([py, wine_run, loader, crashing, "--gtest_filter=*/main"])
    expect_no_line("a test that passes", result, 0)
    check("a test that passes: Google Test's summary passed on", "[  PASSED  ] 1 test." in result[1],
          result[1])

    result = run([py, wine_run, loader, crashing, "--gtest_list_tests"])
    expect_no_line("the list of tests, which CTest reads", result, 0)

    # Stand-ins for what a program under Wine has been seen to do.
    with tempfile.TemporaryDirectory(prefix="qvwinerun-") as folder:
        def script(name, text):
            path = os.path.join(folder, name)
            with open(path, "w") as file:
                file.write(text)
            return ["sh", path]

        started = ("echo 'Running main() from gtest_main.cc'\n"
                   "echo '[==========] Running 1 test from 1 test suite.'\n")
        closing = ("echo '[==========] 1 test from 1 test suite ran. (5 ms total)'\n")

        result = run([py, wine_run] + script("segv.sh", "kill -SEGV $$\n"))
        expect_line("a Unix signal", result,
                    ["segv.sh was killed by the Unix signal 11 SIGSEGV", "having printed nothing"],
                    rc=128 + 11)

        result = run([py, wine_run] + script("xerror.sh", started + "sleep 0.5\n"
                                             "echo 'X Error of failed request:  BadMatch' >&2\nexit 1\n"))
        line = expect_line("an exit after Google Test's first lines", result,
                           ["xerror.sh ended with exit status 0x01 (Google Test's failure; also Xlib's exit",
                            "without Google Test's closing lines", "having printed "], rc=1)
        check("an exit after Google Test's first lines: its first line was there",
              "not even" not in (line or ""), result[1])
        check("an exit after Google Test's first lines: how long it ran, %s" % seconds_of(line),
              0.5 <= seconds_of(line) < 60, result[1])

        result = run([py, wine_run] + script("exitafter.sh", started + closing +
                                             "echo '[  PASSED  ] 1 test.'\nexit 3\n"))
        expect_line("an exit status the closing lines do not account for", result,
                    ["exitafter.sh ended with exit status 0x03 (abort()", "after Google Test's closing lines"],
                    rc=3)

        result = run([py, wine_run] + script("failed.sh", started + closing +
                                             "echo '[  PASSED  ] 0 tests.'\n"
                                             "echo '[  FAILED  ] 1 test, listed below:'\n"
                                             "echo '[  FAILED  ] A.B'\nexit 1\n"))
        expect_no_line("a test that fails and says so", result, 1)

        result = run([py, wine_run] + script("silent.sh", "exit 0\n"))
        expect_line("a program that returns without a word", result,
                    ["silent.sh ended with exit status 0x00", "without Google Test's closing lines",
                     "having printed nothing"], rc=0)

        result = run([py, wine_run] + script("long.sh", started + "sleep 60\n"), stop_after=1.5)
        expect_line("a run stopped from outside (CTest's timeout)", result,
                    ["long.sh was stopped from outside (signal 15) after ", "having printed "],
                    rc=128 + 15)

    if failures:
        for failure in failures:
            print("FAILED: " + failure)
        return 1
    print("wine-run.py said how each program ended")
    return 0


if __name__ == "__main__":
    sys.exit(main())

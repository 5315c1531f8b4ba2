#!/usr/bin/env python3
"""Runs one Windows program under Wine for CTest and passes on its output.

    wine-run.py LOADER PROGRAM [ARGUMENTS...]

The program writes into a file, which is copied to this process's output as
it grows, and the copy ends when the program ends. Wine gives a process that
a program starts for the session's own use (the desktop's explorer.exe,
started by the first program that needs a window) that program's standard
error; it then lives for as long as any program uses the desktop. Were that
standard error CTest's pipe, CTest, which reads the pipe to its end, would
wait for it until the test's timeout, long after the test itself passed. The
file is what such a process inherits instead. Killed, this process closes
CTest's pipe with it.

A program that ends without Google Test's closing lines, or with an exit
status they do not account for, gets one more line, which says how it ended:

    wine-run: walk_test.exe ended with exit status 0x35 (0xC0000135
    STATUS_DLL_NOT_FOUND: ...) after 0.18 s, without Google Test's closing
    lines, having printed nothing

Wine hands Unix only the low byte of a Windows exit code, so the status is
named by the codes that end in it.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

# The low byte of a Windows exit code, as Wine passes it to Unix, and what
# ends that way. Wine gives 127 for a code whose low byte is 0.
EXIT_NAMES = {
    0x01: "Google Test's failure; also Xlib's exit after an X error that Wine's X11 driver "
          "passes on, and Wine's own exit when it cannot start",
    0x03: "abort() in the C run-time, or 0x80000003 STATUS_BREAKPOINT",
    0x05: "0xC0000005 STATUS_ACCESS_VIOLATION, a crash that no report caught",
    0x09: "0xC0000409 STATUS_STACK_BUFFER_OVERRUN, a stack canary or a fast fail",
    0x17: "0xC0000017 STATUS_NO_MEMORY",
    0x1D: "0xC000001D STATUS_ILLEGAL_INSTRUCTION",
    0x35: "0xC0000135 STATUS_DLL_NOT_FOUND: Wine's loader could not open the program or a DLL it "
          "imports (silent under WINEDEBUG=-all)",
    0x3A: "0xC000013A STATUS_CONTROL_C_EXIT",
    0x42: "0xC0000142 STATUS_DLL_INIT_FAILED: a DLL's start-up failed (for user32, often no "
          "display or no desktop)",
    0x63: "99, a program that its parent stopped",
    0x7B: "0xC000007B STATUS_INVALID_IMAGE_FORMAT",
    0x7F: "127: a Windows exit code whose low byte is 0, or a loader that was not found",
    0x8C: "0xC000008C STATUS_ARRAY_BOUNDS_EXCEEDED",
    0x94: "0xC0000094 STATUS_INTEGER_DIVIDE_BY_ZERO",
    0x95: "0xC0000095 STATUS_INTEGER_OVERFLOW",
    0x96: "0xC0000096 STATUS_PRIVILEGED_INSTRUCTION",
    0xDE: "0xC0DE, the test support's crash report",
    0xFD: "0xC00000FD STATUS_STACK_OVERFLOW",
}

# Google Test's summary, the last lines of a run that came to its end.
RAN = re.compile(rb"^\[==========\] \d+ tests? from \d+ test suites? ran\.", re.M)
PASSED = re.compile(rb"^\[  PASSED  \] \d+ tests?\.", re.M)
FAILED = re.compile(rb"^\[  FAILED  \] \d+ tests?, listed below:", re.M)
FIRST = re.compile(rb"^(Running main\(\) from |Note: Google Test filter = |\[==========\] Running )", re.M)

TAIL_BYTES = 256 * 1024


def status_text(returncode):
    """How a process's end reads, from subprocess's return code."""
    if returncode < 0:
        number = -returncode
        try:
            name = signal.Signals(number).name
        except ValueError:
            name = "signal %d" % number
        return "was killed by the Unix signal %d %s" % (number, name)
    text = "ended with exit status 0x%02X" % returncode
    name = EXIT_NAMES.get(returncode)
    if returncode > 128 and returncode - 128 < 65:
        # A shell in between reports a signal so.
        try:
            signame = signal.Signals(returncode - 128).name
            name = (name + "; or " if name else "") + "128 + %d, a shell's report of %s" % (
                returncode - 128, signame)
        except ValueError:
            pass
    if name:
        text += " (%s)" % name
    return text


def ending_line(program, returncode, seconds, printed, tail, listing):
    """The line that says how the program ended, or None when Google Test's
    own closing lines already say it."""
    ran = RAN.search(tail) is not None
    passed = ran and PASSED.search(tail) is not None
    failed = ran and FAILED.search(tail) is not None
    if listing and returncode == 0:
        return None  # a list of the tests, which CTest reads
    if (passed and not failed and returncode == 0) or (failed and returncode == 1):
        return None
    if printed == 0:
        said = "having printed nothing"
    else:
        said = "having printed %d bytes" % printed
        if not ran and FIRST.search(tail) is None and printed < TAIL_BYTES:
            said += ", not even Google Test's first line"
    if listing:
        closing = "listing its tests"
    elif ran:
        closing = "after Google Test's closing lines"
    else:
        closing = "without Google Test's closing lines"
    return "wine-run: %s %s after %.2f s, %s, %s\n" % (
        os.path.basename(program), status_text(returncode), seconds, closing, said)


class Copy:
    def __init__(self, source, sink):
        self.source = source
        self.sink = sink
        self.printed = 0
        self.tail = b""

    def new(self):
        data = self.source.read()
        if data:
            self.sink.write(data)
            self.sink.flush()
            self.printed += len(data)
            self.tail = (self.tail + data)[-TAIL_BYTES:]


def main():
    if len(sys.argv) < 3:
        sys.stderr.write("usage: wine-run.py LOADER PROGRAM [ARGUMENTS...]\n")
        return 2
    sink = sys.stdout.buffer
    program = sys.argv[2]
    listing = "--gtest_list_tests" in sys.argv[3:]
    # CTest ends a test that runs past its timeout: the program goes too.
    stopped = []

    def on_term(number, frame):
        stopped.append(number)
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_term)
    with tempfile.TemporaryFile(prefix="qvrun-") as output:
        with open("/proc/self/fd/%d" % output.fileno(), "rb") as source:
            copy = Copy(source, sink)
            start = time.monotonic()
            child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=output,
                                     stderr=output)
            try:
                while child.poll() is None:
                    copy.new()
                    time.sleep(0.05)
            except BaseException:
                child.kill()
                if not stopped:
                    raise
                child.wait()
                copy.new()
                sink.write(("wine-run: %s was stopped from outside (signal %d) after %.2f s, "
                            "having printed %d bytes\n" % (os.path.basename(program), stopped[0],
                                                          time.monotonic() - start,
                                                          copy.printed)).encode())
                sink.flush()
                return 128 + stopped[0]
            seconds = time.monotonic() - start
            copy.new()
    line = ending_line(program, child.returncode, seconds, copy.printed, copy.tail, listing)
    if line:
        sink.write(line.encode())
        sink.flush()
    return child.returncode if child.returncode >= 0 else 128 - child.returncode


if __name__ == "__main__":
    sys.exit(main())

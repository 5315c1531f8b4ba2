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
"""

import signal
import subprocess
import sys
import tempfile
import time


def copy_new(source, sink):
    data = source.read()
    if data:
        sink.write(data)
        sink.flush()


def main():
    if len(sys.argv) < 3:
        sys.stderr.write("usage: wine-run.py LOADER PROGRAM [ARGUMENTS...]\n")
        return 2
    sink = sys.stdout.buffer
    # CTest ends a test that runs past its timeout: the program goes too.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    with tempfile.TemporaryFile(prefix="qvrun-") as output:
        with open("/proc/self/fd/%d" % output.fileno(), "rb") as source:
            child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=output,
                                     stderr=output)
            try:
                while child.poll() is None:
                    copy_new(source, sink)
                    time.sleep(0.05)
            except BaseException:
                child.kill()
                raise
            copy_new(source, sink)
    return child.returncode if child.returncode >= 0 else 128 - child.returncode


if __name__ == "__main__":
    sys.exit(main())

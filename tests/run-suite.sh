#!/usr/bin/env bash
# Runs the test suite of one build folder under Wine: a fresh prefix in the
# build folder, a private Xvfb, CTest with the output of failing tests.
#   tests/run-suite.sh BUILD_DIR [CTEST ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# The whole run goes without address-space randomization. Wine's 64-bit
# loader here starts a program without the preloader that keeps the range
# of the shared user data (0x7ffe0000) free, and with the layout left to
# chance a 64-bit test program now and then found that range taken and
# ended at once, before its first line ("failed to map the shared user
# data: c0000018", exit status 1, about one run of the 64-bit suite in
# eight on six cores). Without randomization every program gets the one
# layout that was seen to work. Where that cannot be asked (a container's
# system-call filter may refuse it), the run goes on as it is.
if [ -z "${QUORVANE_FIXED_LAYOUT:-}" ] && setarch "$(uname -m)" -R true >/dev/null 2>&1; then
    export QUORVANE_FIXED_LAYOUT=1
    exec setarch "$(uname -m)" -R bash "$0" "$@"
fi
build=$(realpath "$1")
shift

. "$here/tools/wine-session.sh"
trap wine_session_stop EXIT

rm -rf "$build/wineprefix"
wine_session_start "$build/wineprefix"

jobs=${QUORVANE_TEST_JOBS:-$(nproc)}
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"

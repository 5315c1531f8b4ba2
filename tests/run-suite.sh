#!/usr/bin/env bash
# Runs the test suite of one build folder under Wine: a fresh prefix in the
# build folder, a private Xvfb, CTest with the output of failing tests.
#   tests/run-suite.sh BUILD_DIR [CTEST ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
shift

. "$here/tools/wine-session.sh"
trap wine_session_stop EXIT

rm -rf "$build/wineprefix"
wine_session_start "$build/wineprefix"

jobs=${QUORVANE_TEST_JOBS:-$(nproc)}
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"

#!/usr/bin/env bash
# Renders the README's screenshots under a private Xvfb: the folders' menu
# with the item, the scan dialog mid-walk, the warning box and the About
# box, as PNG files.
#   tools/screenshots.sh BUILD_DIR [OUT_DIR]     (OUT_DIR: docs/)
# BUILD_DIR is a 32-bit build folder, or one that holds x86/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/wine-session.sh"
. "$here/tools/demo-lib.sh"

build=$(qv_arch_build "${1:?usage: tools/screenshots.sh BUILD_DIR [OUT_DIR]}")
out=$(realpath -m "${2:-$here/docs}")

# Always a private display, whatever the person's is.
unset QUORVANE_DISPLAY
prefix=$build/screenshots-prefix
rm -rf "$prefix"
trap wine_session_stop EXIT
wine_session_start "$prefix"
qv_install_fonts
qv_register_dll "$(qv_winpath "$build/trevasol.dll")"
echo "Demo folder:"
qv_lay_out_demo "$build"

shots=$build/screenshots
rm -rf "$shots"
qv_run_host "$build" --pick Quorvane --start --yes 'Old notes' --no 'Budget' --no 'Setup' \
    --resolve "$QV_DEMO_MOVE" --screenshot "$(qv_winpath "$shots")" "${QV_DEMO_FOLDERS[@]}"
echo "Screenshots:"
qv_screenshots_to_png "$shots" "$out" screenshot-

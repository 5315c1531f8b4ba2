#!/usr/bin/env bash
# make demo: installs Quorvane silently into a fresh demo Wine prefix, lays
# out a demo folder and opens the folders' context menu through the shell
# host. On the person's display (QUORVANE_DISPLAY, or DISPLAY) the person
# picks the item and answers the boxes; without one it runs on a private
# Xvfb, picks and answers by itself and saves screenshots.
#   tools/demo.sh BUILD_DIR          (as `make demo` calls it, after `make dist`)
# Screenshots go to BUILD_DIR/demo-screenshots.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/wine-session.sh"
. "$here/tools/demo-lib.sh"

build=$(realpath -m "${1:?usage: tools/demo.sh BUILD_DIR}")
arch_build=$(qv_arch_build "$build")
# QUORVANE_SETUP names another installer than the one in dist/.
setup=${QUORVANE_SETUP:-$(ls "$here"/dist/quorvane-*-setup.exe 2>/dev/null | tail -n 1 || true)}

[ -z "${QUORVANE_DISPLAY:-}" ] && [ -n "${DISPLAY:-}" ] && export QUORVANE_DISPLAY=$DISPLAY
prefix=$build/demo-prefix
echo "Demo prefix: $prefix"
rm -rf "$prefix"
trap wine_session_stop EXIT
wine_session_start "$prefix"
qv_install_fonts

if [ -n "$setup" ]; then
    echo "Installing $(basename "$setup") silently..."
    wine "$setup" /S
    if ! wine reg query 'HKCR\Directory\shellex\ContextMenuHandlers\Quorvane' /reg:32 >/dev/null 2>&1; then
        echo "demo: the installer did not register the folder handler" >&2
        exit 1
    fi
else
    # Until the installer is built, the 32-bit DLL is registered directly.
    echo "No installer in dist/; registering $arch_build/trevasol.dll directly."
    qv_register_dll "$(qv_winpath "$arch_build/trevasol.dll")"
fi

echo "Demo folder $QV_DEMO_ROOT (in $prefix/drive_c/Demo):"
qv_lay_out_demo "$arch_build"

if [ -n "${QUORVANE_DISPLAY:-}" ]; then
    # A window manager of the person's own places and moves the windows.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d Y /f >/dev/null 2>&1
    cat <<TEXT

The shell host opens on display $QUORVANE_DISPLAY with the context menu of
${QV_DEMO_FOLDERS[*]}. Choose "Quorvane", then Start
in the scan dialog, and answer Yes or No for each dead shortcut. Right-click
the host window to open the menu again; close it to end the demo.

TEXT
    qv_run_host "$arch_build" --resolve "$QV_DEMO_MOVE" "${QV_DEMO_FOLDERS[@]}"
    echo "Shortcuts left in the demo folder:"
    (cd "$prefix/drive_c/Demo" && find . -name '*.lnk' | sort | sed 's/^\./  C:\\Demo/; s/\//\\/g')
else
    shots=$build/demo-screenshots
    rm -rf "$shots"
    echo
    echo "No display: the host picks the item, answers the boxes and takes screenshots."
    qv_run_host "$arch_build" --pick Quorvane --start --yes 'Old notes' --no 'Budget' --no 'Setup' \
        --resolve "$QV_DEMO_MOVE" --screenshot "$(qv_winpath "$shots/bmp")" "${QV_DEMO_FOLDERS[@]}"
    echo "Screenshots:"
    qv_screenshots_to_png "$shots/bmp" "$shots" ""
fi

#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages: the
# mingw-w64 cross compilers, Wine (32- and 64-bit), Xvfb, CMake, GoogleTest's
# source and NSIS, and the ja_JP.UTF-8 locale. Quick when everything is
# there already.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }
have cmake                         || need+=(cmake)
have i686-w64-mingw32-g++-posix    || need+=(g++-mingw-w64-i686)
have x86_64-w64-mingw32-g++-posix  || need+=(g++-mingw-w64-x86-64)
have wine                          || need+=(wine)
[ -e /usr/lib/wine/wine64 ]        || need+=(wine64)
have Xvfb                          || need+=(xvfb)
have xauth                         || need+=(xauth)
have makensis                      || need+=(nsis)
have python3                       || need+=(python3)
# Wine's own fonts: without Marlett the title-bar buttons show letters.
[ -f /usr/share/wine/fonts/marlett.ttf ] || need+=(fonts-wine)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
# The 32-bit half of Wine, for the 32-bit DLL and its tests.
[ -e /usr/lib/i386-linux-gnu/wine/i386-windows/kernel32.dll ] || \
    [ -e /usr/lib/wine/i386-windows/kernel32.dll ] || need+=(wine32:i386)
# The locale definitions: the names tests start Wine in ja_JP.UTF-8 too, for
# its ANSI code page 932, and Wine needs that locale generated.
{ have localedef && [ -d /usr/share/i18n/locales ]; } || need+=(locales)

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo

if [ ${#need[@]} -gt 0 ]; then
    echo "Installing: ${need[*]}"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $sudo dpkg --add-architecture i386
    fi
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${need[@]}"
fi

if ! locale -a 2>/dev/null | grep -qix 'ja_JP.utf-\?8'; then
    echo "Generating the ja_JP.UTF-8 locale"
    $sudo localedef -i ja_JP -f UTF-8 ja_JP.UTF-8
fi

#!/usr/bin/env bash
# Builds the installer from the two DLLs in DIST:
#   installer/build.sh BUILD_DIR DIST   ->   DIST/<product>-<version>-setup.exe
# The defines (class identifier, name, version, publisher) are generated into
# BUILD_DIR/installer from the product's own headers.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { echo "usage: installer/build.sh BUILD_DIR DIST" >&2; exit 2; }
build=$(realpath -m "$1")
dist=$(realpath -m "$2")

for arch in x86 x64; do
    if [ ! -f "$dist/$arch/trevasol.dll" ]; then
        echo "installer: $dist/$arch/trevasol.dll is missing; the installer carries both DLLs (build with ARCHES=\"x86 x64\")" >&2
        exit 1
    fi
done
command -v makensis >/dev/null || { echo "installer: makensis not found (Debian package nsis)" >&2; exit 1; }

# Any of the cross compilers will do as the preprocessor.
cc=
for candidate in i686-w64-mingw32-gcc-posix i686-w64-mingw32-gcc x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc; do
    if command -v "$candidate" >/dev/null; then cc=$candidate; break; fi
done
[ -n "$cc" ] || { echo "installer: no mingw-w64 compiler found" >&2; exit 1; }

work="$build/installer"
mkdir -p "$work"
python3 "$here/installer/make-defines.py" "$cc" "$here" "$work/defines.nsh"

lower=$(sed -n 's/^!define QV_PRODUCT_LOWER "\(.*\)"$/\1/p' "$work/defines.nsh")
version=$(sed -n 's/^!define QV_VERSION "\(.*\)"$/\1/p' "$work/defines.nsh")
out="$dist/$lower-$version-setup.exe"

rm -f "$out"
makensis -V2 -NOCD \
    "-DQV_DEFINES=$work/defines.nsh" \
    "-DQV_DIST=$dist" \
    "-DQV_OUTFILE=$out" \
    "$here/installer/quorvane.nsi"
[ -f "$out" ] || { echo "installer: makensis made no $out" >&2; exit 1; }
echo "installer: $out ($(stat -c %s "$out") bytes)"

#!/usr/bin/env bash
# Builds trevasol.dll twice from clean, in two fresh folders, and compares
# the bytes. Runs on the build machine, not under Wine.
#   tests/reproducible-build.sh SOURCE_DIR TOOLCHAIN_FILE [BUILD_TYPE]
#
# The second build runs in another time zone and locale, and both folders
# have different names, so that neither the clock, the zone nor the build
# path can reach the module unnoticed.
set -euo pipefail

source_dir=$(realpath "$1")
toolchain=$2
build_type=${3:-Release}
case "$toolchain" in
    /*) ;;
    *) toolchain=$source_dir/$toolchain ;;
esac
[ -f "$toolchain" ] || { echo "no toolchain file $toolchain" >&2; exit 2; }

# The stamp that the build pins; the About text shows it.
stamp_date='Jun  1 1998'
stamp_time='14:12:05'
epoch=896710325

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT

build() {
    local dir=$1
    shift
    # The host's own SOURCE_DATE_EPOCH must not be what makes the builds agree.
    env -u SOURCE_DATE_EPOCH "$@" cmake -S "$source_dir" -B "$dir" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE="$build_type" \
        -DBUILD_TESTING=OFF >"$dir.log" 2>&1 &&
    env -u SOURCE_DATE_EPOCH "$@" cmake --build "$dir" --target trevasol -j "$(nproc)" >>"$dir.log" 2>&1 || {
        echo "build in $dir failed:" >&2
        tail -n 40 "$dir.log" >&2
        exit 1
    }
}

# Each build takes seconds, so an unpinned clock would differ between them.
build "$work/one"
build "$work/second-build" TZ=Pacific/Kiritimati LC_ALL=C
first=$work/one/trevasol.dll
second=$work/second-build/trevasol.dll

status=0
if ! cmp -s "$first" "$second"; then
    echo "the two builds differ:" >&2
    cmp -l "$first" "$second" | head -n 20 >&2 || true
    status=1
fi

# The pinned stamp is in the module, and the PE header's time stamp is pinned
# too (0, or the release's own time).
for text in "$stamp_date" "$stamp_time"; do
    if ! grep -qaF "$text" "$first"; then
        echo "\"$text\" is not in the module" >&2
        status=1
    fi
done
pe_time=$(python3 - "$first" <<'EOF'
import struct, sys
data = open(sys.argv[1], 'rb').read()
pe = struct.unpack_from('<I', data, 0x3C)[0]
assert data[pe:pe + 4] == b'PE\0\0', 'no PE signature'
print(struct.unpack_from('<I', data, pe + 8)[0])
EOF
)
if [ "$pe_time" != 0 ] && [ "$pe_time" != "$epoch" ]; then
    echo "the PE header carries the time stamp $pe_time" >&2
    status=1
fi

if [ "$status" = 0 ]; then
    echo "identical: $(sha256sum "$first" | cut -d' ' -f1) ($(stat -c %s "$first") bytes)"
fi
exit "$status"

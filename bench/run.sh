#!/usr/bin/env bash
# The benchmarks, under Wine, in a private prefix of the build folder:
#   bench/run.sh BUILD_DIR
# Prints the tables and writes docs/performance.md and docs/performance.png.
# Every figure is a ratio of two programs measured side by side in this run.
# QUORVANE_BENCH_QUICK=1 runs a short version (small trees, few pairs) for
# trying the programs out; its report goes to BUILD_DIR/bench/ instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
bin=$build/x86/bench
work=$build/bench
results=$work/results

quick=${QUORVANE_BENCH_QUICK:-0}
if [ "$quick" = 1 ]; then
    sizes=(2000 20000); pairs=(3 2); turn_pairs=2; turn_rounds=4
    dead_files=400; dead_pairs=2; dead_turn_pairs=2; dead_turn_rounds=1
    flat_sizes=(2000 6000); flat_pairs=(2 1)
    out=$work
else
    sizes=(2000 20000 200000); pairs=(10 9 1); turn_pairs=8; turn_rounds=20
    dead_files=1000; dead_pairs=6; dead_turn_pairs=6; dead_turn_rounds=2
    flat_sizes=(2000 60000); flat_pairs=(10 5)
    out=$here/docs
fi

for program in qvscanbench.exe qvmenubench.exe qvminimal.dll; do
    if [ ! -f "$bin/$program" ]; then
        echo "bench: $bin/$program is missing; build first (make bench does)" >&2
        exit 1
    fi
done

# The plot needs Python's plotting library; Debian packages it for the
# system's own Python.
python=python3
if ! $python -c 'import matplotlib' 2>/dev/null; then
    if ! /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
        sudo=
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        echo "bench: installing python3-matplotlib for the plot"
        { $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive \
            $sudo apt-get install -y -q --no-install-recommends python3-matplotlib; } >/dev/null 2>&1 ||
            echo "bench: python3-matplotlib could not be installed; the report comes without its plot" >&2
    fi
    /usr/bin/python3 -c 'import matplotlib' 2>/dev/null && python=/usr/bin/python3
fi

# One processor for the whole run: the programs, the wineserver and the X
# server hand every file's status text and paint to one another, and when
# those hand-offs cross processors (on a virtual machine above all) the
# spread between two runs of the same walk grows several times over.
cpu=${QUORVANE_BENCH_CPU:-$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}
taskset -pc "$cpu" $$ >/dev/null || echo "bench: cannot hold the run to processor $cpu" >&2

. "$here/tools/wine-session.sh"
trap wine_session_stop EXIT
rm -rf "$work"
mkdir -p "$results"
echo "{\"bench\":\"session\",\"cpu\":$cpu}" >"$results/session.jsonl"
echo "bench: booting a Wine prefix in $work/wineprefix"
wine_session_start "$work/wineprefix"

drive=$WINEPREFIX/drive_c
scan="$bin/qvscanbench.exe"
menu="$bin/qvmenubench.exe"
winroot='C:\qvbench'
product=$(winepath -w "$build/x86/trevasol.dll")
minimal=$(winepath -w "$bin/qvminimal.dll")

# Equal-length names, so that every tree's paths have the same shape.
tree_name() { printf 't%06d' "$1"; }
flat_name() { printf 'f%06d' "$1"; }

echo "bench: laying out the trees"
wine "$scan" links "$winroot"
for size in "${sizes[@]}"; do
    python3 "$here/bench/gentree.py" tree "$drive/qvbench/$(tree_name "$size")" --files "$size" \
        --live "$drive/qvbench/live.lnk" --dead-lnk "$drive/qvbench/dead.lnk" >>"$results/trees.jsonl"
done
# Many dead shortcuts in many folders: every leaf folder of ten files holds
# one, so that the work done for a dead shortcut (and once per folder) is
# most of the walk.
python3 "$here/bench/gentree.py" tree "$drive/qvbench/many-dead" --files "$dead_files" --per-folder 10 \
    --links 0.2 --dead 0.5 --live "$drive/qvbench/live.lnk" --dead-lnk "$drive/qvbench/dead.lnk" |
    sed 's/"bench": "tree"/"bench": "dead-tree"/' >>"$results/trees.jsonl"
# One folder of nothing but shortcuts, large and small: what a folder
# remembers of its entries grows with them, and a shortcut in a folder of
# 60,000 must cost what one in a folder of 2,000 does.
for size in "${flat_sizes[@]}"; do
    python3 "$here/bench/gentree.py" tree "$drive/qvbench/$(flat_name "$size")" --files "$size" --depth 0 \
        --per-folder "$size" --links 1 --live "$drive/qvbench/live.lnk" --dead-lnk "$drive/qvbench/dead.lnk" |
        sed 's/"bench": "tree"/"bench": "flat-tree"/' >>"$results/trees.jsonl"
done
python3 "$here/bench/gentree.py" deep "$drive/qvbench/deep" --win-root "$winroot\\deep" \
    >>"$results/trees.jsonl"
warm="$winroot\\$(tree_name "${sizes[0]}")"

for i in "${!sizes[@]}"; do
    size=${sizes[$i]}
    root="$winroot\\$(tree_name "$size")"
    echo "bench: scan walk over $size files, ${pairs[$i]} pairs"
    wine "$scan" walk "$root" "${pairs[$i]}" "$warm" >>"$results/walk.jsonl"
    reps=5
    [ "$size" -ge 100000 ] && reps=3
    wine "$scan" enum "$root" "$reps" >>"$results/enum.jsonl"
    # The native search over the same folder, for scale.
    unix="$drive/qvbench/$(tree_name "$size")"
    find "$unix" >/dev/null
    for rep in $(seq 1 "$reps"); do
        start=$(date +%s%N)
        find "$unix" >/dev/null
        end=$(date +%s%N)
        echo "{\"bench\":\"find\",\"files\":$size,\"rep\":$rep,\"seconds\":$(( end - start ))e-9}" \
            >>"$results/find.jsonl"
    done
done

echo "bench: the baseline against itself"
wine "$scan" same "$warm" 10 >>"$results/same.jsonl"
# The walking thread's processor time: many short walks a side in each pair,
# turn about, and the baseline against itself in the same way.
echo "bench: processor time, $turn_pairs pairs of $turn_rounds walks a side over ${sizes[0]} files"
wine "$scan" turns "$warm" "$turn_pairs" "$turn_rounds" >>"$results/turns.jsonl"
wine "$scan" turns "$warm" "$turn_pairs" "$turn_rounds" same >>"$results/turns.jsonl"
echo "bench: many dead shortcuts in many folders, $dead_pairs pairs, then processor time"
wine "$scan" walk "$winroot\\many-dead" "$dead_pairs" "$warm" |
    sed 's/"bench":"walk"/"bench":"dead-walk"/' >>"$results/dead.jsonl"
wine "$scan" turns "$winroot\\many-dead" "$dead_turn_pairs" "$dead_turn_rounds" |
    sed 's/"bench":"turns"/"bench":"dead-turns"/' >>"$results/dead.jsonl"
for i in "${!flat_sizes[@]}"; do
    size=${flat_sizes[$i]}
    echo "bench: one folder of $size shortcuts, ${flat_pairs[$i]} pairs"
    wine "$scan" walk "$winroot\\$(flat_name "$size")" "${flat_pairs[$i]}" "$warm" |
        sed 's/"bench":"walk"/"bench":"flat-walk"/' >>"$results/flat.jsonl"
done
echo "bench: where a file's time goes"
wine "$scan" parts "$warm" 3 >>"$results/parts.jsonl"
echo "bench: stack per folder level"
wine "$scan" stack "$winroot\\deep" >>"$results/stack.jsonl"

echo "bench: right-click cost"
folder="$winroot\\$(tree_name "${sizes[0]}")"
wine "$menu" warm "$product" "$minimal" "$folder" 30 300 >>"$results/menu.jsonl"
wine "$menu" cold "$product" "$minimal" 100 >>"$results/menu.jsonl"
wine "$menu" registry "$product" "$minimal" 20 200 >>"$results/menu.jsonl"
wine "$menu" shell "$folder" 20 200 >>"$results/menu.jsonl"
wine "$menu" unload "$product" "$minimal" "$folder" >>"$results/menu.jsonl" || true

wine_session_stop
trap - EXIT

build_arg=$(basename "$build")
command="make bench"
[ "$build_arg" = build ] || command="make bench BUILD=$build_arg"
$python "$here/bench/report.py" "$results" --build "$build" --out "$out" --command "$command"

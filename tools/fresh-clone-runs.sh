#!/usr/bin/env bash
# Runs `make test` from fresh clones, N times in a row, as a new user would,
# optionally on a few cores only and with another suite running beside it on
# other cores, and records each run's time and result.
#
#   tools/fresh-clone-runs.sh [-n RUNS] [-c CPUS] [-l CPUS] [-a ARCH] [-r REV] [-L REV] [-o DIR] [-C]
#
#   -n RUNS   how many runs (10)
#   -c CPUS   the cores the runs may use, as taskset takes them ("0,1");
#             all of them when not given
#   -l CPUS   run a load beside: another clone's suite, over and over on
#             these cores, for as long as the runs last (none when not given)
#   -a ARCH   the load's suite: x86, x64, or both by turns (both)
#   -r REV    the commit to clone (this checkout's HEAD)
#   -L REV    the commit the load runs (the same as the runs')
#   -o DIR    where the clones, logs and results go (/tmp/qv-fresh-runs-DATE)
#   -C        run `CI=true bash .ci/run` (as CI does: no display, no input)
#             instead of `make test`
#
# Results: DIR/results.tsv (run, start, cores, load, seconds, exit status,
# failed tests, marks), DIR/load.tsv (each suite the load ran), and each
# run's whole output in DIR/run-N.log. The marks are the known signs of how
# a test program ended: wine-run.py's line, an X error, a child that ended
# without its log's end. Each run starts from its own clone and removes it
# at the end unless it failed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

runs=10 cpus= load= load_arch=both rev=HEAD load_rev= out= ci=0
while getopts "n:c:l:a:r:L:o:C" opt; do
    case $opt in
    n) runs=$OPTARG ;;
    c) cpus=$OPTARG ;;
    l) load=$OPTARG ;;
    a) load_arch=$OPTARG ;;
    r) rev=$OPTARG ;;
    L) load_rev=$OPTARG ;;
    o) out=$OPTARG ;;
    C) ci=1 ;;
    *) sed -n '2,24p' "$0" >&2; exit 2 ;;
    esac
done
commit=$(git -C "$here" rev-parse --verify "$rev^{commit}")
load_commit=$(git -C "$here" rev-parse --verify "${load_rev:-$rev}^{commit}")
out=${out:-/tmp/qv-fresh-runs-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
out=$(realpath "$out")

pin() { # pin CPUS COMMAND...: the command on those cores, or unpinned
    local set=$1
    shift
    if [ -n "$set" ]; then taskset -c "$set" "$@"; else "$@"; fi
}

clone() { # clone DIR [COMMIT]: a fresh clone of the commit
    rm -rf "$1"
    git clone -q --no-checkout "$here" "$1"
    git -C "$1" checkout -q --detach "${2:-$commit}"
}

load_pid=
stop_load() {
    if [ -n "$load_pid" ]; then
        # The load loop's own process group: its suite ends its Wine session
        # and display on the way out.
        kill -TERM -- "-$load_pid" 2>/dev/null || true
        wait "$load_pid" 2>/dev/null || true
        load_pid=
    fi
}
trap stop_load EXIT

if [ -n "$load" ]; then
    echo "load: building a clone of $load_commit on cores $load"
    clone "$out/load" "$load_commit"
    (cd "$out/load" && pin "$load" make >"$out/load-build.log" 2>&1) || {
        echo "the load's clone did not build: $out/load-build.log" >&2
        exit 1
    }
    printf 'suite\tarch\tstart\tseconds\tstatus\tfailed\n' >"$out/load.tsv"
    load_jobs=$(pin "$load" nproc)
    setsid bash -c '
        cd "$1"; out=$2; cores=$3; arch=$4; jobs=$5; n=0
        while :; do
            n=$((n + 1))
            case $arch in both) a=$([ $((n % 2)) -eq 1 ] && echo x86 || echo x64) ;; *) a=$arch ;; esac
            start=$(date +%s)
            status=0
            QUORVANE_TEST_JOBS=$jobs taskset -c "$cores" bash tests/run-suite.sh build/$a \
                >"$out/load-$n-$a.log" 2>&1 || status=$?
            failed=$(sed -n "/The following tests FAILED:/,\$p" "$out/load-$n-$a.log" |
                     { grep -E "^[[:space:]]+[0-9]+ - " || true; } | sed -E "s/^[[:space:]]+[0-9]+ - //; s/ +#.*\\(/ (/" |
                     paste -sd ";" -)
            printf "%s\t%s\t%s\t%s\t%s\t%s\n" "$n" "$a" "$(date -d @$start +%T)" "$(( $(date +%s) - start ))" \
                "$status" "$failed" >>"$out/load.tsv"
        done' load-loop "$out/load" "$out" "$load" "$load_arch" "$load_jobs" &
    load_pid=$!
fi

printf 'run\tstart\tcores\tload\tseconds\tstatus\tfailed\tmarks\n' >"$out/results.tsv"
command="make test"
[ "$ci" -eq 1 ] && command="CI=true bash .ci/run"
for i in $(seq 1 "$runs"); do
    dir=$out/run-$i
    clone "$dir"
    log=$out/run-$i.log
    echo "run $i of $runs: $command on cores ${cpus:-all}${load:+, load on $load} ($dir)"
    start=$(date +%s.%N)
    status=0
    if [ "$ci" -eq 1 ]; then
        (cd "$dir" && CI=true pin "$cpus" env -u DISPLAY bash .ci/run </dev/null >"$log" 2>&1) || status=$?
    else
        (cd "$dir" && pin "$cpus" make test </dev/null >"$log" 2>&1) || status=$?
    fi
    seconds=$(echo "$(date +%s.%N) - $start" | bc)
    failed=$(sed -n '/The following tests FAILED:/,$p' "$log" | { grep -E '^[[:space:]]+[0-9]+ - ' || true; } |
             sed -E 's/^[[:space:]]+[0-9]+ - //; s/ +#.*\(/ (/' | paste -sd ';' -)
    marks=$( { grep -o "wine-run: .*" "$log" | cut -c1-160 || true
               grep -o "X Error of failed request: .*" "$log" || true
               grep -o "a child ended without its log's end.*" "$log" | cut -c1-160 || true; } |
             sort | uniq -c | sed -E 's/^ +//' | paste -sd ';' -)
    printf '%s\t%s\t%s\t%s\t%.0f\t%s\t%s\t%s\n' "$i" "$(date -d @"${start%.*}" +%F\ %T)" "${cpus:-all}" \
        "${load:-none}" "$seconds" "$status" "$failed" "$marks" >>"$out/results.tsv"
    printf 'run %s: status %s in %.0f s%s\n' "$i" "$status" "$seconds" "${failed:+, failed: $failed}"
    if [ "$status" -eq 0 ]; then rm -rf "$dir"; fi
done
stop_load
echo "results: $out/results.tsv${load:+ (load: $out/load.tsv)}"
column -t -s $'\t' "$out/results.tsv"

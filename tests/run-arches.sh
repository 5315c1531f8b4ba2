#!/usr/bin/env bash
# Runs the suites of several build folders (one per architecture), as
# `make test` does: side by side, each on a half of the cores this process
# may use, when there are 8 or more of them; else one after the other. Each
# suite side by side writes into its own log (BUILD/ARCH/test-output.log),
# printed whole when it ends, so that the two never mix. Fails when any
# suite fails. QUORVANE_TEST_SERIAL=1 runs them one after the other anyway.
#   tests/run-arches.sh BUILD ARCH... [-- CTEST ARGS...]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
arches=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    arches+=("$1")
    shift
done
[ "${1:-}" = "--" ] && shift

# The cores this process may use, one number a line ("0-3,8" unfolded).
cores=()
while IFS= read -r core; do cores+=("$core"); done < <(
    sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
        awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }')
[ ${#cores[@]} -gt 0 ] || cores=($(seq 0 $(($(nproc) - 1))))

if [ ${#arches[@]} -lt 2 ] || [ ${#cores[@]} -lt 8 ] || [ -n "${QUORVANE_TEST_SERIAL:-}" ]; then
    status=0
    for arch in "${arches[@]}"; do
        echo "=== $arch tests"
        bash "$here/tests/run-suite.sh" "$build/$arch" "$@" || status=1
    done
    exit $status
fi

# Side by side: the cores dealt out in contiguous shares, one per suite.
count=${#arches[@]}
share=$((${#cores[@]} / count))
pids=() logs=() sets=() starts=()
declare -A done_

# Each suite runs in a process group of its own, which a stop ends whole
# (its CTest, test programs, wineserver and Xvfb), so that nothing runs on
# unseen once this script is gone; what each had written is printed.
stop() {
    trap - INT TERM HUP
    for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
    wait
    for i in "${!pids[@]}"; do
        [ -n "${done_[$i]:-}" ] && continue
        echo
        echo "=== ${arches[$i]} tests (cores ${sets[$i]}): STOPPED after $(($(date +%s) - starts[$i])) s"
        cat "${logs[$i]}"
    done
    exit 130
}
trap stop INT TERM HUP
for i in "${!arches[@]}"; do
    arch=${arches[$i]}
    first=$((i * share))
    size=$share
    [ "$i" -eq $((count - 1)) ] && size=$((${#cores[@]} - first))
    set=$(IFS=,; echo "${cores[*]:$first:$size}")
    log=$build/$arch/test-output.log
    mkdir -p "$build/$arch"
    echo "=== $arch tests: running on cores $set, output into $log"
    QUORVANE_TEST_JOBS=${QUORVANE_TEST_JOBS:-$size} \
        setsid taskset -c "$set" bash "$here/tests/run-suite.sh" "$build/$arch" "$@" >"$log" 2>&1 </dev/null &
    pids+=($!)
    logs+=("$log")
    sets+=("$set")
    starts+=("$(date +%s)")
done

# Each suite's output as a whole, in the order the suites end.
status=0
left=$count
while [ $left -gt 0 ]; do
    wait -n "${pids[@]}" 2>/dev/null || true
    for i in "${!pids[@]}"; do
        [ -n "${done_[$i]:-}" ] && continue
        kill -0 "${pids[$i]}" 2>/dev/null && continue
        wait "${pids[$i]}"
        result=$?
        done_[$i]=1
        left=$((left - 1))
        [ $result -eq 0 ] || status=1
        echo
        echo "=== ${arches[$i]} tests (cores ${sets[$i]}): $([ $result -eq 0 ] && echo passed || echo FAILED)" \
             "in $(($(date +%s) - starts[$i])) s"
        cat "${logs[$i]}"
    done
done
exit $status

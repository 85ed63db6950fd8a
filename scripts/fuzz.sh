#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang into build-fuzz/ and runs
# them, all at the same time, each on its kept corpus fuzz/corpus/<harness>/.
# The inputs a run adds go to a temporary folder that is removed afterwards;
# the kept corpus is only read. A crash, leak or hang leaves its input in
# build-fuzz/crashes/ and makes the exit code non-zero.
#
#   scripts/fuzz.sh                  every harness for five seconds
#   scripts/fuzz.sh --runs N         every harness for N executions in all
#   scripts/fuzz.sh --jobs J ...     J processes per harness, which share
#                                    their inputs (with --runs; by default
#                                    the cores are shared out among them)
#   scripts/fuzz.sh ... NAME...      only the harnesses named
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
source scripts/packages.sh

all_harnesses=(strtoint sqlparams simpleselect aliasregistry)

usage() {
    sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'
    echo "Harnesses: ${all_harnesses[*]}"
}

runs=
jobs=
harnesses=()
while [ $# -gt 0 ]; do
    case "$1" in
        --runs | --jobs)
            if [ $# -lt 2 ] || ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; then
                echo "$1 needs a positive number" >&2
                exit 2
            fi
            if [ "$1" = --runs ]; then runs=$2; else jobs=$2; fi
            shift 2
            ;;
        -h | --help)
            usage
            exit 0
            ;;
        -*)
            echo "Unknown option $1" >&2
            usage >&2
            exit 2
            ;;
        *)
            if [[ " ${all_harnesses[*]} " != *" $1 "* ]]; then
                echo "No harness $1 (there are ${all_harnesses[*]})" >&2
                exit 2
            fi
            harnesses+=("$1")
            shift
            ;;
    esac
done
[ "${#harnesses[@]}" -gt 0 ] || harnesses=("${all_harnesses[@]}")
if [ -z "$jobs" ]; then
    jobs=1
    if [ -n "$runs" ]; then
        jobs=$(($(nproc) / ${#harnesses[@]}))
        [ "$jobs" -ge 1 ] || jobs=1
    fi
fi

knigi_ensure_packages "${KNIGI_BUILD_PACKAGES[@]}" clang-14 libclang-rt-14-dev
cxx=$(command -v clang++-14 || command -v clang++)
cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER="$cxx"
cmake --build build-fuzz -j"$(nproc)" --target "${harnesses[@]/#/fuzz_}"

# The inputs of this run, and the files the harnesses write, in memory when
# the machine offers it: the registry harness writes files at every step.
tmp_base=${TMPDIR:-/tmp}
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    tmp_base=/dev/shm
fi
crashes="$root/build-fuzz/crashes/$(date +%Y%m%d-%H%M%S)"
work=
pids=()

# Stops the harnesses that still run, with whatever they started, and
# removes the temporary folder.
cleanup() {
    trap '' INT TERM
    local pid
    for pid in "${pids[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$work" ]; then
        rm -rf "$work"
    fi
    rmdir "$crashes" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

work=$(mktemp -d "$tmp_base/knigi-fuzz.XXXXXX")
mkdir -p "$crashes"

# run_harness NAME: one harness with its log and figures in $work/NAME/.
run_harness() {
    local name=$1
    local dir="$work/$name"
    local args=(-artifact_prefix="$crashes/$name-" -print_final_stats=1 -timeout=60)
    if [ -f "fuzz/$name.dict" ]; then
        args+=(-dict="$root/fuzz/$name.dict")
    fi
    if [ -n "$runs" ]; then
        args+=(-runs=$(((runs + jobs - 1) / jobs)))
        if [ "$jobs" -gt 1 ]; then
            args+=(-jobs="$jobs" -workers="$jobs")
        fi
    else
        args+=(-max_total_time=5)
    fi
    mkdir -p "$dir/inputs" "$dir/tmp"
    local start status=0
    start=$(date +%s)
    (cd "$dir" && TMPDIR="$dir/tmp" "$root/build-fuzz/fuzz_$name" "${args[@]}" inputs "$root/fuzz/corpus/$name") \
        >"$dir/log" 2>&1 || status=$?
    echo "$(($(date +%s) - start))" >"$dir/seconds"
    echo "$status" >"$dir/status"
}

export -f run_harness
export root work crashes runs jobs
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# No stack kept for every allocation: Qt's frames without frame pointers
# make nearly each one new, which slows a long run down more and more. A
# kept input run again by hand (build-fuzz/fuzz_NAME FILE) reports in full.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0}
for name in "${harnesses[@]}"; do
    # In a process group of its own, so that an interruption stops every
    # process the harness started with it.
    setsid bash -c 'run_harness "$1"' run_harness "$name" &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || true
done
pids=()

# One line per harness: executions, seconds, the coverage of everything it
# kept (read once more over the kept and the new inputs), and what it found.
shopt -s nullglob
failed=0
for name in "${harnesses[@]}"; do
    dir="$work/$name"
    # With several jobs each writes a log of its own, which the main log
    # repeats once the job is over.
    logs=("$dir"/fuzz-*.log)
    [ "${#logs[@]}" -gt 0 ] || logs=("$dir/log")
    status=$(cat "$dir/status" 2>/dev/null || echo 1)
    executions=$(cat "${logs[@]}" \
        | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{ s += $1 } END { print s + 0 }')
    coverage=$( (cd "$dir" && TMPDIR="$dir/tmp" "$root/build-fuzz/fuzz_$name" -runs=0 inputs \
        "$root/fuzz/corpus/$name") 2>&1 | sed -n 's/.*INITED \(cov: [0-9]* ft: [0-9]* corp: [0-9]*\).*/\1/p' | tail -n 1)
    found=$(find "$crashes" -maxdepth 1 -type f -name "$name-*" | sort)
    printf '%-14s %10s executions in %5s s, %s; ' "$name" "$executions" "$(cat "$dir/seconds")" "${coverage:-cov: ?}"
    if [ -z "$found" ] && [ "$status" -eq 0 ]; then
        echo "nothing found"
        continue
    fi
    failed=1
    echo "FAILED (exit code $status)"
    cat "${logs[@]}" \
        | grep -E '^\*\*\* |^==[0-9]+==ERROR|^SUMMARY|runtime error|Test unit written' | awk '!seen[$0]++' \
        | sed 's/^/    /' || true
    if [ -n "$found" ]; then
        sed 's/^/    input kept in /' <<<"$found"
        echo "    to see it again: build-fuzz/fuzz_$name $(head -n 1 <<<"$found")"
    else
        tail -n 20 "$dir/log" | sed 's/^/    /'
    fi
done
exit "$failed"

#!/usr/bin/env bash
# Builds the benchmarks in a Release configuration into build-bench/, makes the
# benchmark database (10,000 departments, 1,000,000 books) in
# build-bench/data/ when it is not there yet, runs the benchmarks and prints
# their figures.
#
#   bench/run.sh [--runs N]      N runs for each figure (51 by default; 11
#                                start-ups, each a fresh process)
#
# HOME and the XDG folders point into build-bench/data/, so nothing reads or
# writes the user's own aliases or databases.
set -euo pipefail

runs=51
startups=11
while [ $# -gt 0 ]; do
    case "$1" in
    --runs)
        [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --runs needs a positive number" >&2; exit 2; }
        runs=$2
        startups=$2
        shift 2
        ;;
    *)
        echo "run.sh: unexpected argument '$1'" >&2
        echo "usage: bench/run.sh [--runs N]" >&2
        exit 2
        ;;
    esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
data=$build/data
mkdir -p "$data/home" "$data/share" "$data/run"
chmod 700 "$data" "$data/run"
export HOME=$data/home XDG_CONFIG_HOME=$data XDG_DATA_HOME=$data/share XDG_RUNTIME_DIR=$data/run

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKNIGI_SANITIZE=OFF -DKNIGI_TESTS=OFF -DKNIGI_BENCH=ON >/dev/null
targets=(bench_makedb bench_query)
known_targets=$(cmake --build "$build" --target help)
if grep -qw bench_startup <<<"$known_targets"; then
    targets+=(bench_startup)
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

echo "== machine"
echo "processors: $(nproc)"
lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*/cpu: /p'
free -h 2>/dev/null | awk '/^Mem:/ { print "memory: " $2 }'
echo "build: Release, $(c++ --version | head -n 1)"

echo "== database"
"$build/bench/bench_makedb" "$data"

echo "== data components"
"$build/bench/bench_query" "$data" --runs "$runs"

echo "== start-up"
if [ -x "$build/bench/bench_startup" ] && [[ " ${targets[*]} " == *" bench_startup "* ]]; then
    # The offscreen platform paints into memory like a screen would.
    QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$build/bench/bench_startup" "$data" --runs "$startups" \
        2> >(grep -v 'does not support propagateSizeHints' >&2)
else
    echo "not built: the windows (target knigi_forms in src/app) are not there yet"
fi

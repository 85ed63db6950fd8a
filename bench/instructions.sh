#!/usr/bin/env bash
# Counts the client's instructions in the measured steps of bench_query under
# callgrind: opening all books to their first 30 rows against a bare
# "select ... limit 30", and a department move with its books read against a
# bare prepared statement for the same books. Only the client's own process
# is counted (a server's work is not).
#
#   bench/instructions.sh BENCH_QUERY FOLDER [--driver sqlite|postgresql] [--runs N]
#
# FOLDER holds the alias registry as for bench_query. Prints each step's
# instructions a call (of the calls that a second pass with N runs more
# adds) and the ratios.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: bench/instructions.sh BENCH_QUERY FOLDER [--driver D] [--runs N]" >&2; exit 2; }
query=$1
folder=$2
shift 2
driver=sqlite
runs=11
while [ $# -gt 0 ]; do
    case "$1" in
    --driver) driver=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "instructions.sh: unexpected argument '$1'" >&2; exit 2 ;;
    esac
done
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is not installed" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Each section twice, with runs and with twice as many, so that what the
# first call prepares drops out.
for section in open move; do
    for pass in 1 2; do
        valgrind --tool=callgrind --callgrind-out-file="$out/$section.$pass.out" --collect-atstart=no \
            --toggle-collect='*measuredOpen(*' --toggle-collect='*measuredOpenBare(*' \
            --toggle-collect='*measuredMove(*' --toggle-collect='*measuredMoveBare(*' \
            "$query" "$folder" --runs "$((runs * pass))" --only "$section" --driver "$driver" \
            >/dev/null 2>"$out/$section.log" || { cat "$out/$section.log" >&2; exit 1; }
    done
done

# The inclusive instructions of a measured function and its calls.
cost() {
    callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null \
        | awk -v name="$2(" 'index($0, name) && !found { gsub(",", "", $1); found = $1 } END { print found + 0 }'
}
# Each step's instructions over its calls in both runs: the difference is
# what the further calls cost, without the statements' first preparation.
report() {
    local section=$1 fields=$2 bare=$3 callsPerRun=$4 label=$5 goal=$6
    local f1 b1 f2 b2
    f1=$(cost "$out/$section.1.out" "$fields")
    b1=$(cost "$out/$section.1.out" "$bare")
    f2=$(cost "$out/$section.2.out" "$fields")
    b2=$(cost "$out/$section.2.out" "$bare")
    awk -v f1="$f1" -v b1="$b1" -v f2="$f2" -v b2="$b2" -v n="$((callsPerRun * runs))" \
        -v label="$label" -v goal="$goal" 'BEGIN {
        f = (f2 - f1) / n; b = (b2 - b1) / n
        printf "%-50s %10.0f instructions a call\n", label, f
        printf "%-50s %10.0f instructions a call\n", "  bare statement", b
        printf "%-50s %10.2f (goal <= %s)\n", "  ratio", f / b, goal }'
}
echo "client instructions, $driver, the calls of $runs runs more"
report open measuredOpen measuredOpenBare 1 "open all books to 30 rows, by fields" 1.5
report move measuredMove measuredMoveBare 2 "department move with its books read, by fields" 1.3

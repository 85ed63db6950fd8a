#!/usr/bin/env bash
# knigi-admin beside the stores' own tools, on the same machine in one run:
# backup, export and import of the benchmark database (10,000 departments and
# 1,000,000 books unless told otherwise) against the sqlite3 shell and psql.
# Prints for each the wall time (the median of the runs) and the peak memory
# (the largest of the runs), and knigi-admin's time as a multiple of the
# tool's. knigi-admin's own commands run on a tenth of the books as well, to
# show that their memory does not grow with the table.
#
#   bench/admintools.sh [--runs N] [--books N] [--sqlite-only]
#
#   backup   knigi-admin backup            sqlite3 .backup
#            (server)                      psql \copy of both tables into
#                                          files, then sqlite3 .import of
#                                          them into the program's tables,
#                                          and into new ones with the two
#                                          indexes made after
#   export   knigi-admin export kng        sqlite3 .mode csv; psql \copy to
#   import   knigi-admin import kng into   sqlite3 .import into the same
#            the empty table of a new      empty table with its indexes; the
#            database (it checks every     same as knigi-admin does it (one
#            row first)                    transaction, the indexes dropped
#                                          and made again); into a table the
#                                          shell makes itself (no indexes, no
#                                          checks), and that with the
#                                          program's two indexes made after;
#                                          psql \copy from
#
# Everything lives in a temporary folder (HOME and the XDG folders point
# there), removed at the end with the throw-away PostgreSQL cluster
# (scripts/pgcluster.sh), also when the run fails or is interrupted. Builds
# knigi-admin and bench_makedb in a Release configuration into build-bench/.
set -euo pipefail

runs=3
books=1000000
server=1
while [ $# -gt 0 ]; do
    case "$1" in
    --runs)
        [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "admintools.sh: --runs needs a positive number" >&2; exit 2; }
        runs=$2
        shift 2
        ;;
    --books)
        [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "admintools.sh: --books needs a positive number" >&2; exit 2; }
        books=$2
        shift 2
        ;;
    --sqlite-only)
        server=0
        shift
        ;;
    *)
        echo "admintools.sh: unknown argument '$1'" >&2
        exit 2
        ;;
    esac
done

for tool in sqlite3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "admintools.sh: $tool is needed" >&2; exit 1; }
done
if [ "$server" -eq 1 ] && ! command -v psql >/dev/null; then
    echo "admintools.sh: psql is needed (or --sqlite-only)" >&2
    exit 1
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
pgcluster=$root/scripts/pgcluster.sh
work=$(mktemp -d)
cluster_dir=
cleanup() {
    if [ -n "$cluster_dir" ]; then
        "$pgcluster" remove "$cluster_dir" >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKNIGI_SANITIZE=OFF -DKNIGI_TESTS=OFF -DKNIGI_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target knigi-admin bench_makedb >/dev/null
admin=$build/src/admin/knigi-admin
makedb=$build/bench/bench_makedb

echo "== machine"
echo "processors: $(nproc)"
lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*/cpu: /p'
free -h 2>/dev/null | awk '/^Mem:/ { print "memory: " $2 }'
echo "sqlite3: $(sqlite3 --version | cut -d' ' -f1-2)"
[ "$server" -eq 1 ] && echo "psql: $(psql --version)"

# measure NAME PREPARE COMMAND: runs PREPARE (untimed) and COMMAND (timed)
# $runs times; sets last_time (median, s) and last_memory (peak, MB).
measure() {
    local name=$1 prepare=$2 command=$3 times=() memory=0 i
    for ((i = 0; i < runs; ++i)); do
        eval "$prepare"
        sync
        if ! /usr/bin/time -f '%e %M' -o "$work/time" bash -c "$command" >"$work/out" 2>"$work/err"; then
            echo "$name failed:" >&2
            cat "$work/err" >&2
            exit 1
        fi
        read -r t m <"$work/time"
        times+=("$t")
        [ "$m" -gt "$memory" ] && memory=$m
    done
    last_time=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    last_memory=$(awk -v k="$memory" 'BEGIN { printf "%.0f", k / 1024 }')
}

# row LABEL TIME MEMORY: one line of figures; ratio OURS THEIRS GOAL: the
# multiple and whether it meets the goal.
row() {
    printf '%-34s %7.2f s %6s MB\n' "$1" "$2" "$3"
}
ratio() {
    awk -v a="$1" -v b="$2" -v goal="$3" 'BEGIN {
        r = b > 0 ? a / b : 0
        printf "  -> knigi-admin %.2fx the time of the tool (goal at most %sx): %s\n", r, goal, r <= goal ? "met" : "NOT met"
    }'
}

# ------------------------------------------------------------------ data
echo "== databases"
mkdir -p "$work/big" "$work/small" "$XDG_CONFIG_HOME"
XDG_CONFIG_HOME=$work/big "$makedb" "$work/big" --books "$books" >/dev/null
XDG_CONFIG_HOME=$work/small "$makedb" "$work/small" --books $((books / 10)) >/dev/null
"$admin" alias set Otdel "$work/big/Otdel.sqlite" >/dev/null
"$admin" alias set Small "$work/small/Otdel.sqlite" >/dev/null
"$admin" init --alias Empty "$work/empty-template.sqlite" >/dev/null
"$admin" alias set --force Empty "$work/empty.sqlite" >/dev/null 2>&1
"$admin" export kng "$work/kng.csv" >/dev/null
"$admin" export Otdel "$work/otdel.csv" >/dev/null
"$admin" export --alias Small kng "$work/kng-small.csv" >/dev/null
echo "sqlite: $work/big/Otdel.sqlite: 10000 departments, $books books ($(du -m "$work/big/Otdel.sqlite" | cut -f1) MB);" \
    "kng as CSV: $(du -m "$work/kng.csv" | cut -f1) MB; the small one $((books / 10)) books"

if [ "$server" -eq 1 ]; then
    cluster_dir=$(mktemp -d)
    eval "$("$pgcluster" start "$cluster_dir")"
    conninfo="host='$KNIGI_TEST_PGHOST' port=$KNIGI_TEST_PGPORT dbname=$KNIGI_TEST_PGDATABASE user=$KNIGI_TEST_PGUSER"
    # bench_makedb's server alias goes into its own registry; ours names it too.
    XDG_CONFIG_HOME=$work/big "$makedb" "$work/big" --books "$books" --server "$conninfo" >/dev/null
    psql -q "$conninfo" -c "CREATE SCHEMA empty; CREATE SCHEMA shell" >/dev/null
    "$admin" alias set --driver postgresql Server "$conninfo" >/dev/null
    "$admin" init --driver postgresql --alias ServerEmpty "$conninfo options='-c search_path=empty'" >/dev/null
    "$admin" init --driver postgresql --alias ServerShell "$conninfo options='-c search_path=shell'" >/dev/null
    echo "server: the same rows in schema public of a cluster of its own"
fi

# ------------------------------------------------------------------ sqlite
echo "== sqlite (median of $runs runs; wall time, peak memory)"
cd "$work"

measure "backup" "rm -f b.sqlite" "'$admin' backup b.sqlite"
ours_time=$last_time ours_memory=$last_memory
row "backup: knigi-admin backup" "$ours_time" "$ours_memory"
measure "sqlite3 .backup" "rm -f s.sqlite" "sqlite3 '$work/big/Otdel.sqlite' '.backup s.sqlite'"
row "backup: sqlite3 .backup" "$last_time" "$last_memory"
ratio "$ours_time" "$last_time" 1.2

measure "export" "rm -f k.csv" "'$admin' export kng k.csv"
ours_time=$last_time ours_memory=$last_memory
row "export: knigi-admin export" "$ours_time" "$ours_memory"
measure "sqlite3 .mode csv" "rm -f k2.csv" \
    "sqlite3 -csv -header '$work/big/Otdel.sqlite' 'SELECT * FROM kng ORDER BY NKng' > k2.csv"
row "export: sqlite3 .mode csv" "$last_time" "$last_memory"
ratio "$ours_time" "$last_time" 1.2

measure "import" "cp empty-template.sqlite empty.sqlite; rm -f empty.sqlite-wal empty.sqlite-shm" \
    "'$admin' import --alias Empty kng kng.csv"
ours_time=$last_time ours_memory=$last_memory
row "import: knigi-admin import" "$ours_time" "$ours_memory"
measure "sqlite3 .import" "cp empty-template.sqlite shell.sqlite" \
    "sqlite3 shell.sqlite '.import --csv --skip 1 kng.csv kng'"
row "import: sqlite3 .import, same table" "$last_time" "$last_memory"
ratio "$ours_time" "$last_time" 1.5
# What knigi-admin does (less the check of every row): one transaction, the
# indexes dropped, the rows in, the indexes made again.
measure "sqlite3 .import, as knigi-admin does" "cp empty-template.sqlite shell.sqlite" \
    "sqlite3 shell.sqlite 'PRAGMA cache_size = -16384' BEGIN 'DROP INDEX kng_NOtdel' 'DROP INDEX kng_Cena' \
     '.import --csv --skip 1 kng.csv kng' 'CREATE INDEX kng_NOtdel ON kng (NOtdel)' \
     'CREATE INDEX kng_Cena ON kng (Cena)' COMMIT"
row "import: the same, as knigi-admin does" "$last_time" "$last_memory"
ratio "$ours_time" "$last_time" 1.5
measure "sqlite3 .import, new table" "rm -f new.sqlite" "sqlite3 new.sqlite '.import --csv kng.csv kng'"
row "import: sqlite3 .import, new table" "$last_time" "$last_memory"
ratio "$ours_time" "$last_time" 1.5
measure "sqlite3 .import, new table, indexes" "rm -f new.sqlite" \
    "sqlite3 new.sqlite '.import --csv kng.csv kng' 'CREATE INDEX kng_NOtdel ON kng (NOtdel)' \
     'CREATE INDEX kng_Cena ON kng (Cena)'"
row "import: the same, indexes made after" "$last_time" "$last_memory"
ratio "$ours_time" "$last_time" 1.5

echo "-- knigi-admin on $((books / 10)) books (memory against the table's size)"
measure "backup, small" "rm -f b.sqlite" "'$admin' backup --alias Small b.sqlite"
row "backup" "$last_time" "$last_memory"
measure "export, small" "rm -f k.csv" "'$admin' export --alias Small kng k.csv"
row "export" "$last_time" "$last_memory"
measure "import, small" "cp empty-template.sqlite empty.sqlite; rm -f empty.sqlite-wal empty.sqlite-shm" \
    "'$admin' import --alias Empty kng kng-small.csv"
row "import" "$last_time" "$last_memory"

# ------------------------------------------------------------------ server
if [ "$server" -eq 1 ]; then
    echo "== postgresql (median of $runs runs; wall time, peak memory of the client)"
    measure "backup, server" "rm -f b.sqlite" "'$admin' backup --alias Server b.sqlite"
    ours_time=$last_time ours_memory=$last_memory
    row "backup: knigi-admin backup" "$ours_time" "$ours_memory"
    measure "psql \\copy + sqlite3 .import" "rm -f s.sqlite d.csv b.csv; cp empty-template.sqlite s.sqlite" \
        "psql -q \"$conninfo\" -c '\\copy otdel to d.csv csv' -c '\\copy kng to b.csv csv' \
         && sqlite3 s.sqlite '.import --csv d.csv Otdel' '.import --csv b.csv kng'"
    row "backup: psql \\copy, sqlite3 .import" "$last_time" "$last_memory"
    ratio "$ours_time" "$last_time" 1.2
    measure "psql \\copy + sqlite3 .import, new tables" "rm -f s.sqlite d.csv b.csv" \
        "psql -q \"$conninfo\" -c '\\copy otdel to d.csv csv header' -c '\\copy kng to b.csv csv header' \
         && sqlite3 s.sqlite '.import --csv d.csv Otdel' '.import --csv b.csv kng' \
            'CREATE INDEX kng_NOtdel ON kng (NOtdel)' 'CREATE INDEX kng_Cena ON kng (Cena)'"
    row "backup: the same into new tables" "$last_time" "$last_memory"
    ratio "$ours_time" "$last_time" 1.2

    measure "export, server" "rm -f k.csv" "'$admin' export --alias Server kng k.csv"
    ours_time=$last_time ours_memory=$last_memory
    row "export: knigi-admin export" "$ours_time" "$ours_memory"
    measure "psql \\copy to" "rm -f k2.csv" \
        "psql -q \"$conninfo\" -c '\\copy (SELECT * FROM kng ORDER BY nkng) to k2.csv csv header'"
    row "export: psql \\copy to" "$last_time" "$last_memory"
    ratio "$ours_time" "$last_time" 1.2

    measure "import, server" "psql -q \"$conninfo\" -c 'TRUNCATE empty.kng' >/dev/null" \
        "'$admin' import --alias ServerEmpty kng kng.csv"
    ours_time=$last_time ours_memory=$last_memory
    row "import: knigi-admin import" "$ours_time" "$ours_memory"
    measure "psql \\copy from" "psql -q \"$conninfo\" -c 'TRUNCATE shell.kng' >/dev/null" \
        "psql -q \"$conninfo options='-c search_path=shell'\" -c '\\copy kng from kng.csv csv header'"
    row "import: psql \\copy from, same table" "$last_time" "$last_memory"
    ratio "$ours_time" "$last_time" 1.5
fi

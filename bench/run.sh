#!/usr/bin/env bash
# Builds the benchmarks in a Release configuration into build-bench/, makes the
# benchmark database (10,000 departments, 1,000,000 books) in
# build-bench/data/ when it is not there yet, fills a throw-away PostgreSQL
# server with the same rows, runs the benchmarks and prints their figures.
#
#   bench/run.sh [--runs N] [--sqlite-only] [--large-books N]
#                                N runs for each figure (51 by default; 11
#                                start-ups, each a fresh process; 5 posts
#                                waiting for each held write lock; 50
#                                commits of another program shown by the
#                                window);
#                                --sqlite-only leaves the server out;
#                                --large-books N also runs the window over a
#                                list of N books (10000000 for the figures of
#                                the notes), in build-bench/data-N/
#
# With the server, bench/remote.sh runs the program over a proxy that delays
# its traffic (0, 10 and 30 ms each way) last.
#
# HOME and the XDG folders point into build-bench/data/, so nothing reads or
# writes the user's own aliases or databases. The server is a cluster of its
# own (scripts/pgcluster.sh) in a temporary folder, listening on a socket
# there only; it is removed at the end, also when the run fails or is
# interrupted.
set -euo pipefail

runs=51
startups=11
waits=5
changes=50
server=1
large=0
while [ $# -gt 0 ]; do
    case "$1" in
    --runs)
        [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --runs needs a positive number" >&2; exit 2; }
        runs=$2
        startups=$2
        waits=$2
        changes=$2
        shift 2
        ;;
    --sqlite-only)
        server=0
        shift
        ;;
    --large-books)
        [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --large-books needs a positive number" >&2; exit 2; }
        large=$2
        shift 2
        ;;
    *)
        echo "run.sh: unexpected argument '$1'" >&2
        echo "usage: bench/run.sh [--runs N] [--sqlite-only] [--large-books N]" >&2
        exit 2
        ;;
    esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
pgcluster=$root/scripts/pgcluster.sh

cluster_dir=
child=

# Stops a benchmark that still runs, then removes the server's cluster.
cleanup() {
    trap '' INT TERM
    if [ -n "$child" ]; then
        kill -TERM "$child" 2>/dev/null || true
        wait "$child" 2>/dev/null || true
    fi
    if [ -n "$cluster_dir" ]; then
        "$pgcluster" remove "$cluster_dir" || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# run_child CMD...: runs CMD and waits for it in the background, so that an
# interruption is handled at once instead of when CMD ends; cleanup stops it.
run_child() {
    local status=0
    "$@" &
    child=$!
    wait "$child" || status=$?
    child=
    return "$status"
}

build=$root/build-bench
data=$build/data
mkdir -p "$data/home" "$data/share" "$data/run"
chmod 700 "$data" "$data/run"
export HOME=$data/home XDG_CONFIG_HOME=$data XDG_DATA_HOME=$data/share XDG_RUNTIME_DIR=$data/run
# Nor do the caller's libpq settings reach the benchmarks' connections.
while read -r name; do
    unset "$name"
done < <(compgen -e | grep '^PG' || true)

# The tests' support library holds the delaying proxy; no test is built.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKNIGI_SANITIZE=OFF -DKNIGI_TESTS=ON -DKNIGI_BENCH=ON >/dev/null
targets=(bench_makedb bench_query)
known_targets=$(cmake --build "$build" --target help)
if grep -qw bench_startup <<<"$known_targets"; then
    targets+=(bench_startup)
fi
if grep -qw bench_busy <<<"$known_targets"; then
    targets+=(bench_busy)
fi
if grep -qw bench_live <<<"$known_targets"; then
    targets+=(bench_live bench_desks)
fi
if grep -qw bench_large <<<"$known_targets"; then
    targets+=(bench_large bench_othercommit knigi)
fi
if grep -qw bench_delayproxy <<<"$known_targets" && grep -qw knigi <<<"$known_targets"; then
    targets+=(bench_delayproxy bench_othercommit knigi)
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

echo "== machine"
echo "processors: $(nproc)"
lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*/cpu: /p'
free -h 2>/dev/null | awk '/^Mem:/ { print "memory: " $2 }'
echo "build: Release, $(c++ --version | head -n 1)"

echo "== database"
run_child "$build/bench/bench_makedb" "$data"

drivers=sqlite
if [ "$server" -eq 1 ]; then
    echo "== server database"
    cluster_dir=$(mktemp -d)
    cluster_env=$("$pgcluster" start "$cluster_dir")
    eval "$cluster_env"
    # The cluster's socket only; its folder has no quote in it (mktemp).
    conninfo="host='$KNIGI_TEST_PGHOST' port=$KNIGI_TEST_PGPORT dbname=$KNIGI_TEST_PGDATABASE user=$KNIGI_TEST_PGUSER"
    run_child "$build/bench/bench_makedb" "$data" --server "$conninfo"
    drivers=both
fi

echo "== data components"
run_child "$build/bench/bench_query" "$data" --runs "$runs" --driver "$drivers"

echo "== client instructions"
if command -v valgrind >/dev/null; then
    # Under callgrind, a few runs: counts, not times.
    for d in sqlite $([ "$server" -eq 1 ] && echo postgresql); do
        run_child "$root/bench/instructions.sh" "$build/bench/bench_query" "$data" --driver "$d" --runs 5
    done
else
    echo "not measured: valgrind is not installed"
fi

echo "== start-up"
if [ -x "$build/bench/bench_startup" ] && [[ " ${targets[*]} " == *" bench_startup "* ]]; then
    # The offscreen platform paints into memory like a screen would.
    run_child env QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build/bench/bench_startup" "$data" \
        --runs "$startups" 2> >(grep -v 'does not support propagateSizeHints' >&2)
else
    echo "not built: the windows (target knigi_forms in src/app) are not there yet"
fi

echo "== post waiting for another program's write"
if [ -x "$build/bench/bench_busy" ] && [[ " ${targets[*]} " == *" bench_busy "* ]]; then
    # A database of its own in a temporary folder; SQLite only.
    run_child env QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build/bench/bench_busy" \
        --runs "$waits" 2> >(grep -v 'does not support propagateSizeHints' >&2)
else
    echo "not built: the windows (target knigi_forms in src/app) are not there yet"
fi

echo "== other programs' commits shown by the window"
if [ -x "$build/bench/bench_live" ] && [[ " ${targets[*]} " == *" bench_live "* ]]; then
    # A database of its own in a temporary folder, and a schema of its own on
    # the server; a minute of idling on each.
    live=(--changes "$changes")
    if [ "$server" -eq 1 ]; then
        live+=(--server "$conninfo")
    fi
    run_child env QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build/bench/bench_live" "${live[@]}" \
        2> >(grep -v 'does not support propagateSizeHints' >&2)
else
    echo "not built: the windows (target knigi_forms in src/app) are not there yet"
fi

echo "== many desks on one server and a writer"
if [ "$server" -eq 1 ] && [ -x "$build/bench/bench_desks" ]; then
    # Each desk holds about four connections: the server takes 50 desks
    # only with more than its 200.
    psql -X -q "$conninfo" -c "ALTER SYSTEM SET max_connections = 420" && "$pgcluster" restart "$cluster_dir" >/dev/null
    run_child env QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build/bench/bench_desks" --server "$conninfo" \
        --seconds 30 2> >(grep -v 'does not support propagateSizeHints' >&2)
else
    echo "not run: it needs the server and the windows"
fi

# gaps FOLDER: the busy stretches of the real program's main thread over the
# alias "Otdel" in FOLDER/knigi/aliases.ini, where the tools for it are there.
gaps() {
    if [ -x "$build/src/app/knigi" ] && command -v strace >/dev/null && command -v xdotool >/dev/null \
        && command -v Xvfb >/dev/null; then
        echo "-- the program itself (bench/programgaps.sh)"
        run_child "$root/bench/programgaps.sh" "$build/src/app/knigi" "$1" "$build/bench/bench_othercommit"
    fi
}

# large_list FOLDER: the window over the books of the alias "Otdel" in
# FOLDER/knigi/aliases.ini, on SQLite (with the plain keyset view beside it)
# and, with a server, on a copy of the same rows there.
large_list() {
    local folder=$1 db=$1/Otdel.sqlite
    echo "-- sqlite: $folder"
    run_child env QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build/bench/bench_large" "$folder" \
        --keyset "$db" 2> >(grep -v 'does not support propagateSizeHints' >&2)
    gaps "$folder"
    if [ "$server" -eq 1 ]; then
        local alias=$folder/server-alias
        mkdir -p "$alias/knigi"
        chmod 700 "$alias" "$alias/knigi"
        printf '[Otdel]\ndriver=postgresql\nconnection=%s\n' "$conninfo" >"$alias/knigi/aliases.ini"
        chmod 600 "$alias/knigi/aliases.ini"
        echo "-- postgresql"
        run_child env QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build/bench/bench_large" "$alias" \
            2> >(grep -v 'does not support propagateSizeHints' >&2)
        gaps "$alias"
    fi
}

echo "== the window over a large book list"
if [ -x "$build/bench/bench_large" ] && [[ " ${targets[*]} " == *" bench_large "* ]]; then
    large_list "$data"
    if [ "$large" -gt 0 ]; then
        big=$build/data-$large
        mkdir -p "$big"
        chmod 700 "$big"
        if [ ! -f "$big/Otdel.sqlite" ]; then
            XDG_CONFIG_HOME=$big run_child "$build/bench/bench_makedb" "$big" --books "$large"
        fi
        if [ "$server" -eq 1 ]; then
            XDG_CONFIG_HOME=$big run_child "$build/bench/bench_makedb" "$big" --books "$large" --server "$conninfo"
        fi
        large_list "$big"
    fi
else
    echo "not built: the windows (target knigi_forms in src/app) are not there yet"
fi

echo "== the program over a server far away"
if [ "$server" -eq 0 ]; then
    echo "not measured: --sqlite-only"
elif ! [[ " ${targets[*]} " == *" bench_delayproxy "* ]]; then
    echo "not built: bench_delayproxy (the tests' support library) or the program"
elif ! command -v strace >/dev/null || ! command -v xdotool >/dev/null || ! command -v Xvfb >/dev/null; then
    echo "not measured: strace, xdotool and Xvfb are needed"
else
    # The server's books of the benchmark database, through bench_delayproxy.
    run_child "$root/bench/remote.sh" "$build"
fi

#!/usr/bin/env bash
# The real knigi executable over a server far away: bench_delayproxy in front
# of a local PostgreSQL server holds every chunk a fixed time each way (0, 10
# and 30 ms by default), and the program, under an X server of its own and
# strace (bench/gapslib.sh), takes a user's steps over 1,000,000 books: it
# starts, goes to the last book (Ctrl+End), shows another program's commit
# to that book, links the books to the departments (Связь), moves to the
# next department, puts a book into editing (Edit) and posts it, and
# searches by price. For each step it prints:
#   round trips  counted at the proxy in the step's traffic
#   time         from the step's input to the end of the main thread's busy
#                stretch that handled the step's last answer
#   stretch      the longest busy stretch of the main thread that began in
#                the step: the longest time the window did not answer
# The step's traffic is what crosses the proxy from the input on until a
# pause longer than twice the delay plus 30 ms. Before each input the line
# has been quiet that long (for at most 10 s); a "+" marks a step whose
# traffic went on until the next step (a long list still being counted), so
# that its figures are only a bound from below. The start is measured up to
# the main window's first paint (its stretch the longest before it), and a
# line of its own follows it up to the first input (the background count,
# the listener); another program's commit from the moment
# the window learns of it (the program's own connection does not cross the
# proxy).
#
#   bench/remote.sh [--delays "0 10 30"] [--books N] [BUILD]
#
# BUILD (build/ by default) is a Release build with the program
# (src/app/knigi) and bench_delayproxy, bench_makedb and bench_othercommit.
# The server is the one of the KNIGI_TEST_PG* variables (as
# scripts/pgcluster.sh prints them) when they are set, else a cluster of its
# own in a temporary folder, removed at the end. Its database gets the
# benchmark's rows (bench_makedb --server) unless it has them already. With
# KNIGI_REMOTE_DEBUG set, each step's round trips are listed with the first
# statement of each.
set -euo pipefail

delays="0 10 30"
books=1000000
while [ $# -gt 0 ]; do
    case "$1" in
    --delays)
        [ $# -ge 2 ] && [[ "$2" =~ ^[0-9\ ]+$ ]] || { echo "remote.sh: --delays needs numbers" >&2; exit 2; }
        delays=$2
        shift 2
        ;;
    --books)
        [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "remote.sh: --books needs a positive number" >&2; exit 2; }
        books=$2
        shift 2
        ;;
    -*)
        echo "usage: bench/remote.sh [--delays \"0 10 30\"] [--books N] [BUILD]" >&2
        exit 2
        ;;
    *)
        break
        ;;
    esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
# The caller's libpq settings reach neither the program nor the proxy's counts.
while read -r name; do
    unset "$name"
done < <(compgen -e | grep '^PG' || true)
build=$(realpath "${1:-$root/build}")
for program in src/app/knigi bench/bench_delayproxy bench/bench_makedb bench/bench_othercommit; do
    [ -x "$build/$program" ] || { echo "remote.sh: no $build/$program" >&2; exit 1; }
done

work=$(mktemp -d)
cluster_dir=
cleanup() {
    [ -z "$cluster_dir" ] || "$root/scripts/pgcluster.sh" remove "$cluster_dir" || true
    rm -rf "$work"
}
trap cleanup EXIT
chmod 700 "$work"

if [ -z "${KNIGI_TEST_PGHOST:-}" ]; then
    cluster_dir=$(mktemp -d)
    eval "$("$root/scripts/pgcluster.sh" start "$cluster_dir")"
fi
socket=$KNIGI_TEST_PGHOST/.s.PGSQL.$KNIGI_TEST_PGPORT
direct="host='$KNIGI_TEST_PGHOST' port=$KNIGI_TEST_PGPORT dbname=$KNIGI_TEST_PGDATABASE user=$KNIGI_TEST_PGUSER"
XDG_CONFIG_HOME=$work "$build/bench/bench_makedb" "$work" --books "$books" --server "$direct" >/dev/null

# alias FOLDER CONNINFO: the alias Otdel of FOLDER/knigi/aliases.ini.
alias_folder() {
    mkdir -p "$1/knigi"
    chmod 700 "$1" "$1/knigi"
    printf '[Otdel]\ndriver=postgresql\nconnection=%s\n' "$2" >"$1/knigi/aliases.ini"
    chmod 600 "$1/knigi/aliases.ini"
}
# Another program's commits go to the server directly.
alias_folder "$work/other" "$direct"

# session DELAY: one run of the program over the proxy; prints its figures.
proxy_pid=
session() {
    local delay=$1 log=$work/proxy-$1.log quiet
    quiet=$(awk -v d="$delay" 'BEGIN { printf "%.3f", (2 * d + 30) / 1000 }')
    source "$root/bench/gapslib.sh"
    gaps_begin
    "$build/bench/bench_delayproxy" --listen 0 --target "$socket" --delay "$delay" --log "$log" \
        </dev/null >"$work/proxy-$delay.out" 2>&1 &
    proxy_pid=$!
    trap 'kill "$proxy_pid" 2>/dev/null || true; gaps_cleanup' EXIT
    local port=
    for _ in $(seq 100); do
        port=$(awk '/^listening on/ { print $3 }' "$work/proxy-$delay.out")
        [ -z "$port" ] || break
        sleep 0.05
    done
    [ -n "$port" ] || { echo "remote.sh: the proxy did not start" >&2; exit 1; }
    alias_folder "$work/alias-$delay" "host=127.0.0.1 port=$port dbname=$KNIGI_TEST_PGDATABASE user=$KNIGI_TEST_PGUSER"

    # settle: waits until the line has been quiet for a while (10 s at most).
    settle() {
        local last deadline=$(($(date +%s) + 10))
        sleep 0.3
        while [ "$(date +%s)" -lt "$deadline" ]; do
            last=$(tail -n 1 "$log" | cut -d ' ' -f 1)
            awk -v now="$(date +%s.%N)" -v last="${last:-0}" -v q="$quiet" 'BEGIN { exit !(now - last > q) }' && break
            sleep 0.05
        done
        sleep 0.3
    }

    # The book that the post changes (the first of the second department)
    # has another price than the one typed.
    "$build/bench/bench_othercommit" "$work/other" \
        "UPDATE kng SET Cena = 1 WHERE NKng = (SELECT min(NKng) FROM kng WHERE NOtdel = 2)"

    # The places of the description's controls in the main window, its menu
    # bar above them; marks whose names begin with "_" prepare a step.
    gaps_launch --paint "$build/src/app/knigi" "$work/alias-$delay"
    local window=$gaps_window
    settle
    mark _grid
    xdotool mousemove --window "$window" 180 291 click 1
    settle
    mark ctrl_end
    xdotool key ctrl+End
    settle
    mark other_commit
    "$build/bench/bench_othercommit" "$work/other" \
        "UPDATE kng SET Cena = Cena WHERE NKng = (SELECT max(NKng) FROM kng)"
    settle
    mark link
    xdotool mousemove --window "$window" 549 166 click 1
    settle
    mark _departments
    xdotool mousemove --window "$window" 200 91 click 1
    settle
    mark department_move
    xdotool key Down
    settle
    mark edit
    xdotool mousemove --window "$window" 575 317 click 1
    settle
    mark _typing
    xdotool mousemove --window "$window" 370 291 click 1
    sleep 0.2
    xdotool type 100
    xdotool key Return
    settle
    mark post
    xdotool key Down
    settle
    mark _search_window
    gaps_search_window 150
    settle
    mark search
    xdotool key space
    settle
    mark end
    gaps_end
    kill -TERM "$proxy_pid"
    wait "$proxy_pid" || true

    gaps_stretches >"$work/stretches"
    echo "-- $delay ms each way"
    awk -v marks="$gaps_out/marks" -v quiet="$quiet" -v stretches="$work/stretches" '
        BEGIN {
            while ((getline line < marks) > 0) { split(line, m, " "); name[++n] = m[1]; at[n] = m[2] }
            while ((getline line < stretches) > 0) {
                split(line, s, " ")
                if (s[1] == "busy") { from[++nb] = s[2]; to[nb] = s[3] }
                if (s[1] == "paint") paint = s[2]
            }
            title["start"] = "start to the first painted window"
            title["_grid"] = "(a click on the book grid)"; title["_departments"] = "(a click on the department grid)"
            title["_typing"] = "(a price typed)"; title["_search_window"] = "(the search window, a price typed)"
            title["ctrl_end"] = "Ctrl+End"
            title["other_commit"] = "another program'"'"'s commit"
            title["link"] = "Связь"
            title["department_move"] = "a department move, books linked"
            title["edit"] = "Edit"
            title["post"] = "post of the edited book"
            title["search"] = "a search"
            printf "%11s %10s %10s  %s\n", "round trips", "time ms", "stretch ms", "step"
        }
        { t[++ne] = $1; kind[ne] = $2; statement[ne] = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ ?/, "", statement[ne]) }
        END {
            for (i = 1; i < n; ++i) {
                if (name[i] ~ /^_/ && ENVIRON["KNIGI_REMOTE_DEBUG"] == "") continue
                longest = 0
                for (b = 1; b <= nb; ++b)
                    if (from[b] >= at[i] && from[b] < at[i + 1] && to[b] - from[b] > longest) longest = to[b] - from[b]
                rts = 0; more = ""; listing = ""
                if (name[i] == "start") {
                    # Up to the first paint, and then on until the first input.
                    for (b = 1; b <= nb; ++b)
                        if (from[b] >= paint && from[b] < at[i + 1] && to[b] - from[b] > after) after = to[b] - from[b]
                    longest = 0
                    for (b = 1; b <= nb; ++b)
                        if (from[b] < paint && to[b] - from[b] > longest) longest = to[b] - from[b]
                    for (e = 1; e <= ne; ++e) {
                        if (t[e] < at[i] || t[e] >= at[i + 1] || kind[e] != "rt") continue
                        if (t[e] <= paint) {
                            ++rts; listing = listing sprintf("    +%.1f ms %s\n", (t[e] - at[i]) * 1000, statement[e])
                        } else {
                            ++later
                        }
                    }
                    took = paint ? paint - at[i] : -1
                } else {
                    # The step'"'"'s traffic: from the first event after the input to the first pause.
                    first = 0; last = 0
                    for (e = 1; e <= ne; ++e) {
                        if (t[e] < at[i] || t[e] >= at[i + 1]) continue
                        if (last && t[e] - last > quiet) break
                        if (!first) first = t[e]
                        last = t[e]
                        if (kind[e] == "rt") { ++rts; listing = listing sprintf("    +%.1f ms %s\n", (t[e] - at[i]) * 1000, statement[e]) }
                    }
                    if (last && at[i + 1] - last <= quiet) more = "+"
                    # Another program'"'"'s commit counts from when the window hears of it.
                    begin = name[i] == "other_commit" && first ? first : at[i]
                    took = -1
                    for (b = 1; b <= nb; ++b)
                        if (to[b] > (last ? last : at[i])) { took = to[b] - begin; break }
                }
                printf "%11s %10s %10.1f  %s\n", rts more, took < 0 ? "-" : sprintf("%.1f%s", took * 1000, more), longest * 1000, title[name[i]]
                if (ENVIRON["KNIGI_REMOTE_DEBUG"] != "") printf "%s", listing
                if (name[i] == "start")
                    printf "%11s %10s %10.1f  %s\n", later, "-", after * 1000, "after the first paint, until the first input"
            }
        }' "$log"
    grep '^total:' "$work/proxy-$delay.out" | sed 's/^total:/whole run:/'
}

for delay in $delays; do
    (session "$delay")
done

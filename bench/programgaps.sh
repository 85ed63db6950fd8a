#!/usr/bin/env bash
# The real knigi executable over the alias Otdel of FOLDER
# (FOLDER/knigi/aliases.ini), under an X server of its own and strace: how
# long its main thread was busy at a stretch, from the start through the
# first painted window and during the steps a user takes (twenty pages
# down, Ctrl+End, Ctrl+Home, the link button). With OTHERCOMMIT (the path of
# bench_othercommit) another program commits a change to the books while the
# grid stands on the last book, and the window shows the list again by
# itself. The time from the start until the program connects to the X
# server (strace starting, the libraries loading) is printed apart; the
# stretches count from there. A busy stretch is the time between
# the event loop's return from poll() and its next call of it. The event
# loop's polls are those of its wake-up descriptor (an eventfd) among
# others; any other poll is a wait for an answer inside a call (the database
# server's, the X server's), and the window answers nobody meanwhile, so it
# counts as busy. strace's own cost makes the figures a little larger than
# the program's.
#
#   bench/programgaps.sh KNIGI FOLDER [OTHERCOMMIT]
set -euo pipefail
[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: bench/programgaps.sh KNIGI FOLDER [OTHERCOMMIT]" >&2; exit 2; }
knigi=$(realpath "$1")
folder=$(realpath "$2")
othercommit=${3:+$(realpath "$3")}
for tool in Xvfb xdotool strace; do
    command -v "$tool" >/dev/null || { echo "programgaps.sh: $tool is not installed" >&2; exit 1; }
done

out=$(mktemp -d)
xvfb_pid=
program_pid=
cleanup() {
    [ -z "$program_pid" ] || kill "$program_pid" 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$out"
}
trap cleanup EXIT

mkfifo "$out/displayfd"
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$out/displayfd" 2>"$out/xvfb.log" &
xvfb_pid=$!
read -r display <"$out/displayfd"
export DISPLAY=:$display

# mark NAME: a line in the trace's time, for the steps below.
mark() { echo "$1 $(date +%s.%N)" >>"$out/marks"; }

mark start
XDG_CONFIG_HOME=$folder XDG_DATA_HOME=$out/data strace -f --seccomp-bpf -ttt -T -e trace=poll,ppoll,connect,eventfd2 -o "$out/trace" "$knigi" \
    >"$out/knigi.log" 2>&1 &
program_pid=$!
main_pid=
window=$(timeout 60 xdotool search --sync --onlyvisible --name "." | head -n 1)
sleep 2
mark shown
# The book grid (its place in the main window's description), then the steps.
xdotool mousemove --window "$window" 162 323 click 1
sleep 0.5
mark pages
for _ in $(seq 1 20); do xdotool key Next; sleep 0.05; done
sleep 1
mark ctrl_end
xdotool key ctrl+End
sleep 1
if [ -n "$othercommit" ]; then
    mark other_commit
    "$othercommit" "$folder" "UPDATE kng SET Cena = Cena WHERE NKng = (SELECT max(NKng) FROM kng)"
    sleep 2
fi
mark ctrl_home
xdotool key ctrl+Home
sleep 1
mark link
xdotool mousemove --window "$window" 549 166 click 1
sleep 1
mark end
# strace's child, the program, is the main thread of the trace.
main_pid=$(awk 'NR == 1 { print $1 }' "$out/trace")
# The program ends as at the session's end; strace with it.
kill "$main_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=

# The main thread's event loop polls: when each began and how long it
# waited; a poll that other threads' calls interrupt in the trace comes as an
# unfinished line and a resumed one. The main thread's id is the program's
# pid. With KNIGI_GAPS_DEBUG set, every stretch over 5 ms is listed.
awk -v marks="$out/marks" -v main="$main_pid" '
    # Whether the poll of a line is one of the event loop: one that waits for
    # an eventfd too, and not a wait for a connection of libpq (POLLERR).
    function loopPoll(line,    rest, fd) {
        if (line ~ /POLLERR/) return 0
        for (rest = line; match(rest, /fd=[0-9]+/); rest = substr(rest, RSTART + RLENGTH)) {
            fd = substr(rest, RSTART + 3, RLENGTH - 3) + 0
            if (fd in eventfd) return 1
        }
        return 0
    }
    BEGIN {
        while ((getline line < marks) > 0) { split(line, m, " "); name[++n] = m[1]; at[n] = m[2] }
        last = at[1]
    }
    # Until the program connects to the X server its libraries load and no
    # window exists yet: that time is told apart from the stretches.
    $1 == main && /connect\(/ && /X11-unix/ && !connected { connected = 1; loading = $2 - at[1]; last = $2; next }
    /eventfd2/ && match($0, /= [0-9]+ </) { eventfd[substr($0, RSTART + 2, RLENGTH - 4) + 0] = 1; next }
    $1 != main || $0 !~ /poll/ { next }
    /<unfinished \.\.\.>/ { pending = $2; pendingLoop = loopPoll($0); next }
    {
        if (!(/resumed>/ ? pendingLoop : loopPoll($0))) next
        t = /resumed>/ ? pending : $2
        d = $NF; gsub(/[<>]/, "", d)
        if (d !~ /^[0-9.]+$/ || t == "") next
        busy = t - last
        # A stretch belongs to the step whose mark comes before its start.
        k = 1
        for (i = 1; i <= n; ++i) if (at[i] <= last) k = i
        if (busy > longest[k]) longest[k] = busy
        if (ENVIRON["KNIGI_GAPS_DEBUG"] != "" && busy > 0.005) printf "  %s +%.1f ms: %.1f ms\n", name[k], (last - at[1]) * 1000, busy * 1000
        last = t + d
    }
    END {
        printf "%-40s %8.1f ms\n", "start to the connection to the X server", loading * 1000
        for (i = 1; i < n; ++i)
            printf "%-40s %8.1f ms\n", "longest busy stretch, " name[i], longest[i] * 1000
    }' "$out/trace"

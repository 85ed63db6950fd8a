#!/usr/bin/env bash
# The real knigi executable over the alias Otdel of FOLDER
# (FOLDER/knigi/aliases.ini), under an X server of its own and strace: how
# long its main thread was busy at a stretch, from the start through the
# first painted window and during the steps a user takes (twenty pages
# down, Ctrl+End, Ctrl+Home, the link button). A busy stretch is the time between
# the event loop's return from poll() and its next call of it; strace's own
# cost makes the figures a little larger than the program's.
#
#   bench/programgaps.sh KNIGI FOLDER
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: bench/programgaps.sh KNIGI FOLDER" >&2; exit 2; }
knigi=$(realpath "$1")
folder=$(realpath "$2")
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
XDG_CONFIG_HOME=$folder XDG_DATA_HOME=$out/data strace -f --seccomp-bpf -ttt -T -e trace=poll,ppoll -o "$out/trace" "$knigi" \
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

# The main thread's polls: when each began and how long it waited; a poll
# that other threads' calls interrupt in the trace comes as an unfinished
# line and a resumed one. The main thread's id is the program's pid. With
# KNIGI_GAPS_DEBUG set, every stretch over 5 ms is listed.
awk -v marks="$out/marks" -v main="$main_pid" '
    BEGIN {
        while ((getline line < marks) > 0) { split(line, m, " "); name[++n] = m[1]; at[n] = m[2] }
        last = at[1]
    }
    $1 != main || $0 !~ /poll/ { next }
    /<unfinished \.\.\.>/ { pending = $2; next }
    {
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
        for (i = 1; i < n; ++i)
            printf "%-40s %8.1f ms\n", "longest busy stretch, " name[i], longest[i] * 1000
    }' "$out/trace"

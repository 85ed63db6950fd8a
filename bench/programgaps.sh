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
# stretches count from there (bench/gapslib.sh tells what a busy stretch is).
#
#   bench/programgaps.sh KNIGI FOLDER [OTHERCOMMIT]
set -euo pipefail
[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: bench/programgaps.sh KNIGI FOLDER [OTHERCOMMIT]" >&2; exit 2; }
knigi=$(realpath "$1")
folder=$(realpath "$2")
othercommit=${3:+$(realpath "$3")}
source "$(dirname "$0")/gapslib.sh"
gaps_begin
gaps_launch "$knigi" "$folder"
window=$gaps_window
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
gaps_end

# The longest stretch of each step: a stretch belongs to the step whose mark
# comes before its start. With KNIGI_GAPS_DEBUG set, every stretch over 5 ms
# is listed.
gaps_stretches | awk -v marks="$gaps_out/marks" '
    BEGIN { while ((getline line < marks) > 0) { split(line, m, " "); name[++n] = m[1]; at[n] = m[2] } }
    $1 == "xconnect" { loading = $2 - at[1] }
    $1 == "busy" {
        busy = $3 - $2
        k = 1
        for (i = 1; i <= n; ++i) if (at[i] <= $2) k = i
        if (busy > longest[k]) longest[k] = busy
        if (ENVIRON["KNIGI_GAPS_DEBUG"] != "" && busy > 0.005) printf "  %s +%.1f ms: %.1f ms\n", name[k], ($2 - at[1]) * 1000, busy * 1000
    }
    END {
        printf "%-40s %8.1f ms\n", "start to the connection to the X server", loading * 1000
        for (i = 1; i < n; ++i)
            printf "%-40s %8.1f ms\n", "longest busy stretch, " name[i], longest[i] * 1000
    }'

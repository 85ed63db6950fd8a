#!/usr/bin/env bash
# The real knigi executable over the alias Otdel of FOLDER
# (FOLDER/knigi/aliases.ini), under an X server of its own and strace: how
# long its main thread was busy at a stretch, from the start through the
# first painted window and during the steps a user takes (twenty pages
# down, Ctrl+End, Ctrl+Home, the link button), and in the orders a click on a
# column's title gives: by title, by price, by department, descending, back
# to the key order, each with pages, Ctrl+End and Ctrl+Home, then sorted by
# title inside a linked department and a price search. With OTHERCOMMIT (the path of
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
# The book grid's titles, in the main window's description.
title_y=275
book_x=184
department_x=294
price_x=369
# A sort may take the time of counting where the current record now stands.
sorted_steps() {
    sleep 2
    mark "pages, $1"
    for _ in $(seq 1 20); do xdotool key Next; sleep 0.05; done
    sleep 1
    mark "ctrl_end, $1"
    xdotool key ctrl+End
    sleep 1
    mark "ctrl_home, $1"
    xdotool key ctrl+Home
    sleep 1
}
for sort in "title:$book_x" "price:$price_x" "department:$department_x"; do
    mark "click, sorted by ${sort%%:*}"
    xdotool mousemove --window "$window" "${sort##*:}" "$title_y" click 1
    sorted_steps "by ${sort%%:*}"
done
mark "click, by department descending"
xdotool mousemove --window "$window" "$department_x" "$title_y" click 1
sorted_steps "descending"
mark "click, back to the key order"
xdotool mousemove --window "$window" "$department_x" "$title_y" click 1
sleep 2
mark link
xdotool mousemove --window "$window" 549 166 click 1
sleep 1
mark "click, a department by title"
xdotool mousemove --window "$window" "$book_x" "$title_y" click 1
sorted_steps "a department by title"
# The search window from the menu: the books of one price, in the order
# the list keeps.
mark "_search_window"
gaps_search_window 150
sleep 1
mark "search, sorted by title"
xdotool key space
sleep 2
mark "_grid"
xdotool mousemove --window "$window" 162 323 click 1
sorted_steps "a price by title"
mark end
gaps_end

# The longest stretch of each step: a stretch belongs to the step whose mark
# comes before its start. With KNIGI_GAPS_DEBUG set, every stretch over 5 ms
# is listed.
gaps_stretches | awk -v marks="$gaps_out/marks" '
    BEGIN {
        # A mark is its name (which may hold spaces), then its time.
        while ((getline line < marks) > 0) {
            k = split(line, m, " ")
            at[++n] = m[k]
            name[n] = substr(line, 1, length(line) - length(m[k]) - 1)
        }
    }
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
            if (substr(name[i], 1, 1) != "_")
                printf "%-58s %8.1f ms\n", "longest busy stretch, " name[i], longest[i] * 1000
    }'

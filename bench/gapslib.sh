# The real knigi executable under an X server of its own and strace, and the
# busy stretches of its main thread: shared by bench/programgaps.sh and
# bench/remote.sh, which source it.
#
#   gaps_begin                 checks the tools, makes the folder $gaps_out and
#                              starts the X server (DISPLAY); an EXIT trap ends
#                              the program and the X server and removes the folder
#   mark NAME                  a line in the trace's time, for the steps
#   gaps_launch [--paint] KNIGI FOLDER
#                              marks "start" and starts KNIGI over the alias
#                              registry FOLDER/knigi/aliases.ini under strace;
#                              sets $gaps_window to its first visible window.
#                              --paint traces its mappings too, for the first
#                              paint (the libraries load slower then)
#   gaps_search_window PRICE   opens the search window from the main window's
#                              menu and types PRICE, the focus then on its
#                              button (the next "space" searches)
#   gaps_end                   ends the program as at the session's end
#   gaps_stretches             prints what the trace shows, one line each:
#                                xconnect TIME   the program connected to the X server
#                                paint TIME      the main window's first paint ended (--paint)
#                                busy FROM TO    a busy stretch of the main thread
#
# A busy stretch is the time between the event loop's return from poll() and
# its next call of it. The event loop's polls are those of its wake-up
# descriptor (an eventfd) among others; any other poll is a wait for an
# answer inside a call (the database server's, the X server's), and the
# window answers nobody meanwhile, so it counts as busy. Until the program
# connects to the X server its libraries load and no window exists yet: the
# stretches count from there. The first paint is the stretch in which the
# program maps the main window's first shared image. strace's own cost makes
# the figures a little larger than the program's. Times are seconds since
# the epoch, as date +%s.%N gives them.

gaps_out=
gaps_xvfb_pid=
gaps_program_pid=
gaps_window=

gaps_cleanup() {
    [ -z "$gaps_program_pid" ] || kill "$gaps_program_pid" 2>/dev/null || true
    [ -z "$gaps_xvfb_pid" ] || kill "$gaps_xvfb_pid" 2>/dev/null || true
    [ -z "$gaps_out" ] || rm -rf "$gaps_out"
}

gaps_begin() {
    local tool
    for tool in Xvfb xdotool strace; do
        command -v "$tool" >/dev/null || { echo "$(basename "$0"): $tool is not installed" >&2; exit 1; }
    done
    gaps_out=$(mktemp -d)
    trap gaps_cleanup EXIT
    mkfifo "$gaps_out/displayfd"
    Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$gaps_out/displayfd" 2>"$gaps_out/xvfb.log" &
    gaps_xvfb_pid=$!
    local display
    read -r display <"$gaps_out/displayfd"
    export DISPLAY=:$display
}

mark() { echo "$1 $(date +%s.%N)" >>"$gaps_out/marks"; }

gaps_search_window() {
    xdotool mousemove --window "$gaps_window" 25 8 click 1
    sleep 0.3
    xdotool key Down Return
    sleep 0.5
    xdotool type "$1"
    xdotool key Tab
}

gaps_launch() {
    local calls=poll,ppoll,connect,eventfd2
    if [ "$1" = --paint ]; then
        calls+=,mmap
        shift
    fi
    local knigi=$1 folder=$2
    mark start
    XDG_CONFIG_HOME=$folder XDG_DATA_HOME=$gaps_out/data strace -f --seccomp-bpf -ttt -T \
        -e trace="$calls" -o "$gaps_out/trace" "$knigi" >"$gaps_out/knigi.log" 2>&1 &
    gaps_program_pid=$!
    gaps_window=$(timeout 60 xdotool search --sync --onlyvisible --name "." | head -n 1)
}

gaps_end() {
    # strace's child, the program, is the main thread of the trace.
    local main_pid
    main_pid=$(awk 'NR == 1 { print $1 }' "$gaps_out/trace")
    kill "$main_pid"
    wait "$gaps_program_pid" 2>/dev/null || true
    gaps_program_pid=
}

# The main thread's event loop polls: when each began and how long it
# waited; a poll that other threads' calls interrupt in the trace comes as an
# unfinished line and a resumed one. The main thread's id is the program's
# pid.
gaps_stretches() {
    awk -v start="$(awk 'NR == 1 { print $2 }' "$gaps_out/marks")" '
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
    NR == 1 { main = $1; last = start }
    $1 == main && /connect\(/ && /X11-unix/ && !connected { connected = 1; print "xconnect", $2; last = $2; next }
    /eventfd2/ && match($0, /= [0-9]+ </) { eventfd[substr($0, RSTART + 2, RLENGTH - 4) + 0] = 1; next }
    # The main window'"'"'s image shared with the X server, made for its first paint.
    $1 == main && !painting && !painted && match($0, /mmap\(NULL, [0-9]+, PROT_READ\|PROT_WRITE, MAP_SHARED,/) {
        split(substr($0, RSTART + 10), size, ",")
        if (size[1] + 0 >= 65536) painting = 1
        next
    }
    $1 != main || $0 !~ /poll/ { next }
    /<unfinished \.\.\.>/ { pending = $2; pendingLoop = loopPoll($0); next }
    {
        if (!(/resumed>/ ? pendingLoop : loopPoll($0))) next
        t = /resumed>/ ? pending : $2
        d = $NF; gsub(/[<>]/, "", d)
        if (d !~ /^[0-9.]+$/ || t == "") next
        printf "busy %.6f %.6f\n", last, t
        if (painting) { painting = 0; painted = 1; printf "paint %.6f\n", t }
        last = t + d
    }' "$gaps_out/trace"
}

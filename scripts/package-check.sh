#!/usr/bin/env bash
# Makes the Debian package as a release does and checks it the way a user
# meets it: builds the Release configuration of the programs into
# build-package/ (with Debian's hardening flags), runs cpack -G DEB, lints
# the package, validates the installed desktop entry, metainfo and manual
# pages, unpacks the package into a throw-away root and runs the programs
# from there under an X server of its own: knigi-admin, knigi, and
# knigi-start on a first run (creating the demo database, and cancelled) and
# on a later one. HOME and the XDG folders point into a temporary folder, so
# nothing reads or writes the user's own aliases or databases.
#
# The exit code is 0 when every check passed; the first failing check ends
# the run with its reason.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root_dir=$PWD
source scripts/packages.sh

knigi_ensure_packages "${KNIGI_TEST_PACKAGES[@]}"

app_id=org.knigi.Knigi
build=build-package
main_title='Контрольная работа'
dialog_title='Книги'
# How long a window may take to appear before the check gives up; only a
# failing run waits that long.
window_wait=60

fail() {
    echo "package-check: $*" >&2
    exit 1
}

step() {
    echo "== $*"
}

# The build. The debugging information would only be stripped again.
step "Building the Release configuration into $build/"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cxxflags=$(sed -E 's/(^| )-g( |$)/ /g' <<<"$cxxflags")
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKNIGI_TESTS=OFF -DKNIGI_BENCH=OFF -DKNIGI_SANITIZE=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j"$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

step "Making the package"
rm -f "$build"/knigi_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/knigi_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single package: ${debs[*]}"
deb=${debs[0]}
echo "$deb"
dpkg-deb --field "$deb" Package Version Architecture Depends
[ "$(dpkg-deb --field "$deb" Version)" = "$version-1" ] || fail "the package's version is not $version-1"

step "lintian"
# Errors fail the check; warnings are shown.
lintian --fail-on error "$deb" 2> >(grep -v 'running with root privileges' >&2) || fail "lintian found errors"

tmp=
xvfb_pid=
programs=()

# Ends the programs and the X server that still run and removes the
# temporary folder.
cleanup() {
    trap '' INT TERM
    local pid
    for pid in "${programs[@]}" $xvfb_pid; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${programs[@]}" $xvfb_pid; do
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$tmp" ]; then
        rm -rf "$tmp"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

tmp=$(mktemp -d "${TMPDIR:-/tmp}/knigi-package.XXXXXX")
root=$tmp/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin
share=$root/usr/share

step "The installed files"
for file in bin/knigi bin/knigi-admin bin/knigi-start \
    share/applications/$app_id.desktop share/metainfo/$app_id.metainfo.xml \
    share/icons/hicolor/scalable/apps/$app_id.svg \
    share/man/man1/knigi.1.gz share/man/man1/knigi-admin.1.gz share/man/man1/knigi-start.1.gz \
    share/doc/knigi/copyright share/doc/knigi/changelog.Debian.gz; do
    [ -f "$root/usr/$file" ] || fail "the package has no /usr/$file"
done
for size in 16 22 24 32 48 64 128 256; do
    png=$share/icons/hicolor/${size}x$size/apps/$app_id.png
    [ -f "$png" ] || fail "the package has no ${size}x$size icon"
    file --brief "$png" | grep "PNG image data, $size x $size," >/dev/null || fail "$png is not a ${size}x$size PNG"
done
# A plain install keeps its manual pages as they are.
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for page in knigi knigi-admin knigi-start; do
    [ -f "$tmp/prefix/share/man/man1/$page.1" ] || fail "cmake --install made no share/man/man1/$page.1"
done

step "desktop-file-validate"
desktop-file-validate "$share/applications/$app_id.desktop" || fail "the desktop entry is not valid"
exec_line=$(sed -n 's/^Exec=//p' "$share/applications/$app_id.desktop")
[ -x "$bin/$exec_line" ] || fail "the desktop entry starts '$exec_line', which the package does not have"

step "appstreamcli validate"
appstreamcli validate --no-net "$share/metainfo/$app_id.metainfo.xml" || fail "the metainfo is not valid"

step "The manual pages"
for page in "$share"/man/man1/*.1.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
done

# Each run of the programs gets a home of its own, and the throw-away root
# comes first among the data folders, for the icon theme.
mkdir -m 0700 "$tmp/runtime"
export XDG_RUNTIME_DIR=$tmp/runtime
export XDG_DATA_DIRS=$share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}
export QT_QPA_PLATFORM=xcb
unset DESKTOP_STARTUP_ID XDG_ACTIVATION_TOKEN
use_home() {
    export HOME=$tmp/$1
    export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
    mkdir -p "$HOME"
}

step "knigi-admin"
use_home admin
admin=$bin/knigi-admin
if "$admin" --help | grep -- '--version' >/dev/null; then
    shown=$("$admin" --version)
    grep -qw -- "$version" <<<"$shown" || fail "knigi-admin --version shows '$shown', not $version"
    echo "knigi-admin --version: $shown"
else
    echo "knigi-admin has no --version yet; --help works"
fi
"$admin" init --demo
database=$XDG_DATA_HOME/knigi/Otdel.sqlite
[ -f "$database" ] || fail "knigi-admin init --demo made no $database"
"$admin" alias list | grep "^Otdel	sqlite	$database\$" >/dev/null || fail "knigi-admin alias list does not show Otdel"
if "$admin" --help | grep '^  check ' >/dev/null; then
    "$admin" check || fail "knigi-admin check finds the new demo database unsound"
fi

step "Starting an X server"
mkfifo "$tmp/displayfd"
# -displayfd: the server picks a free display and writes its number.
# -noreset: no reset when the last client leaves, which a program starting
# in that moment would not survive.
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/displayfd" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
read -r display_number <"$tmp/displayfd" || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
export DISPLAY=:$display_number
echo "DISPLAY=$DISPLAY"

# forget PID: the process has ended and been waited for.
forget() {
    local kept=() pid
    for pid in "${programs[@]}"; do
        [ "$pid" = "$1" ] || kept+=("$pid")
    done
    programs=("${kept[@]}")
}

# start NAME PROGRAM: starts PROGRAM in the background; its pid in $pid,
# its output in $tmp/NAME.log.
start() {
    "$2" >"$tmp/$1.log" 2>&1 &
    pid=$!
    programs+=("$pid")
}

# await_window TITLE PID: the window of that title that the process PID
# shows, in $window; fails when the process ends before it appears.
await_window() {
    local title=$1 program=$2 search finished
    timeout "$window_wait" xdotool search --sync --onlyvisible --name "^$title\$" >"$tmp/search" &
    search=$!
    wait -n -p finished "$search" "$program" || true
    if [ "$finished" = "$program" ]; then
        kill "$search" 2>/dev/null || true
        wait "$search" 2>/dev/null || true
        fail "process $program ended before it showed '$title'"
    fi
    local id
    window=
    while read -r id; do
        if [ "$(xdotool getwindowpid "$id" 2>/dev/null)" = "$program" ]; then
            window=$id
        fi
    done <"$tmp/search"
    [ -n "$window" ] || fail "no window '$title' of process $program within $window_wait s"
}

# finish PID: ends the process as the session's end would and expects the
# normal exit code 0.
finish() {
    local status=0
    kill -TERM "$1"
    wait "$1" || status=$?
    forget "$1"
    [ "$status" -eq 0 ] || fail "process $1 ended with $status after SIGTERM"
}

step "knigi"
start knigi "$bin/knigi"
await_window "$main_title" "$pid"
# Into a file first: the icon is long, and head closing the pipe early
# would end xprop by SIGPIPE. The icon comes just after the window shows.
for _ in $(seq 1 50); do
    xprop -id "$window" _NET_WM_ICON >"$tmp/icon" || fail "xprop could not read the main window's icon"
    icon=$(head -c 100 "$tmp/icon")
    [[ $icon == "_NET_WM_ICON(CARDINAL) = "* ]] && break
    sleep 0.1
done
[[ $icon == "_NET_WM_ICON(CARDINAL) = "* ]] || fail "the main window has no icon: $icon"
wm_class=$(xprop -id "$window" WM_CLASS)
startup_class=$(sed -n 's/^StartupWMClass=//p' "$share/applications/$app_id.desktop")
[[ $wm_class == *"\"$startup_class\""* ]] || fail "the desktop entry's StartupWMClass=$startup_class, the window's $wm_class"
echo "the main window $window shows its icon; $wm_class"
finish "$pid"

step "knigi-start, the first run: the demo database"
use_home first
start first "$bin/knigi-start"
await_window "$dialog_title" "$pid"
# The buttons in their tab order: "Создать пустую" (with the focus),
# "Создать с примерами", "Отмена".
xdotool windowfocus --sync "$window"
xdotool key Tab space
# knigi-start becomes knigi: the same process shows the main window.
await_window "$main_title" "$pid"
database=$XDG_DATA_HOME/knigi/Otdel.sqlite
[ -f "$database" ] || fail "the first run made no $database"
"$admin" alias list | grep "^Otdel	sqlite	$database\$" >/dev/null || fail "the first run registered no alias Otdel"
finish "$pid"

step "knigi-start, a later run: knigi at once"
start later "$bin/knigi-start"
await_window "$main_title" "$pid"
finish "$pid"

step "knigi-start, the first run cancelled"
use_home cancelled
start cancelled "$bin/knigi-start"
await_window "$dialog_title" "$pid"
xdotool windowfocus --sync "$window"
xdotool key Escape
status=0
wait "$pid" || status=$?
forget "$pid"
[ "$status" -eq 0 ] || fail "the cancelled first run ended with $status"
[ ! -e "$XDG_CONFIG_HOME/knigi/aliases.ini" ] || fail "the cancelled first run wrote the registry"
[ ! -e "$XDG_DATA_HOME/knigi" ] || fail "the cancelled first run made $XDG_DATA_HOME/knigi"

echo "package-check: $deb passed every check"

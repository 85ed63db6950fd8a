#!/usr/bin/env bash
# scripts/firstrun.sh ADMIN: run.sh's step before the program starts, with
# ADMIN the knigi-admin to use. With an alias "Otdel" in the registry it
# says which database that is. Without one it creates the demo database, or,
# when the database file of that alias is still there (the alias was
# removed, the file stayed), asks on standard input whether to use that file
# again (once knigi-admin check finds it sound) or to start afresh with the
# demo, the old file kept beside it under a new name. Nothing is ever
# replaced. The exit status is 0 when there is a database to start with.
set -euo pipefail
admin=$1

aliases=$("$admin" alias list)
database=$(awk -F '\t' 'tolower($1) == "otdel" { print $3 }' <<<"$aliases")
if [ -n "$database" ]; then
    # The registry's place by the rule of knigi-admin --help: a relative
    # XDG_CONFIG_HOME does not count.
    config=${XDG_CONFIG_HOME:-}
    [[ $config == /* ]] || config=$HOME/.config
    echo "Using the database $database (alias Otdel in the registry $config/knigi/aliases.ini)"
    exit 0
fi

# Where knigi-admin init puts the database, by the same rule.
data=${XDG_DATA_HOME:-}
[[ $data == /* ]] || data=$HOME/.local/share
file=$data/knigi/Otdel.sqlite
companions=("" -wal -journal -shm)

# there PATH: some file of the database PATH is there.
there() {
    local suffix
    for suffix in "${companions[@]}"; do
        if [ -e "$1$suffix" ] || [ -L "$1$suffix" ]; then
            return 0
        fi
    done
    return 1
}

if ! there "$file"; then
    exec "$admin" init --demo
fi

# The first free name beside it: Otdel-old.sqlite, Otdel-old-2.sqlite, ...
kept=${file%.sqlite}-old.sqlite
n=1
while there "$kept"; do
    n=$((n + 1))
    kept=${file%.sqlite}-old-$n.sqlite
done

# afresh: the old files go to the kept name (a hard link never replaces a
# file, and the old name is removed only once the new one is there), then
# the demo is made.
afresh() {
    local suffix
    for suffix in "${companions[@]}"; do
        if [ -e "$file$suffix" ] || [ -L "$file$suffix" ]; then
            ln -- "$file$suffix" "$kept$suffix"
            rm -- "$file$suffix"
        fi
    done
    echo "Kept the old database file as $kept"
    exec "$admin" init --demo
}

echo "The alias Otdel is gone from the registry, but its database file is still there:"
echo "    $file"
echo "  u  use that file again, once knigi-admin check finds it sound"
echo "  n  start afresh with the demo database; the old file is kept as $(basename -- "$kept")"
printf 'Use it or start afresh? [U/n] '
answer=
read -r answer || true
echo
case $answer in
'' | u | U) ;;
n | N) afresh ;;
*)
    echo "Unknown answer '$answer': nothing was changed" >&2
    exit 1
    ;;
esac

# The check runs over a registry of its own: the user's gets the alias only
# once the file is found sound.
trial=$(mktemp -d)
trap 'rm -rf -- "$trial"' EXIT
if XDG_CONFIG_HOME=$trial "$admin" alias set Otdel "$file" >/dev/null && XDG_CONFIG_HOME=$trial "$admin" check; then
    "$admin" alias set Otdel "$file"
    exit 0
fi
printf 'The file is not sound; start afresh, keeping it as %s? [y/N] ' "$(basename -- "$kept")"
answer=
read -r answer || true
echo
case $answer in
y | Y) afresh ;;
*)
    echo "Nothing was changed: $file stays as it is, without an alias" >&2
    exit 1
    ;;
esac

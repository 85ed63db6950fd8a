#!/usr/bin/env bash
# Builds Knigi into build/, creates the demo database with its alias "Otdel"
# when the alias does not exist yet, and starts the program.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
source scripts/packages.sh

knigi_ensure_packages "${KNIGI_BUILD_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target knigi knigi-admin

admin=build/src/admin/knigi-admin
aliases=$("$admin" alias list)
database=$(awk -F '\t' 'tolower($1) == "otdel" { print $3 }' <<<"$aliases")
if [ -z "$database" ]; then
    "$admin" init --demo
else
    # The registry's place by the rule of knigi-admin --help: a relative
    # XDG_CONFIG_HOME does not count.
    config=${XDG_CONFIG_HOME:-}
    [[ $config == /* ]] || config=$HOME/.config
    echo "Using the database $database (alias Otdel in the registry $config/knigi/aliases.ini)"
fi

exec build/src/app/knigi

#!/usr/bin/env bash
# Builds Knigi into build/, creates the demo database with its alias "Otdel"
# when the alias does not exist yet (scripts/firstrun.sh), and starts the
# program.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
source scripts/packages.sh

knigi_ensure_packages "${KNIGI_BUILD_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target knigi knigi-admin

# The database: the one of alias Otdel, or the demo made now; when only the
# alias is gone, the file that is still there is offered again.
scripts/firstrun.sh build/src/admin/knigi-admin

exec build/src/app/knigi

#!/usr/bin/env bash
# Builds the sanitizer configuration into build-test/ and runs every test
# under the offscreen platform. The exit code is ctest's.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
source scripts/packages.sh

knigi_ensure_packages "${KNIGI_TEST_PACKAGES[@]}"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DKNIGI_SANITIZE=ON
cmake --build build-test -j"$(nproc)"

cd build-test
export QT_QPA_PLATFORM=offscreen
exec ctest --output-on-failure -j"$(nproc)"

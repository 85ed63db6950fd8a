#!/usr/bin/env bash
# Builds the sanitizer configuration into build-test/ and runs every test
# under the offscreen platform, against a PostgreSQL cluster of their own
# that is removed again afterwards, then runs the fuzz harnesses briefly and
# makes and checks the Debian package. The exit code is ctest's, or else the
# first failing one of the fuzz run, the package check and the format check.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
source scripts/packages.sh

knigi_ensure_packages "${KNIGI_TEST_PACKAGES[@]}"

# Every source file, new ones too, in the shape .clang-format gives it: the
# files that are off are named with their first difference here, and fail
# the run at its end.
format_status=0
git ls-files -z --cached --others --exclude-standard -- src tests bench fuzz stress | grep -z -E '\.(cpp|h)$' \
    | xargs -0 clang-format-14 --dry-run -Werror || format_status=$?
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DKNIGI_SANITIZE=ON
cmake --build build-test -j"$(nproc)"

# Tests that stop a server start a cluster of their own with this script.
export KNIGI_PGCLUSTER="$PWD/scripts/pgcluster.sh"

cluster_dir=
registry=
ctest_pid=

# Stops the tests if they still run, then removes the shared cluster and
# whatever cluster a test started and could not remove itself.
cleanup() {
    trap '' INT TERM
    if [ -n "$ctest_pid" ]; then
        kill -TERM -- "-$ctest_pid" 2>/dev/null || true
        wait "$ctest_pid" 2>/dev/null || true
        kill -KILL -- "-$ctest_pid" 2>/dev/null || true
    fi
    if [ -n "$registry" ]; then
        local dir
        while read -r dir; do
            "$KNIGI_PGCLUSTER" remove "$dir" || true
        done < <(tac "$registry" 2>/dev/null || true)
        rm -f "$registry"
    fi
    if [ -n "$cluster_dir" ]; then
        "$KNIGI_PGCLUSTER" remove "$cluster_dir" || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

registry=$(mktemp)
export KNIGI_PGCLUSTER_REGISTRY="$registry"
cluster_dir=$(mktemp -d)
cluster_env=$("$KNIGI_PGCLUSTER" start "$cluster_dir")
eval "$cluster_env"

cd build-test
export QT_QPA_PLATFORM=offscreen
# In a process group of its own, so that an interrupted run can stop every
# test with it; waiting in the background keeps this shell free to handle
# the interruption at once.
setsid ctest --output-on-failure -j"$(nproc)" &
ctest_pid=$!
status=0
wait "$ctest_pid" || status=$?
ctest_pid=

# The fuzz harnesses need no server: a few seconds each on their kept
# corpus. A crash they find fails the run as a failed test does.
cd ..
fuzz_status=0
scripts/fuzz.sh || fuzz_status=$?
[ "$status" -ne 0 ] || status=$fuzz_status

# The Debian package: a Release build of the programs, linted, unpacked and
# started as installed (scripts/package-check.sh).
package_status=0
scripts/package-check.sh || package_status=$?
[ "$status" -ne 0 ] || status=$package_status

[ "$status" -ne 0 ] || status=$format_status
exit "$status"

#!/usr/bin/env bash
# Sets up and runs every test: installs the packages, starts the database
# servers the tests use, builds everything and runs ctest.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
sanitize=OFF
if [[ "${1:-}" == "--sanitize" ]]; then
    build=build-asan
    sanitize=ON
fi

scripts/install-deps.sh

# The driver tests find the servers through CORVANE_TEST_* variables; without
# them those tests skip.
scripts/test-servers.sh start >/dev/null
trap 'scripts/test-servers.sh stop' EXIT
source "${CORVANE_TEST_SERVERS:-/tmp/corvane-test-servers}/env"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

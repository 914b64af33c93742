#!/usr/bin/env bash
# Sets up Corvane and runs its main job on the embedded default.
# Until the backup run exists this builds the program and shows the
# command line's help.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target corvane-cli
build/src/cli/corvane-cli --help

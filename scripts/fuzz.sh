#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes the .cds reader.
#   scripts/fuzz.sh [SECONDS]   (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCORVANE_FUZZ=ON \
    -DBUILD_TESTING=OFF -DCORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target corvane_cds_reader_fuzz corvane_cds_fuzz_seeds
corpus=build-fuzz/cds-corpus
mkdir -p "$corpus"
build-fuzz/fuzz/corvane_cds_fuzz_seeds "$corpus"
build-fuzz/fuzz/corvane_cds_reader_fuzz "$corpus" -max_total_time="${1:-300}" \
    -max_len=65536 -rss_limit_mb=2048

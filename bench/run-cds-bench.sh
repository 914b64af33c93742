#!/usr/bin/env bash
# Runs each .cds benchmark case in a process of its own, so that the peak
# memory figure belongs to that case alone, and compares with the standard
# tools on the same file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
bench=${BENCH:-build/bench/corvane_cds_bench}
dir=${CORVANE_BENCH_DIR:-/dev/shm}
export CORVANE_BENCH_DIR=$dir
for f in 'Write/1000000/0' 'Write/10000000/0' 'Write/10000000/1' \
         'Read/1000000/0' 'Read/10000000/0' 'Read/10000000/1' 'Verify/' 'WriteCsv/'; do
    taskset -c 0 "$bench" --benchmark_filter="^$f" 2>/dev/null | grep -E '^(Write|Read|Verify)'
done
file="$dir/corvane-bench-0.cds"
"$bench" --benchmark_filter='^Write/10000000/0' >/dev/null 2>&1
echo "standard tools on the same $(du -h "$file" | cut -f1) file:"
echo -n "  cat > /dev/null: "; { /usr/bin/time -f "%e s" cat "$file" > /dev/null; } 2>&1
echo -n "  cp:              "; { /usr/bin/time -f "%e s" cp "$file" "$dir/corvane-bench-copy"; } 2>&1
echo -n "  zstd -1 -T1:     "; { /usr/bin/time -f "%e s" zstd -q -1 -T1 -f "$file" -o "$dir/corvane-bench.zst"; } 2>&1
echo -n "  xxhsum -H3:      "; { /usr/bin/time -f "%e s" xxhsum -H3 "$file" > /dev/null; } 2>&1
rm -f "$dir"/corvane-bench-*
rm -f "$dir/corvane-bench.zst"

#!/usr/bin/env bash
# What an idle daemon costs: CPU time over a quiet stretch (after start-up)
# and resident memory, read from /proc, with a few jobs that do not fall due.
#   bench/run-daemon-idle.sh [SECONDS] [BUILD_DIR]     (default 120, build)
set -euo pipefail
seconds=${1:-120}
cli=${2:-build}/bin/corvane-cli
home=$(mktemp -d)
trap 'kill -TERM "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" HOME="$home"
for hr in 01 02 03; do "$cli" job add --dbname demo --path "$home/sets" --hr "$hr" >/dev/null; done
"$cli" daemon 2>/dev/null &
pid=$!
sleep 5  # past start-up
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
sleep "$seconds"
after=$(ticks)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
hz=$(getconf CLK_TCK)
awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" -v rss="$rss" 'BEGIN {
    printf "idle daemon: %.3f s CPU in %d s = %.4f %% of a core; resident %.1f MiB\n",
           t / hz, s, 100 * t / hz / s, rss / 1024 }'

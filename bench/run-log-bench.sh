#!/usr/bin/env bash
# The activity log on a one-million-entry BackUpLog.Cds: the time a one-table
# SQLite backup takes with it (against an empty log: the difference is what
# the log adds to a run), and the wall time and peak memory of
# `corvane-cli log`. Each figure is one run under /usr/bin/time -v.
#
#   bench/run-log-bench.sh [CLI ...]    (default: build/bin/corvane-cli)
# Give several corvane-cli builds to compare them on the same log file.
# Each figure is the fastest of three runs (the machine may be shared).
set -euo pipefail
cd "$(dirname "$0")/.."
fill=${FILL:-build/bench/corvane_log_fill}
entries=${ENTRIES:-1000000}
[[ $# -gt 0 ]] || set -- build/bin/corvane-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" HOME="$work"
data="$work/data/Corvane"
mkdir -p "$data" "$work/sets"
sqlite3 "$work/shop.db" "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);
    INSERT INTO items VALUES (1, 'tea');"
printf '[shop]\nDRIVER=SQLITE\nPATH=%s\n' "$work/shop.db" >"$data/aliases.ini"
"$fill" "$work/log.cds" "$entries"
echo "log: $entries entries, $(du -h "$work/log.cds" | cut -f1)"

# "wall s, peak MB" of a command: the fastest of three runs, after $prepare.
prepare=:
measure() {
    for _ in 1 2 3; do
        $prepare
        /usr/bin/time -v "$@" >/dev/null 2>"$work/time" || true
        awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = t[n] + (n > 1 ? t[n-1] * 60 : 0)}
                    /Maximum resident/ {m = $2 / 1024}
                    END {printf "%.3f %.0f\n", s, m}' "$work/time"
    done | sort -n | head -1 | awk '{printf "%.3f s, %s MB", $1, $2}'
}
empty_log() { rm -f "$data/BackUpLog.Cds"*; }
# The copy's pages are flushed first, or the run's first flush pays for them.
full_log() { cp "$work/log.cds" "$data/BackUpLog.Cds" && sync; }

for cli in "$@"; do
    echo "$cli"
    prepare=empty_log
    echo "  backup, empty log:     $(measure "$cli" backup shop "$work/sets")"
    prepare=full_log
    echo "  backup, 1M-entry log:  $(measure "$cli" backup shop "$work/sets")"
    echo "  log > /dev/null:       $(measure "$cli" log)"
done

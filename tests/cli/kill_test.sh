#!/usr/bin/env bash
# A backup killed (SIGKILL) at any moment never costs the set the folder
# held: killed at a range of moments while it replaces a set written without
# AUTODIR, the folder always verifies whole, as the old set or the new one,
# and the next backup and a restore go through. The same for AUTODIR runs:
# what a killed run left is never a set and goes with the next run.
set -euo pipefail
cli="$1"
source "$(dirname "$0")/common.sh"
mkdir -p "$home/sets" "$home/auto"
# Enough rows that a run takes a few tenths of a second, over several tables.
sqlite3 "$home/shop.db" "
    CREATE TABLE t1 (id INTEGER PRIMARY KEY, v TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000)
    INSERT INTO t1 SELECT i, printf('row %d of the first table', i) FROM n;
    CREATE TABLE t2 AS SELECT * FROM t1; CREATE TABLE t3 AS SELECT * FROM t1;"
printf '[shop]\nDRIVER=SQLITE\nPATH=%s\n' "$home/shop.db" >"$home/data/Corvane/aliases.ini"

"$cli" backup shop "$home/sets" >/dev/null 2>&1 || fail "first backup"
complete() {
    local out
    out=$("$cli" verify "$1" 2>&1) || fail "after a kill at ${2}s: $out"
    [[ $out == *"set complete"* ]] || fail "after a kill at ${2}s: $out"
}
for delay in 0.01 0.03 0.06 0.09 0.12 0.15 0.18 0.21 0.25 0.3 0.4 0.6 0.8 1.0; do
    # A change between runs, so old and new sets differ.
    sqlite3 "$home/shop.db" "UPDATE t3 SET v = v || '.' WHERE id = 1"
    "$cli" backup shop "$home/sets" >/dev/null 2>&1 &
    pid=$!
    sleep "$delay"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    complete "$home/sets" "$delay"

    "$cli" backup shop "$home/auto" --autodir >/dev/null 2>&1 &
    pid=$!
    sleep "$delay"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
done
# Runs after the kills: the folder takes a new set, and it restores.
"$cli" backup shop "$home/sets" >/dev/null 2>&1 || fail "backup after the kills"
complete "$home/sets" "none"
[[ ! -e "$home/sets/.corvane-staging" ]] || fail "a staging folder stayed"
"$cli" restore shop "$home/sets" >/dev/null 2>&1 || fail "restore after the kills"
set=$("$cli" backup shop "$home/auto" --autodir 2>/dev/null) || fail "autodir backup after the kills"
for folder in "$home"/auto/*/; do
    # A run killed between making its folder and staging into it leaves
    # the folder holding its lock file only; such a folder goes once it is
    # ten minutes old (a live run may be about to lock it), not sooner.
    [[ $(ls -A "$folder") == .corvane.lock || -z $(ls -A "$folder") ]] && continue
    out=$("$cli" verify "$folder" 2>&1) || fail "a killed AUTODIR run left $folder: $out"
done
echo ok

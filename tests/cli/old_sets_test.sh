#!/usr/bin/env bash
# Sets written by the version before staged writes and manifests (loose with
# their index lines, and packed into one archive) still verify and restore:
# into a new database each gives back every row, value class and index of
# the database they were taken of (source.sql beside them).
set -euo pipefail
cli="$1"
fixtures="$2"
source "$(dirname "$0")/common.sh"
sqlite3 "$home/source.db" <"$fixtures/source.sql"
tables=(customers orders '"price ""history"".2024"')
# Every row with each value in its class (quote mode: text quoted, blobs as
# X'..', 12 and 12.0 apart), and the tables that have an index.
dump() {
    local t
    for t in "${tables[@]}"; do sqlite3 -cmd ".mode quote" "$1" "SELECT * FROM $t ORDER BY 1"; done
    sqlite3 "$1" "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"
}
want=$(dump "$home/source.db")
for kind in loose packed; do
    # The fixture stays as it is: the runs read a copy.
    cp -r "$fixtures/$kind" "$home/$kind"
    out=$("$cli" verify "$home/$kind" 2>&1) || fail "$kind: verify: $out"
    [[ $out == *"3 tables"*"set complete"* ]] || fail "$kind: verify said: $out"
    printf '[old]\nDRIVER=SQLITE\nPATH=%s\n' "$home/$kind.db" >"$home/data/Corvane/aliases.ini"
    "$cli" restore old "$home/$kind" 2>"$home/err" || fail "$kind: restore: $(cat "$home/err")"
    got=$(dump "$home/$kind.db")
    [[ $got == "$want" ]] || fail "$kind: restored as"$'\n'"$got"$'\n'"instead of"$'\n'"$want"
done
echo ok

#!/usr/bin/env bash
# corvane-cli restore and restore jobs on a real SQLite database: the demo
# database backed up (plain and as one archive), emptied, restored to the
# same rows; a folder that holds no complete set changes nothing.
set -euo pipefail
cli="$1"
demo_sql="$2"
source "$(dirname "$0")/common.sh"
mkdir -p "$home/sets"
sqlite3 "$home/demo.db" <"$demo_sql"
printf '[demo]\nDRIVER=SQLITE\nPATH=%s\n' "$home/demo.db" >"$home/data/Corvane/aliases.ini"
tables=(customers products orders order_items '"price ""history"".2024"')
dump() {
    local t
    for t in "${tables[@]}"; do sqlite3 "$home/demo.db" "SELECT * FROM $t ORDER BY 1, 2"; done | sha256sum
}
empty() {
    local t
    for t in "${tables[@]}"; do sqlite3 "$home/demo.db" "PRAGMA foreign_keys = OFF; DELETE FROM $t"; done
}
before=$(dump)

plain=$("$cli" backup demo "$home/sets" --autodir --indexes 2>/dev/null) || fail "backup"
mv "$plain" "$home/sets/plain"
packed=$("$cli" backup demo "$home/sets" --autodir --indexes --one-archive 2>/dev/null) || fail "packed backup"

empty
for jobs in 0 two 65; do
    rc=0; "$cli" restore demo "$home/sets/plain" --jobs "$jobs" 2>/dev/null || rc=$?
    [[ $rc == 2 ]] || fail "restore --jobs $jobs gave status $rc"
done
"$cli" restore demo "$home/sets/plain" --jobs 2 2>"$home/err" || fail "restore: $(cat "$home/err")"
[[ $(dump) == "$before" ]] || fail "the restored rows differ"
grep -q "demo 回存完成" "$home/err" || fail "no result line: $(cat "$home/err")"

# Data files are compressed unless the run says otherwise; both kinds restore.
raw=$("$cli" backup demo "$home/sets" --autodir --compress-level 0 2>/dev/null) || fail "raw backup"
(($(stat -c %s "$raw/order_items.cds") > 2 * $(stat -c %s "$home/sets/plain/order_items.cds"))) ||
    fail "compressed $(stat -c %s "$home/sets/plain/order_items.cds") bytes, raw $(stat -c %s "$raw/order_items.cds")"
empty
"$cli" restore demo "$raw" 2>"$home/err" || fail "restore of the raw set: $(cat "$home/err")"
[[ $(dump) == "$before" ]] || fail "the raw set's rows differ"
rm -rf "$raw"
for level in -1 20 x ""; do
    rc=0; "$cli" backup demo "$home/sets" --compress-level "$level" 2>"$home/err" || rc=$?
    [[ $rc == 2 ]] && grep -q "compress-level takes a number from 0" "$home/err" ||
        fail "--compress-level '$level' gave status $rc: $(cat "$home/err")"
done

# The backup folder itself is no set: nothing changes, and the log says why.
sqlite3 "$home/demo.db" "DELETE FROM order_items WHERE order_id > 10"
changed=$(dump)
rc=0; "$cli" restore demo "$home/sets" 2>"$home/err" || rc=$?
[[ $rc == 1 ]] || fail "restoring the backup folder gave status $rc"
grep -q "no complete backup set" "$home/err" || fail "unclear error: $(cat "$home/err")"
[[ $(dump) == "$changed" ]] || fail "a failed restore changed rows"

# A restore job of the packed set.
empty
row=$("$cli" job add --restore --dbname demo --path "$packed")
"$cli" job run "$row" 2>"$home/err" || fail "restore job: $(cat "$home/err")"
[[ $(dump) == "$before" ]] || fail "the restore job's rows differ"
[[ ! -e $packed/temp ]] || fail "the unpacking folder was left"
"$cli" job show "$row" | grep -q "^LASTBACK=回存完成 " || fail "LASTBACK of the restore job"

# The set of demo into another database (a new file, alias demo2): every
# table, or the chosen ones; the output says whose set it was and shows the
# rows of each table beside the set's count.
printf '[demo2]\nDRIVER=SQLITE\nPATH=%s\n' "$home/demo2.db" >>"$home/data/Corvane/aliases.ini"
"$cli" restore demo2 "$home/sets/plain" --tables customers,products 2>"$home/err" ||
    fail "restore into demo2: $(cat "$home/err")"
grep -q "restored the set of demo into demo2" "$home/err" || fail "no source line: $(cat "$home/err")"
grep -Eq "customers: ([0-9]+) rows loaded, the set holds \1$" "$home/err" ||
    fail "no row counts: $(cat "$home/err")"
[[ $(sqlite3 "$home/demo2.db" "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY 1") == \
    $'customers\nproducts' ]] || fail "chosen tables: $(sqlite3 "$home/demo2.db" .tables)"
[[ $(sqlite3 "$home/demo2.db" "SELECT count(*) FROM customers") == \
    $(sqlite3 "$home/demo.db" "SELECT count(*) FROM customers") ]] || fail "demo2 customers"
rc=0; "$cli" restore demo2 "$home/sets/plain" --tables nosuch 2>"$home/err" || rc=$?
[[ $rc == 1 ]] && grep -q "no table nosuch" "$home/err" || fail "unknown table: $rc $(cat "$home/err")"

# A column of the set that the target lacks: restored with a warning, exit 3.
sqlite3 "$home/demo2.db" "DROP TABLE products"
cols=$(sqlite3 "$home/demo.db" "SELECT group_concat(quote(name), ', ') FROM pragma_table_info('products') WHERE cid < 2")
sqlite3 "$home/demo2.db" "CREATE TABLE products ($cols)"
rc=0; "$cli" restore demo2 "$home/sets/plain" --tables products 2>"$home/err" || rc=$?
[[ $rc == 3 ]] || fail "a restore with warnings gave status $rc: $(cat "$home/err")"
grep -q "the set's column" "$home/err" || fail "the lost column is not named: $(cat "$home/err")"
grep -q "回存完成,但有警告" "$home/err" || fail "no warning result: $(cat "$home/err")"

# A file database of the generic kind (an ODBC data source whose driver the
# program does not know) in server mode: each table packed on its own, and
# restored from those archives.
mkdir -p "$home/odbc"
printf '[LiteFile]\nDriver=libsqlite3odbc.so\n' >"$home/odbc/odbcinst.ini"
printf '[legacy]\nDriver=LiteFile\nDatabase=%s\n' "$home/legacy.db" >"$home/.odbc.ini"
export ODBCSYSINI="$home/odbc" ODBCINI="$home/.odbc.ini"
sqlite3 "$home/legacy.db" "CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT);
    INSERT INTO a VALUES (1, 'x'), (2, NULL); CREATE TABLE b (id INT); INSERT INTO b VALUES (5);"
"$cli" alias list | grep -q $'^legacy\tLiteFile\t0 ' || fail "legacy is not of kind 0: $("$cli" alias list)"
set=$("$cli" backup legacy "$home/sets" --autodir --server-mode --indexes 2>/dev/null) || fail "legacy backup"
[[ $(ls "$set") == $'a.rar\nb.rar\nlegacy.manifest\nlegacy.schema\nlegacy_Info.Ini' ]] || fail "per-table archives: $(ls "$set")"
sqlite3 "$home/legacy.db" "DELETE FROM a; DELETE FROM b"
"$cli" restore legacy "$set" 2>"$home/err" || fail "legacy restore: $(cat "$home/err")"
[[ $(sqlite3 "$home/legacy.db" "SELECT * FROM a; SELECT * FROM b") == $'1|x\n2|\n5' ]] ||
    fail "legacy rows: $(sqlite3 "$home/legacy.db" "SELECT * FROM a; SELECT * FROM b")"
echo ok

#!/usr/bin/env bash
# corvane-cli job add | edit | list | show | remove | run: every editor field as an
# option, the table read back field by field by another process, bad values
# named with the allowed ones, the password never on disk in clear.
set -euo pipefail
cli="$1"
source "$(dirname "$0")/common.sh"
printf 'pa ss;word\n' >"$home/pw"

row=$("$cli" job add --proname 每週備份工作 --dbname demo --path "$home/weekly sets" --hr 13 \
    --mn 05 --week 三 --recvoid 永久 --no-autodir --no-doindex --compress --comp1 --sqlbcp-n \
    --autoshut --username backup --password-file "$home/pw" </dev/null)
[[ $row == 1 ]] || fail "row $row"
[[ -d "$home/weekly sets" ]] || fail "the folder was not created"
"$cli" job add --restore --proname 每月回存工作 --types 每月回存 --dy 月底 --hr 23 --mn 55 \
    --dbname demo --path "$home/weekly sets" >/dev/null

show=$("$cli" job show 1)
for line in PRONAME=每週備份工作 TYPES=每週備份 BTYPES=1 "DBDESC=在每週的星期三 下午13:05 備份" \
    WEEK=三 HR=13 MN=05 RECVOID=永久 AUTODIR=False DOINDEX=False COMPRESS=True COMP1=True \
    SQLBCP_N=True AUTOSHUT=True USERNAME=backup PASSWORD=***** TM=13:05:00; do
    grep -qxF "$line" <<<"$show" || fail "job 1 lacks $line: $show"
done
show=$("$cli" job show 2)
for line in TPS=2 PRONAME=每月回存工作 TYPES=每月回存 BTYPES=2 DY=月底 "DBDESC=在每月的月底日 下午23:55 回存"; do
    grep -qxF "$line" <<<"$show" || fail "job 2 lacks $line: $show"
done
if grep -q "pa ss;word" "$home/data/Corvane/BackUpWork.Cds"; then fail "password in clear"; fi

[[ $("$cli" job list | wc -l) -eq 3 ]] || fail "list: $("$cli" job list)"

if "$cli" job add --dbname demo --path "$home/x" --mn 07 2>"$home/err"; then fail "MN 07 taken"; fi
grep -q 'MN: "07" is not one of: 00, 05' "$home/err" || fail "unclear error: $(cat "$home/err")"
if "$cli" job add --dbname demo --path "$home/x" --username u </dev/null 2>"$home/err"; then
    fail "a user without a password source was taken"
fi
if "$cli" job add --path "$home/x" 2>"$home/err"; then fail "a job without DBNAME was taken"; fi
grep -q "must have a value" "$home/err" || fail "unclear error: $(cat "$home/err")"
# Values longer than their fields are refused by name and limit, never cut.
long_path="$home$(printf '/dddddddddd%.0s' {1..100})"
long_alias=$(printf 'a%.0s' {1..140})
for args in "--dbname demo --path $long_path|PATH holds at most 1024 characters; this one has ${#long_path}" \
    "--dbname $long_alias --path $home/x|DBNAME holds at most 128 characters; this one has 140"; do
    # shellcheck disable=SC2086
    if "$cli" job add ${args%%|*} 2>"$home/err" </dev/null; then fail "taken: ${args%%|*}"; fi
    grep -qF "${args#*|}" "$home/err" || fail "unclear error: $(cat "$home/err")"
done
[[ $("$cli" job list | wc -l) -eq 3 ]] || fail "a refused job was stored: $("$cli" job list)"
[[ ! -e "$home/dddddddddd" ]] || fail "a folder of the refused path was made"

# A job whose database cannot be reached fails, in the log and in LASTBACK.
if "$cli" job run 1 2>/dev/null; then fail "job run reported success"; fi
"$cli" log | grep -q "demo 未完成" || fail "the failed run is not in the log"
"$cli" job show 1 | grep -q "^LASTBACK=未完成 " || fail "LASTBACK of a failed run"

# A real backup of a SQLite database: the set folder is printed, complete.
sqlite3 "$home/shop.db" "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);
    INSERT INTO items VALUES (1, 'tea'), (2, NULL);"
printf '[shop]\nDRIVER=SQLITE\nPATH=%s\n' "$home/shop.db" >"$home/data/Corvane/aliases.ini"
row=$("$cli" job add --dbname shop --path "$home/sets" --recvoid 3天)
set_folder=$("$cli" job run "$row" 2>"$home/run.err") || fail "backup failed: $(cat "$home/run.err")"
[[ -f "$set_folder/items.cds" && -f "$set_folder/shop_Info.Ini" ]] || fail "incomplete set $set_folder"
grep -q "items (1/1)" "$home/run.err" || fail "no progress line"
"$cli" job show "$row" | grep -q "^LASTBACK=備份完成 " || fail "LASTBACK of a good run"
"$cli" log | grep -q "shop 備份完成 時間 " || fail "the good run is not in the log"
# Run without a scheduler, it is on record as a scheduled run is (monitoring
# reads the last good backup from there).
"$cli" status --json | grep -q "\"lastGoodSet\":\"${set_folder//\//\\/}\"" ||
    "$cli" status --json | grep -qF "\"lastGoodSet\":\"$set_folder\"" ||
    fail "the run is not on record: $("$cli" status --json)"

# A job keeps its ID when another is removed; its row moves up.
id3=$("$cli" job list | awk -F'\t' '$1 == 3 { print $NF }')
[[ $id3 =~ ^[0-9]{8}T[0-9]{6}\.[0-9]{6}$ ]] || fail "ID of job 3: '$id3'"
"$cli" job remove 1
[[ $("$cli" job list | wc -l) -eq 3 ]] || fail "remove"
# A job, alias or set that is not there: nothing to do, exit 5.
for c in "job remove 9" "job show 9" "job run 9" "job edit 9 --hr 05" "alias params nosuch" \
    "verify $home/no-such-set"; do
    status=0
    # shellcheck disable=SC2086
    "$cli" $c >/dev/null 2>&1 || status=$?
    [[ $status -eq 5 ]] || fail "\"$c\" exited $status, not 5"
done
"$cli" job show "$id3" | grep -qxF "ID=$id3" || fail "job $id3 by its ID"
"$cli" job show 2 | grep -qxF "ID=$id3" || fail "job $id3 is not row 2 now"
if "$cli" job show 20240101T000000.000000 2>"$home/err"; then fail "a job of an unknown ID"; fi
grep -q "no job with the ID" "$home/err" || fail "unclear error: $(cat "$home/err")"

# job edit: the options of job add on a job named by row or ID.
[[ $("$cli" job edit "$id3" --path "$home/other sets" --hr 06 --mn 30 --recvoid 7天) == 2 ]] ||
    fail "edit did not print the row"
show=$("$cli" job show 2)
for line in "PATH=$home/other sets" HR=06 MN=30 TM=06:30:00 RECVOID=7天 DBNAME=shop "ID=$id3"; do
    grep -qxF "$line" <<<"$show" || fail "edited job lacks $line: $show"
done
if "$cli" job edit 2 --mn 07 2>"$home/err"; then fail "MN 07 taken by edit"; fi
grep -q 'MN: "07" is not one of' "$home/err" || fail "unclear error: $(cat "$home/err")"
if "$cli" job edit 2 --restore 2>/dev/null; then fail "edit changed a job's kind"; fi
if "$cli" job edit 2 --dbname "" 2>"$home/err"; then fail "edit emptied DBNAME"; fi
grep -q "must have a value" "$home/err" || fail "unclear error: $(cat "$home/err")"
"$cli" job show 2 | grep -qxF "DBNAME=shop" || fail "a refused edit changed the job"

# English names for the choices, as --help lists them.
row=$("$cli" job add --type weekly --week sat --recvoid never --dbname shop --path "$home/sets")
show=$("$cli" job show "$row")
for line in PRONAME=每週備份工作 TYPES=每週備份 WEEK=六 RECVOID=永久; do
    grep -qxF "$line" <<<"$show" || fail "English values: job lacks $line: $show"
done
row=$("$cli" job add --restore --type monthly --dy end --dbname shop --path "$home/sets")
"$cli" job show "$row" | grep -qxF "DY=月底" || fail "--dy end"
"$cli" job edit "$row" --recvoid 3D >/dev/null
"$cli" job show "$row" | grep -qxF "RECVOID=3天" || fail "--recvoid 3D"
if "$cli" job add --restore --type at-start --dbname shop --path "$home/x" 2>"$home/err"; then
    fail "a restore job ran at start"
fi
grep -q "daily, weekly, monthly, immediate)" "$home/err" || fail "unclear error: $(cat "$home/err")"
# --json: one object a job; every command has its --help.
"$cli" job list --json | python3 -c '
import json, sys
rows = [json.loads(line) for line in sys.stdin]
assert [r["ROW"] for r in rows] == list(range(1, len(rows) + 1)), rows
assert rows[-1]["DY"] == "月底" and rows[-1]["PASSWORD"] in ("", "*****"), rows[-1]
' || fail "job list --json"
"$cli" job show "$row" --json | python3 -c 'import json, sys; assert json.load(sys.stdin)["ROW"] == '"$row" ||
    fail "job show --json"
for c in "job add" "job edit" "job list" "job show" "job remove" "job run" "job" backup restore \
    log daemon status stop verify "alias list" "alias params" "alias tables"; do
    # shellcheck disable=SC2086
    out=$("$cli" $c --help) || fail "$c --help failed"
    grep -q "^  ${c%% *}" <<<"$out" || fail "$c --help: $out"
done
# Options are parsed as data: --name=value too, and an unknown or valueless
# option is a usage error.
row_eq=$("$cli" job add --dbname=shop --path="$home/sets" --type=weekly --week=sat) ||
    fail "--name=value"
"$cli" job show "$row_eq" | grep -qx "WEEK=六" || fail "--week=sat was not taken"
# A relative folder is stored whole (a daemon or a later run has another
# working folder), and of two opposite flags the last one given wins.
(cd "$home" && "$cli" job edit "$row_eq" --path relsets --no-autodir --autodir) >/dev/null
"$cli" job show "$row_eq" | grep -qx "PATH=$home/relsets" || fail "a relative --path: $("$cli" job show "$row_eq" | grep PATH)"
"$cli" job show "$row_eq" | grep -qx "AUTODIR=True" || fail "the last of two flags did not win"
"$cli" job remove "$row_eq"
for bad in "job add --frobnicate" "job add --dbname" "job show" "job list extra" "status --all"; do
    # shellcheck disable=SC2086
    status=0
    "$cli" $bad >/dev/null 2>&1 || status=$?
    [[ $status -eq 2 ]] || fail "\"$bad\" exited $status, not 2"
done

# Twenty job add at once: each waits its turn, none is lost.
before=$("$cli" job list | wc -l)
pids=()
for i in $(seq 20); do
    "$cli" job add --dbname "many$i" --path "$home/sets" >/dev/null 2>"$home/add$i.err" &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || fail "a job add failed: $(cat "$home"/add*.err)"; done
[[ $("$cli" job list | wc -l) -eq $((before + 20)) ]] || fail "$("$cli" job list | wc -l) rows"
[[ $("$cli" job list | awk -F'\t' 'NR > 1 { print $NF }' | sort -u | wc -l) -eq $((before + 19)) ]] ||
    fail "two jobs share an ID"

# A damaged job table: said (on every command, in the log once), kept as it
# is, changed only with --accept-recovered; the table before its last change
# is beside it.
table="$home/data/Corvane/BackUpWork.Cds"
[[ -f $table.prev ]] || fail "no copy of the table before its last change"
size=$(stat -c %s "$table")
printf 'X' | dd of="$table" bs=1 seek=$((size / 2)) conv=notrunc status=none
cp "$table" "$home/damaged.copy"
"$cli" job list >/dev/null 2>"$home/err"
grep -q "is damaged" "$home/err" || fail "job list said nothing of the damage: $(cat "$home/err")"
"$cli" job list >/dev/null 2>&1
if "$cli" job add --dbname late --path "$home/sets" 2>"$home/err"; then fail "a damaged table was changed"; fi
grep -q -- "--accept-recovered" "$home/err" || fail "unclear refusal: $(cat "$home/err")"
cmp -s "$table" "$home/damaged.copy" || fail "the damaged table was written over"
[[ $(find "$home/data/Corvane" -name 'BackUpWork.Cds.damaged-*' | wc -l) -eq 1 ]] ||
    fail "not one copy of the damage: $(ls "$home/data/Corvane")"
[[ $("$cli" log | grep -c "BackUpWork.Cds is damaged") -eq 1 ]] || fail "the damage is not in the log once"
"$cli" job add --dbname late --path "$home/sets" --accept-recovered >/dev/null ||
    fail "--accept-recovered refused"
"$cli" job list 2>"$home/err" | grep -q "late" || fail "the accepted change is missing"
[[ ! -s $home/err ]] || fail "the table is still damaged: $(cat "$home/err")"
echo ok

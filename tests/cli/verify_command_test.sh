#!/usr/bin/env bash
# corvane-cli verify on sets that corvane-cli backup made of a real SQLite
# database: whole sets (loose and packed) pass; a damaged block, a missing
# table file, an archiver that is not there and a missing description each
# give their lines and status.
set -euo pipefail
cli="$1"
source "$(dirname "$0")/common.sh"
mkdir -p "$home/sets" "$home/packed"
sqlite3 "$home/shop.db" "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);
    INSERT INTO items VALUES (1, 'tea'), (2, NULL);
    CREATE TABLE empty (x INT);"
printf '[shop]\nDRIVER=SQLITE\nPATH=%s\n' "$home/shop.db" >"$home/data/Corvane/aliases.ini"

# Runs verify with the given arguments; sets rc, out (stdout) and err.
verify() {
    rc=0
    out=$("$cli" verify "$@" 2>"$home/err") || rc=$?
    err=$(cat "$home/err")
}
# expect STATUS OUTPUT: the last verify's status and its whole standard output.
expect() {
    [[ $rc == "$1" ]] || fail "status $rc, expected $1; out: $out; err: $err"
    [[ $out == "$2" ]] || fail "printed:"$'\n'"$out"$'\n'"expected:"$'\n'"$2"
}

for args in "" "one two" "--all"; do
    read -ra words <<<"$args"
    verify "${words[@]}"
    [[ $rc == 2 && $err == *"usage: corvane-cli verify SETFOLDER"* ]] ||
        fail "verify $args gave status $rc: $err"
done

set=$("$cli" backup shop "$home/sets" --autodir --indexes 2>/dev/null) || fail "backup failed"
packed=$("$cli" backup shop "$home/packed" --autodir --one-archive 2>/dev/null) ||
    fail "packed backup failed"
verify "$set"
expect 0 "shop: 2 tables, 2 rows, set complete"
verify "$packed"
expect 0 "shop: 2 tables, 2 rows, set complete"
[[ -z $(ls -A "$home/tmp") ]] || fail "verify left files in TMPDIR: $(ls -A "$home/tmp")"
# A file the set's manifest does not list is named, and not counted.
cp "$set/items.cds" "$set/items_VX001.cds"
verify "$set"
expect 0 "items_VX001.cds: not one of the set's files (its manifest does not list it), ignored
shop: 2 tables, 2 rows, set complete"
rm "$set/items_VX001.cds"

# The settings' archiver is the one used.
printf '[SYSTEM]\nRar 執行檔路徑=%s\n' "$home/no-such-rar" >"$home/data/Corvane/Corvane.ini"
verify "$packed"
[[ $rc == 1 && $out == "shop.rar: cannot unpack "*"no-such-rar"* ]] ||
    fail "a missing archiver gave status $rc: $out"
[[ $out == *$'\n'"shop: 0 tables, 0 rows, 2 problems" ]] || fail "summary: $out"
rm "$home/data/Corvane/Corvane.ini"

# A byte of the last block of items.cds flipped (the footer is 44 bytes).
python3 - "$set/items.cds" <<'EOF'
import os, sys
with open(sys.argv[1], "r+b") as f:
    f.seek(os.path.getsize(sys.argv[1]) - 45)
    b = f.read(1)
    f.seek(-1, 1)
    f.write(bytes([b[0] ^ 0x40]))
EOF
verify "$set"
expect 1 "items.cds: block 1 is damaged (checksum mismatch)
shop: 2 tables, 0 rows, 1 problem"

rm "$set/empty.cds"
verify "$set"
expect 1 "items.cds: block 1 is damaged (checksum mismatch)
empty.cds: listed in the manifest, but missing
shop_Info.Ini: FILES says 2 tables, the set holds 1
shop: 1 table, 0 rows, 3 problems"

# A folder without its description holds no set: nothing to check, status 5.
rm "$set/shop_Info.Ini"
verify "$set"
[[ $rc == 5 && -z $out && $err == *"no backup set in $set"* ]] ||
    fail "no description gave status $rc: $out $err"
echo ok

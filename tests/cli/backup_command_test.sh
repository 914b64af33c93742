#!/usr/bin/env bash
# corvane-cli backup on a real SQLite database: the set folder printed, the
# one-file archive; then a full disk, SIGTERM and SIGKILL in the middle of a
# run each leave no description file, say why where the process lived, and
# leave the older complete set as it was. With a second argument postgresql
# or mariadb: a whole database of that test server instead.
#   backup_command_test.sh CLI [sqlite|postgresql|mariadb]
set -euo pipefail
cli="$1"
home=$(mktemp -d)
mnt=""
cleanup() {
    if [[ -n $mnt ]]; then umount "$mnt" 2>/dev/null || true; fi
    rm -rf "$home"
}
trap cleanup EXIT
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" HOME="$home"
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$home/data/Corvane" "$home/sets"
sqlite3 "$home/shop.db" "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);
    INSERT INTO items VALUES (1, 'tea'), (2, NULL);
    CREATE TABLE big (id INTEGER PRIMARY KEY, pad TEXT);"
printf '[shop]\nDRIVER=SQLITE\nPATH=%s\n' "$home/shop.db" >"$home/data/Corvane/aliases.ini"

rc=0; "$cli" backup shop 2>/dev/null || rc=$?
[[ $rc == 2 ]] || fail "a backup without a folder gave status $rc"
for jobs in 0 two 65 -1; do
    rc=0; "$cli" backup shop "$home/sets" --jobs "$jobs" 2>/dev/null || rc=$?
    [[ $rc == 2 ]] || fail "--jobs $jobs gave status $rc"
done

set=$("$cli" backup shop "$home/sets" --autodir --indexes 2>"$home/err") ||
    fail "backup failed: $(cat "$home/err")"
[[ $set == "$home/sets/shop_"*/ ]] || fail "printed $set"
for f in items.cds items.Idx big.cds shop_Info.Ini; do
    [[ -f $set/$f ]] || fail "the set lacks $f"
done
"$cli" log | grep -q "shop 備份完成 時間 " || fail "the good run is not in the log"

# The servers' whole test database, with credentials from a file.
runs_db=${CORVANE_TEST_RUNS_DATABASE:-}
server_backup() {  # ALIAS DRIVER HOST PORT USER PASSWORD
    printf '[%s]\nDRIVER=%s\nSERVER NAME=%s\nPORT=%s\nDATABASE NAME=%s\n' "$1" "$2" "$3" "$4" \
        "$runs_db" >>"$home/data/Corvane/aliases.ini"
    printf '%s\n' "$6" >"$home/pw"
    local out
    out=$("$cli" backup "$1" "$home/sets" --autodir --indexes --jobs 2 --user "$5" \
        --password-file "$home/pw" 2>"$home/err") || fail "$1: backup failed: $(cat "$home/err")"
    # Two readers, not fewer with a warning.
    if "$cli" log | grep -qE "read by|readers asked"; then
        fail "$1: fewer readers: $("$cli" log | tail -3)"
    fi
    [[ -f $out/cli_items.cds && -f $out/cli_items.Idx && -f $out/${1}_Info.Ini ]] ||
        fail "$1: incomplete set: $(ls "$out")"
    if grep -rqF "$6" "$home/err" "$home/data/Corvane/BackUpLog.Cds"; then fail "$1: password shown"; fi
    rm -rf "$out"
}
# The server parts are tests of their own (second argument postgresql or
# mariadb); without their server they skip (status 77), never pass.
case ${2:-sqlite} in
    postgresql)
        [[ -n ${CORVANE_TEST_PG_HOST:-} && -n $runs_db ]] ||
            { echo "no PostgreSQL test server (CORVANE_TEST_PG_HOST not set)"; exit 77; }
        PGOPTIONS='-c client_min_messages=warning' PGPASSWORD=$CORVANE_TEST_PG_PASSWORD psql -q \
            -h "$CORVANE_TEST_PG_HOST" -p "$CORVANE_TEST_PG_PORT" -U "$CORVANE_TEST_PG_USER" \
            -d "$runs_db" -v ON_ERROR_STOP=1 -c "DROP TABLE IF EXISTS cli_items" \
            -c "CREATE TABLE cli_items (id int PRIMARY KEY, name text)" \
            -c "INSERT INTO cli_items VALUES (1, 'tea')"
        server_backup pgshop POSTGRESQL "$CORVANE_TEST_PG_HOST" "$CORVANE_TEST_PG_PORT" \
            "$CORVANE_TEST_PG_USER" "$CORVANE_TEST_PG_PASSWORD"
        exit 0
        ;;
    mariadb)
        [[ -n ${CORVANE_TEST_MYSQL_HOST:-} && -n $runs_db ]] ||
            { echo "no MariaDB test server (CORVANE_TEST_MYSQL_HOST not set)"; exit 77; }
        MYSQL_PWD=$CORVANE_TEST_MYSQL_PASSWORD mariadb --no-defaults -h "$CORVANE_TEST_MYSQL_HOST" \
            -P "$CORVANE_TEST_MYSQL_PORT" -u "$CORVANE_TEST_MYSQL_USER" "$runs_db" \
            -e "DROP TABLE IF EXISTS cli_items; CREATE TABLE cli_items (id int PRIMARY KEY, name text);
                INSERT INTO cli_items VALUES (1, 'tea');"
        server_backup myshop MYSQL "$CORVANE_TEST_MYSQL_HOST" "$CORVANE_TEST_MYSQL_PORT" \
            "$CORVANE_TEST_MYSQL_USER" "$CORVANE_TEST_MYSQL_PASSWORD"
        exit 0
        ;;
    sqlite) ;;
    *) fail "unknown part ${2}" ;;
esac

# This set plays the older complete set of the failures below.
old="$home/sets/shop_240101_0000"
mv "$set" "$old"
fingerprint() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
before=$(fingerprint "$old")

set=$("$cli" backup shop "$home/sets" --autodir --one-archive 2>"$home/err") ||
    fail "backup with an archive failed: $(cat "$home/err")"
[[ $(ls "$set") == $'shop.manifest\nshop.rar\nshop_Info.Ini' ]] || fail "archived set holds: $(ls "$set")"
rm -rf "$set"

sqlite3 "$home/shop.db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000000)
    INSERT INTO big SELECT i, printf('%.80d', i) FROM n;"

no_new_description() {
    local found
    found=$(find "$home/sets" -name shop_Info.Ini ! -path "$old/*")
    [[ -z $found ]] || fail "$1 left a description file: $found"
    [[ $(fingerprint "$old") == "$before" ]] || fail "$1 changed the older set"
}

# A full disk: a 2 MiB tmpfs (root only).
mnt="$home/small"
mkdir -p "$mnt"
if mount -t tmpfs -o size=2m tmpfs "$mnt" 2>/dev/null; then
    cp -a "$old" "$mnt/"
    rc=0; "$cli" backup shop "$mnt" --autodir >/dev/null 2>"$home/err" || rc=$?
    [[ $rc == 1 ]] || fail "a full disk gave status $rc"
    grep -q "No space left on device" "$home/err" || fail "unclear error: $(cat "$home/err")"
    [[ -z $(find "$mnt" -name shop_Info.Ini ! -path "$mnt/shop_240101_0000/*") ]] ||
        fail "the full disk left a description file"
    [[ -z $(find "$mnt" -name '.*tmp*') ]] || fail "temporary files left: $(find "$mnt" -name '.*tmp*')"
    [[ $(fingerprint "$mnt/shop_240101_0000") == "$before" ]] || fail "the full disk changed the older set"
    "$cli" log | tail -1 | grep -q "shop 未完成" || fail "the full disk is not in the log"
    umount "$mnt"
else
    echo "skip: full disk (cannot mount a small tmpfs here)"
fi
mnt=""

# Starts a backup of the big table and, once its file is being written,
# sends the signal. Prints the command's exit status.
signal_mid_run() {
    "$cli" backup shop "$home/sets" --autodir >/dev/null 2>"$home/err" &
    local pid=$! i
    for i in $(seq 200); do
        [[ -n $(find "$home/sets" -path '*/.corvane-staging/big.cds' 2>/dev/null) ]] && break
        sleep 0.05
    done
    kill "-$1" "$pid"
    local status=0
    wait "$pid" || status=$?
    echo "$status"
}

rc=$(signal_mid_run TERM)
[[ $rc == 1 ]] || fail "SIGTERM gave status $rc"
grep -q "stopped" "$home/err" || fail "SIGTERM: unclear error: $(cat "$home/err")"
"$cli" log | tail -1 | grep -q "shop 未完成" || fail "the stopped run is not in the log"
no_new_description SIGTERM

rc=$(signal_mid_run KILL)
[[ $rc == 137 ]] || fail "SIGKILL gave status $rc"
no_new_description SIGKILL
"$cli" log | tail -1 | grep -q "shop 開始備份" || fail "the killed run's start is not the last entry"
echo ok

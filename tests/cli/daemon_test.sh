#!/usr/bin/env bash
# corvane-cli daemon with the real clock: at-start jobs due one minute after
# the daemon starts are dispatched in that minute: one whose database does
# not exist fails and says so, the others back up SQLite (and, with a second
# argument postgresql or mariadb, that test server's database too) into
# complete sets; a second scheduler and job changes are refused while it
# works, and a job added meanwhile goes through it; SIGTERM ends it cleanly. Without the server named, the run skips
# (status 77), never passes.
#   daemon_test.sh CLI [sqlite|postgresql|mariadb]
set -euo pipefail
cli="$1"
part=${2:-sqlite}
runs_db=${CORVANE_TEST_RUNS_DATABASE:-}
case $part in
    sqlite) ;;
    postgresql)
        [[ -n ${CORVANE_TEST_PG_HOST:-} && -n $runs_db ]] ||
            { echo "no PostgreSQL test server (CORVANE_TEST_PG_HOST not set)"; exit 77; } ;;
    mariadb)
        [[ -n ${CORVANE_TEST_MYSQL_HOST:-} && -n $runs_db ]] ||
            { echo "no MariaDB test server (CORVANE_TEST_MYSQL_HOST not set)"; exit 77; } ;;
    *) echo "unknown part $part" >&2; exit 2 ;;
esac
home=$(mktemp -d)
daemon=
cleanup() {
    [[ -n "$daemon" ]] && kill -KILL "$daemon" 2>/dev/null || true
    rm -rf "$home"
}
trap cleanup EXIT
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" HOME="$home"
fail() { echo "FAIL: $*" >&2; cat "$home/daemon.err" >&2 || true; exit 1; }

"$cli" job add --proname 啟動備份工作 --bmn 1 --dbname demo --path "$home/sets" >/dev/null

# Databases with one table each, and their jobs.
mkdir -p "$home/data/Corvane"
sqlite3 "$home/shop.db" "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);
    INSERT INTO items VALUES (1, 'tea');"
printf '[shop]\nDRIVER=SQLITE\nPATH=%s\n' "$home/shop.db" >"$home/data/Corvane/aliases.ini"
"$cli" job add --proname 啟動備份工作 --bmn 1 --dbname shop --path "$home/sets" >/dev/null
aliases=(shop)
if [[ $part == postgresql ]]; then
    PGOPTIONS='-c client_min_messages=warning' PGPASSWORD=$CORVANE_TEST_PG_PASSWORD psql -q -h "$CORVANE_TEST_PG_HOST" -p "$CORVANE_TEST_PG_PORT" \
        -U "$CORVANE_TEST_PG_USER" -d "$runs_db" -v ON_ERROR_STOP=1 \
        -c "DROP TABLE IF EXISTS daemon_items" -c "CREATE TABLE daemon_items (id int PRIMARY KEY)" \
        -c "INSERT INTO daemon_items VALUES (1), (2)"
    printf '[pgshop]\nDRIVER=POSTGRESQL\nSERVER NAME=%s\nPORT=%s\nDATABASE NAME=%s\n' \
        "$CORVANE_TEST_PG_HOST" "$CORVANE_TEST_PG_PORT" "$runs_db" >>"$home/data/Corvane/aliases.ini"
    printf '%s\n' "$CORVANE_TEST_PG_PASSWORD" >"$home/pgpw"
    "$cli" job add --proname 啟動備份工作 --bmn 1 --dbname pgshop --path "$home/sets" --username "$CORVANE_TEST_PG_USER" \
        --password-file "$home/pgpw" >/dev/null
    aliases+=(pgshop)
fi
if [[ $part == mariadb ]]; then
    MYSQL_PWD=$CORVANE_TEST_MYSQL_PASSWORD mariadb --no-defaults -h "$CORVANE_TEST_MYSQL_HOST" \
        -P "$CORVANE_TEST_MYSQL_PORT" -u "$CORVANE_TEST_MYSQL_USER" "$runs_db" \
        -e "DROP TABLE IF EXISTS daemon_items; CREATE TABLE daemon_items (id int PRIMARY KEY);
            INSERT INTO daemon_items VALUES (1), (2);"
    printf '[myshop]\nDRIVER=MYSQL\nSERVER NAME=%s\nPORT=%s\nDATABASE NAME=%s\n' \
        "$CORVANE_TEST_MYSQL_HOST" "$CORVANE_TEST_MYSQL_PORT" "$runs_db" >>"$home/data/Corvane/aliases.ini"
    printf '%s\n' "$CORVANE_TEST_MYSQL_PASSWORD" >"$home/mypw"
    "$cli" job add --proname 啟動備份工作 --bmn 1 --dbname myshop --path "$home/sets" --username "$CORVANE_TEST_MYSQL_USER" \
        --password-file "$home/mypw" >/dev/null
    aliases+=(myshop)
fi
jobs=$((${#aliases[@]} + 1))

"$cli" daemon 2>"$home/daemon.err" &
daemon=$!
for _ in $(seq 50); do grep -q "working on" "$home/daemon.err" && break; sleep 0.1; done
grep -q "with $jobs jobs" "$home/daemon.err" || fail "the daemon did not load the jobs"

if "$cli" daemon 2>"$home/second.err"; then fail "a second daemon ran"; fi
grep -q "already working on" "$home/second.err" || fail "no clear refusal: $(cat "$home/second.err")"
"$cli" job add --type immediate --dbname demo --path "$home/sets" >/dev/null 2>"$home/add.err" ||
    fail "job add through the daemon: $(cat "$home/add.err")"
jobs=$((jobs + 1))

# Loaded at hh:mm:ss, the job falls due at hh:mm+1; allow the scan window and a dispatch tick.
last=${aliases[-1]}
for _ in $(seq 150); do
    grep -q "demo 未完成" "$home/daemon.err" && grep -q "$last 備份完成" "$home/daemon.err" && break
    sleep 1
done
grep -q "demo 開始備份" "$home/daemon.err" || fail "the job was not run in its minute"
[[ $(grep -c "demo 開始備份" "$home/daemon.err") -eq 1 ]] || fail "the job ran more than once"
for alias in "${aliases[@]}"; do
    grep -q "$alias 備份完成" "$home/daemon.err" || fail "$alias was not backed up"
    set_folder=$(find "$home/sets" -maxdepth 1 -name "${alias}_*")
    [[ -f $set_folder/${alias}_Info.Ini ]] || fail "$alias: no complete set in $set_folder"
    [[ -n $(find "$set_folder" -name '*items.cds') ]] || fail "$alias: no table file in $set_folder"
done

# SIGHUP reloads and the daemon goes on.
kill -HUP "$daemon"
for _ in $(seq 50); do grep -q "reloaded the settings and $jobs jobs" "$home/daemon.err" && break; sleep 0.1; done
grep -q "reloaded the settings and $jobs jobs" "$home/daemon.err" || fail "no reload on SIGHUP"
kill -0 "$daemon" || fail "SIGHUP ended the daemon"

kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM"
grep -q "stopping" "$home/daemon.err" || fail "no clean stop"
# The run's line is in the activity log too.
"$cli" log | grep -q "demo 未完成" || fail "the activity log lacks the run"
echo ok

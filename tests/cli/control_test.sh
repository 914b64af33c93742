#!/usr/bin/env bash
# The daemon's control channel with a real daemon process: job run, add,
# edit, remove, status and stop while a run is in progress (the run held
# inside its table by a lock on its SQLite database), two clients following
# runs at once, a client killed while it follows, a stopped run recorded as
# stopped with the table restored into keeping its old rows, SIGTERM during
# a run, and a control socket that is not the user's refused.
#   control_test.sh CLI
set -euo pipefail
cli="$1"
home=$(mktemp -d)
daemon=
holder=
listener=
cleanup() {
    [[ -n "$daemon" ]] && kill -KILL "$daemon" 2>/dev/null || true
    [[ -n "$listener" ]] && kill "$listener" 2>/dev/null || true
    [[ -n "$holder" ]] && kill "$holder" 2>/dev/null || true
    rm -rf "$home"
}
trap cleanup EXIT
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" HOME="$home" \
    XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp"
mkdir -p "$home/data/Corvane" "$home/tmp" "$home/run"
chmod 700 "$home/run"
fail() {
    echo "FAIL: $*" >&2
    echo "--- daemon:" >&2
    cat "$home/daemon.err" >&2 || true
    exit 1
}
status_json() { "$cli" status --json; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
    local tries=$(($1 * 10))
    shift
    for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
    return 1
}
running() { status_json | grep -q "\"run\":{"; }
idle() { status_json | grep -q '"run":null'; }
# Holds an exclusive lock on the database until release: a run reading it
# waits inside its first table. The lock's sqlite3 reads its commands from a
# pipe that this shell keeps open (fd 7, which the clients started meanwhile
# inherit: so it is told to quit rather than waiting for the pipe's end).
lock_db() {
    rm -f "$home/locked" "$home/lockpipe"
    mkfifo "$home/lockpipe"
    sqlite3 "$1" <"$home/lockpipe" &
    holder=$!
    exec 7>"$home/lockpipe"
    printf 'BEGIN EXCLUSIVE;\n.shell touch %s/locked\n' "$home" >&7
    wait_for 10 test -f "$home/locked" || fail "the database could not be locked"
}
release_db() {
    printf 'ROLLBACK;\n.quit\n' >&7
    exec 7>&-
    wait "$holder" 2>/dev/null || true
    holder=
}

sqlite3 "$home/shop.db" "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);
    INSERT INTO items VALUES (1, 'tea'), (2, 'rice');"
printf '[shop]\nDRIVER=SQLITE\nPATH=%s\n' "$home/shop.db" >"$home/data/Corvane/aliases.ini"
"$cli" job add --type daily --hr 03 --dbname shop --path "$home/sets" >/dev/null
"$cli" job add --type weekly --week sat --dbname shop --path "$home/sets" >/dev/null
first_id=$("$cli" job show 1 | sed -n 's/^ID=//p')

# Without a daemon, status says what the files say.
status_json | grep -q '"scheduler":{"running":false}' || fail "status without a scheduler: $(status_json)"
status=0
"$cli" stop 2>"$home/stop.err" || status=$?
[[ $status -eq 5 ]] || fail "stop without a scheduler exited $status, not 5"
grep -q "no scheduler is running" "$home/stop.err" || fail "stop: $(cat "$home/stop.err")"

# systemd's side of Type=notify: a datagram socket that logs what it hears.
notify=()
if command -v python3 >/dev/null; then
    python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a", buffering=1) as log:
    while True:
        log.write(s.recv(4096).decode() + "\n")
' "$home/notify.sock" "$home/notify.log" &
    listener=$!
    wait_for 10 test -S "$home/notify.sock" || fail "no notify socket"
    notify=(env NOTIFY_SOCKET="$home/notify.sock")
fi
notified() { [[ ${#notify[@]} -eq 0 ]] || grep -q "$1" "$home/notify.log"; }

"${notify[@]}" "$cli" daemon 2>"$home/daemon.err" &
daemon=$!
wait_for 10 grep -q "control socket" "$home/daemon.err" || fail "the daemon did not start"
status_json | grep -q '"running":true' || fail "status does not see the daemon: $(status_json)"
"$cli" status | grep -q "^scheduler: running" || fail "status text: $("$cli" status)"
wait_for 5 notified "READY=1" || fail "systemd was not told the daemon is ready"

# --- A run held in its table; the channel works meanwhile.
lock_db "$home/shop.db"
"$cli" job run 1 >"$home/a.out" 2>"$home/a.err" &
client_a=$!
wait_for 10 running || fail "job run did not start the run: $(status_json)"
status_json | grep -q "\"id\":\"$first_id\",\"kind\":\"backup\"" ||
    status_json | grep -q "\"alias\":\"shop\"" || fail "status does not name the run"
# A second client follows a job queued behind it; a third is killed while it waits.
"$cli" job run 2 >"$home/b.out" 2>"$home/b.err" &
client_b=$!
"$cli" job run 2 >/dev/null 2>&1 &
client_c=$!
# Asked for twice before it starts, job 2 is queued once and runs once for both.
wait_for 10 eval 'status_json | grep -q "\"queue\":\[{\"alias\":\"shop\",\"id\":\"[^\"]*\",\"row\":2}\]"' ||
    fail "the run asked for is not queued once: $(status_json)"
kill -KILL "$client_c"
wait "$client_c" 2>/dev/null || true
# Job changes while the run goes on.
row=$("$cli" job add --type immediate --dbname shop --path "$home/sets") ||
    fail "job add through the daemon"
[[ $row == 3 ]] || fail "job add printed $row"
"$cli" job edit 2 --hr 05 >/dev/null || fail "job edit through the daemon"
"$cli" job show 2 | grep -q "^HR=05" || fail "the edit is not in the table"
"$cli" job edit 2 --week someday 2>"$home/edit.err" && fail "a bad value was taken"
grep -q "sun" "$home/edit.err" || fail "the bad value's message: $(cat "$home/edit.err")"
"$cli" job remove 3 || fail "job remove through the daemon"
status=0
"$cli" job remove 9 2>/dev/null || status=$?
[[ $status -eq 5 ]] || fail "removing a job that is not there through the daemon exited $status"
[[ $("$cli" job list | grep -c '^[0-9]') -eq 2 ]] || fail "job list after the changes"
"$cli" status | grep -qx "queue: job 2 (shop)" || fail "status text: $("$cli" status)"
wait_for 5 notified "STATUS=running the backup of shop" || fail "systemd's status lacks the run"
# Stop: the run ends as stopped once its table is let go.
"$cli" stop 2>"$home/stop.err" || fail "stop"
grep -q "stops at its next check" "$home/stop.err" || fail "stop: $(cat "$home/stop.err")"
release_db
status=0
wait "$client_a" || status=$?
[[ $status -eq 1 ]] || fail "the stopped run's client exited $status"
grep -q "stopped" "$home/a.err" || fail "the client was not told the run stopped: $(cat "$home/a.err")"
# The queued job runs after it, and its client gets its set folder.
status=0
wait "$client_b" || status=$?
[[ $status -eq 0 ]] || fail "the queued run's client exited $status: $(cat "$home/b.err")"
set_folder=$(cat "$home/b.out")
[[ -f $set_folder/shop_Info.Ini ]] || fail "no set in \"$set_folder\""
wait_for 10 idle || fail "the runs did not end"
json=$(status_json)
grep -q "\"id\":\"$first_id\",\"kind\":\"backup\",\"lastBack\":\"[^\"]*\",\"lastEnded\":\"[^\"]*\",\"lastGood\":null,\"lastGoodSet\":null,\"lastResult\":\"stopped\"" <<<"$json" ||
    fail "job 1 is not recorded as stopped: $json"
grep -q '"lastResult":"ok"' <<<"$json" || fail "job 2 has no good run: $json"
grep -q "the backup was stopped" "$home/daemon.err" || fail "the log does not say stopped"
kill -0 "$daemon" || fail "the daemon is gone"

# --- A restore stopped in its table keeps the table's old rows.
"$cli" job add --restore --dbname shop --path "$set_folder" >/dev/null
sqlite3 "$home/shop.db" "INSERT INTO items VALUES (3, 'salt');"
lock_db "$home/shop.db"
"$cli" job run 3 >/dev/null 2>"$home/r.err" &
client_r=$!
wait_for 10 running || fail "the restore did not start"
"$cli" stop 2>/dev/null
release_db
wait "$client_r" && fail "the stopped restore succeeded"
[[ $(sqlite3 "$home/shop.db" "SELECT count(*) FROM items") -eq 3 ]] ||
    fail "the stopped restore changed the table"
wait_for 10 idle || fail "the restore did not end"

# --- SIGTERM during a run: the run stops, is recorded, the daemon ends.
lock_db "$home/shop.db"
"$cli" job run 2 >/dev/null 2>&1 &
wait_for 10 running || fail "the last run did not start"
kill -TERM "$daemon"
sleep 0.5
release_db
status=0
wait "$daemon" || status=$?
daemon=
[[ $status -eq 0 ]] || fail "the daemon exited $status after SIGTERM"
notified "STOPPING=1" || fail "systemd was not told the daemon stops"
[[ ! -e "$home/data/Corvane/scheduler.socket" ]] || fail "the socket's pointer was left"
grep -q '"result": "stopped"' "$home/data/Corvane/JobResults.json" || fail "SIGTERM's run not recorded"
# Without the daemon the commands work on the files again.
"$cli" job add --type immediate --dbname shop --path "$home/sets" >/dev/null || fail "job add on the files"

# --- A runtime folder that is not this user's: the daemon schedules all the
# same, without a control channel, and status says so.
if [[ $(id -u) -eq 0 ]]; then
    mkdir -p "$home/run2/corvane"
    chown nobody "$home/run2/corvane"
    XDG_RUNTIME_DIR="$home/run2" "$cli" daemon 2>"$home/daemon2.err" &
    daemon=$!
    wait_for 10 grep -q "working on" "$home/daemon2.err" || fail "no daemon without a channel"
    grep -q "no control channel" "$home/daemon2.err" || fail "$(cat "$home/daemon2.err")"
    kill -0 "$daemon" || fail "the daemon gave up without a control channel"
    "$cli" status | grep -q "without a control channel" || fail "status: $("$cli" status)"
    "$cli" job add --dbname shop --path "$home/sets" 2>"$home/add2.err" && fail "a job was added"
    grep -q "does not answer on its control channel" "$home/add2.err" ||
        fail "job add: $(cat "$home/add2.err")"
    kill -TERM "$daemon"
    wait "$daemon" || fail "the daemon without a channel did not end cleanly"
    daemon=
fi

# --- A control socket that is not this user's is never used.
if [[ $(id -u) -eq 0 ]] && command -v python3 >/dev/null; then
    mkdir -p "$home/other"
    python3 -c "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen()" \
        "$home/other/s.sock" &
    sleep 0.5
    chown -R nobody "$home/other"
    chmod 700 "$home/other"
    # While a scheduler holds the folder, a pointer to it is refused...
    "$cli" daemon 2>"$home/daemon3.err" &
    daemon=$!
    wait_for 10 grep -q "control socket" "$home/daemon3.err" || fail "no third daemon"
    echo "$home/other/s.sock" >"$home/data/Corvane/scheduler.socket"
    "$cli" status 2>"$home/foreign.err" && fail "a socket of another user was used"
    grep -q "not this user's" "$home/foreign.err" || fail "foreign socket: $(cat "$home/foreign.err")"
    kill -TERM "$daemon"
    wait "$daemon" || true
    daemon=
    # ...and without one it is a leftover: dropped, and the files are used.
    echo "$home/other/s.sock" >"$home/data/Corvane/scheduler.socket"
    "$cli" status >/dev/null || fail "a leftover pointer broke status"
    [[ ! -e "$home/data/Corvane/scheduler.socket" ]] || fail "the leftover pointer stayed"
    kill %% 2>/dev/null || true
fi
echo ok

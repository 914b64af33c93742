#!/usr/bin/env bash
# corvane-cli daemon with the real clock: an at-start job due one minute
# after the daemon starts is dispatched in that minute (its database does
# not exist, so the run fails and says so); a second scheduler
# and job changes are refused while it works; SIGTERM ends it cleanly.
set -euo pipefail
cli="$1"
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

"$cli" daemon 2>"$home/daemon.err" &
daemon=$!
for _ in $(seq 50); do grep -q "working on" "$home/daemon.err" && break; sleep 0.1; done
grep -q "with 1 jobs" "$home/daemon.err" || fail "the daemon did not load the job"

if "$cli" daemon 2>"$home/second.err"; then fail "a second daemon ran"; fi
grep -q "already working on" "$home/second.err" || fail "no clear refusal: $(cat "$home/second.err")"
if "$cli" job add --dbname demo --path "$home/sets" 2>"$home/add.err"; then
    fail "a job was added while the daemon works"
fi
grep -q "stop it" "$home/add.err" || fail "no clear refusal of job add"

# Loaded at hh:mm:ss, the job falls due at hh:mm+1; allow the scan window and a dispatch tick.
for _ in $(seq 150); do
    grep -q "demo 未完成" "$home/daemon.err" && break
    sleep 1
done
grep -q "demo 開始備份" "$home/daemon.err" || fail "the job was not run in its minute"
[[ $(grep -c "demo 開始備份" "$home/daemon.err") -eq 1 ]] || fail "the job ran more than once"

kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM"
grep -q "stopping" "$home/daemon.err" || fail "no clean stop"
# The run's line is in the activity log too.
"$cli" log | grep -q "demo 未完成" || fail "the activity log lacks the run"
echo ok

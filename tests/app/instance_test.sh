#!/usr/bin/env bash
# corvane as real processes: one instance per executable name; a second
# start with each first argument (none, "0", "/x", "/X", anything else) does
# what it says and leaves no second process; "/X" as the first start ends
# at once with the executable's path recorded; a copy under another name
# runs beside the first.
#   instance_test.sh CORVANE
set -euo pipefail
app="$1"
home=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
    rm -rf "$home"
}
trap cleanup EXIT
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" HOME="$home" \
    XDG_RUNTIME_DIR="$home/run" QT_QPA_PLATFORM=offscreen
mkdir -p -m 700 "$home/run"
fail() { echo "FAIL: $*" >&2; exit 1; }
alive() { kill -0 "$1" 2>/dev/null; }
gone() {  # gone PID: ended within 10 s
    for _ in $(seq 100); do alive "$1" || return 0; sleep 0.1; done
    return 1
}

# "/X" as the first start: ends before any window, the path recorded.
"$app" /X || fail "/X exited $?"
grep -q "^ExePath=$app$" "$home/config/Zelt/registry.ini" || fail "ExePath not recorded"

"$app" &
first=$!
pids+=("$first")
for _ in $(seq 100); do [[ -S $home/run/corvane/instance-corvane.sock ]] && break; sleep 0.1; done
[[ -S $home/run/corvane/instance-corvane.sock ]] || fail "the first instance does not listen"
for arg in "" 0 /Y shop; do
    status=0
    # shellcheck disable=SC2086
    timeout 10 "$app" $arg || status=$?
    [[ $status -eq 0 ]] || fail "second start \"$arg\" exited $status"
    alive "$first" || fail "second start \"$arg\" ended the first"
done
# (Each second start above ended by itself: one that stayed would have been
# stopped by timeout, status 124.)

# A copy under another name is an instance of its own.
cp "$app" "$home/corvane-copy"
"$home/corvane-copy" &
copy=$!
pids+=("$copy")
sleep 1
alive "$copy" || fail "the copy did not run beside the first"
"$home/corvane-copy" /x
gone "$copy" || fail "/x to the copy did not end it"
alive "$first" || fail "/x to the copy ended the first"

# From a shell without a display (ssh, a script) as well.
env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY "$app" /x || fail "/x without a display: exit $?"
gone "$first" || fail "/x did not end the first instance"
# The name is free again: a new first start stays.
"$app" &
again=$!
pids+=("$again")
sleep 1
alive "$again" || fail "a new first start did not stay"
# SIGTERM (the session ending) ends it as its quit button does: exit 0,
# the settings saved.
kill -TERM "$again"
status=0
wait "$again" || status=$?
[[ $status -eq 0 ]] || fail "SIGTERM: exit $status"
grep -q "^AutoHide=1" "$home/data/Corvane/Corvane.ini" || fail "SIGTERM: the settings were not saved"
"$app" &
again=$!
pids+=("$again")
sleep 1
"$app" /X
gone "$again" || fail "/X did not end it"
echo ok

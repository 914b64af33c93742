#!/usr/bin/env bash
# corvane on a desktop with a tray (Xvfb and trayer's panel): it starts
# hidden with its icon in the tray; a double click shows the window and
# another hides it; the icon's menu shows it ("顯示") and quits ("結束").
# Skipped (77) without xvfb-run, trayer or xdotool.
#   tray_test.sh CORVANE
set -euo pipefail
app="$1"
for tool in xvfb-run trayer xdotool; do
    command -v "$tool" >/dev/null || { echo "no $tool"; exit 77; }
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" HOME="$home" \
    XDG_RUNTIME_DIR="$home/run" app
mkdir -p -m 700 "$home/run"
unset QT_QPA_PLATFORM
timeout 120 xvfb-run -a -s "-screen 0 800x600x24" bash -c '
    set -euo pipefail
    fail() { echo "FAIL: $*" >&2; exit 1; }
    shown() { xdotool search --onlyvisible --name "^Corvane$" >/dev/null 2>&1; }
    until_() { for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done; return 1; }
    # A panel of 28 pixels at the bottom right: the icon sits at its right end.
    trayer --edge bottom --align right --widthtype pixel --width 120 \
        --heighttype pixel --height 28 --SetDockType true --transparent false &
    panel=$!
    sleep 1.5
    "$app" 2>/dev/null &
    pid=$!
    sleep 5
    kill -0 "$pid" || fail "the program did not stay"
    shown && fail "the window was shown at start (start minimised is on)"
    xdotool mousemove 786 586 click --repeat 2 --delay 80 1
    until_ shown || fail "a double click on the icon did not show the window"
    xdotool mousemove 786 586 click --repeat 2 --delay 80 1
    until_ eval "! shown" || fail "a second double click did not hide it"
    # The menu: its first entry shows the window, its second quits. (Each
    # try opens it again: a slow build may not have it up at the first.)
    menu() {  # menu Y: opens the icon menu and clicks the entry at height Y
        xdotool mousemove 786 586 click 3
        sleep 1.5
        xdotool mousemove 730 "$1" click 1
    }
    for _ in 1 2 3; do shown && break; menu 556; until_ shown || true; done
    shown || fail "顯示 did not show the window"
    for _ in 1 2 3; do kill -0 "$pid" 2>/dev/null || break; menu 577; sleep 2; done
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && fail "結束 did not end the program"
    kill "$panel"
    echo ok
'

#!/usr/bin/env bash
# Screenshots of the desktop program under Xvfb, one per page of the main
# window and one of the already-running notice, into docs/screenshots/.
# Needs xvfb, trayer, xdotool and imagemagick (scripts/install-deps.sh
# --screenshots) and a build (scripts/test.sh or cmake --build build).
#   scripts/screenshots.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
app="$build/bin/corvane"
cli="$build/bin/corvane-cli"
out="$root/docs/screenshots"
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home/run"
mkdir -p -m 700 "$home/run"
# The demo database and two jobs; the first has run once, so the log page
# and the status line have something to show.
mkdir -p -m 700 "$home/data/Corvane"
sqlite3 "$home/data/Corvane/demo.db" <"$root/dist/demo/demo.sql"
printf '[demo]\nDRIVER=SQLITE\nPATH=%s\n' "$home/data/Corvane/demo.db" >"$home/data/Corvane/aliases.ini"
"$cli" job add --type daily --hr 03 --dbname demo --path "$home/備份資料" >/dev/null
"$cli" job add --type weekly --week sat --hr 22 --dbname shop --path "$home/sets" >/dev/null
set_folder=$("$cli" job run 1)
"$cli" job add --restore --dbname demo --path "$set_folder" >/dev/null
export app out
xvfb-run -a -s "-screen 0 800x600x24" bash -c '
    set -e
    # A panel with a tray at the bottom right, as on a desktop.
    trayer --edge bottom --align right --widthtype pixel --width 120 \
        --heighttype pixel --height 28 --SetDockType true --transparent false & panel=$!
    sleep 1.5
    "$app" 0 & pid=$!
    sleep 3
    # The window is centred (542 x 349 on 800 x 600): its tabs are at these points.
    for page in jobs:165 settings:225 information:273 log:321; do
        xdotool mousemove "${page#*:}" 174 click 1
        sleep 0.5
        import -window root "$out/main-window-${page%%:*}.png"
    done
    "$app" && sleep 1.2   # a second start: the already-running notice
    import -window root "$out/already-running-notice.png"
    sleep 3
    xdotool mousemove 786 586 click 3   # the tray icon menu
    sleep 0.8
    import -window root "$out/tray-menu.png"
    xdotool key Escape
    kill "$pid" "$panel"
'
# The job pages, the editor for each type, the progress page and notice of
# a run, and the alias editor, driven from inside the program.
tour="$build/tests/app/screenshot_tour"
export tour demo_db="$home/data/Corvane/demo.db"
xvfb-run -a -s "-screen 0 800x600x24" bash -c '
    set -e
    trayer --edge bottom --align right --widthtype pixel --width 120 \
        --heighttype pixel --height 28 --SetDockType true --transparent false & panel=$!
    sleep 1.5
    QT_QPA_PLATFORM=xcb "$tour" "$out" "$demo_db"
    kill "$panel"
'
ls -la "$out"

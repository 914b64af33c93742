#!/usr/bin/env bash
# corvane-cli alias params: reads aliases.ini of the data folder, never shows
# a password, removes the stale lock files at start, fails on unknown aliases.
set -euo pipefail
cli="$1"
source "$(dirname "$0")/common.sh"
cat > "$XDG_DATA_HOME/Corvane/aliases.ini" <<'INI'
[Shop]
DRIVER=POSTGRESQL
SERVER NAME = db.example
DATABASE NAME=shop
PASSWORD=s3cret
INI
touch "$XDG_DATA_HOME/Corvane/PDOXUSRS.LCK" "$XDG_DATA_HOME/Corvane/PARADOX.LCK"

out=$("$cli" alias params shop)
expected=$'SERVER NAME=db.example\nDATABASE NAME=shop\nPASSWORD=********'
if [[ "$out" != "$expected" ]]; then
    echo "unexpected output:"; echo "$out"; exit 1
fi
if [[ -e "$XDG_DATA_HOME/Corvane/PDOXUSRS.LCK" || -e "$XDG_DATA_HOME/Corvane/PARADOX.LCK" ]]; then
    echo "stale lock files were not removed"; exit 1
fi
if "$cli" alias params nosuch 2>"$home/err"; then
    echo "an unknown alias must fail"; exit 1
fi
grep -q 'no alias named "nosuch"' "$home/err"
echo "alias params: ok"

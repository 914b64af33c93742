#!/usr/bin/env bash
# corvane-cli alias add / edit / remove: aliases.ini keeps its other lines,
# is written owner-only, and refusals exit as --help says (1 failed, 2 bad
# usage, 5 no such alias) without touching the file.
set -euo pipefail
cli="$1"
source "$(dirname "$0")/common.sh"
ini="$XDG_DATA_HOME/Corvane/aliases.ini"
cat >"$ini" <<'INI'
; kept by hand
[shop]
DRIVER=POSTGRESQL          ; or MYSQL
SERVER NAME=db.example.com
USER NAME=backup
INI
chmod 0644 "$ini"
sqlite3 "$home/lite.db" "CREATE TABLE t (a);"

# A relative --path is made absolute; the alias works at once.
(cd "$home" && "$cli" alias add lite --driver sqlite --path lite.db) || fail "alias add"
[[ $("$cli" alias tables LITE) == t ]] || fail "alias tables after add"
[[ $(stat -c %a "$ini") == 600 ]] || fail "mode $(stat -c %a "$ini")"

"$cli" alias edit shop --name store --port 5433 --server '' || fail "alias edit"
expected="; kept by hand
[store]
DRIVER=POSTGRESQL          ; or MYSQL
USER NAME=backup
PORT=5433

[lite]
DRIVER=SQLITE
PATH=$home/lite.db"
[[ $(cat "$ini") == "$expected" ]] || fail "after edit: $(cat "$ini")"

# status: arguments...
refusals=(
    "1:alias add LITE --driver mysql"
    "2:alias add x --driver oracle"
    "2:alias add x]y --driver mysql"
    "2:alias add x"
    "2:alias add x --driver mysql --port 99999"
    "2:alias edit store"
    "1:alias edit store --name lite"
    "5:alias edit nosuch --port 1"
    "2:alias remove"
    "5:alias remove nosuch"
)
before=$(cat "$ini")
for r in "${refusals[@]}"; do
    want=${r%%:*}
    set +e
    # shellcheck disable=SC2086
    "$cli" ${r#*:} 2>"$home/err"
    got=$?
    set -e
    [[ $got == "$want" ]] || fail "${r#*:}: exit $got, not $want ($(cat "$home/err"))"
    [[ -s "$home/err" ]] || fail "${r#*:}: no message"
done
[[ $(cat "$ini") == "$before" ]] || fail "a refusal changed the file: $(cat "$ini")"
grep -q 'no alias named "nosuch"' "$home/err" || fail "remove nosuch: $(cat "$home/err")"

"$cli" alias remove STORE || fail "alias remove"
[[ $("$cli" alias list | cut -f1) == lite ]] || fail "alias list: $("$cli" alias list)"
grep -q '^; kept by hand$' "$ini" || fail "the comment went: $(cat "$ini")"
echo "alias add/edit/remove: ok"

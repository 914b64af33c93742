#!/usr/bin/env bash
# The aliases.ini example of README.md, taken from it as it stands, reads as
# the comments on its lines say: `alias list` shows each alias's engine kind.
# Two more aliases show the other comment mark and a quoted value.
set -euo pipefail
cli="$1"
readme="$2"
source "$(dirname "$0")/common.sh"
ini="$home/data/Corvane/aliases.ini"

# The indented block that starts with "    [shop]".
awk '/^    \[shop\]$/ { on = 1 } on && !/^    / { exit } on { sub(/^    /, ""); print }' \
    "$readme" >"$ini"
grep -q '^DRIVER=POSTGRESQL *; or MYSQL, SQLITE$' "$ini" || fail "no example in README: $(cat "$ini")"
out=$("$cli" alias list)
[[ "$out" == $'shop\tPOSTGRESQL\t5 PostgreSQL' ]] || fail "alias list: $out"

{
    printf '[mine]\nDRIVER=MYSQL\t# the other comment mark\n'
    printf '[lite]\nDRIVER="SQLITE"   ; quoted, then a comment\n'
} >>"$ini"
out=$("$cli" alias list)
expected=$'lite\tSQLITE\t4 SqLite\nmine\tMYSQL\t3 MySql\nshop\tPOSTGRESQL\t5 PostgreSQL'
[[ "$out" == "$expected" ]] || fail "alias list: $out"
echo "README aliases: ok"

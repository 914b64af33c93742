#!/usr/bin/env bash
# corvane-cli alias list / alias tables on a real SQLite database: kinds from
# driver names, base tables only, clear errors for unknown aliases and
# unreadable password files.
set -euo pipefail
cli="$1"
source "$(dirname "$0")/common.sh"
sqlite3 "$home/shop.db" "CREATE TABLE orders (id INTEGER PRIMARY KEY); CREATE TABLE [odd name.x] (a);
                         CREATE VIEW v AS SELECT * FROM orders;"
cat > "$XDG_DATA_HOME/Corvane/aliases.ini" <<INI
[shop]
DRIVER=SQLITE
PATH=$home/shop.db
[Accounts]
DRIVER=MySQL ODBC 8.0 Driver
[legacy]
DRIVER=PARADOX
INI

out=$("$cli" alias list)
expected=$'Accounts\tMySQL ODBC 8.0 Driver\t3 MySql\nlegacy\tPARADOX\t0 Paradox\nshop\tSQLITE\t4 SqLite'
[[ "$out" == "$expected" ]] || { echo "alias list:"; echo "$out"; exit 1; }

out=$("$cli" alias tables shop)
[[ "$out" == $'"odd name.x"\norders' ]] || { echo "alias tables:"; echo "$out"; exit 1; }

if "$cli" alias tables nosuch 2>"$home/err"; then echo "unknown alias must fail"; exit 1; fi
grep -q 'nosuch' "$home/err" || { cat "$home/err"; exit 1; }
if "$cli" alias tables shop --user u --password-file "$home/missing" 2>"$home/err"; then
    echo "missing password file must fail"; exit 1
fi
grep -q 'cannot read' "$home/err"
echo "alias list/tables: ok"

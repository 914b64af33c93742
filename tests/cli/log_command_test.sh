#!/usr/bin/env bash
# corvane-cli log: whole messages, --since, --json (one object per line, any
# byte escaped); a run whose log lines cannot be written exits 4 and says why.
set -euo pipefail
cli="$1"
source "$(dirname "$0")/common.sh"

sqlite3 "$home/shop.db" "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);"
mkdir -p "$home/sets" "$home/sets2"
odd=$'odd "alias" \\ with\ttab and \x01 control and a name long enough to pass sixty characters'
printf '[shop]\nDRIVER=SQLITE\nPATH=%s\n' "$home/shop.db" >"$home/data/Corvane/aliases.ini"
"$cli" backup shop "$home/sets" >/dev/null 2>&1 || fail "backup failed"
if "$cli" backup "$odd" "$home/sets" >/dev/null 2>&1; then fail "a missing alias backed up"; fi

log=$("$cli" log)
grep -qF "$odd 開始備份" <<<"$log" || fail "the long line is cut: $log"
[[ $(grep -c . <<<"$log") -ge 4 ]] || fail "entries missing: $log"

# JSON Lines: every line an object whose message is the exact text.
"$cli" log --json >"$home/log.json"
ODD="$odd" python3 - "$home/log.json" <<'PY' || fail "bad JSON: $(cat "$home/log.json")"
import json, os, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
entries = [json.loads(l) for l in lines]
assert len(entries) >= 4, entries
assert all(set(e) == {"date", "message"} for e in entries), entries
assert any(e["message"] == os.environ["ODD"] + " 開始備份" for e in entries), entries
PY

[[ -z $("$cli" log --since 2999-01-01) ]] || fail "--since in the future shows entries"
[[ $("$cli" log --since 2000-01-01T00:00 | wc -l) -eq $(wc -l <<<"$log") ]] || fail "--since in the past"
if "$cli" log --since yesterday 2>"$home/err"; then fail "a bad date was taken"; fi
grep -q "YYYY-MM-DD" "$home/err" || fail "usage does not name the date forms: $(cat "$home/err")"

# A log that cannot be written: the backup is done, but not silently.
rm -f "$home/data/Corvane/BackUpLog.Cds"
mkdir "$home/data/Corvane/BackUpLog.Cds"
set +e
set_folder=$("$cli" backup shop "$home/sets2" 2>"$home/err")
rc=$?
set -e
[[ $rc -eq 4 ]] || fail "exit $rc, not 4: $(cat "$home/err")"
[[ -d $set_folder ]] || fail "the set folder is not printed"
grep -q "the activity log could not be written" "$home/err" || fail "no word: $(cat "$home/err")"

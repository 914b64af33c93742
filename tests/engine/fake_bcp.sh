#!/usr/bin/env bash
# Stands in for freebcp/bcp in the bulk-copy tests. Next to itself (the test
# copies it into a temporary folder under the name it wants) it records its
# arguments, NUL-separated, in "args", its whole command line as every local
# user sees it (/proc/$$/cmdline) in "cmdline", its standard input in
# "stdin" and $SQLCMDPASSWORD (or "unset") in "env-password".
# Then, for "out", it writes "rows of <table>\n" to the data file ($3).
# Files next to it change what it does:
#   exit-code  exit with this code after printing the arguments and input
#   no-data    write no data file
#   killed     end by SIGKILL
set -u
here=$(dirname "$0")
printf '%s\0' "$@" >"$here/args"
cat /proc/$$/cmdline >"$here/cmdline"
printf '%s' "${SQLCMDPASSWORD-unset}" >"$here/env-password"
cat >"$here/stdin"
[[ -f "$here/killed" ]] && kill -KILL $$
if [[ -f "$here/exit-code" ]]; then
    # A failing tool tends to echo what it was given; the caller must scrub it.
    echo "login failed: arguments $*; input $(cat "$here/stdin"); environment ${SQLCMDPASSWORD-}" >&2
    exit "$(cat "$here/exit-code")"
fi
if [[ "${2:-}" == out && ! -f "$here/no-data" ]]; then
    printf 'rows of %s\n' "$1" >"$3"
fi
echo "copied"

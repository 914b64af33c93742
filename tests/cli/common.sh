# Sourced by the command-line tests: a home of the test's own (removed when
# it ends) that holds Corvane's data, config and temporary folders, and
# fail, which ends the test with a message.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" HOME="$home" TMPDIR="$home/tmp"
mkdir -p "$home/data/Corvane" "$home/tmp"
fail() { echo "FAIL: $*" >&2; exit 1; }

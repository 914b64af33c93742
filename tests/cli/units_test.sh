#!/usr/bin/env bash
# The user and the system unit in dist/ pass systemd's own check, with
# ExecStart pointing at the built corvane-cli. Skipped (77) without
# systemd-analyze.
#   units_test.sh CLI DIST
set -euo pipefail
cli="$1"
dist="$2"
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze"; exit 77; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for unit in corvane.service corvane-system.service; do
    sed "s|/usr/local/bin/corvane-cli|$cli|" "$dist/$unit" >"$home/$unit"
    if ! systemd-analyze verify --man=no "$home/$unit" >"$home/verify.out" 2>&1; then
        echo "FAIL: $unit: $(cat "$home/verify.out")" >&2
        exit 1
    fi
    grep -q "^Type=notify" "$home/$unit" || { echo "FAIL: $unit is not Type=notify" >&2; exit 1; }
done
echo ok

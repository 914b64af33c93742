#!/usr/bin/env bash
# Installs every Debian package Corvane needs to build, test and run.
# Idempotent, and silent when everything is already there.
#   scripts/install-deps.sh           build, test and benchmark packages
#   scripts/install-deps.sh --fuzz    also clang and its fuzzer runtime
#   scripts/install-deps.sh --bench   also the standard tools the benchmarks compare with
set -euo pipefail

packages=(
    # toolchain
    g++ cmake ninja-build pkg-config git
    # libraries
    qt6-base-dev qt6-multimedia-dev libxxhash-dev libzstd-dev libsqlite3-dev libpq-dev libmariadb-dev unixodbc-dev libsodium-dev libarchive-dev libsystemd-dev
    # ODBC drivers: SQLite, PostgreSQL, SQL Server (FreeTDS), Access (mdbtools)
    unixodbc libsqliteodbc odbc-postgresql tdsodbc odbc-mdbtools mdbtools
    # database servers and their own tools, for the driver tests and benchmarks
    postgresql postgresql-client mariadb-server mariadb-client sqlite3
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # the control-channel test's notify and foreign sockets; systemd-analyze for the
    # units; desktop-file-validate for desktop entries
    python3 systemd desktop-file-utils
    # the window's Ming-style CJK face; a desktop with a tray for its tests
    fonts-arphic-uming xvfb trayer xdotool
)
case "${1:-}" in
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    --bench) packages+=(time zstd xxhash bc sysbench mydumper) ;;
    --screenshots) packages+=(imagemagick) ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { "${sudo[@]}" apt-get update -qq && \
       "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "install-deps: could not install ${missing[*]}" >&2
    exit 1
fi

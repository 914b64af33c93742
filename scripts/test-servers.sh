#!/usr/bin/env bash
# Starts (or stops) the MariaDB and PostgreSQL servers that the driver tests
# use: fresh data folders under $CORVANE_TEST_SERVERS (default
# /tmp/corvane-test-servers), loopback only, a random password per start.
#   scripts/test-servers.sh start   prints the environment for the tests
#   scripts/test-servers.sh stop
# Both servers refuse to run as root, so as root they run as their own
# system users (postgres, mysql).
set -euo pipefail

base=${CORVANE_TEST_SERVERS:-/tmp/corvane-test-servers}
pg_port=${CORVANE_TEST_PG_PORT:-55432}
my_port=${CORVANE_TEST_MYSQL_PORT:-53306}

as_user() {  # as_user USER COMMAND...
    local user=$1
    shift
    if [[ $(id -u) -eq 0 ]]; then
        runuser -u "$user" -- "$@"
    else
        "$@"
    fi
}

pg_bin() {
    ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1
}

stop() {
    if [[ -f "$base/pg/postmaster.pid" ]]; then
        as_user postgres "$(pg_bin)/pg_ctl" -D "$base/pg" -m fast -w stop >/dev/null 2>&1 || true
    fi
    if [[ -S "$base/mysqlrun/mysql.sock" ]]; then
        mariadb-admin --no-defaults --socket="$base/mysqlrun/mysql.sock" -uroot shutdown >/dev/null 2>&1 || true
    fi
    for _ in $(seq 50); do
        pgrep -f -- "--datadir=$base/mysql" >/dev/null || break
        sleep 0.2
    done
    rm -rf "$base"
}

start() {
    stop
    mkdir -p "$base"
    chmod 0755 "$base"
    local password
    password=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')

    # PostgreSQL
    mkdir -p "$base/pg" "$base/pgsock" "$base/pglog"
    [[ $(id -u) -eq 0 ]] && chown postgres: "$base/pg" "$base/pgsock" "$base/pglog"
    as_user postgres "$(pg_bin)/initdb" -D "$base/pg" -U postgres --auth-local=trust \
        --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$base/pg-init.log" 2>&1 ||
        { cat "$base/pg-init.log" >&2; exit 1; }
    as_user postgres "$(pg_bin)/pg_ctl" -D "$base/pg" -l "$base/pglog/pg.log" -w \
        -o "-p $pg_port -c listen_addresses=127.0.0.1 -k $base/pgsock -c fsync=off" start >/dev/null ||
        { cat "$base/pglog/pg.log" >&2; exit 1; }
    as_user postgres psql -q -h "$base/pgsock" -p "$pg_port" -U postgres -d postgres \
        -v ON_ERROR_STOP=1 >/dev/null <<SQL
CREATE ROLE corvane LOGIN PASSWORD '$password';
CREATE DATABASE corvane_test OWNER corvane;
CREATE DATABASE corvane_runs OWNER corvane;
SQL

    # MariaDB
    mkdir -p "$base/mysql" "$base/mysql-files" "$base/mysqlrun"
    [[ $(id -u) -eq 0 ]] && chown mysql: "$base/mysql" "$base/mysql-files" "$base/mysqlrun"
    chmod 0777 "$base/mysql-files"
    mariadb-install-db --no-defaults --datadir="$base/mysql" --user=mysql \
        --auth-root-authentication-method=socket --skip-test-db >"$base/mysql-init.log" 2>&1 ||
        { cat "$base/mysql-init.log" >&2; exit 1; }
    local mysqld_user=()
    [[ $(id -u) -eq 0 ]] && mysqld_user=(--user=mysql)
    mariadbd --no-defaults --datadir="$base/mysql" "${mysqld_user[@]}" \
        --socket="$base/mysqlrun/mysql.sock" --port="$my_port" --bind-address=127.0.0.1 \
        --pid-file="$base/mysqlrun/mysql.pid" --log-error="$base/mysqlrun/mysql.log" \
        --secure-file-priv="$base/mysql-files" --local-infile=1 \
        --innodb-flush-log-at-trx-commit=0 --skip-name-resolve </dev/null >/dev/null 2>&1 &
    for _ in $(seq 150); do
        mariadb-admin --no-defaults --socket="$base/mysqlrun/mysql.sock" -uroot ping >/dev/null 2>&1 && break
        sleep 0.2
    done
    mariadb --no-defaults --socket="$base/mysqlrun/mysql.sock" -uroot <<SQL ||
CREATE DATABASE corvane_test CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
CREATE USER 'corvane'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER 'corvane'@'localhost' IDENTIFIED BY '$password';
CREATE DATABASE corvane_runs CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
GRANT ALL ON corvane_test.* TO 'corvane'@'127.0.0.1', 'corvane'@'localhost';
GRANT ALL ON corvane_runs.* TO 'corvane'@'127.0.0.1', 'corvane'@'localhost';
GRANT FILE ON *.* TO 'corvane'@'127.0.0.1', 'corvane'@'localhost';
SQL
        { cat "$base/mysqlrun/mysql.log" >&2; exit 1; }

    cat >"$base/env" <<ENV
export CORVANE_TEST_PG_HOST=127.0.0.1
export CORVANE_TEST_PG_PORT=$pg_port
export CORVANE_TEST_PG_USER=corvane
export CORVANE_TEST_PG_PASSWORD=$password
export CORVANE_TEST_PG_DATABASE=corvane_test
export CORVANE_TEST_MYSQL_HOST=127.0.0.1
export CORVANE_TEST_MYSQL_PORT=$my_port
export CORVANE_TEST_MYSQL_USER=corvane
export CORVANE_TEST_MYSQL_PASSWORD=$password
export CORVANE_TEST_MYSQL_DATABASE=corvane_test
export CORVANE_TEST_MYSQL_FILES=$base/mysql-files
# A database of each server for tests that back up a whole database (the
# tests that use it hold the ctest resource lock "corvane_runs").
export CORVANE_TEST_RUNS_DATABASE=corvane_runs
ENV
    chmod 0644 "$base/env"
    cat "$base/env"
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac

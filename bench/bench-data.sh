# The benchmark data and servers shared by bench/run-backup-bench.sh and
# bench/run-restore-bench.sh (sourced by both, after bench/bench-common.sh):
# the test servers, then the generated databases with their size markers, so
# data one script kept (BENCH_KEEP=1) serves the other.
# shellcheck shell=bash disable=SC2016,SC2034,SC2154

needs_servers=0
[[ " $engines " == *" postgresql "* || " $engines " == *" mysql "* ]] && needs_servers=1
servers_alive() {
    [[ -f $servers/env ]] || return 1
    (
        source "$servers/env"
        pg_isready -q -h 127.0.0.1 -p "$CORVANE_TEST_PG_PORT" &&
            mariadb-admin --no-defaults -h 127.0.0.1 -P "$CORVANE_TEST_MYSQL_PORT" \
                -u "$CORVANE_TEST_MYSQL_USER" --password="$CORVANE_TEST_MYSQL_PASSWORD" \
                ping >/dev/null 2>&1
    )
}
if ((needs_servers)) && [[ -z ${CORVANE_TEST_PG_HOST:-} ]]; then
    if servers_alive; then
        # Running already (an earlier BENCH_KEEP=1 run, or someone's test
        # servers): used, and left running.
        log "using the test servers running in $servers"
    else
        scripts/test-servers.sh start >/dev/null
        if [[ $keep == 1 ]]; then
            log "test servers stay running for the next BENCH_KEEP=1 run (scripts/test-servers.sh stop ends them)"
        else
            trap 'scripts/test-servers.sh stop' EXIT
        fi
    fi
    set -a
    source "$servers/env"
    set +a
fi

as_user() {  # as_user USER COMMAND...: as root, the servers run as their own users
    local user=$1
    shift
    if [[ $(id -u) -eq 0 ]]; then runuser -u "$user" -- "$@"; else "$@"; fi
}
pg() {  # pg [DATABASE] psql-args...: as the test user
    PGPASSWORD=$CORVANE_TEST_PG_PASSWORD psql -q -X -h 127.0.0.1 -p "$CORVANE_TEST_PG_PORT" \
        -U "$CORVANE_TEST_PG_USER" -v ON_ERROR_STOP=1 "$@"
}
pg_admin() {  # the superuser through the test servers' socket, where there is one
    [[ -S $servers/pgsock/.s.PGSQL.$CORVANE_TEST_PG_PORT ]] || return 1
    as_user postgres psql -q -X -h "$servers/pgsock" -p "$CORVANE_TEST_PG_PORT" -U postgres \
        -d postgres -v ON_ERROR_STOP=1 "$@"
}
my() {
    MYSQL_PWD=$CORVANE_TEST_MYSQL_PASSWORD mariadb --no-defaults -h 127.0.0.1 \
        -P "$CORVANE_TEST_MYSQL_PORT" -u "$CORVANE_TEST_MYSQL_USER" "$@"
}
my_admin() {
    [[ -S $servers/mysqlrun/mysql.sock ]] || return 1
    mariadb --no-defaults --socket="$servers/mysqlrun/mysql.sock" -uroot "$@"
}

# --- data --------------------------------------------------------------------
# Each engine's data carries a marker of the sizes it was made with, set
# last: a database comment on the servers, a file beside the SQLite file.
pg_marker="corvane-bench scale=$pg_scale types=$type_rows"
my_marker="corvane-bench tables=$my_tables size=$my_table_size types=$type_rows"
lite_db=$work/data/bench.db
lite_marker="corvane-bench rows=$lite_rows types=$type_rows"

pg_generate() {
    local have
    have=$(pg -d postgres -Atc "SELECT shobj_description(oid, 'pg_database') FROM pg_database
        WHERE datname = '$bench_db'")
    if [[ $keep == 1 && $have == "$pg_marker" ]]; then
        log "postgresql: data already there ($pg_marker)"
        return
    fi
    log "postgresql: generating (pgbench -i -s $pg_scale, bench_types $type_rows rows)"
    if ! pg_admin -c "DROP DATABASE IF EXISTS $bench_db" -c "CREATE DATABASE $bench_db OWNER $CORVANE_TEST_PG_USER" \
        2>/dev/null; then
        pg -d postgres -c "DROP DATABASE IF EXISTS $bench_db" -c "CREATE DATABASE $bench_db" ||
            die "postgresql: cannot create $bench_db (needs the servers' socket or a user with CREATEDB)"
    fi
    PGPASSWORD=$CORVANE_TEST_PG_PASSWORD pgbench -i -q -s "$pg_scale" -h 127.0.0.1 \
        -p "$CORVANE_TEST_PG_PORT" -U "$CORVANE_TEST_PG_USER" "$bench_db" 2>&1 | tail -n 1
    pg -d "$bench_db" <<SQL
CREATE TABLE bench_types (id integer PRIMARY KEY, n_int integer, n_big bigint,
    n_num numeric(18,4), n_dbl double precision, s_text text, s_var varchar(64), b_bin bytea,
    d_date date, t_time time, ts_stamp timestamp, is_flag boolean);
INSERT INTO bench_types SELECT g,
    CASE WHEN g % 11 = 0 THEN NULL ELSE (g::bigint * 7919) % 2000000 - 1000000 END,
    CASE WHEN g % 13 = 0 THEN NULL ELSE g::bigint * 97000291 END,
    CASE WHEN g % 17 = 0 THEN NULL ELSE ((g::bigint * 37) % 100000000) / 10000.0 END,
    CASE WHEN g % 19 = 0 THEN NULL ELSE g / 7.0::double precision END,
    CASE WHEN g % 7 = 0 THEN NULL ELSE repeat(md5(g::text), 1 + g % 4) END,
    CASE WHEN g % 23 = 0 THEN NULL ELSE 'item ' || g || ' ' || left(md5((g * 3)::text), 10) END,
    CASE WHEN g % 29 = 0 THEN NULL ELSE decode(md5(g::text) || md5((g + 1)::text), 'hex') END,
    CASE WHEN g % 37 = 0 THEN NULL ELSE date '2000-01-01' + g % 10000 END,
    CASE WHEN g % 41 = 0 THEN NULL ELSE time '00:00' + (g % 86400) * interval '1 second' END,
    CASE WHEN g % 43 = 0 THEN NULL
        ELSE timestamp '2020-01-01' + g * interval '1.000123 second' END,
    CASE WHEN g % 31 = 0 THEN NULL ELSE g % 2 = 0 END
FROM generate_series(1, $type_rows) g;
VACUUM ANALYZE bench_types;
COMMENT ON DATABASE $bench_db IS '$pg_marker';
SQL
}

my_generate() {
    local have
    have=$(my -N -e "SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA
        WHERE SCHEMA_NAME = '$bench_db'")
    if [[ $keep == 1 && $have == "$my_marker" ]]; then
        log "mysql: data already there ($my_marker)"
        return
    fi
    log "mysql: generating (sysbench oltp_read_write $my_tables x $my_table_size, bench_types $type_rows rows)"
    # mydumper takes FLUSH TABLES WITH READ LOCK for its snapshot: RELOAD.
    if ! my_admin -e "DROP DATABASE IF EXISTS $bench_db;
        CREATE DATABASE $bench_db CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
        GRANT ALL ON $bench_db.* TO '$CORVANE_TEST_MYSQL_USER'@'127.0.0.1', '$CORVANE_TEST_MYSQL_USER'@'localhost';
        GRANT RELOAD ON *.* TO '$CORVANE_TEST_MYSQL_USER'@'127.0.0.1', '$CORVANE_TEST_MYSQL_USER'@'localhost'"; then
        my -e "DROP DATABASE IF EXISTS $bench_db; CREATE DATABASE $bench_db" ||
            die "mysql: cannot create $bench_db (needs the servers' socket or a user that may)"
    fi
    sysbench oltp_read_write --db-driver=mysql --mysql-host=127.0.0.1 \
        --mysql-port="$CORVANE_TEST_MYSQL_PORT" --mysql-user="$CORVANE_TEST_MYSQL_USER" \
        --mysql-password="$CORVANE_TEST_MYSQL_PASSWORD" --mysql-db="$bench_db" \
        --tables="$my_tables" --table-size="$my_table_size" --threads=2 prepare >"$work/data/sysbench.log"
    my "$bench_db" >/dev/null <<SQL
CREATE TABLE bench_types (id INT PRIMARY KEY, n_int INT, n_big BIGINT, n_num DECIMAL(18,4),
    n_dbl DOUBLE, s_text TEXT, s_var VARCHAR(64), b_bin BLOB, d_date DATE, t_time TIME,
    ts_stamp DATETIME(6), is_flag BOOLEAN) ENGINE=InnoDB;
INSERT INTO bench_types SELECT seq,
    IF(seq % 11 = 0, NULL, (seq * 7919) % 2000000 - 1000000),
    IF(seq % 13 = 0, NULL, seq * 97000291),
    IF(seq % 17 = 0, NULL, ((seq * 37) % 100000000) / 10000),
    IF(seq % 19 = 0, NULL, seq / 7e0),
    IF(seq % 7 = 0, NULL, REPEAT(MD5(seq), 1 + seq % 4)),
    IF(seq % 23 = 0, NULL, CONCAT('item ', seq, ' ', LEFT(MD5(seq * 3), 10))),
    IF(seq % 29 = 0, NULL, UNHEX(CONCAT(MD5(seq), MD5(seq + 1)))),
    IF(seq % 37 = 0, NULL, DATE '2000-01-01' + INTERVAL seq % 10000 DAY),
    IF(seq % 41 = 0, NULL, SEC_TO_TIME(seq % 86400)),
    IF(seq % 43 = 0, NULL, TIMESTAMP '2020-01-01 00:00:00' + INTERVAL seq * 1000123 MICROSECOND),
    IF(seq % 31 = 0, NULL, seq % 2 = 0)
FROM (SELECT CAST(seq AS SIGNED) AS seq FROM seq_1_to_$type_rows) s;
ANALYZE TABLE bench_types;
ALTER DATABASE $bench_db COMMENT '$my_marker';
SQL
}

lite_generate() {
    if [[ $keep == 1 && -f $lite_db && $(cat "$lite_db.ready" 2>/dev/null) == "$lite_marker" ]]; then
        log "sqlite: data already there ($lite_marker)"
        return
    fi
    log "sqlite: generating (bench_rows $lite_rows rows, bench_types $type_rows rows)"
    rm -f "$lite_db" "$lite_db.ready"
    sqlite3 "$lite_db" >/dev/null <<SQL
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
CREATE TABLE bench_rows (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, c TEXT NOT NULL,
    pad TEXT NOT NULL);
INSERT INTO bench_rows SELECT value, abs(random()) % $lite_rows, hex(randomblob(24)),
    'pad ' || (value % 1000) || ' ' || substr('abcdefghijklmnopqrstuvwxyz', 1 + value % 26)
FROM generate_series(1, $lite_rows);
CREATE INDEX bench_rows_k ON bench_rows (k);
CREATE TABLE bench_types (id INTEGER PRIMARY KEY, n_int INTEGER, n_big BIGINT,
    n_num NUMERIC(18,4), n_dbl DOUBLE, s_text TEXT, s_var VARCHAR(64), b_bin BLOB,
    d_date DATE, t_time TIME, ts_stamp TIMESTAMP, is_flag BOOLEAN);
INSERT INTO bench_types SELECT value,
    CASE WHEN value % 11 = 0 THEN NULL ELSE (value * 7919) % 2000000 - 1000000 END,
    CASE WHEN value % 13 = 0 THEN NULL ELSE value * 97000291 END,
    CASE WHEN value % 17 = 0 THEN NULL ELSE ((value * 37) % 100000000) / 10000.0 END,
    CASE WHEN value % 19 = 0 THEN NULL ELSE value / 7.0 END,
    CASE WHEN value % 7 = 0 THEN NULL ELSE hex(randomblob(16 * (1 + value % 4))) END,
    CASE WHEN value % 23 = 0 THEN NULL ELSE 'item ' || value || ' ' || hex(randomblob(5)) END,
    CASE WHEN value % 29 = 0 THEN NULL ELSE randomblob(32) END,
    CASE WHEN value % 37 = 0 THEN NULL ELSE date('2000-01-01', '+' || (value % 10000) || ' days') END,
    CASE WHEN value % 41 = 0 THEN NULL ELSE time(value % 86400, 'unixepoch') END,
    CASE WHEN value % 43 = 0 THEN NULL
        ELSE strftime('%Y-%m-%d %H:%M:%f', 1577836800 + value * 1.000123, 'unixepoch') END,
    CASE WHEN value % 31 = 0 THEN NULL ELSE value % 2 = 0 END
FROM generate_series(1, $type_rows);
ANALYZE;
SQL
    echo "$lite_marker" >"$lite_db.ready"
}

generate() {  # generate ENGINE: its data, unless a BENCH_KEEP=1 run left the same
    case $1 in
        postgresql) pg_generate ;;
        mysql) my_generate ;;
        sqlite) lite_generate ;;
        *) die "unknown engine $1 (sqlite, postgresql, mysql)" ;;
    esac
}

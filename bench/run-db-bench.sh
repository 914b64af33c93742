#!/usr/bin/env bash
# Saves a generated mixed table to a .cds file and loads it back, per engine,
# side by side with the engine's own dump and restore tools on the same
# table in the same run. Prints wall time and peak memory of each and the
# ratios ours / theirs.
#   bench/run-db-bench.sh [ROWS]      (default 5000000)
#   ENGINES="sqlite postgresql mysql" bench/run-db-bench.sh
# Starts its own test servers (scripts/test-servers.sh) and stops them after,
# unless the CORVANE_TEST_* variables already name running ones.
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-5000000}
engines=${ENGINES:-"sqlite postgresql mysql"}
bench=build/bench/corvane_db_transfer_bench
work=${BENCH_DIR:-/tmp/corvane-db-bench}

scripts/install-deps.sh --bench
cmake --build build --target corvane_db_transfer_bench >/dev/null
if [[ -z "${CORVANE_TEST_PG_HOST:-}" ]]; then
    scripts/test-servers.sh start >/dev/null
    trap 'scripts/test-servers.sh stop' EXIT
    set -a
    source "${CORVANE_TEST_SERVERS:-/tmp/corvane-test-servers}/env"
    set +a
fi
rm -rf "$work"
mkdir -p "$work"
chmod 0777 "$work"

# timed NAME COMMAND...: runs it, records "seconds peak_MiB" in $work/NAME.time
timed() {
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@"
    read -r s kib <"$work/$name.time"
    printf '  %-26s %8.2f s %8.1f MiB\n' "$name" "$s" "$(echo "$kib / 1024" | bc -l)"
}
seconds() { cut -d' ' -f1 "$work/$1.time"; }
ratio() { echo "scale=2; $(seconds "$1") / $(seconds "$2")" | bc -l; }

pg() { PGPASSWORD=$CORVANE_TEST_PG_PASSWORD psql -q -h 127.0.0.1 -p "$CORVANE_TEST_PG_PORT" \
    -U "$CORVANE_TEST_PG_USER" -d "$CORVANE_TEST_PG_DATABASE" -v ON_ERROR_STOP=1 "$@"; }
my() { MYSQL_PWD=$CORVANE_TEST_MYSQL_PASSWORD mariadb --no-defaults -h 127.0.0.1 \
    -P "$CORVANE_TEST_MYSQL_PORT" -u "$CORVANE_TEST_MYSQL_USER" "$CORVANE_TEST_MYSQL_DATABASE" "$@"; }

bench_postgresql() {
    local ddl="(id bigint PRIMARY KEY, qty integer, name varchar(40), price numeric(12,2),
        ratio double precision, day date, stamp timestamp(6), paid boolean, note text)"
    pg -c "DROP TABLE IF EXISTS bench_mixed, bench_load" -c "CREATE TABLE bench_mixed $ddl" \
        -c "CREATE TABLE bench_load $ddl"
    pg -c "INSERT INTO bench_mixed SELECT g, g % 1000, 'customer ' || (g*7919 % 100000) || ' of branch',
        ((g*37) % 100000) / 100.0, g * 0.25, date '2020-01-01' + (g % 3000)::int,
        timestamp '2023-11-14 22:13:20' + g * interval '1.000003 second', g % 2 = 1,
        CASE WHEN g % 4 = 0 THEN NULL ELSE repeat('n', (g % 97)::int) END
        FROM generate_series(1::bigint, $rows) g" -c "VACUUM ANALYZE bench_mixed"
    timed pg.ours.save "$bench" save POSTGRESQL bench_mixed "$work/pg.cds"
    timed pg.pg_dump.save env PGPASSWORD="$CORVANE_TEST_PG_PASSWORD" pg_dump -Fc -h 127.0.0.1 \
        -p "$CORVANE_TEST_PG_PORT" -U "$CORVANE_TEST_PG_USER" -t bench_mixed \
        -f "$work/pg.dump" "$CORVANE_TEST_PG_DATABASE"
    timed pg.ours.load "$bench" load POSTGRESQL bench_load "$work/pg.cds"
    pg -c "DROP TABLE bench_mixed"
    timed pg.pg_restore.load env PGPASSWORD="$CORVANE_TEST_PG_PASSWORD" pg_restore --no-owner \
        -h 127.0.0.1 -p "$CORVANE_TEST_PG_PORT" -U "$CORVANE_TEST_PG_USER" \
        -d "$CORVANE_TEST_PG_DATABASE" "$work/pg.dump"
    [[ $(pg -Atc "SELECT count(*) FROM bench_load") == "$rows" ]] || { echo "pg: load lost rows" >&2; exit 1; }
    pg -c "DROP TABLE bench_mixed, bench_load"
    echo "  postgresql: save $(ratio pg.ours.save pg.pg_dump.save)x of pg_dump -Fc," \
         "load $(ratio pg.ours.load pg.pg_restore.load)x of pg_restore"
}

bench_mysql() {
    local ddl="(id BIGINT PRIMARY KEY, qty INT, name VARCHAR(40), price DECIMAL(12,2),
        ratio DOUBLE, day DATE, stamp DATETIME(6), paid BOOLEAN, note TEXT) ENGINE=InnoDB"
    my -e "DROP TABLE IF EXISTS bench_mixed, bench_load; CREATE TABLE bench_mixed $ddl; CREATE TABLE bench_load $ddl;
        INSERT INTO bench_mixed SELECT seq, seq % 1000, CONCAT('customer ', seq*7919 % 100000, ' of branch'),
        (seq*37 % 100000) / 100, seq * 0.25, DATE '2020-01-01' + INTERVAL (seq % 3000) DAY,
        TIMESTAMP '2023-11-14 22:13:20' + INTERVAL seq * 1000003 MICROSECOND, seq % 2,
        IF(seq % 4 = 0, NULL, REPEAT('n', seq % 97)) FROM seq_1_to_$rows"
    timed my.ours.save "$bench" save MYSQL bench_mixed "$work/my.cds"
    timed my.mysqldump.save env MYSQL_PWD="$CORVANE_TEST_MYSQL_PASSWORD" mysqldump --no-defaults \
        -h 127.0.0.1 -P "$CORVANE_TEST_MYSQL_PORT" -u "$CORVANE_TEST_MYSQL_USER" \
        --single-transaction --quick --result-file="$work/my.sql" "$CORVANE_TEST_MYSQL_DATABASE" bench_mixed
    timed my.ours.load "$bench" load MYSQL bench_load "$work/my.cds"
    my -e "DROP TABLE bench_mixed"
    timed my.mysql.load sh -c "MYSQL_PWD='$CORVANE_TEST_MYSQL_PASSWORD' mariadb --no-defaults -h 127.0.0.1 \
        -P $CORVANE_TEST_MYSQL_PORT -u $CORVANE_TEST_MYSQL_USER $CORVANE_TEST_MYSQL_DATABASE < '$work/my.sql'"
    [[ $(my -N -e "SELECT count(*) FROM bench_load") == "$rows" ]] || { echo "mysql: load lost rows" >&2; exit 1; }
    my -e "DROP TABLE bench_mixed, bench_load"
    echo "  mysql: save $(ratio my.ours.save my.mysqldump.save)x of mysqldump --single-transaction --quick," \
         "load $(ratio my.ours.load my.mysql.load)x of mysql < dump"
}

bench_sqlite() {
    local db=$work/lite.db ddl="(id INTEGER PRIMARY KEY, qty INTEGER, name TEXT, price NUMERIC,
        ratio REAL, day TEXT, stamp TEXT, paid INTEGER, note TEXT)"
    sqlite3 "$db" "CREATE TABLE bench_mixed $ddl; CREATE TABLE bench_load $ddl;
        WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < $rows)
        INSERT INTO bench_mixed SELECT x, x % 1000, 'customer ' || (x*7919 % 100000) || ' of branch',
        (x*37 % 100000) / 100.0, x * 0.25, date('2020-01-01', '+' || (x % 3000) || ' days'),
        strftime('%Y-%m-%d %H:%M:%f', 1700000000 + x * 1.000003, 'unixepoch'), x % 2,
        CASE WHEN x % 4 = 0 THEN NULL ELSE substr(printf('%.*c', 96, 'n'), 1, x % 97) END FROM g;"
    export BENCH_SQLITE_PATH=$db
    timed lite.ours.save "$bench" save SQLITE bench_mixed "$work/lite.cds"
    timed lite.sqlite3.save sh -c "sqlite3 '$db' '.dump bench_mixed' > '$work/lite.sql'"
    timed lite.ours.load "$bench" load SQLITE bench_load "$work/lite.cds"
    timed lite.sqlite3.load sh -c "sqlite3 '$work/lite2.db' < '$work/lite.sql'"
    [[ $(sqlite3 "$db" "SELECT count(*) FROM bench_load") == "$rows" ]] || { echo "sqlite: load lost rows" >&2; exit 1; }
    echo "  sqlite: save $(ratio lite.ours.save lite.sqlite3.save)x of sqlite3 .dump," \
         "load $(ratio lite.ours.load lite.sqlite3.load)x of sqlite3 < dump"
}

echo "$rows rows, mixed types (bigint key, int, varchar, numeric(12,2), double, date, timestamp(6), boolean, text with NULLs)"
for e in $engines; do
    echo "$e:"
    "bench_$e"
done

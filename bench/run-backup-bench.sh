#!/usr/bin/env bash
# Backs up whole generated databases with `corvane-cli backup`, side by side
# with each engine's own dump tools on the same data in the same run, and
# prints median wall time, peak memory and output size of each, the ratios
# ours / theirs and the targets.
#   bench/run-backup-bench.sh [path/to/corvane-cli]
#   ENGINES="sqlite postgresql mysql" RUNS=3 BENCH_DIR=/tmp/corvane-backup-bench \
#       BENCH_KEEP=1 bench/run-backup-bench.sh
# Without a path it builds corvane-cli in build-release (Release).
# Data: PostgreSQL `pgbench -i -s 100` (10M accounts), MariaDB sysbench
# oltp_read_write (4 x 2.5M rows), SQLite one 10M-row table; each engine also
# gets a 1M-row table with a column of every common type and NULLs.
# PG_SCALE, MY_TABLES, MY_TABLE_SIZE, LITE_ROWS and TYPE_ROWS change the sizes.
# Each tool runs once to warm the caches (the OS page cache is not dropped),
# then RUNS times round-robin; its output folder is emptied and synced
# between runs, outside the timing. Peak RSS is the client process's (the
# largest one for forking tools); the servers' own work is in the wall time.
# corvane-cli and pg_dump flush their files to disk (fsync), mysqldump,
# mydumper and sqlite3 do not.
# Starts its own test servers (scripts/test-servers.sh) and stops them after,
# unless the CORVANE_TEST_* variables name running ones. BENCH_KEEP=1 keeps
# the generated data (and leaves the servers it started running), so a
# second BENCH_KEEP=1 run skips the generation. Needs about 12 GB in BENCH_DIR.
# The tool commands expand in bash -c; the per-engine lists are read through declare -n.
# shellcheck disable=SC2016,SC2034
set -euo pipefail
cd "$(dirname "$0")/.."
engines=${ENGINES:-"sqlite postgresql mysql"}
runs=${RUNS:-3}
work=${BENCH_DIR:-/tmp/corvane-backup-bench}
keep=${BENCH_KEEP:-0}
pg_scale=${PG_SCALE:-100}
my_tables=${MY_TABLES:-4}
my_table_size=${MY_TABLE_SIZE:-2500000}
lite_rows=${LITE_ROWS:-10000000}
type_rows=${TYPE_ROWS:-1000000}
servers=${CORVANE_TEST_SERVERS:-/tmp/corvane-test-servers}
bench_db=corvane_bench

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*"; }
die() { echo "run-backup-bench: $*" >&2; exit 1; }

scripts/install-deps.sh --bench
if [[ -n ${1:-} ]]; then
    cli=$(realpath "$1")
else
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-release --target corvane-cli >/dev/null
    cli=$PWD/build-release/src/cli/corvane-cli
fi
[[ -x $cli ]] || die "no corvane-cli at $cli"
"$cli" --help | grep -q '^  backup ' || die "$cli has no backup command"

mkdir -p "$work/data" "$work/results"
avail_gb=$(df -BG --output=avail "$work" | tail -n 1 | tr -dc 0-9)
((avail_gb >= 12)) || die "$work has ${avail_gb} GB free; about 12 GB are needed"
rm -rf "${work:?}/results"/* "${work:?}/out" "${work:?}/home"
mkdir -p "$work/out" "$work/home/data/Corvane" "$work/home/config"
chmod 0777 "$work" "$work/out"

# --- servers -----------------------------------------------------------------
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
    if [[ $keep == 1 ]] && servers_alive; then
        log "using the test servers left running by an earlier BENCH_KEEP=1 run"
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

# --- our aliases -------------------------------------------------------------
export XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
aliases=$XDG_DATA_HOME/Corvane/aliases.ini
printf '[benchlite]\nDRIVER=SQLITE\nPATH=%s\n' "$lite_db" >"$aliases"
if ((needs_servers)); then
    umask 077
    printf '%s' "$CORVANE_TEST_PG_PASSWORD" >"$work/home/pg.pw"
    printf '%s' "$CORVANE_TEST_MYSQL_PASSWORD" >"$work/home/my.pw"
    umask 022
    printf '[benchpg]\nDRIVER=POSTGRESQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s\n' \
        "$CORVANE_TEST_PG_PORT" "$bench_db" >>"$aliases"
    printf '[benchmy]\nDRIVER=MYSQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s\n' \
        "$CORVANE_TEST_MYSQL_PORT" "$bench_db" >>"$aliases"
fi

# --- the tools ---------------------------------------------------------------
# Each tool is "ID|LABEL|COMMAND" run by bash with $out as its (empty)
# output folder; ID is ENGINE.NAME, NAME "ours" for corvane-cli. Each
# command execs the tool, so the time figures are the tool's, not bash's.
pg_conn='-h 127.0.0.1 -p "$CORVANE_TEST_PG_PORT" -U "$CORVANE_TEST_PG_USER"'
my_conn='-h 127.0.0.1 -P "$CORVANE_TEST_MYSQL_PORT" -u "$CORVANE_TEST_MYSQL_USER"'
tools_postgresql=(
    "pg.ours|corvane-cli backup|exec \"\$cli\" backup benchpg \"\$out\" --user \"\$CORVANE_TEST_PG_USER\" --password-file \"\$work/home/pg.pw\""
    "pg.fc|pg_dump -Fc|PGPASSWORD=\$CORVANE_TEST_PG_PASSWORD exec pg_dump -Fc $pg_conn -f \"\$out/bench.dump\" $bench_db"
    "pg.fc0|pg_dump -Fc -Z0|PGPASSWORD=\$CORVANE_TEST_PG_PASSWORD exec pg_dump -Fc -Z0 $pg_conn -f \"\$out/bench.dump\" $bench_db"
    "pg.fd|pg_dump -Fd -j2 -Z0|PGPASSWORD=\$CORVANE_TEST_PG_PASSWORD exec pg_dump -Fd -j2 -Z0 $pg_conn -f \"\$out/bench.dir\" $bench_db"
)
tools_mysql=(
    "my.ours|corvane-cli backup|exec \"\$cli\" backup benchmy \"\$out\" --user \"\$CORVANE_TEST_MYSQL_USER\" --password-file \"\$work/home/my.pw\""
    "my.mysqldump|mysqldump --single-transaction --quick|MYSQL_PWD=\$CORVANE_TEST_MYSQL_PASSWORD exec mysqldump --no-defaults $my_conn --single-transaction --quick --result-file=\"\$out/bench.sql\" $bench_db"
    "my.mydumper|mydumper -t 2|MYSQL_PWD=\$CORVANE_TEST_MYSQL_PASSWORD exec mydumper $my_conn -B $bench_db -o \"\$out/bench.dir\" -t 2"
)
tools_sqlite=(
    "lite.ours|corvane-cli backup|exec \"\$cli\" backup benchlite \"\$out\""
    "lite.sqlite3|sqlite3 .dump|exec sqlite3 \"\$lite_db\" .dump >\"\$out/bench.sql\""
)
# Tables each backup must hold, to catch a tool that silently did less.
tables_postgresql=5
tables_mysql=$((my_tables + 1))
tables_sqlite=2

export cli work lite_db
out=$work/out
export out

# run_tool ID COMMAND RESULT: one run into an empty $out, /usr/bin/time -v to RESULT
run_tool() {
    local id=$1 cmd=$2 result=$3
    rm -rf "$out"
    mkdir -p "$out"
    chmod 0777 "$out"
    sync
    if ! /usr/bin/time -v -o "$result" bash -c "$cmd" >"$result.stdout" 2>"$result.stderr"; then
        cat "$result.stderr" >&2
        die "$id failed"
    fi
    du -sb "$out" | cut -f1 >"$result.bytes"
    if [[ $id == *.ours ]]; then
        local cds
        # MySQL tables come in 6 MiB volumes (NAME_VX001.cds, ...) before NAME.cds.
        cds=$(find "$out" -name '*.cds' ! -regex '.*_VX[0-9]+\.cds' | wc -l)
        local want_var=tables_${engine}
        ((cds == ${!want_var})) || die "$id wrote $cds .cds files, not ${!want_var}"
    fi
}
wall_seconds() {  # the "Elapsed (wall clock)" line: [h:]m:ss.ss
    sed -n 's/.*Elapsed (wall clock) time ([^)]*): //p' "$1" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f\n", s }'
}
peak_kib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
cpu_seconds() {  # the client's user + system time: the rest of the wall time is the server's or waits
    awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f\n", s }' "$1"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A target=([pg.fc]=0.5 [pg.fc0]=1.0 [my.mysqldump]=0.8 [my.mydumper]=1.0 [lite.sqlite3]=0.5)
summary=$work/results/summary.txt
: >"$summary"

for engine in $engines; do
    case $engine in
        postgresql) pg_generate ;;
        mysql) my_generate ;;
        sqlite) lite_generate ;;
        *) die "unknown engine $engine (sqlite, postgresql, mysql)" ;;
    esac
    declare -n tools=tools_$engine
    for t in "${tools[@]}"; do
        IFS='|' read -r id label cmd <<<"$t"
        log "$engine: warm-up $label"
        run_tool "$id" "$cmd" "$work/results/$id.warm"
    done
    for ((r = 1; r <= runs; r++)); do
        for t in "${tools[@]}"; do
            IFS='|' read -r id label cmd <<<"$t"
            run_tool "$id" "$cmd" "$work/results/$id.$r"
            log "$engine: run $r $label: $(wall_seconds "$work/results/$id.$r") s," \
                "$(($(peak_kib "$work/results/$id.$r") / 1024)) MiB," \
                "$(($(cat "$work/results/$id.$r.bytes") / 1048576)) MiB out, load $(cut -d' ' -f1 /proc/loadavg)"
        done
    done
    for t in "${tools[@]}"; do
        IFS='|' read -r id label cmd <<<"$t"
        s=$(for ((r = 1; r <= runs; r++)); do wall_seconds "$work/results/$id.$r"; done | median)
        kib=$(for ((r = 1; r <= runs; r++)); do peak_kib "$work/results/$id.$r"; done | sort -n | tail -n 1)
        cpu=$(for ((r = 1; r <= runs; r++)); do cpu_seconds "$work/results/$id.$r"; done | median)
        bytes=$(cat "$work/results/$id.$runs.bytes")
        printf '%s|%s|%s|%s|%s|%s|%s\n' "$engine" "$id" "$label" "$s" "$kib" "$bytes" "$cpu" >>"$summary"
    done
    unset -n tools
done

# --- the table ---------------------------------------------------------------
echo
echo "median of $runs runs after one warm-up; peak RSS is the highest of the runs; client CPU is"
echo "the tool's own user + system time (median); $(nproc) cores, load average now $(cut -d' ' -f1-3 /proc/loadavg)"
awk -F'|' -v targets="$(for k in "${!target[@]}"; do printf '%s=%s ' "$k" "${target[$k]}"; done)" '
BEGIN {
    n = split(targets, kv, " ")
    for (i = 1; i <= n; i++) { split(kv[i], p, "="); want[p[1]] = p[2] }
    fmt = "%-10s %-38s %9s %9s %10s %10s %12s %-22s\n"
    printf fmt, "engine", "tool", "median s", "peak MiB", "out MiB", "client CPU", "ours/theirs", "target"
}
{
    split($2, e, ".")
    rows[NR] = $0; secs[$2] = $4
    if (e[2] == "ours") ours[$1] = $4
}
END {
    for (i = 1; i <= NR; i++) {
        split(rows[i], f, "|"); split(f[2], e, ".")
        mib = f[5] / 1024; out = f[6] / 1048576
        if (e[2] == "ours") {
            ratio = "-"
            goal = sprintf("RSS < 100 MiB: %s", mib < 100 ? "met" : "MISSED")
        } else {
            r = ours[f[1]] / f[4]; ratio = sprintf("%.2fx", r)
            goal = (f[2] in want) ? sprintf("<= %.1fx: %s", want[f[2]], r <= want[f[2]] ? "met" : "MISSED") : "-"
        }
        printf fmt, f[1], f[3], sprintf("%.2f", f[4]), sprintf("%.1f", mib), sprintf("%.1f", out),
            sprintf("%.2f", f[7]), ratio, goal
    }
}' "$summary" | tee "$work/results/table.txt"

#!/usr/bin/env bash
# Restores whole generated databases with `corvane-cli restore`, side by side
# with each engine's own load tools on the same data in the same run, each
# into an empty database, and prints median wall time and peak memory of
# each, the ratios ours / theirs and the targets.
#   bench/run-restore-bench.sh [path/to/corvane-cli]
#   ENGINES="sqlite postgresql mysql" RUNS=3 BENCH_DIR=/tmp/corvane-backup-bench \
#       BENCH_KEEP=1 bench/run-restore-bench.sh
# Without a path it builds corvane-cli and corvane-rar in build-release (Release).
# Data: the same as bench/run-backup-bench.sh (both source bench/bench-data.sh,
# with the same size markers, and BENCH_DIR defaults to its folder), so data
# that a BENCH_KEEP=1 run of either script left serves the other. PG_SCALE,
# MY_TABLES, MY_TABLE_SIZE, LITE_ROWS and TYPE_ROWS change the sizes.
# The inputs are made once per engine, outside the timing: our set
# (`corvane-cli backup --autodir --indexes`), pg_dump -Fc, pg_dump -Fd -j2,
# mysqldump --single-transaction --quick, mydumper -t 2, sqlite3 .dump.
# Every run loads into an empty target, re-made outside the timing: the
# database corvane_bench_restore on each server (through the servers' admin
# socket, as the test user may not create databases), a new SQLite file.
# Our restore runs with a second data folder whose aliases have the names of
# the backup's but point at the targets. Each tool runs once to warm the
# caches, then RUNS times round-robin. After our warm-up run the target is
# compared with the source (tables, rows and a hash per table) and the run
# stops when they differ. MariaDB's CHECKSUM TABLE also differs when only
# the restored column types do (a table created from the data file may get
# wider types); the values are then compared column by column, and
# ACCEPT_TYPE_CHANGES=1 lets the run go on when they are all equal.
# Peak RSS is the client process's (the largest one for forking tools); the
# servers' own work is in the wall time, and in the server CPU column when the
# servers are the ones scripts/test-servers.sh started (their pid files).
# Starts its own test servers (scripts/test-servers.sh) and stops them after,
# unless the CORVANE_TEST_* variables name running ones; BENCH_KEEP=1 keeps
# the generated data and the servers it started. Its own files go under
# $BENCH_DIR/restore: the inputs and targets are removed after each engine,
# the results and the table stay. Needs about 20 GB free.
# The tool commands expand in bash -c; the per-engine lists are read through declare -n.
# shellcheck disable=SC2016,SC2034
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench-common.sh
accept_type_changes=${ACCEPT_TYPE_CHANGES:-0}
target_db=corvane_bench_restore

scripts/install-deps.sh --bench
choose_cli "${1:-}"
help=$("$cli" --help)  # read whole: a grep that stops early would break the pipe
grep -q '^  restore ' <<<"$help" || die "$cli has no restore command"

rb=$work/restore  # this script's own files
mkdir -p "$work/data"
avail_gb=$(df -BG --output=avail "$work" | tail -n 1 | tr -dc 0-9)
((avail_gb >= 20)) || die "$work has ${avail_gb} GB free; about 20 GB are needed"
rm -rf "${rb:?}"
mkdir -p "$rb/results"

# --- servers and data (shared with bench/run-backup-bench.sh) ----------------
source bench/bench-data.sh

# --- our aliases -------------------------------------------------------------
# The backup is written under the source's aliases; the restore reads a
# second data folder whose aliases have the same names (a set is restored
# under the alias it was written under) but point at the targets.
source_home=$rb/home-source
export XDG_DATA_HOME=$rb/home-target/data XDG_CONFIG_HOME=$rb/home-target/config
mkdir -p "$source_home/data/Corvane" "$source_home/config" "$XDG_DATA_HOME/Corvane" \
    "$XDG_CONFIG_HOME"
lite_target=$rb/target.db
write_aliases() {  # write_aliases FILE LITE_PATH DATABASE
    printf '[benchlite]\nDRIVER=SQLITE\nPATH=%s\n' "$2" >"$1"
    if ((needs_servers)); then
        printf '[benchpg]\nDRIVER=POSTGRESQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s\n' \
            "$CORVANE_TEST_PG_PORT" "$3" >>"$1"
        printf '[benchmy]\nDRIVER=MYSQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s\n' \
            "$CORVANE_TEST_MYSQL_PORT" "$3" >>"$1"
    fi
}
write_aliases "$source_home/data/Corvane/aliases.ini" "$lite_db" "$bench_db"
write_aliases "$XDG_DATA_HOME/Corvane/aliases.ini" "$lite_target" "$target_db"
if ((needs_servers)); then
    umask 077
    printf '%s' "$CORVANE_TEST_PG_PASSWORD" >"$rb/pg.pw"
    printf '%s' "$CORVANE_TEST_MYSQL_PASSWORD" >"$rb/my.pw"
    umask 022
fi

# --- the inputs --------------------------------------------------------------
in=$rb/in
ours_set=
make_inputs() {  # make_inputs ENGINE: every tool's input into an emptied $in; sets ours_set
    local engine=$1 alias backup_user=()
    rm -rf "$in"
    mkdir -p "$in/ours"
    case $engine in
        postgresql)
            alias=benchpg
            backup_user=(--user "$CORVANE_TEST_PG_USER" --password-file "$rb/pg.pw")
            ;;
        mysql)
            alias=benchmy
            backup_user=(--user "$CORVANE_TEST_MYSQL_USER" --password-file "$rb/my.pw")
            ;;
        sqlite) alias=benchlite ;;
    esac
    log "$engine: inputs: corvane-cli backup --autodir --indexes"
    ours_set=$(XDG_DATA_HOME=$source_home/data XDG_CONFIG_HOME=$source_home/config \
        "$cli" backup "$alias" "$in/ours" --autodir --indexes "${backup_user[@]}" | tail -n 1) ||
        die "$engine: corvane-cli backup failed"
    [[ -d $ours_set ]] || die "$engine: corvane-cli backup printed no set folder ($ours_set)"
    case $engine in
        postgresql)
            log "$engine: inputs: pg_dump -Fc, pg_dump -Fd -j2"
            local conn=(-h 127.0.0.1 -p "$CORVANE_TEST_PG_PORT" -U "$CORVANE_TEST_PG_USER")
            PGPASSWORD=$CORVANE_TEST_PG_PASSWORD pg_dump -Fc "${conn[@]}" -f "$in/bench.dump" "$bench_db"
            PGPASSWORD=$CORVANE_TEST_PG_PASSWORD pg_dump -Fd -j2 "${conn[@]}" -f "$in/bench.dir" "$bench_db"
            ;;
        mysql)
            log "$engine: inputs: mysqldump --single-transaction --quick, mydumper -t 2"
            local conn=(-h 127.0.0.1 -P "$CORVANE_TEST_MYSQL_PORT" -u "$CORVANE_TEST_MYSQL_USER")
            MYSQL_PWD=$CORVANE_TEST_MYSQL_PASSWORD mysqldump --no-defaults "${conn[@]}" \
                --single-transaction --quick --result-file="$in/bench.sql" "$bench_db"
            MYSQL_PWD=$CORVANE_TEST_MYSQL_PASSWORD mydumper "${conn[@]}" -B "$bench_db" \
                -o "$in/bench.dir" -t 2
            ;;
        sqlite)
            log "$engine: inputs: sqlite3 .dump"
            sqlite3 "$lite_db" .dump >"$in/bench.sql"
            ;;
    esac
}

# --- the targets -------------------------------------------------------------
my_charset=
reset_target() {  # reset_target ENGINE: an empty target database, outside the timing
    case $1 in
        postgresql)
            if ! pg_admin -c "DROP DATABASE IF EXISTS $target_db" \
                -c "CREATE DATABASE $target_db OWNER $CORVANE_TEST_PG_USER" 2>/dev/null; then
                pg -d postgres -c "DROP DATABASE IF EXISTS $target_db" \
                    -c "CREATE DATABASE $target_db" ||
                    die "postgresql: cannot create $target_db (needs the servers' socket or a user with CREATEDB)"
            fi
            # The previous run's dirty pages are not written during the next one.
            pg_admin -c CHECKPOINT 2>/dev/null || true
            ;;
        mysql)
            [[ -n $my_charset ]] || my_charset=$(my -N -e "SELECT CONCAT('CHARACTER SET ',
                DEFAULT_CHARACTER_SET_NAME, ' COLLATE ', DEFAULT_COLLATION_NAME)
                FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '$bench_db'")
            if ! my_admin -e "DROP DATABASE IF EXISTS $target_db;
                CREATE DATABASE $target_db $my_charset;
                GRANT ALL ON $target_db.* TO '$CORVANE_TEST_MYSQL_USER'@'127.0.0.1', '$CORVANE_TEST_MYSQL_USER'@'localhost'" \
                2>/dev/null; then
                my -e "DROP DATABASE IF EXISTS $target_db; CREATE DATABASE $target_db $my_charset" ||
                    die "mysql: cannot create $target_db (needs the servers' socket or a user that may)"
            fi
            ;;
        sqlite) rm -f "$lite_target" "$lite_target-journal" "$lite_target-wal" "$lite_target-shm" ;;
    esac
    sync
}
drop_target() {
    case $1 in
        postgresql)
            pg_admin -c "DROP DATABASE IF EXISTS $target_db" 2>/dev/null ||
                pg -d postgres -c "DROP DATABASE IF EXISTS $target_db"
            ;;
        mysql) my_admin -e "DROP DATABASE IF EXISTS $target_db" 2>/dev/null ||
            my -e "DROP DATABASE IF EXISTS $target_db" ;;
        sqlite) rm -f "$lite_target" ;;
    esac
}

# --- the comparison ----------------------------------------------------------
# tables ENGINE WHICH: the base tables of the source or target, one a line
tables() {
    local db=$bench_db lite=$lite_db
    [[ $2 == target ]] && db=$target_db lite=$lite_target
    case $1 in
        postgresql) pg -d "$db" -Atc "SELECT relname FROM pg_class c JOIN pg_namespace n
            ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p')
            ORDER BY 1" ;;
        mysql) my -N -e "SELECT TABLE_NAME FROM information_schema.TABLES
            WHERE TABLE_SCHEMA = '$db' AND TABLE_TYPE = 'BASE TABLE' ORDER BY 1" ;;
        sqlite) sqlite3 -batch "$lite" "SELECT name FROM sqlite_schema WHERE type = 'table'
            AND name NOT LIKE 'sqlite\_%' ESCAPE '\' ORDER BY 1" ;;
    esac
}
# index_count ENGINE WHICH: the indexes of the source or target, keys included
index_count() {
    local db=$bench_db lite=$lite_db
    [[ $2 == target ]] && db=$target_db lite=$lite_target
    case $1 in
        postgresql) pg -d "$db" -Atc "SELECT count(*) FROM pg_indexes WHERE schemaname = 'public'" ;;
        mysql) my -N -e "SELECT COUNT(DISTINCT TABLE_NAME, INDEX_NAME)
            FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = '$db'" ;;
        sqlite) sqlite3 -batch "$lite" "SELECT count(*) FROM sqlite_schema WHERE type = 'index'" ;;
    esac
}
# fingerprint ENGINE WHICH TABLE [ORDER]: "rows hash" of one table. PostgreSQL
# hashes the md5 of each row's text in key order (one string of all rows
# passes the 1 GB text limit at 10M rows), MariaDB takes CHECKSUM TABLE,
# SQLite hashes the table's rows as SQL literals in the order of column 1.
fingerprint() {
    local db=$bench_db lite=$lite_db
    [[ $2 == target ]] && db=$target_db lite=$lite_target
    case $1 in
        postgresql)
            local q
            q=$(pg -d "$db" -Atc "SELECT quote_ident('$3')")
            pg -d "$db" -Atc "SELECT count(*) || ' ' || coalesce(md5(string_agg(md5(t::text), ''
                ORDER BY $4)), '-') FROM public.$q t" 2>&1
            ;;
        mysql)
            local q="\`$db\`.\`${3//\`/\`\`}\`"
            echo "$(my -N -e "SELECT COUNT(*) FROM $q" 2>&1)" \
                "$(my -N -e "CHECKSUM TABLE $q" 2>&1 | cut -f2)"
            ;;
        sqlite)
            local q="\"${3//\"/\"\"}\""
            echo "$(sqlite3 -batch "$lite" "SELECT count(*) FROM $q" 2>&1)" \
                "$(sqlite3 -batch -cmd '.mode quote' "$lite" "SELECT * FROM $q ORDER BY 1" 2>&1 |
                    md5sum | cut -d' ' -f1)"
            ;;
    esac
}
# pg_order TABLE: the source table's primary key columns, or the whole row
pg_order() {
    pg -d "$bench_db" -Atc "SELECT coalesce((SELECT string_agg(quote_ident(a.attname), ', '
        ORDER BY k.n) FROM pg_index i
        CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, n)
        JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum
        WHERE i.indrelid = c.oid AND i.indisprimary), 't::text')
        FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE n.nspname = 'public' AND c.relname = '$1'"
}
# columns ENGINE WHICH TABLE: the column definitions, to show why hashes differ
columns() {
    local db=$bench_db lite=$lite_db
    [[ $2 == target ]] && db=$target_db lite=$lite_target
    case $1 in
        postgresql) pg -d "$db" -Atc "SELECT column_name || ' ' || format_type(atttypid, atttypmod)
            || CASE WHEN attnotnull THEN ' not null' ELSE '' END
            FROM information_schema.columns JOIN pg_attribute ON attrelid = ('public.'
            || quote_ident(table_name))::regclass AND attname = column_name
            WHERE table_schema = 'public' AND table_name = '$3' ORDER BY ordinal_position" ;;
        mysql) my -N -e "SELECT CONCAT_WS(' ', COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE,
            COLLATION_NAME) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '$db'
            AND TABLE_NAME = '$3' ORDER BY ORDINAL_POSITION" ;;
        sqlite) sqlite3 -batch "$lite" "SELECT name || ' ' || type || ' ' || \"notnull\"
            FROM pragma_table_info('$3')" ;;
    esac
}

# my_missing_rows TABLE: how many rows of the source table the target lacks,
# matched by primary key and compared column by column as text, so a column
# restored with another type but the same values passes; "-" without a key
my_missing_rows() {
    local q=${1//\'/\'\'} keys cols
    keys=$(my -N -e "SET SESSION group_concat_max_len = 1000000;
        SELECT GROUP_CONCAT(CONCAT('s.\`', REPLACE(COLUMN_NAME, '\`', '\`\`'), '\` <=> t.\`',
        REPLACE(COLUMN_NAME, '\`', '\`\`'), '\`') ORDER BY ORDINAL_POSITION SEPARATOR ' AND ')
        FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = '$bench_db'
        AND TABLE_NAME = '$q' AND CONSTRAINT_NAME = 'PRIMARY'")
    [[ -n $keys && $keys != NULL ]] || { echo -; return; }
    cols=$(my -N -e "SET SESSION group_concat_max_len = 1000000;
        SELECT GROUP_CONCAT(CONCAT('BINARY s.\`', REPLACE(COLUMN_NAME, '\`', '\`\`'),
        '\` <=> BINARY t.\`', REPLACE(COLUMN_NAME, '\`', '\`\`'), '\`')
        ORDER BY ORDINAL_POSITION SEPARATOR ' AND ')
        FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '$bench_db' AND TABLE_NAME = '$q'")
    local name="\`${1//\`/\`\`}\`"
    my -N -e "SELECT (SELECT COUNT(*) FROM \`$bench_db\`.$name)
        - (SELECT COUNT(*) FROM \`$bench_db\`.$name s JOIN \`$target_db\`.$name t ON $keys
        WHERE $cols)" 2>&1
}

# verify ENGINE: the target against the source; stops the run when they differ
verify() {
    local engine=$1 t src dst order missing bad=0
    local src_tables dst_tables
    src_tables=$(tables "$engine" source)
    dst_tables=$(tables "$engine" target)
    if [[ $src_tables != "$dst_tables" ]]; then
        echo "tables of the source: $(echo "$src_tables" | paste -sd' ')" >&2
        echo "tables restored:      $(echo "$dst_tables" | paste -sd' ')" >&2
        bad=1
    fi
    local -a list
    mapfile -t list <<<"$src_tables"
    for t in "${list[@]}"; do
        order=
        [[ $engine == postgresql ]] && order=$(pg_order "$t")
        src=$(fingerprint "$engine" source "$t" "$order" </dev/null) || true
        dst=$(fingerprint "$engine" target "$t" "$order" </dev/null) || true
        if [[ $src == "$dst" ]]; then
            log "$engine: verify $t: ${src%% *} rows, same hash"
            continue
        fi
        echo "$engine: $t differs: source ${src//$'\n'/ }, restored ${dst//$'\n'/ }" >&2
        diff <(columns "$engine" source "$t") <(columns "$engine" target "$t") \
            --label "$t in the source" --label "$t restored" >&2 || true
        # CHECKSUM TABLE depends on the column types: tell those from other values.
        if [[ $engine == mysql && ${src%% *} == "${dst%% *}" ]]; then
            missing=$(my_missing_rows "$t")
            if [[ $missing == 0 ]]; then
                echo "$engine: $t: every row has the same values column by column;" \
                    "the checksum differs with the column types" >&2
                if [[ $accept_type_changes == 1 ]]; then continue; fi
            else
                echo "$engine: $t: $missing rows of the source are not in the target with the same values" >&2
            fi
        fi
        bad=1
    done
    log "$engine: verify: indexes (keys included) in the source $(index_count "$engine" source)," \
        "restored $(index_count "$engine" target)"
    ((bad == 0)) || die "$engine: the database corvane-cli restore made differs from the source"
}

# --- the tools ---------------------------------------------------------------
# Each tool is "ID|LABEL|INPUT|COMMAND" run by bash against an empty target;
# ID is ENGINE.NAME, NAME "ours" for corvane-cli; INPUT is what it reads.
# Each command execs the tool, so the time figures are the tool's, not bash's.
pg_conn='-h 127.0.0.1 -p "$CORVANE_TEST_PG_PORT" -U "$CORVANE_TEST_PG_USER"'
my_conn='-h 127.0.0.1 -P "$CORVANE_TEST_MYSQL_PORT" -u "$CORVANE_TEST_MYSQL_USER"'
tools_postgresql=(
    "pg.ours|corvane-cli restore|\$ours_set|exec \"\$cli\" restore benchpg \"\$ours_set\" --user \"\$CORVANE_TEST_PG_USER\" --password-file \"\$rb/pg.pw\""
    "pg.restore|pg_restore (-Fc)|\$in/bench.dump|PGPASSWORD=\$CORVANE_TEST_PG_PASSWORD exec pg_restore $pg_conn -d $target_db \"\$in/bench.dump\""
    "pg.restore_j2|pg_restore -j2 (-Fd)|\$in/bench.dir|PGPASSWORD=\$CORVANE_TEST_PG_PASSWORD exec pg_restore -j2 $pg_conn -d $target_db \"\$in/bench.dir\""
)
tools_mysql=(
    "my.ours|corvane-cli restore|\$ours_set|exec \"\$cli\" restore benchmy \"\$ours_set\" --user \"\$CORVANE_TEST_MYSQL_USER\" --password-file \"\$rb/my.pw\""
    "my.mariadb|mariadb < dump|\$in/bench.sql|MYSQL_PWD=\$CORVANE_TEST_MYSQL_PASSWORD exec mariadb --no-defaults $my_conn $target_db <\"\$in/bench.sql\""
    "my.myloader|myloader -t 2|\$in/bench.dir|MYSQL_PWD=\$CORVANE_TEST_MYSQL_PASSWORD exec myloader $my_conn -B $target_db -d \"\$in/bench.dir\" -t 2"
)
tools_sqlite=(
    "lite.ours|corvane-cli restore|\$ours_set|exec \"\$cli\" restore benchlite \"\$ours_set\""
    "lite.sqlite3|sqlite3 new.db < dump|\$in/bench.sql|exec sqlite3 \"\$lite_target\" <\"\$in/bench.sql\""
)
export cli rb in lite_target

# run_tool ENGINE ID COMMAND RESULT: one run into an empty target, /usr/bin/time -v to RESULT
# CPU ticks the engine's server has used so far, all its threads and
# processes; nothing when the server is not one this script can see (servers
# named by CORVANE_TEST_*, or SQLite, which has none).
server_ticks() {
    local pid
    case $1 in
        mysql)
            pid=$(cat "$servers/mysqlrun/mysql.pid" 2>/dev/null) || return 0
            awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || true
            ;;
        postgresql)  # the postmaster, its ended backends (reaped) and the live ones
            pid=$(head -n 1 "$servers/pg/postmaster.pid" 2>/dev/null) || return 0
            {
                awk '{ print $14 + $15 + $16 + $17 }' "/proc/$pid/stat"
                for child in $(pgrep -P "$pid"); do awk '{ print $14 + $15 }' "/proc/$child/stat"; done
            } 2>/dev/null | awk '{ s += $1 } END { if (NR) print s }'
            ;;
    esac
}
run_tool() {
    local engine=$1 id=$2 cmd=$3 result=$4 before after
    reset_target "$engine"
    before=$(server_ticks "$engine")
    if ! /usr/bin/time -v -o "$result" bash -c "$cmd" >"$result.stdout" 2>"$result.stderr"; then
        cat "$result.stderr" >&2
        die "$id failed"
    fi
    after=$(server_ticks "$engine")
    if [[ -n $before && -n $after ]]; then
        awk -v t="$(getconf CLK_TCK)" -v d=$((after - before)) 'BEGIN { printf "%.2f\n", d / t }' \
            >"$result.server"
    fi
    # A tool that silently did less shows as missing tables.
    local have want
    have=$(tables "$engine" target | wc -l)
    want=$(tables "$engine" source | wc -l)
    ((have == want)) || die "$id left $have tables in the target, not $want"
}
server_seconds() { if [[ -f $1.server ]]; then cat "$1.server"; else echo -; fi; }

declare -A target=([pg.restore]=1.0 [my.mariadb]=0.5 [my.myloader]=1.0 [lite.sqlite3]=0.5)
summary=$rb/results/summary.txt
: >"$summary"

for engine in $engines; do
    generate "$engine"
    make_inputs "$engine"
    export ours_set
    declare -n tools=tools_$engine
    for t in "${tools[@]}"; do
        IFS='|' read -r id label input cmd <<<"$t"
        log "$engine: warm-up $label"
        run_tool "$engine" "$id" "$cmd" "$rb/results/$id.warm"
        if [[ $id == *.ours ]]; then verify "$engine"; fi
    done
    for ((r = 1; r <= runs; r++)); do
        for t in "${tools[@]}"; do
            IFS='|' read -r id label input cmd <<<"$t"
            run_tool "$engine" "$id" "$cmd" "$rb/results/$id.$r"
            log "$engine: run $r $label: $(wall_seconds "$rb/results/$id.$r") s," \
                "$(($(peak_kib "$rb/results/$id.$r") / 1024)) MiB, load $(cut -d' ' -f1 /proc/loadavg)"
        done
    done
    for t in "${tools[@]}"; do
        IFS='|' read -r id label input cmd <<<"$t"
        s=$(for ((r = 1; r <= runs; r++)); do wall_seconds "$rb/results/$id.$r"; done | median)
        kib=$(for ((r = 1; r <= runs; r++)); do peak_kib "$rb/results/$id.$r"; done | sort -n | tail -n 1)
        cpu=$(for ((r = 1; r <= runs; r++)); do cpu_seconds "$rb/results/$id.$r"; done | median)
        server=-
        if [[ -f $rb/results/$id.1.server ]]; then
            server=$(for ((r = 1; r <= runs; r++)); do server_seconds "$rb/results/$id.$r"; done | median)
        fi
        eval "input=$input"
        bytes=$(du -sb "$input" | cut -f1)
        printf '%s|%s|%s|%s|%s|%s|%s|%s\n' "$engine" "$id" "$label" "$s" "$kib" "$bytes" "$cpu" \
            "$server" >>"$summary"
    done
    unset -n tools
    drop_target "$engine"
    rm -rf "$in"
done

# --- the table ---------------------------------------------------------------
echo
echo "median of $runs runs after one warm-up, each into an empty database; peak RSS is the highest"
echo "of the runs; client CPU is the tool's own user + system time (median), server CPU the"
echo "database server's (all its threads and processes, background work included; - where this"
echo "script cannot see the server); input is what the tool reads; $(nproc) cores, load average"
echo "now $(cut -d' ' -f1-3 /proc/loadavg)"
awk -F'|' -v targets="$(for k in "${!target[@]}"; do printf '%s=%s ' "$k" "${target[$k]}"; done)" '
BEGIN {
    n = split(targets, kv, " ")
    for (i = 1; i <= n; i++) { split(kv[i], p, "="); want[p[1]] = p[2] }
    fmt = "%-10s %-24s %9s %9s %10s %10s %10s %12s %-22s\n"
    printf fmt, "engine", "tool", "median s", "peak MiB", "input MiB", "client CPU", "server CPU",
        "ours/theirs", "target"
}
{
    split($2, e, ".")
    rows[NR] = $0
    if (e[2] == "ours") ours[$1] = $4
}
END {
    for (i = 1; i <= NR; i++) {
        split(rows[i], f, "|"); split(f[2], e, ".")
        mib = f[5] / 1024; input = f[6] / 1048576
        if (e[2] == "ours") {
            ratio = "-"
            goal = sprintf("RSS < 100 MiB: %s", mib < 100 ? "met" : "MISSED")
        } else {
            r = f[4] > 0 ? ours[f[1]] / f[4] : 0; ratio = sprintf("%.2fx", r)
            goal = (f[2] in want) ? sprintf("<= %.1fx: %s", want[f[2]], r <= want[f[2]] ? "met" : "MISSED") : "-"
        }
        printf fmt, f[1], f[3], sprintf("%.2f", f[4]), sprintf("%.1f", mib), sprintf("%.1f", input),
            sprintf("%.2f", f[7]), f[8] == "-" ? "-" : sprintf("%.2f", f[8]), ratio, goal
    }
}' "$summary" | tee "$rb/results/table.txt"

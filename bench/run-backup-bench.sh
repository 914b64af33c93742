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
source bench/bench-common.sh

scripts/install-deps.sh --bench
choose_cli "${1:-}"
help=$("$cli" --help)  # read whole: a grep that stops early would break the pipe
grep -q '^  backup ' <<<"$help" || die "$cli has no backup command"

mkdir -p "$work/data" "$work/results"
avail_gb=$(df -BG --output=avail "$work" | tail -n 1 | tr -dc 0-9)
((avail_gb >= 12)) || die "$work has ${avail_gb} GB free; about 12 GB are needed"
rm -rf "${work:?}/results"/* "${work:?}/out" "${work:?}/home"
mkdir -p "$work/out" "$work/home/data/Corvane" "$work/home/config"
chmod 0777 "$work" "$work/out"

# --- servers and data ------------------------------------------------------
source bench/bench-data.sh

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

declare -A target=([pg.fc]=0.5 [pg.fc0]=1.0 [my.mysqldump]=0.8 [my.mydumper]=1.0 [lite.sqlite3]=0.5)
summary=$work/results/summary.txt
: >"$summary"

for engine in $engines; do
    generate "$engine"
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

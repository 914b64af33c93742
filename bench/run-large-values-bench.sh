#!/usr/bin/env bash
# Peak memory with large values: a table of documents (by default 60 rows,
# each a 5 MiB text and up to 2 MiB of bytes) backed up and restored on
# SQLite, PostgreSQL and MariaDB, side by side with the engines' own tools
# on the same data in the same run. Prints, per work, the median wall time,
# the largest peak memory of the runs, and whether ours stays under the
# limit (64 MiB).
#   bench/run-large-values-bench.sh [path/to/corvane-cli]
#   ENGINES="sqlite postgresql mysql" RUNS=3 DOC_ROWS=60 \
#       BENCH_DIR=/tmp/corvane-large-bench bench/run-large-values-bench.sh
# Without a path it builds corvane-cli in build-release (Release). The
# servers are the test servers (scripts/test-servers.sh; started and stopped
# here unless the CORVANE_TEST_* variables name running ones).
# shellcheck disable=SC2016
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench-common.sh
work=${BENCH_DIR:-/tmp/corvane-large-bench}
rows=${DOC_ROWS:-60}
limit_mib=64
bench_db=corvane_largebench

scripts/install-deps.sh --bench
choose_cli "${1:-}"
source bench/bench-data.sh  # the servers and their helpers (pg, pg_admin, my, my_admin)

rm -rf "$work"
mkdir -p "$work/home/data/Corvane" "$work/out"
export XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config HOME=$work/home
aliases=$XDG_DATA_HOME/Corvane/aliases.ini
umask 077

# --- data: the same documents in each engine ---------------------------------
log "generating $rows documents of 5 MiB text and up to 2 MiB of bytes"
sqlite3 "$work/docs.db" "CREATE TABLE docs (id INTEGER PRIMARY KEY, name TEXT, body TEXT, raw BLOB);
    WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $rows)
    INSERT INTO docs SELECT i, 'document ' || i, hex(randomblob(2621440)),
        CASE WHEN i % 3 = 0 THEN NULL ELSE randomblob(1048576 * (i % 3)) END FROM s;"
sqlite3 "$work/docs.db" .dump >"$work/docs.sql"
printf '[docs]\nDRIVER=SQLITE\nPATH=%s\n[docsout]\nDRIVER=SQLITE\nPATH=%s\n' \
    "$work/docs.db" "$work/docsout.db" >"$aliases"
export_csv() { sqlite3 -csv "$work/docs.db" "SELECT id, name, body, hex(raw) FROM docs"; }
if [[ " $engines " == *" postgresql "* ]]; then
    printf '%s' "$CORVANE_TEST_PG_PASSWORD" >"$work/home/pg.pw"
    for d in "$bench_db" "${bench_db}_out"; do
        pg_admin -c "DROP DATABASE IF EXISTS $d" -c "CREATE DATABASE $d OWNER $CORVANE_TEST_PG_USER" ||
            die "making $d needs the test servers' superuser socket"
    done
    pg -d "$bench_db" -c "CREATE TABLE docs (id int PRIMARY KEY, name text, body text, raw bytea)" \
        -c "CREATE TEMP TABLE hexed (id int, name text, body text, raw text)" \
        -c '\copy hexed FROM PROGRAM '"'sqlite3 -csv $work/docs.db \"SELECT id, name, body, hex(raw) FROM docs\"'"' CSV' \
        -c "INSERT INTO docs SELECT id, name, body, decode(NULLIF(raw, ''), 'hex') FROM hexed"
    printf '[pgdocs]\nDRIVER=POSTGRESQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s\n' \
        "$CORVANE_TEST_PG_PORT" "$bench_db" >>"$aliases"
    printf '[pgdocsout]\nDRIVER=POSTGRESQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s_out\n' \
        "$CORVANE_TEST_PG_PORT" "$bench_db" >>"$aliases"
fi
if [[ " $engines " == *" mysql "* ]]; then
    printf '%s' "$CORVANE_TEST_MYSQL_PASSWORD" >"$work/home/my.pw"
    for d in "$bench_db" "${bench_db}_out"; do
        my_admin -e "DROP DATABASE IF EXISTS $d; CREATE DATABASE $d CHARACTER SET utf8mb4;
            GRANT ALL ON $d.* TO '$CORVANE_TEST_MYSQL_USER'@'127.0.0.1', '$CORVANE_TEST_MYSQL_USER'@'localhost'" ||
            die "making $d needs the test servers' root socket"
    done
    my -D "$bench_db" -e "CREATE TABLE docs (id INT PRIMARY KEY, name TEXT, body LONGTEXT, raw LONGBLOB)"
    # One row per statement: a row is larger than the default packet of a client.
    for ((i = 1; i <= rows; i++)); do
        sqlite3 "$work/docs.db" "SELECT 'INSERT INTO docs VALUES (' || id || ', ''' || name || ''', ''' ||
            body || ''', ' || CASE WHEN raw IS NULL THEN 'NULL' ELSE '0x' || hex(raw) END || ');'
            FROM docs WHERE id = $i"
    done | my --max-allowed-packet=64M -D "$bench_db"
    printf '[mydocs]\nDRIVER=MYSQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s\n' \
        "$CORVANE_TEST_MYSQL_PORT" "$bench_db" >>"$aliases"
    printf '[mydocsout]\nDRIVER=MYSQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s_out\n' \
        "$CORVANE_TEST_MYSQL_PORT" "$bench_db" >>"$aliases"
fi

# --- the sets and dumps the restores read ------------------------------------
pgc='-h 127.0.0.1 -p "$CORVANE_TEST_PG_PORT" -U "$CORVANE_TEST_PG_USER"'
myc='-h 127.0.0.1 -P "$CORVANE_TEST_MYSQL_PORT" -u "$CORVANE_TEST_MYSQL_USER"'
pgcred='--user "$CORVANE_TEST_PG_USER" --password-file "$work/home/pg.pw"'
mycred='--user "$CORVANE_TEST_MYSQL_USER" --password-file "$work/home/my.pw"'
for e in $engines; do
    case $e in
        sqlite) alias=docs cred= ;;
        postgresql) alias=pgdocs cred=$pgcred ;;
        mysql) alias=mydocs cred=$mycred ;;
    esac
    mkdir -p "$work/$alias.set"
    eval "\"\$cli\" backup $alias \"\$work/$alias.set\" $cred" >/dev/null 2>&1 || die "the set of $alias"
done
if [[ " $engines " == *" postgresql "* ]]; then
    eval "PGPASSWORD=\$CORVANE_TEST_PG_PASSWORD pg_dump -Fc $pgc -f \"\$work/pg.fc\" $bench_db"
fi
if [[ " $engines " == *" mysql "* ]]; then
    eval "MYSQL_PWD=\$CORVANE_TEST_MYSQL_PASSWORD mysqldump --no-defaults $myc --single-transaction \
        --quick --hex-blob $bench_db >\"\$work/my.sql\""
fi

# Each: name|tool|command[|preparation, run before the clock starts]. $out
# is emptied before every run.
fresh_pg_out() { pg -d "${bench_db}_out" -c "DROP TABLE IF EXISTS docs"; }
fresh_my_out() { my -D "${bench_db}_out" -e "DROP TABLE IF EXISTS docs"; }
export -f fresh_pg_out fresh_my_out pg my
export bench_db
out=$work/out
works=()
if [[ " $engines " == *" sqlite "* ]]; then
    works+=("sqlite backup|ours|exec \"\$cli\" backup docs \"\$out\""
        "sqlite backup|sqlite3 .dump|exec sqlite3 \"\$work/docs.db\" .dump >\"\$out/d.sql\""
        "sqlite restore|ours|rm -f \"\$work/docsout.db\"; exec \"\$cli\" restore docsout \"\$work/docs.set\""
        "sqlite restore|sqlite3 < dump|rm -f \"\$out/d.db\"; exec sqlite3 \"\$out/d.db\" <\"\$work/docs.sql\"")
fi
if [[ " $engines " == *" postgresql "* ]]; then
    works+=("postgresql backup|ours|exec \"\$cli\" backup pgdocs \"\$out\" $pgcred"
        "postgresql backup|pg_dump -Fc|PGPASSWORD=\$CORVANE_TEST_PG_PASSWORD exec pg_dump -Fc $pgc -f \"\$out/d.fc\" $bench_db"
        "postgresql restore|ours|exec \"\$cli\" restore pgdocsout \"\$work/pgdocs.set\" $pgcred|fresh_pg_out"
        "postgresql restore|pg_restore|PGPASSWORD=\$CORVANE_TEST_PG_PASSWORD exec pg_restore $pgc -d ${bench_db}_out \"\$work/pg.fc\"|fresh_pg_out")
fi
if [[ " $engines " == *" mysql "* ]]; then
    works+=("mariadb backup|ours|exec \"\$cli\" backup mydocs \"\$out\" $mycred"
        "mariadb backup|mysqldump|MYSQL_PWD=\$CORVANE_TEST_MYSQL_PASSWORD exec mysqldump --no-defaults $myc --single-transaction --quick --hex-blob $bench_db >\"\$out/d.sql\""
        "mariadb restore|ours|exec \"\$cli\" restore mydocsout \"\$work/mydocs.set\" $mycred|fresh_my_out"
        "mariadb restore|mariadb < dump|MYSQL_PWD=\$CORVANE_TEST_MYSQL_PASSWORD exec mariadb --no-defaults $myc ${bench_db}_out <\"\$work/my.sql\"|fresh_my_out")
fi
export cli work out

results=$work/results
run_works

printf '\n%-20s %-16s %8s %8s %9s  %s\n' work tool seconds ratio "peak MiB" "under $limit_mib MiB"
for i in "${!works[@]}"; do
    IFS='|' read -r name tool _ <<<"${works[$i]}"
    s=$(for ((r = 1; r <= runs; r++)); do wall_seconds "$results/$i.$r"; done | median)
    kib=$(for ((r = 1; r <= runs; r++)); do peak_kib "$results/$i.$r"; done | sort -n | tail -n 1)
    if [[ $tool == ours ]]; then
        ours_s=$s
        printf '%-20s %-16s %8.2f %8s %9d  %s\n' "$name" "$tool" "$s" "" $((kib / 1024)) \
            "$( ((kib / 1024 < limit_mib)) && echo yes || echo NO)"
    else
        printf '%-20s %-16s %8.2f %7.2fx %9d\n' "$name" "$tool" "$s" "$(bc -l <<<"$ours_s / $s")" \
            $((kib / 1024))
    fi
done
echo "(ratio: our time / the tool's; medians of $runs runs; peak: the largest of the runs)"

#!/usr/bin/env bash
# Compressed sets and the cost per table, side by side with the engines' own
# tools on the same data in the same run: text-heavy tables (1.5M rows of
# words, names, dates and amounts by default) backed up from SQLite,
# PostgreSQL and MariaDB, and 2,000 tables of 50 rows backed up from and
# restored into SQLite and PostgreSQL. Prints, per work, the median wall
# time of each tool, the ratio ours / theirs, the output sizes and their
# ratio, and our peak memory. Our server backups run with the default
# readers (one connection per core, --jobs) and, for comparison, with one
# (--jobs 1): the tables orders and customers are read at once, as
# mydumper -t 2 reads them.
#   bench/run-text-bench.sh [path/to/corvane-cli]
#   ENGINES="sqlite postgresql mysql" RUNS=3 TEXT_ROWS=500000 MANY_TABLES=2000 \
#       BENCH_DIR=/tmp/corvane-text-bench bench/run-text-bench.sh
# Without a path it builds corvane-cli in build-release (Release). The
# servers are the test servers (scripts/test-servers.sh; started and stopped
# here unless the CORVANE_TEST_* variables name running ones). Our backups
# use the default compression (zstd level 3, blocks in column order).
# shellcheck disable=SC2016
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench-common.sh
work=${BENCH_DIR:-/tmp/corvane-text-bench}
text_rows=${TEXT_ROWS:-500000}  # customers; orders are twice as many
many_tables=${MANY_TABLES:-2000}
bench_db=corvane_textbench

scripts/install-deps.sh --bench
choose_cli "${1:-}"
source bench/bench-data.sh  # the servers and their helpers (pg, pg_admin, my, my_admin)

rm -rf "$work"
mkdir -p "$work/home/data/Corvane" "$work/out"
export XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config HOME=$work/home
aliases=$XDG_DATA_HOME/Corvane/aliases.ini

# --- data --------------------------------------------------------------------
log "generating $text_rows customers and $((2 * text_rows)) orders of text"
python3 - "$work/text.db" "$text_rows" "$work/many.db" "$many_tables" <<'EOF'
import random, sqlite3, sys
random.seed(7)
words = ("the of and to in is that for it as was with be by on not he this are or his "
         "from at which but have an they you were her she there been one all we their has "
         "would when if so no more out up into do any your what some can time only other "
         "new about very then them these may its like over such than well our also most "
         "after first made many must before down through back years where much way should "
         "because each just those people how too little state good make world still own "
         "see men work long get here between both life being under never day same another "
         "know while last might us great old year off come since against go came right "
         "used take three").split()
def sentence(n):
    return " ".join(random.choice(words) for _ in range(n)).capitalize() + "."
db = sqlite3.connect(sys.argv[1])
rows = int(sys.argv[2])
db.execute("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, email TEXT, city TEXT, "
           "note TEXT, joined TEXT, balance REAL)")
db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER, status TEXT, "
           "description TEXT, shipped TEXT, total REAL)")
cities = ["Taipei", "London", "Berlin", "Osaka", "Lyon", "Austin", "Porto", "Quito", "Hanoi"]
def customer(i):
    n = sentence(2)[:-1]
    return (i, n, n.lower().replace(" ", ".") + "@example.com", random.choice(cities),
            sentence(random.randint(5, 25)), "20%02d-%02d-%02d" % (random.randint(10, 24),
            random.randint(1, 12), random.randint(1, 28)), round(random.uniform(-500, 5000), 2))
db.executemany("INSERT INTO customers VALUES (?,?,?,?,?,?,?)",
               (customer(i) for i in range(1, rows + 1)))
status = ["new", "paid", "shipped", "returned", "cancelled"]
def order(i):
    return (i, random.randint(1, rows), random.choice(status), sentence(random.randint(8, 30)),
            "2024-%02d-%02d %02d:%02d:%02d" % (random.randint(1, 12), random.randint(1, 28),
            random.randint(0, 23), random.randint(0, 59), random.randint(0, 59)),
            round(random.uniform(1, 900), 2))
db.executemany("INSERT INTO orders VALUES (?,?,?,?,?,?)", (order(i) for i in range(1, 2 * rows + 1)))
db.commit()
many = sqlite3.connect(sys.argv[3])
for t in range(int(sys.argv[4])):
    many.execute(f"CREATE TABLE t{t} (id INTEGER PRIMARY KEY, name TEXT, v REAL)")
    many.executemany(f"INSERT INTO t{t} VALUES (?,?,?)",
                     [(i, f"name {i} of {t}", i * 1.5) for i in range(50)])
many.commit()
EOF
printf '[text]\nDRIVER=SQLITE\nPATH=%s\n[many]\nDRIVER=SQLITE\nPATH=%s\n[manyout]\nDRIVER=SQLITE\nPATH=%s\n' \
    "$work/text.db" "$work/many.db" "$work/manyout.db" >"$aliases"
export_csv() { sqlite3 -csv "$work/text.db" "SELECT * FROM $1"; }
umask 077
if [[ " $engines " == *" postgresql "* ]]; then
    printf '%s' "$CORVANE_TEST_PG_PASSWORD" >"$work/home/pg.pw"
    pg_admin -c "DROP DATABASE IF EXISTS $bench_db" -c "CREATE DATABASE $bench_db OWNER $CORVANE_TEST_PG_USER" ||
        pg -d postgres -c "DROP DATABASE IF EXISTS $bench_db" -c "CREATE DATABASE $bench_db"
    pg -d "$bench_db" -c "CREATE TABLE customers (id int PRIMARY KEY, name text, email text, city text,
        note text, joined date, balance numeric(12,2))" -c "CREATE TABLE orders (id int PRIMARY KEY,
        customer int, status text, description text, shipped timestamp, total numeric(10,2))"
    export_csv customers | pg -d "$bench_db" -c '\copy customers FROM STDIN CSV'
    export_csv orders | pg -d "$bench_db" -c '\copy orders FROM STDIN CSV'
    pg -d "$bench_db" -c "ANALYZE customers" -c "ANALYZE orders"
    printf '[pgtext]\nDRIVER=POSTGRESQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s\n' \
        "$CORVANE_TEST_PG_PORT" "$bench_db" >>"$aliases"
fi
if [[ " $engines " == *" mysql "* ]]; then
    printf '%s' "$CORVANE_TEST_MYSQL_PASSWORD" >"$work/home/my.pw"
    # mydumper takes FLUSH TABLES WITH READ LOCK for its snapshot: RELOAD.
    my_admin -e "DROP DATABASE IF EXISTS $bench_db; CREATE DATABASE $bench_db CHARACTER SET utf8mb4;
        GRANT ALL ON $bench_db.* TO '$CORVANE_TEST_MYSQL_USER'@'127.0.0.1', '$CORVANE_TEST_MYSQL_USER'@'localhost';
        GRANT RELOAD ON *.* TO '$CORVANE_TEST_MYSQL_USER'@'127.0.0.1', '$CORVANE_TEST_MYSQL_USER'@'localhost'" ||
        my -e "DROP DATABASE IF EXISTS $bench_db; CREATE DATABASE $bench_db CHARACTER SET utf8mb4"
    my "$bench_db" -e "CREATE TABLE customers (id int PRIMARY KEY, name text, email text, city text,
        note text, joined date, balance decimal(12,2)); CREATE TABLE orders (id int PRIMARY KEY,
        customer int, status text, description text, shipped datetime, total decimal(10,2))"
    for t in customers orders; do
        export_csv "$t" >"$work/$t.csv"
        my --local-infile=1 "$bench_db" -e "LOAD DATA LOCAL INFILE '$work/$t.csv' INTO TABLE $t
            FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"'"
        rm -f "$work/$t.csv"
    done
    printf '[mytext]\nDRIVER=MYSQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s\n' \
        "$CORVANE_TEST_MYSQL_PORT" "$bench_db" >>"$aliases"
fi
if [[ " $engines " == *" postgresql "* ]]; then
    # The same many small tables in PostgreSQL, and an empty database to
    # restore them into (made afresh before every restore, outside the time).
    many_db=corvane_manybench
    for d in "$many_db" "${many_db}_out"; do
        pg_admin -c "DROP DATABASE IF EXISTS $d" -c "CREATE DATABASE $d OWNER $CORVANE_TEST_PG_USER" ||
            die "making $d needs the test servers' superuser socket"
    done
    for ((t = 0; t < many_tables; t++)); do
        echo "CREATE TABLE t$t (id int PRIMARY KEY, name text, v double precision);"
        echo "INSERT INTO t$t SELECT i, 'name ' || i || ' of $t', i * 1.5 FROM generate_series(0, 49) i;"
    done | pg -d "$many_db" -q >/dev/null
    printf '[pgmany]\nDRIVER=POSTGRESQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s\n' \
        "$CORVANE_TEST_PG_PORT" "$many_db" >>"$aliases"
    printf '[pgmanyout]\nDRIVER=POSTGRESQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s\n' \
        "$CORVANE_TEST_PG_PORT" "${many_db}_out" >>"$aliases"
    fresh_pg_out() { pg_admin -q -c "DROP DATABASE IF EXISTS ${many_db}_out" \
        -c "CREATE DATABASE ${many_db}_out OWNER $CORVANE_TEST_PG_USER" >/dev/null; }
    export -f fresh_pg_out pg_admin as_user
    export many_db servers
fi
umask 022
sqlite3 "$work/many.db" .dump >"$work/many.sql"

# --- the works ---------------------------------------------------------------
# Each: name|tool|command[|preparation, run before the clock starts]. $out
# is emptied before every run. A command holds no "|": a pipeline is a
# function here.
sqlite_dump_zstd() { sqlite3 "$work/text.db" .dump | zstd -q -3 >"$out/d.zst"; }
mysqldump_zstd() {
    MYSQL_PWD=$CORVANE_TEST_MYSQL_PASSWORD mysqldump --no-defaults -h 127.0.0.1 \
        -P "$CORVANE_TEST_MYSQL_PORT" -u "$CORVANE_TEST_MYSQL_USER" --single-transaction --quick \
        "$bench_db" | zstd -q -3 >"$out/d.zst"
}
export -f sqlite_dump_zstd mysqldump_zstd
export bench_db
out=$work/out
pgc='-h 127.0.0.1 -p "$CORVANE_TEST_PG_PORT" -U "$CORVANE_TEST_PG_USER"'
myc='-h 127.0.0.1 -P "$CORVANE_TEST_MYSQL_PORT" -u "$CORVANE_TEST_MYSQL_USER"'
works=()
if [[ " $engines " == *" sqlite "* ]]; then
    works+=("sqlite text backup|ours|exec \"\$cli\" backup text \"\$out\""
        "sqlite text backup|sqlite3 .dump|exec sqlite3 \"\$work/text.db\" .dump >\"\$out/d.sql\""
        "sqlite text backup|.dump + zstd -3|set -o pipefail; sqlite_dump_zstd"
        "sqlite $many_tables tables backup|ours|exec \"\$cli\" backup many \"\$out\""
        "sqlite $many_tables tables backup|sqlite3 .dump|exec sqlite3 \"\$work/many.db\" .dump >\"\$out/d.sql\""
        "sqlite $many_tables tables restore|ours|rm -f \"\$work/manyout.db\"; exec \"\$cli\" restore manyout \"\$work/manyset\""
        "sqlite $many_tables tables restore|sqlite3 < dump|rm -f \"\$out/m.db\"; exec sqlite3 \"\$out/m.db\" <\"\$work/many.sql\"")
fi
if [[ " $engines " == *" postgresql "* ]]; then
    works+=("postgresql text backup|ours|exec \"\$cli\" backup pgtext \"\$out\" --user \"\$CORVANE_TEST_PG_USER\" --password-file \"\$work/home/pg.pw\""
        "postgresql text backup|ours, --jobs 1|exec \"\$cli\" backup pgtext \"\$out\" --jobs 1 --user \"\$CORVANE_TEST_PG_USER\" --password-file \"\$work/home/pg.pw\""
        "postgresql text backup|pg_dump -Fc|PGPASSWORD=\$CORVANE_TEST_PG_PASSWORD exec pg_dump -Fc $pgc -f \"\$out/d.fc\" $bench_db"
        "postgresql $many_tables tables backup|ours|exec \"\$cli\" backup pgmany \"\$out\" --user \"\$CORVANE_TEST_PG_USER\" --password-file \"\$work/home/pg.pw\""
        "postgresql $many_tables tables backup|pg_dump -Fc|PGPASSWORD=\$CORVANE_TEST_PG_PASSWORD exec pg_dump -Fc $pgc -f \"\$out/d.fc\" $many_db"
        "postgresql $many_tables tables restore|ours|exec \"\$cli\" restore pgmanyout \"\$work/pgmanyset\" --user \"\$CORVANE_TEST_PG_USER\" --password-file \"\$work/home/pg.pw\"|fresh_pg_out"
        "postgresql $many_tables tables restore|pg_restore|PGPASSWORD=\$CORVANE_TEST_PG_PASSWORD exec pg_restore $pgc -d ${many_db}_out \"\$work/pgmany.fc\"|fresh_pg_out")
fi
if [[ " $engines " == *" mysql "* ]]; then
    works+=("mariadb text backup|ours|exec \"\$cli\" backup mytext \"\$out\" --user \"\$CORVANE_TEST_MYSQL_USER\" --password-file \"\$work/home/my.pw\""
        "mariadb text backup|ours, --jobs 1|exec \"\$cli\" backup mytext \"\$out\" --jobs 1 --user \"\$CORVANE_TEST_MYSQL_USER\" --password-file \"\$work/home/my.pw\""
        "mariadb text backup|mysqldump + zstd -3|set -o pipefail; mysqldump_zstd"
        "mariadb text backup|mydumper -t 2|MYSQL_PWD=\$CORVANE_TEST_MYSQL_PASSWORD exec mydumper $myc -B $bench_db -o \"\$out/d\" -t 2")
fi
mkdir -p "$work/manyset"
"$cli" backup many "$work/manyset" >/dev/null 2>&1 || die "the set of $many_tables tables"
if [[ " $engines " == *" postgresql "* ]]; then
    mkdir -p "$work/pgmanyset"
    "$cli" backup pgmany "$work/pgmanyset" --user "$CORVANE_TEST_PG_USER" \
        --password-file "$work/home/pg.pw" >/dev/null 2>&1 || die "the PostgreSQL set of $many_tables tables"
    PGPASSWORD=$CORVANE_TEST_PG_PASSWORD pg_dump -Fc -h 127.0.0.1 -p "$CORVANE_TEST_PG_PORT" \
        -U "$CORVANE_TEST_PG_USER" -f "$work/pgmany.fc" "$many_db"
fi
export cli work out

results=$work/results
run_works

printf '\n%-30s %-22s %8s %8s %10s %8s %9s\n' work tool seconds ratio "out MiB" "size" "peak MiB"
for i in "${!works[@]}"; do
    IFS='|' read -r name tool _ <<<"${works[$i]}"
    s=$(for ((r = 1; r <= runs; r++)); do wall_seconds "$results/$i.$r"; done | median)
    kib=$(for ((r = 1; r <= runs; r++)); do peak_kib "$results/$i.$r"; done | sort -n | tail -n 1)
    bytes=$(cat "$results/$i.$runs.bytes")
    if [[ $tool == ours ]]; then
        ours_s=$s ours_bytes=$bytes
        printf '%-30s %-22s %8.2f %8s %10.1f %8s %9d\n' "$name" "$tool" "$s" "" \
            "$(bc -l <<<"$bytes / 1048576")" "" $((kib / 1024))
    else
        printf '%-30s %-22s %8.2f %7.2fx %10.1f %7.2fx %9d\n' "$name" "$tool" "$s" \
            "$(bc -l <<<"$ours_s / $s")" "$(bc -l <<<"$bytes / 1048576")" \
            "$(bc -l <<<"$ours_bytes / $bytes")" $((kib / 1024))
    fi
done
echo "(ratio: our time / the tool's; size: our output / the tool's; medians of $runs runs)"

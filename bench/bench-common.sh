# Settings and measuring helpers shared by bench/run-backup-bench.sh and
# bench/run-restore-bench.sh (sourced first by both): the sizes, the data
# folder and the servers must be the same in both, so that data one script
# kept (BENCH_KEEP=1) serves the other.
# shellcheck shell=bash disable=SC2034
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
die() { echo "$(basename "$0" .sh): $*" >&2; exit 1; }

# Figures from a /usr/bin/time -v report.
wall_seconds() {  # the "Elapsed (wall clock)" line: [h:]m:ss.ss
    sed -n 's/.*Elapsed (wall clock) time ([^)]*): //p' "$1" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f\n", s }'
}
peak_kib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
cpu_seconds() {  # the client's user + system time: the rest of the wall time is the server's or waits
    awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f\n", s }' "$1"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

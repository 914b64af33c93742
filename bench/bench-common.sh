# Settings and measuring helpers shared by the bench scripts (sourced first
# by each). The sizes, the data folder and the servers are the same in
# bench/run-backup-bench.sh and bench/run-restore-bench.sh, so that data one
# script kept (BENCH_KEEP=1) serves the other.
# shellcheck shell=bash disable=SC2034,SC2154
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

# The corvane-cli to measure, into cli: the path given, else one built in
# build-release (Release, with the archiver beside it).
choose_cli() {
    if [[ -n ${1:-} ]]; then
        cli=$(realpath "$1")
    else
        cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build build-release --target corvane-cli corvane-rar >/dev/null
        cli=$PWD/build-release/bin/corvane-cli
    fi
    [[ -x $cli ]] || die "no corvane-cli at $cli"
}

# Runs each entry of the array works ("name|tool|command[|preparation, run
# before the clock starts]") once to warm the caches, then $runs times, each
# in an empty $out: /usr/bin/time -v's report into $results/<i>.<run> and
# the bytes left in $out into $results/<i>.<run>.bytes. A command holds no
# "|": a pipeline is an exported function.
run_works() {
    local r i name tool cmd prep
    mkdir -p "$results"
    for ((r = 0; r <= runs; r++)); do
        for i in "${!works[@]}"; do
            IFS='|' read -r name tool cmd prep <<<"${works[$i]}"
            rm -rf "$out"
            mkdir -p "$out"
            chmod 0777 "$out"
            [[ -z $prep ]] || bash -c "$prep"
            sync
            /usr/bin/time -v -o "$results/$i.$r" bash -c "$cmd" >/dev/null 2>"$results/$i.$r.err" ||
                die "$name, $tool: $(tail -n 3 "$results/$i.$r.err")"
            du -sb "$out" | cut -f1 >"$results/$i.$r.bytes"
            ((r == 0)) || log "run $r: $name, $tool: $(wall_seconds "$results/$i.$r") s," \
                "$(($(peak_kib "$results/$i.$r") / 1024)) MiB"
        done
    done
}

#!/usr/bin/env bash
# Two builds of corvane-cli side by side on the benchmark data of
# bench/run-backup-bench.sh: each backs up every engine's database and
# restores the set it wrote back into the same database, in turn, RUNS
# times after one warm-up run each, and the medians of wall time and peak
# RSS are printed with the ratio new / old. For checking that a change
# makes nothing slower; the comparison with the engines' own tools is in
# run-backup-bench.sh and run-restore-bench.sh.
#   bench/run-ab-bench.sh OLD/corvane-cli NEW/corvane-cli
#   ENGINES="sqlite postgresql mysql" RUNS=3 PG_SCALE=... bench/run-ab-bench.sh ...
# Each corvane-cli needs its corvane-rar beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench-common.sh
(($# == 2)) || die "usage: bench/run-ab-bench.sh OLD/corvane-cli NEW/corvane-cli"
old=$(realpath "$1")
new=$(realpath "$2")
mkdir -p "$work/data" "$work/ab"
source bench/bench-data.sh

export XDG_DATA_HOME=$work/ab/home/data XDG_CONFIG_HOME=$work/ab/home/config
mkdir -p "$XDG_DATA_HOME/Corvane" "$XDG_CONFIG_HOME"
aliases=$XDG_DATA_HOME/Corvane/aliases.ini
printf '[benchlite]\nDRIVER=SQLITE\nPATH=%s\n' "$lite_db" >"$aliases"
declare -A creds=([sqlite]="")
if ((needs_servers)); then
    umask 077
    printf '%s' "$CORVANE_TEST_PG_PASSWORD" >"$work/ab/pg.pw"
    printf '%s' "$CORVANE_TEST_MYSQL_PASSWORD" >"$work/ab/my.pw"
    umask 022
    printf '[benchpg]\nDRIVER=POSTGRESQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s\n' \
        "$CORVANE_TEST_PG_PORT" "$bench_db" >>"$aliases"
    printf '[benchmy]\nDRIVER=MYSQL\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=%s\n' \
        "$CORVANE_TEST_MYSQL_PORT" "$bench_db" >>"$aliases"
    creds[postgresql]="--user $CORVANE_TEST_PG_USER --password-file $work/ab/pg.pw"
    creds[mysql]="--user $CORVANE_TEST_MYSQL_USER --password-file $work/ab/my.pw"
fi
declare -A alias_of=([sqlite]=benchlite [postgresql]=benchpg [mysql]=benchmy)

# one CLI STEP ENGINE RESULT: a timed backup (into a fresh folder) or restore
# (of that folder's set); /usr/bin/time -v's report goes to RESULT.
one() {
    local cli=$1 step=$2 engine=$3 result=$4 out=$work/ab/out.$(basename "$(dirname "$cli")")
    local a=${alias_of[$engine]}
    # shellcheck disable=SC2086
    if [[ $step == backup ]]; then
        rm -rf "$out" && mkdir -p "$out" && sync
        /usr/bin/time -v -o "$result" "$cli" backup "$a" "$out" ${creds[$engine]} >/dev/null
    else
        local set
        set=$(find "$out" -mindepth 1 -maxdepth 1 -type d | head -n 1)
        [[ -n $set ]] || set=$out
        /usr/bin/time -v -o "$result" "$cli" restore "$a" "$set" ${creds[$engine]} >/dev/null
    fi
}
rss_mib() { awk -v k="$(peak_kib "$1")" 'BEGIN {printf "%.1f\n", k / 1024}'; }

for engine in $engines; do
    log "generating the $engine data"
    generate "$engine"
done
printf '%-10s %-8s %10s %10s %8s %10s %10s\n' engine step old_s new_s new/old old_MiB new_MiB
for engine in $engines; do
    for step in backup restore; do
        declare -a ow=() nw=() om=() nm=()
        for ((r = 0; r <= runs; r++)); do
            for side in old new; do
                cli=${!side}
                # the restore needs this side's set: back up first on the restore rows
                [[ $step == restore && $r == 0 ]] && one "$cli" backup "$engine" /dev/null
                one "$cli" "$step" "$engine" "$work/ab/time" || die "$side $step $engine failed"
                ((r == 0)) && continue  # warm-up
                if [[ $side == old ]]; then
                    ow+=("$(wall_seconds "$work/ab/time")") om+=("$(rss_mib "$work/ab/time")")
                else
                    nw+=("$(wall_seconds "$work/ab/time")") nm+=("$(rss_mib "$work/ab/time")")
                fi
            done
        done
        o=$(printf '%s\n' "${ow[@]}" | median)
        n=$(printf '%s\n' "${nw[@]}" | median)
        printf '%-10s %-8s %10.2f %10.2f %8.2f %10s %10s\n' "$engine" "$step" "$o" "$n" \
            "$(awk -v o="$o" -v n="$n" 'BEGIN {print n / o}')" \
            "$(printf '%s\n' "${om[@]}" | median)" "$(printf '%s\n' "${nm[@]}" | median)"
    done
done

#!/usr/bin/env bash
# Packs and unpacks one generated backup set with corvane-rar in each candidate
# written format and prints wall time, peak memory and archive size per
# format, so that the default can be chosen by measurement.
#
#   bench/run-archiver-bench.sh [path/to/corvane-rar]
#
# The set mixes what real sets hold: .cds-like files of binary rows, files of
# the same rows already zstd-compressed (as .cds files with compressed blocks
# are), a text export (.TXT) and small scripts (.SQL/.IDX). SET_MB (default 400)
# sizes it roughly (the compressed part comes out larger than planned: 526 MiB
# at 400). Files go to $CORVANE_BENCH_DIR (default /dev/shm), so the figures are
# the compressors' and not the disk's. RUNS (default 3) runs per format, the
# median is printed; FORMATS picks the formats (as for corvane-rar --format=).
# Generating the set takes about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
rar=${1:-build/src/cli/corvane-rar}
[[ -x $rar ]] || { echo "build corvane-rar first (ninja corvane-rar), or pass its path" >&2; exit 2; }
rar=$(realpath "$rar")
base=${CORVANE_BENCH_DIR:-/dev/shm}/corvane-archiver-bench
set_mb=${SET_MB:-400}
runs=${RUNS:-3}
# tar.zst:3/2 compresses with two threads; 7z:1 is slow (minutes), hence last.
formats=${FORMATS:-"zip:store zip:1 zip tar.gz:1 tar.zst:1 tar.zst:3 tar.zst:3/2 7z:1"}
set_dir=$base/set-$set_mb

if [[ ! -f $set_dir/.complete ]]; then
    rm -rf "$set_dir"
    mkdir -p "$set_dir"
    python3 - "$set_dir" "$set_mb" <<'EOF'
import random, struct, subprocess, sys
out, total_mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(42)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(3, 10)))
         for _ in range(20000)]
cities = [w.capitalize() for w in words[:300]]

def rows(target):
    """Rows as a dataset file lays them out: fixed-width numbers, dates,
    length-prefixed text; values drawn so that they compress like real data."""
    buf, i = [], 0
    size = 0
    while size < target:
        i += 1
        name = " ".join(rnd.choices(words, k=rnd.randint(1, 4))).encode()
        note = b"" if rnd.random() < 0.3 else " ".join(rnd.choices(words, k=rnd.randint(3, 20))).encode()
        city = rnd.choice(cities).encode()
        row = struct.pack("<qiqdiI", i, rnd.randint(0, 5000), rnd.randint(0, 10**9),
                          rnd.random() * 1000, 730000 + rnd.randint(0, 9000),
                          rnd.getrandbits(32))
        row += struct.pack("<H", len(name)) + name + struct.pack("<H", len(city)) + city
        row += struct.pack("<H", len(note)) + note
        buf.append(row)
        size += len(row)
        if len(buf) >= 4096:
            yield b"".join(buf)
            buf = []
    if buf:
        yield b"".join(buf)

def text(target):
    size, i = 0, 0
    while size < target:
        lines = []
        for _ in range(2000):
            i += 1
            lines.append("%d\t%s\t%s\t%d.%02d\t20%02d-%02d-%02d\n" % (
                i, " ".join(rnd.choices(words, k=rnd.randint(1, 4))), rnd.choice(cities),
                rnd.randint(0, 99999), rnd.randint(0, 99), rnd.randint(0, 24),
                rnd.randint(1, 12), rnd.randint(1, 28)))
        chunk = "".join(lines).encode()
        size += len(chunk)
        yield chunk

mb = 1 << 20
plain, packed, txt = total_mb * 45 // 100, total_mb * 30 // 100, total_mb * 25 // 100
for n in range(3):
    with open(f"{out}/table{n}.cds", "wb") as f:
        for c in rows(plain * mb // 3):
            f.write(c)
# Stand-ins for files with zstd-compressed blocks: the same kind of rows, compressed.
for n in range(2):
    raw = f"{out}/ztable{n}.raw"
    with open(raw, "wb") as f:
        for c in rows(packed * mb * 3 // 2):
            f.write(c)
    subprocess.run(["zstd", "-q", "-1", "-f", "--rm", raw, "-o", f"{out}/ztable{n}.Cds"], check=True)
with open(f"{out}/orders.TXT", "wb") as f:
    for c in text(txt * mb):
        f.write(c)
for n in range(20):
    with open(f"{out}/table{n}.SQL", "w") as f:
        f.write("CREATE TABLE table%d (\n" % n + ",\n".join(
            "  %s VARCHAR(%d)" % (rnd.choice(words), rnd.randint(1, 200)) for _ in range(30)) + ");\n")
    with open(f"{out}/table{n}.IDX", "w") as f:
        f.write("CREATE INDEX ix%d ON table%d (%s);\n" % (n, n, rnd.choice(words)))
EOF
    touch "$set_dir/.complete"
fi

input=$(du -sb --exclude=.complete "$set_dir" | cut -f1)
echo "set: $(ls "$set_dir" | wc -l) files, $((input >> 20)) MiB in $set_dir; median of $runs runs"
printf '%-10s %9s %9s %9s %9s %10s %7s\n' format pack_s pack_MiB unpack_s unpack_MiB size_MiB ratio
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for fmt in $formats; do
    archive=$base/out.rar
    pack_t=() pack_m=() unpack_t=() unpack_m=()
    for ((r = 0; r < runs; r++)); do
        rm -rf "$archive" "$base/unpacked"
        # No -df here: the set is reused, and deleting is not what is measured.
        read -r t m < <({ /usr/bin/time -f '%e %M' "$rar" a -o+ -ep "--format=$fmt" "$archive" \
            "$set_dir/*.CDS" "$set_dir/*.TXT" "$set_dir/*.SQL" "$set_dir/*.IDX" >/dev/null; } 2>&1)
        pack_t+=("$t") pack_m+=("$m")
        read -r t m < <({ /usr/bin/time -f '%e %M' "$rar" e -o+ "$archive" "$base/unpacked" >/dev/null; } 2>&1)
        unpack_t+=("$t") unpack_m+=("$m")
    done
    for f in "$set_dir"/*; do cmp -s "$f" "$base/unpacked/$(basename "$f")" || { echo "$fmt: $f differs" >&2; exit 1; }; done
    size=$(stat -c %s "$archive")
    printf '%-10s %9s %9s %9s %9s %10s %7s\n' "$fmt" \
        "$(printf '%s\n' "${pack_t[@]}" | median)" "$(($(printf '%s\n' "${pack_m[@]}" | median) >> 10))" \
        "$(printf '%s\n' "${unpack_t[@]}" | median)" "$(($(printf '%s\n' "${unpack_m[@]}" | median) >> 10))" \
        "$((size >> 20))" "$(awk -v a="$size" -v b="$input" 'BEGIN {printf "%.3f", a / b}')"
done
rm -rf "$base/out.rar" "$base/unpacked"
# The set takes about SET_MB of memory under /dev/shm; KEEP_SET=1 keeps it for the next run.
[[ ${KEEP_SET:-0} == 1 ]] || rm -rf "$base"

#!/usr/bin/env bash
# corvane-rar on real files: packing with patterns and -df, flat extraction,
# damaged and hostile archives, and archives made by other tools.
#   corvane_rar_test.sh path/to/corvane-rar
set -euo pipefail
rar=$(realpath "$1")
work=$(mktemp -d)
mnt=""
cleanup() {
    [[ -n $mnt ]] && umount "$mnt" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs corvane-rar, expecting exit status $1; keeps stderr in $work/err.
expect() {
    local want=$1 got=0
    shift
    "$rar" "$@" 2>"$work/err" || got=$?
    [[ $got == "$want" ]] || { cat "$work/err" >&2; fail "corvane-rar $* exited $got, expected $want"; }
}
# Member names as stored, whatever the written format.
members() {
    python3 - "$1" <<'EOF'
import io, subprocess, sys, tarfile, zipfile
path = sys.argv[1]
if zipfile.is_zipfile(path):
    names = zipfile.ZipFile(path).namelist()
else:
    data = open(path, "rb").read()
    if data[:4] == b"\x28\xb5\x2f\xfd":
        data = subprocess.run(["zstd", "-dc"], input=data, capture_output=True, check=True).stdout
    names = tarfile.open(fileobj=io.BytesIO(data)).getnames()
print("\n".join(sorted(names)))
EOF
}
no_temporaries() { ! ls -A "$1" | grep -E '\.(tmp|part)-' || fail "temporary file left in $1"; }

# ---- a: patterns, -ep, -df --------------------------------------------------
set=$work/set
mkdir -p "$set/sub" orig
printf 'orders\n' >"$set/orders.cds"
printf 'ITEMS\n' >"$set/ITEMS.CDS"
head -c 3000000 /dev/urandom >"$set/Big.Cds"  # spans several copy blocks
# Enough after Big.Cds that a check made only at the archive's end would come too late.
head -c 8000000 /dev/urandom >"$set/zfill.cds"
: >"$set/empty.cds"
printf 'create table\n' >"$set/orders.Sql"
printf '訂單\n' >"$set/訂單.cds"
printf 'keep\n' >"$set/keep.txt"
printf 'keep\n' >"$set/orders.cds.bak"
printf 'keep\n' >"$set/sub/inner.cds"
cp "$set"/*.cds "$set"/*.CDS "$set"/*.Cds "$set"/*.Sql orig/

expect 0 a -o+ -df -ep "$set/SET.rar" "$set/*.CDS" "$set/*.IDX" "$set/*.SQL"
diff <(members "$set/SET.rar") <(cd orig && ls | LC_ALL=C sort) || fail "members differ"
for f in orig/*; do [[ ! -e $set/$(basename "$f") ]] || fail "$f not deleted"; done
[[ -f $set/keep.txt && -f $set/orders.cds.bak && -f $set/sub/inner.cds ]] || fail "unmatched file deleted"
no_temporaries "$set"
cp "$set/SET.rar" first.rar

# ---- a: pattern matching (* and ?, ASCII case folded, ? is one character) ---
pat=$work/pat
mkdir "$pat"
touch "$pat"/{a.cds,ab.CDS,訂單.cds,x.cdsx,ORDERS.CDS.bak,noext}
while IFS='|' read -r pattern want; do
    expect 0 a -o+ -ep "$work/pat.rar" "$pat/$pattern"
    got=$(members "$work/pat.rar" | paste -sd' ')
    [[ $got == "$want" ]] || fail "pattern $pattern matched '$got', expected '$want'"
done <<'CASES'
?.CDS|a.cds
??.cds|ab.CDS 訂單.cds
*.c?s|a.cds ab.CDS 訂單.cds
*CDS*|ORDERS.CDS.bak a.cds ab.CDS x.cdsx 訂單.cds
*.*|ORDERS.CDS.bak a.cds ab.CDS noext x.cdsx 訂單.cds
CASES

# ---- e: round trip, overwrite ----------------------------------------------
expect 0 e -o+ "$set/SET.rar" "$work/out"
for f in orig/*; do cmp "$f" "out/$(basename "$f")"; done
printf 'older\n' >out/orders.cds
expect 2 e "$set/SET.rar" "$work/out"  # no -o+: the existing file is kept
grep -q older out/orders.cds || fail "file overwritten without -o+"
expect 0 e -o+ "$set/SET.rar" "$work/out"
cmp orig/orders.cds out/orders.cds
no_temporaries out

# ---- a: overwrite rules, the archive never packs itself, nothing to add -----
printf 'new\n' >"$set/new.cds"
expect 2 a -df -ep "$set/SET.rar" "$set/*.cds"  # exists, no -o+
[[ -f $set/new.cds ]] || fail "file deleted after a refused pack"
cp "$set/SET.rar" old.rar
expect 0 a -o+ -ep "$set/SET.rar" "$set/*"  # "*" would match SET.rar itself
diff <(members "$set/SET.rar") <(printf '%s\n' keep.txt new.cds orders.cds.bak) ||
    fail "replaced archive holds the wrong members"
expect 10 a -o+ -df -ep "$work/none.rar" "$set/*.IDX" "$set/*.CSV"
[[ ! -e $work/none.rar ]] || fail "archive written with nothing to add"

# ---- a: failures keep the sources and leave no archive ----------------------
# A missing plain name fails the whole pack.
expect 6 a -o+ -df -ep "$work/half.rar" "$set/new.cds" "$set/missing.cds"
[[ -f $set/new.cds && ! -e $work/half.rar ]] || fail "failed pack changed files"
# Two files that would be stored under one flat name.
printf 'other\n' >"$set/sub/new.cds"
expect 2 a -o+ -df -ep "$work/half.rar" "$set/new.cds" "$set/sub/*.CDS"
[[ -f $set/new.cds && -f $set/sub/new.cds && ! -e $work/half.rar ]] || fail "failed pack changed files"
# A full disk: the old archive stays as it was, the sources stay.
mnt=$work/small
mkdir "$mnt"
if mount -t tmpfs -o size=1m tmpfs "$mnt" 2>/dev/null; then
    head -c 2000000 /dev/urandom >"$work/big.cds"
    printf 'old archive\n' >"$mnt/FULL.rar"
    expect 5 a -o+ -df -ep "$mnt/FULL.rar" "$work/big.cds"
    grep -q 'No space left' "$work/err" || fail "full disk not reported: $(cat "$work/err")"
    [[ -f $work/big.cds ]] && grep -q 'old archive' "$mnt/FULL.rar" || fail "full disk lost data"
    no_temporaries "$mnt"
    umount "$mnt"
else
    echo "skip: full disk (cannot mount a small tmpfs here)"
fi
mnt=""

# ---- e: damaged archives ----------------------------------------------------
size=$(stat -c %s first.rar)
head -c $((size / 2)) first.rar >truncated.rar
cp first.rar flipped.rar
# Damage inside Big.Cds, the first member.
python3 -c "
p='flipped.rar'; b=bytearray(open(p,'rb').read()); b[1000000] ^= 1
open(p,'wb').write(b)"
head -c 5000 /dev/urandom >noise.rar
for bad in truncated flipped noise; do
    got=0
    "$rar" e -o+ "$bad.rar" "$work/dmg-$bad" 2>"$work/err" || got=$?
    [[ $got != 0 ]] || fail "$bad archive extracted without error"
    grep -q "$bad.rar" "$work/err" || fail "error does not name the archive: $(cat "$work/err")"
    [[ ! -d dmg-$bad ]] || no_temporaries "dmg-$bad"
done
[[ ! -e dmg-flipped/Big.Cds ]] || fail "damaged member put in place"
expect 6 e -o+ "$work/missing.rar" "$work/dmg"
expect 7 e -o+
expect 7 x "$set/SET.rar"
expect 7 a -zz "$work/x.rar" "$set/*"

# ---- e: archives made by other tools ---------------------------------------
mkdir -p zsrc/d && cp orig/orders.cds zsrc/d/
(cd orig && zip -q -r ../byzip.zip .) && (cd zsrc && zip -q -r ../byzip.zip d)
expect 0 e -o+ byzip.zip "$work/fromzip"
for f in orig/*; do cmp "$f" "fromzip/$(basename "$f")"; done
if command -v bsdtar >/dev/null; then
    (cd orig && bsdtar -cf ../by.7z --format 7zip . && bsdtar -czf ../by.tgz .)
    for a in by.7z by.tgz; do
        expect 0 e -o+ "$a" "$work/from-$a"
        for f in orig/*; do cmp "$f" "from-$a/$(basename "$f")"; done
    done
else
    echo "skip: bsdtar not installed (7z and tar.gz made by another tool)"
fi

# ---- e: hostile member names and links never write outside DIR -------------
mkdir -p hostile/in/deep
python3 - "$work/hostile" <<'EOF'
import io, sys, tarfile, zipfile
d = sys.argv[1]
with zipfile.ZipFile(d + "/trav.zip", "w") as z:
    z.writestr("good.cds", "good")
    for name in ["../evil1.cds", "../../evil2.cds", "/tmp/corvane-rar-evil3.cds",
                 "a/../../evil4.cds", "..\\evil5.cds", "C:\\evil6.cds"]:
        z.writestr(name, "evil")
    link = zipfile.ZipInfo("link.cds")
    link.external_attr = (0o120777 << 16)
    z.writestr(link, "../evil7.cds")
with tarfile.open(d + "/links.tar", "w") as t:
    s = tarfile.TarInfo("good.cds"); s.type = tarfile.SYMTYPE; s.linkname = "../evil8.cds"
    t.addfile(s)
    h = tarfile.TarInfo("hard.cds"); h.type = tarfile.LNKTYPE; h.linkname = "../evil9.cds"
    t.addfile(h)
    data = b"plain"
    f = tarfile.TarInfo("good.cds"); f.size = len(data)
    t.addfile(f, io.BytesIO(data))
EOF
for a in trav.zip links.tar; do
    got=0
    "$rar" e -o+ "hostile/$a" "$work/hostile/in/deep" 2>"$work/err" || got=$?
    [[ $got == 3 ]] || { cat "$work/err" >&2; fail "$a: exit $got, expected 3"; }
    grep -q refused "$work/err" || fail "$a: refusal not reported"
done
[[ -z $(find "$work" /tmp/corvane-rar-evil3.cds -name 'evil*' 2>/dev/null) ]] || fail "a member escaped"
[[ ! -L hostile/in/deep/good.cds ]] && grep -q plain hostile/in/deep/good.cds || fail "link extracted"
echo "corvane-rar: all checks passed"

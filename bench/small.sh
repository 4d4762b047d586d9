#!/usr/bin/env bash
# Measures small files written and extracted, against GNU tar, on one tree
# of 200,000 files of 0 to 4 KiB of random bytes in 2,000 folders, cut into
# 15 lists (lotsplit -c 27), on tmpfs with the data in the page cache:
#   writing at -j 1: lotsplit-archive in newc and in pax (which also plans,
#     takes each file's digests for the index, each archive's SHA-256 and
#     writes the checksum files and the manifest) against GNU tar -cf of
#     each list followed by sha256sum of its archive, and against bare
#     tar -cf of each list;
#   extracting at -j 1: lotsplit-archive --extract (which checks every
#     archive's SHA-256 first) of the newc and the pax set against
#     sha256sum -c of the pax set's manifest followed by tar -xf of each
#     archive, and against bare tar -xf of each archive;
#   extracting at -j 15: --extract -j 15 of both sets against 15 cpio -idm
#     (newc) and 15 tar -xf (pax) at once, one per archive.
# Every extraction goes into a folder that is empty (removed before each run).
#
# Targets: at -j 1, writing and extracting in either format at most 0.8
# times tar with sha256sum and at most 1.0 times bare tar; --extract -j 15
# at most 1.0 times its 15 peers at once, and at least 6 times as fast as
# -j 1. Exits 1 when a target is missed.
#
# The tree and both sets are made once under the folder and reused.
#
# usage: bench/small.sh [-d FOLDER] [-b LOTSPLIT_BIN_DIR] [-r RUNS]
#   -d  where the tree and sets are kept (default /dev/shm/lotsplit-bench-small
#       when /dev/shm has room, else ${TMPDIR:-/tmp}/lotsplit-bench-small)
#   -b  the folder of the built lotsplit and lotsplit-archive
#       (default build/release, built when missing)
#   -r  hyperfine runs per command at -j 1 (default 5; twice as many at -j 15)
# Needs hyperfine, GNU tar, GNU cpio, sha256sum and python3.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
trees=
bindir=
runs=5

while getopts d:b:r: opt; do
	case $opt in
	d) trees=$OPTARG ;;
	b) bindir=$OPTARG ;;
	r) runs=$OPTARG ;;
	*) usage ;;
	esac
done

need "hyperfine tar cpio coreutils python3" hyperfine tar cpio sha256sum python3

[[ -n $trees ]] || trees=$(bench_folder lotsplit-bench-small 4)
bindir=$(built_folder "$bindir")
lotsplit=$bindir/lotsplit
archive=$bindir/lotsplit-archive
mkdir -p "$trees"
cd "$trees"

# The tree, its 15 lists in each format's folder, and both sets, once.
if [[ ! -e tree.done ]]; then
	rm -rf tree newc pax
	echo "making 200,000 small files in $trees/tree" >&2
	python3 -c '
import os, random
random.seed(7)
for d in range(200):
    for s in range(10):
        os.makedirs(f"tree/d{d:03}/s{s}")
        for f in range(100):
            with open(f"tree/d{d:03}/s{s}/f{f:03}", "wb") as o:
                o.write(os.urandom(random.randint(0, 4096)))'
	mkdir newc pax
	"$lotsplit" -c 27 -o newc/set tree >/dev/null
	"$lotsplit" -c 27 -o pax/set tree >/dev/null
	"$archive" newc/set >/dev/null
	"$archive" --format=pax pax/set >/dev/null
	touch tree.done
fi
find tree -type f -exec cat {} + >/dev/null
cat newc/set.*.cpio pax/set.*.tar >/dev/null

# The same lists again, for the writing runs, whose archives go beside them.
rm -rf w
mkdir w
"$lotsplit" -c 27 -o w/set tree >/dev/null

out=$(mktemp -d "${TMPDIR:-/tmp}/lotsplit-bench-small-out.XXXXXX")
trap 'rm -rf "$out" "$trees/w" "$trees/x"' EXIT
a=$(printf '%q' "$archive")
clean='rm -f w/set.*.cpio w/set.*.cpio.* w/set.*.tar w/set.*.tar.* w/set.sha256 w/set.set'
tar_sum='while IFS= read -r l; do tar --no-recursion -cf "$l.tar" -T "$l" && sha256sum "$l.tar" >"$l.tar.sha256" || exit 1; done <w/set'
tar_bare='while IFS= read -r l; do tar --no-recursion -cf "$l.tar" -T "$l" || exit 1; done <w/set'
untar_sum='mkdir x && (cd pax && sha256sum -c --quiet set.sha256) && for t in pax/set.*.tar; do tar -xf "$t" -C x || exit 1; done'
untar_bare='mkdir x && for t in pax/set.*.tar; do tar -xf "$t" -C x || exit 1; done'
tar_15='mkdir x && cd x && ls ../pax/*.tar | xargs -P 15 -n 1 tar -xf'
cpio_15='mkdir x && cd x && ls ../newc/*.cpio | xargs -P 15 -n 1 cpio -idm --quiet -I'

misses=()
# ratio NAME A B MOST: says A / B and notes a miss when it is over MOST.
ratio() {
	awk -v n="$1" -v a="$2" -v b="$3" -v m="$4" 'BEGIN {
		printf "  %-44s %.2f (target at most %s)\n", n, a / b, m; exit !(a / b <= m) }' ||
		misses+=("$1: $(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')")
}

# faster NAME A B LEAST: says A / B and notes a miss when it is under LEAST.
faster() {
	awk -v n="$1" -v a="$2" -v b="$3" -v m="$4" 'BEGIN {
		printf "  %-44s %.2f (target at least %s)\n", n, a / b, m; exit !(a / b >= m) }' ||
		misses+=("$1: $(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')")
}

echo "== load: $(uptime)"
echo "== writing at -j 1 (median of $runs runs)"
hyperfine --warmup 1 --runs "$runs" --prepare "sync; $clean" --style basic \
	--export-json "$out/write.json" \
	-n "newc -j 1" "$a -j 1 w/set" \
	-n "pax -j 1" "$a -j 1 --format=pax w/set" \
	-n "tar -cf + sha256sum" "$tar_sum" \
	-n "tar -cf" "$tar_bare" >"$out/write.txt"
eval "$clean"
read -r w_newc w_pax w_sum w_tar < <(medians "$out/write.json")
awk -v a="$w_newc" -v b="$w_pax" -v c="$w_sum" -v d="$w_tar" 'BEGIN {
	printf "  newc %.3f s   pax %.3f s   tar + sha256sum %.3f s   tar %.3f s\n", a, b, c, d }'
ratio "writing newc / tar + sha256sum" "$w_newc" "$w_sum" 0.8
ratio "writing pax / tar + sha256sum" "$w_pax" "$w_sum" 0.8
ratio "writing newc / tar" "$w_newc" "$w_tar" 1.0
ratio "writing pax / tar" "$w_pax" "$w_tar" 1.0

echo "== extracting at -j 1 (median of $runs runs)"
hyperfine --warmup 1 --runs "$runs" --prepare "rm -rf x; sync" --style basic \
	--export-json "$out/extract.json" \
	-n "newc --extract -j 1" "$a -j 1 --extract x newc/set" \
	-n "pax --extract -j 1" "$a -j 1 --extract x pax/set" \
	-n "sha256sum -c + tar -xf" "$untar_sum" \
	-n "tar -xf" "$untar_bare" >"$out/extract.txt"
read -r x_newc x_pax x_sum x_tar < <(medians "$out/extract.json")
awk -v a="$x_newc" -v b="$x_pax" -v c="$x_sum" -v d="$x_tar" 'BEGIN {
	printf "  newc %.3f s   pax %.3f s   sha256sum -c + tar %.3f s   tar %.3f s\n", a, b, c, d }'
ratio "extracting newc / sha256sum -c + tar" "$x_newc" "$x_sum" 0.8
ratio "extracting pax / sha256sum -c + tar" "$x_pax" "$x_sum" 0.8
ratio "extracting newc / tar" "$x_newc" "$x_tar" 1.0
ratio "extracting pax / tar" "$x_pax" "$x_tar" 1.0

echo "== extracting at -j 15 (median of $((2 * runs)) runs)"
hyperfine --warmup 2 --runs $((2 * runs)) --prepare "rm -rf x; sync" --style basic \
	--export-json "$out/every.json" \
	-n "newc --extract -j 15" "$a -j 15 --extract x newc/set" \
	-n "15 cpio -idm" "$cpio_15" \
	-n "pax --extract -j 15" "$a -j 15 --extract x pax/set" \
	-n "15 tar -xf" "$tar_15" >"$out/every.txt"
rm -rf x
read -r e_newc e_cpio e_pax e_tar < <(medians "$out/every.json")
awk -v a="$e_newc" -v b="$e_cpio" -v c="$e_pax" -v d="$e_tar" 'BEGIN {
	printf "  newc %.3f s   15 cpio %.3f s   pax %.3f s   15 tar %.3f s\n", a, b, c, d }'
ratio "newc -j 15 / 15 cpio -idm" "$e_newc" "$e_cpio" 1.0
ratio "pax -j 15 / 15 tar -xf" "$e_pax" "$e_tar" 1.0
faster "newc -j 1 / -j 15" "$x_newc" "$e_newc" 6
faster "pax -j 1 / -j 15" "$x_pax" "$e_pax" 6

echo "== load: $(uptime)"
if ((${#misses[@]} == 0)); then
	echo "== every target met"
	exit 0
fi
for m in "${misses[@]}"; do
	echo "  MISSED: $m"
done
exit 1

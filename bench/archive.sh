#!/usr/bin/env bash
# Measures lotsplit-archive against GNU cpio (cpio -o -H newc) and bsdcpio
# (bsdcpio -o --format newc) archiving the same lists, each list into
# LIST.cpio beside it, in one hyperfine run per tree:
#   many: 200,000 small files of real data (0 to 2 KiB), split by -c 16;
#   large: 8 files of 256 MiB of real data, split by -c 512.
# lotsplit-archive runs with -j 1 and -j 4; it plans the set, takes each
# archive's SHA-256, writes its checksum file and the manifest, and flushes
# every archive to disk; cpio and bsdcpio only write the archives.
#
# Then, on both trees, --format=pax at -j 1 against GNU tar writing the same
# lists with its attributes and ACLs (tar --xattrs --acls) and sha256sum of
# each archive; and the cost of the plan (--plan) in both formats, against
# the plan of an earlier build when -o names one.
#
# Then the peak memory (/usr/bin/time -f %M, median of 5) of lotsplit-archive
# -j 1 on one list of 2,000 entries and on one of 200,000.
#
# Targets: with one job no slower than GNU cpio on either tree; with -j 4 at
# least 3 times faster than one job on the many-files tree; pax at -j 1 no
# slower than GNU tar with sha256sum; with -o, the plan within 1.2 times the
# earlier plan in newc and 1.5 times in pax; the same peak memory (within 1
# MiB) at both sizes. Exits 1 when a target is missed.
#
# The trees are made once under the tree folder and reused; the data of
# both is read once before the timing, so it is in the page cache.
#
# usage: bench/archive.sh [-n FILES] [-d TREE_FOLDER] [-b LOTSPLIT_BIN_DIR] [-o EARLIER_BIN_DIR] [-r RUNS]
#   -n  files in the many-files tree (default 200000)
#   -d  where the trees are kept (default /dev/shm/lotsplit-bench-archive
#       when /dev/shm has room, else ${TMPDIR:-/tmp}/lotsplit-bench-archive)
#   -b  the folder of the built lotsplit and lotsplit-archive
#       (default build/release, built when missing)
#   -o  the folder of an earlier build's lotsplit-archive, whose plan the
#       plan is measured against
#   -r  hyperfine runs per command (default 5)
# Needs hyperfine, GNU cpio, bsdcpio, GNU tar, GNU time and perl.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
files=200000
small=2000
trees=
bindir=
runs=5
earlier=

while getopts n:d:b:o:r: opt; do
	case $opt in
	n) files=$OPTARG ;;
	d) trees=$OPTARG ;;
	b) bindir=$OPTARG ;;
	o) earlier=$OPTARG ;;
	r) runs=$OPTARG ;;
	*) usage ;;
	esac
done
if ! [[ $files =~ ^[0-9]+$ ]] || ((files < small)); then
	echo "files must be a number of at least $small" >&2
	exit 2
fi

need "hyperfine cpio libarchive-tools time perl" hyperfine cpio bsdcpio /usr/bin/time perl

[[ -n $trees ]] || trees=$(bench_folder lotsplit-bench-archive 8)
bindir=$(built_folder "$bindir")
lotsplit=$bindir/lotsplit
archive=$bindir/lotsplit-archive
mkdir -p "$trees"

# N small files of real data in folders of 200, under DIR/data.
make_many() {
	local n=$1 dir=$trees/many-$1
	[[ -e $dir.done ]] && return
	rm -rf "$dir"
	mkdir -p "$dir/data"
	echo "making $n small files in $dir" >&2
	perl -e '
		my ($root, $n) = @ARGV;
		open(my $r, "<", "/dev/urandom") or die "/dev/urandom: $!";
		read($r, my $noise, 1 << 20) == 1 << 20 or die "/dev/urandom: short read";
		my $seed = 12345;
		for my $i (0 .. $n - 1) {
			my $d = sprintf("%s/d%04d", $root, int($i / 200));
			mkdir $d unless -d $d;
			$seed = ($seed * 1103515245 + 12345) % 2147483648;
			my $size = $seed % 2049;
			open(my $fh, ">", "$d/f$i") or die "$d/f$i: $!";
			print $fh substr($noise, $seed % ((1 << 20) - 2048), $size);
			close $fh or die "$d/f$i: $!";
		}' "$dir/data" "$n"
	touch "$dir.done"
}

# 8 files of 256 MiB of real data, under DIR/data.
make_large() {
	local dir=$trees/large
	[[ -e $dir.done ]] && return
	rm -rf "$dir"
	mkdir -p "$dir/data"
	echo "making 8 files of 256 MiB in $dir" >&2
	for i in 1 2 3 4 5 6 7 8; do
		head -c $((256 << 20)) /dev/urandom >"$dir/data/f$i"
	done
	touch "$dir.done"
}

make_many "$small"
make_many "$files"
make_large

# The lists of a tree: lotsplit with -c CHUNK, in the tree's folder.
split_tree() {
	(cd "$1" && "$lotsplit" -c "$2" data >/dev/null)
}
split_tree "$trees/many-$files" 16
split_tree "$trees/large" 512
# Both trees' data read once, so that every command finds it in the cache.
cat "$trees/large/data/"* >/dev/null
find "$trees/many-$files/data" -type f -exec cat {} + >/dev/null

out=$(mktemp -d "${TMPDIR:-/tmp}/lotsplit-bench-archive-out.XXXXXX")
trap 'rm -rf "$out"' EXIT

clean='rm -f cpio-list.*.cpio cpio-list.*.cpio.* cpio-list.*.tar cpio-list.*.tar.* cpio-list.sha256 cpio-list.set'
gnu='while IFS= read -r l; do cpio --quiet -o -H newc <"$l" >"$l.cpio" || exit 1; done <cpio-list'
bsd='while IFS= read -r l; do bsdcpio --quiet -o --format newc <"$l" >"$l.cpio" || exit 1; done <cpio-list'

misses=()
# One hyperfine run of the four commands in the tree's folder; prints the
# medians and sets t_one, t_four and t_gnu (seconds).
measure() {
	local name=$1 dir=$2
	local lists
	lists=$(wc -l <"$dir/cpio-list")
	echo "== $name: $lists lists (median of $runs runs, data in the page cache)"
	(cd "$dir" && hyperfine --warmup 1 --runs "$runs" --prepare "sync; $clean" --style basic \
		--export-json "$out/$name.json" \
		-n "lotsplit-archive -j 1" "$(printf '%q' "$archive") -j 1" \
		-n "lotsplit-archive -j 4" "$(printf '%q' "$archive") -j 4" \
		-n "GNU cpio" "$gnu" \
		-n "bsdcpio" "$bsd" >"$out/$name.txt")
	(cd "$dir" && eval "$clean")
	read -r t_one t_four t_gnu t_bsd < <(medians "$out/$name.json")
	awk -v a="$t_one" -v b="$t_four" -v g="$t_gnu" -v s="$t_bsd" 'BEGIN {
		printf "  lotsplit-archive -j 1 %8.1f ms\n", a * 1000
		printf "  lotsplit-archive -j 4 %8.1f ms\n", b * 1000
		printf "  GNU cpio              %8.1f ms\n", g * 1000
		printf "  bsdcpio               %8.1f ms\n", s * 1000
		printf "  -j 1 / GNU cpio = %.2f   -j 1 / bsdcpio = %.2f   -j 1 / -j 4 = %.2f\n", a / g, a / s, a / b
	}'
	if ! awk -v a="$t_one" -v g="$t_gnu" 'BEGIN { exit !(a <= g) }'; then
		misses+=("$name: one job slower than GNU cpio")
	fi
}

measure "many files ($files)" "$trees/many-$files"
if ! awk -v a="$t_one" -v b="$t_four" 'BEGIN { exit !(a / b >= 3) }'; then
	misses+=("many files: -j 4 less than 3 times faster than one job")
fi
measure "8 files of 256 MiB" "$trees/large"

gnu_tar='while IFS= read -r l; do tar --xattrs --acls --no-recursion -cf "$l.tar" -T "$l" && sha256sum "$l.tar" >"$l.tar.sha256" || exit 1; done <cpio-list'
# pax against GNU tar, and the plan in both formats (against an earlier
# build's when there is one).
measure_pax() {
	local name=$1 dir=$2
	local cmds=(-n "pax -j 1" "$(printf '%q' "$archive") --format=pax -j 1"
		-n "GNU tar + sha256sum" "$gnu_tar"
		-n "plan newc" "$(printf '%q' "$archive") --plan -j 1"
		-n "plan pax" "$(printf '%q' "$archive") --plan --format=pax -j 1")
	if [ -n "$earlier" ]; then
		cmds+=(-n "earlier plan" "$(printf '%q' "$earlier/lotsplit-archive") --plan -j 1")
	fi
	echo "== $name: pax and the plan (median of $runs runs)"
	(cd "$dir" && hyperfine --warmup 1 --runs "$runs" --prepare "sync; $clean" --style basic \
		--export-json "$out/pax-$name.json" "${cmds[@]}" >"$out/pax-$name.txt")
	(cd "$dir" && eval "$clean")
	read -r t_pax t_tar t_newc_plan t_pax_plan t_old_plan < <(medians "$out/pax-$name.json")
	awk -v p="$t_pax" -v t="$t_tar" -v n="$t_newc_plan" -v x="$t_pax_plan" -v o="${t_old_plan:-0}" 'BEGIN {
		printf "  pax -j 1              %8.1f ms\n", p * 1000
		printf "  GNU tar + sha256sum   %8.1f ms   pax / tar = %.2f\n", t * 1000, p / t
		printf "  plan newc             %8.1f ms\n", n * 1000
		printf "  plan pax              %8.1f ms\n", x * 1000
		if (o > 0)
			printf "  earlier plan          %8.1f ms   newc / earlier = %.2f   pax / earlier = %.2f\n", o * 1000, n / o, x / o
	}'
	if ! awk -v p="$t_pax" -v t="$t_tar" 'BEGIN { exit !(p <= t) }'; then
		misses+=("$name: pax at -j 1 slower than GNU tar with sha256sum")
	fi
	if [ -n "$earlier" ] && ! awk -v n="$t_newc_plan" -v x="$t_pax_plan" -v o="$t_old_plan" 'BEGIN { exit !(n <= 1.2 * o && x <= 1.5 * o) }'; then
		misses+=("$name: the plan more than 1.2 (newc) or 1.5 (pax) times the earlier plan")
	fi
}
measure_pax "many files ($files)" "$trees/many-$files"
measure_pax "8 files of 256 MiB" "$trees/large"

# Peak resident memory in KiB of one job on one list: the median of 5.
peak() {
	local dir=$1 kib=()
	(cd "$dir" && "$lotsplit" -o mem-list data >/dev/null)
	for _ in 1 2 3 4 5; do
		(cd "$dir" && rm -f mem-list.*.cpio* mem-list.sha256 mem-list.set &&
			/usr/bin/time -f %M -o "$out/time.txt" "$archive" -j 1 mem-list >/dev/null)
		kib+=("$(tail -n 1 "$out/time.txt")")
	done
	(cd "$dir" && rm -f mem-list mem-list.*)
	printf '%s\n' "${kib[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[3] }'
}
echo "== peak memory of -j 1 on one list (/usr/bin/time -f %M, median of 5)"
m_small=$(peak "$trees/many-$small")
m_large=$(peak "$trees/many-$files")
echo "  $small entries: $m_small KiB   $files entries: $m_large KiB"
if ! awk -v a="$m_small" -v b="$m_large" 'BEGIN { exit !(b - a <= 1024 && a - b <= 1024) }'; then
	misses+=("memory: $m_small KiB at $small entries, $m_large KiB at $files")
fi

echo "== targets: one job no slower than GNU cpio, -j 4 at least 3 times one job (many files), pax no slower than GNU tar, the plan within 1.2/1.5 times the earlier (with -o), the same peak memory (within 1 MiB)"
if ((${#misses[@]} == 0)); then
	echo "  all met"
	exit 0
fi
for m in "${misses[@]}"; do
	echo "  MISSED: $m"
done
exit 1

#!/usr/bin/env bash
# Measures how lotsplit-archive uses the cores, in two hyperfine runs:
#   verify: --verify on a set of 16 zstd archives (16 lists of 64 MiB of
#     text) at -j 1, -j 2 and one job per processor, against sha256sum -c of
#     its manifest, which only hashes;
#   one list: a list of 1 GiB of text (4 files of 256 MiB) written with
#     --compress=zstd (its compressor on every processor), against
#     tar -cf - -T LIST | zstd -T0 > LIST.tar.zst; and the same list at -j 1
#     (its frames on up to 8 threads still) against tar and zstd -3 (the
#     tool's level) and -1 on one thread, and zstd -3 -T0.
# The trees are made once under the folder and reused, their data read once
# before the timing, so it is in the page cache.
#
# Targets: --verify on every processor at least 4 times as fast as -j 1
# (on 15 cores; 1.6 times with -j 2); the one list no slower than tar and
# zstd -T0; at -j 1 at least 3 times as fast as tar and zstd -3 -T1, and no
# slower than zstd -3 -T0. Exits 1 when a target is missed.
#
# usage: bench/cores.sh [-d FOLDER] [-b LOTSPLIT_BIN_DIR] [-r RUNS]
#   -d  where the trees are kept (default /dev/shm/lotsplit-bench-cores when
#       /dev/shm has room, else ${TMPDIR:-/tmp}/lotsplit-bench-cores)
#   -b  the folder of the built lotsplit and lotsplit-archive
#       (default build/release, built when missing)
#   -r  hyperfine runs per command (default 5)
# Needs hyperfine, GNU tar, zstd and sha256sum.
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

need "hyperfine tar zstd coreutils" hyperfine tar zstd sha256sum

[[ -n $trees ]] || trees=$(bench_folder lotsplit-bench-cores 6)
bindir=$(built_folder "$bindir")
lotsplit=$bindir/lotsplit
archive=$bindir/lotsplit-archive
mkdir -p "$trees"

# COUNT files of MIB MiB under DIR/data, once.
make_tree() {
	local dir=$1 count=$2 mib=$3
	[[ -e $dir.done ]] && return
	rm -rf "$dir"
	mkdir -p "$dir/data"
	echo "making $count files of $mib MiB in $dir" >&2
	for ((i = 0; i < count; i++)); do
		make_text "$dir/data/f$i" "$mib"
	done
	touch "$dir.done"
}

make_tree "$trees/verify" 16 64
make_tree "$trees/one" 4 256
cat "$trees"/verify/data/* "$trees"/one/data/* >/dev/null

# The verified set: one list a file, archived once.
(
	cd "$trees/verify"
	if [[ ! -e cpio-list.sha256 ]]; then
		"$lotsplit" -c 64 data >/dev/null
		"$archive" --compress=zstd >/dev/null
	fi
)
(cd "$trees/one" && "$lotsplit" -c 2000 data >/dev/null)
list=$(head -n 1 "$trees/one/cpio-list")

results=$(mktemp)
trap 'rm -f "$results" "$results".*' EXIT

hyperfine -N -w 1 -r "$runs" --export-json "$results.verify" \
	-n "verify -j 1" "sh -c 'cd $trees/verify && $archive --verify -j 1 >/dev/null'" \
	-n "verify -j 2" "sh -c 'cd $trees/verify && $archive --verify -j 2 >/dev/null'" \
	-n "verify" "sh -c 'cd $trees/verify && $archive --verify >/dev/null'" \
	-n "sha256sum -c" "sh -c 'cd $trees/verify && sha256sum -c --quiet cpio-list.sha256'"

hyperfine -w 1 -r "$runs" --export-json "$results.one" \
	-p "rm -f $trees/one/$list.cpio.zst* $trees/one/$list.tar.zst" \
	-n "lotsplit-archive --compress=zstd" \
	"cd $trees/one && $archive --compress=zstd >/dev/null" \
	-n "tar | zstd -T0" \
	"cd $trees/one && tar -cf - -T $list | zstd -q -T0 > $list.tar.zst"

hyperfine -w 1 -r "$runs" --export-json "$results.j1" \
	-p "rm -f $trees/one/$list.cpio.zst* $trees/one/$list.tar.zst" \
	-n "lotsplit-archive -j 1 --compress=zstd" \
	"cd $trees/one && $archive -j 1 --compress=zstd >/dev/null" \
	-n "tar | zstd -3 -T1" \
	"cd $trees/one && tar -cf - -T $list | zstd -q -3 -T1 > $list.tar.zst" \
	-n "tar | zstd -1 -T1" \
	"cd $trees/one && tar -cf - -T $list | zstd -q -1 -T1 > $list.tar.zst" \
	-n "tar | zstd -3 -T0" \
	"cd $trees/one && tar -cf - -T $list | zstd -q -3 -T0 > $list.tar.zst"

median() {
	# The median of the command named $2 in hyperfine's JSON $1.
	perl -MJSON::PP -e '
		local $/; open(my $f, "<", $ARGV[0]) or die; my $j = decode_json(<$f>);
		for my $r (@{$j->{results}}) { print $r->{median}, "\n" if $r->{command} eq $ARGV[1] }
	' "$1" "$2"
}
v1=$(median "$results.verify" "verify -j 1")
v2=$(median "$results.verify" "verify -j 2")
vall=$(median "$results.verify" "verify")
sums=$(median "$results.verify" "sha256sum -c")
ours=$(median "$results.one" "lotsplit-archive --compress=zstd")
theirs=$(median "$results.one" "tar | zstd -T0")
j1=$(median "$results.j1" "lotsplit-archive -j 1 --compress=zstd")
z3=$(median "$results.j1" "tar | zstd -3 -T1")
z1=$(median "$results.j1" "tar | zstd -1 -T1")
z3all=$(median "$results.j1" "tar | zstd -3 -T0")
status=0
report() {
	# $1 the measure, $2 the ratio, $3 the target, $4 "min" or "max"
	local ok
	ok=$(perl -e 'print(($ARGV[2] eq "min" ? $ARGV[0] >= $ARGV[1] : $ARGV[0] <= $ARGV[1]) ? 1 : 0)' "$2" "$3" "$4")
	printf '%-44s %6.2f  (target %s %s)%s\n' "$1" "$2" "$4" "$3" "$( ((ok)) || echo '  MISSED')"
	((ok)) || status=1
}
echo
echo "on $(nproc) processors, medians of $runs runs:"
report "verify: -j 1 / all processors" "$(perl -e "print $v1 / $vall")" 4 min
report "verify: -j 1 / -j 2" "$(perl -e "print $v1 / $v2")" 1.6 min
printf '%-44s %6.2f\n' "verify, all processors / sha256sum -c" "$(perl -e "print $vall / $sums")"
report "one list, zstd / tar | zstd -T0" "$(perl -e "print $ours / $theirs")" 1 max
report "-j 1: tar | zstd -3 -T1 / one list" "$(perl -e "print $z3 / $j1")" 3 min
printf '%-44s %6.2f\n' "-j 1: tar | zstd -1 -T1 / one list" "$(perl -e "print $z1 / $j1")"
report "-j 1: one list / tar | zstd -3 -T0" "$(perl -e "print $j1 / $z3all")" 1 max
exit $status

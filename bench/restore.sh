#!/usr/bin/env bash
# Measures restoring a set: `lotsplit-archive --extract DIR`, which checks the
# SHA-256 of every archive against the manifest before it writes anything,
# against the same work done by hand: `sha256sum -c` of the manifest, then
# `cpio -idm` of each archive in master-list order.
#
# Two trees, each walked with lotsplit and archived with lotsplit-archive
# once, under the bench folder, and reused by later runs:
#   small: ENTRIES files of 0 to 1 KiB of real data, 200 to a directory
#          (lists of 16 MiB);
#   large: 8 files of 256 MiB of real data (a list each).
# One hyperfine run per tree, both commands in it, each run extracting into
# an empty folder after a sync, so that no run pays for another's writeback.
# Prints the medians and the ratio, and exits 1 when --extract is slower than
# the work by hand on either tree.
#
# usage: bench/restore.sh [-n ENTRIES] [-d BENCH_FOLDER] [-b BUILD_FOLDER] [-r RUNS]
#   -n  files in the small tree (default 200000)
#   -d  where the trees and sets are kept (default ${TMPDIR:-/tmp}/lotsplit-restore-bench)
#   -b  the build holding lotsplit and lotsplit-archive (default build/release, built
#       when missing)
#   -r  hyperfine runs per command (default 5)
# Needs hyperfine, GNU cpio, sha256sum and perl.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
entries=200000
bench=${TMPDIR:-/tmp}/lotsplit-restore-bench
build=
runs=5

while getopts n:d:b:r: opt; do
	case $opt in
	n) entries=$OPTARG ;;
	d) bench=$OPTARG ;;
	b) build=$OPTARG ;;
	r) runs=$OPTARG ;;
	*)
		sed -n 's/^# usage: //p' "$0" >&2
		exit 2
		;;
	esac
done
if ! [[ $entries =~ ^[0-9]+$ ]] || ((entries < 1)); then
	echo "entries must be a number of at least 1" >&2
	exit 2
fi

missing=
for tool in hyperfine cpio sha256sum perl; do
	command -v "$tool" >/dev/null || missing+=" $tool"
done
if [[ -n $missing ]]; then
	echo "missing:$missing (apt-get install hyperfine cpio coreutils perl)" >&2
	exit 2
fi

if [[ -z $build ]]; then
	build=$here/build/release
	if [[ ! -x $build/lotsplit-archive || ! -x $build/lotsplit ]]; then
		(cd "$here" && cmake --workflow --preset default >/dev/null)
	fi
fi
build=$(realpath "$build")
lotsplit=$build/lotsplit
companion=$build/lotsplit-archive

# The tree, its lists and its archives in $bench/NAME, made once.
make_set() {
	local name=$1 chunk=$2 set=$bench/$1
	if [[ -e $set.done ]]; then
		return
	fi
	rm -rf "$set"
	mkdir -p "$set"
	echo "making the $name tree and its set in $set" >&2
	case $name in
	small)
		perl -e '
			my ($root, $n) = @ARGV;
			my $seed = 12345;
			mkdir $root or die "$root: $!";
			for my $i (0 .. $n - 1) {
				my $dir = sprintf("%s/d%04d", $root, int($i / 200));
				if ($i % 200 == 0) { mkdir $dir or die "$dir: $!"; }
				$seed = ($seed * 1103515245 + 12345) % 2147483648;
				my $size = $seed % 1025;
				my $path = sprintf("%s/f%03d", $dir, $i % 200);
				open(my $fh, ">", $path) or die "$path: $!";
				print $fh pack("N*", map { $seed ^ $_ } 0 .. int($size / 4)) if $size;
				truncate($fh, $size) or die "$path: $!";
				close $fh or die "$path: $!";
			}' "$set/tree" "$entries"
		;;
	large)
		mkdir "$set/tree"
		for i in 0 1 2 3 4 5 6 7; do
			head -c $((256 << 20)) /dev/urandom >"$set/tree/file$i"
		done
		;;
	esac
	(cd "$set" && "$lotsplit" -c "$chunk" tree >/dev/null && "$companion" >/dev/null)
	touch "$set.done"
}

make_set small 16
make_set large 256

out=$(mktemp -d "${TMPDIR:-/tmp}/lotsplit-restore-out.XXXXXX")
trap 'rm -rf "$out"' EXIT

status=0
for name in small large; do
	set=$bench/$name
	lists=$(wc -l <"$set/cpio-list")
	echo "== $name: $(find "$set/tree" | wc -l) entries in $lists archives of $(du -sh --apparent-size "$set/tree" | cut -f1); median of $runs runs"
	by_hand="sha256sum -c --quiet cpio-list.sha256 && mkdir $out/by-hand && while IFS= read -r l; do (cd $out/by-hand && cpio -idm --quiet) <\"\$l.cpio\" || exit 1; done <cpio-list"
	(cd "$set" && hyperfine --warmup 1 --runs "$runs" --style basic \
		--prepare "rm -rf $out/extract $out/by-hand; sync" \
		--export-json "$out/$name.json" \
		-n "lotsplit-archive --extract" "$(printf '%q --extract %q' "$companion" "$out/extract") >/dev/null" \
		-n "sha256sum -c + cpio -idm" "$by_hand") >"$out/$name.txt"
	read -r t_extract t_hand < <(awk -F': ' '/"median"/ { sub(/,$/, "", $2); printf "%s ", $2 } END { print "" }' \
		"$out/$name.json")
	awk -v e="$t_extract" -v h="$t_hand" 'BEGIN {
		printf "  median --extract %.2f s, sha256sum -c + cpio -idm %.2f s, ratio %.2f\n", e, h, e / h
	}'
	# And it restores the tree.
	rm -rf "$out/extract"
	(cd "$set" && "$companion" --extract "$out/extract" >/dev/null)
	if ! diff -r --no-dereference "$set/tree" "$out/extract/tree" >/dev/null; then
		echo "  --extract did not restore the tree" >&2
		status=1
	fi
	if ! awk -v e="$t_extract" -v h="$t_hand" 'BEGIN { exit !(e <= h) }'; then
		echo "  missed: --extract slower than by hand"
		status=1
	fi
	rm -rf "$out/extract" "$out/by-hand"
done
exit $status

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
# Then one file back: a set of eight archives of 512 MiB (a file of 511 MiB
# of real data and small files in each), in newc and pax, uncompressed and
# zstd; one small file restored by `--extract --select` against `cpio -idm
# PATTERN` (newc) and `tar -xf ARCHIVE PATH` (pax) on the archive that holds
# it (zstd: `zstd -dc ARCHIVE |` into them). For each, the bytes read (rchar,
# every read and pread, and read_bytes, from the disk: the page cache is
# dropped before each run where this user may) and the median time. Exits 1
# when a selected restore reads 1% of its set or more.
#
# usage: bench/restore.sh [-n ENTRIES] [-d BENCH_FOLDER] [-b BUILD_FOLDER] [-r RUNS] [-1]
#   -n  files in the small tree (default 200000)
#   -d  where the trees and sets are kept (default ${TMPDIR:-/tmp}/lotsplit-restore-bench)
#   -b  the build holding lotsplit and lotsplit-archive (default build/release, built
#       when missing)
#   -r  hyperfine runs per command (default 5)
#   -1  only one file back
# Needs hyperfine, GNU cpio, GNU tar, zstd, sha256sum and perl.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
entries=200000
bench=${TMPDIR:-/tmp}/lotsplit-restore-bench
build=
runs=5
only_one=

while getopts n:d:b:r:1 opt; do
	case $opt in
	n) entries=$OPTARG ;;
	d) bench=$OPTARG ;;
	b) build=$OPTARG ;;
	r) runs=$OPTARG ;;
	1) only_one=1 ;;
	*) usage ;;
	esac
done
if ! [[ $entries =~ ^[0-9]+$ ]] || ((entries < 1)); then
	echo "entries must be a number of at least 1" >&2
	exit 2
fi

need "hyperfine cpio tar zstd coreutils perl" hyperfine cpio tar zstd sha256sum perl

build=$(built_folder "$build")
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

out=$(mktemp -d "${TMPDIR:-/tmp}/lotsplit-restore-out.XXXXXX")
trap 'rm -rf "$out"' EXIT
status=0

# --- one file back ---------------------------------------------------------------

# The page cache dropped where this user may, so that read_bytes counts the disk.
drop=true
if [[ -w /proc/sys/vm/drop_caches ]]; then
	drop='sync; echo 3 >/proc/sys/vm/drop_caches'
fi

# rchar and read_bytes of a command, as the shell that waited for it counts them.
bytes_of() {
	bash -c "$drop; rm -rf $out/one; mkdir $out/one; $1 >/dev/null; grep -E '^(rchar|read_bytes):' /proc/\$\$/io" |
		awk '{ v[$1] = $2 } END { printf "%d %d\n", v["rchar:"], v["read_bytes:"] }'
}

one_file_back() {
	local one=$bench/one
	if [[ ! -e $one.done ]]; then
		rm -rf "$one"
		mkdir -p "$one/tree"
		echo "making the one-file tree and its four sets in $one" >&2
		for i in 0 1 2 3 4 5 6 7; do
			mkdir "$one/tree/d$i"
			head -c $((511 << 20)) /dev/urandom >"$one/tree/d$i/big"
			for k in $(seq 0 99); do
				printf 'small file %d of folder %d\n' "$k" "$i" >"$one/tree/d$i/small$k.txt"
			done
		done
		for s in newc pax; do
			for f in none zstd; do
				mkdir "$one/$s-$f"
				(cd "$one" && "$lotsplit" -c 512 -o "$s-$f/l" tree >/dev/null &&
					"$companion" --format=$s $([[ $f == zstd ]] && echo --compress=zstd) "$s-$f/l" >/dev/null)
			done
		done
		touch "$one.done"
	fi
	local wanted=tree/d5/small42.txt
	for s in newc pax; do
		for f in none zstd; do
			local master=$s-$f/l archive total
			archive=$(cd "$one" && "$companion" --find=$wanted "$master" | sed 's/: .*//')
			total=$(cd "$one" && awk '{ print $2 }' "$master.sha256" | xargs du -bc | tail -1 | cut -f1)
			local ours peer peer_name
			ours="$(printf '%q' "$companion") --extract=$out/one --select=$wanted $master"
			if [[ $s == newc ]]; then
				peer_name="cpio -idm PATTERN"
				peer="(cd $out/one && cpio -idm --quiet $wanted) <$one/$archive"
				[[ $f == zstd ]] && peer="zstd -dcq $one/$archive | (cd $out/one && cpio -idm --quiet $wanted)"
			else
				peer_name="tar -xf ARCHIVE PATH"
				peer="tar -C $out/one --warning=no-unknown-keyword -xf $one/$archive $wanted"
				[[ $f == zstd ]] && peer="tar -C $out/one --warning=no-unknown-keyword --zstd -xf $one/$archive $wanted"
			fi
			echo "== one file back, $s, $f: $wanted from $archive, of a set of $((total >> 20)) MiB in 8 archives; median of $runs runs"
			local o p
			o=$(cd "$one" && bytes_of "$ours")
			p=$(cd "$one" && bytes_of "$peer")
			(cd "$one" && hyperfine --runs "$runs" --style basic \
				--prepare "$drop; rm -rf $out/one; mkdir $out/one" \
				--export-json "$out/one-$s-$f.json" \
				-n "lotsplit-archive --extract --select" "$ours >/dev/null" -n "$peer_name" "$peer") >"$out/one-$s-$f.txt"
			read -r t_ours t_peer < <(medians "$out/one-$s-$f.json")
			awk -v o="$o" -v p="$p" -v to="$t_ours" -v tp="$t_peer" -v total="$total" -v name="$peer_name" 'BEGIN {
				split(o, a, " "); split(p, b, " ")
				printf "  --extract --select: %12d bytes read (%.4f%% of the set), %10d from disk, %.3f s\n", a[1], 100 * a[1] / total, a[2], to
				printf "  %-18s: %12d bytes read (%.4f%% of the set), %10d from disk, %.3f s\n", name, b[1], 100 * b[1] / total, b[2], tp
			}'
			if ! awk -v o="$o" -v total="$total" 'BEGIN { split(o, a, " "); exit !(a[1] < total / 100) }'; then
				echo "  missed: --select read 1% of the set or more"
				status=1
			fi
			# And it restores the file.
			(cd "$one" && rm -rf "$out/one" && "$companion" --extract="$out/one" --select=$wanted "$master" >/dev/null)
			if ! cmp -s "$one/$wanted" "$out/one/$wanted"; then
				echo "  --select did not restore $wanted" >&2
				status=1
			fi
		done
	done
	rm -rf "$out/one"
}

if [[ -n $only_one ]]; then
	one_file_back
	exit $status
fi

make_set small 16
make_set large 256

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
	read -r t_extract t_hand < <(medians "$out/$name.json")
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
one_file_back
exit $status

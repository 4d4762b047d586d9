#!/usr/bin/env bash
# Measures browsing a set through `lotsplit-archive --mount`: the time to
# mount it and list the whole tree (`find MOUNT | wc -l`), the time to the
# first byte of a file in the last archive, and sequential reads of a large
# file against `cat` of its archive; beside them what a user does without the
# mount: `tar -tvf` of one archive of the set (the least that any program
# that reads every header of an archive must do before its first listing),
# `tar -xf ARCHIVE PATH` and `cpio -idm PATTERN` for one file.
#
# One tree of about 4000 MiB, many files of 1 to 64 KiB and one of 256 MiB,
# walked with lotsplit -c 512 into eight lists, and archived three times
# under the bench folder (made once, reused by later runs): pax, pax with
# zstd, and newc (for cpio). The page cache is warm: every figure is the
# median of RUNS runs after a first one.
#
# usage: bench/mount.sh [-d BENCH_FOLDER] [-b BUILD_FOLDER] [-r RUNS]
#   -d  where the tree and its sets are kept (default ${TMPDIR:-/tmp}/lotsplit-mount-bench)
#   -b  the build holding lotsplit and lotsplit-archive (default build/release, built
#       when missing)
#   -r  runs of each measure (default 5)
# Needs fusermount3 (and /dev/fuse open to the user), GNU tar, GNU cpio, perl.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench=${TMPDIR:-/tmp}/lotsplit-mount-bench
build=
runs=5

while getopts d:b:r: opt; do
	case $opt in
	d) bench=$OPTARG ;;
	b) build=$OPTARG ;;
	r) runs=$OPTARG ;;
	*)
		sed -n 's/^# usage: //p' "$0" >&2
		exit 2
		;;
	esac
done
missing=
for tool in fusermount3 tar cpio perl zstd; do
	command -v "$tool" >/dev/null || missing+=" $tool"
done
if [[ -n $missing ]]; then
	echo "missing:$missing (apt-get install fuse3 tar cpio perl zstd)" >&2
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

# The tree and its lists, made once.
mkdir -p "$bench"
if [[ ! -e $bench/tree.done ]]; then
	rm -rf "$bench/tree"
	mkdir -p "$bench/tree"
	echo "making the tree in $bench/tree" >&2
	# 64 MiB of text from random bytes (zstd takes about a quarter off),
	# sliced into the files at shifting offsets.
	head -c 48M /dev/urandom | base64 -w 100 >"$bench/pool"
	perl -e '
		my ($root, $poolfile) = @ARGV;
		open my $p, "<", $poolfile or die; local $/; my $pool = <$p>; close $p;
		my $plen = length $pool; my $total = 0; my $n = 0; my $seed = 1;
		sub rnd { $seed = ($seed * 1103515245 + 12345) % 2147483648; $seed }
		mkdir "$root/big"; open my $b, ">", "$root/big/large.bin" or die;
		for my $k (0 .. 255) {
			print $b substr($pool, ($k * 7919 * 4096) % ($plen - 1048576), 1048576);
		}
		close $b; $total += 256 << 20;
		while ($total < 3740 << 20) {
			my $d = sprintf "%s/d%03d", $root, int($n / 500);
			mkdir $d if $n % 500 == 0;
			my $size = 1024 + rnd() % (63 * 1024);
			open my $f, ">", sprintf("%s/f%06d", $d, $n) or die;
			print $f substr($pool, rnd() % ($plen - $size), $size);
			close $f; $total += $size; $n++;
		}
	' "$bench/tree" "$bench/pool"
	rm -f "$bench/pool"
	touch "$bench/tree.done"
fi

# A set of the tree beside it, its lists and archives named NAME-list...,
# made once.
make_set() {
	local name=$1
	shift
	if [[ -e $bench/$name.done ]]; then
		return
	fi
	rm -f "$bench/$name"-list*
	echo "archiving the set $name ($*)" >&2
	(cd "$bench" && "$lotsplit" -c 512 -o "$name-list" tree >/dev/null &&
		"$companion" "$@" "$name-list" >/dev/null)
	touch "$bench/$name.done"
}
make_set pax --format=pax -j 4
make_set zstd --format=pax --compress=zstd -j 4
make_set newc --format=newc -j 4

now() { date +%s%N; }
ms() { echo "scale=1; ($2 - $1) / 1000000" | bc; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

point=$bench/mnt
mkdir -p "$point"
mount_pid=
cleanup() {
	if grep -q " $point " /proc/mounts; then fusermount3 -u -z "$point" 2>/dev/null || true; fi
	if [[ -n $mount_pid ]]; then kill "$mount_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# Mounts the set in folder $1 and waits until it is there.
mount_set() {
	(cd "$bench" && exec "$companion" --mount="$point" "$1-list" >/dev/null 2>"$bench/mount.err") &
	mount_pid=$!
	until grep -q " $point " /proc/mounts; do
		kill -0 "$mount_pid" 2>/dev/null || {
			cat "$bench/mount.err" >&2
			exit 1
		}
		sleep 0.001
	done
}
unmount_set() {
	fusermount3 -u "$point"
	wait "$mount_pid"
	mount_pid=
}

# The last regular file of a list.
last_file() {
	local line
	tac "$1" | while IFS= read -r line; do
		if [[ -f $bench/$line && ! -L $bench/$line ]]; then
			echo "$line"
			break
		fi
	done
}

# Every header of one archive, as tar or cpio lists it.
list_one() {
	case $1 in
	newc) cpio -itv --quiet <"$2" >/dev/null ;;
	zstd) tar --zstd -tvf "$2" >/dev/null 2>&1 ;;
	*) tar -tvf "$2" >/dev/null 2>&1 ;;
	esac
}

report() {
	local name=$1 suffix=$2
	local set=$bench
	local lists last_list last_archive file large
	mapfile -t lists <"$set/$name-list"
	last_list=${lists[${#lists[@]} - 1]}
	last_archive=$set/$last_list$suffix
	file=$(last_file "$set/$last_list" "$name" || true)
	large=tree/big/large.bin
	local large_archive
	large_archive=$set/$(cd "$set" && grep -lx "$large" "$name"-list.[0-9][0-9][0-9] | head -n 1 || true)$suffix

	local t0 t1 mount_list=() first=() seq=() catr=() tvf=() piped=() entries hwm
	for run in $(seq 0 "$runs"); do
		t0=$(now)
		mount_set "$name"
		entries=$(find "$point" | wc -l)
		t1=$(now)
		((run)) && mount_list+=("$(ms "$t0" "$t1")")
		hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$mount_pid/status")
		unmount_set

		mount_set "$name"
		t0=$(now)
		head -c 1 "$point/$file" >/dev/null
		t1=$(now)
		((run)) && first+=("$(ms "$t0" "$t1")")
		t0=$(now)
		cat "$point/$large" >/dev/null
		t1=$(now)
		((run)) && seq+=("$(ms "$t0" "$t1")")
		unmount_set

		t0=$(now)
		cat "$large_archive" >/dev/null
		t1=$(now)
		((run)) && catr+=("$(ms "$t0" "$t1")")
		t0=$(now)
		list_one "$name" "$last_archive"
		t1=$(now)
		((run)) && tvf+=("$(ms "$t0" "$t1")")
		# The same through a pipe, as from a medium that cannot seek.
		t0=$(now)
		cat "$last_archive" | list_one "$name" /dev/stdin
		t1=$(now)
		((run)) && piped+=("$(ms "$t0" "$t1")")
	done
	local m_ml m_first m_seq m_cat m_tvf
	m_ml=$(printf '%s\n' "${mount_list[@]}" | median)
	m_first=$(printf '%s\n' "${first[@]}" | median)
	m_seq=$(printf '%s\n' "${seq[@]}" | median)
	m_cat=$(printf '%s\n' "${catr[@]}" | median)
	m_tvf=$(printf '%s\n' "${tvf[@]}" | median)
	local m_piped
	m_piped=$(printf '%s\n' "${piped[@]}" | median)
	local size
	size=$(stat -c %s "$set/$large")
	echo "set $name: ${#lists[@]} archives, $entries names, $(cat "$set/$name"-list.*"$suffix" | wc -c) bytes"
	echo "  mount and list the set:      $m_ml ms ($([[ $name == newc ]] && echo cpio -itv || echo tar -tvf) of one archive: $m_tvf ms, $m_piped ms through a pipe)"
	echo "  first byte, last archive:    $m_first ms"
	echo "  sequential read, 256 MiB:    $m_seq ms, $(echo "scale=0; $size / 1048576 * 1000 / $m_seq" | bc) MiB/s (cat of its archive: $m_cat ms, $(echo "scale=0; $(stat -c %s "$large_archive") / 1048576 * 1000 / $m_cat" | bc) MiB/s)"
	echo "  mount's peak memory:         $((hwm / 1024)) MiB"
}

one_file() {
	local name=$1 suffix=$2
	local set=$bench lists last_list file out=$bench/out t0 t1 times=()
	mapfile -t lists <"$set/$name-list"
	last_list=${lists[${#lists[@]} - 1]}
	file=$(last_file "$set/$last_list" "$name" || true)
	for run in $(seq 0 "$runs"); do
		rm -rf "$out"
		mkdir -p "$out"
		t0=$(now)
		case $name in
		newc) (cd "$out" && cpio -idm --quiet "$file" <"$set/$last_list$suffix") ;;
		zstd) (cd "$out" && tar --zstd -xf "$set/$last_list$suffix" "$file" 2>/dev/null) ;;
		*) (cd "$out" && tar -xf "$set/$last_list$suffix" "$file" 2>/dev/null) ;;
		esac
		t1=$(now)
		((run)) && times+=("$(ms "$t0" "$t1")")
	done
	echo "  one file by hand ($([[ $name == newc ]] && echo cpio -idm || echo tar -xf)): $(printf '%s\n' "${times[@]}" | median) ms"
	rm -rf "$out"
}

report pax .tar
one_file pax .tar
report zstd .tar.zst
one_file zstd .tar.zst
report newc .cpio
one_file newc .cpio

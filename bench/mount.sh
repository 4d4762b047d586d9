#!/usr/bin/env bash
# Measures browsing a set through `lotsplit-archive --mount`, each figure
# apart: the time to mount (until the mount point answers a stat) and the
# time to list the tree (`find MOUNT | wc -l`), for the whole set and for
# one archive's worth (a master list of the set's largest list alone, with
# its manifest line); the first byte of a file in the last archive; the
# first read of a 256 MiB file (checked against the index's SHA-256 on the
# way) and a second one (from the kernel's cache of the mount, then with
# that cache dropped, spliced from the archive), against `cat` of its
# archive. Beside them what a user does without the mount: `tar -tvf` (newc:
# `cpio -itv`) of that one archive, which is the least any program that
# reads every header of an archive does before its first listing, and
# `tar -xf ARCHIVE PATH` / `cpio -idm PATTERN` for one file.
#
# Every figure warm (the page cache holding what was read before) and cold
# (`echo 3 > /proc/sys/vm/drop_caches` before it); the cold ones are left
# out, and said so, where the caches cannot be dropped (not root, or in a
# container). Each is the median of RUNS runs after a first one.
#
# One tree of about 4000 MiB, many files of 1 to 64 KiB and one of 256 MiB,
# walked with lotsplit -c 512 into eight lists, and archived three times
# under the bench folder (made once, reused by later runs): pax, pax with
# zstd, and newc (for cpio).
#
# usage: bench/mount.sh [-d BENCH_FOLDER] [-b BUILD_FOLDER] [-r RUNS]
#   -d  where the tree and its sets are kept (default ${TMPDIR:-/tmp}/lotsplit-mount-bench)
#   -b  the build holding lotsplit and lotsplit-archive (default build/release, built
#       when missing)
#   -r  runs of each measure (default 5)
# Needs fusermount3 (and /dev/fuse open to the user), mountpoint, GNU tar,
# GNU cpio, GNU dd, perl, zstd, bc.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench=${TMPDIR:-/tmp}/lotsplit-mount-bench
build=
runs=5

while getopts d:b:r: opt; do
	case $opt in
	d) bench=$OPTARG ;;
	b) build=$OPTARG ;;
	r) runs=$OPTARG ;;
	*) usage ;;
	esac
done
need "fuse3 util-linux tar cpio coreutils perl zstd bc" fusermount3 mountpoint tar cpio dd perl \
	zstd bc
build=$(built_folder "$build")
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
mibs() { echo "scale=0; $1 * 1000 / 1048576 / $2" | bc; }

# Whether the caches can be dropped here, for the cold figures.
cold=1
if ! { sync && echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
	cold=0
	echo "the page cache cannot be dropped here (not root, or a container):" \
		"cold figures are left out" >&2
fi
drop() {
	sync
	echo 3 >/proc/sys/vm/drop_caches
}

point=$bench/mnt
mkdir -p "$point"
mount_pid=
cleanup() {
	if grep -q " $point " /proc/mounts; then fusermount3 -u -z "$point" 2>/dev/null || true; fi
	if [[ -n $mount_pid ]]; then kill "$mount_pid" 2>/dev/null || true; fi
	rm -f "$bench"/*-one "$bench"/*-one.sha256
}
trap cleanup EXIT

# Mounts master list $1 and waits until the mount point answers.
mount_set() {
	(cd "$bench" && exec "$companion" --mount="$point" "$1" >/dev/null 2>"$bench/mount.err") &
	mount_pid=$!
	until mountpoint -q "$point"; do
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
	while mountpoint -q "$point"; do sleep 0.001; done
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

# Times of one measure, by name: add NAME MS, then med NAME.
declare -A times
add() { times[$1]+="$2 "; }
med() {
	if [[ -z ${times[$1]:-} ]]; then
		echo "-"
	else
		tr ' ' '\n' <<<"${times[$1]}" | grep . | median
	fi
}

# Mount and list of master list $2, added as $1.mount and $1.list.
mount_and_list() {
	local t0 t1 t2
	t0=$(now)
	mount_set "$2"
	t1=$(now)
	entries=$(find "$point" | wc -l)
	t2=$(now)
	add "$1.mount" "$(ms "$t0" "$t1")"
	add "$1.list" "$(ms "$t1" "$t2")"
	add "$1.both" "$(ms "$t0" "$t2")"
}

# A read of file $2 of the mount, or of file $2 itself, added as $1.
timed_cat() {
	local t0 t1
	t0=$(now)
	cat "$2" >/dev/null
	t1=$(now)
	add "$1" "$(ms "$t0" "$t1")"
}

report() {
	local name=$1 suffix=$2
	local set=$bench lists last_list file large large_archive one one_archive
	times=()
	mapfile -t lists <"$set/$name-list"
	last_list=${lists[${#lists[@]} - 1]}
	file=$(last_file "$set/$last_list" || true)
	large=tree/big/large.bin
	large_archive=$set/$(cd "$set" && grep -lx "$large" "$name"-list.[0-9][0-9][0-9] | head -n 1 || true)$suffix
	# One archive's worth: the list of most entries, alone in a master list
	# with its line of the manifest.
	one=$(cd "$set" && wc -l "${lists[@]}" | grep -v ' total$' | sort -n | tail -n 1 | awk '{ print $2 }')
	one_archive=$set/$one$suffix
	echo "$one" >"$set/$name-one"
	grep "  $one$suffix\$" "$set/$name-list.sha256" >"$set/$name-one.sha256"
	local entries one_entries hwm size cold_runs=()
	((cold)) && cold_runs=(warm cold) || cold_runs=(warm)

	for run in $(seq 0 "$runs"); do
		for c in "${cold_runs[@]}"; do
			local p=$c
			((run)) || p=first
			[[ $c == cold ]] && drop
			mount_and_list "$p.set" "$name-list"
			hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$mount_pid/status")
			# The first byte of a file of the last archive.
			[[ $c == cold ]] && drop
			local t0 t1
			t0=$(now)
			head -c 1 "$point/$file" >/dev/null
			t1=$(now)
			add "$p.byte" "$(ms "$t0" "$t1")"
			unmount_set
			[[ $c == cold ]] && drop
			mount_and_list "$p.one" "$name-one"
			one_entries=$entries
			unmount_set
			[[ $c == cold ]] && drop
			local t0 t1
			t0=$(now)
			list_one "$name" "$one_archive"
			t1=$(now)
			add "$p.tvf" "$(ms "$t0" "$t1")"

			# The large file: a first read, checked on the way; a
			# second from the mount's cache in the kernel; a second
			# with that cache dropped, spliced from the archive.
			mount_set "$name-list"
			[[ $c == cold ]] && drop
			timed_cat "$p.first" "$point/$large"
			timed_cat "$p.cached" "$point/$large"
			if [[ $c == cold ]]; then
				drop
			else
				dd if="$point/$large" iflag=nocache count=0 status=none
			fi
			timed_cat "$p.second" "$point/$large"
			unmount_set
			[[ $c == cold ]] && drop
			timed_cat "$p.cat" "$large_archive"
		done
		# The same listing through a pipe, as from a medium that cannot seek.
		local t0 t1
		t0=$(now)
		cat "$one_archive" | list_one "$name" /dev/stdin
		t1=$(now)
		((run)) && add piped "$(ms "$t0" "$t1")"
	done
	mount_and_list entries "$name-list"
	unmount_set
	local set_entries=$entries
	size=$(stat -c %s "$set/$large")
	local asize
	asize=$(stat -c %s "$large_archive")
	local tool
	tool=$([[ $name == newc ]] && echo "cpio -itv" || echo "tar -tvf")
	echo
	echo "set $name: ${#lists[@]} archives, $set_entries names, $(cat "$set/$name"-list.*"$suffix" | wc -c) bytes;" \
		"one archive: $one$suffix, $one_entries names"
	printf '  %-52s %10s %10s\n' "" warm cold
	row() { printf '  %-52s %10s %10s\n' "$1" "$(med "warm.$2")" "$(med "cold.$2")"; }
	row "mount the set (ms)" set.mount
	row "list the set (ms)" set.list
	row "mount and list the set (ms)" set.both
	row "mount one archive's worth (ms)" one.mount
	row "list it (ms)" one.list
	row "mount and list it (ms)" one.both
	row "$tool of that archive (ms)" tvf
	row "first byte, a file of the last archive (ms)" byte
	rate() { [[ ${times[$1]:-} ]] && mibs "$2" "$(med "$1")" || echo -; }
	printf '  %-52s %10s %10s\n' "first read, 256 MiB file, checked (MiB/s)" "$(rate warm.first "$size")" "$(rate cold.first "$size")"
	printf '  %-52s %10s %10s\n' "again, from the mount's page cache (MiB/s)" "$(rate warm.cached "$size")" "$(rate cold.cached "$size")"
	printf '  %-52s %10s %10s\n' "again, that cache dropped: from the archive (MiB/s)" "$(rate warm.second "$size")" "$(rate cold.second "$size")"
	printf '  %-52s %10s %10s\n' "cat of its archive (MiB/s)" "$(rate warm.cat "$asize")" "$(rate cold.cat "$asize")"
	echo "  $tool of that archive through a pipe: $(med piped) ms; the mount's peak memory: $((hwm / 1024)) MiB"
	local w c
	w=$(echo "scale=1; $(med warm.tvf) / $(med warm.set.both)" | bc)
	c=-
	((cold)) && c=$(echo "scale=1; $(med cold.tvf) / $(med cold.set.both)" | bc)
	echo "  $tool of one archive / mount and list of the whole set: $w warm, $c cold"
	w=$(echo "scale=1; $(med warm.tvf) / $(med warm.one.both)" | bc)
	c=-
	((cold)) && c=$(echo "scale=1; $(med cold.tvf) / $(med cold.one.both)" | bc)
	echo "  $tool of one archive / mount and list of its worth:  $w warm, $c cold"
	rm -f "$set/$name-one" "$set/$name-one.sha256"
}

one_file() {
	local name=$1 suffix=$2
	local set=$bench lists last_list file out=$bench/out t0 t1 list=()
	mapfile -t lists <"$set/$name-list"
	last_list=${lists[${#lists[@]} - 1]}
	file=$(last_file "$set/$last_list" || true)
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
		((run)) && list+=("$(ms "$t0" "$t1")")
	done
	echo "  one file by hand ($([[ $name == newc ]] && echo cpio -idm || echo tar -xf), warm): $(printf '%s\n' "${list[@]}" | median) ms"
	rm -rf "$out"
}

report pax .tar
one_file pax .tar
report zstd .tar.zst
one_file zstd .tar.zst
report newc .cpio
one_file newc .cpio

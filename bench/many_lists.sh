#!/usr/bin/env bash
# Measures lotsplit-archive on sets of many small lists: for each size (by
# default 1,000 and 4,000 lists of one small file each), the time of a
# first run (every archive written), of --verify, and of a second run that
# keeps every archive (the resume), each the median of RUNS runs.
#
# Target: every step on 4,000 lists takes no more than 4.5 times its time on
# 1,000 (linear in the lists, with room for the noise of a shared machine).
# Exits 1 when a target is missed.
#
# The lists are written directly (one file of 100 bytes each, below one root),
# not walked, so that making them costs nothing against the runs.
#
# usage: bench/many_lists.sh [-s "SIZES"] [-d FOLDER] [-b BIN_DIR] [-r RUNS] [-j JOBS]
#   -s  the list counts, smallest first (default "1000 4000")
#   -d  where the sets are made (default ${TMPDIR:-/tmp}/lotsplit-bench-lists)
#   -b  the folder of the built lotsplit-archive (default build/release,
#       built when missing)
#   -r  runs of each step (default 3)
#   -j  jobs of lotsplit-archive (default 4)
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
sizes="1000 4000"
dir=${TMPDIR:-/tmp}/lotsplit-bench-lists
bindir=
runs=3
jobs=4

while getopts s:d:b:r:j: opt; do
	case $opt in
	s) sizes=$OPTARG ;;
	d) dir=$OPTARG ;;
	b) bindir=$OPTARG ;;
	r) runs=$OPTARG ;;
	j) jobs=$OPTARG ;;
	*) usage ;;
	esac
done
if [ -z "$bindir" ]; then
	bindir=$here/build/release
	[ -x "$bindir/lotsplit-archive" ] || (cd "$here" && cmake --workflow --preset default >/dev/null)
fi
archive=$(cd "$bindir" && pwd)/lotsplit-archive
[ -x "$archive" ] || { echo "no lotsplit-archive in $bindir" >&2; exit 2; }

# make_set N: N lists below data/, each naming one file of 100 bytes.
make_set() {
	local n=$1 set=$dir/$1
	rm -rf "$set"
	mkdir -p "$set/data"
	(
		cd "$set"
		awk -v n="$n" 'BEGIN {
			for (i = 0; i < n; i++) {
				list = sprintf("set.%03d", i)
				print list > "set"
				if (i == 0)
					print "data" > list
				printf "data/f%d\n", i > list
				close(list)
				f = sprintf("data/f%d", i)
				printf "%0100d", i > f
				close(f)
			}
		}'
	)
}

# seconds CMD...: the wall time of one run, in seconds.
seconds() {
	local start end
	start=$(date +%s.%N)
	"$@" >/dev/null
	end=$(date +%s.%N)
	echo "$end - $start" | bc -l
}

# median of the numbers on standard input
median() {
	sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

declare -A took
for n in $sizes; do
	make_set "$n"
	cd "$dir/$n"
	for step in write verify resume; do
		for ((r = 0; r < runs; r++)); do
			case $step in
			write)
				rm -f set.*.cpio set.*.cpio.* set.sha256 set.set
				seconds "$archive" -j "$jobs" set
				;;
			verify) seconds "$archive" --verify -j "$jobs" set ;;
			resume) seconds "$archive" -j "$jobs" set ;;
			esac
		done | median >"$dir/$n.$step"
		took[$n.$step]=$(cat "$dir/$n.$step")
	done
	cd "$dir"
	printf '%6d lists: write %8.3f s, verify %8.3f s, resume %8.3f s\n' "$n" \
		"${took[$n.write]}" "${took[$n.verify]}" "${took[$n.resume]}"
done

status=0
read -r first rest <<<"$sizes"
for n in $rest; do
	for step in write verify resume; do
		ratio=$(echo "${took[$n.$step]} / ${took[$first.$step]}" | bc -l)
		limit=$(echo "4.5 * $n / (4 * $first)" | bc -l)
		verdict=ok
		if [ "$(echo "$ratio > $limit" | bc -l)" = 1 ]; then
			verdict=MISSED
			status=1
		fi
		printf '%s, %d lists against %d: %.2f times (target at most %.2f) %s\n' \
			"$step" "$n" "$first" "$ratio" "$limit" "$verdict"
	done
done
exit $status

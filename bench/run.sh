#!/usr/bin/env bash
# Measures lotsplit on one tree against two tools that do the same walk:
# `find ROOT -fprintf FILE '%s %p\n'` (a status read and a line per entry) and
# `du -ab` (a status read and a line per entry, to standard output).
#
# Every run writes into an empty output folder.
#
# Prints the median times of one hyperfine run of all three and the ratios,
# the system calls per entry (strace -f -c) and the peak memory
# (/usr/bin/time -f %M) at 2,000 entries and at the full size, and whether
# lotsplit meets its targets: at most 1.6 times find, at most 2.05 system
# calls per entry on the large tree, the same peak memory at both sizes.
# Exits 1 when a target is missed.
#
# The trees (directories of 200 sparse files of up to 5 MB) are made once
# under the tree folder and reused by later runs.
#
# usage: bench/run.sh [-n ENTRIES] [-d TREE_FOLDER] [-b LOTSPLIT] [-r RUNS]
#   -n  entries in the large tree (default 200000)
#   -d  where the trees are kept (default ${TMPDIR:-/tmp}/lotsplit-bench)
#   -b  the binary to measure (default build/release/lotsplit, built when missing)
#   -r  hyperfine runs per command (default 20)
# Needs hyperfine, strace and GNU time (Debian packages hyperfine, strace, time).
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
entries=200000
small=2000
trees=${TMPDIR:-/tmp}/lotsplit-bench
bin=
runs=20

while getopts n:d:b:r: opt; do
	case $opt in
	n) entries=$OPTARG ;;
	d) trees=$OPTARG ;;
	b) bin=$OPTARG ;;
	r) runs=$OPTARG ;;
	*) usage ;;
	esac
done
if ! [[ $entries =~ ^[0-9]+$ ]] || ((entries < 2)); then
	echo "entries must be a number of at least 2" >&2
	exit 2
fi

need "hyperfine strace time" hyperfine strace /usr/bin/time find du perl

if [[ -z $bin ]]; then
	bin=$here/build/release/lotsplit
	if [[ ! -x $bin ]]; then
		(cd "$here" && cmake --workflow --preset default >/dev/null)
	fi
fi
bin=$(realpath "$bin")

# A tree of exactly N entries: the root, directories of 200 files each, and
# the files, with sizes from a fixed sequence so every tree of one size is the
# same. Sparse files take no disk space.
make_tree() {
	local n=$1 root=$trees/tree-$1
	if [[ -e $root.done ]]; then
		return
	fi
	rm -rf "$root"
	mkdir -p "$root"
	echo "making a tree of $n entries in $root" >&2
	perl -e '
		my ($root, $n) = @ARGV;
		my $dirs = int(($n - 1 + 200) / 201);
		my $files = $n - 1 - $dirs;
		my $seed = 12345;
		for my $d (0 .. $dirs - 1) {
			my $dir = sprintf("%s/d%05d", $root, $d);
			mkdir $dir or die "$dir: $!";
			for my $f (0 .. 199) {
				last if $files-- <= 0;
				$seed = ($seed * 1103515245 + 12345) % 2147483648;
				my $path = sprintf("%s/f%03d", $dir, $f);
				open(my $fh, ">", $path) or die "$path: $!";
				truncate($fh, $seed % 5000001) or die "$path: $!";
				close $fh;
			}
		}' "$root" "$n"
	local got
	got=$(find "$root" | wc -l)
	if ((got != n)); then
		echo "$root holds $got entries, not $n" >&2
		exit 1
	fi
	touch "$root.done"
}

make_tree "$small"
make_tree "$entries"

out=$(mktemp -d "${TMPDIR:-/tmp}/lotsplit-bench-out.XXXXXX")
trap 'rm -rf "$out"' EXIT

big=$trees/tree-$entries
# Every run writes into an empty folder, as a first run does: on a file system
# mounted with discard (as ext4 often is), opening the lists of an earlier run
# with O_TRUNC frees their blocks and waits for the discard, once per list,
# which would be timed as the tool's own work. The sync writes back and
# discards what the folder held before the run starts.
lists=$out/run
fresh_lists() {
	rm -rf "$lists" && mkdir "$lists" && sync
}
# The same as one command for hyperfine's --prepare.
fresh_command="sh -c $(printf '%q' "rm -rf $(printf '%q' "$lists") && mkdir $(printf '%q' "$lists") && sync")"

# The command line of each tool on one root, in the array `args`.
command_for() {
	case $1 in
	lotsplit) args=("$bin" -o "$lists/cpio-list" "$2") ;;
	find) args=(find "$2" -fprintf "$lists/find.txt" '%s %p\n') ;;
	du) args=(du -ab "$2") ;;
	esac
}
# The same as one word that hyperfine splits as a shell would.
quoted() {
	command_for "$1" "$2"
	printf '%q ' "${args[@]}"
}

echo "== time: one hyperfine run on $entries entries (median of $runs runs, warm cache)"
# Each run starts from an empty folder, with the previous run's files written
# back and removed, so no command pays for another's writeback or discard.
hyperfine -N --warmup 3 --runs "$runs" --prepare "$fresh_command" --style basic \
	--export-json "$out/times.json" \
	-n lotsplit "$(quoted lotsplit "$big")" \
	-n find "$(quoted find "$big")" \
	-n du "$(quoted du "$big")" >"$out/hyperfine.txt"
# The export lists the commands in the order given, each with its median.
read -r t_lotsplit t_find t_du < <(medians "$out/times.json")
awk -v l="$t_lotsplit" -v f="$t_find" -v d="$t_du" 'BEGIN {
	printf "  median lotsplit %.1f ms, find %.1f ms, du %.1f ms\n", l * 1000, f * 1000, d * 1000
	printf "  lotsplit / find = %.2f   lotsplit / du = %.2f\n", l / f, l / d
}'

misses=()
if ! awk -v l="$t_lotsplit" -v f="$t_find" 'BEGIN { exit !(l / f <= 1.6) }'; then
	misses+=("time: more than 1.6 times find")
fi

# System calls of one run, from the total line of strace's summary.
syscalls() {
	fresh_lists
	strace -f -c -o "$out/strace.txt" "$@" >/dev/null
	awk '$NF == "total" { print $4 }' "$out/strace.txt"
}
# Peak resident memory in KiB: the median of 9 runs, and the range seen. The
# kernel's count moves by a hundred KiB or so from one run to the next on the
# same tree, whatever its size.
peak() {
	local kib=()
	for _ in 1 2 3 4 5 6 7 8 9; do
		fresh_lists
		/usr/bin/time -f %M -o "$out/time.txt" "$@" >/dev/null
		kib+=("$(tail -n 1 "$out/time.txt")")
	done
	printf '%s\n' "${kib[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[5], v[1], v[NR] }'
}

declare -A per_entry memory
for n in "$small" "$entries"; do
	root=$trees/tree-$n
	echo "== $n entries: system calls per entry (strace -f -c), peak memory (/usr/bin/time -f %M, median of 9)"
	for tool in lotsplit find du; do
		command_for "$tool" "$root"
		calls=$(syscalls "${args[@]}")
		read -r kib low high < <(peak "${args[@]}")
		ratio=$(awk -v c="$calls" -v n="$n" 'BEGIN { printf "%.3f", c / n }')
		printf "  %-8s %9d calls  %s per entry  peak %6d KiB (%d to %d)\n" \
			"$tool" "$calls" "$ratio" "$kib" "$low" "$high"
		if [[ $tool == lotsplit ]]; then
			per_entry[$n]=$ratio
			memory[$n]=$kib
			# Where the calls go: status reads and writes come per entry,
			# the rest per directory (the walk's) or once (start-up).
			awk -v n="$n" '
				$NF == "total" { next }
				$NF ~ /stat/ { s += $4; next }
				$NF ~ /write/ { w += $4; next }
				$4 ~ /^[0-9]+$/ { o += $4 }
				END { printf "           status reads %.3f + writes %.3f + other %.3f per entry\n", s / n, w / n, o / n }
			' "$out/strace.txt"
		fi
	done
	# Judged on the large tree: on the small one the thirty or so calls of
	# start-up alone weigh 0.015 an entry.
	if [[ $n == "$entries" ]] && ! awk -v r="${per_entry[$n]}" 'BEGIN { exit !(r <= 2.05) }'; then
		misses+=("system calls: more than 2.05 per entry at $n entries")
	fi
done
# The same peak memory: medians within 256 KiB, far less than even one byte
# an entry kept for the large tree would add.
if ! awk -v a="${memory[$small]}" -v b="${memory[$entries]}" 'BEGIN { exit !(b - a <= 256 && a - b <= 256) }'; then
	misses+=("memory: ${memory[$small]} KiB at $small entries, ${memory[$entries]} KiB at $entries")
fi

echo "== targets: at most 1.6 times find, at most 2.05 system calls per entry at $entries entries, same peak memory (within 256 KiB)"
if ((${#misses[@]} == 0)); then
	echo "  all met"
	exit 0
fi
for m in "${misses[@]}"; do
	echo "  MISSED $m"
done
exit 1

#!/usr/bin/env bash
# Measures --parity on a set of 16 plain newc archives of 256 MiB (one file
# of random data each, and the archive of the tree's folder alone), warm
# page cache, in one run:
#   - writing the set without parity, and with --parity=2;
#   - the parity step alone (--parity=2 on the written set), against
#     par2 create -r13 (12.5% recovery data) of the same 16 archives;
#   - --repair of one lost archive, against one read of the surviving media
#     of its group (cat of its 16 other archives and 2 parity media): in
#     rounds, the read and the repair side by side in each, their medians
#     compared; each rebuilt archive compared with the one removed.
# Targets: writing with parity at most 1.25 times writing without; the
# parity step at most 1/100 of par2's time; the repair at most 1.5 times the
# read. Prints the figures and the load, and exits 1 when a target is missed.
#
# usage: bench/parity.sh [-d FOLDER] [-b LOTSPLIT_BIN_DIR] [-p] [-r ROUNDS]
#   -d  where the tree and the set are made (default ${TMPDIR:-/tmp}/lotsplit-bench-parity)
#   -b  the folder of the built lotsplit and lotsplit-archive
#       (default build/release, built when missing)
#   -p  leave par2 out (it takes minutes)
#   -r  rounds of the read and the repair (default 5)
# Needs par2 (unless -p) and bc.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

folder=${TMPDIR:-/tmp}/lotsplit-bench-parity bin= with_par2=1 rounds=5
while getopts d:b:pr: opt; do
	case $opt in
	d) folder=$OPTARG ;;
	b) bin=$OPTARG ;;
	p) with_par2= ;;
	r) rounds=$OPTARG ;;
	*) usage ;;
	esac
done
[[ -n $with_par2 ]] && need par2 par2
bin=$(built_folder "$bin")

mkdir -p "$folder/tree"
cd "$folder"
for i in $(seq -w 1 16); do
	# 256 MiB of archive: the file, its header and the trailer, padded to 512.
	[[ -f tree/f$i ]] || head -c $(((256 << 20) - 1024)) /dev/urandom >"tree/f$i"
done
"$bin/lotsplit" -c 1 tree >/dev/null

# seconds CMD...: the wall time of one run, in seconds.
seconds() {
	local start end
	start=$(date +%s.%N)
	"$@" >/dev/null
	end=$(date +%s.%N)
	echo "$end - $start" | bc
}
# median N...: the median of the numbers.
median() {
	printf '%s\n' "$@" | sort -g |
		awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
clean() {
	rm -f cpio-list.0*.cpio* cpio-list.sha256 cpio-list.set cpio-list.parity* ./*.par2
	rm -rf removed
}
echo "load before: $(uptime)"
cat tree/* >/dev/null

clean
plain=$(seconds "$bin/lotsplit-archive")
clean
with=$(seconds "$bin/lotsplit-archive" --parity=2)
rm -f cpio-list.parity*
step=$(seconds "$bin/lotsplit-archive" --parity=2)
mkdir removed
ln cpio-list.001.cpio removed/
reads=() repairs=()
for ((round = 0; round < rounds; round++)); do
	rm cpio-list.001.cpio
	cat cpio-list.0*.cpio cpio-list.parity??? >/dev/null
	reads+=("$(seconds cat cpio-list.0*.cpio cpio-list.parity???)")
	repairs+=("$(seconds "$bin/lotsplit-archive" --repair)")
	if ! cmp -s cpio-list.001.cpio removed/cpio-list.001.cpio; then
		echo "the repair did not rebuild cpio-list.001.cpio as it was" >&2
		exit 1
	fi
done
read_group=$(median "${reads[@]}")
repair=$(median "${repairs[@]}")
echo "write without parity: ${plain} s"
echo "write with --parity=2: ${with} s ($(echo "scale=2; $with / $plain" | bc) times)"
echo "--parity=2 on the written set: ${step} s"
echo "one read of the group's surviving media: ${reads[*]} s (median ${read_group} s)"
echo "--repair of one: ${repairs[*]} s (median ${repair} s," \
	"$(echo "scale=2; $repair / $read_group" | bc) times the read)"
echo "load after: $(uptime)"
status=0
(($(echo "$with > 1.25 * $plain" | bc))) && echo "missed: writing with parity" && status=1
(($(echo "$repair > 1.5 * $read_group" | bc))) && echo "missed: the repair" && status=1
if [[ -n $with_par2 ]]; then
	par2=$(seconds par2 create -q -r13 set.par2 cpio-list.0*.cpio)
	echo "par2 create -r13: ${par2} s ($(echo "scale=0; $par2 / $step" | bc) times the parity step)"
	(($(echo "$step > $par2 / 100" | bc))) && echo "missed: the parity step" && status=1
fi
exit $status

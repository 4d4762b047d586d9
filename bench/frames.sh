#!/usr/bin/env bash
# Measures --compress=zstd, which writes each archive as independent frames
# of 4 MiB, against an earlier build (-o), which wrote it through
# libarchive's zstd filter: the time to write one list of a mixed tree of
# about 3 GiB, at -j 1 and -j 8, in one hyperfine run, and the size of each
# archive. The tree, made once under the folder and reused:
#   text: 4 files of 256 MiB of numbered lines of random letters (as logs);
#   noise: 4 files of 256 MiB of random bytes (as media already compressed);
#   zeros: one file of 256 MiB of zeros;
#   usr: a copy of /usr/lib/x86_64-linux-gnu and /usr/share/doc, at most
#     about 1 GiB (programs, libraries and small text files).
# One list, so that -j 8 gives all eight threads to the one archive's
# compressor. The data is read once before the timing, so that it is in
# the page cache; the archives go to the same folder.
#
# usage: bench/frames.sh -o EARLIER_BIN_DIR [-d FOLDER] [-b LOTSPLIT_BIN_DIR] [-r RUNS]
#   -o  the folder of the earlier build's lotsplit-archive
#   -d  where the tree is kept (default /dev/shm/lotsplit-bench-frames when
#       /dev/shm has room, else ${TMPDIR:-/tmp}/lotsplit-bench-frames)
#   -b  the folder of the built lotsplit and lotsplit-archive
#       (default build/release, built when missing)
#   -r  hyperfine runs per command (default 3)
# Needs hyperfine.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
trees=
bindir=
runs=3
earlier=

while getopts d:b:o:r: opt; do
	case $opt in
	d) trees=$OPTARG ;;
	b) bindir=$OPTARG ;;
	o) earlier=$OPTARG ;;
	r) runs=$OPTARG ;;
	*) usage ;;
	esac
done
[[ -n $earlier ]] || usage
need hyperfine hyperfine

[[ -n $trees ]] || trees=$(bench_folder lotsplit-bench-frames 10)
bindir=$(built_folder "$bindir")
earlier=$(realpath "$earlier")
mkdir -p "$trees"
cd "$trees"

if [[ ! -e tree.done ]]; then
	rm -rf data
	mkdir -p data/text data/noise data/usr
	for i in 1 2 3 4; do
		make_text data/text/log$i 256
		head -c $((256 << 20)) /dev/urandom >data/noise/media$i
	done
	head -c $((256 << 20)) /dev/zero >data/zeros
	cp -a /usr/share/doc data/usr/doc
	# Libraries up to about 1 GiB in all.
	find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size -64M -printf '%s %p\n' |
		sort -k2 | awk '{ t += $1; if (t > 900 * 1048576) exit; print $2 }' |
		while read -r f; do cp "$f" data/usr/; done
	touch tree.done
fi
find data -type f -exec cat {} + >/dev/null
"$bindir/lotsplit" -o list data >/dev/null
du -sb data | awk '{ printf "tree: %.2f GiB\n", $1 / 1073741824 }'

hyperfine -w 1 -r "$runs" --export-markdown frames.md \
	-p 'rm -f list.000.cpio.zst* list.set list.sha256' \
	-n 'filter -j 1' "$earlier/lotsplit-archive -j 1 --compress=zstd list" \
	-n 'frames -j 1' "$bindir/lotsplit-archive -j 1 --compress=zstd list" \
	-n 'filter -j 8' "$earlier/lotsplit-archive -j 8 --compress=zstd list" \
	-n 'frames -j 8' "$bindir/lotsplit-archive -j 8 --compress=zstd list"

for who in earlier bindir; do
	rm -f list.000.cpio.zst* list.set list.sha256
	"${!who}/lotsplit-archive" -j 8 --compress=zstd list >/dev/null
	stat -c "$who: %s bytes" list.000.cpio.zst
done

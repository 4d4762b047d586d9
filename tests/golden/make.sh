#!/bin/sh
# Makes the golden sets with the lotsplit and lotsplit-archive given, into
# OUT (one folder a set), from the trees of tree.sh made afresh in a
# temporary folder:
#
#   newc/    the small tree, newc
#   pax-2/   the small tree, pax (its second version: the headers the
#            companion makes; pax/ holds the first, libarchive's)
#   zstd-2/  the frames tree in three lists, pax with --compress=zstd (zstd/
#            holds the first version)
#   pieces/  the small tree, newc cut into pieces by --max-size=4096
#   stage/   pieces/ staged, one folder a medium
#
#   sh tests/golden/make.sh build/test/lotsplit build/test/lotsplit-archive tests/golden
set -eu
lotsplit=$(realpath "$1")
archive=$(realpath "$2")
out=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
umask 022

# make SET TREE LOTSPLIT_ARGS -- ARCHIVE_ARGS: the set in $tmp/SET, copied
# to OUT/SET without the tree.
make_set() {
	set_name=$1
	tree=$2
	shift 2
	mkdir "$tmp/$set_name"
	cd "$tmp/$set_name"
	sh "$here/tree.sh" "$tree" data
	walk=
	while [ "$1" != -- ]; do
		walk="$walk $1"
		shift
	done
	shift
	# shellcheck disable=SC2086
	"$lotsplit" $walk data >/dev/null
	sh "$here/tree.sh" times "$tree" data
	"$archive" "$@" >/dev/null
	rm -rf "${out:?}/$set_name"
	mkdir -p "$out/$set_name"
	for f in *; do
		[ "$f" = data ] || cp -a "$f" "$out/$set_name/"
	done
	cd "$tmp"
}

make_set newc small -c 1 --
make_set pax-2 small -c 1 -- --format=pax
make_set zstd-2 frames -c 1 -- --format=pax --compress=zstd
make_set pieces small -c 1 -- --max-size=4096
cd "$tmp/pieces"
"$archive" --stage=media >/dev/null
rm -rf "${out:?}/stage"
cp -a media "$out/stage"

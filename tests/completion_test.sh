#!/bin/sh
# The bash completion files: each defines its function and binds it to its
# program, and the function completes an option, an option's word and a
# folder, as bash calls it (COMP_WORDS, COMP_CWORD, COMPREPLY).
#
# usage: completion_test.sh SOURCE_DIR BUILD_DIR
set -u
source_dir=$1 build_dir=$2
command -v bash >/dev/null 2>&1 || {
	echo "bash is not installed: the completion files are not tried"
	exit 77
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/a folder" "$tmp/another"
failed=0

# complete FILE FUNCTION WORD... : the replies, one a line.
complete_words() {
	file=$1 func=$2
	shift 2
	(cd "$tmp" && bash -c '
		file=$1 func=$2
		shift 2
		source "$file" || exit 1
		COMP_WORDS=("$@")
		COMP_CWORD=$(($# - 1))
		"$func"
		printf "%s\n" "${COMPREPLY[@]}"' sh "$file" "$func" "$@")
}

expect() {
	want=$1
	shift
	got=$(complete_words "$@")
	if [ "$got" != "$want" ]; then
		echo "FAIL: completing '$*' gave:" >&2
		printf '%s\n' "$got" >&2
		echo "instead of:" >&2
		printf '%s\n' "$want" >&2
		failed=1
	fi
}

lotsplit=$source_dir/completions/lotsplit
archive=$build_dir/completions/lotsplit-archive
for file in "$lotsplit" "$archive"; do
	bound=$(bash -c 'source "$1" && complete -p "${1##*/}"' sh "$file")
	case $bound in
	"complete -F _"*) ;;
	*)
		echo "FAIL: $file binds no function to ${file##*/}: '$bound'" >&2
		failed=1
		;;
	esac
done

expect '--symlink' "$lotsplit" _lotsplit lotsplit --sy
expect "$(printf '%s\n' --mount)" "$lotsplit" _lotsplit lotsplit --m
expect 'a folder' "$lotsplit" _lotsplit lotsplit -v 'a '
expect "$(printf '%s\n' --verify --version)" "$archive" _lotsplit_archive lotsplit-archive --ver
expect '--keep-going' "$archive" _lotsplit_archive lotsplit-archive --kee
expect '--compress=zstd' "$archive" _lotsplit_archive lotsplit-archive --compress=z
expect 'pax' "$archive" _lotsplit_archive lotsplit-archive --format = p
expect "$(printf '%s\n' newc pax)" "$archive" _lotsplit_archive lotsplit-archive --format ''
expect '--extract=another' "$archive" _lotsplit_archive lotsplit-archive --extract=an
expect '--stage=another' "$archive" _lotsplit_archive lotsplit-archive --stage=an
expect '--mount=another' "$archive" _lotsplit_archive lotsplit-archive --mount=an
expect "$(printf '%s\n' --mount= --mount-option=)" "$archive" _lotsplit_archive lotsplit-archive --mou
# After --, the words are sbatch's.
expect '' "$archive" _lotsplit_archive lotsplit-archive --slurm -- --pa
exit $failed

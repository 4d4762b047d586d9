# shellcheck shell=bash
# The shell functions the bench scripts share, sourced by each of them
# (bash, under set -euo pipefail); it runs nothing of its own but setting
# `here`, the top of the source tree.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The script's usage line (its "# usage: " comment) on standard error, and
# exit 2.
usage() {
	sed -n 's/^# usage: //p' "$0" >&2
	exit 2
}

# need "PACKAGES" TOOL...: exits 2 naming every tool that is not on PATH,
# and the Debian packages (apt-get install PACKAGES) that bring them.
need() {
	local packages=$1 tool missing=
	shift
	for tool in "$@"; do
		command -v "$tool" >/dev/null || missing+=" $tool"
	done
	if [[ -n $missing ]]; then
		echo "missing:$missing (apt-get install $packages)" >&2
		exit 2
	fi
}

# bench_folder NAME GIB: /dev/shm/NAME when /dev/shm has more than GIB GiB
# free, else ${TMPDIR:-/tmp}/NAME.
bench_folder() {
	local room
	room=$(df -k --output=avail /dev/shm 2>/dev/null | tail -n 1 || echo 0)
	if ((room > $2 * 1024 * 1024)); then
		echo "/dev/shm/$1"
	else
		echo "${TMPDIR:-/tmp}/$1"
	fi
}

# built_folder [DIR]: the absolute path of DIR, or without one of
# build/release, built first when it lacks lotsplit or lotsplit-archive.
built_folder() {
	local dir=${1:-}
	if [[ -z $dir ]]; then
		dir=$here/build/release
		if [[ ! -x $dir/lotsplit-archive || ! -x $dir/lotsplit ]]; then
			(cd "$here" && cmake --workflow --preset default >/dev/null)
		fi
	fi
	realpath "$dir"
}

# make_text FILE MIB: a file of MIB MiB of text that compresses about as a
# log does: numbered lines of random letters.
make_text() {
	# paste ends on the pipe that head closes.
	(paste -d ' ' <(seq 1 $(($2 << 14))) <(base64 -w 56 /dev/urandom) || true) |
		head -c $(($2 << 20)) >"$1"
}

# medians JSON: the median times of hyperfine's --export-json, in seconds,
# in the order of its commands, on one line.
medians() {
	awk -F': ' '/"median"/ { sub(/,$/, "", $2); printf "%s ", $2 } END { print "" }' "$1"
}

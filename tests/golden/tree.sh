#!/bin/sh
# The trees the golden sets are made of, the same bytes, modes and times on
# every machine. `tree.sh small DIR` and `tree.sh frames DIR` make a tree;
# `tree.sh times small|frames DIR` sets its times, which the walk changes
# (reading a folder sets its access time), so it is run after lotsplit and
# before lotsplit-archive.
set -eu

# Bytes that differ from line to line, from a seed: line N of SEED.
lines() {
	awk -v seed="$1" -v n="$2" 'BEGIN { for (i = 1; i <= n; i++) printf "%s line %05d\n", seed, i }'
}

small() {
	d=$1
	mkdir "$d" "$d/docs" "$d/docs/deep" "$d/empty dir" "$d/links"
	printf 'hello\n' >"$d/hello.txt"
	printf 'a note with a space in its name\n' >"$d/docs/a note.txt"
	printf '#!/bin/sh\necho run\n' >"$d/docs/run.sh"
	lines deep 40 >"$d/docs/deep/data"
	: >"$d/empty"
	# Large enough to be cut into three pieces by --max-size=4096.
	lines big 500 >"$d/big"
	printf 'two names\n' >"$d/links/first"
	ln "$d/links/first" "$d/links/second"
	ln -s ../hello.txt "$d/links/to-hello"
	ln -s nowhere "$d/dangling"
	chmod 0644 "$d/hello.txt" "$d/docs/a note.txt" "$d/docs/deep/data" "$d/big" "$d/links/first"
	chmod 0755 "$d/docs/run.sh" "$d/docs" "$d/links"
	chmod 0600 "$d/empty"
	chmod 0700 "$d/docs/deep"
	chmod 0750 "$d/empty dir" "$d"
}

# Three frames of zstd: a file of 9 MiB of lines, and small ones around it.
frames() {
	d=$1
	mkdir "$d" "$d/sub"
	printf 'first\n' >"$d/a"
	lines frames 600000 | head -c 9437184 >"$d/sub/large"
	printf 'last\n' >"$d/z"
	ln "$d/a" "$d/sub/a-again"
	ln -s large "$d/sub/link"
	chmod 0644 "$d/a" "$d/sub/large" "$d/z"
	chmod 0755 "$d" "$d/sub"
}

# Each path a time of its own: seconds and nanoseconds, the access time a
# day before; folders last, deepest first, since making entries in them
# changed theirs.
stamp() {
	when=$1
	i=1
	shift
	for p in "$@"; do
		touch -h -m -d "@$when.$(printf %09d $((i * 37000003)))" "$p"
		touch -h -a -d "@$((when - 86400)).000000500" "$p"
		when=$((when + 3601))
		i=$((i + 1))
	done
}

set_times() {
	d=$2
	case $1 in
	small)
		stamp 1500000000 "$d/hello.txt" "$d/docs/a note.txt" "$d/docs/run.sh" "$d/docs/deep/data" \
			"$d/empty" "$d/big" "$d/links/first" "$d/links/to-hello" "$d/dangling" \
			"$d/docs/deep" "$d/docs" "$d/empty dir" "$d/links" "$d"
		;;
	frames)
		stamp 1600000000 "$d/a" "$d/sub/large" "$d/z" "$d/sub/link" "$d/sub" "$d"
		;;
	*)
		echo "tree.sh: no tree $1" >&2
		exit 2
		;;
	esac
}

case $1 in
small | frames) "$1" "$2" ;;
times) set_times "$2" "$3" ;;
*)
	echo "usage: tree.sh small|frames DIR, tree.sh times small|frames DIR" >&2
	exit 2
	;;
esac

#!/usr/bin/env bash
# The tool over a real tree under valgrind: no invalid access, no use of an
# uninitialised value and no leak, in a run that succeeds over several lists,
# one that follows links, one whose walk fails part-way, and ones refused
# before the walk. Exits 77 (skipped) when valgrind cannot run the tool.
#
# usage: valgrind_run.sh LOTSPLIT [sanitized]
set -u

bin=$1
if [[ ${2:-} == sanitized ]]; then
	echo "skipped: this build links the sanitizer runtimes, which cannot run under valgrind"
	exit 77
fi
if ! command -v valgrind >/dev/null; then
	echo "skipped: valgrind is not installed (Debian package valgrind)"
	exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lotsplit-valgrind-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# Nested directories, sparse files that need several lists of 1 MiB, links to a
# file, to a directory, to nothing and back up the tree, and a name with a
# newline.
mkdir -p tree/a/b tree/c
truncate -s 600000 tree/a/x
truncate -s 600000 tree/a/b/y
truncate -s 2000000 tree/c/z
: >"tree/c/new
line"
ln -s ../a/x tree/c/to-file
ln -s ../a tree/c/to-dir
ln -s missing tree/c/dangling
ln -s .. tree/a/b/up
ln -s self tree/self

failures=0
# check NAME STATUS ARGS...: the run ends with STATUS and valgrind says nothing.
check() {
	local name=$1 want=$2
	shift 2
	rm -f lists lists.*
	valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
		--log-file=valgrind.log "$bin" "$@" >stdout.txt 2>stderr.txt
	local status=$?
	if [[ -s valgrind.log ]]; then
		echo "FAIL $name: valgrind reports errors:"
		cat valgrind.log
		failures=$((failures + 1))
	elif ((status != want)); then
		echo "FAIL $name: status $status, not $want; standard error:"
		cat stderr.txt
		failures=$((failures + 1))
	else
		echo "ok   $name (status $status)"
	fi
}

check "a walk over several lists" 0 -o lists -c 1 tree/a tree/c
check "a walk that follows links" 0 -s -m -v -o lists tree/c
check "a walk that fails part-way (a link loop)" 1 -s -o lists tree
check "a root that does not exist" 1 -o lists missing
check "a refused chunk size" 1 -c 0 tree
check "an unknown option" 1 --bogus tree
check "a template too long" 1 -o "$(printf '%300s' | tr ' ' x)" tree

if ((failures > 0)); then
	echo "$failures of the runs under valgrind failed"
	exit 1
fi

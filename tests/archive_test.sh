#!/bin/sh
# shellcheck disable=SC2317,SC2119,SC2120 # table rows call setup functions by name
# Tests of lotsplit-archive, run as a user runs it: real trees, the built
# lotsplit, the script and the real cpio, in a fresh folder per case.
#
# usage: archive_test.sh CASE SOURCE_DIR LOTSPLIT [CMAKE BUILD_DIR]
# Exit status: 0 passed, 1 failed, 77 skipped (cpio is not installed).

test_case=$1
src=$2
lotsplit=$3
cmake=$4
build_dir=$5
archive=$src/scripts/lotsplit-archive
manpage=$src/man/lotsplit-archive.1
prog='lotsplit-archive'
max=1048576 # lotsplit -c 1

failures=0
fail() {
	printf 'FAIL: %s\n' "$*"
	failures=$((failures + 1))
}

base=$(mktemp -d "${TMPDIR:-/tmp}/archive-test.XXXXXX") || exit 1
finish() {
	if [ "$failures" -eq 0 ]; then
		rm -rf "$base"
		printf 'PASS: %s\n' "$test_case"
		exit 0
	fi
	printf 'FAILED: %s; its files are kept in %s\n' "$test_case" "$base"
	exit 1
}

need_cpio() {
	command -v cpio >/dev/null 2>&1 && return 0
	# CI installs cpio, so there a missing cpio is a broken setup, not a skip.
	if [ -n "$CI" ]; then
		fail "cpio is not installed, but CI must run this test"
		finish
	fi
	printf 'SKIP: %s: cpio is not installed, and this test drives the real cpio\n' "$test_case"
	rm -rf "$base"
	exit 77
}

# A fresh folder to run in: $work, with the script's own work folders kept
# in $tmpdir so that the tests can see they are removed.
fresh() {
	work=$base/$1/work
	tmpdir=$base/$1/tmp
	mkdir -p "$work" "$tmpdir"
}

random() {
	head -c "$1" /dev/urandom >"$2"
}

# A tree of real data: empty files, files just under, at and just over the
# maximum, names with spaces, leading dashes, a backslash and non-ASCII bytes,
# empty directories, symbolic links and a hard link.
big_tree() {
	d=$work/data
	mkdir -p "$d/nest/deeper/emptiest" "$d/empty dir" "$d/with space" "$d/-dash dir"
	: >"$d/empty"
	: >"$d/nest/empty too"
	random 1048575 "$d/just under"
	random 1048576 "$d/exactly the maximum"
	random 1048577 "$d/just over"
	random 300000 "$d/with space/a b"
	random 400000 "$d/-leading dash"
	random 500000 "$d/nest/$(printf 'caf\303\251')"
	random 200000 "$d/nest/$(printf 'raw\377byte')"
	random 650000 "$d/nest/deeper/ leading and trailing "
	random 700000 "$d/-dash dir/--"
	random 100 "$d/back\\slash"
	printf 'tiny\n' >"$d/nest/deeper/tiny"
	ln -s 'exactly the maximum' "$d/link to a file"
	ln -s nest/deeper "$d/link to a directory"
	ln -s 'nowhere at all' "$d/dangling link"
	ln "$d/with space/a b" "$d/nest/hard link"
}

# Six files that cannot share a list: six lists.
small_tree() {
	mkdir "$work/data"
	for f in a b c d e f; do
		random 600000 "$work/data/$f"
	done
}

# lotsplit -c 1 in $work, with the further options given.
split() {
	(cd "$work" && "$lotsplit" -c 1 "$@" data) >"$base/lotsplit.out" 2>&1 ||
		fail "lotsplit -c 1 $*: $(cat "$base/lotsplit.out")"
}

# Runs the script in $work; sets $status, and its output is in $out and $err.
out=$base/out
err=$base/err
run_archive() {
	(cd "$work" && TMPDIR=$tmpdir "$archive" "$@") >"$out" 2>"$err"
	status=$?
}

expect_status() { # status what
	[ "$status" -eq "$1" ] ||
		fail "$2: exit status $status, expected $1; standard error: $(cat "$err")"
}

has_text() { # file fixed-text
	grep -F -e "$2" "$1" >/dev/null
}

has_line() { # file whole-line
	grep -F -x -e "$2" "$1" >/dev/null
}

no_temporaries() { # what
	left=$(find "$work" -name '.lotsplit-archive.*')
	[ -z "$left" ] || fail "$1: temporary archives left: $left"
	left=$(ls -A "$tmpdir")
	[ -z "$left" ] || fail "$1: work folder left in TMPDIR: $left"
}

# The line the script prints for a finished archive of list $1.
archive_line() {
	entries=$(($(wc -l <"$work/$1")))
	bytes=$(($(wc -c <"$work/$1.cpio")))
	if [ "$entries" -eq 1 ]; then
		printf '%s.cpio: 1 entry, %s bytes\n' "$1" "$bytes"
	else
		printf '%s.cpio: %s entries, %s bytes\n' "$1" "$entries" "$bytes"
	fi
}

# The archive of list $1 exists, holds exactly the list's paths, each once,
# and its line was printed. (cpio puts a hard link it has seen all names of
# last, so the order may differ.)
expect_archive() { # list what
	if [ ! -f "$work/$1.cpio" ]; then
		fail "$2: no archive $1.cpio"
		return
	fi
	(cd "$work" && cpio --quiet -it <"$1.cpio") >"$base/names" 2>&1 ||
		fail "$2: $1.cpio cannot be read: $(cat "$base/names")"
	LC_ALL=C sort "$base/names" >"$base/names.sorted"
	LC_ALL=C sort "$work/$1" >"$base/list.sorted"
	cmp -s "$base/names.sorted" "$base/list.sorted" ||
		fail "$2: $1.cpio does not hold the paths of $1"
	has_line "$out" "$(archive_line "$1")" ||
		fail "$2: no line '$(archive_line "$1")' on standard output: $(cat "$out")"
}

# The file data of the archive of list $1 stays within the maximum, or the
# archive holds one entry with data and nothing else but directories.
expect_within_maximum() { # list
	cpio --quiet -itvn <"$work/$1.cpio" | awk -v max="$max" -v list="$1" '
		substr($1, 1, 1) != "d" { entries++; data += $5 }
		END {
			if (data > max && entries != 1) {
				printf "FAIL: %s.cpio holds %d bytes of data in %d entries\n", list, data, entries
				exit 1
			}
		}' || failures=$((failures + 1))
}

# Every list the master list $1 names.
lists_of() {
	cat "$work/$1"
}

# The tree split into many lists, archived four at a time and extracted into a
# fresh folder gives the tree back, for master lists whose names need care.
roundtrip() {
	need_cpio
	row=0
	while IFS='|' read -r name folder master; do
		row=$((row + 1))
		fresh "roundtrip$row"
		big_tree
		[ -z "$folder" ] || mkdir "$work/$folder"
		split -o "$master"
		count=$(($(wc -l <"$work/$master")))
		[ "$count" -ge 6 ] || fail "$name: the tree should make many lists, but it made $count"

		run_archive -j 4 -- "$master"
		expect_status 0 "$name"
		[ ! -s "$err" ] || fail "$name: standard error: $(cat "$err")"
		[ "$(($(wc -l <"$out")))" -eq "$count" ] ||
			fail "$name: $count lists but these lines: $(cat "$out")"
		lists_of "$master" >"$base/lists"
		while IFS= read -r list; do
			expect_archive "$list" "$name"
			expect_within_maximum "$list"
		done <"$base/lists"
		no_temporaries "$name"

		restore=$base/roundtrip$row/restore
		mkdir "$restore"
		while IFS= read -r list; do
			(cd "$restore" && cpio --quiet -idm <"$work/$list.cpio") >"$base/cpio.err" 2>&1 ||
				fail "$name: extracting $list.cpio: $(cat "$base/cpio.err")"
			[ ! -s "$base/cpio.err" ] || fail "$name: extracting $list.cpio: $(cat "$base/cpio.err")"
		done <"$base/lists"
		diff -r --no-dereference "$work/data" "$restore/data" >"$base/diff" 2>&1 ||
			fail "$name: the extracted tree differs from the original: $(cat "$base/diff")"
	done <<EOF
a master list with a leading dash, a space and a backslash||-my \\lists
lists in a folder with a leading space and non-ASCII names| lists dir| lists dir/$(printf 'caf\303\251 \377 lists')
EOF
}

vanish() {
	rm -rf "$work/data/$victim"
}

too_large() {
	truncate -s 5G "$work/data/$victim"
}

# One archive that cannot be made: status 1, the list and the cause named, no
# archive under its final name, and every other archive still written.
failures_case() {
	need_cpio
	row=0
	while IFS='|' read -r name before after victim earlier; do
		row=$((row + 1))
		fresh "failure$row"
		big_tree
		$before
		split
		failed=
		while IFS= read -r list; do
			grep -Fx -e "data/$victim" "$work/$list" >/dev/null && failed=$list
		done <"$work/cpio-list"
		[ -n "$failed" ] || fail "$name: no list holds data/$victim"
		[ "$earlier" = no ] || printf 'an archive of an earlier run\n' >"$work/$failed.cpio"
		$after

		run_archive -j 4
		expect_status 1 "$name"
		has_text "$err" "$prog: $failed: cpio: " ||
			fail "$name: cpio's message is not shown: $(cat "$err")"
		grep -F -e "$prog: $failed: " "$err" | grep -F -e "data/$victim" >/dev/null ||
			fail "$name: data/$victim is not named: $(cat "$err")"
		count=$(($(wc -l <"$work/cpio-list")))
		has_line "$err" "$prog: 1 of $count archives failed" ||
			fail "$name: no closing count of failures: $(cat "$err")"
		if [ "$earlier" = no ]; then
			has_text "$err" "no archive written to '$failed.cpio'" ||
				fail "$name: the archive not written is not named: $(cat "$err")"
			[ ! -e "$work/$failed.cpio" ] || fail "$name: $failed.cpio stands under its final name"
		else
			has_text "$err" "'$failed.cpio' of an earlier run left as it was" ||
				fail "$name: the earlier archive is not named: $(cat "$err")"
			[ "$(cat "$work/$failed.cpio")" = 'an archive of an earlier run' ] ||
				fail "$name: the earlier $failed.cpio was changed"
		fi
		! has_text "$out" "$failed.cpio:" || fail "$name: a line for $failed.cpio on standard output"
		while IFS= read -r list; do
			[ "$list" = "$failed" ] || expect_archive "$list" "$name"
		done <"$work/cpio-list"
		no_temporaries "$name"
	done <<EOF
a path in the list vanished|:|vanish|nest/deeper/tiny|no
a directory in the list vanished|:|vanish|empty dir|no
a path vanished, an earlier archive stays|:|vanish|nest/deeper/tiny|yes
a file too large for the newc format|too_large|:|huge|no
EOF
}

no_setup() {
	:
}

lists() {
	small_tree
	split
}

empty_master() {
	: >"$work/cpio-list"
}

master_dir() {
	mkdir "$work/d"
}

list_gone() {
	lists
	rm "$work/cpio-list.001"
}

blank_line() {
	lists
	printf 'cpio-list.000\n\ncpio-list.001\n' >"$work/cpio-list"
}

archive_dir() {
	lists
	mkdir "$work/cpio-list.000.cpio"
}

# Everything wrong that is found before any archiving: status 1, the message,
# the usage where the command line is wrong, and not one archive written.
errors() {
	row=0
	while IFS='|' read -r name setup args message usage env; do
		row=$((row + 1))
		fresh "error$row"
		$setup
		eval "set -- $args"
		if [ -n "$env" ]; then
			(cd "$work" && env "$env" TMPDIR="$tmpdir" "$archive" "$@") >"$out" 2>"$err"
			status=$?
		else
			run_archive "$@"
		fi
		expect_status 1 "$name"
		[ ! -s "$out" ] || fail "$name: standard output: $(cat "$out")"
		has_line "$err" "$prog: $message" || fail "$name: no '$message' in: $(cat "$err")"
		if [ "$usage" = yes ]; then
			has_line "$err" "usage: $prog [-j jobs] [master_list]" ||
				fail "$name: no usage on standard error: $(cat "$err")"
		else
			! has_text "$err" "usage:" || fail "$name: usage where the command line is right"
		fi
		written=$(find "$work" -type f -name '*.cpio')
		[ -z "$written" ] || fail "$name: archives written: $written"
		no_temporaries "$name"
	done <<EOF
no master list|no_setup||master list 'cpio-list' does not exist|no|
a named master list is missing|lists|absent|master list 'absent' does not exist|no|
the master list is a directory|master_dir|d|master list 'd' is not a regular file|no|
an empty master list|empty_master||master list 'cpio-list' names no lists|no|
the master list names a missing list|list_gone||cpio-list:2: list 'cpio-list.001' does not exist|no|
the master list holds an empty line|blank_line||cpio-list:2: an empty line, not a list name|no|
an archive name is a directory|archive_dir||cpio-list:1: the archive of list 'cpio-list.000', 'cpio-list.000.cpio', is a directory|no|
cpio is not on PATH|lists||cpio is not on PATH; nothing archived|no|PATH=/nonexistent
an unknown short option|lists|-x|unknown option '-x'|yes|
an unknown long option|lists|--frobnicate|unknown option '--frobnicate'|yes|
no count after -j|lists|-j|option '-j' needs a count|yes|
no count after --jobs|lists|--jobs|option '--jobs' needs a count|yes|
a count of zero|lists|-j 0|-j takes a count of 1 or more, not '0'|yes|
a count of zeros|lists|-j 000|-j takes a count of 1 or more, not '000'|yes|
a negative count|lists|-j -2|-j takes a count of 1 or more, not '-2'|yes|
a count that is no number|lists|--jobs=four|-j takes a count of 1 or more, not 'four'|yes|
an empty count|lists|-j ''|-j takes a count of 1 or more, not ''|yes|
two master lists|lists|cpio-list other|one master list at most, but both 'cpio-list' and 'other' were given|yes|
EOF
	# The missing list is reported beside the lists that are fine, with the
	# verdict that nothing was archived.
	fresh error-verdict
	list_gone
	run_archive
	has_line "$err" "$prog: nothing archived" || fail "no verdict after a missing list: $(cat "$err")"
}

# Every accepted form of the command line: the archives, or the help.
options() {
	need_cpio
	row=0
	while IFS='|' read -r name args expect; do
		row=$((row + 1))
		fresh "option$row"
		lists
		eval "set -- $args"
		run_archive "$@"
		expect_status 0 "$name"
		[ ! -s "$err" ] || fail "$name: standard error: $(cat "$err")"
		if [ "$expect" = help ]; then
			[ "$(head -n 1 "$out")" = "usage: $prog [-j jobs] [master_list]" ] ||
				fail "$name: the help does not start with the usage: $(cat "$out")"
			has_text "$out" "-j N, --jobs=N" || fail "$name: the help leaves out -j"
			written=$(find "$work" -name '*.cpio')
			[ -z "$written" ] || fail "$name: archives written: $written"
		else
			while IFS= read -r list; do
				expect_archive "$list" "$name"
			done <"$work/cpio-list"
		fi
		no_temporaries "$name"
	done <<EOF
no options||archives
a short option with the count apart|-j 2|archives
a short option with the count attached|-j2|archives
a long option with =|--jobs=2|archives
a long option with the count apart|--jobs 2|archives
a shortened long option|--jo=1|archives
a count with leading zeros|-j 007|archives
a count beyond the shell's numbers|-j 99999999999999999999|archives
the master list before the option|cpio-list -j 2|archives
the master list after --|-j 2 -- cpio-list|archives
the last -j wins|-j 1 -j 3|archives
-h|-h|help
--help|--help|help
a shortened --help|--he|help
--help among other words|-j 2 cpio-list --help|help
EOF
}

# cpio is put behind a stand-in that notes how many cpio runs overlap, then
# runs the real cpio: at most -j at once, and -j at once when there is work.
jobs_case() {
	need_cpio
	real_cpio=$(command -v cpio)
	processors=$(nproc)
	row=0
	while IFS='|' read -r name args most; do
		row=$((row + 1))
		fresh "jobs$row"
		lists
		bin=$base/jobs$row/bin
		running=$base/jobs$row/running
		mkdir "$bin" "$running"
		cat >"$bin/cpio" <<EOF
#!/bin/sh
mkdir "$running/\$\$"
ls "$running" | wc -l >>"$base/jobs$row/overlap"
sleep 0.5
rmdir "$running/\$\$"
exec "$real_cpio" "\$@"
EOF
		chmod +x "$bin/cpio"
		[ "$most" != processors ] || most=$((processors < 6 ? processors : 6))
		eval "set -- $args"
		(cd "$work" && PATH=$bin:$PATH TMPDIR=$tmpdir "$archive" "$@") >"$out" 2>"$err"
		status=$?
		expect_status 0 "$name"
		seen=$(sort -n "$base/jobs$row/overlap" | tail -n 1)
		[ "$seen" -eq "$most" ] || fail "$name: up to $seen cpio runs at once, expected $most"
		while IFS= read -r list; do
			expect_archive "$list" "$name"
		done <"$work/cpio-list"
	done <<EOF
one at a time|-j 1|1
three at a time|-j 3|3
more jobs than lists|-j 10|6
the number of processors by default||processors
EOF
}

# A termination signal stops every cpio, removes the unfinished archives and
# the work folder, and ends with status 143.
interrupt() {
	fresh interrupt
	lists
	bin=$base/bin
	started=$base/started
	mkdir "$bin" "$started"
	cat >"$bin/cpio" <<EOF
#!/bin/sh
: >"$started/\$\$"
exec sleep 60
EOF
	chmod +x "$bin/cpio"
	(cd "$work" && exec env PATH="$bin:$PATH" TMPDIR="$tmpdir" "$archive" -j 2) >"$out" 2>"$err" &
	pid=$!
	tries=0
	while [ "$(find "$started" -type f | wc -l)" -lt 2 ] && [ "$tries" -lt 100 ]; do
		sleep 0.1
		tries=$((tries + 1))
	done
	[ "$(find "$work" -name '.lotsplit-archive.*' | wc -l)" -eq 2 ] ||
		fail "two temporary archives should be there while cpio runs"
	kill -TERM "$pid"
	wait "$pid"
	status=$?
	expect_status 143 "terminated"
	has_line "$err" "$prog: interrupted; unfinished archives removed" ||
		fail "no word of the interrupt: $(cat "$err")"
	written=$(find "$work" -name '*.cpio')
	[ -z "$written" ] || fail "archives written: $written"
	no_temporaries "terminated"
	for f in "$started"/*; do
		! kill -0 "${f##*/}" 2>/dev/null || fail "cpio ${f##*/} still runs"
	done
}

# cmake --install puts the script into bin/ and its page, gzipped, into man1/.
install_case() {
	"$cmake" --install "$build_dir" --prefix "$base/prefix" >"$base/install.log" 2>&1 ||
		fail "cmake --install: $(cat "$base/install.log")"
	[ -x "$base/prefix/bin/lotsplit-archive" ] || fail "bin/lotsplit-archive is not installed"
	cmp -s "$archive" "$base/prefix/bin/lotsplit-archive" || fail "bin/lotsplit-archive differs"
	gzip -dc "$base/prefix/share/man/man1/lotsplit-archive.1.gz" 2>/dev/null | cmp -s "$manpage" - ||
		fail "share/man/man1/lotsplit-archive.1.gz is not installed"
}

# The script is plain POSIX sh and the page is clean man markup.
lint() {
	sh -n "$archive" || fail "sh -n finds a syntax error"
	if command -v checkbashisms >/dev/null 2>&1; then
		checkbashisms "$archive" || fail "checkbashisms finds a bashism"
	else
		printf 'note: checkbashisms is not installed; the bashism check is left out\n'
	fi
	if command -v groff >/dev/null 2>&1; then
		warnings=$(groff -man -ww -z "$manpage" 2>&1)
		[ -z "$warnings" ] || fail "groff warns about the page: $warnings"
	else
		printf 'note: groff is not installed; the page check is left out\n'
	fi
}

case $test_case in
roundtrip) roundtrip ;;
failures) failures_case ;;
errors) errors ;;
options) options ;;
jobs) jobs_case ;;
interrupt) interrupt ;;
install) install_case ;;
lint) lint ;;
*)
	printf 'archive_test.sh: no test case %s\n' "$test_case" >&2
	exit 1
	;;
esac
finish

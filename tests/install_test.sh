#!/bin/sh
# Installs the build tree into a temporary DESTDIR under the prefix /usr, as a
# packager does, and checks what lands there: the tool, which runs from there;
# its manual page, gzipped, which documents every option the tool takes; the
# licence as the copyright file and the gzipped changelog.
#
# usage: install_test.sh CMAKE BUILD_DIR CONFIG SOURCE_DIR VERSION
set -eu
cmake=$1 build_dir=$2 config=$3 source_dir=$4 version=$5
man_source=$source_dir/man/lotsplit.1

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dest=$tmp/dest
failed=0
fail() {
	echo "FAIL: $*" >&2
	failed=1
}

DESTDIR=$dest "$cmake" --install "$build_dir" --prefix /usr --config "$config" >"$tmp/install.log" 2>&1 || {
	cat "$tmp/install.log" >&2
	echo "FAIL: cmake --install into DESTDIR failed" >&2
	exit 1
}

# Everything lands under DESTDIR and the prefix, nothing beside them.
top=$(cd "$dest" && ls -A)
[ "$top" = usr ] || fail "DESTDIR holds '$top' instead of only usr"

bin=$dest/usr/bin/lotsplit
man_gz=$dest/usr/share/man/man1/lotsplit.1.gz
man=$tmp/lotsplit.1
doc=$dest/usr/share/doc/lotsplit

# The installed tool runs on a small tree and writes its lists.
if [ -f "$bin" ] && [ -x "$bin" ]; then
	mkdir "$tmp/tree" "$tmp/run"
	printf 'hello' >"$tmp/tree/file"
	status=0
	out=$(cd "$tmp/run" && "$bin" -o lists "$tmp/tree") || status=$?
	[ "$status" -eq 0 ] || fail "installed lotsplit exited with $status"
	[ "$out" = 1 ] || fail "installed lotsplit printed '$out' instead of the size line 1"
	[ "$(cat "$tmp/run/lists" 2>/dev/null)" = lists.000 ] ||
		fail "master list does not name lists.000"
	expected=$(printf '%s\n%s' "$tmp/tree" "$tmp/tree/file")
	[ "$(cat "$tmp/run/lists.000" 2>/dev/null)" = "$expected" ] ||
		fail "lists.000 does not hold the tree and its file"
else
	fail "no executable usr/bin/lotsplit under DESTDIR"
fi

# The manual page lands gzipped without a name or a time stamp (gzip -n),
# not executable, and unpacks to the page as it is kept in the repository.
if [ -f "$man_gz" ]; then
	[ ! -x "$man_gz" ] || fail "installed man page is executable"
	gzip -dc "$man_gz" >"$man" || fail "installed man page is not gzip data"
	cmp -s "$man_source" "$man" || fail "installed man page differs from $man_source"
	# Bytes 4 to 8 of a gzip header: the flags (1: a name follows) and the time.
	header=$(od -An -tx1 -j3 -N5 "$man_gz" | tr -d ' \n')
	[ "$header" = 0000000000 ] || fail "the gzipped man page keeps a name or a time stamp ($header)"
	# The page names the version being installed.
	grep -q "^\.TH LOTSPLIT 1 [^ ]* \"lotsplit $version\"" "$man" ||
		fail "the .TH line of the man page does not name lotsplit $version"
	# Every long option that the tool's usage text lists is documented.
	if [ -x "$bin" ]; then
		"$bin" --no-such-option >"$tmp/usage" 2>/dev/null || true
		options=$(sed -n 's/^  --\([a-z]*\).*/\1/p' "$tmp/usage")
		[ -n "$options" ] || fail "the usage text lists no long options"
		for option in $options; do
			grep -qF -- "\\-\\-$option" "$man" ||
				fail "the man page does not document --$option"
		done
	fi
else
	fail "no usr/share/man/man1/lotsplit.1.gz under DESTDIR"
fi
[ ! -e "$dest/usr/share/man/man1/lotsplit.1" ] || fail "an uncompressed man page is installed too"

# The licence is the copyright file; the changelog is gzipped and names this version.
cmp -s "$source_dir/LICENSE" "$doc/copyright" || fail "usr/share/doc/lotsplit/copyright is not LICENSE"
if [ -f "$doc/changelog.gz" ]; then
	gzip -dc "$doc/changelog.gz" | head -n 1 | grep -q "^lotsplit ($version) " ||
		fail "the changelog does not start with lotsplit ($version)"
else
	fail "no usr/share/doc/lotsplit/changelog.gz under DESTDIR"
fi

# The bash completion files, where bash-completion looks for them by the
# program's name: the lister's as it is kept in the repository, the
# companion's as the build made it from its option table.
for made in "$source_dir/completions/lotsplit" "$build_dir/completions/lotsplit-archive"; do
	program=${made##*/}
	completion=$dest/usr/share/bash-completion/completions/$program
	cmp -s "$made" "$completion" ||
		fail "no usr/share/bash-completion/completions/$program as $made"
	[ ! -x "$completion" ] || fail "the completion of $program is executable"
done

if [ "$failed" -ne 0 ]; then
	echo "installed files:" >&2
	(cd "$dest" && find . -print | sort) >&2
	exit 1
fi
echo "installed and checked: usr/bin/lotsplit, usr/share/man/man1/lotsplit.1.gz, usr/share/doc/lotsplit/copyright and changelog.gz, the bash completions"

#!/bin/sh
# The manual page renders without a single groff warning, both as checked by
# hand (groff -man -ww -z) and for a terminal, the way man shows it.
#
# usage: man_page_test.sh MAN_PAGE
set -eu
page=$1

if ! command -v groff >/dev/null 2>&1; then
	echo "SKIPPED: groff is not installed (package groff-base), so the man page cannot be rendered"
	exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
for device in "" -Tutf8; do
	status=0
	# shellcheck disable=SC2086 # the empty device is meant to vanish
	groff -man -ww -z $device "$page" 2>"$tmp/err" || status=$?
	if [ "$status" -ne 0 ] || [ -s "$tmp/err" ]; then
		echo "FAIL: groff -man -ww -z $device $page (status $status):" >&2
		cat "$tmp/err" >&2
		failed=1
	fi
done
[ "$failed" -eq 0 ] && echo "man page renders without warnings: $page"
exit "$failed"

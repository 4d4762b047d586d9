#!/bin/sh
# Prints what every failed test of the last run printed, last of all, so that
# the reason of a failure is at the end of a long log and not above ctest's
# lists of skipped tests. Nothing when no test failed.
#
# usage: tests/failures.sh [BUILD]   (default build/test)
set -eu
build=${1:-build/test}
failed=$build/Testing/Temporary/LastTestsFailed.log
log=$build/Testing/Temporary/LastTest.log
[ -s "$failed" ] && [ -f "$log" ] || exit 0
echo
echo "What the failed tests printed (the last 60 lines of each):"
cut -d: -f2- "$failed" | while IFS= read -r name; do
	echo "=== $name"
	awk -v name="$name" '
	$0 ~ /^[0-9]+\/[0-9]+ Testing: / {
		here = (substr($0, index($0, "Testing: ") + 9) == name)
		out = 0
		next
	}
	here && /^Output:$/ { out = 1; getline; next }
	here && out && /^<end of output>$/ { out = 0; next }
	here && out { print }
	' "$log" | tail -n 60
done

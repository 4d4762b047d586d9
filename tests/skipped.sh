#!/bin/sh
# Names every test the last run of the suite skipped, with the reason it
# gave, from the JUnit file the test preset writes; nothing when none was.
#
# usage: tests/skipped.sh [RESULTS]   (default build/test/Testing/results.xml)
set -eu
results=${1:-build/test/Testing/results.xml}
if [ ! -f "$results" ]; then
	echo "skipped.sh: $results: no results of a test run" >&2
	exit 1
fi
awk '
function unescape(s) {
	gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
	gsub(/&apos;/, "\047", s); gsub(/&#10;/, " ", s); gsub(/&amp;/, "\\&", s)
	return s
}
function attr(line, key,   rest) {
	rest = substr(line, index(line, key "=\"") + length(key) + 2)
	return unescape(substr(rest, 1, index(rest, "\"") - 1))
}
# The reason of a test: what GoogleTest prints after "Skipped", else the
# last line the test printed, else what ctest says.
function say(   why) {
	why = gtest != "" ? gtest : (last != "" ? last : message)
	printf "  %s: %s\n", name, why
	count++
}
/<testcase / {
	skipped = ($0 ~ /status="notrun"/)
	name = attr($0, "name"); sub(/  # GetParam\(\) = .*/, "", name)
	message = ""; gtest = ""; last = ""; in_out = 0; in_reason = 0
	next
}
skipped && /<skipped message=/ { message = attr($0, "message"); next }
skipped && /<system-out>/ { in_out = 1; sub(/.*<system-out>/, "") }
skipped && in_out {
	line = $0
	done = sub(/<\/system-out>.*/, "", line)
	line = unescape(line)
	if (line ~ /^\[  SKIPPED \]/) in_reason = 0
	else if (in_reason) gtest = gtest (gtest == "" ? "" : " ") line
	else if (line ~ /: Skipped$/) in_reason = 1
	else if (line != "" && line !~ /^\[/) last = line
	if (done) in_out = 0
	next
}
/<\/testcase>/ { if (skipped) say(); skipped = 0 }
BEGIN { count = 0 }
END {
	if (count) printf "%d %s skipped (above, with the reason each gave)\n", count, count == 1 ? "test" : "tests"
	else print "no test skipped"
}
' "$results" | {
	# The count first, then the tests.
	lines=$(cat)
	summary=$(printf '%s\n' "$lines" | tail -n 1)
	body=$(printf '%s\n' "$lines" | sed '$d')
	case $summary in
	"no test skipped") echo "$summary" ;;
	*)
		echo "${summary% (above*}, each with its reason:"
		[ -z "$body" ] || printf '%s\n' "$body"
		;;
	esac
}

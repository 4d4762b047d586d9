#!/bin/sh
# The companion's layers as the build cannot check them: every include of
# the companion's own headers names one of the same layer or below (a header
# that no unit of its own layer includes would climb unnoticed), no mode
# includes another mode, and the units' includes have no cycle.
# Usage: layers_test.sh SOURCE_DIR
set -eu
cd "$1/src/archive"
layers="base fs format stream set modes cli"
rank() {
	n=0
	for l in $layers; do
		[ "$l" = "$1" ] && { echo $n; return; }
		n=$((n + 1))
	done
	echo 99
}
# The layer of each header, by its folder.
headers=$(for l in $layers; do for h in "$l"/*.h; do [ -e "$h" ] && echo "$l ${h#*/}"; done; done)
layer_of() { echo "$headers" | awk -v h="$1" '$2 == h { print $1 }'; }
# A mode's units: mount_tree and mount_read are mount's.
mode_of() { echo "${1%.*}" | sed 's/_.*//'; }

status=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
for l in $layers; do
	for f in "$l"/*.h "$l"/*.cpp; do
		[ -e "$f" ] || continue
		unit=$(basename "${f%.*}")
		for inc in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f"); do
			il=$(layer_of "$inc")
			[ -n "$il" ] || continue # the lister's size rule, or a system header
			if [ "$(rank "$il")" -gt "$(rank "$l")" ]; then
				echo "$f includes $il/$inc, a layer above its own ($l)" >&2
				status=1
			fi
			if [ "$l" = modes ] && [ "$il" = modes ] &&
				[ "$(mode_of "$(basename "$f")")" != "$(mode_of "$inc")" ]; then
				echo "$f includes $inc, another mode" >&2
				status=1
			fi
			[ "$unit" = "${inc%.h}" ] || echo "$unit ${inc%.h}" >>"$edges"
		done
	done
done
if ! tsort "$edges" >/dev/null 2>"$edges.loop"; then
	echo "the units' includes have a cycle:" >&2
	cat "$edges.loop" >&2
	status=1
fi
rm -f "$edges.loop"
[ "$status" = 0 ] && echo "layers: every include in its layer or below, no mode includes another, no cycle"
exit "$status"

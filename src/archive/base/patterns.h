// The patterns of --find, --list and --select: shell patterns as GNU tar
// takes them with --wildcards (fnmatch, `*` and `?` crossing `/`), matched
// against a path as the list holds it, a leading `./` left out on both
// sides; a pattern that names a folder matches everything below it.
#ifndef LOTSPLIT_ARCHIVE_PATTERNS_H
#define LOTSPLIT_ARCHIVE_PATTERNS_H

#include <string>
#include <vector>

// A path or a pattern as it is matched: every leading `./` and every
// trailing `/` left out, and runs of `/` as one.
std::string pattern_path(const std::string &path);

// Whether `path` matches the pattern (both taken as pattern_path gives them).
bool pattern_matches(const std::string &pattern, const std::string &path);

// The patterns of a run, with which of them matched anything so far.
struct pattern_set {
	std::vector<std::string> patterns; // as pattern_path gives them
	std::vector<std::string> given;    // as the command line gave them
	std::vector<bool> used;
};
void patterns_begin(pattern_set &s, const std::vector<std::string> &given);
// Whether any pattern matches; an empty set matches every path.
bool patterns_match(pattern_set &s, const std::string &path);
// Names every pattern that matched nothing ("PATTERN: not found in the
// set"); false when there was one.
bool patterns_all_used(const pattern_set &s);

#endif

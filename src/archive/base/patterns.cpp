// Matching paths against the patterns of a run.
#include "patterns.h"

#include "report.h"

#include <fnmatch.h>

std::string pattern_path(const std::string &path)
{
	size_t i = 0;
	// "./a", ".//a" and "././a" are all "a"; "." alone is the top.
	while (path.compare(i, 2, "./") == 0) {
		i += 2;
		while (i < path.size() && path[i] == '/')
			i++;
	}
	std::string out;
	for (; i < path.size(); i++)
		if (!(path[i] == '/' && !out.empty() && out.back() == '/'))
			out += path[i];
	while (out.size() > 1 && out.back() == '/')
		out.pop_back();
	if (out == ".")
		out.clear();
	return out;
}

bool pattern_matches(const std::string &pattern, const std::string &path)
{
	// The empty pattern (".", "./") is the top of the set: every path.
	if (pattern.empty())
		return true;
	// FNM_LEADING_DIR: a pattern that names a folder takes what is below.
	return fnmatch(pattern.c_str(), path.c_str(), FNM_LEADING_DIR) == 0;
}

void patterns_begin(pattern_set &s, const std::vector<std::string> &given)
{
	s.given = given;
	s.patterns.clear();
	for (const std::string &g : given)
		s.patterns.push_back(pattern_path(g));
	s.used.assign(given.size(), false);
}

bool patterns_match(pattern_set &s, const std::string &path)
{
	if (s.patterns.empty())
		return true;
	std::string p = pattern_path(path);
	bool any = false;
	for (size_t i = 0; i < s.patterns.size(); i++)
		if (pattern_matches(s.patterns[i], p)) {
			s.used[i] = true;
			any = true;
		}
	return any;
}

bool patterns_all_used(const pattern_set &s)
{
	bool ok = true;
	for (size_t i = 0; i < s.given.size(); i++)
		if (!s.used[i]) {
			report("%s: not found in the set", s.given[i].c_str());
			ok = false;
		}
	return ok;
}

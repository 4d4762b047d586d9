// The root of a set, found once per run and opened once.
#include "set_root.h"

#include "lines.h"
#include "report.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

bool find_root(const std::vector<std::string> &lists, std::string &path,
               const std::string *&found_in)
{
	found_in = nullptr;
	for (const auto &list : lists) {
		line_reader r;
		if (!open_lines(r, list))
			return false;
		if (next_line(r, path)) {
			found_in = &list;
			return true;
		}
		if (r.err)
			return false;
	}
	return true;
}

bool open_root(set_root &root, const std::vector<std::string> &lists, bool dereference)
{
	root.dereference = dereference;
	root.empty = true;
	root.fd.reset();
	const std::string *found_in = nullptr;
	if (!find_root(lists, root.path, found_in))
		return false;
	if (!found_in)
		return true;
	root.empty = false;
	// Nothing is below an empty name, nor can it be opened.
	if (root.path.empty()) {
		report("%s: line 1: an empty line where the root of the set should be",
		       found_in->c_str());
		return false;
	}
	// With -L every path is read by its name, as lotsplit -s walked it.
	if (dereference)
		return true;
	// The root's own path is the user's, links and all; only a link as its
	// last component is not followed, as lotsplit lists such a root as
	// the link alone.
	root.fd.reset(open(root.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
	if (!root.fd) {
		report_errno(errno, "%s: line 1: %s", found_in->c_str(), root.path.c_str());
		return false;
	}
	return true;
}

// Whether the path from `from` on has a ".." component.
static bool has_dotdot(const std::string &path, size_t from)
{
	const char *begin = path.data() + from, *end = path.data() + path.size();
	for (const char *c = begin; c < end; c++) {
		c = static_cast<const char *>(memchr(c, '.', static_cast<size_t>(end - c)));
		if (!c)
			return false;
		if ((c == begin || c[-1] == '/') && c + 1 < end && c[1] == '.' &&
		    (c + 2 == end || c[2] == '/'))
			return true;
	}
	return false;
}

// Where path lies, and for a path below the root where its part relative
// to the root starts.
static root_place locate(const set_root &root, const std::string &path, size_t &skip)
{
	const std::string &r = root.path;
	skip = path.size();
	if (root.empty || r.empty())
		return OUTSIDE_ROOT;
	if (path.size() < r.size() || memcmp(path.data(), r.data(), r.size()) != 0)
		return OUTSIDE_ROOT;
	if (path.size() == r.size())
		return BELOW_ROOT;
	if (r.size() == 1 && r[0] == '/') {
		skip = 1;
	} else {
		if (path[r.size()] != '/')
			return OUTSIDE_ROOT;
		skip = r.size() + 1;
	}
	// "ROOT//x" is ROOT/x.
	while (skip < path.size() && path[skip] == '/')
		skip++;
	return has_dotdot(path, skip) ? DOTDOT_IN_PATH : BELOW_ROOT;
}

root_place place_of(const set_root &root, const std::string &path, std::string &rel)
{
	size_t skip;
	root_place place = locate(root, path, skip);
	if (place == OUTSIDE_ROOT)
		rel.clear();
	else
		rel.assign(path, skip, std::string::npos);
	return place;
}

root_place place_of(const set_root &root, const std::string &path)
{
	size_t skip;
	return locate(root, path, skip);
}

std::string refusal_of(const set_root &root, root_place place)
{
	if (place == DOTDOT_IN_PATH)
		return "a \"..\" in it could lead out of the root " + root.path + " of the set";
	return "not below the root " + root.path + " of the set";
}

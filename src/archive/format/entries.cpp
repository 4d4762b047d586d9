// Reading a list's entries below the root of the set, joining the lines of
// a path with a newline.
#include "entries.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <utility>

int entry_status(const std::string &path, bool dereference, struct stat &st)
{
	if (!dereference)
		return lstat(path.c_str(), &st) == 0 ? 0 : errno;
	if (stat(path.c_str(), &st) == 0)
		return 0;
	int err = errno;
	if (err == ENOENT && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
		return 0;
	return err;
}

int entry_open_flags(const set_root &root)
{
	return root.dereference ? 0 : O_NOFOLLOW;
}

int entry_at_flags(const set_root &root)
{
	return root.dereference ? 0 : AT_SYMLINK_NOFOLLOW;
}

bool open_entries(entry_reader &r, const std::string &list, const set_root &root)
{
	r.has_next = false;
	r.ahead.clear();
	r.line = 0;
	r.root = &root;
	drop_parent(r.walker);
	r.walker.root = root.fd.get();
	r.walker.flags = O_PATH;
	return open_lines(r.lines, list);
}

static bool take_line(entry_reader &r, std::string &line)
{
	if (r.has_next) {
		std::swap(line, r.next);
		r.has_next = !r.ahead.empty();
		if (r.has_next) {
			r.next = std::move(r.ahead.front());
			r.ahead.pop_front();
		}
	} else if (!next_line(r.lines, line)) {
		return false;
	}
	r.line++;
	return true;
}

// The line i places after the last one taken, read ahead when needed.
static const std::string *peek_line(entry_reader &r, size_t i)
{
	if (!r.has_next) {
		if (!next_line(r.lines, r.next))
			return nullptr;
		r.has_next = true;
	}
	if (i == 0)
		return &r.next;
	while (r.ahead.size() < i) {
		std::string line;
		if (!next_line(r.lines, line))
			return nullptr;
		r.ahead.push_back(std::move(line));
	}
	return &r.ahead[i - 1];
}

static void skip_lines(entry_reader &r, size_t n)
{
	std::string line;
	for (size_t i = 0; i < n; i++)
		take_line(r, line);
}

static bool names_nothing(int err)
{
	return err == ENOENT || err == ENOTDIR;
}

static const char link_on_the_way[] = "changed since the walk (a symbolic link on the way)";

// The status of the path at rel below the root, and where to open it: its
// folder through the reader's walker, which keeps the last one, and its
// last name examined without following it. With -L, the path by its name.
static int read_status(entry_reader &r, const std::string &path, const std::string &rel,
                       list_entry &e)
{
	const set_root &root = *r.root;
	if (root.dereference) {
		e.at = AT_FDCWD;
		e.name = path;
		return entry_status(path, true, e.st);
	}
	if (rel.empty()) {
		e.at = AT_FDCWD;
		e.name = root.path;
		return fstat(root.fd.get(), &e.st) == 0 ? 0 : errno;
	}
	int at = walk_parent(r.walker, rel, e.name);
	if (at < 0)
		return errno;
	e.at = at;
	return fstatat(at, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// The status of a path tried as the join of lines, leaving the walker (and
// so the folder of the entry at hand) alone.
static int try_status(const entry_reader &r, const std::string &path, const std::string &rel,
                      struct stat &st)
{
	const set_root &root = *r.root;
	if (root.dereference)
		return entry_status(path, true, st);
	return stat_beneath(root.fd.get(), rel, st) == 0 ? 0 : errno;
}

// How many of the lines after the last one taken, joined to `first` with
// newlines, name a path below the root: 0 when none do. No path is longer
// than PATH_MAX, which bounds the lines joined.
static size_t find_join(entry_reader &r, const std::string &first, std::string &joined)
{
	joined = first;
	std::string rel;
	for (size_t i = 0;; i++) {
		const std::string *more = peek_line(r, i);
		if (!more || joined.size() + 1 + more->size() >= PATH_MAX)
			return 0;
		joined += '\n';
		joined += *more;
		root_place place = place_of(*r.root, joined, rel);
		// Every longer join starts the same way.
		if (place == OUTSIDE_ROOT)
			return 0;
		// A ".." may yet turn out part of a longer name.
		if (place == DOTDOT_IN_PATH)
			continue;
		struct stat st;
		int err = try_status(r, joined, rel, st);
		if (err == 0)
			return i + 1;
		if (!names_nothing(err))
			return 0;
	}
}

// A line that names a path, where the lines after it, joined to it, name
// one too, is refused rather than guessed. The plan tries that only where
// the next line is not below the root by its spelling: only such a line,
// read alone, could lead outside the root (it is refused then, in every
// mode), and that is where the lines of a name like "a\n/etc/shadow" fall.
// A next line below the root is read below the root either way; were its
// line and ours the parts of one name, reading them alone would take
// paths the walk listed on lines of their own as well, which the plan finds
// named twice when they are in the same list. So lists as lotsplit writes
// them, every line below the root, cost no status read more.
static void refuse_ambiguous(entry_reader &r, list_entry &e)
{
	const std::string *next = peek_line(r, 0);
	if (!next || place_of(*r.root, *next) == BELOW_ROOT)
		return;
	std::string joined;
	size_t more = find_join(r, e.path, joined);
	if (more == 0)
		return;
	skip_lines(r, more);
	e.path = std::move(joined);
	e.last_line = r.line;
	e.refused = "line " + std::to_string(e.first_line) +
	            " alone and the lines joined both name a path; the list is refused rather "
	            "than guessed";
}

// Where the plan found a regular file on the line, its folder is found as
// read_status finds it, and its status is left to the writer, who reads it
// through the descriptor it opens. False where the folder cannot be had:
// the entry is read as any other, which says why.
static bool skip_status(entry_reader &r, list_entry &e)
{
	if (!r.regular || r.line >= r.regular->size() || !(*r.regular)[r.line] || r.rel.empty())
		return false;
	if (r.root->dereference) {
		e.at = AT_FDCWD;
		e.name = e.path;
	} else {
		int at = walk_parent(r.walker, r.rel, e.name);
		if (at < 0)
			return false;
		e.at = at;
	}
	e.st = {};
	e.status_unread = true;
	return true;
}

int entry_status_at(const set_root &root, list_entry &e)
{
	e.status_unread = false;
	if (root.dereference)
		return entry_status(e.name, true, e.st);
	return fstatat(e.at, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool next_entry(entry_reader &r, list_entry &e)
{
	if (!take_line(r, e.path))
		return false;
	e.first_line = e.last_line = r.line;
	e.err = 0;
	e.refused.clear();
	e.at = -1;
	e.status_unread = false;
	const bool by_name = r.root->dereference;
	root_place place = place_of(*r.root, e.path, r.rel);
	if (place == BELOW_ROOT && skip_status(r, e))
		return true;
	if (place == BELOW_ROOT) {
		e.err = read_status(r, e.path, r.rel, e);
		if (e.err == ELOOP && !by_name) {
			e.refused = link_on_the_way;
			return true;
		}
		if (!names_nothing(e.err)) {
			if (e.err == 0 && r.check_joins)
				refuse_ambiguous(r, e);
			return true;
		}
	}
	// The line alone names nothing below the root: it may be the first
	// part of a path that holds a newline.
	std::string joined;
	size_t more = find_join(r, e.path, joined);
	if (more == 0) {
		if (place != BELOW_ROOT)
			e.refused = refusal_of(*r.root, place);
		return true;
	}
	skip_lines(r, more);
	e.path = std::move(joined);
	e.last_line = r.line;
	// Read again through the walker, for where to open it.
	place_of(*r.root, e.path, r.rel);
	e.err = read_status(r, e.path, r.rel, e);
	if (e.err == ELOOP && !by_name)
		e.refused = link_on_the_way;
	return true;
}

// Reading a list's entries, joining the lines of a path with a newline.
#include "entries.h"

#include <cerrno>
#include <climits>
#include <utility>

// Turns a list's lines into entries with their status. next_entry takes one line and, where it
// names nothing, tries it joined with the lines after it. Those wait in r.ahead, which take_line
// drains before reading on, so a failed join loses none.
int entry_status(const std::string &path, bool dereference, struct stat &st)
{
	if (!dereference)
		return lstat(path.c_str(), &st) == 0 ? 0 : errno;
	if (stat(path.c_str(), &st) == 0)
		return 0;
	int err = errno;
	// stat also gives ENOENT for a link that points nowhere; lstat tells that from a missing path.
	if (err == ENOENT && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
		return 0;
	return err;
}

bool open_entries(entry_reader &r, const std::string &list, bool dereference)
{
	r.ahead.clear();
	r.line = 0;
	r.dereference = dereference;
	return open_lines(r.lines, list);
}

static bool take_line(entry_reader &r, std::string &line)
{
	if (!r.ahead.empty()) {
		line = std::move(r.ahead.front());
		r.ahead.pop_front();
	} else if (!next_line(r.lines, line)) {
		return false;
	}
	// Counted when taken, not when peeked, so reading ahead leaves the numbers right.
	r.line++;
	return true;
}

// The line i places after the last one taken, read ahead when needed.
static const std::string *peek_line(entry_reader &r, size_t i)
{
	while (r.ahead.size() <= i) {
		std::string line;
		if (!next_line(r.lines, line))
			return nullptr;
		r.ahead.push_back(std::move(line));
	}
	return &r.ahead[i];
}

static bool names_nothing(int err)
{
	return err == ENOENT || err == ENOTDIR;
}

bool next_entry(entry_reader &r, list_entry &e)
{
	if (!take_line(r, e.path))
		return false;
	e.first_line = e.last_line = r.line;
	e.err = entry_status(e.path, r.dereference, e.st);
	if (!names_nothing(e.err))
		return true;
	// No path is longer than PATH_MAX, which bounds the lines joined.
	std::string joined = e.path;
	for (size_t i = 0;; i++) {
		const std::string *more = peek_line(r, i);
		// The 1 is the newline; >= leaves room for the closing null.
		if (!more || joined.size() + 1 + more->size() >= PATH_MAX)
			break;
		joined += '\n';
		joined += *more;
		struct stat st;
		int err = entry_status(joined, r.dereference, st);
		if (err == 0) {
			std::string line;
			for (size_t taken = 0; taken <= i; taken++)
				take_line(r, line);
			e.path = std::move(joined);
			e.st = st;
			e.err = 0;
			e.last_line = r.line;
			return true;
		}
		if (!names_nothing(err))
			break;
	}
	// No join worked: the entry keeps its single line and first error.
	return true;
}

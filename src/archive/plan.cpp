// The plan: every listed path looked at once, and the exact size of every
// archive, before anything is written. The reading of a list's entries and
// the newc format's sizes and limits live here too, since the writer must
// see the same entries and make the same sizes the plan predicted.
#include "companion.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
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

bool open_entries(entry_reader &r, const std::string &list, bool dereference)
{
	r.ahead.clear();
	r.line = 0;
	r.dereference = dereference;
	return open_lines(r.lines, list);
}

void close_entries(entry_reader &r)
{
	close_lines(r.lines);
	r.ahead.clear();
}

static bool take_line(entry_reader &r, std::string &line)
{
	if (!r.ahead.empty()) {
		line = std::move(r.ahead.front());
		r.ahead.pop_front();
	} else if (!next_line(r.lines, line)) {
		return false;
	}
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
	return true;
}

static int64_t pad4(int64_t n)
{
	return (n + 3) & ~int64_t(3);
}

int64_t newc_entry_size(size_t name_len, int64_t data_len)
{
	return pad4(110 + static_cast<int64_t>(name_len) + 1) + pad4(data_len);
}

int64_t newc_archive_size(int64_t entries_bytes)
{
	int64_t with_trailer = entries_bytes + newc_entry_size(strlen("TRAILER!!!"), 0);
	return (with_trailer + NEWC_BLOCK - 1) / NEWC_BLOCK * NEWC_BLOCK;
}

bool is_linked_file(const struct stat &st)
{
	return S_ISREG(st.st_mode) && st.st_nlink > 1;
}

uint32_t newc_ino(const struct stat &st)
{
	return static_cast<uint32_t>(st.st_ino);
}

const char *newc_refusal(const struct stat &st)
{
	const uint64_t most = 0xffffffffULL;
	if (S_ISREG(st.st_mode) && st.st_size > NEWC_MAX_FILE)
		return "a file of 4 GiB or more, which the newc format cannot hold";
	if (st.st_mtime < 0 || static_cast<uint64_t>(st.st_mtime) > most)
		return "a modification time before 1970 or after 2106, which the newc format "
		       "cannot hold";
	if (is_linked_file(st) && static_cast<uint64_t>(st.st_ino) > most)
		return "a hard-linked file whose inode number is beyond the 32 bits of the newc "
		       "format, so its links could not be found again";
	if (static_cast<uint64_t>(st.st_nlink) > most || static_cast<uint64_t>(st.st_uid) > most ||
	    static_cast<uint64_t>(st.st_gid) > most)
		return "a link count, owner or group beyond the 32 bits of the newc format";
	return nullptr;
}

bool plan_list(const options &o, const std::string &list, list_plan &plan)
{
	plan = list_plan();
	entry_reader r;
	if (!open_entries(r, list, o.dereference)) {
		plan.ok = false;
		return false;
	}
	std::set<std::pair<dev_t, ino_t>> linked;
	int64_t sum = 0;
	list_entry e;
	while (next_entry(r, e)) {
		plan.entries++;
		if (e.last_line > e.first_line)
			report("%s: lines %zu to %zu name one path that holds a newline; it is "
			       "archived as one entry",
			       list.c_str(), e.first_line, e.last_line);
		if (e.err) {
			report_errno(e.err, "%s: line %zu: %s", list.c_str(), e.first_line,
			             e.path.c_str());
			plan.ok = false;
			continue;
		}
		if (const char *why = newc_refusal(e.st)) {
			report("%s: line %zu: %s: %s", list.c_str(), e.first_line, e.path.c_str(),
			       why);
			plan.ok = false;
			continue;
		}
		int64_t data = 0;
		if (S_ISREG(e.st.st_mode)) {
			data = e.st.st_size;
			if (is_linked_file(e.st) &&
			    !linked.insert({e.st.st_dev, e.st.st_ino}).second)
				data = 0;
			if (data > plan.largest_file)
				plan.largest_file = data;
		} else if (S_ISLNK(e.st.st_mode)) {
			data = e.st.st_size;
		}
		plan.data += data;
		sum += newc_entry_size(e.path.size(), data);
	}
	if (r.lines.err)
		plan.ok = false;
	close_entries(r);
	plan.bytes = newc_archive_size(sum);
	return plan.ok;
}

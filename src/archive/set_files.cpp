// The names of a set's files, its master list, and whether an archive of an
// earlier run is complete and can be kept.
#include "set_files.h"

#include "checksum.h"
#include "lines.h"
#include "report.h"

#include <cerrno>
#include <cinttypes>
#include <sys/stat.h>

// Builds the names of a set's files by adding suffixes, reads the master list into a vector, and
// decides whether an archive already on disk can stand. archive_kept ties the parts together: it
// derives the archive's name from the list, has archive_complete make the cheap checks and fetch
// the recorded checksum, and only then hashes the archive. Nothing is remembered between calls,
// and results come back through reference parameters.
std::string archive_name(const std::string &list, format_kind fmt, filter f)
{
	return list + format_suffix(fmt) + filter_of(f).suffix;
}

std::string checksum_name(const std::string &archive)
{
	return archive + ".sha256";
}

std::string manifest_name(const std::string &master)
{
	return master + ".sha256";
}

// Goes on after a bad line, so that one run reports each of them. Names are appended to `lists`
// even when the result is false.
bool read_master(const std::string &master, std::vector<std::string> &lists, bool look)
{
	struct stat st;
	if (stat(master.c_str(), &st) != 0) {
		report_errno(errno, "%s", master.c_str());
		return false;
	}
	if (!S_ISREG(st.st_mode)) {
		report("%s: not a master list (not a regular file)", master.c_str());
		return false;
	}
	line_reader r;
	if (!open_lines(r, master))
		return false;
	bool ok = true;
	std::string line;
	size_t number = 0;
	while (next_line(r, line)) {
		number++;
		if (line.empty()) {
			report("%s: line %zu: no list named", master.c_str(), number);
			ok = false;
			continue;
		}
		if (!look) {
			lists.push_back(line);
			continue;
		}
		if (stat(line.c_str(), &st) != 0) {
			report_errno(errno, "%s: line %zu: %s", master.c_str(), number,
			             line.c_str());
			ok = false;
		} else if (!S_ISREG(st.st_mode)) {
			report("%s: line %zu: %s: not a regular file", master.c_str(), number,
			       line.c_str());
			ok = false;
		}
		lists.push_back(line);
	}
	if (r.err)
		ok = false;
	if (ok && lists.empty()) {
		report("%s: names no list", master.c_str());
		ok = false;
	}
	return ok;
}

// Strictly older: equal times, down to the nanosecond, do not count.
static bool older(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool archive_complete(const std::string &list, const std::string &archive, std::string &hex,
                      int64_t &bytes)
{
	struct stat ast, lst;
	// lstat refuses an archive that is a symbolic link, while stat lets the list be one.
	if (lstat(archive.c_str(), &ast) != 0 || !S_ISREG(ast.st_mode) ||
	    stat(list.c_str(), &lst) != 0 || older(ast.st_mtim, lst.st_mtim))
		return false;
	if (!read_checksum_file(checksum_name(archive), archive, hex))
		return false;
	bytes = ast.st_size;
	return true;
}

bool archive_kept(const options &o, const std::string &list, int64_t &bytes)
{
	std::string name = archive_name(list, o.format, o.compress);
	std::string recorded, found;
	// The order matters: hashing reads the whole archive, so it comes after the checks that can
	// rule it out.
	return archive_complete(list, name, recorded, bytes) && sha256_file(name, found) &&
	       found == recorded;
}

void say_kept(const std::string &archive, int64_t bytes)
{
	say("%s: kept from an earlier run, %" PRId64 " bytes\n", archive.c_str(), bytes);
}

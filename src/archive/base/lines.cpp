// Reading lines through stdio's getline, which grows one buffer to the
// longest line.
#include "lines.h"

#include "report.h"

#include <cerrno>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Hands out a file's lines through one buffer that is reused from line to line, growing freely
// with getline or fixed in size when `longest` is set. An open function sets up the reader,
// next_line then copies each line out, and the first error stays in r.err and ends the reading.
// The buffer comes from malloc or getline, so it is released with free.
line_reader::~line_reader()
{
	free(buf);
}

bool open_lines(line_reader &r, const std::string &path)
{
	r.name = path;
	r.err = 0;
	r.file.reset(fopen(path.c_str(), "re"));
	if (!r.file) {
		r.err = errno;
		report_errno(r.err, "%s", path.c_str());
		return false;
	}
	return true;
}

bool open_set_lines(line_reader &r, const std::string &path, size_t longest)
{
	r.name = path;
	r.err = 0;
	r.longest = longest;
	unique_fd fd;
	std::string why;
	if (!open_regular(path, fd, why)) {
		r.err = errno;
		report("%s: %s", path.c_str(), why.c_str());
		return false;
	}
	// fdopen is given the descriptor while fd still owns it, so a failure closes it; release comes
	// only once the stream has taken it over.
	r.file.reset(fdopen(fd.get(), "r"));
	if (!r.file) {
		r.err = errno;
		report_errno(r.err, "%s", path.c_str());
		return false;
	}
	fd.release();
	return true;
}

size_t memory_budget()
{
	unsigned long long room = ~0ull;
	struct rlimit lim;
	if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
		room = lim.rlim_cur;
	long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
	if (pages > 0 && page > 0 &&
	    static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page) < room)
		room =
		    static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page);
	// With 8 GiB of memory and an address space limit of 2 GiB, the smaller counts and the budget
	// is 512 MiB.
	room /= 4;
	return room > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(room);
}

// A line of at most r.longest bytes, read a byte at a time into a buffer
// of that size, so that no line grows it: -1 at the end or on an error
// (r.err set, reported).
static ssize_t bounded_line(line_reader &r)
{
	if (!r.buf) {
		// The extra byte is for the newline. The buffer is not resized later, so r.longest must
		// not be raised once it is made.
		r.buf = static_cast<char *>(malloc(r.longest + 1));
		if (!r.buf) {
			r.err = ENOMEM;
			report_errno(r.err, "%s", r.name.c_str());
			return -1;
		}
		r.room = r.longest + 1;
	}
	size_t n = 0;
	int c;
	while ((c = getc_unlocked(r.file.get())) != EOF) {
		// With a limit of 4, "abcd" and its newline fit, while a fifth byte other than a newline
		// is refused before it is stored.
		if (c != '\n' && n == r.longest) {
			r.err = EOVERFLOW;
			report("%s: line %zu is longer than the %zu bytes any line of it may have",
			       r.name.c_str(), r.number + 1, r.longest);
			return -1;
		}
		r.buf[n++] = static_cast<char>(c);
		if (c == '\n')
			return static_cast<ssize_t>(n);
	}
	if (ferror(r.file.get())) {
		r.err = errno ? errno : EIO;
		report_errno(r.err, "%s", r.name.c_str());
		return -1;
	}
	// A last line without a newline is still a line; -1 with r.err at 0 means the end.
	return n ? static_cast<ssize_t>(n) : -1;
}

bool next_line(line_reader &r, std::string &line)
{
	if (!r.file || r.err)
		return false;
	// Cleared so that an old number is not taken for the cause of a read error; one that leaves it
	// at 0 becomes EIO.
	errno = 0;
	if (r.longest) {
		ssize_t n = bounded_line(r);
		if (n < 0)
			return false;
		r.number++;
		if (n > 0 && r.buf[n - 1] == '\n')
			n--;
		line.assign(r.buf, static_cast<size_t>(n));
		return true;
	}
	ssize_t n = getline(&r.buf, &r.room, r.file.get());
	if (n < 0) {
		if (ferror(r.file.get())) {
			r.err = errno ? errno : EIO;
			report_errno(r.err, "%s", r.name.c_str());
		}
		return false;
	}
	r.number++;
	if (n > 0 && r.buf[n - 1] == '\n')
		n--;
	line.assign(r.buf, static_cast<size_t>(n));
	return true;
}

bool is_regular_file(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

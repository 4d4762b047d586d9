// Reading lines through stdio's getline, which grows one buffer to the
// longest line.
#include "lines.h"

#include "report.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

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

bool next_line(line_reader &r, std::string &line)
{
	if (!r.file)
		return false;
	errno = 0;
	ssize_t n = getline(&r.buf, &r.room, r.file.get());
	if (n < 0) {
		if (ferror(r.file.get())) {
			r.err = errno ? errno : EIO;
			report_errno(r.err, "%s", r.name.c_str());
		}
		return false;
	}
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

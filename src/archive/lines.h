// The lines of a text file, one at a time, in constant memory for files of
// any length: the master list, the lists, a manifest, a joblog.
#ifndef LOTSPLIT_ARCHIVE_LINES_H
#define LOTSPLIT_ARCHIVE_LINES_H

#include "fd.h"

#include <string>

// It owns its file and its buffer.
struct line_reader {
	file_owner file;
	std::string name;
	char *buf = nullptr;
	size_t room = 0;
	int err = 0; // a read error, reported already

	line_reader() = default;
	line_reader(const line_reader &) = delete;
	line_reader &operator=(const line_reader &) = delete;
	~line_reader();
};

// Opens path; a failure is reported, with err set.
bool open_lines(line_reader &r, const std::string &path);
// The next line without its newline; false at the end or on a read error
// (then err != 0, reported already).
bool next_line(line_reader &r, std::string &line);

#endif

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
	int err = 0;        // a read error, reported already
	size_t longest = 0; // the longest line taken (0: any); a longer one is an error
	size_t number = 0;  // of the last line read

	line_reader() = default;
	line_reader(const line_reader &) = delete;
	line_reader &operator=(const line_reader &) = delete;
	~line_reader();
};

// Opens path; a failure is reported, with err set.
bool open_lines(line_reader &r, const std::string &path);
// Opens a file of a set (a manifest) as open_regular does: no link
// followed, never waiting on a FIFO; its lines at most `longest` bytes.
bool open_set_lines(line_reader &r, const std::string &path, size_t longest);

// The bytes a reader may keep of what it reads, whatever the input: a
// quarter of the address space the run may have, or of the memory there is.
size_t memory_budget();
// The next line without its newline; false at the end or on a read error
// (then err != 0, reported already).
bool next_line(line_reader &r, std::string &line);

// Whether path is there as a regular file (through a link): a list a
// reader may fall back from when it is not.
bool is_regular_file(const std::string &path);

// Every line of path to `each`, in order; false when it cannot be opened or
// read to its end (reported).
template <typename F> bool each_line(const std::string &path, F each)
{
	line_reader r;
	if (!open_lines(r, path))
		return false;
	std::string line;
	while (next_line(r, line))
		each(line);
	return !r.err;
}

#endif

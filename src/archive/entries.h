// The entries of one list, in list order, for the plan and the writer
// alike, so that the writer sees exactly the entries the plan sized.
#ifndef LOTSPLIT_ARCHIVE_ENTRIES_H
#define LOTSPLIT_ARCHIVE_ENTRIES_H

#include "lines.h"

#include <cstddef>
#include <deque>
#include <string>
#include <sys/stat.h>

// Each line is a path, except that a path holding a newline stands as two
// or more lines: where a line names nothing but it and the lines after it,
// joined with newlines, name one path, that path is the entry. The lines
// read ahead to find such a path are bounded by PATH_MAX, so memory stays
// constant in the length of the list.
struct entry_reader {
	line_reader lines;
	std::deque<std::string> ahead; // read ahead, not yet taken
	size_t line = 0;               // the number of the last line taken
	bool dereference = false;      // -L: the status of what a link points to
};

struct list_entry {
	std::string path;
	struct stat st;
	int err = 0;           // 0, or the error of the status read
	size_t first_line = 0; // the lines of the list it stands on
	size_t last_line = 0;
};

bool open_entries(entry_reader &r, const std::string &list, bool dereference);
// The next entry and its status (one status read, or a few more to join the
// lines of a path with a newline); false at the end of the list, or on a
// read error, reported, with r.lines.err set.
bool next_entry(entry_reader &r, list_entry &e);

// The status the archive records for path: lstat, or with -L stat, where a
// link that points nowhere is recorded as the link itself, as the walk of
// lotsplit -s reports it. Gives 0 or the error.
int entry_status(const std::string &path, bool dereference, struct stat &st);

#endif

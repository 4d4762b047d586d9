// The entries of one list, in list order, for the plan and the writer
// alike, so that the writer sees exactly the entries the plan sized.
#ifndef LOTSPLIT_ARCHIVE_ENTRIES_H
#define LOTSPLIT_ARCHIVE_ENTRIES_H

#include "attrs.h"
#include "beneath.h"
#include "lines.h"
#include "set_root.h"

#include <cstddef>
#include <deque>
#include <string>
#include <sys/stat.h>
#include <vector>

// Each line is a path, except that a path holding a newline stands as two
// or more lines: where a line names nothing but it and the lines after it,
// joined with newlines, name one path below the root, that path is the
// entry. The lines read ahead to find such a path are bounded by PATH_MAX,
// so memory stays constant in the length of the list.
//
// Every path must be the root of the set or below it. Without -L each is
// read below the root's descriptor: its folders opened one by one, never
// through a symbolic link, the last one kept for the entries after it, and
// the entry itself examined without following it.
struct entry_reader {
	line_reader lines;
	// Read ahead, not yet taken: the next line, then the ones after it. The
	// next one has a place of its own, whose buffer goes to and fro with
	// the entry's, so that reading one line ahead allocates nothing.
	std::string next;
	bool has_next = false;
	std::deque<std::string> ahead;
	size_t line = 0; // the number of the last line taken
	const set_root *root = nullptr;
	parent_walker walker; // this reader's own: one per thread
	// The plan's reading: a line that names a path is also tried joined
	// with the lines after it, and where both name one the entry is
	// refused, rather than guessed.
	bool check_joins = false;
	// The writer's reading: the lines (by number, from 1) where the plan
	// found a regular file. Their entries come with no status read, to be
	// opened and have their status read through the descriptor.
	const std::vector<bool> *regular = nullptr;
	std::string rel; // scratch: a path relative to the root
};

struct list_entry {
	std::string path;
	struct stat st;
	int err = 0;           // 0, or the error of the status read
	std::string refused;   // why the path is not read at all, or empty
	size_t first_line = 0; // the lines of the list it stands on
	size_t last_line = 0;
	// Where to open it, until the next entry is read: a folder's
	// descriptor (the reader's) and the name below it; AT_FDCWD and the
	// path for the root itself, and for every path with -L.
	int at = -1;
	std::string name;
	// What the tree holds of it beyond its status, where it was read.
	entry_extras extras;
	// st is not read: the plan found a regular file here (entry_reader's
	// `regular`); entry_status_at reads it by its name.
	bool status_unread = false;
};

bool open_entries(entry_reader &r, const std::string &list, const set_root &root);
// The next entry and its status (one status read, or a few more to join the
// lines of a path with a newline); false at the end of the list, or on a
// read error, reported, with r.lines.err set.
bool next_entry(entry_reader &r, list_entry &e);

// The status the archive records for path: lstat, or with -L stat, where a
// link that points nowhere is recorded as the link itself, as the walk of
// lotsplit -s reports it. Gives 0 or the error.
int entry_status(const std::string &path, bool dereference, struct stat &st);

// The status of an entry next_entry gave with status_unread, read by its
// name, and status_unread cleared. Gives 0 or the error.
int entry_status_at(const set_root &root, list_entry &e);

// The flags that keep an open, a status read or an access check of an
// entry from following a link at its end, where -L does not ask for that.
int entry_open_flags(const set_root &root);
int entry_at_flags(const set_root &root);

#endif

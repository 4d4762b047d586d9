// The root of a set: the folder (or file) that lotsplit walked, which it
// writes as the first line of its first list. Every line of the set must
// name the root or a path below it, and without -L each is read below the
// root's descriptor, never through a symbolic link on the way, so that a
// user who can write into the tree cannot lead the writer outside it.
#ifndef LOTSPLIT_ARCHIVE_SET_ROOT_H
#define LOTSPLIT_ARCHIVE_SET_ROOT_H

#include "fd.h"

#include <string>
#include <vector>

struct set_root {
	std::string path;         // as the lists spell it
	bool dereference = false; // -L: paths are read by name, their links followed
	// Without -L: the root, opened once (O_PATH) as the user gave it, but
	// not through a link as its last component; shared by every thread.
	unique_fd fd;
	bool empty = false; // no list of the set holds a line: nothing to read
};

// The root's path, the first line of the first of the lists that holds a
// line, and that list in found_in (nullptr when none holds one); false,
// reported, when a list before it cannot be read.
bool find_root(const std::vector<std::string> &lists, std::string &path,
               const std::string *&found_in);

// Finds the root in the first of the lists that holds a line, reading them
// in turn only that far, and opens it. Every failure is reported.
bool open_root(set_root &root, const std::vector<std::string> &lists, bool dereference);

// Where a line of a list lies.
enum root_place {
	BELOW_ROOT,     // the root itself, or a path below it
	OUTSIDE_ROOT,   // neither ROOT nor ROOT/...
	DOTDOT_IN_PATH, // below the root by its spelling, but a ".." could leave it
};

// Whether path is the root or below it; for one that is, rel is its path
// relative to the root ("" for the root itself), without leading slashes.
root_place place_of(const set_root &root, const std::string &path, std::string &rel);
root_place place_of(const set_root &root, const std::string &path);

// Why a line in that place is refused: its words after "PATH: ".
std::string refusal_of(const set_root &root, root_place place);

#endif

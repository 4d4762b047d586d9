// --stage=DIR: what goes on each medium of a set, laid out in DIR/001,
// DIR/002, ... (DIR/1000 from the thousandth on). Medium N is the N-th
// archive or piece of the set in manifest order, counted from 1 as --only
// counts. Each medium's folder holds that archive or piece with its checksum
// file and its archive's index, the master list, the manifest, the set's
// record and a README of the set, every name as it stands relative to the
// master list's folder, so that sha256sum and lotsplit-archive work there as
// they do beside the set. Files are hard links where the file system allows,
// copies (checked against the manifest) where not; each appears whole under
// its name or not at all, never over a file that is there and different,
// and the README comes last, so that a folder without it is a medium not
// (yet) staged whole.
#ifndef LOTSPLIT_ARCHIVE_STAGE_H
#define LOTSPLIT_ARCHIVE_STAGE_H

#include "options.h"
#include "set_open.h"

#include <cstdint>
#include <string>
#include <vector>

int run_stage(const options &o, const set_view &v); // MODE_STAGE

// A medium's folder below DIR: 001 to 999, then 1000 and on.
std::string medium_folder(unsigned number);

// What the README of a medium says, all names relative to the medium's
// folder.
struct readme_facts {
	unsigned number = 0, count = 0;       // medium N of M
	size_t lists = 0;                     // the lists (archives) of the set
	std::string format, filter;           // "newc", "pax"; "" for none
	std::string master, manifest, record; // record "" when the set has none
	std::string file;                     // the archive or piece
	std::string archive;                  // the archive whole, as its pieces join
	std::string index;                    // "" when it has none
	unsigned piece = 0, pieces = 0;       // piece N of M; 0 for a whole archive
	unsigned first_medium = 0;            // the medium of its first piece
};
std::string medium_readme(const readme_facts &f);

// For --plan: a medium as it will be once the set is written, with its
// archive's index and checksum file sized exactly (or, where the plan
// cannot know, bounded).
struct planned_medium {
	size_t list = 0;     // its list's place in the master list
	std::string file;    // the archive or piece, as the set names it
	std::string archive; // the archive whole
	unsigned piece = 0, pieces = 0;
	int64_t index = 0; // the bytes of its archive's index
	bool exact = true; // index and pieces exact; false: an upper bound
};
// The line --plan gives for --stage: the most bytes that the extras add to
// one medium, and of what; "" when there is no medium.
std::string stage_extras_line(const options &o, const std::vector<std::string> &lists,
                              const std::vector<planned_medium> &media);

#endif

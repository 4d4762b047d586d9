// What a staged medium holds besides its archive or piece (see stage.h for
// the layout): shared by --stage, which lays the media out, and --plan,
// which counts what they add.
#ifndef LOTSPLIT_ARCHIVE_MEDIUM_FILES_H
#define LOTSPLIT_ARCHIVE_MEDIUM_FILES_H

#include "options.h"
#include "set_form.h"

#include <cstdint>
#include <string>
#include <vector>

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
	// Of a set with parity media: its group, the group's data media and
	// parity media (numbers first to last), M parity media per group; and
	// for a parity medium, which of them it is (0 for a data medium).
	unsigned parity = 0;
	size_t group = 0, groups = 0;
	size_t data_first = 0, data_last = 0, parity_first = 0, parity_last = 0;
	size_t parity_row = 0; // from 1
};
// The parity facts of medium `number` of a set of `data` data media with
// m parity media per group (none for m 0).
void parity_facts(readme_facts &f, size_t number, size_t data, unsigned m);
std::string medium_readme(const readme_facts &f);

// For --plan: a medium as it will be once the set is written, with its
// archive's index and checksum file sized exactly (or, where the plan
// cannot know, bounded).
struct planned_medium {
	size_t list = 0;     // its list's place in the master list
	std::string file;    // the archive or piece, as the set names it
	std::string archive; // the archive whole
	unsigned piece = 0, pieces = 0;
	int64_t index = 0;   // the bytes of its archive's index
	bool exact = true;   // index and pieces exact; false: an upper bound
	int64_t bytes = 0;   // the archive or piece; an upper bound where not exact
	bool parity = false; // a parity medium: `index` its indexes' parity
};
// The parity media of `media` data media with m parity media per group, as
// the writer will make them: each as long as its group's longest medium,
// its indexes' parity as its longest index.
std::vector<planned_medium> planned_parity(const std::string &master,
                                           const std::vector<planned_medium> &media, unsigned m);
// The line --plan gives for --stage: the most bytes that the extras add to
// one medium, and of what; "" when there is no medium.
std::string stage_extras_line(const options &o, const set_form &form,
                              const std::vector<std::string> &lists,
                              const std::vector<planned_medium> &media);

// What --stage adds to each medium: the master list, manifest, record,
// README, index and checksum file, in the order of `media`.
std::vector<int64_t> stage_extras(const options &o, const set_form &form,
                                  const std::vector<std::string> &lists,
                                  const std::vector<planned_medium> &media);

// An archive of a set as --stage sees it, whatever --max-size it was
// written with: its stream's bytes, and its index but for its pieces' lines.
struct staged_archive {
	size_t list = 0;
	std::string archive;
	int64_t bytes = 0, index = 0;
	bool exact = true;
};
// The bytes the lines of an archive's pieces take in its index, cut at
// `size` (none for an archive no larger).
int64_t index_piece_bytes(int64_t bytes, int64_t size);
// The media of the archives written with --max-size=SIZE: each archive
// larger than SIZE cut into pieces of SIZE bytes, the last the rest.
std::vector<planned_medium> media_cut_at(const std::vector<staged_archive> &archives, int64_t size);
// The largest --max-size for writing at which every medium, its archive or
// piece and what --stage adds to it, holds no more than `medium` bytes;
// -1 when none does (an archive too large alone cannot be cut into fewer
// bytes than its extras leave).
// With m parity media per group, the parity media are counted too.
int64_t writing_size_for(const options &o, const set_form &form,
                         const std::vector<std::string> &lists,
                         const std::vector<staged_archive> &archives, int64_t medium,
                         unsigned m = 0);

// Where a file of the set goes below a medium's folder: its path relative
// to the master list's folder, as the manifest names it; false for a name
// that lies elsewhere (above that folder, or in another tree), which would
// leave the medium's folder.
bool place_of(const std::string &master, const std::string &path, std::string &rel);

// A list's name on a medium, from the master list's folder; and the master
// list as a medium holds it.
std::string list_on_medium(const std::string &master, const std::string &list);
std::string master_on_medium(const std::string &master, const std::vector<std::string> &lists);

// What every medium's README says of the set.
readme_facts set_facts(const std::string &master, format_kind format, filter compress, size_t count,
                       size_t lists, bool has_record);

#endif

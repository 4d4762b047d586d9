// The media of a set, and the names that travel with them. Medium N is the
// N-th file of the set's archives in the manifest's order, counted from 1 as
// --only counts lists: an archive whole, or one piece of one cut. A
// checksum file names its archive by the archive's own file name, and the
// manifest names every archive relative to its own folder, so that
// `sha256sum -c` works wherever the files are, side by side; the names of
// sets written before (relative to the folder of the run) are read too.
#ifndef LOTSPLIT_ARCHIVE_MEDIA_H
#define LOTSPLIT_ARCHIVE_MEDIA_H

#include "manifest.h"
#include "paths.h"

#include <string>
#include <vector>

// One medium: the archive of the set (its index in find_archives' vector)
// and which of its files (0 for an archive whole, the piece's index else).
struct medium {
	size_t archive;
	size_t file;
};
std::vector<medium> media_of(const std::vector<set_archive> &set);

// The medium --only names (a number from 1) among `count`; false, reported,
// when it is none.
bool medium_number(const std::string &only, size_t count, size_t &number);

// "medium 3 of 7" or "medium 3 of 7 (piece 2 of 3 of NAME)", for messages.
std::string medium_words(const std::vector<set_archive> &set, const std::vector<medium> &media,
                         size_t number);

// The entries of an archive, as its index counts them, or else as the lines
// of its list (a name holding a newline counts as its lines); false when
// neither is there to say.
bool entries_of(const set_archive &s, size_t &count);

// With --keep-going, an archive that is not restored: "ARCHIVE: N entries
// lost (by its index)" with the entries after the first `done` (none said
// when it failed after its last), or, where neither its index nor its list
// is there, that its entries are lost.
void name_lost(const set_archive &s, size_t done);

// With --keep-going, the files of several names of which some names were in
// a lost archive, as the indexes tell (a lost archive's index may be there
// when the archive is damaged), or among the entries of an archive restored
// past its damage that were not (`made`, for such an archive, says which of
// its index's entries were; empty for the others): each named once by its
// first name restored, and said not restored where its data was only in the
// lost archive.
void name_cut_links(const std::vector<set_archive> &set, const std::vector<char> &lost,
                    const std::vector<std::vector<char>> &made);

#endif

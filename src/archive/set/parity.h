// The parity media of a set: M per group of its data media (each archive, or
// each piece of one cut, in the manifest's order), an erasure code over the
// group's media padded with zeros to the longest, and a second one over
// their indexes (docs/formats.md, "Parity media"). Made on a written set,
// checked medium by medium, and what is lost rebuilt from the others.
#ifndef LOTSPLIT_ARCHIVE_PARITY_H
#define LOTSPLIT_ARCHIVE_PARITY_H

#include "set_open.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The most parity media per group: a group then still holds one medium.
const unsigned PARITY_MAX = 254;

// The groups of `media` data media with m parity media each: the fewest of
// at most 255 - m media whose counts differ by at most one, the larger
// first; each as its first medium's number (from 1) and its count.
struct parity_group {
	size_t first, count;
};
std::vector<parity_group> parity_groups(size_t media, unsigned m);

// Makes the m parity media of every group of a complete, sound set and
// writes them into the manifest and the record; a group whose parity the
// record already gives for these very media, and whose files are there, is
// kept (`old` in place of the record's parity: what a record rewritten
// since gave). Each medium is checked against the manifest as the parity
// reads it, but where the run has `checked` every one of them already (the
// writer, which hashed each as it wrote or kept it). Every fault is
// reported.
bool make_parity(const set_view &v, unsigned m, unsigned threads, bool checked = false,
                 const record_parity *old = nullptr);

// A data medium of a set, as the parity reads it: its file ("" while its
// archive is not there), the SHA-256 the manifest gives it, and for an
// archive's first file its index with the record's SHA-256 of it (the
// index's own last line's); "" for none.
struct parity_input {
	std::string name, sha256, index, index_recorded;
};

// For a set not all there yet whose media the plan counts (plain archives;
// --gather and the engines' end): `media` every data medium the set will
// have, in order; the parity of each group whose media are all there made
// as make_parity makes it (or kept from `old`), the others recorded without
// parity and named in `waiting` (from 1). The manifest and the record (the
// one just gathered, `record`) are written with it, unless no group is
// there yet. Every fault is reported.
bool make_ready_parity(const std::string &master, const set_record &record,
                       const std::vector<parity_input> &media, unsigned m, unsigned threads,
                       const record_parity &old, std::vector<size_t> &waiting);

// What one medium of a set with parity is.
enum medium_state {
	MEDIUM_SOUND,
	MEDIUM_MISSING,
	MEDIUM_DAMAGED, // another length, or not its SHA-256
};
struct parity_row {
	std::string name;  // the archive, piece or parity file
	std::string index; // the index it carries into the second stripe set; "" for none
	std::string sha256, index_sha256; // what each must be ("" for no index)
	int64_t length = 0, index_length = 0;
	medium_state state = MEDIUM_SOUND, index_state = MEDIUM_SOUND;
	std::string why; // the damage, in words
};
struct parity_group_state {
	size_t group = 0; // from 1
	size_t first = 0; // the group's first data medium
	int64_t length = 0, index_length = 0;
	std::vector<size_t> numbers;  // the medium number of each row
	std::vector<parity_row> rows; // its data media, then its parity media
	size_t lost = 0, index_lost = 0;
};
struct parity_state {
	unsigned m = 0;
	std::vector<parity_group_state> groups;
};

// Every medium of the set's groups, its data read and its SHA-256 taken
// (without `hash`, only whether it is there at its length). False,
// reported, when the record's parity does not fit the set found (other
// media than the parity was made of). With `groups` (from 0), the rows of
// the others are not read, and left sound.
bool check_parity(const set_view &v, unsigned threads, parity_state &state, bool hash = true,
                  const std::vector<bool> *groups = nullptr);

// Rebuilds the lost and damaged rows of one group (medium and index alike)
// from the others in one read of the rows there, every one hashed as it is
// read (a row found damaged is taken for lost, and the read made again);
// each written beside its name, or below `into` at the same name relative
// to the master list's folder, and checked against its SHA-256 before it is
// renamed into place; a medium's checksum file is written again with it.
// `state` learns what the read found; `rebuilt` counts the rows put in
// place. Reported; false when more are lost than the group's parity media,
// or a rebuilt row does not match.
bool rebuild_group(const set_view &v, parity_state &state, size_t group, const std::string &into,
                   unsigned threads, size_t &rebuilt);

// For --extract: each data medium that is not there or not its SHA-256, in
// a group that has lost no more than its parity media, read
// rebuilt on the fly from k others (stream_file::rebuilt), each checked
// against the manifest's SHA-256 as it is read like any other; said, one
// line each. With `archives` (by their place in v.archives), only the
// groups that hold a medium of one of them are read. Without `hash`, only
// a medium not there or not at its length is lost (none is read).
// With `hash`, each index lost or damaged there is rebuilt in memory too
// (rebuild_index), and read in place of its file.
void rebuild_on_the_fly(set_view &v, unsigned threads, const std::vector<bool> *archives = nullptr,
                        bool hash = true);

// The index of v.archives[archive], not there or found wanting by its
// reader, rebuilt in memory (a file there, read by read_index_fd) from k
// other indexes of its group and their parity: each read hashed, one found
// damaged taken for lost and the read made again (`state`, from
// check_parity, learns it), and the one rebuilt checked against the
// SHA-256 the set's record gives it; said on one line. False when it
// cannot be: quiet when its group has lost more indexes than its parity
// media (the caller says what follows without it), reported when the one
// rebuilt does not match.
bool rebuild_index(const set_view &v, parity_state &state, size_t archive, unsigned threads,
                   std::shared_ptr<const unique_fd> &index);

// --verify --only=N of a parity medium: its parity file and its indexes'
// checked against the record, "NAME: OK, parity medium N of group G" or
// what is wrong with it. -1 when N is no parity medium of the set (the
// data media's check says why), else the mode's status.
int verify_parity_medium(const set_view &v, const std::string &only);

// --verify: group by group, each medium missing or damaged and how many are
// sound, then the one line that says whether the set can be rebuilt. True
// when every medium is sound.
bool say_parity_state(const parity_state &state);

#endif

// The set's own record (MASTER.set): how its archives were written (the
// format, the filter, whether links were followed) and, for each list, the
// SHA-256 of the list as it was archived, the pieces its archive was cut
// into, and the SHA-256 of its index. Written whole or not at all, as the
// manifest is, and read by every mode that reads a set, so that none needs
// telling how it was written.
//
//   lotsplit-archive set 1
//   format newc|pax
//   filter none|zstd|xz|gzip|lz4
//   dereference yes|no
//   list LIST_SHA256 PIECES INDEX_SHA256 NAME     PIECES 0: one archive
//   sha256 HEX                                   of every line before
//
// A set with parity media is of version 2 ("lotsplit-archive set 2"), so
// that a tool of version 1 refuses it by its first line; its parity lines
// stand after the list lines (docs/formats.md):
//   parity M GROUPS
//   medium NUMBER LENGTH INDEX_LENGTH SHA256 INDEX_SHA256  each data medium
//   group FIRST COUNT LENGTH INDEX_LENGTH        each group, in order
//   pmedium NUMBER GROUP ROW SHA256 INDEX_SHA256 each parity medium, in order
#ifndef LOTSPLIT_ARCHIVE_SET_RECORD_H
#define LOTSPLIT_ARCHIVE_SET_RECORD_H

#include "fault.h"
#include "filters.h"
#include "format.h"
#include "options.h"

#include <string>
#include <vector>

struct record_list {
	std::string name;
	std::string sha256;       // of the list, as archived; "" when not known
	unsigned pieces = 0;      // 0: one archive, not cut into pieces
	std::string index_sha256; // "" when it has no index
};

// What the parity media were made of, and what they are.
struct record_medium {
	int64_t length = 0;       // of the archive or piece
	int64_t index_length = 0; // of its archive's index; 0 when it has none
	std::string sha256;       // of the archive or piece, as the parity read it
	std::string index_sha256; // of the index's file, as the parity read it; "" for none
};
struct record_group {
	size_t first = 0, count = 0; // its data media: numbers first to first + count - 1
	int64_t length = 0;          // the longest of them: each parity medium's length
	int64_t index_length = 0;    // the longest of their indexes
};
struct record_parity_medium {
	size_t number = 0;        // the medium's number, after every data medium
	size_t group = 0;         // from 1
	unsigned row = 0;         // its parity row in the group, from 0
	std::string sha256;       // of its parity file
	std::string index_sha256; // of its indexes' parity file
};
struct record_parity {
	unsigned m = 0; // parity media per group; 0: the set has none
	std::vector<record_medium> media;
	std::vector<record_group> groups;
	std::vector<record_parity_medium> parity;
};

struct set_record {
	format_kind format = FORMAT_NEWC;
	filter compress = FILTER_NONE;
	bool dereference = false;
	std::vector<record_list> lists;
	record_parity parity;
};

std::string record_name(const std::string &master);

// The record's text; "" when no digest could be taken (reported).
std::string record_text(const set_record &r);
bool write_record(const std::string &master, const set_record &r);
// False when absent or damaged, with the fault (of the record's file) in
// `why`, not reported.
bool read_record(const std::string &master, set_record &r, fault &why);

#endif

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

struct set_record {
	format_kind format = FORMAT_NEWC;
	filter compress = FILTER_NONE;
	bool dereference = false;
	std::vector<record_list> lists;
};

std::string record_name(const std::string &master);

// The record's text; "" when no digest could be taken (reported).
std::string record_text(const set_record &r);
bool write_record(const std::string &master, const set_record &r);
// False when absent or damaged, with the fault (of the record's file) in
// `why`, not reported.
bool read_record(const std::string &master, set_record &r, fault &why);

#endif

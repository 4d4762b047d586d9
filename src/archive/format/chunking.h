// The size rule run again: the largest -c of lotsplit whose split of the
// same walk would have given no archive larger than --max-size.
#ifndef LOTSPLIT_ARCHIVE_CHUNKING_H
#define LOTSPLIT_ARCHIVE_CHUNKING_H

#include "format.h"
#include "set_root.h"

#include <cstdint>
#include <string>
#include <vector>

struct chunk_answer {
	// The largest -c in MiB that fits; 0 when not even -c 1 does, -1 when
	// the whole walk in one list does (and so every -c from `top` up), -2
	// after a failure (reported).
	int64_t chunk = -2;
	int64_t top = 0;     // the -c that puts the whole walk in one list
	unsigned passes = 0; // over the walk's entries, to find it
};

// What the archives must fit: their format, and --max-size in bytes.
struct chunk_limits {
	format_kind format;
	int64_t max_size;
};

// The walk is the entries of the lists, in master-list order.
chunk_answer largest_chunk(const chunk_limits &o, const set_root &root,
                           const std::vector<std::string> &lists);

#endif

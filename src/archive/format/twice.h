// Paths a list names twice, found in constant memory: a list may hold
// millions of paths, so they are not kept.
#ifndef LOTSPLIT_ARCHIVE_TWICE_H
#define LOTSPLIT_ARCHIVE_TWICE_H

#include "bloom.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct seen_paths {
	bloom filter;
	std::vector<uint64_t> candidates; // hashes the filter may have seen before
	// The first and last lines of the paths joined from several lines, so
	// that a second reading joins them alike.
	std::vector<std::pair<size_t, size_t>> joins;
};

// Takes one entry of the list, which stands on lines first to last.
void seen_add(seen_paths &s, const std::string &path, size_t first_line, size_t last_line);
// Once every entry was taken: whether the list names no path twice,
// reporting each that it does (with a second reading of the list, only when
// there are candidates).
bool seen_once(seen_paths &s, const std::string &list);

#endif

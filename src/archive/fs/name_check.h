// The names of a whole set, checked as --extract would take them, so that
// --verify never calls a set OK that cannot be restored: a name refused on
// its own (entry_names), a name given twice (but a folder's), an entry below
// what the set makes a file, and an entry below a symbolic link of the set.
//
// A set may hold millions of names, so they are not kept: Bloom filters of
// a fixed size say which names may clash, and only for those is the list of
// names, kept in a scratch file on disk, read again and compared exactly.
// Memory is the filters, the candidates and the names of the links.
#ifndef LOTSPLIT_ARCHIVE_NAME_CHECK_H
#define LOTSPLIT_ARCHIVE_NAME_CHECK_H

#include "bloom.h"
#include "fd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

struct name_check {
	bloom names;                           // every name, and every folder on the way to one
	bloom files;                           // the names of what is not a folder
	std::unordered_set<std::string> links; // the names of symbolic links
	std::vector<uint64_t> candidates;
	file_owner record; // every name, its kind, archive and entry
	bool failed = false;
};

// Takes the next entry of the set (raw: as the archive names it); false
// when --extract would refuse it, which is reported.
bool name_check_add(name_check &c, const char *raw, mode_t kind, const std::string &archive,
                    size_t entry);

// Once every entry was taken: false when some clash (each reported).
bool name_check_done(name_check &c);

#endif

// --mount's set as the file system serves it: the table of names and files
// (mount_tree.h) and the archives read for their data (mount_read.h).
#ifndef LOTSPLIT_ARCHIVE_MOUNT_SET_H
#define LOTSPLIT_ARCHIVE_MOUNT_SET_H

#include "mount_read.h"
#include "mount_tree.h"
#include "options.h"
#include "set_open.h"

#include <cstdint>
#include <memory>
#include <vector>

struct mount_set {
	mount_tree tree;
	std::vector<std::unique_ptr<mount_archive>> archives;
	size_t refused = 0; // entries left out, each named
	size_t headers = 0; // archives read for their headers
	size_t entries = 0; // entries taken
	uint64_t bytes = 0; // of every file's data, for statfs
};

// Reads the set into s, every fault reported; false when there is no set
// to mount (no master list, nothing of any archive). A lost or damaged
// archive is named, and its entries are still listed where its index is
// there.
bool load_mount_set(const options &o, const set_view &v, mount_set &s);

#endif

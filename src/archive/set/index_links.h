// What a pax archive does not say of its entries, taken from its index:
// the device, inode and link count the tree had, so that the names of one
// file are known as one, within an archive and across the set, as newc's
// headers say it. An archive without its index is read by its hard-link
// entries alone: each names a file made before it in the same archive.
#ifndef LOTSPLIT_ARCHIVE_INDEX_LINKS_H
#define LOTSPLIT_ARCHIVE_INDEX_LINKS_H

#include "links.h"

#include "fault.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct archive;
struct archive_entry;

struct index_links {
	bool loaded = false; // the index was read
	bool tried = false;  // the first entry was seen
	std::string archive;
	int rebuilt = -1;  // its index in memory, or -1
	fault why;         // of its index
	size_t number = 0; // of the archive in the set
	// By entry number: the tree's numbers of a file of several names.
	struct numbers {
		uint64_t dev, ino, nlink;
	};
	std::unordered_map<size_t, numbers> linked;
	std::vector<uint32_t> nlinks; // of every entry, by its number from 0
	// Without an index: the files of this archive by name.
	std::unordered_map<std::string, uint64_t> by_name;
	// With one: the numbers given to each first name of a file here, by
	// name for its further names, and those given already, so that the
	// index never makes two files of the archive one.
	std::unordered_map<std::string, numbers> given;
	std::unordered_map<uint64_t, std::unordered_map<uint64_t, bool>> taken;
	std::unordered_map<size_t, std::string> digests; // of the entries of several names
};

// `rebuilt`: the archive's index rebuilt in memory, read in place of its
// file; -1 for none.
void index_links_begin(index_links &l, const std::string &archive, size_t number, int rebuilt = -1);
// Gives a pax entry (the `entry`th of the archive, from 1) the numbers its
// index holds; leaves a newc entry as it is. The files of several names
// within the archive are those its hard-link entries make: a further name
// takes its first name's numbers, and numbers the index gives two first
// names are kept by the first alone. False, with the fault in
// l.why, the first time a pax archive's index cannot be read.
bool index_links_apply(index_links &l, struct archive *a, struct archive_entry *e, size_t entry);

// What an archive holds of the first name in it of a file of several names
// that its index numbers, by which the names of one file in several
// archives are one file only where their archives agree.
struct group_name {
	std::string archive, name;
	size_t entry = 0;
	int64_t size = 0;
	unsigned mode = 0;
	int64_t uid = 0, gid = 0;
	int64_t sec = 0; // of its modification
	long nsec = 0;
	std::string sha256; // of its data, as its index gives it
	unsigned kind = 0;  // AE_IFREG, AE_IFLNK, ...
	std::string target; // of a symbolic link
};
// The set's files of several names so far, by their numbers: each one's
// first name.
using set_groups = std::unordered_map<link_key, group_name, link_key_hash>;

// The group name of a pax entry (the `entry`th) once index_links_apply has
// given it its numbers: false for an entry that is not a file's first name
// in its archive, or whose numbers are not its index's.
bool group_name_of(const index_links &l, struct archive *a, struct archive_entry *e, size_t entry,
                   group_name &g);

// Adds g, numbered `key`, to the set's groups: null when it is the first of
// its file or agrees with the first, which is in `first`; else what differs
// ("kind", "target", "size", "mode", "owner", "modification time", "data
// SHA-256").
const char *group_join(set_groups &groups, const link_key &key, const group_name &g,
                       const group_name *&first);

// Gives an entry that may not be a name of the file its index numbers it
// with numbers of its own, which its further names in the archive follow.
void index_links_detach(index_links &l, struct archive_entry *e, size_t entry);

#endif

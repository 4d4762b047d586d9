// Files of several names: the key that finds the names of one file again,
// by the device and inode numbers the tree or an archive gives it, and the
// rule that an archive holds such a file's data once, with its first name.
#ifndef LOTSPLIT_ARCHIVE_LINKS_H
#define LOTSPLIT_ARCHIVE_LINKS_H

#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

struct link_key {
	int64_t dev;
	int64_t ino;
	bool operator==(const link_key &k) const
	{
		return dev == k.dev && ino == k.ino;
	}
};

struct link_key_hash {
	size_t operator()(const link_key &k) const
	{
		return std::hash<int64_t>()(k.dev) * 31 + std::hash<int64_t>()(k.ino);
	}
};

inline link_key key_of(const struct stat &st)
{
	return {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino)};
}

// A file of any kind but a folder with more than one name: a regular file's
// data an archive stores once, and every further name of any kind is a link
// to the first, as GNU tar keeps them.
inline bool is_linked_file(const struct stat &st)
{
	return !S_ISDIR(st.st_mode) && st.st_nlink > 1;
}

// The files of several names one archive holds so far.
using linked_files = std::unordered_set<link_key, link_key_hash>;

// Whether this archive stores the entry's data: every file's but a further
// name of a file of several names whose data came with an earlier name.
inline bool data_goes_here(linked_files &seen, const struct stat &st)
{
	return !is_linked_file(st) || seen.insert(key_of(st)).second;
}

// The first name of each file of several names one archive holds so far:
// pax makes every further name a link to it.
using first_names = std::unordered_map<link_key, std::string, link_key_hash>;

// The earlier name of the entry's file in this archive, or nullptr when the
// entry is not a further name of a file of several names (the first name is
// kept then).
inline const std::string *earlier_name(first_names &names, const struct stat &st,
                                       const std::string &path)
{
	if (!is_linked_file(st))
		return nullptr;
	auto found = names.emplace(key_of(st), path);
	return found.second ? nullptr : &found.first->second;
}

#endif

// The table of a mounted set: every name of the tree, and every file behind
// the names, with what the indexes (or the archives' headers) say of it, in
// a few flat arrays, so that a set of millions of entries takes a few dozen
// bytes an entry and its names once. Names of one file, within an archive
// or across the set, share one inode; folders on the way that no entry
// names get defaults; folders whose entries stand in several archives are
// one folder. Built once, then only read, by any number of threads.
#ifndef LOTSPLIT_ARCHIVE_MOUNT_TREE_H
#define LOTSPLIT_ARCHIVE_MOUNT_TREE_H

#include "attrs.h"
#include "fault.h"
#include "set_index.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

constexpr uint32_t tree_none = UINT32_MAX;

// One file of the tree; inode 0 is the mount's root.
struct tree_inode {
	int64_t size = 0;
	int64_t mtime = 0, atime = 0; // seconds
	uint32_t mtime_ns = 0, atime_ns = 0;
	uint32_t mode = 0; // kind and permission bits, as st_mode
	uint32_t uid = 0, gid = 0;
	uint32_t nlink = 1;
	uint32_t rdev_major = 0, rdev_minor = 0;
	uint32_t name = 0;                      // its first name, for messages
	uint32_t source = tree_none;            // where its data is (tree_source)
	uint32_t extents = 0, extent_count = 0; // a sparse file's data
	uint32_t children = 0, child_count = 0; // a folder's names
	uint64_t target = 0;                    // a link's target in the pool
	uint64_t xattrs = 0;                    // its attributes in the pool
	uint32_t xattr_count = 0;
	uint8_t flags = 0;
};
constexpr uint8_t TREE_HAS_ENTRY = 1; // an entry of the set, not a default
constexpr uint8_t TREE_HAS_ATIME = 2;

// One name: its folder's inode, its file's inode, its last component.
struct tree_name {
	uint32_t parent = 0, inode = 0;
	uint64_t text = 0; // in the pool
	uint32_t length = 0;
};

// A copy of a file's data in an archive; a file of several names has one in
// each archive that holds it, tried in order.
struct tree_source {
	uint32_t archive = 0;
	uint32_t next = tree_none;
	// What its header must say, checked before its data is served: the
	// name of the entry (the tree's name number) and its owner names (in
	// owner_names), and where it stands (the index's offset).
	uint32_t entry_name = 0;
	uint32_t uname = 0, gname = 0;
	// Its blocks' SHA-256 (index_block_size bytes each) in `blocks`; none
	// from an index of version 1.
	uint32_t blocks = 0, block_count = 0;
	bool has_sha = false;
	int64_t header = 0;
	int64_t data = 0;    // in the archive's uncompressed stream
	int64_t stored = 0;  // bytes there (a sparse file's data without its holes)
	uint64_t number = 0; // the entry's number in its archive, from 1
	unsigned char sha[32] = {};
};

struct mount_tree {
	std::vector<char> pool;
	std::vector<tree_inode> inodes;
	std::vector<tree_name> names;
	std::vector<uint32_t> children; // name numbers, folder after folder
	std::vector<tree_source> sources;
	std::vector<extent> extents;
	std::vector<block_digest> blocks;
	std::vector<std::string> owner_names;               // each once; 0 is ""
	std::unordered_map<std::string, uint32_t> owner_of; // while building
	// Names by (folder, component): open addressing, name number + 1.
	std::vector<uint32_t> slots;
	size_t used = 0;
	// While building: the files of several names by the tree's numbers.
	struct link_key_hash {
		size_t operator()(const std::pair<uint64_t, uint64_t> &k) const
		{
			return std::hash<uint64_t>()(k.first * 0x9e3779b97f4a7c15ULL ^ k.second);
		}
	};
	std::unordered_map<std::pair<uint64_t, uint64_t>, uint32_t, link_key_hash> linked;
	// While building: the folder of the last entry added, by its path, and
	// the components of a name, kept to spare an allocation an entry.
	std::string last_folder;
	uint32_t last_folder_inode = tree_none;
	std::vector<std::string_view> parts;
	// For folders on the way that no entry names.
	uint32_t default_uid = 0, default_gid = 0;
	struct timespec default_time = {};
};

// An empty tree: its root, a folder of the defaults.
void tree_begin(mount_tree &t, uint32_t uid, uint32_t gid, struct timespec time);

// Adds an entry of archive `archive` (its `number`th, from 1) under its
// name. False with the fault in `why`, of the entry's name, for a name that
// is refused (one with a `..` or an empty component, or whose folder is no
// folder) or named twice; the entry is then left out. With `by_numbers` the names of one
// file are found by the tree's device and inode (the index, newc's
// headers); else only by `first`, an earlier name of the file.
bool tree_add(mount_tree &t, const index_entry &e, uint32_t archive, uint64_t number,
              bool by_numbers, fault &why);

// Once every entry is in: each folder's names in one run of `children`,
// sorted, and the link counts of folders on the way.
void tree_finish(mount_tree &t);

// The name `component` in the folder `parent`, or tree_none.
uint32_t tree_lookup(const mount_tree &t, uint32_t parent, std::string_view component);

std::string_view tree_text(const mount_tree &t, uint64_t at, uint32_t length);
inline std::string_view tree_name_text(const mount_tree &t, uint32_t name)
{
	return tree_text(t, t.names[name].text, t.names[name].length);
}
// A link's target.
std::string_view tree_target(const mount_tree &t, const tree_inode &i);
// The kth attribute of an inode (the ACLs among them, by the kernel's names).
void tree_xattr(const mount_tree &t, const tree_inode &i, uint32_t k, std::string_view &name,
                std::string_view &value);
// The path of an inode's first name, from the root, for messages.
std::string tree_path(const mount_tree &t, uint32_t inode);
// Whether an archived name (as a header gives it) is the tree's name
// `name`, read as the table reads names.
bool tree_is_name(const mount_tree &t, uint32_t name, const std::string &archived);

// Bytes the table takes, for the bench and the tests.
size_t tree_bytes(const mount_tree &t);

#endif

// The disk side of extracting: every entry of a set made below the folder
// through descriptors, never through a path that could change under it.
// libarchive 3.6.2's own disk writer takes only paths, so this is the one
// place where the companion writes to disk without libarchive; libarchive
// still reads every archive.
//
// Each entry is made relative to a descriptor of its parent folder, opened
// below the folder without following any symbolic link on the way, at any
// depth; so no entry can pass through a link, whether the archive made it or
// it stood there before. Files are written unnamed and linked into place
// once whole; owners, modes and times are set on descriptors (set-user-ID
// bits after owners); folders are made open to their owner and get their own
// mode and times once every archive is in. A name of a file of several
// names becomes a link only to a file this extraction made itself.
#ifndef LOTSPLIT_ARCHIVE_DISK_H
#define LOTSPLIT_ARCHIVE_DISK_H

#include "beneath.h"
#include "bloom.h"
#include "fd.h"
#include "links.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

struct archive;
struct archive_entry;

// A file of several names that this extraction made, by the device and
// inode numbers the archives record.
struct made_file {
	std::string path; // a name of it below the folder
	dev_t dev = 0;    // what it is on disk, to be sure it is still ours
	ino_t ino = 0;
	// Written without data so far: the names it has, for a set that holds
	// the data with a later name (as GNU cpio writes them), so that each is
	// replaced whole once the data comes.
	bool awaiting = false;
	std::vector<std::string> names;
};

// What every thread that makes entries shares. A name's entries must come
// from one thread, in their order in the set, and so must the names of one
// file of several names; apart from that, threads may make entries at once.
// What the disk writer is told: the folder to write below, and whether what
// stands there may be replaced (--overwrite).
struct disk_options {
	std::string extract_dir;
	bool overwrite = false;
};

struct disk_writer {
	disk_options o;
	unique_fd root;             // the folder
	bool owners = false;        // as root: owners restored
	bool was_empty = false;     // the folder was empty, or made now
	bool plain_folders = false; // what is made below gets the process's group
	struct timespec start {
	};                      // what this run made is not older
	mode_t folder_mode = 0; // of folders made on the way
	mode_t saved_umask = 0;
	bool umask_cleared = false;
	std::atomic<bool> unnamed{true}; // files can be written unnamed
	std::atomic<bool> stopped{false};
	std::mutex lock; // for what follows
	bloom made;      // the names this run made
	std::unordered_map<link_key, made_file, link_key_hash> links;
	file_owner folders; // the folders' modes and times, applied last
	// Attributes this process may not set, or the file system refuses:
	// counted, and their names, said once at the end.
	uint64_t not_set = 0;
	std::vector<std::string> not_set_names;

	disk_writer() = default;
	disk_writer(const disk_writer &) = delete;
	disk_writer &operator=(const disk_writer &) = delete;
	~disk_writer();
};

// A piece of an entry's data, at its offset in the file.
struct data_block {
	int64_t offset;
	const char *bytes;
	size_t len;
};

// Where an entry's data comes from: the archive being read, or blocks read
// from it before (for another thread to write); `cut` when the archive ended
// inside the data, with libarchive's word.
struct entry_data {
	struct archive *a = nullptr;
	std::vector<data_block> blocks;
	bool cut = false;
	std::string why;
};

// Makes the folder when it is not there and opens it; false when it cannot
// (reported).
bool disk_open(disk_writer &d, const disk_options &o);

enum disk_result {
	DISK_DONE,    // the entry stands
	DISK_REFUSED, // it was refused or failed, and named; the rest goes on
	DISK_BROKEN,  // the archive ends inside the entry's data (named)
	DISK_STOPPED, // the disk cannot take more (named)
};

// A thread's own walker of parent folders, below the folder.
void disk_walker(disk_writer &d, parent_walker &w);

// Makes one entry of an archive, with its data.
disk_result disk_entry(disk_writer &d, parent_walker &w, struct archive_entry *e,
                       const entry_data &data, const char *aname);

// The folders' own modes, owners and times, deepest first, once every
// thread is done; false when one could not be set (reported).
bool disk_close(disk_writer &d);

#endif

// What the units of the disk writer share: the writer's state, which every
// thread that makes entries shares, an entry's data, and the result of one
// entry.
#ifndef LOTSPLIT_ARCHIVE_DISK_STATE_H
#define LOTSPLIT_ARCHIVE_DISK_STATE_H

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

// A file of several names that this extraction made, by the device and
// inode numbers the archives record.
struct made_file {
	std::string path; // a name of it below the folder
	dev_t dev = 0;    // what it is on disk, to be sure it is still ours
	ino_t ino = 0;
	mode_t kind = S_IFREG; // a link or a node has its further names too
	// Written without data so far: the names it has, for a set that holds
	// the data with a later name (as GNU cpio writes them), so that each is
	// replaced whole once the data comes.
	bool awaiting = false;
	std::vector<std::string> names;
};

// What the disk writer is told: the folder to write below, and whether what
// stands there may be replaced (--overwrite).
struct disk_options {
	std::string extract_dir;
	bool overwrite = false;
};

// What every thread that makes entries shares. A name's entries must come
// from one thread, in their order in the set, and so must the names of one
// file of several names; apart from that, threads may make entries at once.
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
	// The links and nodes of several names made, by name: their further
	// names come as entries that name the first.
	std::unordered_map<std::string, made_file> nodes;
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
	// The archive's number in the set: of two records of one folder (a
	// folder split across lists), the later archive's is applied.
	uint32_t order = 0;
	std::vector<data_block> blocks;
	bool cut = false;
	std::string why;
};

enum disk_result {
	DISK_DONE,    // the entry stands
	DISK_REFUSED, // it was refused or failed, and named; the rest goes on
	DISK_BROKEN,  // the archive ends inside the entry's data (named)
	DISK_STOPPED, // the disk cannot take more (named)
};

#endif

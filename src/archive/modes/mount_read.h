// The reads of a mounted set: a file's bytes at any offset, from the archive
// that holds them, without FUSE. An uncompressed archive (or its pieces) is
// read at the index's offsets; a zstd archive by the frames that hold the
// bytes, a few decompressed frames kept; an archive without an index, or of
// another filter, by reading its stream again to the entry (slow, but a
// sequential read goes on where the last one stopped). A sparse file reads
// as zeros in its holes. Each file's data is checked against the index's
// SHA-256 the first time it is read whole: a mismatch is EIO from then on,
// said once on standard error, as is a read of a lost archive.
#ifndef LOTSPLIT_ARCHIVE_MOUNT_READ_H
#define LOTSPLIT_ARCHIVE_MOUNT_READ_H

#include "archive_io.h"
#include "archive_stream.h"
#include "checksum.h"
#include "mount_tree.h"
#include "zstd_frames.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// How an archive is read, as its filter and index allow: the stream
// (archive_stream.h) open_mount_archive makes of it.
enum archive_access {
	ACCESS_PLAIN,  // at the offsets, in the archive or across its pieces
	ACCESS_FRAMES, // zstd frames, by the table
	ACCESS_STREAM, // the stream read again to the entry
};

struct mount_archive {
	std::string name;               // for messages
	std::vector<std::string> files; // the archive, or its pieces in order
	archive_access access = ACCESS_PLAIN;
	bool lost = false;
	std::string why; // why it is lost
	archive_source source;
	archive_stream stream;
	// ACCESS_STREAM: the reader where the last read left it.
	std::mutex lock;
	std::unique_ptr<whole_feed> feed;
	archive_reader reader;
	uint64_t entry = 0; // the entry whose data comes next, from 1; 0: none
	int64_t at = 0;     // the offset in its data
};

// Opens an archive's files for reading (its frames' table from the index,
// or scanned from the stream when the index has none); a failure marks it
// lost, with the reason.
void open_mount_archive(mount_archive &a, const std::vector<frame_info> &table);

// A file held open: where a read through it stands, for the check.
// Reads may come out of order (the kernel's read-ahead, on several
// threads): those ahead of the hash are kept, up to a bound, until the
// bytes before them come.
struct read_handle {
	std::mutex lock;
	sha256 sha;
	bool begun = false;
	bool gave_up = false; // read out of order beyond the bound
	int64_t next = 0;     // the offset the hash has reached
	std::map<int64_t, std::string> ahead;
	size_t ahead_bytes = 0;
};
constexpr size_t read_ahead_bound = size_t(16) << 20;

constexpr uint8_t READ_CHECKED = 1; // its data matched the index's SHA-256
constexpr uint8_t READ_DAMAGED = 2; // it did not: EIO from then on
constexpr uint8_t READ_SAID = 4;    // its lost archive was named

struct mount_reader {
	const mount_tree *tree = nullptr;
	std::vector<std::unique_ptr<mount_archive>> *archives = nullptr;
	// Per inode: READ_ bits.
	std::unique_ptr<std::atomic<uint8_t>[]> state;
	// The zstd archives whose frame caches hold frames, the latest first:
	// a few at once, so that a set of many archives stays bounded too.
	std::mutex caches_lock;
	std::vector<uint32_t> caches;
	size_t cached_archives = 8;
	size_t small = size_t(1) << 20; // checked whole at the first read up to this size
};

void reader_begin(mount_reader &r, const mount_tree &t,
                  std::vector<std::unique_ptr<mount_archive>> &archives);

// Where a checked file's bytes stand as they are, to be sent from the
// archive's file without a copy: false unless the file was checked, stands
// whole in one uncompressed file without holes, and the range does too.
bool mount_locate(mount_reader &r, uint32_t inode, int64_t offset, size_t len, int &fd,
                  int64_t &at);

// Up to len bytes of the inode's data at offset: the count, or -errno
// (EIO, said on standard error).
ssize_t mount_read(mount_reader &r, uint32_t inode, read_handle &h, char *buf, size_t len,
                   int64_t offset);

#endif

// The reads of a mounted set: a file's bytes at any offset, from the archive
// that holds them, without FUSE. An uncompressed archive (or its pieces) is
// read at the index's offsets; a zstd archive by the frames that hold the
// bytes, a few decompressed frames kept; an archive without an index, of
// another filter, or of frames larger than the mount decompresses at once,
// by reading its stream again to the entry (slow, but a sequential read goes
// on where the last one stopped). A sparse file reads as zeros in its holes.
// No byte is served unchecked: before the first, the entry's header is read
// at the index's offset and matched with what the index says of it; then
// each block of the data that a read takes is checked against the index's
// SHA-256 of it, or, from an index without block digests, the file's data
// is hashed whole against the index's SHA-256. A mismatch is EIO from then
// on, said once on standard error, as is a read of a lost archive.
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
	// For each file, how it is read rebuilt from the parity media of a set
	// where it is lost (null: read as it is).
	std::vector<std::shared_ptr<const rebuilt_from>> rebuilt;
	archive_access access = ACCESS_PLAIN;
	bool indexed = false; // its entries from its index, each header checked against it
	int version = 1;      // of its index
	bool lost = false;
	std::string why; // why it is lost
	archive_source source;
	archive_stream stream;
	// ACCESS_STREAM: the reader where the last read left it.
	std::mutex lock;
	std::unique_ptr<whole_feed> feed;
	archive_reader reader;
	uint64_t entry = 0;                     // the entry whose data comes next, from 1; 0: none
	int64_t at = 0;                         // the offset in its data
	struct archive_entry *header = nullptr; // the entry's, the reader's
};

// Opens an archive's files for reading (its frames' table from the index,
// or scanned from the stream when the index has none); a failure marks it
// lost, with the reason. A zstd archive of a frame larger than
// mount_frame_bytes is read through its stream, so that no read holds such a
// frame whole.
void open_mount_archive(mount_archive &a, const std::vector<frame_info> &table);
// The archive's files as a source reads them, rebuilt where they are.
std::vector<stream_file> mount_files(const mount_archive &a);

// A file held open. Every byte is checked before it is served, whatever
// the handle and the order of the reads: a handle holds nothing of it.
struct read_handle {
};

constexpr uint8_t READ_CHECKED = 1; // its data matched the index's SHA-256
constexpr uint8_t READ_DAMAGED = 2; // it did not: EIO from then on
constexpr uint8_t READ_SAID = 4;    // its lost archive was named
constexpr uint8_t READ_HEADER = 8;  // its header is the one its index names

// The memory the reads take, for the whole mount: the frames kept of the
// last `cached_archives` zstd archives read, each archive's up to
// mount_frame_bytes (frames larger than that read through the stream
// instead: open_mount_archive); the checked blocks kept, up to
// mount_block_bytes.
constexpr size_t mount_frame_bytes = size_t(8) << 20;
constexpr size_t mount_block_bytes = size_t(32) << 20;
// The threads that serve reads at once, each holding at most a frame being
// decompressed (with its stored bytes) and a block or a MiB being checked:
// with the above, the reads take under 300 MiB, whatever the set and the
// handles open (besides the decoders' windows of archives read in order).
constexpr unsigned mount_threads = 10;

// Checked blocks of files, the latest used kept, bounded in bytes and in
// number (the last blocks of files may be small).
struct block_cache {
	struct entry {
		uint32_t inode = 0;
		uint64_t block = 0;
		uint64_t used = 0;
		std::shared_ptr<const std::vector<char>> data;
	};
	std::mutex lock;
	size_t bound = mount_block_bytes;
	size_t capacity = 64;
	size_t bytes = 0;
	uint64_t clock = 0;
	std::vector<entry> entries;
};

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
	size_t small = size_t(1) << 20; // kept whole when checked whole, up to this size
	block_cache blocks;
	// One check of a file at a time, by a lock of its inode's stripe.
	std::mutex checking[64];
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

// An archive's cpio or tar bytes over its stored bytes (archive_source.h):
// the same bytes where it is not compressed; zstd frames, decompressed one
// frame at a time by the table of them (the index's, or one rebuilt from
// the frames' headers), so that any range can be read at once; or else, for
// xz, gzip, lz4 and zstd without frames, only from the start through
// libarchive's filters. Each mode reads an archive through it: the entries
// of a range at the index's offsets where the bytes can be read at any
// offset (--extract --select, --mount), and every entry from the first
// (--verify, a whole --extract, the listings), a stream of frames then
// decompressed ahead on as many threads as it is given, in order.
#ifndef LOTSPLIT_ARCHIVE_ARCHIVE_STREAM_H
#define LOTSPLIT_ARCHIVE_ARCHIVE_STREAM_H

#include "archive_io.h"
#include "archive_source.h"
#include "block_hash.h"
#include "fault.h"
#include "zstd_frames.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

enum stream_access {
	STREAM_PLAIN,      // the stored bytes as they are
	STREAM_FRAMES,     // zstd frames, by the table
	STREAM_SEQUENTIAL, // from the start only, through libarchive's filters
};

struct archive_stream {
	const archive_source *src = nullptr;
	stream_access access = STREAM_SEQUENTIAL;
	std::vector<frame_info> table;
	std::unique_ptr<frame_cache> cache; // STREAM_FRAMES: frames kept for reads at offsets
	int64_t size = -1;                  // of the cpio or tar bytes; -1 when not known
};

// The stream of an archive not compressed.
void stream_plain(archive_stream &st, const archive_source &src);
// The stream of zstd frames of an archive, by `table` (from the index,
// which checked it), or with none, by the table its frames' headers give.
// False, with the fault (of the archive) in why, when the frames cannot be
// known or pass the archive's end: it can be read only from its start then.
bool stream_frames(archive_stream &st, const archive_source &src, std::vector<frame_info> table,
                   fault &why);
// The stream read only from its start.
void stream_sequential(archive_stream &st, const archive_source &src);

// Whether read_at can read it.
inline bool stream_random(const archive_stream &st)
{
	return st.access != STREAM_SEQUENTIAL;
}

// Up to len bytes at offset of the cpio or tar bytes, for a stream read at
// random: the count, short only at the end, or -1 with the fault in err
// (naming the piece where a read of it failed, else of no file).
ssize_t read_at(archive_stream &st, int64_t offset, void *buf, size_t len, fault &err);

// The entries of bytes [from, to) of a stream read at random, through
// libarchive: from an entry's header on, as the index gives it.
struct range_feed {
	archive_stream *st = nullptr;
	int64_t at = 0, end = 0;
	std::vector<char> buf = std::vector<char>(1 << 16);
	fault err; // of the last read that failed
};
// A reader of the range; nullptr after a failure, with the fault (of the
// archive) in why. `f` outlives the reader.
archive_reader range_reader(range_feed &f, archive_stream &st, int64_t from, int64_t to,
                            fault &why);

// Every entry of a stream, from its start, through libarchive; each file of
// the archive hashed on its way when asked.
struct frame_ahead; // the threads that decompress frames ahead
struct whole_feed {
	whole_feed();
	~whole_feed(); // stops the threads
	whole_feed(const whole_feed &) = delete;
	whole_feed &operator=(const whole_feed &) = delete;

	archive_stream *st = nullptr;
	source_cursor cursor;
	std::vector<char> buf = std::vector<char>(1 << 17);
	std::unique_ptr<frame_ahead> ahead; // STREAM_FRAMES
	// Otherwise the stored bytes are hashed on a thread of their own, each
	// file's digest one block: read into a ring of buffers, each handed to
	// libarchive and to the thread, and read into again once both are done.
	bool hash_off = false;
	std::vector<char> ring[block_hash_depth + 1];
	size_t turn = 0;
	size_t hashed_at = 0; // the file of the bytes handed last
	block_hasher stored;  // after the ring: it ends first
	int64_t packed = 0;   // stored bytes read so far, for the status line
};
// A reader of the whole stream, with `threads` decompressing frames (1: on
// the caller's); nullptr after a failure, with the fault (of the archive) in
// why. `f` outlives the reader.
archive_reader whole_reader(whole_feed &f, archive_stream &st, bool hash, unsigned threads,
                            fault &why);
// A reader of the stream's cpio or tar bytes themselves, from the start,
// through libarchive's filters (the one entry of its raw format), for a
// check of them where the archive cannot be read at random; nullptr after a
// failure, with the fault (of the archive) in why. `f` outlives the reader.
archive_reader whole_bytes_reader(whole_feed &f, archive_stream &st, fault &why);
// Reads what is left of the stored bytes after the reader is done with
// them, hashed, and names each file whose SHA-256 does not match the
// manifest's, in order, in `faults`; true when every one matches.
bool whole_finish(whole_feed &f, fault_list &faults);

// For the readers that take an archive whole: its stream of the frames in
// `table` (the index's) where they hold every stored byte, so that they can
// be decompressed ahead, else from its start through libarchive.
void stream_whole(archive_stream &st, const archive_source &src, std::vector<frame_info> table);

#endif

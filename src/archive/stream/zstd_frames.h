// An archive stream compressed as independent zstd frames of a fixed
// uncompressed size, so that a reader can decompress only the frames that
// hold the bytes it wants. The frames follow each other as one ordinary zstd
// stream, which `zstd -d` decompresses whole. Each frame records its content
// size and carries zstd's checksum, and is compressed alone with the same
// parameters, so the bytes do not depend on the number of threads.
#ifndef LOTSPLIT_ARCHIVE_ZSTD_FRAMES_H
#define LOTSPLIT_ARCHIVE_ZSTD_FRAMES_H

#include "fault.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>
#include <zstd.h>

// The largest frame either side accepts, so that a damaged table or header
// cannot make a reader allocate without bound.
constexpr uint64_t frames_max_size = uint64_t(1) << 30;

struct frame_options {
	int level = 3;
	size_t frame_size = size_t(4) << 20; // uncompressed bytes; the last frame is shorter
	unsigned threads = 1;                // compressing threads; 1 compresses in the caller
};

// Where one frame lies, in the uncompressed stream and in the file.
struct frame_info {
	uint64_t offset = 0;
	uint64_t size = 0;
	uint64_t packed_offset = 0;
	uint64_t packed_size = 0;
};

inline bool operator==(const frame_info &a, const frame_info &b)
{
	return a.offset == b.offset && a.size == b.size && a.packed_offset == b.packed_offset &&
	       a.packed_size == b.packed_size;
}

// Receives the compressed bytes in stream order, always on the thread that
// called frames_add or frames_finish; false with errno set stops the writer.
typedef bool (*frame_sink)(void *ctx, const void *data, size_t len);

struct frame_pool; // the worker threads and their buffers

struct frame_writer {
	frame_writer();
	~frame_writer(); // stops and joins any workers; an unfinished stream is dropped
	frame_writer(const frame_writer &) = delete;
	frame_writer &operator=(const frame_writer &) = delete;

	// After a failure: what went wrong, and errno's value when the system
	// said so (the sink's errno, a thread that could not start), else 0.
	std::string err;
	int error = 0;

	frame_options options;
	frame_sink sink = nullptr;
	void *ctx = nullptr;
	std::vector<frame_info> table; // the frames handed to the sink so far
	uint64_t taken = 0;            // uncompressed bytes added
	uint64_t written = 0;          // compressed bytes handed to the sink
	bool failed = false;
	bool finished = false;
	std::unique_ptr<frame_pool> pool;
};

// Starts a stream on w (anew, if w was used before). False, with w.err
// set, for options out of range or when a context or a thread cannot be
// had.
bool frames_start(frame_writer &w, const frame_options &options, frame_sink sink, void *ctx);
// Adds len bytes to the stream; full frames go to the workers, and those
// done go to the sink. After any failure every call returns false.
bool frames_add(frame_writer &w, const void *data, size_t len);
// Compresses what is left and hands every frame to the sink. An empty
// stream still gets one empty frame, since zstd takes no file of nothing
// for a stream.
bool frames_finish(frame_writer &w);
// The frames made, in order; whole once frames_finish succeeded.
const std::vector<frame_info> &frames_table(const frame_writer &w);

// Recently decompressed frames of one archive, shared by the threads that
// read it. Use one cache per archive: frames are known by their number.
struct frame_cache {
	explicit frame_cache(size_t frames = 4) : capacity(frames) {}

	struct entry {
		size_t frame = 0;
		uint64_t used = 0;
		std::shared_ptr<const std::vector<char>> data;
	};
	std::mutex lock;
	size_t capacity;  // 0 keeps nothing
	size_t bound = 0; // bytes of frames kept at most; 0: no bound but the count
	size_t bytes = 0; // of the frames kept
	uint64_t clock = 0;
	std::vector<entry> entries;
};

// Fills buf with the uncompressed bytes [offset, offset + len) of the
// stream in fd, which table describes, decompressing only the frames that
// hold them. The count (short only at the end of the stream), or -1 with
// the fault in err (of no file: the caller knows it); a frame that fails its checks (zstd's errors,
// its checksum, a size other than the table's) is never returned.
ssize_t frames_read(int fd, const std::vector<frame_info> &table, uint64_t offset, void *buf,
                    size_t len, frame_cache &cache, fault &err);

// Reads len bytes at offset of a file into buf, as pread does: the count,
// short only at the end of the file, or -1 with errno set. The readers take
// one, for a stream that is not one file (an archive cut into pieces, read
// through archive_source).
typedef ssize_t (*frame_pread)(void *ctx, void *buf, size_t len, uint64_t offset);

// frames_read and frames_scan over whatever `read` reads; the calls on an fd
// are these with frames_fd_pread.
ssize_t frames_read(frame_pread read, void *ctx, const std::vector<frame_info> &table,
                    uint64_t offset, void *buf, size_t len, frame_cache &cache, fault &err);
bool frames_scan(frame_pread read, void *ctx, std::vector<frame_info> &table, fault &err);

// pread on the fd that ctx points to (an int), read whole where it can be.
ssize_t frames_fd_pread(void *ctx, void *buf, size_t len, uint64_t offset);

// One frame of the table, frame i, checked: whether its sizes are ones a
// frame may have (err says why not); and its packed bytes (f.packed_size of
// them) decompressed into data, checked against the table as frames_read
// checks it. For a reader that reads the packed bytes itself.
bool frame_fits(const frame_info &f, size_t i, fault &err);
bool frame_decode(ZSTD_DCtx *dctx, const frame_info &f, size_t i, const char *packed,
                  std::vector<char> &data, fault &err);

// Rebuilds the table of the stream in fd from its frame and block headers,
// reading one frame at a time. False, with the fault in err, when the file is not a
// whole stream of frames that record their sizes. The frames' data is not
// checked here: frames_read does that.
bool frames_scan(int fd, std::vector<frame_info> &table, fault &err);

#endif

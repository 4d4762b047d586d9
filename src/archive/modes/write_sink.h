// Where the writer's blocks go: libarchive's output, or the zstd frame
// writer's frames, into the archive's pending file or its pieces, each
// hashed as it goes.
#ifndef LOTSPLIT_ARCHIVE_WRITE_SINK_H
#define LOTSPLIT_ARCHIVE_WRITE_SINK_H

#include "options.h"
#include "pieces.h"
#include "set_form.h"
#include "zstd_frames.h"

#include <archive.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <vector>

// With cores to spare, the blocks are written and hashed on a thread of
// their own, a few blocks behind the one that makes them.
struct sink_thread {
	std::mutex lock;
	std::condition_variable ready, room;
	std::deque<std::vector<char>> queue;
	std::vector<std::vector<char>> spare;
	bool closing = false;
	pthread_t id{};
	bool started = false;

	sink_thread() = default;
	sink_thread(const sink_thread &) = delete;
	sink_thread &operator=(const sink_thread &) = delete;
	~sink_thread();
};

// Where libarchive's blocks go: the pending file, or the pieces, each
// hashed.
struct sink {
	piece_writer w;
	bool discard = false;            // a failed archive: its trailer goes nowhere
	std::atomic<bool> failed{false}; // the writer failed (and said why)
	sink_thread thread;
};

// The sink's thread started, and ended once its queue is written.
void sink_start(sink &s);
void sink_finish(sink_thread &t);

// libarchive's write callback into a sink (its data).
la_ssize_t sink_write(struct archive *, void *data, const void *buf, size_t len);

// zstd in frames: libarchive writes the plain stream into framed_write, and
// the frame writer hands its frames to frame_sink_take (ctx the sink).
bool framed(const set_form &form);
struct framed_out {
	sink *out = nullptr;
	frame_writer frames;
};
la_ssize_t framed_write(struct archive *, void *data, const void *buf, size_t len);
bool frame_sink_take(void *ctx, const void *data, size_t len);

#endif

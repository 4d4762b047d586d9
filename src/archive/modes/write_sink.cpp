// Where an archive's bytes go: the pieces' writer, on a thread of its own
// with cores to spare, or through the zstd frame writer.
#include "write_sink.h"

#include "filters.h"

#include <cerrno>

static const size_t QUEUED_BLOCKS = 8;

static bool sink_put(sink &s, const void *buf, size_t len)
{
	if (!pieces_write(s.w, buf, len)) {
		s.failed = true;
		return false;
	}
	return true;
}

static void *sink_loop(void *arg)
{
	sink &s = *static_cast<sink *>(arg);
	sink_thread &t = s.thread;
	std::unique_lock<std::mutex> hold(t.lock);
	for (;;) {
		t.ready.wait(hold, [&] { return !t.queue.empty() || t.closing; });
		if (t.queue.empty())
			return nullptr;
		std::vector<char> block = std::move(t.queue.front());
		t.queue.pop_front();
		hold.unlock();
		if (!s.failed)
			sink_put(s, block.data(), block.size());
		hold.lock();
		t.spare.push_back(std::move(block));
		t.room.notify_one();
	}
}

// Starts the sink's thread; where it cannot start, the blocks are written
// as they come.
void sink_start(sink &s)
{
	s.thread.started = pthread_create(&s.thread.id, nullptr, sink_loop, &s) == 0;
}

// Waits until every block is written and hashed.
void sink_finish(sink_thread &t)
{
	if (!t.started)
		return;
	{
		std::lock_guard<std::mutex> hold(t.lock);
		t.closing = true;
	}
	t.ready.notify_one();
	pthread_join(t.id, nullptr);
	t.started = false;
}

sink_thread::~sink_thread()
{
	sink_finish(*this);
}

// Takes one block of the archive's final stream: written here, or queued
// for the sink's thread.
bool sink_take(sink &s, const void *buf, size_t len)
{
	sink_thread &t = s.thread;
	if (!t.started)
		return sink_put(s, buf, len);
	std::unique_lock<std::mutex> hold(t.lock);
	t.room.wait(hold, [&] { return t.queue.size() < QUEUED_BLOCKS; });
	if (s.failed)
		return false;
	std::vector<char> block;
	if (!t.spare.empty()) {
		block = std::move(t.spare.back());
		t.spare.pop_back();
	}
	const char *p = static_cast<const char *>(buf);
	block.assign(p, p + len);
	t.queue.push_back(std::move(block));
	hold.unlock();
	t.ready.notify_one();
	return true;
}

la_ssize_t sink_write(struct archive *, void *data, const void *buf, size_t len)
{
	sink &s = *static_cast<sink *>(data);
	if (s.discard)
		return static_cast<la_ssize_t>(len);
	return sink_take(s, buf, len) ? static_cast<la_ssize_t>(len) : -1;
}

// The frame writer's compressed frames, in order, on the writing thread.
bool frame_sink_take(void *ctx, const void *data, size_t len)
{
	sink &s = *static_cast<sink *>(ctx);
	if (!sink_take(s, data, len)) {
		errno = EIO; // said by the piece writer already
		return false;
	}
	return true;
}

// zstd is written as independent frames of a few MiB (zstd_frames.h), which
// libarchive's filter cannot cut: libarchive writes the archive's plain
// stream, and the frame writer compresses it, in frames of its default size
// (which --plan counts on too).

bool framed(const set_form &form)
{
	return filter_of(form.compress).frames;
}

la_ssize_t framed_write(struct archive *, void *data, const void *buf, size_t len)
{
	framed_out &f = *static_cast<framed_out *>(data);
	if (f.out->discard)
		return static_cast<la_ssize_t>(len);
	return frames_add(f.frames, buf, len) ? static_cast<la_ssize_t>(len) : -1;
}

// The framed zstd writer, its reader and the scan that rebuilds a table.
//
// The writer keeps a ring of slots, two per worker: the caller fills the slot
// of the next frame, the workers compress the frames handed to them in any
// order, and the caller hands them to the sink in their order, waiting for a
// slot's old frame to be gone before filling it again. So memory stays at
// the ring, and the sink is only ever called on the caller's thread.
#include "zstd_frames.h"

#include "fd.h"
#include "test_hooks.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <pthread.h>
#include <zstd.h>

namespace
{
struct cctx_free {
	void operator()(ZSTD_CCtx *c) const
	{
		ZSTD_freeCCtx(c);
	}
};
struct dctx_free {
	void operator()(ZSTD_DCtx *d) const
	{
		ZSTD_freeDCtx(d);
	}
};
using cctx_ptr = std::unique_ptr<ZSTD_CCtx, cctx_free>;
using dctx_ptr = std::unique_ptr<ZSTD_DCtx, dctx_free>;

// One frame on its way: filled by the caller, compressed by a worker, and
// handed to the sink by the caller again.
struct frame_slot {
	std::vector<char> in;
	std::vector<char> out; // room for the worst case, so compression cannot run out
	size_t out_len = 0;
	size_t zstd_error = 0; // libzstd's code when compressing failed
	bool done = false;     // under the pool's lock
};

struct worker_arg {
	frame_pool *pool = nullptr;
	ZSTD_CCtx *cctx = nullptr;
};
} // namespace

struct frame_pool {
	std::mutex lock;
	std::condition_variable queued; // workers wait for a frame
	std::condition_variable ready;  // the caller waits for a compressed one
	std::vector<frame_slot> slots;
	std::vector<cctx_ptr> cctxs; // one per worker; the caller's own when there are none
	std::vector<worker_arg> args;
	std::vector<pthread_t> workers;
	// Frame numbers, each counting up: handed over to be compressed (and so
	// the number of the frame being filled), taken by a worker, handed to
	// the sink. The first two are under the lock.
	uint64_t submitted = 0;
	uint64_t claimed = 0;
	uint64_t flushed = 0;
	bool filling = false; // the slot of frame `submitted` is the caller's
	bool stop = false;

	~frame_pool()
	{
		{
			std::lock_guard<std::mutex> hold(lock);
			stop = true;
		}
		queued.notify_all();
		for (pthread_t t : workers)
			pthread_join(t, nullptr);
	}
	frame_slot &slot(uint64_t frame)
	{
		return slots[frame % slots.size()];
	}
};

frame_writer::frame_writer() = default;
frame_writer::~frame_writer() = default;

static void compress_slot(frame_slot &s, ZSTD_CCtx *cctx)
{
	size_t r = ZSTD_compress2(cctx, s.out.data(), s.out.size(), s.in.data(), s.in.size());
	s.zstd_error = ZSTD_isError(r) ? r : 0;
	s.out_len = ZSTD_isError(r) ? 0 : r;
}

static void *compress_thread(void *arg)
{
	worker_arg &a = *static_cast<worker_arg *>(arg);
	frame_pool &p = *a.pool;
	std::unique_lock<std::mutex> hold(p.lock);
	for (;;) {
		p.queued.wait(hold, [&] { return p.stop || p.claimed < p.submitted; });
		if (p.stop)
			return nullptr;
		frame_slot &s = p.slot(p.claimed++);
		hold.unlock();
		compress_slot(s, a.cctx);
		hold.lock();
		s.done = true;
		p.ready.notify_all();
	}
}

static bool fail(frame_writer &w, std::string message, int error = 0)
{
	w.failed = true;
	w.err = std::move(message);
	w.error = error;
	return false;
}

// Hands one compressed frame to the sink and enters it in the table.
static bool hand_over(frame_writer &w, const frame_slot &s)
{
	if (s.zstd_error)
		return fail(w, std::string("cannot compress: ") + ZSTD_getErrorName(s.zstd_error));
	errno = 0;
	if (!w.sink(w.ctx, s.out.data(), s.out_len)) {
		int e = errno ? errno : EIO;
		return fail(w, std::string("cannot write the compressed stream: ") + strerror(e),
		            e);
	}
	frame_info f;
	if (!w.table.empty())
		f.offset = w.table.back().offset + w.table.back().size;
	f.size = s.in.size();
	f.packed_offset = w.written;
	f.packed_size = s.out_len;
	w.table.push_back(f);
	w.written += s.out_len;
	test_stop_at("frame", std::to_string(w.table.size()));
	return true;
}

// Hands the compressed frames to the sink in order until `until` of them
// have gone; without wait, stops at the first one not compressed yet.
static bool flush(frame_writer &w, uint64_t until, bool wait)
{
	frame_pool &p = *w.pool;
	while (p.flushed < until) {
		frame_slot &s = p.slot(p.flushed);
		{
			std::unique_lock<std::mutex> hold(p.lock);
			if (!s.done && !wait)
				return true;
			p.ready.wait(hold, [&] { return s.done; });
		}
		if (!hand_over(w, s))
			return false;
		p.flushed++;
	}
	return true;
}

// Gives the caller the slot of the next frame, once the frame that last
// used it has reached the sink.
static bool take_slot(frame_writer &w)
{
	frame_pool &p = *w.pool;
	if (p.submitted >= p.slots.size() && !flush(w, p.submitted - p.slots.size() + 1, true))
		return false;
	frame_slot &s = p.slot(p.submitted);
	s.in.clear();
	s.in.reserve(w.options.frame_size);
	s.done = false; // no worker holds it: its frame is flushed
	p.filling = true;
	return true;
}

// Hands the filled slot to the workers (or compresses it here when there
// are none) and passes on whatever is ready.
static bool submit(frame_writer &w)
{
	frame_pool &p = *w.pool;
	frame_slot &s = p.slot(p.submitted);
	size_t bound = ZSTD_compressBound(s.in.size());
	if (s.out.size() < bound)
		s.out.resize(bound);
	p.filling = false;
	if (p.workers.empty()) {
		compress_slot(s, p.cctxs.front().get());
		std::lock_guard<std::mutex> hold(p.lock);
		s.done = true;
		p.submitted++;
	} else {
		{
			std::lock_guard<std::mutex> hold(p.lock);
			p.submitted++;
		}
		p.queued.notify_one();
	}
	return flush(w, p.submitted, false);
}

static bool usable(frame_writer &w)
{
	if (w.failed)
		return false;
	if (w.finished)
		return fail(w, "the compressed stream is already finished");
	if (!w.pool)
		return fail(w, "the compressed stream was not started");
	return true;
}

static bool set_parameters(ZSTD_CCtx *c, const frame_options &o, std::string &err)
{
	const std::pair<ZSTD_cParameter, int> params[] = {
	    {ZSTD_c_compressionLevel, o.level},
	    {ZSTD_c_checksumFlag, 1},
	    {ZSTD_c_contentSizeFlag, 1},
	};
	for (const auto &p : params) {
		size_t r = ZSTD_CCtx_setParameter(c, p.first, p.second);
		if (ZSTD_isError(r)) {
			err = std::string("cannot set the compression parameters: ") +
			      ZSTD_getErrorName(r);
			return false;
		}
	}
	return true;
}

bool frames_start(frame_writer &w, const frame_options &options, frame_sink sink, void *ctx)
{
	w.pool.reset();
	w.err.clear();
	w.error = 0;
	w.options = options;
	w.sink = sink;
	w.ctx = ctx;
	w.table.clear();
	w.taken = 0;
	w.written = 0;
	w.failed = false;
	w.finished = false;
	if (!sink)
		return fail(w, "no sink for the compressed stream");
	if (options.threads < 1)
		return fail(w, "the compression needs at least one thread");
	if (options.frame_size < 1 || options.frame_size > frames_max_size)
		return fail(w, "the frame size must be between 1 byte and " +
		                   std::to_string(frames_max_size >> 20) + " MiB, not " +
		                   std::to_string(options.frame_size));
	if (options.level < ZSTD_minCLevel() || options.level > ZSTD_maxCLevel())
		return fail(w, "the compression level must be between " +
		                   std::to_string(ZSTD_minCLevel()) + " and " +
		                   std::to_string(ZSTD_maxCLevel()) + ", not " +
		                   std::to_string(options.level));

	auto p = std::make_unique<frame_pool>();
	unsigned workers = options.threads > 1 ? options.threads : 0;
	// Two slots a worker: one compressing, one filling or waiting its turn.
	p->slots.resize(workers ? size_t(2) * workers : 1);
	for (unsigned i = 0; i < std::max(workers, 1u); i++) {
		cctx_ptr c(ZSTD_createCCtx());
		if (!c)
			return fail(w, "out of memory for a compression context", ENOMEM);
		std::string err;
		if (!set_parameters(c.get(), options, err))
			return fail(w, err);
		p->cctxs.push_back(std::move(c));
	}
	p->args.resize(workers);
	p->workers.reserve(workers);
	for (unsigned i = 0; i < workers; i++)
		p->args[i] = worker_arg{p.get(), p->cctxs[i].get()};
	// The writer owns the pool before any thread starts, so that a failure
	// part way joins those already running.
	w.pool = std::move(p);
	for (unsigned i = 0; i < workers; i++) {
		pthread_t t;
		int e = pthread_create(&t, nullptr, compress_thread, &w.pool->args[i]);
		if (e) {
			w.pool.reset();
			return fail(w,
			            "cannot start compression thread " + std::to_string(i + 1) +
			                " of " + std::to_string(workers) + ": " + strerror(e),
			            e);
		}
		w.pool->workers.push_back(t);
	}
	return true;
}

bool frames_add(frame_writer &w, const void *data, size_t len)
{
	if (!usable(w))
		return false;
	frame_pool &p = *w.pool;
	const char *from = static_cast<const char *>(data);
	while (len > 0) {
		if (!p.filling && !take_slot(w))
			return false;
		frame_slot &s = p.slot(p.submitted);
		size_t n = std::min(len, w.options.frame_size - s.in.size());
		s.in.insert(s.in.end(), from, from + n);
		from += n;
		len -= n;
		w.taken += n;
		if (s.in.size() == w.options.frame_size && !submit(w))
			return false;
	}
	return true;
}

bool frames_finish(frame_writer &w)
{
	if (!usable(w))
		return false;
	frame_pool &p = *w.pool;
	if (p.filling || p.submitted == 0) {
		if (!p.filling && !take_slot(w))
			return false;
		if (!submit(w))
			return false;
	}
	if (!flush(w, p.submitted, true))
		return false;
	w.pool.reset();
	w.finished = true;
	return true;
}

const std::vector<frame_info> &frames_table(const frame_writer &w)
{
	return w.table;
}

// The reader.

static std::shared_ptr<const std::vector<char>> cache_find(frame_cache &c, size_t frame)
{
	std::lock_guard<std::mutex> hold(c.lock);
	for (auto &e : c.entries) {
		if (e.frame == frame) {
			e.used = ++c.clock;
			return e.data;
		}
	}
	return nullptr;
}

static void cache_put(frame_cache &c, size_t frame, std::shared_ptr<const std::vector<char>> data)
{
	std::vector<std::shared_ptr<const std::vector<char>>> dropped; // freed after the lock
	std::lock_guard<std::mutex> hold(c.lock);
	if (c.capacity == 0 || (c.bound && data->size() > c.bound))
		return;
	for (auto &e : c.entries) {
		// Another thread may have decompressed it meanwhile.
		if (e.frame == frame) {
			e.used = ++c.clock;
			return;
		}
	}
	// The oldest go until it fits, by count and by bytes.
	while (!c.entries.empty() &&
	       (c.entries.size() >= c.capacity || (c.bound && c.bytes + data->size() > c.bound))) {
		auto oldest =
		    std::min_element(c.entries.begin(), c.entries.end(),
		                     [](const frame_cache::entry &a, const frame_cache::entry &b) {
			                     return a.used < b.used;
		                     });
		c.bytes -= oldest->data->size();
		dropped.push_back(std::move(oldest->data));
		c.entries.erase(oldest);
	}
	c.bytes += data->size();
	c.entries.push_back(frame_cache::entry{frame, ++c.clock, std::move(data)});
}

static std::string frame_place(size_t i, const frame_info &f)
{
	return "frame " + std::to_string(i) + " (bytes " + std::to_string(f.packed_offset) +
	       " to " + std::to_string(f.packed_offset + f.packed_size) + " of the file)";
}

static ssize_t pread_at(int fd, void *buf, size_t len, uint64_t offset)
{
	if (offset > uint64_t(INT64_MAX)) {
		errno = EINVAL;
		return -1;
	}
	return pread_full(fd, buf, len, off_t(offset));
}

ssize_t frames_fd_pread(void *ctx, void *buf, size_t len, uint64_t offset)
{
	return pread_at(*static_cast<const int *>(ctx), buf, len, offset);
}

bool frame_fits(const frame_info &f, size_t i, fault &err)
{
	if (f.size > frames_max_size || f.packed_size > ZSTD_compressBound(f.size) ||
	    f.packed_offset > uint64_t(INT64_MAX) - f.packed_size) {
		err = fault_of("", "the table is damaged: " + frame_place(i, f) +
		                       " is larger than a frame may be");
		return false;
	}
	return true;
}

bool frame_decode(ZSTD_DCtx *dctx, const frame_info &f, size_t i, const char *packed,
                  std::vector<char> &data, fault &err)
{
	std::string damaged = frame_place(i, f) + " is damaged: ";
	unsigned long long content = ZSTD_getFrameContentSize(packed, f.packed_size);
	if (content == ZSTD_CONTENTSIZE_ERROR) {
		err = fault_of("", damaged + "it does not start with a valid zstd frame header");
		return false;
	}
	if (content != f.size) {
		err = fault_of("", damaged + (content == ZSTD_CONTENTSIZE_UNKNOWN
		                                  ? std::string("it does not record its size")
		                                  : "it holds " + std::to_string(content) +
		                                        " bytes, not " + std::to_string(f.size)));
		return false;
	}
	// The frame must end where the table says: zstd would go on to the
	// next one, and a checksum cut off by a damaged header goes unchecked.
	size_t end = ZSTD_findFrameCompressedSize(packed, f.packed_size);
	if (ZSTD_isError(end)) {
		err = fault_of("", damaged + ZSTD_getErrorName(end));
		return false;
	}
	if (end != f.packed_size) {
		err = fault_of("", damaged + "it ends after " + std::to_string(end) +
		                       " bytes, not " + std::to_string(f.packed_size));
		return false;
	}
	data.resize(f.size);
	size_t got = ZSTD_decompressDCtx(dctx, data.data(), data.size(), packed, f.packed_size);
	if (ZSTD_isError(got)) {
		err = fault_of("", damaged + ZSTD_getErrorName(got));
		return false;
	}
	if (got != f.size) {
		err = fault_of("", damaged + "it gives " + std::to_string(got) + " bytes, not " +
		                       std::to_string(f.size));
		return false;
	}
	return true;
}

// Reads frame i and decompresses it, checking it against the table.
static std::shared_ptr<const std::vector<char>>
load_frame(frame_pread read, void *ctx, const frame_info &f, size_t i, dctx_ptr &dctx, fault &err)
{
	if (!frame_fits(f, i, err))
		return nullptr;
	std::vector<char> packed(f.packed_size);
	ssize_t n = read(ctx, packed.data(), packed.size(), f.packed_offset);
	if (n < 0) {
		err = fault_errno(errno, "", "cannot read " + frame_place(i, f));
		return nullptr;
	}
	if (size_t(n) < packed.size()) {
		err = fault_of("", "the file ends inside " + frame_place(i, f));
		return nullptr;
	}
	if (!dctx) {
		dctx.reset(ZSTD_createDCtx());
		if (!dctx) {
			err = fault_of("", "out of memory for a decompression context");
			return nullptr;
		}
	}
	auto data = std::make_shared<std::vector<char>>();
	if (!frame_decode(dctx.get(), f, i, packed.data(), *data, err))
		return nullptr;
	return data;
}

ssize_t frames_read(int fd, const std::vector<frame_info> &table, uint64_t offset, void *buf,
                    size_t len, frame_cache &cache, fault &err)
{
	return frames_read(frames_fd_pread, &fd, table, offset, buf, len, cache, err);
}

ssize_t frames_read(frame_pread read, void *ctx, const std::vector<frame_info> &table,
                    uint64_t offset, void *buf, size_t len, frame_cache &cache, fault &err)
{
	len = std::min(len, size_t(SSIZE_MAX));
	// The first frame that ends after offset.
	size_t i = std::upper_bound(
	               table.begin(), table.end(), offset,
	               [](uint64_t off, const frame_info &f) { return off < f.offset + f.size; }) -
	           table.begin();
	char *out = static_cast<char *>(buf);
	size_t done = 0;
	uint64_t pos = offset;
	dctx_ptr dctx;
	for (; done < len && i < table.size(); i++) {
		const frame_info &f = table[i];
		if (f.offset > pos || (done > 0 && f.offset != pos)) {
			err = fault_of("", "the table is damaged: it has no frame for byte " +
			                       std::to_string(pos) + " of the stream");
			return -1;
		}
		if (f.size == 0)
			continue;
		std::shared_ptr<const std::vector<char>> data = cache_find(cache, i);
		if (!data) {
			data = load_frame(read, ctx, f, i, dctx, err);
			if (!data)
				return -1;
			cache_put(cache, i, data);
		}
		size_t from = size_t(pos - f.offset);
		size_t n = std::min(len - done, data->size() - from);
		memcpy(out + done, data->data() + from, n);
		done += n;
		pos += n;
	}
	return ssize_t(done);
}

namespace
{
// Bytes [pos, pos + data.size()) of a file, kept so that what was read
// past one frame serves the next.
struct read_window {
	uint64_t pos = 0;
	std::vector<char> data;
};
} // namespace

// Makes the window start at pos and hold want bytes, fewer at the end of
// the file.
static bool window_fill(frame_pread read, void *ctx, read_window &w, uint64_t pos, size_t want,
                        fault &err)
{
	if (pos >= w.pos && pos - w.pos <= w.data.size()) {
		w.data.erase(w.data.begin(), w.data.begin() + ptrdiff_t(pos - w.pos));
	} else {
		w.data.clear();
	}
	w.pos = pos;
	size_t have = w.data.size();
	if (have >= want)
		return true;
	// A little more than asked, so that the headers of a frame's blocks
	// come a read at a time.
	w.data.resize(std::max(want, size_t(64) << 10));
	ssize_t n = read(ctx, w.data.data() + have, want - have, pos + have);
	if (n < 0) {
		err = fault_errno(
		    errno, "", "cannot read byte " + std::to_string(pos + have) + " of the file");
		return false;
	}
	w.data.resize(have + size_t(n));
	return true;
}

// The longest frame header the format has: magic, descriptor, window,
// dictionary and content size (zstd.h names it only for static linking).
constexpr size_t frame_header_max = 4 + 1 + 1 + 4 + 8;

// The stored size of the frame at pos, from its header and its blocks'
// headers (RFC 8878), so that a frame is never read whole to be measured;
// what is wrong with it in `why`. False when the file cannot be read.
static bool frame_extent(frame_pread read, void *ctx, read_window &w, uint64_t pos, size_t content,
                         size_t &packed, std::string &why, fault &err)
{
	if (!window_fill(read, ctx, w, pos, frame_header_max, err))
		return false;
	if (w.data.size() < 5) {
		why = "its header is cut short";
		return true;
	}
	const unsigned char descriptor = static_cast<unsigned char>(w.data[4]);
	const bool single = descriptor & 0x20, checksum = descriptor & 0x04;
	const size_t dictionary[] = {0, 1, 2, 4};
	const size_t sized[] = {size_t(single ? 1 : 0), 2, 4, 8};
	uint64_t at =
	    pos + 5 + (single ? 0 : 1) + dictionary[descriptor & 3] + sized[descriptor >> 6];
	const uint64_t bound = ZSTD_compressBound(content);
	for (bool last = false; !last;) {
		if (!window_fill(read, ctx, w, at, 3, err))
			return false;
		if (w.data.size() < 3) {
			why = "a block's header is cut short";
			return true;
		}
		const unsigned char *b = reinterpret_cast<const unsigned char *>(w.data.data());
		uint32_t header = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
		last = header & 1;
		unsigned type = (header >> 1) & 3;
		if (type == 3) {
			why = "a block of the reserved type";
			return true;
		}
		at += 3 + (type == 1 ? 1 : header >> 3); // an RLE block stores one byte
		if (at - pos > bound) {
			why = "it is longer than its size allows";
			return true;
		}
	}
	if (checksum)
		at += 4;
	// Its last byte is in the file.
	if (!window_fill(read, ctx, w, at - 1, 1, err))
		return false;
	if (w.data.empty()) {
		why = "it is cut short";
		return true;
	}
	packed = size_t(at - pos);
	return true;
}

bool frames_scan(int fd, std::vector<frame_info> &table, fault &err)
{
	return frames_scan(frames_fd_pread, &fd, table, err);
}

bool frames_scan(frame_pread read, void *ctx, std::vector<frame_info> &table, fault &err)
{
	table.clear();
	read_window win;
	uint64_t pos = 0;
	uint64_t offset = 0;
	for (;;) {
		if (!window_fill(read, ctx, win, pos, frame_header_max, err))
			return false;
		if (win.data.empty())
			break;
		std::string at = "at byte " + std::to_string(pos) + " of the file";
		unsigned long long content =
		    ZSTD_getFrameContentSize(win.data.data(), win.data.size());
		if (content == ZSTD_CONTENTSIZE_ERROR) {
			err = fault_of("", "no zstd frame header " + at);
			return false;
		}
		if (content == ZSTD_CONTENTSIZE_UNKNOWN) {
			err = fault_of("", "the frame " + at + " does not record its size");
			return false;
		}
		if (content > frames_max_size) {
			err =
			    fault_of("", "the frame " + at + " claims " + std::to_string(content) +
			                     " bytes, more than a frame may hold");
			return false;
		}
		size_t packed = 0;
		std::string why;
		if (!frame_extent(read, ctx, win, pos, size_t(content), packed, why, err))
			return false;
		if (!why.empty()) {
			err = fault_of("", "the frame " + at + " is damaged or cut short: " + why);
			return false;
		}
		frame_info f;
		f.offset = offset;
		f.size = content;
		f.packed_offset = pos;
		f.packed_size = packed;
		table.push_back(f);
		offset += content;
		pos += packed;
	}
	if (table.empty()) {
		err = fault_of("", "the file is empty, and so holds no zstd stream");
		return false;
	}
	return true;
}

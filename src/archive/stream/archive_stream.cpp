// An archive's cpio or tar bytes, at any offset or from the start.
//
// Frames read whole are decompressed ahead: the threads take the frames in
// order, each reading its frame's stored bytes and decompressing them into
// its slot of a ring of twice as many frames as threads; libarchive's
// callback takes the slots in order and hashes each frame's stored bytes as
// it does, so that each file is hashed in order. So memory stays at the
// ring, whatever the archive's size.
#include "archive_stream.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>

namespace
{

// frames_read's reads, from the source.
struct source_read {
	const archive_source *src;
	fault err;
};

ssize_t source_frames_pread(void *ctx, void *buf, size_t len, uint64_t offset)
{
	source_read &r = *static_cast<source_read *>(ctx);
	if (offset > uint64_t(INT64_MAX)) {
		errno = EINVAL;
		return -1;
	}
	ssize_t n = source_pread(*r.src, buf, len, int64_t(offset), r.err);
	if (n < 0)
		errno = EIO;
	return n;
}

struct dctx_free {
	void operator()(ZSTD_DCtx *d) const
	{
		ZSTD_freeDCtx(d);
	}
};
using dctx_ptr = std::unique_ptr<ZSTD_DCtx, dctx_free>;

} // namespace

void stream_plain(archive_stream &st, const archive_source &src)
{
	st = archive_stream();
	st.src = &src;
	st.access = STREAM_PLAIN;
	st.size = src.size;
}

void stream_sequential(archive_stream &st, const archive_source &src)
{
	st = archive_stream();
	st.src = &src;
	st.access = STREAM_SEQUENTIAL;
}

bool stream_frames(archive_stream &st, const archive_source &src, std::vector<frame_info> table,
                   fault &why)
{
	why = fault();
	stream_sequential(st, src);
	if (table.empty()) {
		source_read r{&src, {}};
		fault err;
		if (!frames_scan(source_frames_pread, &r, table, err)) {
			// A read's fault names its file; the scan's is the archive's.
			why = faulty(r.err) ? r.err : fault_within(err, src.archive);
			return false;
		}
	}
	const frame_info &last = table.back();
	if (last.packed_offset + last.packed_size > uint64_t(src.size) ||
	    last.offset + last.size > uint64_t(INT64_MAX)) {
		why = fault_of(src.archive, "its zstd frames pass its end");
		return false;
	}
	st.access = STREAM_FRAMES;
	st.size = int64_t(last.offset + last.size);
	st.table = std::move(table);
	st.cache = std::make_unique<frame_cache>(4);
	return true;
}

void stream_whole(archive_stream &st, const archive_source &src, std::vector<frame_info> table)
{
	fault why;
	if (table.empty() ||
	    table.back().packed_offset + table.back().packed_size != uint64_t(src.size) ||
	    !stream_frames(st, src, std::move(table), why))
		stream_sequential(st, src);
}

ssize_t read_at(archive_stream &st, int64_t offset, void *buf, size_t len, fault &err)
{
	if (st.access == STREAM_SEQUENTIAL) {
		err = fault_of("", "it can be read only from its start");
		return -1;
	}
	if (offset < 0) {
		err = fault_errno(EINVAL);
		return -1;
	}
	if (offset >= st.size)
		return 0;
	if (int64_t(len) > st.size - offset)
		len = size_t(st.size - offset);
	if (st.access == STREAM_PLAIN)
		return source_pread(*st.src, buf, len, offset, err);
	source_read r{st.src, {}};
	ssize_t n = frames_read(source_frames_pread, &r, st.table, uint64_t(offset), buf, len,
	                        *st.cache, err);
	if (n < 0 && faulty(r.err))
		err = r.err;
	return n;
}

// --- A range ------------------------------------------------------------------

static la_ssize_t range_read(struct archive *a, void *ctx, const void **block)
{
	range_feed &f = *static_cast<range_feed *>(ctx);
	*block = f.buf.data();
	if (f.at >= f.end)
		return 0;
	size_t ask = size_t(std::min<int64_t>(f.end - f.at, int64_t(f.buf.size())));
	ssize_t n = read_at(*f.st, f.at, f.buf.data(), ask, f.err);
	if (n < 0) {
		archive_set_error(a, EIO, "%s", fault_words(f.err).c_str());
		return -1;
	}
	f.at += n;
	return n;
}

archive_reader range_reader(range_feed &f, archive_stream &st, int64_t from, int64_t to, fault &why)
{
	f.st = &st;
	f.at = from;
	f.end = to;
	f.err = fault();
	return open_archive_reader(&f, range_read, st.src->archive, why);
}

// --- The whole stream ---------------------------------------------------------

struct frame_ahead {
	std::mutex lock;
	std::condition_variable room;  // the threads wait for a free slot
	std::condition_variable ready; // libarchive's callback waits for a frame
	archive_stream *st = nullptr;
	source_cursor *cursor = nullptr;
	struct slot {
		bool fetched = false; // its stored bytes read
		bool fetch_failed = false;
		bool ready = false;       // decompressed (or failed)
		bool hashed = false;      // its stored bytes hashed
		bool hash_failed = false; // ready and hashed: libarchive's to take
		std::vector<char> packed, data;
		fault err; // none unless it failed
	};
	std::vector<slot> slots;
	size_t next_read = 0; // the next frame to read, under the lock
	size_t next_out = 0;  // the next frame libarchive takes
	size_t next_hash = 0; // the next frame to hash, under the lock
	bool hashing = false; // a thread hashes the frames that are read
	bool stop = false;
	std::vector<pthread_t> threads;
	std::vector<char> packed, out; // the caller's, without threads
	dctx_ptr dctx;                 // the caller's

	~frame_ahead()
	{
		{
			std::lock_guard<std::mutex> hold(lock);
			stop = true;
		}
		room.notify_all();
		for (pthread_t t : threads)
			pthread_join(t, nullptr);
	}
};

whole_feed::whole_feed() = default;
whole_feed::~whole_feed() = default;

namespace
{

// Frame i's stored bytes.
bool read_packed(const archive_stream &st, size_t i, std::vector<char> &packed, fault &err)
{
	const frame_info &f = st.table[i];
	if (!frame_fits(f, i, err))
		return false;
	packed.resize(size_t(f.packed_size));
	ssize_t n =
	    source_pread(*st.src, packed.data(), packed.size(), int64_t(f.packed_offset), err);
	if (n < 0)
		return false;
	if (size_t(n) < packed.size()) {
		err = fault_of("", "the file ends inside frame " + std::to_string(i));
		return false;
	}
	return true;
}

bool decode(dctx_ptr &dctx, const frame_info &f, size_t i, const std::vector<char> &packed,
            std::vector<char> &out, fault &err)
{
	if (!dctx) {
		dctx.reset(ZSTD_createDCtx());
		if (!dctx) {
			err = fault_of("", "out of memory for a decompression context");
			return false;
		}
	}
	return frame_decode(dctx.get(), f, i, packed.data(), out, err);
}

// The frames read from the next to hash on, hashed in order by one thread
// at a time, while their own threads decompress them: so the hashing is
// never the work of libarchive's thread, which has the entries to read, and
// it does not wait for a frame's decompression. Called with the lock held.
void hash_fetched(frame_ahead &fa, std::unique_lock<std::mutex> &hold)
{
	if (fa.hashing)
		return;
	fa.hashing = true;
	for (;;) {
		frame_ahead::slot &h = fa.slots[fa.next_hash % fa.slots.size()];
		if (fa.next_hash >= fa.next_read || !h.fetched)
			break;
		// The stored bytes stay put until libarchive has taken the frame,
		// which waits for this; its thread only reads them too.
		const bool take = !h.fetch_failed;
		const std::vector<char> &packed = h.packed;
		hold.unlock();
		bool ok = !take || cursor_take(*fa.cursor, packed.data(), packed.size());
		hold.lock();
		h.hash_failed = !ok;
		h.hashed = true;
		fa.next_hash++;
		fa.ready.notify_all();
	}
	fa.hashing = false;
}

void *ahead_thread(void *arg)
{
	frame_ahead &fa = *static_cast<frame_ahead *>(arg);
	dctx_ptr dctx;
	std::unique_lock<std::mutex> hold(fa.lock);
	for (;;) {
		const size_t frames = fa.st->table.size();
		fa.room.wait(hold, [&] {
			return fa.stop || fa.next_read >= frames ||
			       fa.next_read < fa.next_out + fa.slots.size();
		});
		if (fa.stop || fa.next_read >= frames)
			return nullptr;
		size_t i = fa.next_read++;
		frame_ahead::slot &s = fa.slots[i % fa.slots.size()];
		// The slot is this thread's until it is ready.
		std::vector<char> packed = std::move(s.packed), data = std::move(s.data);
		hold.unlock();
		fault err;
		bool ok = read_packed(*fa.st, i, packed, err);
		hold.lock();
		s.packed = std::move(packed);
		s.fetched = true;
		s.fetch_failed = !ok;
		hash_fetched(fa, hold);
		const std::vector<char> &stored = s.packed;
		hold.unlock();
		ok = ok && decode(dctx, fa.st->table[i], i, stored, data, err);
		hold.lock();
		s.data = std::move(data);
		s.err = ok ? fault() : err;
		s.ready = true;
		fa.ready.notify_all();
	}
}

// The next frame that holds bytes, decompressed, in out, its stored bytes
// hashed in order; false at the end (no fault) or after a failure.
bool next_frame(whole_feed &w, std::vector<char> &out, fault &err)
{
	frame_ahead &fa = *w.ahead;
	const std::vector<frame_info> &table = fa.st->table;
	while (fa.next_out < table.size()) {
		size_t i = fa.next_out;
		bool ok;
		if (fa.threads.empty()) {
			ok = read_packed(*fa.st, i, fa.packed, err) &&
			     decode(fa.dctx, table[i], i, fa.packed, out, err);
			if (ok && !cursor_take(*fa.cursor, fa.packed.data(), fa.packed.size())) {
				err = fault_of("", "cannot hash");
				ok = false;
			}
		} else {
			std::unique_lock<std::mutex> hold(fa.lock);
			frame_ahead::slot &s = fa.slots[i % fa.slots.size()];
			fa.ready.wait(hold, [&] { return s.ready && s.hashed; });
			ok = !faulty(s.err) && !s.hash_failed;
			err = faulty(s.err)   ? s.err
			      : s.hash_failed ? fault_of("", "cannot hash")
			                      : fault();
			std::swap(out, s.data);
			s.fetched = s.fetch_failed = s.ready = s.hashed = s.hash_failed = false;
			if (ok)
				fa.next_out++;
			hold.unlock();
			fa.room.notify_all();
		}
		if (!ok)
			return false;
		if (fa.threads.empty())
			fa.next_out++;
		w.packed += int64_t(table[i].packed_size);
		if (!out.empty())
			return true;
	}
	err = fault();
	return false;
}

// Bytes read into the ring to the stored bytes' hasher, a file's digest
// ending where the next file's bytes begin; then the next buffer, which
// libarchive is done with (it keeps only the last) and so is the thread.
void hand_stored(whole_feed &w, const char *p, size_t n)
{
	static const std::vector<size_t> none, at_start = {0};
	if (n == 0)
		return;
	block_hash_add(w.stored, p, n, w.cursor.at != w.hashed_at ? at_start : none);
	w.hashed_at = w.cursor.at;
	w.turn = (w.turn + 1) % (block_hash_depth + 1);
}

la_ssize_t whole_read(struct archive *a, void *ctx, const void **block)
{
	whole_feed &w = *static_cast<whole_feed *>(ctx);
	fault err;
	if (w.ahead) {
		if (next_frame(w, w.buf, err)) {
			*block = w.buf.data();
			return la_ssize_t(w.buf.size());
		}
	} else {
		std::vector<char> &b = w.hash_off ? w.ring[w.turn] : w.buf;
		ssize_t n = cursor_read(w.cursor, b.data(), b.size(), err);
		if (n >= 0) {
			if (w.hash_off)
				hand_stored(w, b.data(), size_t(n));
			w.packed += n;
			*block = b.data();
			return n;
		}
	}
	if (!faulty(err))
		return 0;
	archive_set_error(a, EIO, "%s", fault_words(err).c_str());
	return -1;
}

} // namespace

archive_reader whole_reader(whole_feed &f, archive_stream &st, bool hash, unsigned threads,
                            fault &why)
{
	f.st = &st;
	f.packed = 0;
	f.ahead.reset();
	// Frames are hashed on the threads that read them ahead. A file of no
	// bytes (no digest from the thread) is hashed by the cursor.
	f.hash_off = hash && st.access != STREAM_FRAMES;
	for (size_t i = 0; i + 1 < st.src->starts.size(); i++)
		if (st.src->starts[i + 1] == st.src->starts[i])
			f.hash_off = false;
	if (!st.src->starts.empty() && st.src->starts.back() == st.src->size)
		f.hash_off = false;
	if (!cursor_begin(f.cursor, *st.src, hash && !f.hash_off)) {
		why = fault_of(st.src->archive, "cannot hash");
		return nullptr;
	}
	if (f.hash_off) {
		// Larger than buf: fewer handings to the thread.
		for (std::vector<char> &b : f.ring)
			b.resize(size_t(1) << 19);
		f.turn = 0;
		f.hashed_at = f.cursor.at;
		block_hash_begin(f.stored, INT64_MAX, true);
	}
	if (st.access == STREAM_FRAMES) {
		f.ahead = std::make_unique<frame_ahead>();
		frame_ahead &fa = *f.ahead;
		fa.st = &st;
		fa.cursor = &f.cursor;
		if (threads > st.table.size())
			threads = unsigned(st.table.size());
		fa.slots.resize(threads > 1 ? 2 * size_t(threads) : 1);
		for (unsigned t = 0; t < threads && threads > 1; t++) {
			pthread_t id;
			// Those that could be started do the work; none, the caller.
			if (pthread_create(&id, nullptr, ahead_thread, &fa) != 0)
				break;
			fa.threads.push_back(id);
		}
	}
	return open_archive_reader(&f, whole_read, st.src->archive, why);
}

archive_reader whole_bytes_reader(whole_feed &f, archive_stream &st, fault &why)
{
	f.st = &st;
	f.packed = 0;
	f.ahead.reset();
	if (!cursor_begin(f.cursor, *st.src, false)) {
		why = fault_of(st.src->archive, "cannot read");
		return nullptr;
	}
	return open_raw_reader(&f, whole_read, st.src->archive, why);
}

bool whole_finish(whole_feed &f, fault_list &faults)
{
	f.ahead.reset(); // its threads stopped: the cursor is the caller's again
	if (f.hash_off) {
		// The rest read and hashed as before, and each file's digest
		// found as the cursor finds them.
		f.hash_off = false;
		for (;;) {
			fault err;
			std::vector<char> &b = f.ring[f.turn];
			ssize_t n = cursor_read(f.cursor, b.data(), b.size(), err);
			// A read that fails is made again by cursor_finish, which
			// names it.
			if (n <= 0)
				break;
			hand_stored(f, b.data(), size_t(n));
		}
		std::vector<std::array<unsigned char, 32>> digests;
		block_hash_end(f.stored, digests);
		// Only the files read to their end have a digest found.
		digests.resize(std::min(digests.size(), f.cursor.at));
		static const char digits[] = "0123456789abcdef";
		for (const std::array<unsigned char, 32> &d : digests) {
			std::string hex;
			for (unsigned char c : d) {
				hex += digits[c >> 4];
				hex += digits[c & 15];
			}
			f.cursor.found.push_back(hex);
		}
	}
	return cursor_finish(f.cursor, faults);
}

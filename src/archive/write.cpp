// The writer: each list into its archive through libarchive, each archive's
// SHA-256 taken from the bytes as they go to disk, and the set around them:
// the plan first, the archives of an earlier run kept, the manifest after.
#include "write.h"

#include "archive_io.h"
#include "checksum.h"
#include "chunking.h"
#include "entries.h"
#include "format.h"
#include "json.h"
#include "links.h"
#include "manifest.h"
#include "media.h"
#include "owner_names.h"
#include "pax.h"
#include "pending.h"
#include "pieces.h"
#include "plan.h"
#include "pool.h"
#include "progress.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"
#include "set_lock.h"
#include "set_record.h"
#include "stage.h"
#include "test_hooks.h"
#include "zstd_frames.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// Big enough that a large file goes by in few system calls, small enough to
// stay in the caches.
static const size_t READ_BLOCK = 1 << 20;

// --- One archive -------------------------------------------------------------

namespace
{

struct sink;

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

const size_t QUEUED_BLOCKS = 8;

// Where libarchive's blocks go: the pending file, or the pieces, each
// hashed.
struct sink {
	piece_writer w;
	bool discard = false;            // a failed archive: its trailer goes nowhere
	std::atomic<bool> failed{false}; // the writer failed (and said why)
	sink_thread thread;
};

bool sink_put(sink &s, const void *buf, size_t len)
{
	if (!pieces_write(s.w, buf, len)) {
		s.failed = true;
		return false;
	}
	return true;
}

void *sink_loop(void *arg)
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

bool framed(const options &o)
{
	return filter_of(o.compress).frames;
}

struct framed_out {
	sink *out = nullptr;
	frame_writer frames;
};

la_ssize_t framed_write(struct archive *, void *data, const void *buf, size_t len)
{
	framed_out &f = *static_cast<framed_out *>(data);
	if (f.out->discard)
		return static_cast<la_ssize_t>(len);
	return frames_add(f.frames, buf, len) ? static_cast<la_ssize_t>(len) : -1;
}

struct archive_job {
	const options &o;
	const set_root &root;
	std::string list;
	std::string name; // the archive
	archive_writer a;
	entry_owner entry;
	sink out;
	framed_out z; // zstd's frames, when framed
	std::vector<char> buf;
	first_names firsts;
	int64_t entries = 0;
	index_writer index;
	sha256 data_sha;             // of the entry being written, for the index
	unsigned filter_threads = 1; // the compressor's
};

// The failure of one entry, which fails its archive.
void entry_failed(archive_job &j, const list_entry &e, const char *why)
{
	report("%s: line %zu: %s: %s; %s not written", j.list.c_str(), e.first_line, e.path.c_str(),
	       why, j.name.c_str());
}

void entry_failed_errno(archive_job &j, const list_entry &e, int err)
{
	entry_failed(j, e, strerror(err));
}

// A failure of libarchive itself: the sink has said its own when the disk
// refused the bytes, else libarchive's word.
void archive_failed(archive_job &j, const list_entry *e)
{
	if (j.out.failed)
		return;
	const char *why =
	    j.z.frames.failed ? j.z.frames.err.c_str() : archive_error_string(j.a.get());
	if (!why)
		why = "libarchive failed";
	if (e)
		entry_failed(j, *e, why);
	else
		report("%s: %s; not written", j.name.c_str(), why);
}

// Whether the file read is still the one the status read saw: the same
// inode, size, modification and change time. A file rewritten in place
// with its size and time kept still changes its change time.
bool unchanged(const struct stat &before, const struct stat &now)
{
	return now.st_dev == before.st_dev && now.st_ino == before.st_ino &&
	       now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
	       now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
	       now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
	       now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

// Whether the file opened is the one the status read saw: the same kind,
// device and inode; not another put in its place since.
bool same_file(const struct stat &before, const struct stat &now)
{
	return (now.st_mode & S_IFMT) == (before.st_mode & S_IFMT) && now.st_dev == before.st_dev &&
	       now.st_ino == before.st_ino;
}

// Feeds bytes to libarchive, counted in the status line.
bool put_data(archive_job &j, const list_entry &e, const char *p, size_t n)
{
	la_ssize_t put = archive_write_data(j.a.get(), p, n);
	if (put != static_cast<la_ssize_t>(n)) {
		archive_failed(j, &e);
		return false;
	}
	progress_add(static_cast<int64_t>(n));
	return true;
}

// The data of a regular file: exactly the size its status gave, read in
// blocks; a file that is shorter or longer fails.
bool copy_file(archive_job &j, const list_entry &e, int fd, int64_t want)
{
	int64_t got = 0;
	for (;;) {
		// One byte more than is left, so the end of the file is seen
		// without another read, and growth too.
		int64_t left = want - got + 1;
		size_t ask = left < static_cast<int64_t>(j.buf.size()) ? static_cast<size_t>(left)
		                                                       : j.buf.size();
		ssize_t n = read_some(fd, j.buf.data(), ask);
		if (n < 0) {
			entry_failed_errno(j, e, errno);
			return false;
		}
		if (n == 0)
			break;
		if (got + n > want) {
			entry_failed(j, e, "file changed as we read it: it grew");
			return false;
		}
		sha256_add(j.data_sha, j.buf.data(), static_cast<size_t>(n));
		if (!put_data(j, e, j.buf.data(), static_cast<size_t>(n)))
			return false;
		got += n;
		if (got == want && static_cast<size_t>(n) < ask)
			break;
	}
	if (got < want) {
		char why[128];
		snprintf(why, sizeof why,
		         "file changed as we read it: %" PRId64 " bytes of %" PRId64, got, want);
		entry_failed(j, e, why);
		return false;
	}
	return true;
}

// Zeros to libarchive for a hole of a sparse file, which the pax writer
// leaves out, as the map in the header says.
bool put_hole(archive_job &j, const list_entry &e, int64_t length)
{
	static const std::vector<char> zeros(1 << 20);
	while (length > 0) {
		size_t n = static_cast<size_t>(std::min<int64_t>(length, zeros.size()));
		// The index's checksum is of the file as it reads, holes and all.
		sha256_add(j.data_sha, zeros.data(), n);
		if (archive_write_data(j.a.get(), zeros.data(), n) != static_cast<la_ssize_t>(n)) {
			archive_failed(j, &e);
			return false;
		}
		length -= static_cast<int64_t>(n);
	}
	return true;
}

// The data of a sparse file, its pieces of data read where they are.
bool copy_sparse(archive_job &j, const list_entry &e, int fd)
{
	int64_t at = 0;
	for (const extent &x : e.extras.data) {
		if (!put_hole(j, e, x.offset - at))
			return false;
		for (int64_t done = 0; done < x.length;) {
			size_t ask = static_cast<size_t>(
			    std::min<int64_t>(x.length - done, static_cast<int64_t>(j.buf.size())));
			ssize_t n = pread_full(fd, j.buf.data(), ask, x.offset + done);
			if (n < 0) {
				entry_failed_errno(j, e, errno);
				return false;
			}
			if (n == 0) {
				entry_failed(j, e, "file changed as we read it: it shrank");
				return false;
			}
			sha256_add(j.data_sha, j.buf.data(), static_cast<size_t>(n));
			if (!put_data(j, e, j.buf.data(), static_cast<size_t>(n)))
				return false;
			done += n;
		}
		at = x.offset + x.length;
	}
	return put_hole(j, e, e.st.st_size - at);
}

// Opens a regular file to read its data: no blocking on something that took
// its place, and its access time left as it is where the process may.
// An empty file that may not be read is left unopened when `empty`.
bool open_data(archive_job &j, list_entry &e, unique_fd &fd, bool empty)
{
	int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | entry_open_flags(j.root);
	fd.reset(openat(e.at, e.name.c_str(), flags | O_NOATIME));
	if (!fd && errno == EPERM)
		fd.reset(openat(e.at, e.name.c_str(), flags));
	if (!fd && empty && (errno == EACCES || errno == EPERM))
		return true;
	struct stat now;
	if (!fd || fstat(fd.get(), &now) != 0) {
		entry_failed_errno(j, e, errno);
		return false;
	}
	if (!same_file(e.st, now)) {
		entry_failed(j, e, "file changed as we read it: another file took its place");
		return false;
	}
	return true;
}

bool write_entry(archive_job &j, list_entry &e)
{
	const struct stat &st = e.st;
	const format_kind fmt = j.o.format;
	const bool pax = format_keeps_extras(fmt);
	if (const char *why = format_refusal(fmt, e)) {
		entry_failed(j, e, why);
		return false;
	}
	const std::string *first = earlier_name(j.firsts, st, e.path);
	unique_fd fd;
	// A file whose status says 0 bytes is read too: the files of /proc
	// and its kind say so and hold data all the same. One that may not be
	// read holds what its status says.
	if (S_ISREG(st.st_mode) && !first && !open_data(j, e, fd, st.st_size == 0))
		return false;
	if (fd)
		test_stop_at("data", e.path);
	// What pax keeps beyond the status; a further name of a file keeps
	// only its link.
	if (pax && !first) {
		int err = fd ? read_extras(fd.get(), false, st, e.extras)
		             : read_extras_at(e.at, e.name, st, e.extras, true);
		if (err) {
			entry_failed_errno(j, e, err);
			return false;
		}
	}
	char target[PATH_MAX + 1];
	const char *link_target = nullptr;
	if (S_ISLNK(st.st_mode)) {
		ssize_t n = readlinkat(e.at, e.name.c_str(), target, sizeof target - 1);
		if (n < 0) {
			entry_failed_errno(j, e, errno);
			return false;
		}
		if (n != st.st_size) {
			entry_failed(j, e, "symbolic link changed as we read it");
			return false;
		}
		target[n] = 0;
		link_target = target;
	}
	int64_t stored = format_stored(fmt, e, !first);
	format_fill_header(fmt, j.entry.get(), e, link_target, first, stored);
	j.entries++;
	index_entry x = index_of(fmt, e, link_target, first, stored);
	// The padding of the entry before is written with this header.
	const int64_t align = pax ? 512 : 4;
	x.header = (archive_filter_bytes(j.a.get(), 0) + align - 1) / align * align;
	if (archive_write_header(j.a.get(), j.entry.get()) != ARCHIVE_OK) {
		archive_failed(j, &e);
		return false;
	}
	x.data = archive_filter_bytes(j.a.get(), 0);
	progress_add(x.data - x.header);
	// A sparse file's map stands before its data.
	if (pax && e.extras.sparse && !first)
		x.data += pax_sparse_map_bytes(e.extras.data, st.st_size);
	if (fd) {
		if (!sha256_begin(j.data_sha))
			return false;
		bool ok = pax && e.extras.sparse ? copy_sparse(j, e, fd.get())
		                                 : copy_file(j, e, fd.get(), st.st_size);
		if (!ok)
			return false;
		struct stat now;
		if (fstat(fd.get(), &now) != 0) {
			entry_failed_errno(j, e, errno);
			return false;
		}
		if (!unchanged(st, now)) {
			entry_failed(j, e, "file changed as we read it");
			return false;
		}
		std::string hex = sha256_end(j.data_sha);
		if (st.st_size > 0)
			x.sha256 = hex;
	}
	index_add(j.index, x);
	return true;
}

// A writer of the format and filter, its blocks going to the job's sink.
bool open_writer(archive_job &j)
{
	j.a.reset(archive_write_new());
	j.entry.reset(archive_entry_new());
	if (!j.a || !j.entry) {
		report_errno(ENOMEM, "%s", j.name.c_str());
		return false;
	}
	if (!format_set_writer(j.o.format, j.a.get(), j.o.compress != FILTER_NONE)) {
		archive_failed(j, nullptr);
		return false;
	}
	if (framed(j.o)) {
		frame_options fo;
		fo.threads = j.filter_threads;
		j.z.out = &j.out;
		bool started = frames_start(j.z.frames, fo, frame_sink_take, &j.out);
		// Threads that cannot start: compressed here, the same bytes.
		if (!started && fo.threads > 1 && j.z.frames.error == EAGAIN) {
			fo.threads = 1;
			started = frames_start(j.z.frames, fo, frame_sink_take, &j.out);
		}
		if (!started) {
			report("%s: %s", j.name.c_str(), j.z.frames.err.c_str());
			return false;
		}
	} else if (!add_write_filter(j.a.get(), j.o.compress) ||
	           !set_filter_threads(j.a.get(), j.o.compress, j.filter_threads)) {
		report("%s: %s", j.name.c_str(), archive_error_string(j.a.get()));
		return false;
	}
	int opened = framed(j.o)
	                 ? archive_write_open(j.a.get(), &j.z, nullptr, framed_write, nullptr)
	                 : archive_write_open(j.a.get(), &j.out, nullptr, sink_write, nullptr);
	if (opened != ARCHIVE_OK) {
		archive_failed(j, nullptr);
		return false;
	}
	return true;
}

// Every entry of the list into the open writer, and its end.
bool write_entries(archive_job &j)
{
	entry_reader r;
	if (!open_entries(r, j.list, j.root))
		return false;
	list_entry e;
	while (next_entry(r, e)) {
		if (!e.refused.empty()) {
			entry_failed(j, e, e.refused.c_str());
			return false;
		}
		if (e.err) {
			entry_failed_errno(j, e, e.err);
			return false;
		}
		if (!write_entry(j, e))
			return false;
	}
	if (r.lines.err)
		return false;
	if (archive_write_close(j.a.get()) != ARCHIVE_OK) {
		archive_failed(j, nullptr);
		return false;
	}
	if (framed(j.o)) {
		if (!frames_finish(j.z.frames)) {
			archive_failed(j, nullptr);
			return false;
		}
		// Every frame in the index, before the pieces: where each entry's
		// bytes are compressed.
		for (const frame_info &f : frames_table(j.z.frames))
			index_add_frame(j.index, {static_cast<int64_t>(f.offset),
			                          static_cast<int64_t>(f.size),
			                          static_cast<int64_t>(f.packed_offset),
			                          static_cast<int64_t>(f.packed_size)});
	}
	return true;
}

// What one written archive was.
struct archive_result {
	int64_t entries = 0;
	int64_t bytes = 0;
	unsigned pieces = 0;     // 0: not cut
	archive_files files;     // what was written, with their SHA-256
	std::string list_sha256; // the list, as archived
	std::string index_sha256;
};

// Removes a file of an earlier run; false (reported) when something is there
// that cannot be removed.
bool remove_earlier(const std::string &name, bool &was_there)
{
	was_there = unlink(name.c_str()) == 0;
	if (!was_there && errno != ENOENT) {
		report_errno(errno, "%s", name.c_str());
		return false;
	}
	return true;
}

// The checksum files of an earlier archive would speak for this one, and its
// pieces, or an earlier archive whole, are not of it.
bool remove_earlier_archive(const std::string &name)
{
	bool there;
	if (!remove_earlier(checksum_name(name), there))
		return false;
	for (unsigned n = 1;; n++) {
		std::string piece = piece_name(name, n);
		bool sum_there, piece_there;
		if (!remove_earlier(checksum_name(piece), sum_there) ||
		    !remove_earlier(piece, piece_there))
			return false;
		if (!sum_there && !piece_there)
			return true;
	}
}

// Writes list into its archive, which stands complete under its final name
// with its checksum file beside it, or not at all. With a `cut` of 1 or
// more, its stream is cut into pieces of that many bytes. Its compressor
// runs on `filter_threads` threads.
bool write_archive(const options &o, const set_root &root, const std::string &list, int64_t cut,
                   unsigned filter_threads, archive_result &res)
{
	std::string name = archive_name(list, o.format, o.compress);
	struct stat st;
	if (lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
		report("%s: something that is not a regular file is in the way; not written",
		       name.c_str());
		return false;
	}
	if (!remove_earlier_archive(name))
		return false;

	// The list as it is archived, which its index and the set's record keep.
	if (!sha256_file(list, res.list_sha256))
		return false;
	archive_job j{
	    o, root, list, name,          {}, {}, {}, {}, std::vector<char>(READ_BLOCK), {},
	    0, {},   {},   filter_threads};
	if (!pieces_begin(j.out.w, name, cut) ||
	    !index_begin(j.index, index_name(name), list, res.list_sha256, format_word(o.format),
	                 filter_of(o.compress).word))
		return false;
	if (filter_threads > 1)
		sink_start(j.out);
	bool ok = open_writer(j) && write_entries(j);
	// A failed archive's end goes nowhere, and what was written of it goes.
	j.out.discard = !ok;
	j.a.reset();
	sink_finish(j.out.thread);
	if (!ok || j.out.failed)
		return false;
	const piece_writer &w = j.out.w;
	if (cut < 0 && o.max_size >= 0 && w.bytes > o.max_size) {
		report("%s: %" PRId64 " bytes, %" PRId64 " more than --max-size; not written",
		       name.c_str(), w.bytes, w.bytes - o.max_size);
		return false;
	}
	if (!pieces_end(j.out.w))
		return false;
	// Cut into pieces: the archive is not kept whole too.
	if (w.names.size() > 1) {
		bool there;
		if (!remove_earlier(name, there))
			return false;
		int64_t offset = 0;
		for (size_t k = 0; k < w.names.size(); k++) {
			index_add_piece(j.index,
			                {static_cast<unsigned>(k + 1), offset, w.sizes[k]});
			offset += w.sizes[k];
		}
		res.pieces = static_cast<unsigned>(w.names.size());
	}
	if (!index_commit(j.index, res.index_sha256))
		return false;
	// The checksum files last, in order: they are the record that the
	// archive is done.
	for (size_t k = 0; k < w.names.size(); k++)
		if (!replace_file(checksum_name(w.names[k]),
		                  archive_checksum_line(w.hex[k], w.names[k])))
			return false;
	res.entries = j.entries;
	res.bytes = w.bytes;
	res.files.names = w.names;
	res.files.hex = w.hex;
	res.files.sizes = w.sizes;
	res.files.pieces = res.pieces;
	return true;
}

// "in 4 pieces of at most 100000000 bytes", or nothing for an archive whole.
std::string pieces_text(unsigned pieces, int64_t size)
{
	if (!pieces)
		return "";
	return " in " + std::to_string(pieces) + " pieces of at most " + std::to_string(size) +
	       " bytes";
}

void say_archive(const options &o, const std::string &name, const archive_result &res)
{
	std::string cut = pieces_text(res.pieces, o.max_size);
	if (res.entries == 1)
		say("%s: 1 entry, %" PRId64 " bytes%s\n", name.c_str(), res.bytes, cut.c_str());
	else
		say("%s: %" PRId64 " entries, %" PRId64 " bytes%s\n", name.c_str(), res.entries,
		    res.bytes, cut.c_str());
}

// --- The set -----------------------------------------------------------------

// The state of one list in a run.
struct list_state {
	bool kept = false; // its archive of an earlier run matches its checksum
	archive_files kept_files;
	kept_from kept_of;    // what it was made from
	std::string not_kept; // why an archive of an earlier run is written again
	list_plan plan;
	// Its stream is cut into pieces of --max-size bytes: it holds an entry
	// larger than that alone, and its archive is larger (or, compressed,
	// may be).
	bool cut = false;
	bool written = false;
	int64_t written_entries = 0, written_bytes = 0;
	unsigned written_pieces = 0;
};

struct set_run {
	const options &o;
	std::vector<std::string> lists;
	set_root root;
	std::vector<list_state> states;
	std::vector<size_t> todo; // the lists to write, in master-list order
	std::mutex manifest_lock;
	// What the manifest will say, and when it was last written: it is
	// written again once as many archives are done since as it held then,
	// or after a while that is long against the time the writing took, so
	// that its writing stays linear in the lists.
	std::vector<done_archive> done;
	size_t in_manifest = 0;
	size_t done_since = 0;
	struct timespec written_at = {};
	double writing_took = 0;
	bool manifest_failed = false;
	bool update_manifest = true;
	bool whole_set = true;       // every list of the master list, not --only's one
	unsigned filter_threads = 1; // each archive's compressor's
};

double seconds_since(const struct timespec &t)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec - t.tv_sec) +
	       static_cast<double>(now.tv_nsec - t.tv_nsec) / 1e9;
}

// The manifest and the record from what the run holds; under the lock.
void write_what_is_done(set_run &s)
{
	struct timespec began;
	clock_gettime(CLOCK_MONOTONIC, &began);
	if (!write_manifest(s.o, s.lists, s.done))
		s.manifest_failed = true;
	s.writing_took = seconds_since(began);
	clock_gettime(CLOCK_MONOTONIC, &s.written_at);
	s.in_manifest += s.done_since;
	s.done_since = 0;
}

bool manifest_due(const set_run &s)
{
	if (s.done_since >= s.in_manifest)
		return true;
	double since = seconds_since(s.written_at);
	return since >= 5 && since >= 20 * s.writing_took;
}

std::string archive_of(const set_run &s, size_t i)
{
	return archive_name(s.lists[i], s.o.format, s.o.compress);
}

void write_one(set_run &s, size_t k)
{
	size_t i = s.todo[k];
	archive_result res;
	if (!write_archive(s.o, s.root, s.lists[i], s.states[i].cut ? s.o.max_size : -1,
	                   s.filter_threads, res))
		return;
	s.states[i].written = true;
	s.states[i].written_entries = res.entries;
	s.states[i].written_bytes = res.bytes;
	s.states[i].written_pieces = res.pieces;
	progress_archive_done();
	say_archive(s.o, archive_of(s, i), res);
	if (!s.update_manifest)
		return;
	std::lock_guard<std::mutex> hold(s.manifest_lock);
	done_archive &a = s.done[i];
	a.done = true;
	a.files = res.files;
	a.list_sha256 = res.list_sha256;
	a.index_sha256 = res.index_sha256;
	s.done_since++;
	if (manifest_due(s))
		write_what_is_done(s);
}

// What --max-size refused would have fitted, said once for the whole set.
void say_largest_chunk(const set_run &s)
{
	chunk_answer chunk = largest_chunk(s.o, s.root, s.lists);
	if (chunk.chunk > 0)
		report("the largest lotsplit -c that would have fitted is -c %" PRId64
		       " (MiB of file data in each list)",
		       chunk.chunk);
	else if (chunk.chunk == 0)
		report("not even lotsplit -c 1 would have fitted: some entry alone makes an "
		       "archive larger than --max-size");
	else if (chunk.chunk == -1)
		report("any lotsplit -c would have fitted this walk; these lists were split "
		       "otherwise");
}

// Plans every list of s (the kept ones aside) and says whether all can be
// written. The root is found in `set`, the lists of the whole master list,
// and opened only when a list is to be written.
bool plan_set(set_run &s, const std::vector<std::string> &set, unsigned threads)
{
	s.states.assign(s.lists.size(), list_state());
	// Damage was said when the options were read; the run writes it anew.
	set_record record;
	std::string damage;
	bool has_record = read_record(s.o.master, record, damage);
	const set_record *rec = has_record ? &record : nullptr;
	std::unordered_map<std::string, const record_list *> entries;
	for (const record_list &l : record.lists)
		entries.emplace(l.name, &l);
	bool started = run_pool(threads, s.lists.size(), [&s, rec, &entries](size_t i) {
		list_state &ls = s.states[i];
		auto entry = entries.find(s.lists[i]);
		ls.kept = archive_kept(s.o, rec, entry == entries.end() ? nullptr : entry->second,
		                       s.lists[i], ls.kept_files, ls.kept_of, ls.not_kept);
	});
	if (!started)
		return false;
	for (size_t i = 0; i < s.lists.size(); i++)
		if (!s.states[i].not_kept.empty())
			report("%s: written again: %s", archive_of(s, i).c_str(),
			       s.states[i].not_kept.c_str());
	bool all_kept = true;
	for (const list_state &ls : s.states)
		all_kept = all_kept && ls.kept;
	if (all_kept)
		return true;
	if (!open_root(s.root, set, s.o.dereference))
		return false;
	started = run_pool(threads, s.lists.size(), [&s](size_t i) {
		list_state &ls = s.states[i];
		if (!ls.kept)
			plan_list(s.o, s.root, s.lists[i], ls.plan);
	});
	if (!started)
		return false;
	bool ok = true, too_large = false;
	for (size_t i = 0; i < s.lists.size(); i++) {
		list_state &ls = s.states[i];
		if (ls.kept)
			continue;
		if (!ls.plan.ok) {
			ok = false;
			continue;
		}
		// An entry larger than the medium alone cuts its archive into
		// pieces; a compressed one is measured, and cut, as it is
		// written.
		const bool compressed = s.o.compress != FILTER_NONE;
		const bool over = !compressed && ls.plan.bytes > s.o.max_size;
		ls.cut = s.o.max_size >= 0 && ls.plan.largest_stored > s.o.max_size &&
		         (over || compressed);
		if (s.o.max_size >= 0 && over && !ls.cut) {
			report("%s: its archive would be %" PRId64 " bytes, %" PRId64
			       " more than --max-size=%" PRId64,
			       s.lists[i].c_str(), ls.plan.bytes, ls.plan.bytes - s.o.max_size,
			       s.o.max_size);
			ok = false;
			too_large = true;
		}
	}
	if (too_large && s.whole_set)
		say_largest_chunk(s);
	// Said once a run, and no failure: newc is what the lists were made for.
	dropped_extras dropped;
	for (const list_state &ls : s.states) {
		dropped.xattrs += ls.plan.dropped.xattrs;
		dropped.acls += ls.plan.dropped.acls;
		dropped.holes += ls.plan.dropped.holes;
	}
	std::string text = dropped_text(dropped);
	if (!text.empty())
		report("%s", text.c_str());
	return ok;
}

// The digits of n.
int64_t digits(int64_t n)
{
	return static_cast<int64_t>(std::to_string(n).size());
}

// The media of the set as it will be once written, each with its archive's
// index sized: exactly from the plan, but for what a compressed archive
// decides as it is written (its pieces, zstd's frames), which is bounded.
std::vector<planned_medium> planned_media(const set_run &s)
{
	std::vector<planned_medium> media;
	const bool compressed = s.o.compress != FILTER_NONE;
	for (size_t i = 0; i < s.lists.size(); i++) {
		const list_state &ls = s.states[i];
		const std::string archive = archive_of(s, i);
		if (ls.kept) {
			struct stat st;
			int64_t index =
			    stat(index_name(archive).c_str(), &st) == 0 ? st.st_size : 0;
			for (size_t k = 0; k < ls.kept_files.names.size(); k++)
				media.push_back(
				    {i, ls.kept_files.names[k], archive,
				     ls.kept_files.pieces ? static_cast<unsigned>(k + 1) : 0,
				     ls.kept_files.pieces, index, true});
			continue;
		}
		int64_t index = ls.plan.index_bytes;
		// What a filter can make of the bytes, at the most.
		const int64_t packed =
		    compressed ? ls.plan.bytes + ls.plan.bytes / 64 + (1 << 20) : ls.plan.bytes;
		if (s.o.compress == FILTER_ZSTD) {
			const int64_t frame = static_cast<int64_t>(frame_options().frame_size);
			const int64_t frames = (ls.plan.bytes + frame - 1) / frame;
			index += frames *
			         (6 + digits(ls.plan.bytes) + digits(frame) + 2 * digits(packed));
		}
		unsigned pieces = 0;
		if (ls.cut) {
			pieces = static_cast<unsigned>((packed - 1) / s.o.max_size + 1);
			for (unsigned k = 1; k <= pieces; k++) {
				const int64_t at = (k - 1) * s.o.max_size;
				index += 5 + digits(k) + digits(at) +
				         digits(std::min(s.o.max_size, packed - at));
			}
		}
		const bool exact = !compressed || (!ls.cut && s.o.compress != FILTER_ZSTD);
		if (!pieces)
			media.push_back({i, archive, archive, 0, 0, index, exact});
		for (unsigned k = 1; k <= pieces; k++)
			media.push_back(
			    {i, piece_name(archive, k), archive, k, pieces, index, exact});
	}
	return media;
}

void say_plan(const set_run &s)
{
	int64_t total = 0;
	size_t archives = 0;
	for (size_t i = 0; i < s.lists.size(); i++) {
		const list_state &ls = s.states[i];
		std::string name = archive_of(s, i);
		if (ls.kept) {
			say_kept(name, ls.kept_files);
			continue;
		}
		const char *what =
		    s.o.compress == FILTER_NONE ? "bytes" : "bytes before compression";
		std::string cut;
		if (ls.cut && s.o.compress == FILTER_NONE)
			cut = pieces_text(
			    static_cast<unsigned>((ls.plan.bytes - 1) / s.o.max_size + 1),
			    s.o.max_size);
		else if (ls.cut)
			cut = "; in pieces of " + std::to_string(s.o.max_size) +
			      " bytes if larger once compressed, decided while writing";
		if (ls.plan.entries == 1)
			say("%s: 1 entry, %" PRId64 " %s%s\n", name.c_str(), ls.plan.bytes, what,
			    cut.c_str());
		else
			say("%s: %" PRId64 " entries, %" PRId64 " %s%s\n", name.c_str(),
			    ls.plan.entries, ls.plan.bytes, what, cut.c_str());
		total += ls.plan.bytes;
		archives++;
	}
	say("%zu %s to write, %" PRId64 " bytes\n", archives,
	    counted(archives, "archive", "archives"), total);
	// With --stage, what the media will hold beside their archives.
	std::string extras =
	    s.o.stage_dir.empty() ? "" : stage_extras_line(s.o, s.lists, planned_media(s));
	if (!extras.empty())
		say("%s", extras.c_str());
}

// With --json, every list of the run and what became of it: planned or
// refused by the plan, kept, written or failed; `wrote` says whether the
// writing began.
void say_set_json(const set_run &s, bool wrote, bool ok)
{
	if (!s.o.json)
		return;
	std::vector<json_archive> out;
	for (size_t i = 0; i < s.lists.size() && i < s.states.size(); i++) {
		const list_state &ls = s.states[i];
		json_archive a;
		a.name = archive_of(s, i);
		a.list = s.lists[i];
		if (ls.kept) {
			a.bytes = archive_bytes(ls.kept_files);
			a.pieces = ls.kept_files.pieces;
			a.status = "kept";
		} else if (!ls.plan.ok) {
			a.entries = ls.plan.entries;
			a.status = "refused";
			a.failed = true;
		} else if (!wrote) {
			a.entries = ls.plan.entries;
			a.bytes = ls.plan.bytes;
			a.status = s.o.run == MODE_PLAN ? "planned" : "not written";
		} else if (ls.written) {
			a.entries = ls.written_entries;
			a.bytes = ls.written_bytes;
			a.pieces = ls.written_pieces;
			a.status = "written";
		} else {
			a.entries = ls.plan.entries;
			a.status = "failed";
			a.failed = true;
		}
		out.push_back(a);
	}
	say_json(s.o.run == MODE_PLAN ? "plan" : "write", out, ok);
}

// Two lines of the master list naming one list would write one archive
// twice at once.
bool each_once(const options &o, const std::vector<std::string> &lists)
{
	std::map<std::string, size_t> first;
	bool ok = true;
	for (size_t i = 0; i < lists.size(); i++) {
		auto found = first.emplace(lists[i], i + 1);
		if (!found.second) {
			report("%s: line %zu: %s: named again (first on line %zu)",
			       o.master.c_str(), i + 1, lists[i].c_str(), found.first->second);
			ok = false;
		}
	}
	return ok;
}

// Memory that runs out is a clear failure, not a crash: the archives being
// written are unnamed files, which vanish with the process.
void out_of_memory()
{
	static const char text[] = "lotsplit-archive: out of memory; unfinished archives dropped\n";
	(void)write_all(2, text, sizeof text - 1);
	_exit(1);
}

// The list --only names: a line number of the master list, from 1, or the
// list's name as the master list spells it.
bool find_only(const options &o, const std::vector<std::string> &lists, size_t &index)
{
	const std::string &want = o.only;
	if (!want.empty() && want.find_first_not_of("0123456789") == std::string::npos) {
		errno = 0;
		char *end;
		unsigned long long n = strtoull(want.c_str(), &end, 10);
		if (errno == 0 && n >= 1 && n <= lists.size()) {
			index = static_cast<size_t>(n - 1);
			return true;
		}
	}
	for (size_t i = 0; i < lists.size(); i++) {
		if (lists[i] == want) {
			index = i;
			return true;
		}
	}
	report("%s names no list '%s' (give a line number from 1 to %zu, or a list's name)",
	       o.master.c_str(), want.c_str(), lists.size());
	return false;
}

} // namespace

int run_write(const options &o)
{
	std::set_new_handler(out_of_memory);
	set_run s{o, {}, {}, {}, {}, {}, {}, 0, 0, {}, 0, false, true, true};
	if (!read_master(o.master, s.lists) || !each_once(o, s.lists)) {
		report("nothing archived");
		s.lists.clear();
		say_set_json(s, false, false);
		return 1;
	}
	// The plan reads only; a run that writes has the set to itself.
	set_lock lock;
	if (o.run == MODE_WRITE &&
	    (!lock_set(lock, o.master, true) || !remove_leftovers(s.lists, o.master))) {
		report("nothing archived");
		return 1;
	}
	unsigned threads = job_count(o);
	if (!plan_set(s, s.lists, threads)) {
		report("nothing archived");
		say_set_json(s, false, false);
		return 1;
	}
	if (o.run == MODE_PLAN) {
		say_plan(s);
		say_set_json(s, false, true);
		return stdout_failed() ? 1 : 0;
	}
	int64_t bytes = 0;
	s.done.assign(s.lists.size(), done_archive());
	for (size_t i = 0; i < s.lists.size(); i++) {
		if (s.states[i].kept) {
			say_kept(archive_of(s, i), s.states[i].kept_files);
			if (!checksums_travel(s.states[i].kept_files))
				return 1;
			done_archive &a = s.done[i];
			a.done = true;
			a.files = s.states[i].kept_files;
			a.list_sha256 = s.states[i].kept_of.list_sha256;
			a.index_sha256 = s.states[i].kept_of.index_sha256;
			s.in_manifest++;
		} else {
			s.todo.push_back(i);
			bytes += s.states[i].plan.bytes;
		}
	}
	clock_gettime(CLOCK_MONOTONIC, &s.written_at);
	// Fewer lists than jobs: the compressors take the cores left over.
	if (!s.todo.empty() && s.todo.size() < threads)
		s.filter_threads = threads / static_cast<unsigned>(s.todo.size());
	progress p;
	progress_start(p, s.todo.size(), bytes);
	bool started = run_pool(threads, s.todo.size(), [&s](size_t k) { write_one(s, k); });
	progress_stop(p);
	if (!started)
		return 1;
	size_t failed = 0;
	for (size_t i : s.todo)
		if (!s.states[i].written)
			failed++;
	write_what_is_done(s);
	if (failed)
		report("%zu of %zu %s failed", failed, s.lists.size(),
		       counted(s.lists.size(), "archive", "archives"));
	say_set_json(s, true, !failed && !s.manifest_failed);
	return failed || s.manifest_failed || stdout_failed() ? 1 : 0;
}

int run_only(const options &o)
{
	std::set_new_handler(out_of_memory);
	set_run s{o, {}, {}, {}, {}, {}, {}, 0, 0, {}, 0, false, false, false};
	std::vector<std::string> all;
	if (!read_master(o.master, all, false) || !each_once(o, all)) {
		report("nothing archived");
		return 1;
	}
	size_t index = 0;
	if (!find_only(o, all, index))
		return 1;
	s.lists.push_back(all[index]);
	// Beside the other lists' runs, and no run of the whole set.
	set_lock lock;
	if (!lock_set(lock, o.master, false) || !remove_leftovers(s.lists, "")) {
		report("nothing archived");
		return 1;
	}
	if (!plan_set(s, all, 1)) {
		report("nothing archived");
		return 1;
	}
	if (s.states[0].kept) {
		say_kept(archive_of(s, 0), s.states[0].kept_files);
		if (!checksums_travel(s.states[0].kept_files))
			return 1;
		return stdout_failed() ? 1 : 0;
	}
	s.todo.push_back(0);
	// One list: its compressor on -j threads, when given. An engine runs
	// many such jobs on one host, so it is one thread otherwise.
	s.filter_threads = o.jobs ? o.jobs : 1;
	progress p;
	progress_start(p, 1, s.states[0].plan.bytes);
	write_one(s, 0);
	progress_stop(p);
	return s.states[0].written && !stdout_failed() ? 0 : 1;
}

// One entry of a list into its archive: its header, and its data copied
// in blocks (holes kept where the format keeps them), checked against what
// the walk saw.
#include "write_entry.h"

#include "checksum.h"
#include "format.h"
#include "links.h"
#include "owner_names.h"
#include "pax.h"
#include "progress.h"
#include "report.h"
#include "test_hooks.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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
static bool unchanged(const struct stat &before, const struct stat &now)
{
	return now.st_dev == before.st_dev && now.st_ino == before.st_ino &&
	       now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
	       now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
	       now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
	       now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

// Whether the file opened is the one the status read saw: the same kind,
// device and inode; not another put in its place since.
static bool same_file(const struct stat &before, const struct stat &now)
{
	return (now.st_mode & S_IFMT) == (before.st_mode & S_IFMT) && now.st_dev == before.st_dev &&
	       now.st_ino == before.st_ino;
}

// The buffer to read a file's next bytes into: with the blocks' hasher on
// its thread, the next of a ring of them, which it is done hashing, so
// that neither waits for the other's turn.
static char *next_buffer(archive_job &j, bool blocks)
{
	if (!blocks || !block_hash_threaded(j.blocks))
		return j.buf.data();
	j.turn = (j.turn + 1) % (block_hash_depth + 1);
	if (j.turn == 0)
		return j.buf.data();
	std::vector<char> &b = j.other_bufs[j.turn - 1];
	if (b.size() != j.buf.size())
		b.resize(j.buf.size());
	return b.data();
}

// A file's bytes as it reads into its digests: the whole one here, its
// blocks' meanwhile on the hasher's thread, which is done with the bytes
// of as many buffers before (next_buffer reads into those again).
static void hash_data(archive_job &j, const char *p, size_t n, bool blocks)
{
	if (blocks)
		block_hash_add(j.blocks, p, n);
	sha256_add(j.data_sha, p, n);
}

// Feeds bytes to libarchive, counted in the status line.
static bool put_data(archive_job &j, const list_entry &e, const char *p, size_t n)
{
	la_ssize_t put = archive_write_data(j.a.get(), p, n);
	if (put != static_cast<la_ssize_t>(n)) {
		archive_failed(j, &e);
		return false;
	}
	progress_add(static_cast<int64_t>(n));
	return true;
}

// Bytes of a header, map or padding that are not the entry's data.
static bool put_bytes(archive_job &j, const list_entry &e, const char *p, size_t n)
{
	while (n > 0) {
		la_ssize_t put = archive_write_data(j.a.get(), p, n);
		if (put <= 0) {
			archive_failed(j, &e);
			return false;
		}
		p += put;
		n -= static_cast<size_t>(put);
	}
	return true;
}

// The data of a regular file: exactly the size its status gave, read in
// blocks; a file that is shorter or longer fails.
static bool copy_file(archive_job &j, const list_entry &e, int fd, int64_t want, bool blocks,
                      bool hash)
{
	int64_t got = 0;
	for (;;) {
		// One byte more than is left, so the end of the file is seen
		// without another read, and growth too.
		int64_t left = want - got + 1;
		size_t ask = left < static_cast<int64_t>(j.buf.size()) ? static_cast<size_t>(left)
		                                                       : j.buf.size();
		char *buf = next_buffer(j, blocks);
		ssize_t n = read_some(fd, buf, ask);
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
		if (hash)
			hash_data(j, buf, static_cast<size_t>(n), blocks);
		if (!put_data(j, e, buf, static_cast<size_t>(n)))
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

// A hole of a sparse file, which pax leaves out, as the map in its header
// says: the index's checksum is of the file as it reads, holes and all.
static void hash_hole(archive_job &j, int64_t length, bool blocks)
{
	static const std::vector<char> zeros(1 << 20);
	while (length > 0) {
		size_t n = static_cast<size_t>(std::min<int64_t>(length, zeros.size()));
		hash_data(j, zeros.data(), n, blocks);
		length -= static_cast<int64_t>(n);
	}
}

// The data of a sparse file, its pieces of data read where they are.
static bool copy_sparse(archive_job &j, const list_entry &e, int fd, bool blocks)
{
	int64_t at = 0;
	for (const extent &x : e.extras.data) {
		hash_hole(j, x.offset - at, blocks);
		for (int64_t done = 0; done < x.length;) {
			size_t ask = static_cast<size_t>(
			    std::min<int64_t>(x.length - done, static_cast<int64_t>(j.buf.size())));
			char *buf = next_buffer(j, blocks);
			ssize_t n = pread_full(fd, buf, ask, x.offset + done);
			if (n < 0) {
				entry_failed_errno(j, e, errno);
				return false;
			}
			if (n == 0) {
				entry_failed(j, e, "file changed as we read it: it shrank");
				return false;
			}
			hash_data(j, buf, static_cast<size_t>(n), blocks);
			if (!put_data(j, e, buf, static_cast<size_t>(n)))
				return false;
			done += n;
		}
		at = x.offset + x.length;
	}
	hash_hole(j, e.st.st_size - at, blocks);
	return true;
}

// Opens a regular file to read its data: no blocking on something that took
// its place, and its access time left as it is where the process may.
static void open_to_read(const archive_job &j, const list_entry &e, unique_fd &fd)
{
	int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | entry_open_flags(j.root);
	fd.reset(openat(e.at, e.name.c_str(), flags | O_NOATIME));
	if (!fd && errno == EPERM)
		fd.reset(openat(e.at, e.name.c_str(), flags));
}

// The file opened, and still the one its status gave; an empty file that
// may not be read is left unopened when `empty`.
static bool open_data(archive_job &j, list_entry &e, unique_fd &fd, bool empty)
{
	open_to_read(j, e, fd);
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

// A file the plan found regular, its status not read yet: opened as
// open_data opens it, its status read through the descriptor, which is the
// status written. One that is no longer a regular file, or cannot be
// opened, has its status read by its name and is written as any entry.
static bool open_unread(archive_job &j, list_entry &e, unique_fd &fd)
{
	open_to_read(j, e, fd);
	if (fd && fstat(fd.get(), &e.st) == 0 && S_ISREG(e.st.st_mode)) {
		e.status_unread = false;
		return true;
	}
	fd.reset();
	if (int err = entry_status_at(j.root, e)) {
		entry_failed_errno(j, e, err);
		return false;
	}
	return true;
}

// A folder the walk could not read is listed without its contents: the
// set is written, and the run fails once it is.
static void note_unread_folder(archive_job &j, const list_entry &e)
{
	if (!S_ISDIR(e.st.st_mode))
		return;
	unique_fd dir(
	    openat(e.at, e.name.c_str(),
	           O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | entry_open_flags(j.root)));
	if (!dir && (errno == EACCES || errno == EPERM)) {
		report("%s: line %zu: %s: its contents are not in the set", j.list.c_str(),
		       e.first_line, e.path.c_str());
		j.unread_folders++;
	}
}

// A symbolic link's target, as long as its status says; false when it
// cannot be read or changed (the entry failed, said).
static bool read_target(archive_job &j, const list_entry &e, char (&target)[PATH_MAX + 1],
                        const char *&link_target)
{
	ssize_t n = readlinkat(e.at, e.name.c_str(), target, sizeof target - 1);
	if (n < 0) {
		entry_failed_errno(j, e, errno);
		return false;
	}
	if (n != e.st.st_size) {
		entry_failed(j, e, "symbolic link changed as we read it");
		return false;
	}
	target[n] = 0;
	link_target = target;
	return true;
}

// The small files' batches: small enough that a list of a few thousand
// files fills the ring, so that memory does not grow with the entries.
static const size_t SMALL_BATCH = 128 << 10;

// Whether a file's data digest is taken later, on the small files' hasher:
// a file of bytes that fit a batch (and so one read and one block), where
// the archive's bytes have a thread of their own.
static bool digest_later(const archive_job &j, const list_entry &e, bool pax)
{
	const off_t size = e.st.st_size;
	return j.out.thread.started && size > 0 && size < static_cast<off_t>(SMALL_BATCH) &&
	       size < static_cast<off_t>(j.buf.size()) && size < index_block_size &&
	       !(pax && e.extras.sparse);
}

// The batch being filled handed to the small files' hasher, which is done
// with the batch filled next (one more than it may be behind).
static void hand_batch(archive_job &j)
{
	if (j.batch_used == 0)
		return;
	if (!j.small_begun) {
		block_hash_begin(j.small, index_block_size, true);
		j.small_begun = true;
	}
	block_hash_add(j.small, j.batches[j.batch].data(), j.batch_used, j.batch_ends);
	j.batch_ends.clear();
	j.batch_used = 0;
	j.batch = (j.batch + 1) % (block_hash_depth + 1);
}

// A small file's bytes into the batch, its block ending with them.
static void batch_add(archive_job &j, const char *p, size_t n)
{
	if (j.batch_used + n > SMALL_BATCH)
		hand_batch(j);
	std::vector<char> &b = j.batches[j.batch];
	if (b.size() != SMALL_BATCH)
		b.resize(SMALL_BATCH);
	memcpy(b.data() + j.batch_used, p, n);
	j.batch_used += n;
	j.batch_ends.push_back(j.batch_used);
}

static std::string hex_of(const block_digest &d)
{
	return sha256_hex(d.data());
}

// The held entries whose digests have come (with `all`, once every batch
// is hashed: each of them) into the index, in order.
static void index_held(archive_job &j, bool all)
{
	std::vector<block_digest> fresh;
	if (all) {
		hand_batch(j);
		if (j.small_begun)
			block_hash_end(j.small, fresh);
	} else if (j.small_begun) {
		block_hash_take(j.small, fresh);
	}
	j.digests.insert(j.digests.end(), fresh.begin(), fresh.end());
	while (!j.held.empty()) {
		archive_job::held_entry &h = j.held.front();
		if (h.awaits) {
			if (j.digest_at == j.digests.size())
				break;
			const block_digest &d = j.digests[j.digest_at++];
			h.x.sha256 = hex_of(d);
			h.x.blocks.assign(1, d);
		}
		index_add(j.index, h.x);
		j.held.pop_front();
	}
	if (j.digest_at == j.digests.size()) {
		j.digests.clear();
		j.digest_at = 0;
	}
}

// An entry into the index, or held behind those that await their digests.
static void index_put(archive_job &j, index_entry &x, bool awaits)
{
	if (!awaits && j.held.empty()) {
		index_add(j.index, x);
		return;
	}
	j.held.push_back({std::move(x), awaits});
	index_held(j, false);
}

bool write_entries_end(archive_job &j)
{
	index_held(j, true);
	if (j.held.empty())
		return true;
	report("%s: the digests of its small files did not all come; not written", j.name.c_str());
	return false;
}

// A file's data into the archive, its holes kept in pax, hashed for the
// index (`later`: its bytes handed to the small files' hasher); false when
// it failed or changed as it was read (said).
static bool copy_data(archive_job &j, const list_entry &e, int fd, bool pax, index_entry &x,
                      bool later)
{
	const struct stat &st = e.st;
	if (!later && !sha256_begin(j.data_sha))
		return false;
	// A file of one block has the digest of its data for its block's.
	const bool blocks = st.st_size > index_block_size;
	if (blocks)
		block_hash_begin(j.blocks, index_block_size, true);
	bool ok = pax && e.extras.sparse ? copy_sparse(j, e, fd, blocks)
	                                 : copy_file(j, e, fd, st.st_size, blocks, !later);
	block_hash_wait(j.blocks);
	if (!ok)
		return false;
	// Read in one call, into buf.
	if (later) {
		batch_add(j, j.buf.data(), static_cast<size_t>(st.st_size));
		return true;
	}
	// A file read in one call was seen whole by the status read after its
	// open, and its size by that read, which asks a byte more; a longer
	// read is checked again once done.
	struct stat now;
	const bool one_read = st.st_size < static_cast<off_t>(j.buf.size()) && !e.extras.sparse;
	if (!one_read && fstat(fd, &now) != 0) {
		entry_failed_errno(j, e, errno);
		return false;
	}
	if (!one_read && !unchanged(st, now)) {
		entry_failed(j, e, "file changed as we read it");
		return false;
	}
	std::string hex = sha256_end(j.data_sha);
	if (st.st_size <= 0)
		return true;
	x.sha256 = hex;
	x.blocks.clear();
	if (blocks) {
		block_hash_end(j.blocks, x.blocks);
	} else {
		x.blocks.emplace_back();
		block_digest_of(hex, x.blocks.back());
	}
	return true;
}

bool write_entry(archive_job &j, list_entry &e)
{
	const struct stat &st = e.st;
	const format_kind fmt = j.form.format;
	const bool pax = format_keeps_extras(fmt);
	unique_fd fd;
	if (e.status_unread && !open_unread(j, e, fd))
		return false;
	if (!fd && format_skip(fmt, st))
		return true;
	if (const char *why = format_refusal(fmt, e)) {
		entry_failed(j, e, why);
		return false;
	}
	note_unread_folder(j, e);
	const std::string *first = earlier_name(j.firsts, st, e.path);
	// A further name of a file (linked since the plan) has no data.
	if (first)
		fd.reset();
	// A file whose status says 0 bytes is read too: the files of /proc
	// and its kind say so and hold data all the same. One that may not be
	// read holds what its status says.
	if (S_ISREG(st.st_mode) && !first && !fd && !open_data(j, e, fd, st.st_size == 0))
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
	if (S_ISLNK(st.st_mode) && !read_target(j, e, target, link_target))
		return false;
	int64_t stored = format_stored(fmt, e, !first);
	entry_header h;
	h.ae = j.entry.get();
	format_fill_header(fmt, h, e, link_target, first, stored);
	if (!h.ok) {
		entry_failed(j, e, "its ACL cannot be read");
		return false;
	}
	j.entries++;
	index_entry x = index_of(fmt, e, link_target, first, stored);
	// The padding of the entry before is written with this header.
	const int64_t align = pax ? 512 : 4;
	x.header = (archive_filter_bytes(j.a.get(), 0) + align - 1) / align * align;
	if (!format_write_header(fmt, j.a.get(), h)) {
		archive_failed(j, &e);
		return false;
	}
	// A sparse file's map stands before its data.
	if (pax && e.extras.sparse && !first) {
		std::string map = pax_sparse_map(e.extras.data, st.st_size);
		if (!put_bytes(j, e, map.data(), map.size()))
			return false;
	}
	x.data = archive_filter_bytes(j.a.get(), 0);
	progress_add(x.data - x.header);
	const bool later = fd && digest_later(j, e, pax);
	if (fd && !copy_data(j, e, fd.get(), pax, x, later))
		return false;
	// pax pads each entry's data to its block.
	if (pax && stored % PAX_BLOCK) {
		static const char zeros[PAX_BLOCK] = {};
		if (!put_bytes(j, e, zeros, static_cast<size_t>(PAX_BLOCK - stored % PAX_BLOCK)))
			return false;
	}
	index_put(j, x, later);
	return true;
}

// A writer of the format and filter, its blocks going to the job's sink.

// An archive's stored bytes, across its pieces.
#include "archive_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

// Works in two passes: it opens every file and notes its length in `found`, carrying on after a
// failure so that `faults` names each file that cannot be opened, and only then compares the
// lengths. Either pass failing empties fds and rebuilt, so the cursor and source_pread find
// nothing to read. Once open, files, fds, rebuilt and starts run parallel: index k is the same
// file in each.
bool source_open(archive_source &s, const std::string &archive,
                 const std::vector<stream_file> &files, fault_list &faults,
                 const std::vector<int64_t> &sizes)
{
	s = archive_source();
	s.archive = archive;
	s.files = files;
	// No files at all gives false with nothing added to `faults`, so a caller must not take
	// faults[0] unchecked.
	bool ok = !files.empty();
	std::vector<int64_t> found;
	for (const stream_file &f : files) {
		unique_fd fd;
		struct stat st;
		int64_t size = 0;
		fault why;
		s.rebuilt.emplace_back();
		if (f.rebuilt) {
			auto r = std::make_shared<rebuilt_source>();
			// A bare pointer into the shared description; the copy of `files` kept in s holds it
			// alive as long as s does.
			r->how = f.rebuilt.get();
			for (const std::string &from : f.rebuilt->from) {
				r->fds.emplace_back();
				if (!open_regular(from, r->fds.back(), why)) {
					faults.push_back(
					    fault_within(why, f.name, "rebuilt from it"));
					ok = false;
				}
			}
			size = f.rebuilt->length;
			s.rebuilt.back() = r;
		} else if (!open_regular(f.name, fd, why)) {
			faults.push_back(why);
			ok = false;
		} else if (fstat(fd.get(), &st) != 0) {
			faults.push_back(fault_errno(errno, f.name));
			ok = false;
		} else {
			size = st.st_size;
		}
		found.push_back(size);
		// Pushed for a rebuilt file too, though it holds no descriptor, to keep the indices in
		// step.
		s.fds.push_back(std::move(fd));
	}
	if (!ok) {
		s.fds.clear();
		s.rebuilt.clear();
		return false;
	}
	// Pieces that do not join would shift every byte after them.
	for (size_t k = 0; k < files.size() && files.size() > 1; k++) {
		const std::string &name = files[k].name;
		long long have = static_cast<long long>(found[k]);
		if (!sizes.empty()) {
			// A piece beyond the end of `sizes` is measured against 0 bytes; the difference in
			// number gets its own fault after the loop.
			long long want = k < sizes.size() ? static_cast<long long>(sizes[k]) : 0;
			if (have != want) {
				faults.push_back(fault_of(
				    name,
				    std::string(have < want ? "cut short" : "too long") + ": " +
				        std::to_string(have) +
				        " bytes, where the archive's index gives this piece " +
				        std::to_string(want)));
				ok = false;
			}
			continue;
		}
		// Without sizes the first piece sets the measure: 100, 100, 40 join; in 100, 60, 100 the
		// second is cut short; in 100, 100, 120 the last is too large.
		long long first = static_cast<long long>(found[0]);
		bool last = k + 1 == files.size();
		if (have < first && !last) {
			faults.push_back(fault_of(
			    name, "cut short: " + std::to_string(have) + " bytes of the " +
			              std::to_string(first) + " each piece but the last holds"));
			ok = false;
		} else if (have > first) {
			faults.push_back(
			    fault_of(name, std::to_string(have) + " bytes, more than the " +
			                       std::to_string(first) + " of the first piece"));
			ok = false;
		}
	}
	if (!sizes.empty() && sizes.size() != files.size()) {
		faults.push_back(
		    fault_of(archive, std::to_string(files.size()) +
		                          (files.size() == 1 ? " file is" : " pieces are") +
		                          " there, where its index gives it " +
		                          std::to_string(sizes.size())));
		ok = false;
	}
	if (!ok) {
		s.fds.clear();
		s.rebuilt.clear();
		return false;
	}
	// Lengths 100, 100, 40 give starts 0, 100, 200 and size 240, so a file ends where the next one
	// starts, or at size for the last.
	for (int64_t n : found) {
		s.starts.push_back(s.size);
		s.size += n;
	}
	return true;
}

// Up to want bytes of a rebuilt file at `at`: each of its k files read at
// the same offset, zeros past its end, and coded by its row, a stripe at a
// time; short only at its end; -1 with errno.
static ssize_t rebuilt_pread(const rebuilt_source &r, void *buf, size_t want, int64_t at)
{
	const rebuilt_from &how = *r.how;
	if (at >= how.length)
		return 0;
	want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), how.length - at));
	const size_t k = how.from.size();
	// Bounds the memory to k buffers of one stripe, however much is asked for.
	const size_t stripe = std::min(want, ERASURE_STRIPE);
	std::vector<std::vector<unsigned char>> in(k, std::vector<unsigned char>(stripe));
	std::vector<unsigned char *> ins(k);
	unsigned char *out = static_cast<unsigned char *>(buf);
	for (size_t done = 0; done < want;) {
		size_t n = std::min(stripe, want - done);
		int64_t off = at + static_cast<int64_t>(done);
		for (size_t i = 0; i < k; i++) {
			ins[i] = in[i].data();
			// With n 64 and a file of 100 bytes, offset 80 reads 20 bytes and leaves 44 to be
			// zeros; at offset 120 the difference is negative, so nothing is read.
			int64_t have = std::max<int64_t>(
			    0, std::min<int64_t>(static_cast<int64_t>(n), how.lengths[i] - off));
			// A short read may leave errno as it was, so it is cleared first and a 0 afterwards
			// becomes EIO: the caller builds its fault from errno.
			errno = 0;
			if (have > 0 && pread_full(r.fds[i].get(), ins[i],
			                           static_cast<size_t>(have), off) != have) {
				if (errno == 0)
					errno = EIO;
				return -1;
			}
			// The buffers are used again for each stripe, so without this the tail would still
			// hold the last stripe's bytes and spoil the decoding.
			std::fill(ins[i] + have, ins[i] + n, 0);
		}
		unsigned char *outs[1] = {out + done};
		erasure_apply(how.row, n, ins.data(), outs);
		done += n;
	}
	return static_cast<ssize_t>(want);
}

// Up to want bytes of file k of the source at `at`, from the file or
// rebuilt.
static ssize_t file_pread(const archive_source &s, size_t k, void *buf, size_t want, int64_t at)
{
	if (k < s.rebuilt.size() && s.rebuilt[k])
		return rebuilt_pread(*s.rebuilt[k], buf, want, at);
	return pread_full(s.fds[k].get(), buf, want, at);
}

// Finds the file by binary search in starts, then walks on from file to file until len is met or
// the files end. It keeps no position in the source.
ssize_t source_pread(const archive_source &s, void *buf, size_t len, int64_t offset, fault &err)
{
	if (offset < 0) {
		err = fault_errno(EINVAL, s.archive);
		return -1;
	}
	char *out = static_cast<char *>(buf);
	size_t done = 0;
	// The last file that starts at or before the offset.
	size_t k = static_cast<size_t>(std::upper_bound(s.starts.begin(), s.starts.end(), offset) -
	                               s.starts.begin());
	// The first start is 0, so with an offset of 0 or more this happens only when the source has
	// no files.
	if (k == 0)
		return 0;
	// With starts 0, 100, 200 and size 240, 100 bytes at 150 begin in file 1: 50 come from its
	// offset 50, then 40 from file 2, and 90 is returned.
	for (k--; done < len && k < s.fds.size(); k++) {
		int64_t at = offset + static_cast<int64_t>(done);
		int64_t end = k + 1 < s.starts.size() ? s.starts[k + 1] : s.size;
		if (at >= end)
			continue;
		size_t want = static_cast<size_t>(std::min<int64_t>(end - at, len - done));
		ssize_t n = file_pread(s, k, out + done, want, at - s.starts[k]);
		if (n < 0) {
			err = fault_errno(errno, s.files[k].name);
			return -1;
		}
		// The range was cut to the length found at opening, so a short count means that the file
		// has shrunk since.
		if (static_cast<size_t>(n) < want) {
			err = fault_of(s.files[k].name, "cut short while it was read");
			return -1;
		}
		done += want;
	}
	return static_cast<ssize_t>(done);
}

// The descriptor handed out still belongs to the source and must not be closed. False, with fd and
// at untouched, also covers a range past the end and a rebuilt file, which the caller has to read
// through source_pread.
bool source_locate(const archive_source &s, int64_t offset, size_t len, int &fd, int64_t &at)
{
	for (size_t k = 0; k < s.fds.size(); k++) {
		int64_t end = k + 1 < s.starts.size() ? s.starts[k + 1] : s.size;
		if (offset >= s.starts[k] && offset + static_cast<int64_t>(len) <= end) {
			// A rebuilt file has no bytes on disk to send.
			if (k < s.rebuilt.size() && s.rebuilt[k])
				return false;
			fd = s.fds[k].get();
			at = offset - s.starts[k];
			return true;
		}
	}
	return false;
}

// Keeps a pointer to the source, which must outlive the cursor.
bool cursor_begin(source_cursor &c, const archive_source &s, bool hash)
{
	c.s = &s;
	c.hash = hash;
	c.at = 0;
	c.pos = 0;
	c.found.clear();
	return !hash || sha256_begin(c.sha);
}

// A file's digest is added only by the call after its last byte, so the caller must read on until
// 0 to get the last one. An empty file is passed over in the same loop and still gets its digest,
// which keeps found in step with files.
ssize_t cursor_read(source_cursor &c, void *buf, size_t len, fault &err)
{
	const archive_source &s = *c.s;
	while (c.at < s.fds.size()) {
		int64_t end = c.at + 1 < s.starts.size() ? s.starts[c.at + 1] : s.size;
		if (c.pos < end) {
			size_t want = static_cast<size_t>(std::min<int64_t>(end - c.pos, len));
			ssize_t n = file_pread(s, c.at, buf, want, c.pos - s.starts[c.at]);
			if (n < 0) {
				err = fault_errno(errno, s.files[c.at].name);
				return -1;
			}
			if (n == 0) {
				err = fault_of(s.files[c.at].name, "cut short while it was read");
				return -1;
			}
			if (c.hash)
				sha256_add(c.sha, buf, static_cast<size_t>(n));
			c.pos += n;
			return n;
		}
		// The end of a file: its digest kept, the next one begun.
		if (c.hash) {
			c.found.push_back(sha256_end(c.sha));
			if (!sha256_begin(c.sha)) {
				err = fault_of(s.files[c.at].name, "cannot hash");
				return -1;
			}
		}
		c.at++;
	}
	return 0;
}

// Unlike cursor_read, closes a file as soon as its last byte is taken. With two files of 100 bytes
// and pos at 80, 50 bytes give 20 to the first digest and 30 to the second.
bool cursor_take(source_cursor &c, const void *buf, size_t len)
{
	const archive_source &s = *c.s;
	const char *p = static_cast<const char *>(buf);
	while (len > 0 && c.at < s.fds.size()) {
		int64_t end = c.at + 1 < s.starts.size() ? s.starts[c.at + 1] : s.size;
		size_t n = size_t(std::min<int64_t>(end - c.pos, int64_t(len)));
		if (c.hash)
			sha256_add(c.sha, p, n);
		c.pos += int64_t(n);
		p += n;
		len -= n;
		if (c.pos == end) {
			// The end of a file: its digest kept, the next one begun.
			if (c.hash) {
				c.found.push_back(sha256_end(c.sha));
				if (!sha256_begin(c.sha))
					return false;
			}
			c.at++;
		}
	}
	return true;
}

// Continues from wherever cursor_read or cursor_take left the cursor, so that files not yet read
// to their end get their digests too.
bool cursor_finish(source_cursor &c, fault_list &faults)
{
	std::vector<char> buf(1 << 17);
	bool ok = true;
	for (;;) {
		fault err;
		ssize_t n = cursor_read(c, buf.data(), buf.size(), err);
		if (n < 0) {
			faults.push_back(err);
			ok = false;
			break;
		}
		if (n == 0)
			break;
	}
	// Runs even after a failed read, for the files finished before it. The digests may also have
	// been put there by whole_finish, which hashes on another thread with the cursor's own hashing
	// off.
	for (size_t i = 0; i < c.found.size(); i++) {
		const stream_file &f = c.s->files[i];
		if (!f.hex.empty() && c.found[i] != f.hex) {
			faults.push_back(fault_of(f.name, "SHA-256 " + c.found[i] +
			                                      " does not match the manifest's " +
			                                      f.hex));
			ok = false;
		}
	}
	return ok;
}

// Opens the file as a source of one piece, so a rebuilt file goes through the same reads. The hash
// in f.hex is not compared here.
bool stream_file_sha256(const stream_file &f, std::string &hex, fault &err)
{
	archive_source s;
	fault_list faults;
	if (!source_open(s, f.name, {f}, faults)) {
		err = faults.empty() ? fault_of(f.name, "it cannot be read") : faults[0];
		return false;
	}
	source_cursor c;
	if (!cursor_begin(c, s, true)) {
		err = fault_of(f.name, "cannot hash");
		return false;
	}
	std::vector<char> buf(1 << 20);
	for (;;) {
		ssize_t n = cursor_read(c, buf.data(), buf.size(), err);
		if (n < 0)
			return false;
		if (n == 0)
			break;
	}
	if (c.found.empty()) {
		err = fault_of(f.name, "cannot hash");
		return false;
	}
	hex = c.found[0];
	return true;
}

// An archive's stored bytes, across its pieces.
#include "archive_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

bool source_open(archive_source &s, const std::string &archive,
                 const std::vector<stream_file> &files, fault_list &faults,
                 const std::vector<int64_t> &sizes)
{
	s = archive_source();
	s.archive = archive;
	s.files = files;
	bool ok = !files.empty();
	std::vector<int64_t> found;
	for (const stream_file &f : files) {
		unique_fd fd;
		struct stat st;
		int64_t size = 0;
		fault why;
		if (!open_regular(f.name, fd, why)) {
			faults.push_back(why);
			ok = false;
		} else if (fstat(fd.get(), &st) != 0) {
			faults.push_back(fault_errno(errno, f.name));
			ok = false;
		} else {
			size = st.st_size;
		}
		found.push_back(size);
		s.fds.push_back(std::move(fd));
	}
	if (!ok) {
		s.fds.clear();
		return false;
	}
	// Pieces that do not join would shift every byte after them.
	for (size_t k = 0; k < files.size() && files.size() > 1; k++) {
		const std::string &name = files[k].name;
		long long have = static_cast<long long>(found[k]);
		if (!sizes.empty()) {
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
		return false;
	}
	for (int64_t n : found) {
		s.starts.push_back(s.size);
		s.size += n;
	}
	return true;
}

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
	if (k == 0)
		return 0;
	for (k--; done < len && k < s.fds.size(); k++) {
		int64_t at = offset + static_cast<int64_t>(done);
		int64_t end = k + 1 < s.starts.size() ? s.starts[k + 1] : s.size;
		if (at >= end)
			continue;
		size_t want = static_cast<size_t>(std::min<int64_t>(end - at, len - done));
		ssize_t n = pread_full(s.fds[k].get(), out + done, want, at - s.starts[k]);
		if (n < 0) {
			err = fault_errno(errno, s.files[k].name);
			return -1;
		}
		if (static_cast<size_t>(n) < want) {
			err = fault_of(s.files[k].name, "cut short while it was read");
			return -1;
		}
		done += want;
	}
	return static_cast<ssize_t>(done);
}

bool source_locate(const archive_source &s, int64_t offset, size_t len, int &fd, int64_t &at)
{
	for (size_t k = 0; k < s.fds.size(); k++) {
		int64_t end = k + 1 < s.starts.size() ? s.starts[k + 1] : s.size;
		if (offset >= s.starts[k] && offset + static_cast<int64_t>(len) <= end) {
			fd = s.fds[k].get();
			at = offset - s.starts[k];
			return true;
		}
	}
	return false;
}

bool cursor_begin(source_cursor &c, const archive_source &s, bool hash)
{
	c.s = &s;
	c.hash = hash;
	c.at = 0;
	c.pos = 0;
	c.found.clear();
	return !hash || sha256_begin(c.sha);
}

ssize_t cursor_read(source_cursor &c, void *buf, size_t len, fault &err)
{
	const archive_source &s = *c.s;
	while (c.at < s.fds.size()) {
		int64_t end = c.at + 1 < s.starts.size() ? s.starts[c.at + 1] : s.size;
		if (c.pos < end) {
			size_t want = static_cast<size_t>(std::min<int64_t>(end - c.pos, len));
			ssize_t n =
			    pread_full(s.fds[c.at].get(), buf, want, c.pos - s.starts[c.at]);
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

// The reads of a mounted set, from its archives.
#include "mount_read.h"

#include "fault.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace
{

std::string hex_of(const unsigned char *sha)
{
	static const char digits[] = "0123456789abcdef";
	std::string hex;
	for (size_t k = 0; k < 32; k++) {
		hex += digits[sha[k] >> 4];
		hex += digits[sha[k] & 15];
	}
	return hex;
}

// Puts the stream reader at byte `offset` of entry `number`'s data,
// opening the stream again when it has gone by.
bool stream_seek(mount_archive &a, uint64_t number, int64_t offset, fault &err)
{
	if (!a.reader || a.entry > number || (a.entry == number && a.at > offset)) {
		a.reader.reset();
		a.feed = std::make_unique<whole_feed>();
		a.reader = whole_reader(*a.feed, a.stream, false, 1, err);
		if (!a.reader)
			return false;
		a.entry = 0;
		a.at = 0;
	}
	while (a.entry < number) {
		struct archive_entry *e;
		int r = read_next_header(a.reader.get(), &e);
		if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
			err = r == ARCHIVE_EOF
			          ? fault_of(a.name, "the archive ends before the entry")
			          : fault_archive(a.reader.get(), a.name);
			a.reader.reset();
			return false;
		}
		a.entry++;
		a.at = 0;
	}
	static thread_local std::vector<char> skip(1 << 16);
	while (a.at < offset) {
		size_t n = static_cast<size_t>(std::min<int64_t>(offset - a.at, skip.size()));
		la_ssize_t got = archive_read_data(a.reader.get(), skip.data(), n);
		if (got <= 0) {
			err = got == 0 ? fault_of(a.name, "the entry's data ends early")
			               : fault_archive(a.reader.get(), a.name);
			a.reader.reset();
			return false;
		}
		a.at += got;
	}
	return true;
}

ssize_t stream_read(mount_archive &a, const tree_source &s, char *buf, size_t len, int64_t offset,
                    fault &err)
{
	std::lock_guard<std::mutex> hold(a.lock);
	if (!stream_seek(a, s.number, offset, err))
		return -1;
	size_t done = 0;
	while (done < len) {
		la_ssize_t got = archive_read_data(a.reader.get(), buf + done, len - done);
		if (got < 0) {
			err = fault_archive(a.reader.get(), a.name);
			a.reader.reset();
			return -1;
		}
		if (got == 0)
			break;
		done += static_cast<size_t>(got);
		a.at += got;
	}
	return static_cast<ssize_t>(done);
}

// Bytes of the data as stored (a sparse file's without its holes).
ssize_t stored_read(mount_archive &a, const tree_source &s, char *buf, size_t len, int64_t offset,
                    fault &err)
{
	if (offset >= s.stored)
		return 0;
	len = static_cast<size_t>(std::min<int64_t>(len, s.stored - offset));
	ssize_t n = read_at(a.stream, s.data + offset, buf, len, err);
	if (n >= 0 && static_cast<size_t>(n) < len) {
		err = fault_of(a.name, "the archive ends within the entry's data");
		return -1;
	}
	return n;
}

// Bytes of the file as it reads, holes as zeros.
ssize_t file_read(const mount_tree &t, const tree_inode &i, mount_archive &a, const tree_source &s,
                  char *buf, size_t len, int64_t offset, fault &err)
{
	if (a.access == ACCESS_STREAM)
		return stream_read(a, s, buf, len, offset, err);
	if (i.extent_count == 0)
		return stored_read(a, s, buf, len, offset, err);
	memset(buf, 0, len);
	int64_t end = offset + static_cast<int64_t>(len);
	int64_t stored_at = 0;
	for (uint32_t k = 0; k < i.extent_count; k++) {
		const extent &x = t.extents[i.extents + k];
		int64_t from = std::max(offset, x.offset), to = std::min(end, x.offset + x.length);
		if (from < to) {
			size_t want = static_cast<size_t>(to - from);
			ssize_t n = stored_read(a, s, buf + (from - offset), want,
			                        stored_at + (from - x.offset), err);
			if (n < 0)
				return -1;
			if (static_cast<size_t>(n) < want) {
				err = fault_of(a.name, "the archive ends within the entry's data");
				return -1;
			}
		}
		stored_at += x.length;
	}
	return static_cast<ssize_t>(len);
}

bool matches(sha256 &sha, const tree_source &s)
{
	return sha256_end(sha) == hex_of(s.sha);
}

// Puts an archive first among those whose frames are kept, and empties the
// cache of the one that falls off the end (a frame still being copied from
// stays with its reader until it is done).
void touch_cache(mount_reader &r, uint32_t archive)
{
	std::lock_guard<std::mutex> hold(r.caches_lock);
	auto at = std::find(r.caches.begin(), r.caches.end(), archive);
	if (at == r.caches.begin() && at != r.caches.end())
		return;
	if (at != r.caches.end())
		r.caches.erase(at);
	r.caches.insert(r.caches.begin(), archive);
	if (r.caches.size() <= r.cached_archives)
		return;
	frame_cache &c = *(*r.archives)[r.caches.back()]->stream.cache;
	r.caches.pop_back();
	std::lock_guard<std::mutex> drop(c.lock);
	c.entries.clear();
}

} // namespace

void open_mount_archive(mount_archive &a, const std::vector<frame_info> &table)
{
	if (a.lost)
		return;
	std::vector<stream_file> files;
	for (const std::string &f : a.files)
		files.push_back({f, ""});
	fault_list faults;
	if (!source_open(a.source, a.name, files, faults)) {
		// The first fault says why it is lost.
		a.lost = true;
		a.why = faults.empty() ? "it cannot be opened" : fault_words(faults[0]);
		return;
	}
	if (a.access == ACCESS_PLAIN) {
		stream_plain(a.stream, a.source);
		return;
	}
	// The frames from the index, or else from their headers; a stream
	// that is not one of frames is read again from its start.
	fault err;
	if (a.access == ACCESS_STREAM || !stream_frames(a.stream, a.source, table, err)) {
		a.access = ACCESS_STREAM;
		stream_sequential(a.stream, a.source);
	}
}

void reader_begin(mount_reader &r, const mount_tree &t,
                  std::vector<std::unique_ptr<mount_archive>> &archives)
{
	r.tree = &t;
	r.archives = &archives;
	r.state = std::make_unique<std::atomic<uint8_t>[]>(t.inodes.size());
	for (size_t k = 0; k < t.inodes.size(); k++)
		r.state[k] = 0;
}

namespace
{

// One read of an inode's data, from the archive it is read from.
struct inode_read {
	mount_reader &r;
	uint32_t inode;
	const tree_inode &i;
	mount_archive &a;
	const tree_source &s;
};

// The first copy of the data in an archive that is there, or tree_none.
uint32_t present_source(const mount_reader &r, const tree_inode &i)
{
	const mount_tree &t = *r.tree;
	uint32_t k = i.source;
	while (k != tree_none && (*r.archives)[t.sources[k].archive]->lost)
		k = t.sources[k].next;
	return k;
}

// No archive that is there holds the data: said once a file, however
// often it is tried.
ssize_t none_there(mount_reader &r, uint32_t inode)
{
	const mount_tree &t = *r.tree;
	const tree_inode &i = t.inodes[inode];
	if (r.state[inode].fetch_or(READ_SAID) & READ_SAID)
		return -EIO;
	if (i.source == tree_none) {
		report("%s: no archive of the set holds its data", tree_path(t, inode).c_str());
	} else {
		mount_archive &a = *(*r.archives)[t.sources[i.source].archive];
		report("%s: %s: the archive is lost (%s)", a.name.c_str(),
		       tree_path(t, inode).c_str(), a.why.c_str());
	}
	return -EIO;
}

// Its data does not match the index's: EIO from then on, said once.
ssize_t damaged(const inode_read &d)
{
	if (!(d.r.state[d.inode].fetch_or(READ_DAMAGED) & READ_DAMAGED))
		report("%s: %s: its data does not match the index's SHA-256", d.a.name.c_str(),
		       tree_path(*d.r.tree, d.inode).c_str());
	return -EIO;
}

// A file small enough to be checked whole before any of it is served.
ssize_t read_checked_whole(const inode_read &d, char *buf, size_t len, int64_t offset)
{
	fault err;
	std::vector<char> whole(static_cast<size_t>(d.i.size));
	ssize_t n = file_read(*d.r.tree, d.i, d.a, d.s, whole.data(), whole.size(), 0, err);
	if (n < 0 || static_cast<size_t>(n) != whole.size()) {
		if (n >= 0)
			err = fault_of(d.a.name, "the entry's data ends early");
		report_fault(fault_within(err, d.a.name, tree_path(*d.r.tree, d.inode)));
		return -EIO;
	}
	sha256 sha;
	if (!sha256_begin(sha))
		return -EIO;
	sha256_add(sha, whole.data(), whole.size());
	if (!matches(sha, d.s))
		return damaged(d);
	d.r.state[d.inode] |= READ_CHECKED;
	memcpy(buf, whole.data() + offset, len);
	return static_cast<ssize_t>(len);
}

// The n bytes read at offset into the handle's hash: in order once the
// reads ahead are put in their place, checked when the file is read whole.
ssize_t hash_read(const inode_read &d, read_handle &h, const char *buf, ssize_t n, int64_t offset)
{
	std::lock_guard<std::mutex> hold(h.lock);
	if (h.gave_up || offset < h.next)
		return n;
	if (!h.begun) {
		if (!sha256_begin(h.sha)) {
			h.gave_up = true;
			return n;
		}
		h.begun = true;
	}
	if (offset > h.next) {
		if (h.ahead_bytes + static_cast<size_t>(n) > read_ahead_bound) {
			h.gave_up = true;
			h.ahead.clear();
			h.ahead_bytes = 0;
		} else if (h.ahead.emplace(offset, std::string(buf, static_cast<size_t>(n)))
		               .second) {
			h.ahead_bytes += static_cast<size_t>(n);
		}
		return n;
	}
	sha256_add(h.sha, buf, static_cast<size_t>(n));
	h.next += n;
	while (!h.ahead.empty() && h.ahead.begin()->first <= h.next) {
		const std::string &b = h.ahead.begin()->second;
		int64_t skip = h.next - h.ahead.begin()->first;
		if (skip < static_cast<int64_t>(b.size())) {
			sha256_add(h.sha, b.data() + skip, b.size() - static_cast<size_t>(skip));
			h.next += static_cast<int64_t>(b.size()) - skip;
		}
		h.ahead_bytes -= b.size();
		h.ahead.erase(h.ahead.begin());
	}
	if (h.next == d.i.size) {
		h.gave_up = true; // done
		if (!matches(h.sha, d.s))
			return damaged(d);
		d.r.state[d.inode] |= READ_CHECKED;
	}
	return n;
}

} // namespace

ssize_t mount_read(mount_reader &r, uint32_t inode, read_handle &h, char *buf, size_t len,
                   int64_t offset)
{
	const mount_tree &t = *r.tree;
	const tree_inode &i = t.inodes[inode];
	if (offset < 0)
		return -EINVAL;
	if (offset >= i.size || len == 0)
		return 0;
	len = static_cast<size_t>(std::min<int64_t>(len, i.size - offset));
	if (r.state[inode] & READ_DAMAGED)
		return -EIO;
	uint32_t k = present_source(r, i);
	if (k == tree_none)
		return none_there(r, inode);
	const tree_source &s = t.sources[k];
	mount_archive &a = *(*r.archives)[s.archive];
	if (a.access == ACCESS_FRAMES)
		touch_cache(r, s.archive);
	const inode_read d{r, inode, i, a, s};
	bool check = s.has_sha && !(r.state[inode] & READ_CHECKED);
	if (check && static_cast<uint64_t>(i.size) <= r.small)
		return read_checked_whole(d, buf, len, offset);
	fault err;
	ssize_t n = file_read(t, i, a, s, buf, len, offset, err);
	if (n < 0) {
		report_fault(fault_within(err, a.name, tree_path(t, inode)));
		return -EIO;
	}
	return check ? hash_read(d, h, buf, n, offset) : n;
}

bool mount_locate(mount_reader &r, uint32_t inode, int64_t offset, size_t len, int &fd, int64_t &at)
{
	const mount_tree &t = *r.tree;
	const tree_inode &i = t.inodes[inode];
	if (!(r.state[inode] & READ_CHECKED) || i.extent_count || i.source == tree_none ||
	    offset < 0 || offset + static_cast<int64_t>(len) > i.size)
		return false;
	const tree_source &s = t.sources[i.source];
	const mount_archive &a = *(*r.archives)[s.archive];
	if (a.lost || a.access != ACCESS_PLAIN || s.stored != i.size)
		return false;
	// The piece that holds the range whole.
	return source_locate(a.source, s.data + offset, len, fd, at);
}

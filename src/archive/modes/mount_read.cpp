// The reads of a mounted set, from its archives.
#include "mount_read.h"

#include "checksum.h"
#include "fault.h"
#include "header_match.h"
#include "pax_times.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace
{

std::string hex_of(const unsigned char *sha)
{
	return sha256_hex(sha);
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
		int r = read_next_header(a.reader.get(), &a.header);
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
	c.bytes = 0;
}

} // namespace

std::vector<stream_file> mount_files(const mount_archive &a)
{
	std::vector<stream_file> files;
	for (size_t i = 0; i < a.files.size(); i++)
		files.push_back({a.files[i], "", i < a.rebuilt.size() ? a.rebuilt[i] : nullptr});
	return files;
}

void open_mount_archive(mount_archive &a, const std::vector<frame_info> &table)
{
	if (a.lost)
		return;
	std::vector<stream_file> files = mount_files(a);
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
	if (a.access == ACCESS_FRAMES && stream_frames(a.stream, a.source, table, err)) {
		bool small = true;
		for (const frame_info &f : a.stream.table)
			small = small && f.size <= mount_frame_bytes;
		if (small) {
			a.stream.cache->bound = mount_frame_bytes;
			return;
		}
	}
	a.access = ACCESS_STREAM;
	stream_sequential(a.stream, a.source);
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

// It is not what the index says: EIO from then on, said once.
ssize_t damaged(const inode_read &d, const std::string &why)
{
	if (!(d.r.state[d.inode].fetch_or(READ_DAMAGED) & READ_DAMAGED))
		report("%s: %s: %s", d.a.name.c_str(), tree_path(*d.r.tree, d.inode).c_str(),
		       why.c_str());
	return -EIO;
}

ssize_t failed(const inode_read &d, const fault &err)
{
	report_fault(fault_within(err, d.a.name, tree_path(*d.r.tree, d.inode)));
	return -EIO;
}

// The path of one name of the tree, from the root.
std::string name_path(const mount_tree &t, uint32_t name)
{
	std::string path;
	for (size_t guard = 0; name != 0 && guard < t.names.size(); guard++) {
		path = std::string(tree_name_text(t, name)) + (path.empty() ? "" : "/" + path);
		name = t.inodes[t.names[name].parent].name;
	}
	return path;
}

// What the index says of the entry, as the table keeps it: what is served.
index_entry index_said(const inode_read &d, const std::string &name)
{
	const mount_tree &t = *d.r.tree;
	index_entry x;
	x.name = name;
	x.header = d.s.header;
	x.kind = 'f';
	x.mode = d.i.mode & 07777;
	x.uid = d.i.uid;
	x.gid = d.i.gid;
	x.uname = t.owner_names[d.s.uname];
	x.gname = t.owner_names[d.s.gname];
	x.mtime = {d.i.mtime, static_cast<long>(d.i.mtime_ns)};
	x.has_atime = d.i.flags & TREE_HAS_ATIME;
	x.atime = {d.i.atime, static_cast<long>(d.i.atime_ns)};
	x.size = d.i.size;
	return x;
}

// The first of what the index says of the entry that the header just read
// does not, or "". `start`: where the reader's bytes begin in the stream.
std::string header_said(const inode_read &d, struct archive *a, struct archive_entry *e,
                        int64_t start)
{
	const char *p = archive_entry_pathname(e);
	std::string name = p ? p : "";
	if (!tree_is_name(*d.r.tree, d.s.entry_name, name))
		return header_words::said(
		    "the name ", header_words::quoted(name_path(*d.r.tree, d.s.entry_name)),
		    header_words::quoted(name));
	bool pax = (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
	return header_difference(index_said(d, name), d.a.version, a, e, name, pax, start);
}

// The entry's header, read at the index's offset, against the index; its
// data must start where the index says too. 0, or -EIO (said).
ssize_t check_header(const inode_read &d)
{
	if (!d.a.indexed)
		return 0; // the table is the archive's headers
	fault err;
	std::string diff;
	const std::string at = header_words::number(d.s.header);
	if (d.a.access == ACCESS_STREAM) {
		std::lock_guard<std::mutex> hold(d.a.lock);
		if (!stream_seek(d.a, d.s.number, 0, err))
			return failed(d, err);
		settle_pax_times(d.a.stream, d.a.reader.get(), d.a.header);
		diff = header_said(d, d.a.reader.get(), d.a.header, 0);
		return diff.empty() ? 0 : damaged(d, diff);
	}
	range_feed f;
	int64_t end = std::max(d.s.header, std::min(d.a.stream.size, d.s.data + d.s.stored));
	archive_reader a = range_reader(f, d.a.stream, d.s.header, end, err);
	struct archive_entry *e = nullptr;
	int r = a ? read_next_header(a.get(), &e) : ARCHIVE_FATAL;
	if (faulty(f.err))
		return failed(d, f.err); // the archive could not be read there
	if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
		return damaged(d, "its index gives a header at byte " + at +
		                      " where the archive holds none");
	settle_pax_times(d.a.stream, a.get(), e, d.s.header);
	diff = header_said(d, a.get(), e, d.s.header);
	int64_t data = d.s.header + archive_filter_bytes(a.get(), 0);
	if (diff.empty() && data != d.s.data)
		diff = header_words::said("its data at byte ", header_words::number(d.s.data),
		                          "it at byte " + header_words::number(data));
	return diff.empty() ? 0 : damaged(d, diff);
}

// len bytes of the file at offset, or -1 with the fault in err.
bool read_full(const inode_read &d, char *buf, size_t len, int64_t offset, fault &err)
{
	for (size_t done = 0; done < len;) {
		ssize_t n = file_read(*d.r.tree, d.i, d.a, d.s, buf + done, len - done,
		                      offset + static_cast<int64_t>(done), err);
		if (n < 0)
			return false;
		if (n == 0) {
			err = fault_of(d.a.name, "the entry's data ends early");
			return false;
		}
		done += static_cast<size_t>(n);
	}
	return true;
}

// The file's data hashed whole against the index's SHA-256, before any of
// it is served, a MiB at a time; a small file's kept in `kept`. 0, or
// -EIO (said).
ssize_t check_whole(const inode_read &d, std::vector<char> &kept)
{
	sha256 sha;
	if (!sha256_begin(sha))
		return failed(d, fault_of(d.a.name, "cannot hash"));
	const bool keep = static_cast<uint64_t>(d.i.size) <= d.r.small;
	std::vector<char> chunk(keep ? static_cast<size_t>(d.i.size) : size_t(1) << 20);
	for (int64_t at = 0; at < d.i.size;) {
		size_t n = static_cast<size_t>(std::min<int64_t>(d.i.size - at, chunk.size()));
		fault err;
		if (!read_full(d, chunk.data(), n, at, err))
			return failed(d, err);
		sha256_add(sha, chunk.data(), n);
		at += static_cast<int64_t>(n);
	}
	if (!matches(sha, d.s))
		return damaged(d, "its data does not match the index's SHA-256");
	if (keep)
		kept.swap(chunk);
	return 0;
}

// Whether the index gives the file's blocks their SHA-256, one a block.
bool by_blocks(const inode_read &d)
{
	uint64_t want = (static_cast<uint64_t>(d.i.size) + index_block_size - 1) / index_block_size;
	return d.s.block_count != 0 && d.s.block_count == want;
}

std::shared_ptr<const std::vector<char>> block_find(block_cache &c, uint32_t inode, uint64_t block)
{
	std::lock_guard<std::mutex> hold(c.lock);
	for (auto &e : c.entries)
		if (e.inode == inode && e.block == block) {
			e.used = ++c.clock;
			return e.data;
		}
	return nullptr;
}

// Keeps a checked block, the oldest going until it fits the bound.
void block_put(block_cache &c, uint32_t inode, uint64_t block,
               std::shared_ptr<const std::vector<char>> data)
{
	std::vector<std::shared_ptr<const std::vector<char>>> dropped; // freed after the lock
	std::lock_guard<std::mutex> hold(c.lock);
	if (data->size() > c.bound)
		return;
	for (auto &e : c.entries)
		if (e.inode == inode && e.block == block)
			return; // another thread checked it meanwhile
	while (!c.entries.empty() &&
	       (c.bytes + data->size() > c.bound || c.entries.size() >= c.capacity)) {
		auto oldest =
		    std::min_element(c.entries.begin(), c.entries.end(),
		                     [](const block_cache::entry &a, const block_cache::entry &b) {
			                     return a.used < b.used;
		                     });
		c.bytes -= oldest->data->size();
		dropped.push_back(std::move(oldest->data));
		c.entries.erase(oldest);
	}
	c.bytes += data->size();
	c.entries.push_back({inode, block, ++c.clock, std::move(data)});
}

// The blocks a read covers, each checked against its SHA-256 (or taken
// checked from the cache), and only their checked bytes served.
ssize_t read_blocks(const inode_read &d, char *buf, size_t len, int64_t offset)
{
	const mount_tree &t = *d.r.tree;
	for (size_t done = 0; done < len;) {
		int64_t pos = offset + static_cast<int64_t>(done);
		uint64_t b = static_cast<uint64_t>(pos / index_block_size);
		int64_t from = static_cast<int64_t>(b) * index_block_size;
		std::shared_ptr<const std::vector<char>> data = block_find(d.r.blocks, d.inode, b);
		if (!data) {
			auto fresh = std::make_shared<std::vector<char>>(
			    static_cast<size_t>(std::min(index_block_size, d.i.size - from)));
			fault err;
			if (!read_full(d, fresh->data(), fresh->size(), from, err))
				return failed(d, err);
			sha256 sha;
			if (!sha256_begin(sha))
				return failed(d, fault_of(d.a.name, "cannot hash"));
			sha256_add(sha, fresh->data(), fresh->size());
			if (sha256_end(sha) != hex_of(t.blocks[d.s.blocks + b].data()))
				return damaged(
				    d, "block " + std::to_string(b) +
				           " of its data does not match the index's SHA-256");
			block_put(d.r.blocks, d.inode, b, fresh);
			data = std::move(fresh);
		}
		size_t at = static_cast<size_t>(pos - from);
		size_t n = std::min(len - done, data->size() - at);
		memcpy(buf + done, data->data() + at, n);
		done += n;
	}
	return static_cast<ssize_t>(len);
}

} // namespace

ssize_t mount_read(mount_reader &r, uint32_t inode, read_handle &, char *buf, size_t len,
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
	const bool blocks = by_blocks(d);
	uint8_t state = r.state[inode];
	if (!(state & READ_HEADER) || (!blocks && a.indexed && !(state & READ_CHECKED))) {
		// One thread checks; the others wait for what it found.
		std::lock_guard<std::mutex> hold(r.checking[inode % 64]);
		state = r.state[inode];
		if (state & READ_DAMAGED)
			return -EIO;
		if (!(state & READ_HEADER)) {
			if (check_header(d) < 0)
				return -EIO;
			r.state[inode] |= READ_HEADER;
		}
		if (!blocks && !(state & READ_CHECKED) && a.indexed) {
			if (!s.has_sha)
				return damaged(d, "its index gives its data no SHA-256");
			std::vector<char> kept;
			if (check_whole(d, kept) < 0)
				return -EIO;
			r.state[inode] |= READ_CHECKED;
			if (!kept.empty()) {
				memcpy(buf, kept.data() + offset, len);
				return static_cast<ssize_t>(len);
			}
		}
	}
	if (blocks)
		return read_blocks(d, buf, len, offset);
	fault err;
	ssize_t n = file_read(t, i, a, s, buf, len, offset, err);
	if (n < 0)
		return failed(d, err);
	return n;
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

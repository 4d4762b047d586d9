// --verify: every archive of a set read once, its bytes hashed as they go by
// while its entries are matched against its list and its index (each file's
// data by its digests, hashed on threads beside the reading), and with
// --compare every entry matched against the tree too. Archives are read on up to -j threads
// at once; what the set's names and files need of the archives before is
// checked afterwards, one archive after the other in master-list order, and
// each archive's messages come out in that order too.
#include "verify.h"

#include "archive_io.h"
#include "archive_stream.h"
#include "attrs.h"
#include "beneath.h"
#include "block_hash.h"
#include "checksum.h"
#include "fault.h"
#include "fd.h"
#include "header_match.h"
#include "index_links.h"
#include "json.h"
#include "lines.h"
#include "links.h"
#include "manifest.h"
#include "media.h"
#include "name_check.h"
#include "pax_times.h"
#include "pool.h"
#include "progress.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"
#include "set_open.h"
#include "set_root.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace
{

// What the tree says of an inode an archive holds under more than one
// name, so that every name of it in the archive is found to be one file
// there.
struct tree_inode {
	dev_t dev;
	ino_t ino;
	std::string first; // the name it was first seen under
	bool data_due;     // first named without its data (GNU cpio's way)
};

// An entry as the set's names take it, kept for the archive's turn.
struct set_name {
	std::string raw; // as the archive names it
	bool has_raw;
	mode_t kind;
	size_t entry;
	bool linked;       // a file of several names
	link_key key;      // as the archive numbers it
	bool has_other;    // a hard-link entry, naming
	std::string other; // the name it is a link to
};

// A file of several names as this archive first met it in the tree, to be
// found the same file under the set's earlier names.
struct crossing {
	link_key key;
	dev_t dev;
	ino_t ino;
	std::string path;
};

// One archive read on its own thread: what it found, its faults handed
// back, and what the set's checks need of it.
struct archive_check {
	const options &o;
	std::vector<char> tree_buf = std::vector<char>(1 << 17);
	std::unordered_map<link_key, tree_inode, link_key_hash> links; // this archive's
	bool at_second = false; // a newc archive was compared
	std::vector<set_name> names;
	std::vector<crossing> crossings;
	// The first names here of files of several names its index numbers, to
	// be one file with the set's earlier names only where they agree.
	std::vector<std::pair<link_key, group_name>> grouped;
	fault_list faults; // reported in the archive's turn
	size_t entries = 0;
	bool ok = false;
	bool unlisted = false;                // its list is not there: entries not compared
	unsigned decoders = 1;                // threads that decompress its zstd frames ahead
	struct data_digest *digest = nullptr; // the entry's data hashed as it is read
	// Every checksum file must be there.
	bool sums_needed = false;
	// The folder --compare runs in, and the folders of the tree's names below
	// it, in turn.
	unique_fd here;
	parent_walker walker;

	explicit archive_check(const options &opts) : o(opts) {}
};

// What the set's checks keep from one archive to the next, and the turn of
// the archives read.
struct verify_run {
	const options &o;
	const std::vector<set_archive> &set;
	name_check names;   // the set's names, as --extract takes them
	linked_files files; // the files of several names the set holds so far
	std::unordered_map<link_key, crossing, link_key_hash> inodes; // their tree's files
	set_groups groups; // by what the archives hold of their names
	bool at_second = false;
	size_t failed = 0;
	std::mutex lock;
	std::condition_variable turn;
	std::vector<std::unique_ptr<archive_check>> read; // done, waiting for their turn
	size_t next = 0;                                  // the archive whose turn it is
	size_t ahead = 1;                                 // how many archives may be read past it
	bool in_turn = false;                             // a thread takes the turns
	std::vector<json_archive> out;                    // for --json, in the set's order
	size_t unlisted = 0;                              // archives whose list is not there
	bool set_has_record = false;
};

// Where a name is in the tree: its folder's descriptor and its last name,
// reached one folder after another from the folder --compare runs in, so
// that a name of any length is found; with --dereference (links on the way
// followed), and a name from the file system's root or with "..", by its
// path (at AT_FDCWD).
struct tree_place {
	int dir = AT_FDCWD;
	std::string name;
};

// 0, or the errno of a folder on the way that is not there.
int place_of(archive_check &run, const std::string &path, tree_place &p)
{
	bool by_path = run.o.dereference || path.empty() || path[0] == '/' || path == "." ||
	               path == ".." || path.compare(0, 3, "../") == 0 ||
	               path.find("/../") != std::string::npos ||
	               (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
	if (!by_path && !run.here) {
		run.here.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
		if (!run.here)
			return errno;
		run.walker.root = run.here.get();
	}
	p.dir = AT_FDCWD;
	p.name = path;
	if (by_path)
		return 0;
	int dir = walk_parent(run.walker, path, p.name);
	if (dir < 0)
		return errno;
	p.dir = dir;
	return 0;
}

void keep_name(archive_check &c, struct archive_entry *e, size_t entry)
{
	const char *raw = archive_entry_pathname(e);
	const char *other = archive_entry_hardlink(e);
	bool linked = archive_entry_filetype(e) == AE_IFREG && archived_linked(e);
	c.names.push_back({raw ? raw : "", raw != nullptr, archive_entry_filetype(e), entry, linked,
	                   linked ? archived_key(e) : link_key{0, 0}, other != nullptr,
	                   other ? other : ""});
}

// What --extract would refuse of an archive's entries, in the set's order:
// a name, and a name of a file of several names whose file the set does not
// hold before.
bool extractable(verify_run &run, const archive_check &c, const std::string &aname)
{
	bool all = true;
	for (const set_name &n : c.names) {
		bool ok = name_check_add(run.names, n.has_raw ? n.raw.c_str() : nullptr, n.kind,
		                         aname, n.entry);
		if (ok && n.linked && run.files.insert(n.key).second && n.has_other) {
			report("%s: %s: a name of %s, which is no file of the set before it; "
			       "--extract refuses it",
			       aname.c_str(), n.raw.c_str(), n.other.c_str());
			ok = false;
		}
		all = all && ok;
	}
	return all;
}

// The names of one file in several archives, by their indexes, must be
// what their archives hold alike: else --extract would make two files one.
bool same_groups(verify_run &run, const archive_check &c, const std::string &aname)
{
	bool ok = true;
	for (const auto &g : c.grouped) {
		const group_name *first;
		if (const char *what = group_join(run.groups, g.first, g.second, first)) {
			report("%s: entry %zu (%s): its index makes it one file with %s of %s, "
			       "whose %s differs",
			       aname.c_str(), g.second.entry, g.second.name.c_str(),
			       first->name.c_str(), first->archive.c_str(), what);
			ok = false;
		}
	}
	return ok;
}

// Every name of one file in the set is one file in the tree, across
// archives too.
bool same_inodes(verify_run &run, const archive_check &c, const std::string &aname)
{
	bool ok = true;
	for (const crossing &x : c.crossings) {
		auto found = run.inodes.emplace(x.key, x);
		const crossing &first = found.first->second;
		if (!found.second && (first.dev != x.dev || first.ino != x.ino)) {
			report("%s: %s: one file with %s in the archive, not in the tree",
			       aname.c_str(), x.path.c_str(), first.path.c_str());
			ok = false;
		}
	}
	return ok;
}

const char *kind_name(mode_t m)
{
	switch (m & S_IFMT) {
	case S_IFREG:
		return "a file";
	case S_IFDIR:
		return "a directory";
	case S_IFLNK:
		return "a symbolic link";
	case S_IFCHR:
		return "a character device";
	case S_IFBLK:
		return "a block device";
	case S_IFIFO:
		return "a FIFO";
	case S_IFSOCK:
		return "a socket";
	}
	return "of an unknown kind";
}

// The data of an archive's files hashed as the writer hashes it, holes as
// zeros, for the data digests and block digests its index gives. The bytes
// are copied into a ring of buffers (libarchive's go with its next read),
// and each buffer is hashed on two threads while the reading thread reads
// on, as a stream of the archive's files: one takes each file's whole
// digest, the other the digests of the blocks (set_index.h) of the files of
// more than one (a file of one has its data's). A file's digests are matched
// with its index a few files later, once they are taken.
struct data_digest {
	// Of a buffer: smaller ones, handed more often, were slower.
	static constexpr size_t ring_bytes = 1 << 20;
	// A buffer of the ring: the files' bytes, the whole hasher's files
	// ending in it where `ends` say, and the handing of it to each hasher
	// (counted from 1; 0 for none) after which it is not to be written.
	struct slot {
		std::vector<char> bytes;
		std::vector<size_t> ends;
		uint64_t handed[2] = {0, 0};
	};
	slot ring[block_hash_depth + 1]; // before the hashers: they end first
	block_hasher whole, blocks;
	bool begun = false;
	uint64_t handings[2] = {0, 0};
	size_t cur = 0, fill = 0; // the buffer being filled, and its bytes
	// The file being hashed.
	int64_t end = 0;       // of its bytes hashed
	bool read = false;     // its data was read (by --compare, or for the digests)
	bool done = false;     // every block of it came through
	bool by_block = false; // its blocks' digests are needed
	// The files hashed and not yet matched, in order, with how many digests
	// each is due from each hasher, and the digests taken and not yet
	// matched from `at` on.
	struct due {
		size_t entry;
		std::string name;
		bool check; // its data came whole
		size_t wholes, blocks;
	};
	std::deque<due> dues;
	std::vector<block_digest> got[2];
	size_t at[2] = {0, 0};
};

// The buffer being filled to the whole hasher, with the files that end in
// it, and to the blocks' hasher too with `to_blocks` (its file ending in it
// with `ending`); then the next buffer, once each hasher is done with it.
void digest_hand(data_digest &d, bool to_blocks, bool ending)
{
	data_digest::slot &s = d.ring[d.cur];
	if (d.fill > 0 || !s.ends.empty()) {
		block_hash_add(d.whole, s.bytes.data(), d.fill, s.ends);
		s.handed[0] = ++d.handings[0];
	}
	if (to_blocks && d.fill > 0) {
		std::vector<size_t> ends;
		if (ending)
			ends.push_back(d.fill);
		block_hash_add(d.blocks, s.bytes.data(), d.fill, ends);
		s.handed[1] = ++d.handings[1];
	}
	d.cur = (d.cur + 1) % (block_hash_depth + 1);
	d.fill = 0;
	data_digest::slot &next = d.ring[d.cur];
	// A hasher may be behind by block_hash_depth handings.
	block_hasher *hashers[2] = {&d.whole, &d.blocks};
	for (int k = 0; k < 2; k++)
		if (next.handed[k] && d.handings[k] - next.handed[k] < block_hash_depth)
			block_hash_wait(*hashers[k]);
	next.ends.clear();
	next.handed[0] = next.handed[1] = 0;
}

// A file's data begins, of more than one block when `by_block`.
void digest_begin(data_digest &d, bool by_block)
{
	if (!d.begun) {
		d.begun = true;
		for (data_digest::slot &s : d.ring)
			s.bytes.resize(data_digest::ring_bytes);
		block_hash_begin(d.whole, INT64_MAX, true);
		block_hash_begin(d.blocks, index_block_size, true);
	}
	// A file of several blocks has buffers of its own, for its blocks.
	if (by_block && (d.fill > 0 || !d.ring[d.cur].ends.empty()))
		digest_hand(d, false, false);
	d.by_block = by_block;
	d.end = 0;
	d.read = d.done = false;
}

// Bytes of the data at d.end into its digests.
void digest_bytes(data_digest &d, const char *p, size_t n)
{
	d.end += static_cast<int64_t>(n);
	while (n > 0) {
		std::vector<char> &b = d.ring[d.cur].bytes;
		size_t k = std::min(n, b.size() - d.fill);
		memcpy(b.data() + d.fill, p, k);
		d.fill += k;
		p += k;
		n -= k;
		// Many small files are handed at once, a bounded number.
		if (d.fill == b.size() || d.ring[d.cur].ends.size() >= 1024)
			digest_hand(d, d.by_block, false);
	}
}

void digest_zeros(data_digest &d, int64_t to)
{
	static const char zeros[1 << 12] = {};
	while (d.end < to)
		digest_bytes(d, zeros,
		             static_cast<size_t>(std::min<int64_t>(to - d.end, sizeof zeros)));
}

void digest_add(data_digest *d, const void *block, size_t len, int64_t offset)
{
	if (!d)
		return;
	digest_zeros(*d, offset);
	digest_bytes(*d, static_cast<const char *>(block), len);
}

void digest_done(data_digest *d)
{
	if (d)
		d->done = true;
}

// The file's data ends, at `size` if it came whole: its digests are due.
void digest_end(data_digest &d, size_t entry, const std::string &name, int64_t size)
{
	if (d.done)
		digest_zeros(d, size);
	data_digest::due due{entry, name, d.done, d.end > 0 ? 1u : 0u, 0};
	if (d.end > 0)
		d.ring[d.cur].ends.push_back(d.fill);
	if (d.by_block) {
		due.blocks = static_cast<size_t>(index_blocks(d.end));
		digest_hand(d, true, true);
	}
	d.dues.push_back(std::move(due));
	d.by_block = false;
}

// Where --compare does not read the entry's data, read for its digests.
// An archive that cannot go on is named by the next header's read, as
// when the data is passed over; any other error is reported, in `failed`.
void digest_data(data_digest &d, struct archive *a, const char *aname, const std::string &name,
                 bool &failed)
{
	d.read = true;
	for (;;) {
		const void *block;
		size_t len;
		la_int64_t offset;
		int r = archive_read_data_block(a, &block, &len, &offset);
		if (r == ARCHIVE_EOF) {
			digest_done(&d);
			return;
		}
		if (r == ARCHIVE_FATAL)
			return;
		if (r != ARCHIVE_OK) {
			const char *why = archive_error_string(a);
			report("%s: %s: %s", aname, name.c_str(),
			       why ? why : "its data cannot be read");
			failed = true;
			return;
		}
		digest_add(&d, block, len, offset);
	}
}

// Reads the entry's data and the tree file's side by side. False after a
// read error of the archive (reported: the archive cannot go on).
// Whether the tree's file holds only zeros from `from` to `to`, where the
// archive has a hole; its own holes are passed over unread.
bool zeros_between(archive_check &run, int fd, int64_t from, int64_t to, int64_t &first)
{
	while (from < to) {
		off_t data = lseek(fd, from, SEEK_DATA);
		if (data < 0 || data >= to)
			return true;
		size_t want = static_cast<size_t>(
		    std::min<int64_t>(to - data, static_cast<int64_t>(run.tree_buf.size())));
		ssize_t n = pread_full(fd, run.tree_buf.data(), want, data);
		if (n <= 0)
			return true;
		for (ssize_t i = 0; i < n; i++)
			if (run.tree_buf[static_cast<size_t>(i)] != 0) {
				first = data + i;
				return false;
			}
		from = data + n;
	}
	return true;
}

bool compare_data(archive_check &run, struct archive *a, const std::string &aname,
                  const tree_place &at, const std::string &path, int64_t size, bool &differs,
                  int64_t &data_bytes)
{
	unique_fd fd(openat(at.dir, at.name.c_str(),
	                    O_RDONLY | O_CLOEXEC | (run.o.dereference ? 0 : O_NOFOLLOW)));
	if (!fd) {
		report_errno(errno, "%s: %s: cannot read the tree's file", aname.c_str(),
		             path.c_str());
		differs = true;
	}
	const void *block;
	la_int64_t offset;
	bool reported = !fd;
	int64_t end = 0, nonzero = 0;
	data_bytes = 0;
	if (run.digest)
		run.digest->read = true;
	for (;;) {
		size_t len;
		int r = archive_read_data_block(a, &block, &len, &offset);
		if (r == ARCHIVE_EOF) {
			digest_done(run.digest);
			break;
		}
		if (r != ARCHIVE_OK) {
			// A cut archive may leave libarchive without words of its own.
			const char *why = archive_error_string(a);
			report("%s: %s: %s", aname.c_str(), path.c_str(),
			       why ? why : "its data cannot be read");
			return r != ARCHIVE_FATAL;
		}
		digest_add(run.digest, block, len, offset);
		const char *p = static_cast<const char *>(block);
		data_bytes += static_cast<int64_t>(len);
		if (!reported && offset > end &&
		    !zeros_between(run, fd.get(), end, offset, nonzero)) {
			report("%s: %s: data differs from byte %" PRId64
			       ", in a hole of the archive's",
			       aname.c_str(), path.c_str(), nonzero);
			differs = reported = true;
		}
		end = offset + static_cast<int64_t>(len);
		while (len > 0 && !reported) {
			size_t want = len < run.tree_buf.size() ? len : run.tree_buf.size();
			ssize_t n = pread_full(fd.get(), run.tree_buf.data(), want, offset);
			if (n < 0) {
				report_errno(errno, "%s: %s", aname.c_str(), path.c_str());
				differs = reported = true;
				break;
			}
			size_t same = 0;
			while (same < static_cast<size_t>(n) && p[same] == run.tree_buf[same])
				same++;
			if (n == 0 || same < static_cast<size_t>(n)) {
				report("%s: %s: data differs from byte %" PRId64, aname.c_str(),
				       path.c_str(), static_cast<int64_t>(offset + same));
				differs = reported = true;
				break;
			}
			p += n;
			len -= static_cast<size_t>(n);
			offset += n;
		}
	}
	if (!reported && end < size && !zeros_between(run, fd.get(), end, size, nonzero)) {
		report("%s: %s: data differs from byte %" PRId64 ", in a hole of the archive's",
		       aname.c_str(), path.c_str(), nonzero);
		differs = true;
	}
	return true;
}

// What a pax entry says of an attribute or ACL, in words.
std::string attribute_word(const std::string &name)
{
	if (name == ACL_ACCESS_XATTR)
		return "the access ACL";
	if (name == ACL_DEFAULT_XATTR)
		return "the default ACL";
	return "the extended attribute " + name;
}

void compare_attributes(struct archive_entry *e, const tree_place &at, const struct stat &st,
                        const char *what, const std::string &name, bool &differs)
{
	entry_extras x;
	if (int err = read_extras_at(at.dir, at.name, st, x, true)) {
		report_errno(err, "%s: %s: its attributes", what, name.c_str());
		differs = true;
		return;
	}
	std::vector<xattr> tree = x.xattrs;
	if (!x.acl_access.empty())
		tree.push_back({ACL_ACCESS_XATTR, x.acl_access});
	if (!x.acl_default.empty())
		tree.push_back({ACL_DEFAULT_XATTR, x.acl_default});
	std::vector<xattr> archived = entry_attributes(e);
	auto find = [](const std::vector<xattr> &in, const std::string &n) {
		return std::find_if(in.begin(), in.end(),
		                    [&](const xattr &a) { return a.name == n; });
	};
	for (const xattr &a : archived) {
		auto t = find(tree, a.name);
		if (t == tree.end())
			report("%s: %s: %s is in the archive, not in the tree", what, name.c_str(),
			       attribute_word(a.name).c_str());
		else if (t->value != a.value)
			report("%s: %s: %s differs", what, name.c_str(),
			       attribute_word(a.name).c_str());
		else
			continue;
		differs = true;
	}
	for (const xattr &t : tree)
		if (find(archived, t.name) == archived.end()) {
			report("%s: %s: %s is in the tree, not in the archive", what, name.c_str(),
			       attribute_word(t.name).c_str());
			differs = true;
		}
}

// A file's holes, by what the tree allocates against the data the archive
// holds: within a block, and a little more that a file system spends on
// keeping track of a large file's blocks.
void compare_holes(int64_t data_bytes, const struct stat &st, const char *what,
                   const std::string &name, bool &differs)
{
	int64_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
	int64_t want = (data_bytes + block - 1) / block * block;
	int64_t have = static_cast<int64_t>(st.st_blocks) * 512;
	int64_t slack = block + want / 256;
	if (have > want + slack || have + slack < want) {
		report("%s: %s: %" PRId64 " bytes allocated in the tree, for %" PRId64
		       " bytes of data in the archive (its holes differ)",
		       what, name.c_str(), have, data_bytes);
		differs = true;
	}
}

// One entry against the tree. False after a read error of the archive.
// An entry's mode, owner and time of change against the tree's; newc holds
// times to the second.
void compare_status(struct archive_entry *e, const struct stat &st, bool pax, const char *what,
                    const std::string &name, bool &differs)
{
	mode_t mode = archive_entry_perm(e) & 07777;
	if (mode != (st.st_mode & 07777)) {
		report("%s: %s: mode %04o in the archive, %04o in the tree", what, name.c_str(),
		       static_cast<unsigned>(mode), static_cast<unsigned>(st.st_mode & 07777));
		differs = true;
	}
	if (archive_entry_uid(e) != st.st_uid || archive_entry_gid(e) != st.st_gid) {
		report("%s: %s: owner %" PRId64 ":%" PRId64 " in the archive, %u:%u in the tree",
		       what, name.c_str(), static_cast<int64_t>(archive_entry_uid(e)),
		       static_cast<int64_t>(archive_entry_gid(e)), static_cast<unsigned>(st.st_uid),
		       static_cast<unsigned>(st.st_gid));
		differs = true;
	}
	if (archive_entry_mtime(e) != st.st_mtime ||
	    (pax && archive_entry_mtime_nsec(e) != st.st_mtim.tv_nsec)) {
		if (pax)
			report("%s: %s: modified at %" PRId64 ".%09ld in the archive, at %" PRId64
			       ".%09ld in the tree (seconds since 1970)",
			       what, name.c_str(), static_cast<int64_t>(archive_entry_mtime(e)),
			       archive_entry_mtime_nsec(e), static_cast<int64_t>(st.st_mtime),
			       st.st_mtim.tv_nsec);
		else
			report("%s: %s: modified at %" PRId64 " in the archive, at %" PRId64
			       " in the tree (seconds since 1970)",
			       what, name.c_str(), static_cast<int64_t>(archive_entry_mtime(e)),
			       static_cast<int64_t>(st.st_mtime));
		differs = true;
	}
}

// What a device or a symbolic link is beyond its status: its number, its
// target.
void compare_node(struct archive_entry *e, const tree_place &at, const struct stat &st, mode_t kind,
                  const char *what, const std::string &name, bool &differs)
{
	if ((kind == S_IFCHR || kind == S_IFBLK) && archive_entry_rdev(e) != st.st_rdev) {
		report("%s: %s: device %u,%u in the archive, %u,%u in the tree", what, name.c_str(),
		       major(archive_entry_rdev(e)), minor(archive_entry_rdev(e)),
		       major(st.st_rdev), minor(st.st_rdev));
		differs = true;
	}
	if (kind != S_IFLNK)
		return;
	const char *target = archive_entry_symlink(e);
	std::string have(static_cast<size_t>(st.st_size) + 1, '\0');
	ssize_t n = readlinkat(at.dir, at.name.c_str(), &have[0], have.size());
	if (n < 0) {
		report_errno(errno, "%s: %s", what, name.c_str());
		differs = true;
		return;
	}
	have.resize(n);
	if (!target || have != target) {
		report("%s: %s: points to '%s' in the archive, to '%s' in the tree", what,
		       name.c_str(), target ? target : "", have.c_str());
		differs = true;
	}
}

// A file of several names: every name in the set must be that one file in
// the tree, and its data is compared where the archive holds it, which GNU
// cpio puts on the last name in an archive, with the others empty. False
// when this name's data is not to be compared here (it differs, said, or
// comes with another name).
bool data_with_this_name(archive_check &run, struct archive_entry *e, const std::string &path,
                         const struct stat &st, std::vector<link_key> &due, const char *what,
                         const std::string &name, bool &differs)
{
	if (archive_entry_nlink(e) <= 1)
		return true;
	link_key key = archived_key(e);
	auto found = run.links.find(key);
	bool first_here = true;
	if (found == run.links.end()) {
		// Each archive holds the data of its own names again; the set's
		// earlier names are checked in its turn.
		found = run.links.emplace(key, tree_inode{st.st_dev, st.st_ino, path, false}).first;
		run.crossings.push_back({key, st.st_dev, st.st_ino, path});
	} else if (found->second.dev != st.st_dev || found->second.ino != st.st_ino) {
		report("%s: %s: one file with %s in the archive, not in the tree", what,
		       name.c_str(), found->second.first.c_str());
		differs = true;
		return false;
	} else {
		first_here = false;
	}
	tree_inode &t = found->second;
	if (archive_entry_size(e) == 0 && st.st_size > 0) {
		// Its data came with another name of this archive, or comes.
		if (first_here) {
			t.data_due = true;
			due.push_back(key);
		}
		return false;
	}
	t.data_due = false;
	return true;
}

bool compare_entry(archive_check &run, struct archive *a, struct archive_entry *e,
                   const std::string &aname, std::vector<link_key> &due, bool &differs)
{
	std::string path = archive_entry_pathname(e);
	const char *what = aname.c_str();
	std::string name = path;
	struct stat st;
	tree_place at;
	int r = place_of(run, path, at);
	if (r == 0 &&
	    fstatat(at.dir, at.name.c_str(), &st, run.o.dereference ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
		r = errno;
	if (r != 0) {
		report_errno(r, "%s: %s: not in the tree", what, name.c_str());
		differs = true;
		return true;
	}
	mode_t kind = archive_entry_filetype(e);
	// pax holds times to the nanosecond, attributes, ACLs and holes; newc
	// holds none of them, and its times to the second.
	bool pax = (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
	// A further name of a link or a node in pax is a hard link of no kind
	// of its own: it must be the file of its first name, which has the
	// rest compared.
	const char *other = archive_entry_hardlink(e);
	if (pax && other && kind == S_IFREG && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
		// The place of this name is given up for the other's.
		struct stat first;
		tree_place there;
		if (place_of(run, other, there) != 0 ||
		    fstatat(there.dir, there.name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0 ||
		    first.st_dev != st.st_dev || first.st_ino != st.st_ino) {
			report("%s: %s: one file with %s in the archive, not in the tree", what,
			       name.c_str(), other);
			differs = true;
		}
		return true;
	}
	if (kind != (st.st_mode & S_IFMT)) {
		report("%s: %s: %s in the archive, %s in the tree", what, name.c_str(),
		       kind_name(kind), kind_name(st.st_mode));
		differs = true;
		return true;
	}
	if (!pax)
		run.at_second = true;
	compare_status(e, st, pax, what, name, differs);
	// A further name of a file in pax has them with the first.
	if (pax && !archive_entry_hardlink(e))
		compare_attributes(e, at, st, what, name, differs);
	compare_node(e, at, st, kind, what, name, differs);
	if (kind == S_IFDIR)
		return true;
	if (archive_entry_nlink(e) != st.st_nlink) {
		report("%s: %s: %u links in the archive, %u in the tree", what, name.c_str(),
		       archive_entry_nlink(e), static_cast<unsigned>(st.st_nlink));
		differs = true;
	}
	if (kind != S_IFREG || !data_with_this_name(run, e, path, st, due, what, name, differs))
		return true;
	int64_t size = archive_entry_size(e);
	if (size != st.st_size) {
		report("%s: %s: %" PRId64 " bytes in the archive, %" PRId64 " in the tree", what,
		       name.c_str(), size, static_cast<int64_t>(st.st_size));
		differs = true;
		return true;
	}
	if (size == 0)
		return true;
	int64_t data_bytes;
	if (!compare_data(run, a, aname, at, path, size, differs, data_bytes))
		return false;
	if (pax)
		compare_holes(data_bytes, st, what, name, differs);
	return true;
}

// The lines of a list as an archive's entries are matched against them.
// Both writers of newc hold back a name of a file of several names until the
// file's last name in the archive (GNU cpio, and libarchive's link resolver),
// so such an entry may come later than its line: the lines passed over wait
// in `skipped` for entries of several names. Memory grows with those only,
// and with the lines read ahead to find an entry out of place.
struct list_cursor {
	line_reader r;
	std::deque<std::string> ahead;
	std::unordered_set<std::string> skipped;
};

bool peek(list_cursor &c, size_t i)
{
	std::string line;
	while (c.ahead.size() <= i) {
		if (!next_line(c.r, line))
			return false;
		c.ahead.push_back(line);
	}
	return true;
}

std::vector<std::string> split_name(const std::string &name)
{
	std::vector<std::string> parts(1);
	for (char ch : name) {
		if (ch == '\n')
			parts.emplace_back();
		else
			parts.back() += ch;
	}
	return parts;
}

// True when the entry stands for its lines, and takes them.
bool take_lines(list_cursor &c, const std::string &name, bool several)
{
	std::vector<std::string> parts = split_name(name);
	if (several) {
		bool all = true;
		for (const auto &part : parts)
			all = all && c.skipped.count(part);
		if (all) {
			for (const auto &part : parts)
				c.skipped.erase(part);
			return true;
		}
	}
	for (size_t at = 0; peek(c, at + parts.size() - 1); at++) {
		size_t i = 0;
		while (i < parts.size() && c.ahead[at + i] == parts[i])
			i++;
		if (i < parts.size())
			continue;
		for (size_t j = 0; j < at; j++)
			c.skipped.insert(c.ahead[j]);
		c.ahead.erase(c.ahead.begin(), c.ahead.begin() + at + parts.size());
		return true;
	}
	return false;
}

// An archive open to be verified: its bytes, of every piece, hashed on
// their way to libarchive (no skip callback, so that every byte comes
// through), and its list.
struct archive_open {
	archive_source src;
	archive_stream st;
	whole_feed in;
	list_cursor list;
	archive_reader a; // nullptr when it could not be opened
};

// What the entries of an archive came to.
struct entries_read {
	bool ok = true, complete = false;
	size_t entries = 0, not_listed = 0;
	std::string last = "(none)";
	std::vector<link_key> due;
};

// Opens an archive and its list; false when it cannot be read at all.
bool open_archive(archive_check &run, const set_archive &s, archive_open &o)
{
	fault_list faults;
	if (!source_open(o.src, s.archive, s.files, faults)) {
		report_faults(faults);
		return false;
	}
	stream_whole(o.st, o.src, archive_frame_table(s.archive));
	// The lists are needed only to compare the entries with them: an
	// archive whose list is not there is read whole all the same.
	struct stat lst;
	run.unlisted = stat(s.list_file.c_str(), &lst) != 0 && errno == ENOENT;
	if (!run.unlisted && !open_lines(o.list.r, s.list_file))
		return false;
	fault why;
	o.a = whole_reader(o.in, o.st, true, run.decoders, why);
	if (!o.a)
		report_fault(why);
	return true;
}

// An archive's index as its entries are read: each entry of the archive
// against the index's entry of the same number. The archive is the truth;
// what its index says otherwise is damage, named.
struct index_match {
	bool have = false; // read whole, to be matched
	set_index x;
	size_t differ = 0; // entries that differ, the first ten named
	// The files of several names: the index's by its numbers, the
	// archive's by the first name its headers give, each to the other's.
	std::unordered_map<link_key, std::string, link_key_hash> to_archive;
	std::unordered_map<std::string, link_key> to_index;
	std::unordered_map<std::string, std::string> group_of; // a name to its file's first
};

using header_words::number;
using header_words::quoted;
using header_words::said;
using header_words::time_text;

std::string hex_of(const block_digest &b)
{
	return sha256_hex(b.data());
}

// Whether the index makes one file of the names the archive makes one file
// of, and no other; the difference in words, or "".
std::string group_difference(index_match &m, const index_entry &x, const std::string &name,
                             struct archive_entry *e)
{
	const char *other = archive_entry_hardlink(e);
	std::string group = name;
	if (other) {
		// A first name is its own file's: only further names are kept.
		auto g = m.group_of.find(other);
		group = g == m.group_of.end() ? other : g->second;
		m.group_of.emplace(name, group);
	}
	bool linked = x.kind != 'd' && x.nlink > 1;
	// A file of one name in both: nothing to match, nothing to keep.
	if (!linked && !other)
		return "";
	link_key key = linked ? link_key{static_cast<int64_t>(x.dev), static_cast<int64_t>(x.ino)}
	                      : link_key{-1, -1};
	auto in_archive = m.to_index.emplace(group, key);
	if (!in_archive.second && !(in_archive.first->second == key) &&
	    !(in_archive.first->second == link_key{-1, -1} && !linked))
		return "its index makes it another file than " + quoted(group) +
		       " where the archive holds them as one file";
	if (!linked)
		return "";
	auto in_index = m.to_archive.emplace(key, group);
	if (!in_index.second && in_index.first->second != group)
		return "its index makes it one file with " + quoted(in_index.first->second) +
		       " where the archive holds them as two files";
	return "";
}

// Reads the archive's index to match its entries against; a damaged one is
// damage, said (pax's is said by the reader of its links).
bool open_index(const set_archive &s, bool pax, index_match &m)
{
	fault why;
	struct stat st;
	if (!read_index(s.index, m.x, why)) {
		if (pax)
			return true;
		if (lstat(s.index.c_str(), &st) != 0 && errno == ENOENT && s.index_sha256.empty())
			return true; // an archive of no index
		report_fault(fault_then(why, "the archive's entries cannot be checked against it"));
		return false;
	}
	if (!s.index_sha256.empty() && s.index_sha256 != m.x.sha256) {
		report("%s: its SHA-256 %s does not match the set's record's %s", s.index.c_str(),
		       m.x.sha256.c_str(), s.index_sha256.c_str());
		return false;
	}
	m.have = true;
	m.to_index.reserve(m.x.entries.size());
	return true;
}

// One entry of the archive, the `entry`th, against its index's; false when
// they differ (said, the first ten).
bool matches_index(index_match &m, struct archive *a, struct archive_entry *e, size_t entry,
                   const std::string &name, const char *aname)
{
	if (!m.have)
		return true;
	bool pax = (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
	std::string diff;
	if (entry > m.x.entries.size())
		diff = "its index ends before it, after " + number(m.x.entries.size()) + " entries";
	else
		diff = header_difference(m.x.entries[entry - 1], m.x.version, a, e, name, pax);
	if (diff.empty())
		diff = group_difference(m, m.x.entries[entry - 1], name, e);
	if (diff.empty())
		return true;
	if (++m.differ <= 10)
		report("%s: entry %zu (%s): %s", aname, entry, name.c_str(), diff.c_str());
	return false;
}

// A file's digests, its whole one and those of its blocks, against its
// index's; false when they differ (said, the first ten).
bool digest_matches(index_match &m, const data_digest::due &f, const block_digest &whole,
                    const block_digest *blocks, const char *aname)
{
	const index_entry &x = m.x.entries[f.entry - 1];
	std::string hex = hex_of(whole);
	std::string diff;
	if (x.sha256 != hex)
		diff = said("a data SHA-256 ", x.sha256.empty() ? "of none" : x.sha256, hex);
	// An index of version 1 has no blocks; one of version 2 as many as the
	// size gives, which the header matched, and a file of one block has
	// its data's digest.
	size_t hashed = f.blocks ? f.blocks : 1;
	for (size_t k = 0; diff.empty() && k < x.blocks.size() && k < hashed; k++) {
		const block_digest &got = f.blocks ? blocks[k] : whole;
		if (x.blocks[k] != got)
			diff = said(("a block " + std::to_string(k + 1) + " SHA-256 ").c_str(),
			            hex_of(x.blocks[k]), hex_of(got));
	}
	if (diff.empty())
		return true;
	if (++m.differ <= 10)
		report("%s: entry %zu (%s): %s", aname, f.entry, f.name.c_str(), diff.c_str());
	return false;
}

// The digests of the files hashed so far against their index's, in order;
// with `all`, every file's, once the hashers are done (at the archive's
// end). False when one differs.
bool digests_match(index_match &m, data_digest &d, const char *aname, bool all)
{
	if (!d.begun)
		return true;
	if (all) {
		digest_hand(d, false, false);
		block_hash_wait(d.whole);
		block_hash_wait(d.blocks);
	}
	block_hash_take(d.whole, d.got[0]);
	block_hash_take(d.blocks, d.got[1]);
	bool ok = true;
	while (!d.dues.empty()) {
		const data_digest::due &f = d.dues.front();
		if (d.got[0].size() - d.at[0] < f.wholes || d.got[1].size() - d.at[1] < f.blocks)
			break;
		if (f.check &&
		    !digest_matches(m, f, d.got[0][d.at[0]], d.got[1].data() + d.at[1], aname))
			ok = false;
		d.at[0] += f.wholes;
		d.at[1] += f.blocks;
		d.dues.pop_front();
	}
	for (int k = 0; k < 2; k++) {
		d.got[k].erase(d.got[k].begin(),
		               d.got[k].begin() + static_cast<ptrdiff_t>(d.at[k]));
		d.at[k] = 0;
	}
	return ok;
}

// Every entry of the archive against its list, and with --compare against
// the tree.
void read_entries(archive_check &run, const set_archive &s, size_t index, archive_open &o,
                  entries_read &r)
{
	const char *aname = s.archive.c_str();
	index_links links;
	index_links_begin(links, s.archive, index);
	index_match m;
	bool pax = false;
	bool opened_index = false;
	data_digest d;    // of every file's data with an entry in the index
	int64_t read = 0; // of the archive's files, shown in the status line
	for (;;) {
		int64_t now = o.in.packed;
		progress_add(now - read);
		read = now;
		struct archive_entry *e;
		int got = next_archived(o.a.get(), aname, e, r.entries, r.last, r.ok);
		if (got == ARCHIVE_EOF)
			r.complete = true;
		if (got != ARCHIVE_OK)
			break;
		settle_pax_times(o.st, o.a.get(), e);
		if (!opened_index) {
			// The format is known once the first header is read.
			opened_index = true;
			pax = (archive_format(o.a.get()) & ARCHIVE_FORMAT_BASE_MASK) ==
			      ARCHIVE_FORMAT_TAR;
			if (!open_index(s, pax, m))
				r.ok = false;
		}
		if (!matches_index(m, o.a.get(), e, r.entries, r.last, aname))
			r.ok = false;
		if (!index_links_apply(links, o.a.get(), e, r.entries)) {
			report_fault(fault_then(
			    links.why, "the names of its files of several names are not known"));
			r.ok = false;
		}
		group_name g;
		if (group_name_of(links, o.a.get(), e, r.entries, g))
			run.grouped.emplace_back(archived_key(e), std::move(g));
		keep_name(run, e, r.entries);
		bool several = archived_linked(e);
		if (!run.unlisted && !take_lines(o.list, r.last, several)) {
			r.ok = false;
			if (++r.not_listed <= 10)
				report("%s: entry %zu (%s) is not in the list %s", aname, r.entries,
				       r.last.c_str(), s.list.c_str());
		}
		int64_t size = archive_entry_size(e);
		// Every file's data is hashed as it is read (with --compare, as it
		// is compared with the tree's).
		const index_entry *x = m.have && r.entries <= m.x.entries.size()
		                           ? &m.x.entries[r.entries - 1]
		                           : nullptr;
		bool with_data = x && archive_entry_filetype(e) == AE_IFREG && size > 0;
		if (with_data)
			digest_begin(d, x->blocks.size() > 1);
		run.digest = with_data ? &d : nullptr;
		bool going = true;
		if (run.o.compare) {
			bool differs = false;
			going = compare_entry(run, o.a.get(), e, s.archive, r.due, differs);
			if (differs)
				r.ok = false;
		}
		// Where --compare gave up on the entry before its data, read for
		// the digests.
		if (going && with_data && !d.read) {
			bool failed = false;
			digest_data(d, o.a.get(), aname, r.last, failed);
			if (failed)
				r.ok = false;
		}
		run.digest = nullptr;
		if (with_data) {
			digest_end(d, r.entries, r.last, size);
			if (!digests_match(m, d, aname, false))
				r.ok = false;
		}
		if (!going) {
			r.ok = false;
			break;
		}
	}
	if (!digests_match(m, d, aname, true))
		r.ok = false;
	if (m.have && r.complete && r.entries < m.x.entries.size()) {
		report("%s: ends after %zu %s where its index %s gives %zu", aname, r.entries,
		       counted(r.entries, "entry", "entries"), s.index.c_str(), m.x.entries.size());
		r.ok = false;
	}
	if (m.differ > 10)
		report("%s: %zu more entries differ from its index %s", aname, m.differ - 10,
		       s.index.c_str());
	progress_add(o.in.packed - read);
}

// What the entries left unsaid: the entries not in the list past the
// first ten, what the list names and the archive does not hold, and the
// files of several names whose data never came.
void report_unread(archive_check &run, const set_archive &s, archive_open &o, entries_read &r)
{
	const char *aname = s.archive.c_str();
	list_cursor &list = o.list;
	if (r.not_listed > 10)
		report("%s: %zu more entries not in the list %s", aname, r.not_listed - 10,
		       s.list.c_str());
	if (r.complete && !run.unlisted) {
		// What the list names and the archive does not hold, first the
		// lines passed over, then those never reached. pax holds no
		// socket: one that the tree still holds was left out by the
		// writer, not lost.
		const bool pax = s.format == FORMAT_PAX;
		auto left_out = [&](const std::string &path) {
			struct stat st;
			tree_place at;
			return pax && place_of(run, path, at) == 0 &&
			       fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
			       S_ISSOCK(st.st_mode);
		};
		size_t missing = 0;
		std::string first;
		for (const std::string &path : list.skipped)
			if (!left_out(path) && missing++ == 0)
				first = path;
		while (peek(list, 0)) {
			if (!left_out(list.ahead.front()) && missing++ == 0)
				first = list.ahead.front();
			list.ahead.pop_front();
		}
		if (list.r.err)
			r.ok = false;
		if (missing) {
			report("%s: ends after %zu %s; the list %s names %zu more, such as %s",
			       aname, r.entries, counted(r.entries, "entry", "entries"),
			       s.list.c_str(), missing, first.c_str());
			r.ok = false;
		}
	}
	for (const link_key &key : r.due) {
		tree_inode &t = run.links[key];
		if (t.data_due) {
			report("%s: %s: the data of this file is not in the archive", aname,
			       t.first.c_str());
			r.ok = false;
		}
	}
}

// The checksum file of file k of an archive, which a medium carries beside
// it alone, must give the SHA-256 that the manifest does; one that cannot be
// read or names another file is named too, and so is one that is not there
// where `needed`: a set with its record was written by the companion, which
// writes every checksum file; a set made with other tools (GNU cpio and
// sha256sum) may have a manifest alone. Without a manifest there is nothing
// to hold it against.
bool checksum_file_agrees(const set_archive &s, size_t k, bool needed)
{
	const std::string &want = s.files[k].hex;
	if (want.empty() || k >= s.sums.size())
		return true;
	const char *sums = s.sums[k].c_str(), *name = s.files[k].name.c_str();
	const std::string &got = s.sum_hex[k];
	if (got == want)
		return true;
	struct stat st;
	if (!got.empty())
		report("%s: gives SHA-256 %s for %s, the manifest %s", sums, got.c_str(), name,
		       want.c_str());
	else if (lstat(sums, &st) != 0 && errno == ENOENT && !needed)
		return true;
	else if (lstat(sums, &st) != 0)
		report_errno(errno, "%s: the checksum file of %s", sums, name);
	else
		report("%s: not one checksum line naming %s", sums, name);
	return false;
}

// Reads one archive to its last byte: its SHA-256, its entries against its
// list, and with --compare every entry against the tree.
bool verify_archive(archive_check &run, const set_archive &s, size_t index)
{
	archive_open o;
	if (!open_archive(run, s, o))
		return false;
	entries_read r;
	r.ok = o.a != nullptr;
	if (o.a)
		read_entries(run, s, index, o, r);
	report_unread(run, s, o, r);
	bool opened = o.a != nullptr;
	o.a.reset();
	// What follows the trailer is the archive's too: hash it to the end,
	// and what is left of an archive cut short, to say it is not the one
	// the manifest knows.
	fault_list faults;
	if (opened && !whole_finish(o.in, faults)) {
		report_faults(faults);
		r.ok = false;
	}
	for (size_t k = 0; k < s.files.size(); k++)
		if (!checksum_file_agrees(s, k, run.sums_needed))
			r.ok = false;
	run.entries = r.entries;
	return r.ok;
}

// An archive's turn: its faults, then what the set's names and files
// make of it, then its line.
void take_turn(verify_run &run, const archive_check &c, size_t index)
{
	const std::string &aname = run.set[index].archive;
	report_faults(c.faults);
	bool ok = extractable(run, c, aname);
	ok = same_groups(run, c, aname) && ok;
	ok = same_inodes(run, c, aname) && c.ok && ok;
	if (c.at_second)
		run.at_second = true;
	if (c.unlisted)
		run.unlisted++;
	if (!ok && run.o.keep_going)
		name_lost(run.set[index], 0);
	unsigned pieces = run.set[index].pieces;
	progress_archive_done();
	run.out.push_back(json_of(run.set[index], ok ? "ok" : "failed", !ok));
	run.out.back().entries = static_cast<int64_t>(c.entries);
	if (ok && pieces)
		say("%s: OK, %zu %s in %u pieces\n", aname.c_str(), c.entries,
		    c.entries == 1 ? "entry" : "entries", pieces);
	else if (ok)
		say("%s: OK, %zu %s\n", aname.c_str(), c.entries,
		    c.entries == 1 ? "entry" : "entries");
	else
		run.failed++;
}

// Reads archive i on this thread, once it is no more than `ahead` past the
// turn, so that what waits for its turn stays bounded; then takes every
// turn that is due, unless another thread does.
void verify_one(verify_run &run, size_t i)
{
	std::unique_lock<std::mutex> hold(run.lock);
	run.turn.wait(hold, [&] { return i < run.next + run.ahead; });
	hold.unlock();
	std::unique_ptr<archive_check> c(new archive_check(run.o));
	// The threads that read no other archive decompress this one's frames.
	unsigned threads = job_count(run.o);
	c->sums_needed = run.set_has_record;
	c->decoders =
	    std::max<unsigned>(1, threads / unsigned(std::min<size_t>(threads, run.set.size())));
	{
		holding_faults hold_faults(c->faults);
		c->ok = verify_archive(*c, run.set[i], i);
	}
	c->tree_buf = std::vector<char>();
	drop_parent(c->walker);
	c->here.reset();
	hold.lock();
	run.read[i] = std::move(c);
	if (run.in_turn)
		return;
	run.in_turn = true;
	while (run.next < run.read.size() && run.read[run.next]) {
		std::unique_ptr<archive_check> due = std::move(run.read[run.next]);
		hold.unlock();
		take_turn(run, *due, run.next);
		due.reset();
		hold.lock();
		run.next++;
		run.turn.notify_all();
	}
	run.in_turn = false;
}

// --only naming a piece: its checksum, for a piece is no archive alone.
bool verify_piece(const options &o, const set_archive &s, size_t k, bool sums_needed)
{
	const stream_file &f = s.files[k];
	std::string hex;
	bool ok = sha256_file(f.name, hex);
	if (ok && !f.hex.empty() && hex != f.hex) {
		report("%s: SHA-256 %s does not match the manifest's %s", f.name.c_str(),
		       hex.c_str(), f.hex.c_str());
		ok = false;
	}
	if (ok && f.hex.empty()) {
		report("%s: the set has no manifest to check this piece against", f.name.c_str());
		ok = false;
	}
	if (!checksum_file_agrees(s, k, sums_needed))
		ok = false;
	if (ok)
		say("%s: OK, piece %zu of %u of %s (its checksum: a piece is read as an archive "
		    "only with the others)\n",
		    f.name.c_str(), k + 1, s.pieces, s.archive.c_str());
	if (o.json) {
		json_archive a = json_of(s, ok ? "ok" : "failed", !ok);
		say_json("verify", {a}, ok);
	}
	return ok && !stdout_failed();
}

// With --compare, the tree must be where its root is named from, the
// folder where lotsplit ran: else every entry would be said missing. The
// root is the first line of the first list; without that list there, it
// is not known, and nothing is said.
bool tree_is_here(const options &o, const std::vector<set_archive> &set)
{
	std::vector<std::string> lists;
	for (const set_archive &s : set) {
		struct stat st;
		if (stat(s.list_file.c_str(), &st) != 0)
			break;
		lists.push_back(s.list_file);
	}
	std::string root;
	const std::string *found_in = nullptr;
	if (!find_root(lists, root, found_in) || !found_in || root.empty())
		return true;
	struct stat st;
	if ((o.dereference ? stat(root.c_str(), &st) : lstat(root.c_str(), &st)) == 0 ||
	    (errno != ENOENT && errno != ENOTDIR))
		return true;
	std::vector<char> here(PATH_MAX + 1);
	const char *folder = getcwd(here.data(), here.size()) ? here.data() : ".";
	report("--compare: the tree is not here: %s (looked for from %s); run it in the "
	       "folder where lotsplit ran",
	       root.c_str(), folder);
	return false;
}

} // namespace

int run_verify(const options &o, const set_view &v)
{
	std::vector<std::string> lists = v.lists;
	std::vector<set_archive> set = v.archives;
	bool ok = v.complete;
	if (!o.only.empty()) {
		// One medium: an archive whole, or one piece, whose checksum
		// alone can be checked.
		std::vector<medium> media = media_of(set);
		size_t n = 0;
		if (!medium_number(o.only, media.size(), n)) {
			if (o.json)
				say_json("verify", {}, false);
			return 1;
		}
		const medium &m = media[n - 1];
		if (set[m.archive].pieces)
			return verify_piece(o, set[m.archive], m.file, v.form.has_record) ? 0 : 1;
		std::vector<set_archive> one = {set[m.archive]};
		set = one;
		lists = {set[0].list};
		ok = true;
	}
	if (o.compare && !tree_is_here(o, set)) {
		if (o.json)
			say_json("verify", {}, false);
		return 1;
	}
	verify_run run{o, set, {}, {}, {}, {}, false, 0, {}, {}, {}, 0, 1, false, {}};
	run.set_has_record = v.form.has_record;
	unsigned threads = job_count(o);
	run.read.resize(set.size());
	run.ahead = 2 * static_cast<size_t>(threads);
	progress p;
	progress_start(p, set.size(), set_bytes(set));
	bool started = run_pool(threads, set.size(), [&run](size_t i) { verify_one(run, i); });
	progress_stop(p);
	if (!started)
		return 1;
	size_t failed = run.failed;
	if (!name_check_done(run.names))
		ok = false;
	if (run.at_second)
		report("newc holds times to the second and no attributes, ACLs or holes: its "
		       "entries were compared in what it holds");
	failed += lists.size() - set.size();
	if (run.unlisted == set.size() && run.unlisted)
		report("the lists are not there: entries were not compared with them");
	else if (run.unlisted)
		report("%zu of %zu lists are not there: the entries of their archives were not "
		       "compared with them",
		       run.unlisted, set.size());
	if (failed)
		report("%zu of %zu %s failed to verify", failed, lists.size(),
		       counted(lists.size(), "archive", "archives"));
	if (o.json)
		say_json("verify",
		         in_master_order(v.form.format, v.form.compress, lists, set, run.out),
		         ok && !failed);
	return ok && !failed && !stdout_failed() ? 0 : 1;
}

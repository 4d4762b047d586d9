// --mount's set: the table of its names and files, from the set's indexes,
// and from the headers of each archive without one, read once.
#include "mount_set.h"

#include "archive_io.h"
#include "archive_stream.h"
#include "checksum.h"
#include "fault.h"
#include "media.h"
#include "parity.h"
#include "pieces.h"
#include "pool.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"
#include "set_record.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>

namespace
{

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// An archived entry as the index would hold it, for an archive without one.
index_entry entry_of(struct archive_entry *e)
{
	index_entry x;
	const char *name = archive_entry_pathname(e);
	x.name = name ? name : "";
	mode_t type = archive_entry_filetype(e);
	const char *hard = archive_entry_hardlink(e);
	x.kind = type == AE_IFDIR    ? 'd'
	         : type == AE_IFLNK  ? 'l'
	         : type == AE_IFCHR  ? 'c'
	         : type == AE_IFBLK  ? 'b'
	         : type == AE_IFIFO  ? 'p'
	         : type == AE_IFSOCK ? 's'
	                             : 'f';
	x.mode = archive_entry_perm(e);
	x.uid = archive_entry_uid(e);
	x.gid = archive_entry_gid(e);
	x.mtime = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
	x.has_atime = archive_entry_atime_is_set(e);
	x.atime = {archive_entry_atime(e), archive_entry_atime_nsec(e)};
	x.size = archive_entry_size(e);
	x.stored = x.kind == 'f' ? x.size : 0;
	x.dev = archive_entry_dev(e);
	x.ino = static_cast<uint64_t>(archive_entry_ino64(e));
	x.nlink = archive_entry_nlink(e);
	x.rdev_major = archive_entry_rdevmajor(e);
	x.rdev_minor = archive_entry_rdevminor(e);
	const char *target = archive_entry_symlink(e);
	if (x.kind == 'l' && target)
		x.target = target;
	if (hard && *hard) {
		x.kind = 'f';
		x.first = hard;
	}
	x.xattrs = entry_attributes(e);
	return x;
}

// The entries of an archive without an index, from its headers. The faults
// of opening it are kept in `said`; one after it, in `why`.
bool read_headers(const mount_archive &a, std::vector<index_entry> &out, fault_list &said,
                  fault &why)
{
	archive_source src;
	archive_stream st;
	whole_feed feed;
	std::vector<stream_file> files = mount_files(a);
	archive_reader r;
	if (source_open(src, a.name, files, said)) {
		stream_sequential(st, src);
		fault opened;
		r = whole_reader(feed, st, false, 1, opened);
		if (!r)
			said.push_back(opened);
	}
	if (!r) {
		if (said.empty())
			why = fault_of(a.name, "it cannot be opened");
		return false;
	}
	for (;;) {
		struct archive_entry *e;
		int got = read_next_header(r.get(), &e);
		if (got == ARCHIVE_EOF)
			return true;
		if (got != ARCHIVE_OK && got != ARCHIVE_WARN) {
			why = fault_archive(r.get(), a.name);
			return false;
		}
		out.push_back(entry_of(e));
	}
}

void add_entries(mount_set &s, const std::string &from, uint32_t archive,
                 const std::vector<index_entry> &entries, bool by_numbers)
{
	// Room for the archive's entries at once, growing as appending would.
	auto room = [&](auto &v) {
		size_t need = v.size() + entries.size();
		if (v.capacity() < need)
			v.reserve(std::max(need, v.capacity() * 2));
	};
	room(s.tree.inodes);
	room(s.tree.names);
	room(s.tree.sources);
	for (size_t k = 0; k < entries.size(); k++) {
		fault why;
		if (tree_add(s.tree, entries[k], archive, k + 1, by_numbers, why)) {
			s.entries++;
			continue;
		}
		// The entry's name as it is, even where it is empty.
		report_fault(fault_of(from, why.file + ": " + fault_cause(why) + "; left out"));
		s.refused++;
	}
}

// Each archive's files and checksum files, one after the other; a list
// without an archive (named when the set was opened) is lost. of_list: the
// set's archive of each list, or nullptr.
void check_archives(const set_view &v, mount_set &s, std::vector<const set_archive *> &of_list)
{
	const std::vector<std::string> &lists = v.lists;
	of_list.assign(lists.size(), nullptr);
	for (size_t k = 0, a = 0; k < lists.size(); k++)
		if (a < v.archives.size() && v.archives[a].list == lists[k])
			of_list[k] = &v.archives[a++];
	for (size_t k = 0; k < lists.size(); k++) {
		s.archives.push_back(std::make_unique<mount_archive>());
		mount_archive &a = *s.archives.back();
		const set_archive *f = of_list[k];
		const filter fl = f ? f->compress : v.form.compress;
		a.access = fl == FILTER_NONE   ? ACCESS_PLAIN
		           : fl == FILTER_ZSTD ? ACCESS_FRAMES
		                               : ACCESS_STREAM;
		if (!f) {
			a.name = archive_name(from_folder(dir_name(v.master), lists[k]),
			                      v.form.format, v.form.compress);
			a.lost = true;
			a.why = "no archive of this list";
			continue;
		}
		a.name = f->archive;
		for (size_t i = 0; i < f->files.size(); i++) {
			const stream_file &file = f->files[i];
			a.files.push_back(file.name);
			a.rebuilt.push_back(file.rebuilt);
			// Read rebuilt from the parity media: each block is checked
			// against the index as any other.
			if (a.lost || file.rebuilt)
				continue;
			if (!exists(file.name)) {
				a.lost = true;
				a.why = file.name + ": " + strerror(ENOENT);
				continue;
			}
			// The checksum file against the manifest: the archive's data
			// is checked entry by entry as it is read.
			const std::string &have = f->sum_hex[i];
			if (!file.hex.empty() && have != file.hex) {
				a.lost = true;
				a.why = !exists(f->sums[i])
				            ? f->sums[i] + " is missing"
				            : f->sums[i] + " does not match the manifest";
			}
		}
		if (a.lost)
			report("%s: lost (%s); its entries cannot be read", a.name.c_str(),
			       a.why.c_str());
	}
}

// An index not there or not whole, rebuilt in memory from the parity media
// of its group where the set has them; what the parity media hold is looked
// at once, for the first (each medium there at its length), in `state`.
bool index_from_parity(const options &o, const set_view &v, const set_archive &sa,
                       parity_state &state, int &looked, set_index &x)
{
	if (!v.record.parity.m || o.no_manifest)
		return false;
	if (!looked)
		looked = check_parity(v, job_count(o), state, false) ? 1 : -1;
	std::shared_ptr<const unique_fd> fd;
	if (looked < 0 || !rebuild_index(v, state, static_cast<size_t>(&sa - v.archives.data()),
	                                 job_count(o), fd))
		return false;
	fault why;
	if (!read_index_fd(sa.index, fd->get(), x, why)) {
		report_fault(fault_then(why, "rebuilt, not used"));
		return false;
	}
	return true;
}

// The indexes, read and checked a few at once on -j threads, and taken
// into the table in master-list order, so that no more of them stand in
// memory whole than there are threads; the archives whose index is not
// there or not used, in `unindexed`. One lost or damaged is rebuilt from
// the parity media where it can be.
void take_indexes(const options &o, const set_view &v, mount_set &s,
                  const std::vector<const set_archive *> &of_list, std::vector<size_t> &unindexed)
{
	const std::vector<std::string> &lists = v.lists;
	unsigned jobs = job_count(o);
	parity_state parity;
	int looked = 0;
	for (size_t from = 0; from < lists.size(); from += jobs) {
		size_t count = std::min<size_t>(jobs, lists.size() - from);
		std::vector<set_index> xs(count);
		std::vector<fault> whys(count);
		std::vector<char> indexed(count, 0);
		run_pool(jobs, count, [&](size_t i) {
			indexed[i] =
			    read_index(index_name(s.archives[from + i]->name), xs[i], whys[i]);
		});
		for (size_t i = 0; i < count; i++) {
			size_t k = from + i;
			mount_archive &a = *s.archives[k];
			const std::string recorded = of_list[k] ? of_list[k]->index_sha256 : "";
			set_index &x = xs[i];
			std::string iname = index_name(a.name);
			if (indexed[i] && !recorded.empty() && recorded != x.sha256) {
				whys[i] = fault_of(iname, "it does not match the set's record");
				indexed[i] = false;
			}
			if (!indexed[i] && of_list[k] &&
			    index_from_parity(o, v, *of_list[k], parity, looked, x) &&
			    (recorded.empty() || recorded == x.sha256))
				indexed[i] = true;
			if (!indexed[i]) {
				if (exists(iname))
					report_fault(fault_then(whys[i], "not used"));
				if (a.lost)
					report("%s: without its index, its entries are not listed",
					       a.name.c_str());
				else
					unindexed.push_back(k);
				continue;
			}
			// The times the archive holds, which the index gives finer.
			for (index_entry &e : x.entries)
				e.mtime = archived_mtime(x, e);
			std::vector<frame_info> table = index_frame_table(x);
			a.indexed = true;
			a.version = x.version;
			// Blocks of another size than the reader's are not used: the
			// file is then checked whole.
			if (x.block_size != index_block_size)
				for (index_entry &e : x.entries)
					e.blocks.clear();
			add_entries(s, iname, static_cast<uint32_t>(k), x.entries, true);
			x = set_index();
			bool was_lost = a.lost;
			open_mount_archive(a, table);
			if (a.lost && !was_lost)
				report("%s: lost (%s); its entries cannot be read", a.name.c_str(),
				       a.why.c_str());
		}
	}
}

// The archives without an index: each read for its headers once, all of
// them at once, and then read again for each entry's data.
void take_unindexed(const options &o, mount_set &s, const std::vector<const set_archive *> &of_list,
                    const std::vector<size_t> &unindexed)
{
	report("%zu %s without an index: %s read for %s headers, and %s entries are "
	       "read from the stream",
	       unindexed.size(), counted(unindexed.size(), "archive", "archives"),
	       unindexed.size() == 1 ? "it is" : "they are",
	       unindexed.size() == 1 ? "its" : "their", unindexed.size() == 1 ? "its" : "their");
	std::vector<std::vector<index_entry>> found(unindexed.size());
	std::vector<fault_list> saids(unindexed.size());
	std::vector<fault> whys(unindexed.size());
	std::vector<char> ok(unindexed.size(), 0);
	run_pool(job_count(o), unindexed.size(), [&](size_t i) {
		ok[i] = read_headers(*s.archives[unindexed[i]], found[i], saids[i], whys[i]);
	});
	for (size_t i = 0; i < unindexed.size(); i++) {
		mount_archive &a = *s.archives[unindexed[i]];
		// One line each: as it was reported, or with what is served.
		if (!saids[i].empty())
			report_faults(saids[i]);
		else if (!ok[i] && found[i].empty())
			report_fault(whys[i]);
		else if (!ok[i])
			report_fault(fault_then(whys[i], "the entries before it are served"));
		a.access = ACCESS_STREAM;
		// newc numbers the files of several names; pax names the first.
		const set_archive *sa = of_list[unindexed[i]];
		bool numbers = found[i].empty() || !sa || sa->format == FORMAT_NEWC;
		add_entries(s, a.name, static_cast<uint32_t>(unindexed[i]), found[i], numbers);
		found[i] = {};
		open_mount_archive(a, {});
		s.headers++;
	}
}

} // namespace

bool load_mount_set(const options &o, const set_view &v, mount_set &s)
{
	// A manifest that --verify refuses is refused here too.
	if (!v.names_ok)
		return false;
	struct stat mst;
	struct timespec when = {};
	if (stat(v.master.c_str(), &mst) == 0)
		when = mst.st_mtim;
	tree_begin(s.tree, getuid(), getgid(), when);
	if (!v.has_manifest)
		report("%s: no manifest; the checksum files are not checked", v.manifest.c_str());

	std::vector<const set_archive *> of_list;
	check_archives(v, s, of_list);
	std::vector<size_t> unindexed;
	take_indexes(o, v, s, of_list, unindexed);
	if (!unindexed.empty())
		take_unindexed(o, s, of_list, unindexed);
	tree_finish(s.tree);
	for (const tree_inode &i : s.tree.inodes)
		s.bytes += static_cast<uint64_t>(i.size);
	return true;
}

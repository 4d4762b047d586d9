// The largest -c that fits.
//
// lotsplit's -c N bounds the counted bytes (the file data) of a list at N
// MiB, but an archive also holds a header and a name for every entry, a
// readable directory's too, and the data of a file of several names once,
// so whether a medium is big enough depends on the tree. Each entry of the
// walk becomes one record of what the size rule counts and what it adds to
// an archive, in an unnamed temporary file, on disk, not in memory. An
// entry whose data alone is larger than the medium fits no split; its
// archive is cut into pieces, which fit, so its list fits whatever else it
// holds, as the plan decides.
//
// Whether a split fits is not monotonic in N, so no halving finds the
// largest. But the split only changes where a list boundary moves, and the
// boundaries of the size rule only move one way: a larger N never ends a
// list earlier. So the search goes down from the N that puts the whole walk
// in one list, and from each N that does not fit straight to the next N at
// which the lists up to the first that fails can change: the next
// lower N at which a list before it ends earlier, or at which the failing
// list itself leaves out the entry that made it too large, whichever is
// larger. Every N skipped makes the same lists up to the same failing one.
// Each step is one pass over the records, stopping at the first list that
// does not fit; memory is the table of the files of several names of one
// list.
#include "chunking.h"

#include "archive_io.h"
#include "attrs.h"
#include "entries.h"
#include "fd.h"
#include "format.h"
#include "links.h"
#include "pending.h"
#include "report.h"
#include "size_rule.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace
{

const int64_t MIB = 1 << 20;

struct chunk_record {
	int64_t counted; // what the size rule counts; -1 for a readable directory
	int64_t header;  // what it takes in the archive but its data
	int64_t data;    // its data, stored with its first name in an archive
	int64_t stored;  // the bytes of that data, unpadded
	int64_t dev;     // a file of several names: its device and inode
	int64_t ino;
	bool linked;
	// In pax a further name of a file is a link whose header holds the
	// first name in the archive, which the split decides: for those the
	// record holds the path, and what else the link's header holds.
	uint32_t path_len;
	uint32_t mode, uid, gid;
	int64_t mtime_sec, mtime_nsec, atime_sec, atime_nsec;
};

// Reads the next record, and its path when it has one.
bool next_record(FILE *records, chunk_record &rec, std::string &path)
{
	if (fread(&rec, sizeof rec, 1, records) != 1)
		return false;
	path.resize(rec.path_len);
	return rec.path_len == 0 || fread(&path[0], 1, rec.path_len, records) == rec.path_len;
}

// The header of a further name of a file in pax, a link to `first`.
int64_t pax_link_header(const chunk_limits &o, const chunk_record &rec, const std::string &path,
                        const std::string &first, entry_header &h)
{
	list_entry e;
	e.path = path;
	e.st = {};
	e.st.st_mode = rec.mode;
	e.st.st_uid = rec.uid;
	e.st.st_gid = rec.gid;
	e.st.st_mtim = {rec.mtime_sec, rec.mtime_nsec};
	e.st.st_atim = {rec.atime_sec, rec.atime_nsec};
	format_fill_header(o.format, h, e, nullptr, &first, 0);
	return format_entry_bytes(o.format, e, h, false).header;
}

// What one pass says of a maximum C in bytes.
struct pass_result {
	bool fits = false;
	// Where it does not: the largest C below at which the lists up to the
	// failing one can change; -1 when none can.
	int64_t next = -1;
};

pass_result try_chunk(FILE *records, int64_t c, const chunk_limits &o)
{
	pass_result res;
	rewind(records);
	int64_t counted = 0, archived = 0;
	// An entry whose data alone is larger than the medium cuts its list's
	// archive into pieces, which fit whatever else the list holds: so a list
	// fits when it holds one, or when its archive is no larger than the
	// medium, as the plan decides.
	bool cut = false;
	// Where the list grew too large: the largest C below that leaves out the
	// entry that made it so; -2 while it is not too large.
	int64_t shrink = -2;
	// Whether the list's last counted entry could be left out by a smaller
	// C: every one of list 000 can, but the entry that starts a later list
	// comes with it whatever C is.
	bool last_optional = false;
	bool first = true; // list 000
	bool any_counted = false;
	int64_t earlier = -1; // the largest count of an earlier list that can shrink
	first_names seen;     // of this list's files of several names
	entry_owner ae(archive_entry_new());
	entry_header h;
	h.ae = ae.get();
	chunk_record rec;
	std::string path;
	// The list ended: too large and not cut, it is the first that fails.
	auto failed = [&res, &cut, &shrink, &earlier]() {
		if (cut || shrink == -2)
			return false;
		res.next = shrink > earlier - 1 ? shrink : earlier - 1;
		return true;
	};
	while (next_record(records, rec, path)) {
		if (rec.counted >= 0 && starts_new_list(counted, rec.counted, c)) {
			if (failed())
				return res;
			if (last_optional && counted > earlier)
				earlier = counted;
			counted = archived = 0;
			cut = false;
			shrink = -2;
			seen.clear();
			first = false;
			any_counted = false;
		}
		int64_t header = rec.header, data = rec.data;
		if (rec.linked) {
			auto found = seen.emplace(link_key{rec.dev, rec.ino}, path);
			if (!found.second) {
				data = 0;
				if (rec.path_len)
					header =
					    pax_link_header(o, rec, path, found.first->second, h);
			}
		}
		archived += header + data;
		if (data > 0 && rec.stored > o.max_size)
			cut = true;
		if (rec.counted >= 0) {
			last_optional = first || any_counted;
			any_counted = true;
			counted += rec.counted;
		}
		// Too large: leaving out its last counted entry (which takes what
		// follows it along) needs C below the count with it. Any C that
		// keeps that entry keeps the list too large, unless it is cut.
		if (shrink == -2 && format_archive_bytes(o.format, archived) > o.max_size)
			shrink = any_counted && last_optional ? counted - 1 : -1;
	}
	if (failed())
		return res;
	res.fits = true;
	return res;
}

// The pax header of an entry, its link's target read; false (reported) when
// libarchive could not write it.
bool fill_header(const chunk_limits &o, const list_entry &e, entry_header &h)
{
	char target[PATH_MAX + 1];
	const char *link_target = nullptr;
	if (S_ISLNK(e.st.st_mode) && e.at >= 0) {
		ssize_t n = readlinkat(e.at, e.name.c_str(), target, sizeof target - 1);
		if (n >= 0) {
			target[n] = 0;
			link_target = target;
		}
	}
	format_fill_header(o.format, h, e, link_target, nullptr, format_stored(o.format, e, true));
	return true;
}

// One record per entry of the walk; the total the rule counts in `total`.
bool write_records(FILE *records, const chunk_limits &o, const set_root &root,
                   const std::vector<std::string> &lists, int64_t &total)
{
	total = 0;
	const bool pax = format_keeps_extras(o.format);
	entry_owner ae(archive_entry_new());
	entry_header h;
	h.ae = ae.get();
	for (const auto &list : lists) {
		entry_reader r;
		if (!open_entries(r, list, root))
			return false;
		list_entry e;
		while (next_entry(r, e)) {
			// The walk counts an entry it could not examine as 0.
			if (e.err || !e.refused.empty())
				e.st = {};
			chunk_record rec = {};
			rec.counted = e.st.st_size;
			if (S_ISDIR(e.st.st_mode) &&
			    faccessat(e.at, e.name.c_str(), R_OK,
			              AT_EACCESS | entry_at_flags(root)) == 0)
				rec.counted = -1;
			// Each entry as the first of its file's names in its archive,
			// which is what the plan would size.
			if (pax && !e.err && e.refused.empty() &&
			    read_extras_at(e.at, e.name, e.st, e.extras, true) != 0)
				e.extras = entry_extras();
			if (pax && !fill_header(o, e, h))
				return false;
			entry_bytes b = format_entry_bytes(o.format, e, h, true);
			rec.header = b.header;
			rec.data = b.data;
			rec.stored = format_stored(o.format, e, true);
			// What the format leaves out takes nothing.
			if (format_skip(o.format, e.st))
				rec.header = rec.data = rec.stored = 0;
			rec.linked = is_linked_file(e.st);
			rec.dev = key_of(e.st).dev;
			rec.ino = key_of(e.st).ino;
			if (pax && rec.linked) {
				rec.path_len = static_cast<uint32_t>(e.path.size());
				rec.mode = e.st.st_mode;
				rec.uid = e.st.st_uid;
				rec.gid = e.st.st_gid;
				rec.mtime_sec = e.st.st_mtim.tv_sec;
				rec.mtime_nsec = e.st.st_mtim.tv_nsec;
				rec.atime_sec = e.st.st_atim.tv_sec;
				rec.atime_nsec = e.st.st_atim.tv_nsec;
			}
			if (rec.counted > 0)
				total = rec.counted > INT64_MAX - total ? INT64_MAX
				                                        : total + rec.counted;
			if (fwrite(&rec, sizeof rec, 1, records) != 1 ||
			    fwrite(e.path.data(), 1, rec.path_len, records) != rec.path_len) {
				report_errno(errno, "a temporary file");
				return false;
			}
		}
		if (r.lines.err)
			return false;
	}
	if (fflush(records) != 0) {
		report_errno(errno, "a temporary file");
		return false;
	}
	return true;
}

} // namespace

chunk_answer largest_chunk(const chunk_limits &o, const set_root &root,
                           const std::vector<std::string> &lists)
{
	chunk_answer answer;
	file_owner records = scratch_file();
	int64_t total = 0;
	if (!records || !write_records(records.get(), o, root, lists, total))
		return answer;
	// From the -c that puts the whole walk into one list, whose archive is
	// the largest any split can make.
	int64_t n = total / MIB + 1;
	answer.top = n;
	for (;;) {
		answer.passes++;
		pass_result r = try_chunk(records.get(), n * MIB, o);
		if (ferror(records.get())) {
			report_errno(errno, "a temporary file");
			return answer;
		}
		if (r.fits) {
			answer.chunk = answer.passes == 1 ? -1 : n;
			return answer;
		}
		if (r.next < MIB) {
			answer.chunk = 0;
			return answer;
		}
		n = r.next / MIB;
	}
}

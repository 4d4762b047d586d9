// --extract with --select.
#include "select.h"

#include "archive_io.h"
#include "archive_stream.h"
#include "checksum.h"
#include "disk.h"
#include "entry_names.h"
#include "fault.h"
#include "fd.h"
#include "header_match.h"
#include "index_check.h"
#include "index_links.h"
#include "lines.h"
#include "patterns.h"
#include "pax_times.h"
#include "report.h"
#include "set_index.h"
#include "set_record.h"
#include "zstd_frames.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace
{

// What one archive gives the selection.
struct archive_plan {
	const set_archive *s = nullptr;
	bool indexed = false; // its index is whole and read at the offsets it gives
	set_index x;
	bool named = false;                    // its names are known (from the index or the list)
	std::vector<std::string> names, clean; // as given, and below the folder
	std::vector<size_t> take;              // the entries to read, by number from 0, in order
	// A further name whose first one is not selected: the first's entry,
	// with its data, restored under the further name.
	std::unordered_map<size_t, std::string> renamed;
	size_t wanted = 0; // of the names known, the entries to take
	bool open = false; // it is to be opened
};

// The ancestors of a clean name, shallowest first.
void add_folders(const std::string &clean, std::unordered_set<std::string> &to)
{
	folders_on_the_way(clean, [&](const std::string &f) { to.insert(f); });
}

// The names of a list, one a line.
bool read_list(const std::string &list, std::vector<std::string> &names)
{
	return is_regular_file(list) &&
	       each_line(list, [&](const std::string &line) { names.push_back(line); });
}

// Whether an index's offsets can be what an archive's stream holds: each
// file's data within the stream. (The order of the headers is the index's
// own, checked as it is read.)
bool offsets_hold(const set_index &x, int64_t stream)
{
	for (const index_entry &e : x.entries) {
		if (e.data > stream)
			return false;
		if (e.kind == 'f' && e.stored > stream - e.data)
			return false;
	}
	return true;
}

// The sizes of an archive's pieces that its index gives; none when it is
// whole, or the index has none.
std::vector<int64_t> piece_sizes(const set_archive &s, const set_index &x)
{
	std::vector<int64_t> sizes;
	if (s.pieces)
		for (const index_piece &p : x.pieces)
			sizes.push_back(p.size);
	return sizes;
}

// Opens the archive to read at the index's offsets. False with `why` when
// its frames cannot be known (it is read as a stream then), and with
// `missing` too when the archive cannot be opened (reported).
bool source_open(archive_source &src, archive_stream &st, const set_archive &s, const set_index &x,
                 fault &why, bool &missing)
{
	missing = false;
	fault_list faults;
	if (!source_open(src, s.archive, s.files, faults, piece_sizes(s, x))) {
		report_faults(faults);
		missing = true;
		return false;
	}
	if (x.filter == "none") {
		stream_plain(st, src);
		return true;
	}
	return stream_frames(st, src, index_frame_table(x), why);
}

struct selection {
	disk_writer &d;
	parent_walker walker;
	pattern_set patterns;
	std::unordered_set<std::string> folders; // on the way to a match
	// Folders of archives read without their names known, held until a
	// match below them comes.
	std::unordered_map<std::string, entry_owner> held;
	std::unordered_set<std::string> made;
};

// Makes an entry, the folders held on its way first; false when it failed.
bool make(selection &sel, struct archive_entry *e, const std::string &clean, struct archive *a,
          const char *aname, bool &broken)
{
	std::vector<std::string> way;
	folders_on_the_way(clean, [&](const std::string &f) { way.push_back(f); });
	entry_data none;
	bool ok = true;
	for (const std::string &f : way) {
		auto h = sel.held.find(f);
		if (h == sel.held.end())
			continue;
		if (disk_entry(sel.d, sel.walker, h->second.get(), none, aname) != DISK_DONE)
			ok = false;
		sel.made.insert(f);
		sel.held.erase(h);
	}
	entry_data data;
	data.a = a;
	disk_result r = disk_entry(sel.d, sel.walker, e, data, aname);
	sel.made.insert(clean);
	broken = r == DISK_BROKEN || r == DISK_STOPPED;
	return ok && r == DISK_DONE;
}

// The selected entries of an indexed archive, each read alone.
bool read_indexed(selection &sel, archive_plan &p, archive_stream &st, size_t &count)
{
	const char *aname = p.s->archive.c_str();
	const bool pax = p.x.format == "pax";
	bool ok = true;
	for (size_t i : p.take) {
		const index_entry &e = p.x.entries[i];
		fault why;
		if (!data_matches(st, e, why)) {
			report("%s: entry %zu (%s): %s; not extracted", aname, i + 1,
			       e.name.c_str(), fault_words(why).c_str());
			ok = false;
			continue;
		}
		// The header and data of the entry, up to the next one's header.
		int64_t end = i + 1 < p.x.entries.size() ? p.x.entries[i + 1].header : st.size;
		range_feed r;
		archive_reader a = range_reader(r, st, e.header, end, why);
		if (!a) {
			report_fault(why);
			return false;
		}
		struct archive_entry *ae;
		size_t entries = 0;
		std::string last = "(none)", clean;
		bool good = true;
		if (next_archived(a.get(), aname, ae, entries, last, good) != ARCHIVE_OK) {
			ok = false;
			continue;
		}
		settle_pax_times(st, a.get(), ae, e.header);
		bool is_dir = archive_entry_filetype(ae) == AE_IFDIR;
		if (clean_name(archive_entry_pathname(ae), is_dir, clean) || clean != p.clean[i]) {
			report("%s: entry %zu (%s): the archive holds %s there; not extracted",
			       aname, i + 1, e.name.c_str(), last.c_str());
			ok = false;
			continue;
		}
		const char *held = archive_entry_pathname(ae);
		std::string differs =
		    header_difference(e, p.x.version, a.get(), ae, held ? held : "", pax, e.header);
		if (!differs.empty()) {
			report("%s: entry %zu (%s): the header there is not the one its index "
			       "names: %s; not extracted",
			       aname, i + 1, e.name.c_str(), differs.c_str());
			ok = false;
			continue;
		}
		if (pax)
			give_numbers(ae, e);
		auto renamed = p.renamed.find(i);
		if (renamed != p.renamed.end()) {
			archive_entry_copy_pathname(ae, renamed->second.c_str());
			clean = renamed->second;
		}
		bool broken = false;
		if (make(sel, ae, clean, a.get(), aname, broken))
			count++;
		else
			ok = false;
		if (!good)
			ok = false;
		if (broken)
			return false;
	}
	return ok;
}

// An archive read as a whole --extract reads it, up to the last entry it
// is known to hold for the selection (to its end when its names are not
// known), each entry taken or passed by.
bool read_stream(selection &sel, archive_plan &p, size_t index, size_t &count)
{
	const char *aname = p.s->archive.c_str();
	archive_source src;
	fault_list faults;
	if (!source_open(src, p.s->archive, p.s->files, faults)) {
		report_faults(faults);
		return false;
	}
	archive_stream st;
	stream_sequential(st, src);
	whole_feed in;
	fault why;
	archive_reader a = whole_reader(in, st, false, 1, why);
	if (!a) {
		report_fault(why);
		return false;
	}
	index_links links;
	index_links_begin(links, p.s->archive, index,
	                  p.s->index_rebuilt ? p.s->index_rebuilt->get() : -1);
	bool ok = true;
	size_t entries = 0, taken = 0;
	std::string last = "(none)", clean;
	struct archive_entry *e;
	while (!sel.d.stopped && !(p.named && taken == p.wanted) &&
	       next_archived(a.get(), aname, e, entries, last, ok) == ARCHIVE_OK) {
		std::string why;
		settle_pax_times(st, a.get(), e);
		index_links_apply(links, a.get(), e, entries);
		bool is_dir = archive_entry_filetype(e) == AE_IFDIR;
		const char *name = archive_entry_pathname(e);
		if (clean_name(name, is_dir, clean))
			continue;
		bool match = patterns_match(sel.patterns, name);
		bool folder = is_dir && sel.folders.count(clean);
		if (!match && !folder) {
			// A folder that a match read later may need.
			if (is_dir && !p.named && !sel.made.count(clean))
				sel.held[clean] = entry_owner(archive_entry_clone(e));
			continue;
		}
		taken++;
		bool broken = false;
		if (make(sel, e, clean, a.get(), aname, broken))
			count++;
		else
			ok = false;
		if (broken)
			return false;
	}
	return ok && !sel.d.stopped;
}

// The checksums of the archives to read whole, against the manifest.
bool check_streamed(const options &o, const std::vector<archive_plan> &plans)
{
	if (o.no_manifest)
		return true;
	bool ok = true;
	for (const archive_plan &p : plans) {
		if (!p.open || p.indexed)
			continue;
		for (const stream_file &f : p.s->files) {
			std::string hex;
			if (!sha256_file(f.name, hex)) {
				ok = false;
			} else if (hex != f.hex) {
				report("%s: SHA-256 %s does not match the manifest's %s",
				       f.name.c_str(), hex.c_str(), f.hex.c_str());
				ok = false;
			}
		}
	}
	return ok;
}

// What each archive holds for the selection, from its index or its list.
void plan_archive(archive_plan &p)
{
	const set_archive &s = *p.s;
	fault why;
	bool have = recorded_index(s, p.x, why);
	// An archive that is not there is named when it is opened.
	struct stat st;
	bool there = true;
	int64_t stored = 0; // of its file, or of its pieces joined
	for (const stream_file &f : s.files) {
		there = there && stat(f.name.c_str(), &st) == 0;
		stored += there ? st.st_size : 0;
	}
	bool whole = have && (p.x.filter == "none" || p.x.filter == "zstd") &&
	             (!there || p.x.filter != "none" || offsets_hold(p.x, stored));
	if (have)
		for (const index_entry &e : p.x.entries)
			p.names.push_back(e.name);
	else if (!read_list(s.list_file, p.names))
		p.names.clear();
	p.named = have || !p.names.empty();
	p.indexed = whole;
	if (have && !whole && there && p.x.filter == "none")
		say("%s: its offsets do not fit the archive; the archive is read to its entries\n",
		    s.index.c_str());
	if (!have && lstat(s.index.c_str(), &st) == 0)
		say("%s: %s; the archive is read to its entries\n", s.index.c_str(),
		    fault_cause(why).c_str());
	// A name the extractor would refuse is never selected ("" here); the
	// archive's own entry is refused by the disk writer all the same.
	for (const std::string &n : p.names) {
		std::string c;
		if (clean_name(n.c_str(), true, c))
			c.clear();
		p.clean.push_back(c);
	}
}

} // namespace

// The entries of an archive to extract: those that match and the folders
// on the way to a match; a further name of a file whose first name here is
// not selected gets the first's entry, with the data.
static void choose_entries(archive_plan &p, selection &sel)
{
	for (size_t i = 0; i < p.names.size(); i++) {
		bool match = patterns_match(sel.patterns, p.names[i]);
		if (p.clean[i].empty() || (!match && !sel.folders.count(p.clean[i])))
			continue;
		p.take.push_back(i);
	}
	// A further name of a file whose first name here is not selected
	// gets the first's entry, with the data.
	if (p.indexed) {
		std::vector<size_t> take;
		std::unordered_set<size_t> taken(p.take.begin(), p.take.end());
		std::unordered_map<std::string, size_t> index_of;
		for (size_t i = 0; i < p.x.entries.size(); i++)
			index_of.emplace(p.x.entries[i].name, i);
		for (size_t i : p.take) {
			const std::string &first = p.x.entries[i].first;
			auto f = index_of.find(first);
			if (first.empty() || f == index_of.end() || taken.count(f->second)) {
				take.push_back(i);
				continue;
			}
			take.push_back(f->second);
			taken.insert(f->second);
			p.renamed[f->second] = p.clean[i];
		}
		std::sort(take.begin(), take.end());
		p.take = take;
	}
	p.wanted = p.take.size();
	p.open = !p.take.empty();
}

int run_select(const options &o, const set_view &v, const before_opening &before)
{
	if (!v.complete) {
		report("nothing extracted");
		return 1;
	}
	const std::vector<set_archive> &set = v.archives;
	fault why;
	std::vector<archive_plan> plans(set.size());
	for (size_t i = 0; i < set.size(); i++) {
		plans[i].s = &set[i];
		plan_archive(plans[i]);
	}
	disk_writer d;
	selection sel{d, {}, {}, {}, {}, {}};
	patterns_begin(sel.patterns, o.select);
	// The matches among the names known, and the folders on their way.
	for (archive_plan &p : plans)
		for (size_t i = 0; i < p.names.size(); i++)
			if (patterns_match(sel.patterns, p.names[i]))
				add_folders(p.clean[i], sel.folders);
	for (archive_plan &p : plans) {
		if (p.named)
			choose_entries(p, sel);
		else
			p.open = true;
	}
	if (before) {
		std::vector<bool> open;
		for (const archive_plan &p : plans)
			open.push_back(p.open);
		before(open);
	}
	if (!check_streamed(o, plans)) {
		report("nothing extracted");
		return 1;
	}
	// Nothing to open: not even the folder is made.
	if (std::none_of(plans.begin(), plans.end(),
	                 [](const archive_plan &p) { return p.open; })) {
		patterns_all_used(sel.patterns);
		report("nothing extracted");
		return 1;
	}
	if (!disk_open(d, disk_options{o.extract_dir, o.overwrite}))
		return 1;
	disk_walker(d, sel.walker);
	size_t failed = 0, opened = 0;
	for (size_t i = 0; i < plans.size() && !d.stopped; i++) {
		archive_plan &p = plans[i];
		if (!p.open)
			continue;
		opened++;
		size_t count = 0;
		bool good;
		archive_source src;
		archive_stream st;
		bool missing = false;
		if (p.indexed && source_open(src, st, *p.s, p.x, why, missing)) {
			good = read_indexed(sel, p, st, count);
		} else if (missing) {
			good = false;
		} else {
			if (p.indexed)
				say("%s: %s; the archive is read to its entries\n",
				    p.s->archive.c_str(), fault_cause(why).c_str());
			if (p.indexed && !o.no_manifest) {
				// Read as a whole --extract would: its checksum first.
				p.indexed = false;
				std::vector<archive_plan> one(1);
				one[0].s = p.s;
				one[0].open = true;
				if (!check_streamed(o, one)) {
					failed++;
					continue;
				}
			}
			good = read_stream(sel, p, i, count);
		}
		if (!good)
			failed++;
		else
			say("%s: %zu %s extracted\n", p.s->archive.c_str(), count,
			    count == 1 ? "entry" : "entries");
	}
	bool ok = disk_close(d);
	if (!patterns_all_used(sel.patterns))
		ok = false;
	if (failed)
		report("%zu of %zu %s opened not extracted whole", failed, opened,
		       counted(opened, "archive", "archives"));
	return ok && !failed && !stdout_failed() ? 0 : 1;
}

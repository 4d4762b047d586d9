// --extract: the tree again below a folder. Every checksum is checked before
// anything is written; then every archive goes through one disk writer for
// the whole set, whose close applies the folders' modes and times once every
// archive is in. Into a folder that was empty, -j N reads N archives at once,
// each on its own thread; otherwise one archive after another, in master-list
// order.
#include "extract.h"

#include "archive_io.h"
#include "archive_stream.h"
#include "bloom.h"
#include "checksum.h"
#include "disk.h"
#include "entry_names.h"
#include "fault.h"
#include "fd.h"
#include "header_match.h"
#include "index_check.h"
#include "index_links.h"
#include "json.h"
#include "manifest.h"
#include "media.h"
#include "pax_times.h"
#include "pool.h"
#include "progress.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"
#include "test_hooks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace
{

// Every file of the set's archives: each archive, or each of its pieces.
std::vector<const stream_file *> files_of(const std::vector<set_archive> &set)
{
	std::vector<const stream_file *> files;
	for (const auto &s : set)
		for (const auto &f : s.files)
			files.push_back(&f);
	return files;
}

// Hashes the archives (each piece on its own) on up to -j threads and names
// every one that does not match the manifest (damaged), or cannot be read
// (lost).
bool check_checksums(const options &o, const std::vector<set_archive> &set, std::vector<char> &lost,
                     std::vector<char> &damaged)
{
	std::vector<const stream_file *> files = files_of(set);
	std::vector<std::string> hex(files.size());
	std::vector<char> read_ok(files.size(), 0);
	// The status line counts each piece as an archive here.
	progress p;
	progress_start(p, files.size(), set_bytes(set));
	bool started = run_pool(job_count(o), files.size(), [&](size_t i) {
		fault why;
		read_ok[i] = files[i]->rebuilt ? stream_file_sha256(*files[i], hex[i], why)
		                               : sha256_file(files[i]->name, hex[i]);
		if (files[i]->rebuilt && !read_ok[i])
			report_fault(why);
		struct stat st;
		if (stat(files[i]->name.c_str(), &st) == 0)
			progress_add(st.st_size);
		progress_archive_done();
	});
	progress_stop(p);
	if (!started)
		return false;
	bool ok = true;
	size_t i = 0;
	for (size_t a = 0; a < set.size(); a++)
		for (size_t k = 0; k < set[a].files.size(); k++, i++) {
			if (!read_ok[i]) {
				lost[a] = 1;
			} else if (hex[i] != files[i]->hex) {
				report("%s: SHA-256 %s does not match the manifest's %s",
				       files[i]->name.c_str(), hex[i].c_str(),
				       files[i]->hex.c_str());
				damaged[a] = 1;
			} else {
				continue;
			}
			ok = false;
		}
	// An archive with a piece that cannot be read is lost whole.
	for (size_t a = 0; a < set.size(); a++)
		if (lost[a])
			damaged[a] = 0;
	return ok;
}

// Without a manifest, at least every archive must be there to be read.
bool check_present(const std::vector<set_archive> &set, std::vector<char> &lost)
{
	for (size_t a = 0; a < set.size(); a++)
		for (const stream_file &f : set[a].files) {
			const char *name = f.name.c_str();
			struct stat st;
			if (stat(name, &st) != 0) {
				report_errno(errno, "%s", name);
			} else if (!S_ISREG(st.st_mode)) {
				report("%s: not a regular file", name);
			} else if (access(name, R_OK) != 0) {
				report_errno(errno, "%s", name);
			} else {
				continue;
			}
			lost[a] = 1;
		}
	return std::find(lost.begin(), lost.end(), 1) == lost.end();
}

// The threads that make the files, when the folder was empty to begin with:
// each takes the files of some folders, in their order, and every name of a
// file of several names goes to the thread of its first, so that what one
// name needs of another is made before it. The reading thread reads the
// archives, hands each file on with its data, and makes every other entry
// itself, in order: folders and links, so that they stand before what comes
// below them, and large files, whose data is not held in memory. An entry
// that could depend on a file handed on (below it, or of its name) waits
// until every thread is idle, so that the outcome is the one of one thread.
// Into a folder that held something, where what stood before must be told
// from what the run made, one thread makes every entry in order.
//
// A set of several archives, into a folder that was empty, is read an
// archive to a thread instead, each thread making its archive's entries in
// their order below descriptors of its own. What an archive's entry needs
// of another archive is a folder on its way, which whichever thread comes
// first makes (the others find it made), or a file of several names: the
// first archive to come to such a file makes it, and the names of it in
// every other archive are made once all the archives are in, in master-list
// order, as links to it.
struct extraction;

// Entries handed on together, their data in one buffer: one lock and one
// wake a batch, not an entry.
struct batch {
	struct job {
		entry_owner e;
		size_t archive;
		size_t first_piece, pieces;
		bool cut;
		std::string why;
	};
	struct piece {
		int64_t offset;
		size_t at, len;
	};
	std::vector<job> jobs;
	std::vector<piece> pieces;
	std::vector<char> bytes;
};

struct maker {
	extraction *x = nullptr;
	std::mutex lock;
	std::condition_variable has_work, has_room;
	std::deque<batch> queue;
	bool closing = false;
	batch filling; // the reading thread's, not handed on yet
	pthread_t thread{};
	bool started = false;
};

// Entries of more data than this are made by the reading thread.
const int64_t HELD_DATA = 1 << 20;
// A batch is handed on at this size; a thread has at most so many waiting,
// so that memory stays bounded.
const size_t BATCH_JOBS = 64;
const size_t BATCH_BYTES = 1 << 20;
const size_t QUEUED_BATCHES = 8;

struct extraction {
	disk_writer &d;
	const std::vector<set_archive> &set;
	std::vector<std::unique_ptr<maker>> makers;
	std::mutex idle_lock;
	std::condition_variable idle;
	size_t pending = 0;                      // batches handed on and not done, under idle_lock
	std::vector<std::atomic<size_t>> failed; // of each archive
	std::unordered_map<link_key, size_t, link_key_hash> owner; // of each file of several names
	bloom handed;          // the names of the files handed on
	parent_walker walker;  // the reading thread's own
	unsigned decoders = 1; // threads that decompress zstd frames ahead
	set_groups groups;     // the files of several names across archives
	bool keep_going = false;
	// An archive to a thread: the archive that makes each file of several
	// names, and the names of it that others hold, made last.
	bool by_archive = false;
	std::mutex claims_lock; // for claims, groups and later
	std::unordered_map<link_key, size_t, link_key_hash> claims;
	std::vector<batch> later;                                 // of each archive
	std::vector<std::unordered_set<std::string>> later_names; // their names
	std::vector<std::string> said; // of each archive, said in master-list order
};

// Whether a name of a file of several names is another archive's to make:
// it waits for the end then, and the file is this archive's from now on
// when no other has come to it.
// What the archive names at or below a name kept for the end, or as a
// further name of one, waits with it, so that the archive's entries meet
// each other in their order.
bool claimed_by_other(extraction &x, struct archive_entry *e, size_t archive)
{
	if (!x.by_archive)
		return false;
	const std::unordered_set<std::string> &kept = x.later_names[archive];
	if (!kept.empty()) {
		std::string name, first;
		const char *other = archive_entry_hardlink(e);
		if (other && !clean_name(other, false, first) && kept.count(first))
			return true;
		if (!clean_name(archive_entry_pathname(e), false, name))
			for (size_t at = name.size(); at != std::string::npos && at > 0;
			     at = name.rfind('/', at - 1))
				if (kept.count(name.substr(0, at)))
					return true;
	}
	if (!archived_linked(e))
		return false;
	std::lock_guard<std::mutex> hold(x.claims_lock);
	return x.claims.emplace(archived_key(e), archive).first->second != archive;
}

// The entry's data, read from a, held in the batch for its job; false,
// the job cut with why, where the archive ends inside it.
bool hold_data(batch &b, batch::job &job, struct archive *a)
{
	for (;;) {
		const void *block;
		size_t size;
		la_int64_t offset;
		int r = archive_read_data_block(a, &block, &size, &offset);
		if (r == ARCHIVE_EOF)
			return true;
		if (r != ARCHIVE_OK) {
			const char *why = archive_error_string(a);
			job.cut = true;
			job.why = why ? why : "the archive ends inside this entry's data";
			return false;
		}
		const char *p = static_cast<const char *>(block);
		b.pieces.push_back({offset, b.bytes.size(), size});
		b.bytes.insert(b.bytes.end(), p, p + size);
		job.pieces++;
	}
}

// Keeps a name of a file another archive makes for the end, with its data
// when it is small, in case that archive does not make it after all; a
// large file's is not kept, and that name fails then.
bool keep_for_later(extraction &x, struct archive *a, struct archive_entry *e, size_t archive)
{
	batch &b = x.later[archive];
	std::string name;
	if (!clean_name(archive_entry_pathname(e), false, name))
		x.later_names[archive].insert(name);
	b.jobs.push_back({entry_owner(archive_entry_clone(e)), archive, b.pieces.size(), 0, false,
	                  std::string()});
	batch::job &job = b.jobs.back();
	if (archive_entry_size(e) > HELD_DATA) {
		job.cut = true;
		job.why = "a name of a file of several names another archive was to make, "
		          "which it did not; its data is not extracted";
		return true;
	}
	return hold_data(b, job, a);
}

void make_batch(extraction &x, parent_walker &w, const batch &b)
{
	entry_data data;
	for (const batch::job &job : b.jobs) {
		data.blocks.clear();
		for (size_t i = job.first_piece; i < job.first_piece + job.pieces; i++) {
			const batch::piece &p = b.pieces[i];
			data.blocks.push_back({p.offset, b.bytes.data() + p.at, p.len});
		}
		data.cut = job.cut;
		data.why = job.why;
		data.order = static_cast<uint32_t>(job.archive);
		disk_result r =
		    disk_entry(x.d, w, job.e.get(), data, x.set[job.archive].archive.c_str());
		if (r != DISK_DONE)
			x.failed[job.archive]++;
	}
}

void *maker_thread(void *arg)
{
	maker &m = *static_cast<maker *>(arg);
	extraction &x = *m.x;
	parent_walker w;
	disk_walker(x.d, w);
	for (;;) {
		std::unique_lock<std::mutex> hold(m.lock);
		m.has_work.wait(hold, [&] { return !m.queue.empty() || m.closing; });
		if (m.queue.empty())
			return nullptr;
		batch b = std::move(m.queue.front());
		m.queue.pop_front();
		hold.unlock();
		m.has_room.notify_one();
		make_batch(x, w, b);
		std::lock_guard<std::mutex> idle(x.idle_lock);
		if (--x.pending == 0)
			x.idle.notify_all();
	}
}

void flush(extraction &x, maker &m)
{
	if (m.filling.jobs.empty())
		return;
	{
		std::lock_guard<std::mutex> hold(x.idle_lock);
		x.pending++;
	}
	std::unique_lock<std::mutex> hold(m.lock);
	m.has_room.wait(hold, [&] { return m.queue.size() < QUEUED_BATCHES; });
	m.queue.push_back(std::move(m.filling));
	m.filling = batch();
	hold.unlock();
	m.has_work.notify_one();
}

// Waits until every entry handed on is made.
void wait_idle(extraction &x)
{
	for (auto &m : x.makers)
		flush(x, *m);
	std::unique_lock<std::mutex> hold(x.idle_lock);
	x.idle.wait(hold, [&] { return x.pending == 0; });
}

void stop_makers(extraction &x)
{
	for (auto &m : x.makers) {
		{
			std::lock_guard<std::mutex> hold(m->lock);
			m->closing = true;
		}
		m->has_work.notify_all();
	}
	for (auto &m : x.makers)
		if (m->started)
			pthread_join(m->thread, nullptr);
}

// Starts the threads; false (reported) when they could not all be started.
bool start_makers(extraction &x, unsigned threads)
{
	for (unsigned i = 0; i < threads; i++) {
		x.makers.push_back(std::make_unique<maker>());
		x.makers.back()->x = &x;
	}
	for (auto &m : x.makers) {
		int err = pthread_create(&m->thread, nullptr, maker_thread, m.get());
		if (err) {
			report("cannot start %u threads (-j %u): %s; nothing extracted", threads,
			       threads, strerror(err));
			stop_makers(x);
			return false;
		}
		m->started = true;
	}
	return true;
}

// The thread an entry goes to: its folder's, or for a further name of a file
// of several names, the thread of the file's first name.
size_t maker_of(extraction &x, struct archive_entry *e, const std::string &name)
{
	std::string folder, last;
	split_name(name, folder, last);
	size_t m = name_hash(folder) % x.makers.size();
	std::string first;
	if (archive_entry_filetype(e) == AE_IFREG && archived_linked(e))
		m = x.owner.emplace(archived_key(e), m).first->second;
	else if (archive_entry_hardlink(e) &&
	         !clean_name(archive_entry_hardlink(e), false, first)) {
		// A further name of a link or a node goes where its first went.
		split_name(first, folder, last);
		m = name_hash(folder) % x.makers.size();
	}
	return m;
}

// Hands the entry and its data on; false when the archive ended inside the
// data (the entry's thread says so).
bool hand_on(extraction &x, struct archive *a, struct archive_entry *e, size_t archive,
             const std::string &name)
{
	maker &m = *x.makers[maker_of(x, e, name)];
	batch &b = m.filling;
	b.jobs.push_back({entry_owner(archive_entry_clone(e)), archive, b.pieces.size(), 0, false,
	                  std::string()});
	batch::job &job = b.jobs.back();
	hold_data(b, job, a);
	bool cut = job.cut;
	if (cut || b.jobs.size() >= BATCH_JOBS || b.bytes.size() >= BATCH_BYTES)
		flush(x, m);
	return !cut;
}

// Whether a header libarchive warned of, entry `number` (from 0) by its
// count, is not the one the archive's index names there: one it found past
// damage, bytes skipped to it. The index is read once, into `x` (`have`: 0
// not yet, 1 read, -1 not there or not whole, when no header is taken for
// one past damage).
bool past_skipped(const set_archive &s, size_t number, struct archive_entry *e, set_index &x,
                  int &have)
{
	fault why;
	if (have == 0)
		have = recorded_index(s, x, why) ? 1 : -1;
	if (have < 0)
		return false;
	if (number >= x.entries.size())
		return true;
	const char *name = archive_entry_pathname(e);
	std::string clean, want;
	bool is_dir = archive_entry_filetype(e) == AE_IFDIR;
	return clean_name(name ? name : "", is_dir, clean) ||
	       clean_name(x.entries[number].name.c_str(), is_dir, want) || clean != want;
}

// Every entry of one archive, through the disk writer, in order.
// `resume_at`: where reading it broke, the number (from 0) of the entry
// after the one it ends inside, or of the one whose header it cannot read;
// SIZE_MAX when it did not break.
bool extract_archive(extraction &x, parent_walker &w, size_t index, size_t &count,
                     size_t &before_cut, size_t &resume_at)
{
	resume_at = SIZE_MAX;
	const set_archive &s = x.set[index];
	disk_writer &d = x.d;
	const char *aname = s.archive.c_str();
	// The archive, or its pieces one after the other, as one stream.
	archive_source src;
	fault_list faults;
	if (!source_open(src, s.archive, s.files, faults)) {
		report_faults(faults);
		return false;
	}
	archive_stream st;
	stream_whole(st, src, archive_frame_table(s.archive));
	whole_feed in;
	fault why;
	archive_reader a = whole_reader(in, st, false, x.decoders, why);
	if (!a) {
		report_fault(why);
		return false;
	}
	bool ok = true, inside = false, skipped = false;
	set_index known; // read only when a header is warned of
	int have_known = 0;
	size_t entries = 0;
	std::string last = "(none)", name;
	entry_data inline_data;
	inline_data.a = a.get();
	inline_data.order = static_cast<uint32_t>(index);
	index_links links;
	index_links_begin(links, s.archive, index, s.index_rebuilt ? s.index_rebuilt->get() : -1);
	int64_t read = 0; // of the archive's files, shown in the status line
	while (!d.stopped) {
		int64_t now = in.packed;
		progress_add(now - read);
		read = now;
		struct archive_entry *e;
		bool clean = true;
		int got = next_archived(a.get(), aname, e, entries, last, clean);
		ok = ok && clean;
		if (got == ARCHIVE_FATAL)
			resume_at = entries;
		if (got != ARCHIVE_OK)
			break;
		// A header libarchive warns of may be one it found past damage,
		// bytes skipped to it: with --keep-going, the entries from there
		// come at the index's offsets.
		if (!clean && x.keep_going && past_skipped(s, entries - 1, e, known, have_known)) {
			skipped = true;
			break;
		}
		settle_pax_times(st, a.get(), e);
		if (!index_links_apply(links, a.get(), e, entries)) {
			report_fault(fault_then(
			    links.why, "its files of several names are linked only within it"));
			ok = false;
		}
		group_name g;
		const group_name *first;
		const char *differs = nullptr;
		if (group_name_of(links, a.get(), e, entries, g)) {
			std::lock_guard<std::mutex> hold(x.claims_lock);
			differs = group_join(x.groups, archived_key(e), g, first);
		}
		if (differs) {
			report(
			    "%s: entry %zu (%s): its index makes it one file with %s of %s, whose "
			    "%s differs; extracted as a file of its own",
			    aname, entries, last.c_str(), first->name.c_str(),
			    first->archive.c_str(), differs);
			index_links_detach(links, e, entries);
			ok = false;
		}
		if (claimed_by_other(x, e, index)) {
			if (!keep_for_later(x, a.get(), e, index)) {
				inside = true;
				break;
			}
			continue;
		}
		mode_t kind = archive_entry_filetype(e);
		bool refused =
		    clean_name(archive_entry_pathname(e), kind == AE_IFDIR, name) != nullptr;
		std::string folder, last_name;
		split_name(name, folder, last_name);
		bool parallel = !x.makers.empty() && !refused;
		if (parallel && (bloom_has(x.handed, name_hash(folder)) ||
		                 bloom_has(x.handed, name_hash(name))))
			wait_idle(x);
		if (parallel && kind == AE_IFREG && archive_entry_size(e) <= HELD_DATA) {
			bloom_add(x.handed, name_hash(name));
			if (!hand_on(x, a.get(), e, index, name)) {
				inside = true;
				break;
			}
			continue;
		}
		// Made here, in order; a large file after everything before it.
		if (kind == AE_IFREG)
			wait_idle(x);
		disk_result r = disk_entry(d, w, e, inline_data, aname);
		if (r != DISK_DONE)
			ok = false;
		if (r == DISK_BROKEN) {
			inside = true;
			break;
		}
	}
	wait_idle(x);
	progress_add(in.packed - read);
	if (x.failed[index])
		ok = false;
	if (archive_read_free(a.release()) != ARCHIVE_OK)
		ok = false;
	if (ok && !d.stopped && s.pieces)
		x.said[index] = s.archive + ": " + std::to_string(entries) +
		                (entries == 1 ? " entry" : " entries") + " extracted from " +
		                std::to_string(s.pieces) + " pieces\n";
	else if (ok && !d.stopped)
		x.said[index] = s.archive + ": " + std::to_string(entries) +
		                (entries == 1 ? " entry" : " entries") + " extracted\n";
	// One archive after another, each is said as it is done.
	if (!x.by_archive && !x.said[index].empty())
		say("%s", x.said[index].c_str());
	count = entries;
	// An entry the archive ends inside is not restored either.
	before_cut = inside || skipped ? entries - 1 : entries;
	if (inside)
		resume_at = entries;
	if (skipped)
		resume_at = entries - 1;
	return ok && !d.stopped;
}

// --- A damaged archive, with --keep-going -----------------------------------
//
// Each entry comes past the damage through the index: read at its header's
// offset where the archive can be read at random (not compressed, or zstd
// frames the index gives), else from the start up to where it can be read no
// more; and made only once its header is the one the index names there and
// its data has the SHA-256 the index gives it. Each entry lost is named.

struct salvage {
	const set_archive *s = nullptr;
	parent_walker *w = nullptr; // the thread's
	uint32_t order = 0;         // the archive's number in the set
	set_index x;
	std::vector<std::string> clean; // each entry's name below the folder; "" when refused
	std::vector<char> made;
	std::unordered_map<std::string, size_t> by_name;
	size_t restored = 0;
};

void salvage_begin(salvage &v, const set_archive &s)
{
	v.s = &s;
	for (size_t i = 0; i < v.x.entries.size(); i++) {
		const index_entry &e = v.x.entries[i];
		std::string c;
		if (clean_name(e.name.c_str(), e.kind == 'd', c))
			c.clear();
		v.clean.push_back(c);
		v.by_name.emplace(e.name, i);
	}
	v.made.assign(v.x.entries.size(), 0);
}

void entry_lost(const salvage &v, size_t i, const std::string &why)
{
	report("%s: entry %zu (%s): %s; not extracted", v.s->archive.c_str(), i + 1,
	       v.x.entries[i].name.c_str(), why.c_str());
}

// A fault's words, the archive's own name left out.
std::string words_of(const salvage &v, const fault &why)
{
	return why.file == v.s->archive ? fault_cause(why) : fault_words(why);
}

// A further name of a file takes its data from its first name here: only
// when that one was restored.
bool first_made(salvage &v, size_t i)
{
	const std::string &first = v.x.entries[i].first;
	if (first.empty())
		return true;
	auto f = v.by_name.find(first);
	if (f != v.by_name.end() && f->second < i && v.made[f->second])
		return true;
	entry_lost(v, i, "a name of " + first + ", which is not restored");
	return false;
}

// Makes entry i from its header `ae` read from `a`, once it is the one the
// index names.
disk_result salvage_make(extraction &x, salvage &v, size_t i, struct archive *a,
                         struct archive_entry *ae, int64_t start)
{
	const index_entry &e = v.x.entries[i];
	const char *held = archive_entry_pathname(ae);
	const std::string name = held ? held : "";
	std::string clean;
	bool refused =
	    clean_name(name.c_str(), archive_entry_filetype(ae) == AE_IFDIR, clean) != nullptr;
	// A name the disk writer refuses is named by it.
	bool same = refused ? v.clean[i].empty() && e.name == name : clean == v.clean[i];
	if (!same) {
		entry_lost(v, i, "the archive holds " + name + " there");
		return DISK_REFUSED;
	}
	std::string differs =
	    header_difference(e, v.x.version, a, ae, name, v.x.format == "pax", start);
	if (!differs.empty()) {
		entry_lost(v, i, "the header there is not the one its index names: " + differs);
		return DISK_REFUSED;
	}
	if (v.x.format == "pax")
		give_numbers(ae, e);
	if (claimed_by_other(x, ae, v.order)) {
		if (!keep_for_later(x, a, ae, v.order))
			return DISK_BROKEN;
		v.made[i] = 1;
		v.restored++;
		return DISK_DONE;
	}
	entry_data data;
	data.a = a;
	data.order = v.order;
	disk_result r = disk_entry(x.d, *v.w, ae, data, v.s->archive.c_str());
	if (r == DISK_DONE) {
		v.made[i] = 1;
		v.restored++;
	}
	return r;
}

// Entries from `from` on of an archive read at random, each alone.
void salvage_random(extraction &x, salvage &v, archive_stream &st, size_t from)
{
	const char *aname = v.s->archive.c_str();
	const std::vector<index_entry> &es = v.x.entries;
	for (size_t i = from; i < es.size() && !x.d.stopped; i++) {
		const index_entry &e = es[i];
		fault why;
		if (!first_made(v, i))
			continue;
		if (e.header >= st.size) {
			entry_lost(v, i, "the archive ends before it");
			continue;
		}
		if (!data_matches(st, e, why)) {
			entry_lost(v, i, words_of(v, why));
			continue;
		}
		int64_t end = i + 1 < es.size() ? es[i + 1].header : st.size;
		range_feed r;
		archive_reader a = range_reader(r, st, e.header, end, why);
		if (!a) {
			entry_lost(v, i, "its header cannot be read: " + words_of(v, why));
			continue;
		}
		struct archive_entry *ae;
		size_t count = i;
		std::string last = i ? es[i - 1].name : "(none)";
		bool good = true;
		if (next_archived(a.get(), aname, ae, count, last, good) != ARCHIVE_OK) {
			entry_lost(v, i, "its header cannot be read");
			continue;
		}
		settle_pax_times(st, a.get(), ae, e.header);
		salvage_make(x, v, i, a.get(), ae, e.header);
	}
}

enum digest_state : char { DIGEST_UNREAD, DIGEST_OK, DIGEST_WRONG };

// Whether each entry's data has the SHA-256 its index gives it, in an
// archive read from its start, up to where it can be read no more.
std::vector<digest_state> digests_in_order(const salvage &v, archive_stream &st)
{
	const std::vector<index_entry> &es = v.x.entries;
	std::vector<digest_state> state(es.size(), DIGEST_UNREAD);
	std::vector<size_t> with; // the entries with data, in order
	for (size_t i = 0; i < es.size(); i++)
		if (es[i].kind != 'f' || es[i].stored == 0)
			state[i] = DIGEST_OK;
		else
			with.push_back(i);
	whole_feed in;
	fault why;
	archive_reader a = whole_bytes_reader(in, st, why);
	struct archive_entry *ae;
	if (!a || archive_read_next_header(a.get(), &ae) != ARCHIVE_OK)
		return state;
	std::vector<char> buf(1 << 17);
	sha256 digest;
	bool open = false;
	int64_t pos = 0;
	size_t k = 0;
	while (k < with.size()) {
		la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
		if (n <= 0)
			break;
		int64_t at = pos;
		pos += n;
		// Every entry whose data is in [at, pos): one continues past it.
		while (k < with.size()) {
			const index_entry &e = es[with[k]];
			if (e.data >= pos)
				break;
			if (!open && !sha256_begin(digest))
				return state;
			open = true;
			int64_t from = std::max(at, e.data), to = std::min(pos, e.data + e.stored);
			if (from < to)
				sha256_add(digest, buf.data() + (from - at), size_t(to - from));
			if (e.data + e.stored > pos)
				break;
			open = false;
			std::string hex = sha256_end(digest);
			state[with[k]] =
			    !e.sha256.empty() && hex == e.sha256 ? DIGEST_OK : DIGEST_WRONG;
			k++;
		}
	}
	return state;
}

// Every entry of an archive read from its start: its data's digests first,
// then its entries, up to where it can be read no more.
void salvage_sequential(extraction &x, salvage &v, archive_stream &st)
{
	const char *aname = v.s->archive.c_str();
	std::vector<digest_state> state = digests_in_order(v, st);
	size_t n = v.x.entries.size(), next = 0;
	whole_feed in;
	fault why;
	archive_reader a = whole_reader(in, st, false, 1, why);
	if (!a)
		report_fault(why);
	size_t entries = 0;
	std::string last = "(none)";
	bool good = true;
	struct archive_entry *ae;
	while (a && !x.d.stopped && next < n &&
	       next_archived(a.get(), aname, ae, entries, last, good) == ARCHIVE_OK) {
		size_t i = entries - 1;
		next = entries;
		if (!first_made(v, i))
			continue;
		if (state[i] != DIGEST_OK) {
			entry_lost(v, i,
			           state[i] == DIGEST_WRONG
			               ? "its data does not have the SHA-256 its index gives it"
			               : "its data cannot be read to its end");
			continue;
		}
		settle_pax_times(st, a.get(), ae);
		if (salvage_make(x, v, i, a.get(), ae, 0) == DISK_BROKEN)
			break; // the archive ends inside the entry (named)
	}
	// A disk that stopped the run said so.
	for (size_t i = next; i < n && !x.d.stopped; i++)
		entry_lost(v, i, "past the damage, where the archive can be read no more");
	progress_add(in.packed);
}

// Restores what can be of a damaged archive, from entry `from` on (those
// before `before` restored already), counts it in `restored` and says which
// of its entries are restored in `made`; false when its index cannot say
// what it holds (said, once).
bool salvage_archive(extraction &x, parent_walker &w, size_t index, size_t from, size_t before,
                     size_t &restored, std::vector<char> &made)
{
	const set_archive &s = x.set[index];
	restored = 0;
	salvage v;
	v.w = &w;
	v.order = static_cast<uint32_t>(index);
	fault why;
	if (!recorded_index(s, v.x, why)) {
		report("%s: %s; %s is restored only up to its damage, unchecked", s.index.c_str(),
		       fault_cause(why).c_str(), s.archive.c_str());
		return false;
	}
	salvage_begin(v, s);
	for (size_t i = 0; i < before && i < v.made.size(); i++)
		v.made[i] = 1;
	archive_source src;
	fault_list faults;
	if (!source_open(src, s.archive, s.files, faults)) {
		report_faults(faults);
		made = v.made;
		return true;
	}
	// All made so far stands before what comes here.
	wait_idle(x);
	archive_stream st;
	bool random = v.x.filter == "none";
	if (!random && v.x.filter == "zstd" && !v.x.frames.empty()) {
		// Frames cut off at the archive's end hold nothing to read.
		std::vector<frame_info> table = index_frame_table(v.x);
		while (!table.empty() &&
		       table.back().packed_offset + table.back().packed_size > uint64_t(src.size))
			table.pop_back();
		random = !table.empty() && stream_frames(st, src, table, why);
	}
	if (v.x.filter == "none")
		stream_plain(st, src);
	if (random) {
		salvage_random(x, v, st, from);
		progress_add(src.size);
	} else if (from == 0) {
		stream_sequential(st, src);
		salvage_sequential(x, v, st);
	} else {
		report("%s: it can be read only from its start; it is restored only up to its "
		       "damage",
		       s.archive.c_str());
		for (size_t i = from; i < v.x.entries.size(); i++)
			entry_lost(v, i, "past the damage, where the archive can be read no more");
	}
	restored = v.restored;
	made = v.made;
	return true;
}

// --only: the one archive medium N is; a piece is refused, for it is no
// archive alone.
bool only_medium(const options &o, std::vector<set_archive> &set, std::vector<std::string> &lists)
{
	std::vector<medium> media = media_of(set);
	size_t n = 0;
	if (!medium_number(o.only, media.size(), n))
		return false;
	const medium &m = media[n - 1];
	const set_archive &a = set[m.archive];
	if (a.pieces) {
		size_t first = n - m.file;
		report("medium %zu is piece %zu of %u of %s, which extracts only with its other "
		       "pieces (media %zu to %zu): extract them together, without --only",
		       n, m.file + 1, a.pieces, a.archive.c_str(), first, first + a.pieces - 1);
		return false;
	}
	std::vector<set_archive> one = {a};
	set = one;
	lists = {a.list};
	return true;
}

} // namespace

int run_extract(const options &o, const set_view &v)
{
	std::vector<std::string> lists = v.lists;
	std::vector<set_archive> set = v.archives;
	// Nothing extracted: every archive found is named so, and the lists
	// without one as missing.
	auto say_none = [&]() {
		if (!o.json)
			return;
		std::vector<json_archive> out;
		for (const auto &s : set)
			out.push_back(json_of(s, "not extracted", false));
		say_json("extract",
		         in_master_order(v.form.format, v.form.compress, lists, set, out), false);
	};
	bool found = v.complete;
	if (!o.only.empty() && !only_medium(o, set, lists)) {
		report("nothing extracted");
		say_none();
		return 1;
	}
	// With --keep-going, an archive missing is lost, one failing its
	// checksum is damaged, and the others are extracted all the same.
	std::vector<char> lost(set.size(), 0), damaged(set.size(), 0);
	std::vector<std::vector<char>> made(set.size()); // of an archive restored past its damage
	if (!o.only.empty())
		found = true;
	bool checked =
	    (found || o.keep_going) &&
	    (o.no_manifest ? check_present(set, lost) : check_checksums(o, set, lost, damaged));
	if ((!checked && !o.keep_going) || set.empty()) {
		report("nothing extracted");
		say_none();
		return 1;
	}
	disk_writer d;
	if (!disk_open(d, disk_options{o.extract_dir, o.overwrite})) {
		say_none();
		return 1;
	}
	unsigned threads = job_count(o);
	extraction x{d,
	             set,
	             {},
	             {},
	             {},
	             0,
	             std::vector<std::atomic<size_t>>(set.size()),
	             {},
	             {},
	             {},
	             threads,
	             {},
	             o.keep_going,
	             false,
	             {},
	             {},
	             {},
	             {},
	             {}};
	x.said.resize(set.size());
	x.later.resize(set.size());
	x.later_names.resize(set.size());
	disk_walker(d, x.walker);
	// Several archives into a folder that was empty: an archive to a
	// thread, the threads of -j shared among them for their zstd frames.
	unsigned readers = static_cast<unsigned>(std::min<size_t>(threads, set.size()));
	x.by_archive = d.was_empty && readers > 1;
	if (x.by_archive)
		x.decoders = std::max(1u, threads / readers);
	else if (d.was_empty && threads > 1 && !start_makers(x, threads)) {
		say_none();
		return 1;
	}
	std::atomic<size_t> failed{0};
	std::vector<json_archive> out;
	for (const auto &s : set)
		out.push_back(json_of(s, "not extracted", false));
	progress p;
	progress_start(p, set.size(), set_bytes(set));
	auto one_archive = [&](size_t i, parent_walker &w) {
		if (d.stopped)
			return;
		if (lost[i]) {
			name_lost(set[i], 0);
			failed++;
			out[i].status = "lost";
			out[i].failed = true;
			progress_archive_done();
			return;
		}
		size_t entries = 0;
		size_t before_cut = 0, resume_at = SIZE_MAX;
		bool good = false;
		if (damaged[i]) {
			// Every entry checked against its index, past the damage;
			// without an index, as far as it can be read.
			if (salvage_archive(x, w, i, 0, 0, entries, made[i]))
				before_cut = entries;
			else if (!extract_archive(x, w, i, entries, before_cut, resume_at))
				entries = before_cut;
		} else {
			good = extract_archive(x, w, i, entries, before_cut, resume_at);
			size_t more = 0;
			if (!good && o.keep_going && resume_at != SIZE_MAX &&
			    salvage_archive(x, w, i, resume_at, before_cut, more, made[i])) {
				before_cut += more;
				entries = before_cut;
			}
		}
		progress_archive_done();
		if (!good && o.keep_going)
			name_lost(set[i], before_cut);
		if (!good)
			failed++;
		out[i].status = good ? "extracted" : "failed";
		out[i].failed = !good;
		out[i].entries = static_cast<int64_t>(entries);
	};
	if (x.by_archive) {
		// The tests may have the archives taken last first, so that the
		// first archive to come to a file of several names is not the
		// first of the set.
		bool reversed = test_hook("LOTSPLIT_TEST_EXTRACT_REVERSED") != nullptr;
		bool started = run_pool(readers, set.size(), [&](size_t k) {
			size_t i = reversed ? set.size() - 1 - k : k;
			// A walker for each archive: its folders are its own.
			parent_walker w;
			disk_walker(d, w);
			one_archive(i, w);
		});
		if (!started) {
			progress_stop(p);
			say_none();
			return 1;
		}
		// The names of files another archive made, in master-list order;
		// an archive one of them fails in is not extracted whole.
		for (size_t i = 0; i < set.size(); i++) {
			size_t before = x.failed[i];
			make_batch(x, x.walker, x.later[i]);
			if (x.failed[i] != before && !out[i].failed) {
				failed++;
				out[i].status = "failed";
				out[i].failed = true;
				x.said[i].clear();
			}
			if (!x.said[i].empty())
				say("%s", x.said[i].c_str());
		}
	} else {
		for (size_t i = 0; i < set.size() && !d.stopped; i++)
			one_archive(i, x.walker);
	}
	stop_makers(x);
	progress_stop(p);
	if (o.keep_going)
		name_cut_links(set, lost, made);
	// The folders' modes and times, deferred until now.
	bool ok = disk_close(d);
	// A list with no archive found counts as one not extracted.
	size_t not_whole = failed + lists.size() - set.size();
	if (not_whole)
		report("%zu of %zu %s not extracted whole", not_whole, lists.size(),
		       counted(lists.size(), "archive", "archives"));
	if (o.json)
		say_json("extract",
		         in_master_order(v.form.format, v.form.compress, lists, set, out),
		         ok && !not_whole);
	return ok && found && !not_whole && !stdout_failed() ? 0 : 1;
}

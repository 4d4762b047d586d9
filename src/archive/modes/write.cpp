// The writer's run over the set: the plan first, the archives of an earlier
// run kept, each other list into its archive (write_archive.h) on the pool's
// threads, the manifest after.
#include "write.h"

#include "write_archive.h"

#include "chunking.h"
#include "fault.h"
#include "filters.h"
#include "json.h"
#include "manifest.h"
#include "media.h"
#include "medium_files.h"
#include "parity.h"
#include "pending.h"
#include "plan.h"
#include "pool.h"
#include "progress.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"
#include "set_lock.h"
#include "set_open.h"
#include "set_record.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <ctime>
#include <map>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace
{
const unsigned MAX_FRAME_THREADS = 8;

// --- The set -----------------------------------------------------------------

// The state of one list in a run.
struct list_state {
	bool kept = false; // its archive of an earlier run matches its checksum
	archive_files kept_files;
	kept_from kept_of; // what it was made from
	fault not_kept;    // why an archive of an earlier run is written again
	list_plan plan;
	bool refused = false; // by the plan, for its size or its medium's
	// Its stream is cut into pieces of --max-size bytes: it holds an entry
	// larger than that alone, and its archive is larger (or, compressed,
	// may be).
	bool cut = false;
	bool written = false;
	int64_t written_entries = 0, written_bytes = 0;
	unsigned written_pieces = 0;
	bool unread_folders = false; // written without a folder's contents
};

struct set_run {
	const options &o;
	const set_form &form;
	std::vector<std::string> lists;
	set_root root;
	std::vector<list_state> states;
	std::vector<size_t> todo; // the lists to write, in master-list order
	std::mutex manifest_lock;
	// What the manifest will say, and when it was last written: it is
	// written again once as many archives are done since as it held then,
	// or after a while that is long against the time the writing took, so
	// that its writing stays linear in the lists.
	std::vector<done_archive> done;
	size_t in_manifest = 0;
	size_t done_since = 0;
	struct timespec written_at = {};
	double writing_took = 0;
	bool manifest_failed = false;
	bool update_manifest = true;
	bool whole_set = true;       // every list of the master list, not --only's one
	unsigned filter_threads = 1; // each archive's compressor's
	bool own_sink = false;       // each archive's bytes written on a thread of their own
};

double seconds_since(const struct timespec &t)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec - t.tv_sec) +
	       static_cast<double>(now.tv_nsec - t.tv_nsec) / 1e9;
}

// The manifest and the record from what the run holds; under the lock.
void write_what_is_done(set_run &s)
{
	struct timespec began;
	clock_gettime(CLOCK_MONOTONIC, &began);
	if (!write_manifest(s.o, s.form, s.lists, s.done))
		s.manifest_failed = true;
	s.writing_took = seconds_since(began);
	clock_gettime(CLOCK_MONOTONIC, &s.written_at);
	s.in_manifest += s.done_since;
	s.done_since = 0;
}

bool manifest_due(const set_run &s)
{
	if (s.done_since >= s.in_manifest)
		return true;
	double since = seconds_since(s.written_at);
	return since >= 5 && since >= 20 * s.writing_took;
}

std::string archive_of(const set_run &s, size_t i)
{
	return archive_name(s.lists[i], s.form.format, s.form.compress);
}

void write_one(set_run &s, size_t k)
{
	size_t i = s.todo[k];
	archive_result res;
	bool written =
	    write_archive(s.o, s.form, s.root, s.lists[i], s.states[i].cut ? s.o.max_size : -1,
	                  s.filter_threads, s.own_sink, &s.states[i].plan.regular, res);
	std::vector<bool>().swap(s.states[i].plan.regular);
	if (!written || !remove_other_filters(s.lists[i], s.form))
		return;
	s.states[i].written = true;
	s.states[i].written_entries = res.entries;
	s.states[i].written_bytes = res.bytes;
	s.states[i].written_pieces = res.pieces;
	s.states[i].unread_folders = res.unread_folders > 0;
	progress_archive_done();
	say_archive(s.o, archive_of(s, i), res);
	if (!s.update_manifest)
		return;
	std::lock_guard<std::mutex> hold(s.manifest_lock);
	done_archive &a = s.done[i];
	a.done = true;
	a.files = res.files;
	a.list_sha256 = res.list_sha256;
	a.index_sha256 = res.index_sha256;
	s.done_since++;
	if (manifest_due(s))
		write_what_is_done(s);
}

// What --max-size refused would have fitted, said once for the whole set.
void say_largest_chunk(const set_run &s)
{
	chunk_answer chunk =
	    largest_chunk(chunk_limits{s.form.format, s.o.max_size}, s.root, s.lists);
	if (chunk.chunk > 0)
		report("the largest lotsplit -c that would have fitted is -c %" PRId64
		       " (MiB of file data in each list)",
		       chunk.chunk);
	else if (chunk.chunk == 0)
		report("not even lotsplit -c 1 would have fitted: some entry alone makes an "
		       "archive larger than --max-size");
	else if (chunk.chunk == -1)
		report("any lotsplit -c from -c %" PRId64 " up (the whole walk in one list) would "
		       "have fitted; these lists were split otherwise",
		       chunk.top);
}

// Plans every list of s (the kept ones aside) and says whether all can be
// written. The root is found in `set`, the lists of the whole master list,
// and opened only when a list is to be written.
bool plan_set(set_run &s, const std::vector<std::string> &set, unsigned threads)
{
	s.states.assign(s.lists.size(), list_state());
	// Damage was said when the options were read; the run writes it anew.
	set_record record;
	fault damage;
	bool has_record = read_record(s.o.master, record, damage);
	const set_record *rec = has_record ? &record : nullptr;
	std::unordered_map<std::string, const record_list *> entries;
	for (const record_list &l : record.lists)
		entries.emplace(l.name, &l);
	// An archive is kept only while the tree is as its index says: the root
	// opened first (said when it cannot be, and then nothing is kept).
	const bool rooted = open_root(s.root, set, s.form.dereference);
	const set_root *root = rooted ? &s.root : nullptr;
	bool started = run_pool(threads, s.lists.size(), [&s, root, rec, &entries](size_t i) {
		list_state &ls = s.states[i];
		auto entry = entries.find(s.lists[i]);
		ls.kept = archive_kept(s.o, s.form, root, rec,
		                       entry == entries.end() ? nullptr : entry->second, s.lists[i],
		                       ls.kept_files, ls.kept_of, ls.not_kept);
	});
	if (!started)
		return false;
	for (size_t i = 0; i < s.lists.size(); i++)
		if (faulty(s.states[i].not_kept))
			report_fault(
			    fault_within(s.states[i].not_kept, archive_of(s, i), "written again"));
	bool all_kept = true;
	for (const list_state &ls : s.states)
		all_kept = all_kept && ls.kept;
	if (all_kept)
		return true;
	if (!rooted) {
		for (list_state &ls : s.states)
			ls.refused = !ls.kept;
		return false;
	}
	started = run_pool(threads, s.lists.size(), [&s](size_t i) {
		list_state &ls = s.states[i];
		if (!ls.kept)
			plan_list(s.o, s.form, s.root, s.lists[i], ls.plan);
	});
	if (!started)
		return false;
	bool ok = true, too_large = false;
	for (size_t i = 0; i < s.lists.size(); i++) {
		list_state &ls = s.states[i];
		if (ls.kept)
			continue;
		if (!ls.plan.ok) {
			ok = false;
			continue;
		}
		// An entry larger than the medium alone cuts its archive into
		// pieces; a compressed one is measured, and cut, as it is
		// written.
		const bool compressed = s.form.compress != FILTER_NONE;
		const bool over = !compressed && ls.plan.bytes > s.o.max_size;
		ls.cut = s.o.max_size >= 0 && ls.plan.largest_stored > s.o.max_size &&
		         (over || compressed);
		if (s.o.max_size >= 0 && over && !ls.cut) {
			report("%s: its archive would be %" PRId64 " bytes, %" PRId64
			       " more than --max-size=%" PRId64,
			       s.lists[i].c_str(), ls.plan.bytes, ls.plan.bytes - s.o.max_size,
			       s.o.max_size);
			ok = false;
			too_large = true;
			ls.refused = true;
		}
	}
	if (too_large && s.whole_set)
		say_largest_chunk(s);
	// Said once a run, and no failure: newc is what the lists were made for.
	dropped_extras dropped;
	for (const list_state &ls : s.states) {
		dropped.xattrs += ls.plan.dropped.xattrs;
		dropped.acls += ls.plan.dropped.acls;
		dropped.holes += ls.plan.dropped.holes;
	}
	std::string text = dropped_text(dropped);
	if (!text.empty())
		report("%s", text.c_str());
	return ok;
}

// The digits of n.
int64_t digits(int64_t n)
{
	return static_cast<int64_t>(std::to_string(n).size());
}

// The media of the set as it will be once written, each with its archive's
// index sized: exactly from the plan, but for what a compressed archive
// decides as it is written (its pieces, zstd's frames), which is bounded.
std::vector<planned_medium> planned_media(const set_run &s)
{
	std::vector<planned_medium> media;
	const bool compressed = s.form.compress != FILTER_NONE;
	for (size_t i = 0; i < s.lists.size(); i++) {
		const list_state &ls = s.states[i];
		const std::string archive = archive_of(s, i);
		if (ls.kept) {
			struct stat st;
			int64_t index =
			    stat(index_name(archive).c_str(), &st) == 0 ? st.st_size : 0;
			for (size_t k = 0; k < ls.kept_files.names.size(); k++)
				media.push_back(
				    {i, ls.kept_files.names[k], archive,
				     ls.kept_files.pieces ? static_cast<unsigned>(k + 1) : 0,
				     ls.kept_files.pieces, index, true, ls.kept_files.sizes[k]});
			continue;
		}
		int64_t index = ls.plan.index_bytes;
		// What a filter can make of the bytes, at the most.
		const int64_t packed =
		    compressed ? ls.plan.bytes + ls.plan.bytes / 64 + (1 << 20) : ls.plan.bytes;
		if (s.form.compress == FILTER_ZSTD) {
			const int64_t frame = static_cast<int64_t>(frame_options().frame_size);
			const int64_t frames = (ls.plan.bytes + frame - 1) / frame;
			index += frames *
			         (6 + digits(ls.plan.bytes) + digits(frame) + 2 * digits(packed));
		}
		unsigned pieces = 0;
		if (ls.cut) {
			pieces = static_cast<unsigned>((packed - 1) / s.o.max_size + 1);
			index += index_piece_bytes(packed, s.o.max_size);
		}
		const bool exact = !compressed || (!ls.cut && s.form.compress != FILTER_ZSTD);
		if (!pieces)
			media.push_back({i, archive, archive, 0, 0, index, exact, packed});
		for (unsigned k = 1; k <= pieces; k++)
			media.push_back({i, piece_name(archive, k), archive, k, pieces, index,
			                 exact,
			                 std::min(s.o.max_size, packed - (k - 1) * s.o.max_size)});
	}
	return media;
}

// The media of the plan and, with --parity, the parity media after them.
std::vector<planned_medium> planned_with_parity(const set_run &s)
{
	std::vector<planned_medium> media = planned_media(s);
	if (s.o.parity && !media.empty()) {
		const std::vector<planned_medium> parity =
		    planned_parity(s.o.master, media, s.o.parity);
		media.insert(media.end(), parity.begin(), parity.end());
	}
	return media;
}

// --plan --parity: the groups exactly for media of known size, else the rule.
void say_parity_plan(const std::vector<planned_medium> &media, unsigned m, bool compressed)
{
	if (compressed) {
		say("parity: %u parity media per group of at most %u media, in the fewest groups "
		    "whose counts differ by at most one; the groups are fixed after the last "
		    "archive\n",
		    m, 255 - m);
		return;
	}
	size_t number = media.size() + 1, g = 0;
	std::vector<parity_group> groups = parity_groups(media.size(), m);
	for (const parity_group &pg : groups) {
		int64_t longest = 0;
		for (size_t n = pg.first; n < pg.first + pg.count; n++)
			longest = std::max(longest, media[n - 1].bytes);
		say("parity: group %zu of %zu: media %zu to %zu, parity media %zu to %zu of "
		    "%" PRId64 " bytes each\n",
		    ++g, groups.size(), pg.first, pg.first + pg.count - 1, number, number + m - 1,
		    longest);
		number += m;
	}
}

void say_plan(const set_run &s)
{
	int64_t total = 0;
	size_t archives = 0;
	for (size_t i = 0; i < s.lists.size(); i++) {
		const list_state &ls = s.states[i];
		std::string name = archive_of(s, i);
		if (ls.kept) {
			say_kept(name, ls.kept_files);
			continue;
		}
		const char *what =
		    s.form.compress == FILTER_NONE ? "bytes" : "bytes before compression";
		std::string cut;
		if (ls.cut && s.form.compress == FILTER_NONE)
			cut = pieces_text(
			    static_cast<unsigned>((ls.plan.bytes - 1) / s.o.max_size + 1),
			    s.o.max_size);
		else if (ls.cut)
			cut = "; in pieces of " + std::to_string(s.o.max_size) +
			      " bytes if larger once compressed, decided while writing";
		if (ls.plan.entries == 1)
			say("%s: 1 entry, %" PRId64 " %s%s\n", name.c_str(), ls.plan.bytes, what,
			    cut.c_str());
		else
			say("%s: %" PRId64 " entries, %" PRId64 " %s%s\n", name.c_str(),
			    ls.plan.entries, ls.plan.bytes, what, cut.c_str());
		total += ls.plan.bytes;
		archives++;
	}
	say("%zu %s to write, %" PRId64 " bytes\n", archives,
	    counted(archives, "archive", "archives"), total);
	// With --stage, what the media will hold beside their archives.
	std::string extras = s.o.stage_dir.empty()
	                         ? ""
	                         : stage_extras_line(s.o, s.form, s.lists, planned_with_parity(s));
	if (!extras.empty())
		say("%s", extras.c_str());
	if (s.o.parity)
		say_parity_plan(planned_media(s), s.o.parity, s.form.compress != FILTER_NONE);
}

// With --stage and --max-size, every medium of the plan, its archive or
// piece and what --stage adds, must hold no more; else the plan is refused,
// and the --max-size to write the set with so that every medium fits is
// named. A compressed archive's figures are bounds: it is refused only
// where the plan knows every byte.
bool planned_media_fit(set_run &s)
{
	if (s.o.stage_dir.empty() || s.o.max_size < 0)
		return true;
	const std::vector<planned_medium> media = planned_with_parity(s);
	const std::vector<int64_t> extras = stage_extras(s.o, s.form, s.lists, media);
	bool ok = true;
	for (size_t k = 0; k < media.size(); k++) {
		const int64_t total = media[k].bytes + extras[k];
		if (media[k].exact && total > s.o.max_size) {
			report("medium %zu (%s) would hold %" PRId64 " bytes, %" PRId64
			       " more than --max-size=%" PRId64,
			       k + 1, media[k].file.c_str(), total, total - s.o.max_size,
			       s.o.max_size);
			if (!media[k].parity)
				s.states[media[k].list].refused = true;
			ok = false;
		}
	}
	if (ok)
		return true;
	// The archives whole, their indexes but for their pieces' lines.
	std::vector<staged_archive> archives;
	for (size_t k = 0; k < media.size(); k++) {
		const planned_medium &m = media[k];
		if (m.piece > 1 || m.parity)
			continue;
		staged_archive a{m.list, m.archive, 0, 0, m.exact};
		for (size_t j = k; j < media.size() && media[j].archive == m.archive; j++)
			a.bytes += media[j].bytes;
		a.index = m.index - (m.pieces ? index_piece_bytes(a.bytes, m.bytes) : 0);
		archives.push_back(a);
	}
	const int64_t size =
	    writing_size_for(s.o, s.form, s.lists, archives, s.o.max_size, s.o.parity);
	if (size > 0)
		report("every medium fits once the set is written with --max-size=%" PRId64
		       " and staged with --max-size=%" PRId64,
		       size, s.o.max_size);
	else
		report("no --max-size for writing makes every medium fit --max-size=%" PRId64,
		       s.o.max_size);
	return false;
}

// With --json, every list of the run and what became of it: planned or
// refused by the plan, kept, written or failed; `wrote` says whether the
// writing began.
void say_set_json(const set_run &s, bool wrote, bool ok)
{
	if (!s.o.json)
		return;
	std::vector<json_archive> out;
	for (size_t i = 0; i < s.lists.size() && i < s.states.size(); i++) {
		const list_state &ls = s.states[i];
		json_archive a;
		a.name = archive_of(s, i);
		a.list = s.lists[i];
		if (ls.kept) {
			a.bytes = archive_bytes(ls.kept_files);
			a.pieces = ls.kept_files.pieces;
			a.status = "kept";
		} else if (!ls.plan.ok || ls.refused) {
			a.entries = ls.plan.entries;
			a.status = "refused";
			a.failed = true;
		} else if (!wrote) {
			a.entries = ls.plan.entries;
			a.bytes = ls.plan.bytes;
			a.status = s.o.run == MODE_PLAN ? "planned" : "not written";
		} else if (ls.written) {
			a.entries = ls.written_entries;
			a.bytes = ls.written_bytes;
			a.pieces = ls.written_pieces;
			a.status = "written";
		} else {
			a.entries = ls.plan.entries;
			a.status = "failed";
			a.failed = true;
		}
		out.push_back(a);
	}
	say_json(s.o.run == MODE_PLAN ? "plan" : "write", out, ok);
}

// Two lines of the master list naming one list would write one archive
// twice at once.
bool each_once(const options &o, const std::vector<std::string> &lists)
{
	std::map<std::string, size_t> first;
	bool ok = true;
	for (size_t i = 0; i < lists.size(); i++) {
		auto found = first.emplace(lists[i], i + 1);
		if (!found.second) {
			report("%s: line %zu: %s: named again (first on line %zu)",
			       o.master.c_str(), i + 1, lists[i].c_str(), found.first->second);
			ok = false;
		}
	}
	return ok;
}

// Memory that runs out is a clear failure, not a crash: the archives being
// written are unnamed files, which vanish with the process.
void out_of_memory()
{
	static const char text[] = "lotsplit-archive: out of memory; unfinished archives dropped\n";
	(void)write_all(2, text, sizeof text - 1);
	_exit(1);
}

// The list --only names: a line number of the master list, from 1, or the
// list's name as the master list spells it.
bool find_only(const options &o, const std::vector<std::string> &lists, size_t &index)
{
	const std::string &want = o.only;
	if (!want.empty() && want.find_first_not_of("0123456789") == std::string::npos) {
		errno = 0;
		char *end;
		unsigned long long n = strtoull(want.c_str(), &end, 10);
		if (errno == 0 && n >= 1 && n <= lists.size()) {
			index = static_cast<size_t>(n - 1);
			return true;
		}
	}
	for (size_t i = 0; i < lists.size(); i++) {
		if (lists[i] == want) {
			index = i;
			return true;
		}
	}
	report("%s names no list '%s' (give a line number from 1 to %zu, or a list's name)",
	       o.master.c_str(), want.c_str(), lists.size());
	return false;
}

// --parity (or the M an --only run recorded) after the set's media: the set
// opened as a reader opens it.
bool write_parity(const options &o, unsigned m, unsigned threads)
{
	set_view v;
	if (!set_open(o, {true, false, false, false}, v) || !make_parity(v, m, threads, true)) {
		report("no parity written");
		return false;
	}
	return drop_parity_note(o.master);
}

} // namespace

int run_write(const options &o, const set_form &form)
{
	std::set_new_handler(out_of_memory);
	set_run s{o, form, {}, {}, {}, {}, {}, {}, 0, 0, {}, 0, false, true, true};
	if (!read_master(o.master, s.lists) || !each_once(o, s.lists)) {
		report("nothing archived");
		s.lists.clear();
		say_set_json(s, false, false);
		return 1;
	}
	// The plan reads only; a run that writes has the set to itself.
	set_lock lock;
	if (o.run == MODE_WRITE &&
	    (!lock_set(lock, o.master, true) || !remove_leftovers(s.lists, o.master))) {
		report("nothing archived");
		return 1;
	}
	unsigned threads = job_count(o);
	if (!plan_set(s, s.lists, threads)) {
		report("nothing archived");
		say_set_json(s, false, false);
		return 1;
	}
	if (o.run == MODE_PLAN) {
		say_plan(s);
		if (!planned_media_fit(s)) {
			report("nothing archived");
			say_set_json(s, false, false);
			return 1;
		}
		say_set_json(s, false, true);
		return stdout_failed() ? 1 : 0;
	}
	int64_t bytes = 0;
	s.done.assign(s.lists.size(), done_archive());
	for (size_t i = 0; i < s.lists.size(); i++) {
		if (s.states[i].kept) {
			say_kept(archive_of(s, i), s.states[i].kept_files);
			if (!checksums_travel(s.states[i].kept_files) ||
			    !remove_other_filters(s.lists[i], s.form))
				return 1;
			done_archive &a = s.done[i];
			a.done = true;
			a.files = s.states[i].kept_files;
			a.list_sha256 = s.states[i].kept_of.list_sha256;
			a.index_sha256 = s.states[i].kept_of.index_sha256;
			s.in_manifest++;
		} else {
			s.todo.push_back(i);
			bytes += s.states[i].plan.bytes;
		}
	}
	clock_gettime(CLOCK_MONOTONIC, &s.written_at);
	// Fewer lists than jobs: the compressors take the cores left over.
	if (!s.todo.empty() && s.todo.size() < threads)
		s.filter_threads = threads / static_cast<unsigned>(s.todo.size());
	// zstd's frames are the same bytes on any number of threads, so the
	// archives written at once share the cores, whatever -j says: -j 1
	// writes one list at a time, not on one core. Eight threads at level 3
	// outrun the one thread that reads the files and makes the stream;
	// more would only hold more frames (two of 4 MiB each) in memory.
	if (filter_of(s.form.compress).frames && !s.todo.empty()) {
		unsigned at_once = std::min(
		    threads, static_cast<unsigned>(std::min<size_t>(s.todo.size(), UINT_MAX)));
		s.filter_threads =
		    std::min(MAX_FRAME_THREADS, std::max(1u, processor_count() / at_once));
	}
	// With a core to spare for each archive written at once, its bytes are
	// written and hashed on a thread of their own (and its small files'
	// digests taken on another), so the thread that reads the files does
	// not take two digests of every byte too.
	const size_t at_once = std::min<size_t>(threads, s.todo.size());
	s.own_sink = at_once && processor_count() / 2 >= at_once;
	progress p;
	progress_start(p, s.todo.size(), bytes);
	bool started = run_pool(threads, s.todo.size(), [&s](size_t k) { write_one(s, k); });
	progress_stop(p);
	if (!started)
		return 1;
	size_t failed = 0;
	bool unread = false;
	for (size_t i : s.todo) {
		if (!s.states[i].written)
			failed++;
		unread = unread || s.states[i].unread_folders;
	}
	write_what_is_done(s);
	if (failed)
		report("%zu of %zu %s failed", failed, s.lists.size(),
		       counted(s.lists.size(), "archive", "archives"));
	else if (!s.manifest_failed) {
		const unsigned m = parity_wanted(o);
		if (m && !write_parity(o, m, threads))
			failed = 1;
	}
	say_set_json(s, true, !failed && !s.manifest_failed);
	return failed || unread || s.manifest_failed || stdout_failed() ? 1 : 0;
}

int run_only(const options &o, const set_form &form)
{
	std::set_new_handler(out_of_memory);
	set_run s{o, form, {}, {}, {}, {}, {}, {}, 0, 0, {}, 0, false, false, false};
	std::vector<std::string> all;
	if (!read_master(o.master, all, false) || !each_once(o, all)) {
		report("nothing archived");
		return 1;
	}
	size_t index = 0;
	if (!find_only(o, all, index))
		return 1;
	s.lists.push_back(all[index]);
	// Beside the other lists' runs, and no run of the whole set.
	set_lock lock;
	if (!lock_set(lock, o.master, false) || !remove_leftovers(s.lists, "")) {
		report("nothing archived");
		return 1;
	}
	// The parity is the set's: the run that completes it writes it.
	if (o.parity && !record_parity_note(o.master, o.parity, o.max_size)) {
		report("nothing archived");
		return 1;
	}
	if (!plan_set(s, all, 1)) {
		report("nothing archived");
		return 1;
	}
	if (s.states[0].kept) {
		say_kept(archive_of(s, 0), s.states[0].kept_files);
		if (!checksums_travel(s.states[0].kept_files) ||
		    !remove_other_filters(s.lists[0], s.form))
			return 1;
		return stdout_failed() ? 1 : 0;
	}
	s.todo.push_back(0);
	// One list: its compressor on -j threads, when given. An engine runs
	// many such jobs on one host, so it is one thread otherwise.
	s.filter_threads = o.jobs ? o.jobs : 1;
	progress p;
	progress_start(p, 1, s.states[0].plan.bytes);
	write_one(s, 0);
	progress_stop(p);
	return s.states[0].written && !stdout_failed() ? 0 : 1;
}

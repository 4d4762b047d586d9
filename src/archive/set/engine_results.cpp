// The engines' lock of the set and their results, in one place for both.
#include "engine_results.h"

#include "manifest.h"
#include "parity.h"
#include "plan.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"

#include <algorithm>

namespace
{

// The parity a record gave before the manifest was gathered, which writes
// the record again: none when it has none or cannot be read.
record_parity parity_before(const std::string &master)
{
	set_record record;
	fault why;
	return read_record(master, record, why) ? record.parity : record_parity();
}

// Whether the archives there were cut as max_size cuts them, so that the
// plan of the others, at that size, counts the media the set will have.
bool cut_at(const std::vector<done_archive> &archives, int64_t max_size)
{
	for (const done_archive &a : archives) {
		if (!a.done || a.files.sizes.empty())
			continue;
		const int64_t first = a.files.sizes[0];
		if (a.files.pieces ? max_size < 0 || first != max_size
		                   : max_size >= 0 && first > max_size)
			return false;
	}
	return true;
}

// On a set not all there: the parity of every group whose archives are,
// for plain archives, whose media the plan of the others counts exactly;
// each group left waiting named with the lists it waits for, or else why
// none can be written yet.
void parity_of_ready_groups(const options &o, const set_form &form,
                            const std::vector<std::string> &lists,
                            const std::vector<done_archive> &archives, unsigned m,
                            const record_parity &old)
{
	const char *whole = "no parity written yet: --parity=%u is written once every archive of "
	                    "the set is there%s";
	if (form.compress != FILTER_NONE) {
		report(whole, m,
		       " (the groups of compressed archives are fixed after the last archive)");
		return;
	}
	const int64_t max_size = o.max_size >= 0 ? o.max_size : noted_max_size(o.master);
	std::vector<bool> want(lists.size());
	for (size_t i = 0; i < lists.size(); i++)
		want[i] = !archives[i].done;
	if (!cut_at(archives, max_size)) {
		report(whole, m,
		       " (the archives there were written with a --max-size the note does not "
		       "record)");
		return;
	}
	std::vector<size_t> counts;
	if (!planned_media_counts(o, form, lists, want, max_size, job_count(o), counts)) {
		report(whole, m, " (the lists not archived yet cannot be planned)");
		return;
	}
	std::vector<parity_input> media;
	std::vector<size_t> list_of; // the list of each medium
	for (size_t i = 0; i < lists.size(); i++) {
		const done_archive &a = archives[i];
		if (!a.done) {
			media.insert(media.end(), counts[i], parity_input());
			list_of.insert(list_of.end(), counts[i], i);
			continue;
		}
		const std::string index =
		    index_name(archive_name(lists[i], form.format, form.compress));
		for (size_t k = 0; k < a.files.names.size(); k++) {
			// An archive's index goes with its first file alone.
			const bool with = k == 0 && !a.index_sha256.empty();
			media.push_back({a.files.names[k], a.files.hex[k], with ? index : "",
			                 with ? a.index_sha256 : ""});
			list_of.push_back(i);
		}
	}
	set_record record;
	fault why;
	if (!read_record(o.master, record, why)) {
		report_fault(why);
		return;
	}
	std::vector<size_t> waiting;
	if (!make_ready_parity(o.master, record, media, m, job_count(o), old, waiting)) {
		report("no parity written");
		return;
	}
	const std::vector<parity_group> groups = parity_groups(media.size(), m);
	for (size_t g : waiting) {
		const parity_group &pg = groups[g - 1];
		std::vector<size_t> not_done;
		for (size_t n = pg.first; n < pg.first + pg.count; n++)
			if (media[n - 1].name.empty() &&
			    std::find(not_done.begin(), not_done.end(), list_of[n - 1]) ==
			        not_done.end())
				not_done.push_back(list_of[n - 1]);
		std::string names;
		for (size_t k = 0; k < not_done.size() && k < 10; k++)
			names += (k ? ", " : "") + lists[not_done[k]];
		if (not_done.size() > 10)
			names += " and " + std::to_string(not_done.size() - 10) + " more";
		report("no parity written yet for group %zu of %zu (media %zu to %zu): it waits "
		       "for %s",
		       g, groups.size(), pg.first, pg.first + pg.count - 1, names.c_str());
	}
}

} // namespace

bool lock_for_jobs(set_lock &lock, const std::string &master, const std::vector<std::string> &lists)
{
	return lock_set(lock, master, true) && remove_leftovers(lists, master) && share_lock(lock);
}

int engine_results(const options &o, const set_form &form, const std::vector<std::string> &lists,
                   const std::string &program, int status, const name_list &name)
{
	const unsigned m = parity_wanted(o);
	const record_parity old = m ? parity_before(o.master) : record_parity();
	std::vector<bool> complete;
	std::vector<done_archive> archives;
	bool ok = gather_manifest(o, form, lists, &complete, &archives);
	bool named = false, all = true;
	for (size_t i = 0; i < lists.size(); i++) {
		all = all && complete[i];
		if (!name(i, complete[i]))
			continue;
		named = true;
		ok = false;
	}
	if (status != 0 && !named) {
		if (status > 0)
			report("%s: exit status %d", program.c_str(), status);
		ok = false;
	}
	// The parity once every archive is there, here where the jobs ended;
	// before then, of the groups whose archives are.
	if (ok && !parity_when_complete(o, m, &old))
		ok = false;
	else if (!ok && !all && m)
		parity_of_ready_groups(o, form, lists, archives, m, old);
	return ok && !stdout_failed() ? 0 : 1;
}

bool parity_when_complete(const options &o, unsigned m, const record_parity *old)
{
	if (!m)
		return true;
	set_view v;
	if (!set_open(o, {true, false, false, false}, v) ||
	    !make_parity(v, m, job_count(o), false, old)) {
		report("no parity written");
		return false;
	}
	return drop_parity_note(o.master);
}

int run_gather(const options &o, const set_form &form)
{
	std::vector<std::string> lists;
	if (!read_master(o.master, lists))
		return 1;
	set_lock lock;
	if (!lock_set(lock, o.master, true) || !remove_leftovers(lists, o.master))
		return 1;
	const unsigned m = parity_wanted(o);
	const record_parity old = m ? parity_before(o.master) : record_parity();
	std::vector<done_archive> archives;
	bool ok = gather_manifest(o, form, lists, nullptr, &archives);
	const bool all = std::all_of(archives.begin(), archives.end(),
	                             [](const done_archive &a) { return a.done; });
	if (ok && !parity_when_complete(o, m, &old))
		ok = false;
	else if (!ok && !all && m)
		parity_of_ready_groups(o, form, lists, archives, m, old);
	return ok && !stdout_failed() ? 0 : 1;
}

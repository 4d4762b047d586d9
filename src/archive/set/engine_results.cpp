// The engines' lock of the set and their results, in one place for both.
#include "engine_results.h"

#include "manifest.h"
#include "parity.h"
#include "report.h"
#include "set_files.h"

bool lock_for_jobs(set_lock &lock, const std::string &master, const std::vector<std::string> &lists)
{
	return lock_set(lock, master, true) && remove_leftovers(lists, master) && share_lock(lock);
}

int engine_results(const options &o, const set_form &form, const std::vector<std::string> &lists,
                   const std::string &program, int status, const name_list &name)
{
	std::vector<bool> complete;
	bool ok = gather_manifest(o, form, lists, &complete);
	bool named = false;
	for (size_t i = 0; i < lists.size(); i++) {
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
	// The parity once every archive is there, here where the jobs ended.
	if (ok && !parity_when_complete(o, parity_wanted(o)))
		ok = false;
	return ok && !stdout_failed() ? 0 : 1;
}

bool parity_when_complete(const options &o, unsigned m)
{
	if (!m)
		return true;
	set_view v;
	if (!set_open(o, {true, false, false, false}, v) || !make_parity(v, m, job_count(o))) {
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
	bool ok = gather_manifest(o, form, lists);
	const unsigned m = parity_wanted(o);
	if (!ok && m)
		report("no parity written yet: --parity=%u is written once every archive of the "
		       "set is there",
		       m);
	else if (ok && !parity_when_complete(o, m))
		ok = false;
	return ok && !stdout_failed() ? 0 : 1;
}

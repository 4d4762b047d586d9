// The engines' lock of the set and their results, in one place for both.
#include "engine_results.h"

#include "manifest.h"
#include "parity.h"
#include "report.h"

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
	if (ok && o.parity) {
		set_view v;
		if (!set_open(o, {true, false, false, false}, v) ||
		    !make_parity(v, o.parity, job_count(o))) {
			report("no parity written");
			ok = false;
		}
	}
	return ok && !stdout_failed() ? 0 : 1;
}

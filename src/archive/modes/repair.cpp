// Repairing a set from its parity media, group by group: a group that has
// lost more than its parity media can rebuild is named and left, and the
// others are still repaired.
#include "repair.h"

#include "parity.h"
#include "paths.h"
#include "report.h"
#include "set_files.h"
#include "set_lock.h"

#include <cerrno>
#include <unistd.h>

int run_repair(const options &o, const set_view &v)
{
	if (!v.record.parity.m) {
		report("%s: the set has no parity media to repair it from",
		       record_name(v.master).c_str());
		return 1;
	}
	set_lock lock;
	if (o.repair_dir.empty()) {
		std::string folder = dir_name(v.master);
		if (access(folder.c_str(), W_OK) != 0) {
			report_errno(errno,
			             "%s: the set's folder cannot be written; --repair=DIR writes "
			             "the rebuilt media into DIR",
			             folder.c_str());
			return 1;
		}
		if (!lock_set(lock, v.master, true))
			return 1;
	}
	// Each group read once: what is not there is known before, what is
	// damaged as it is read.
	parity_state state;
	if (!check_parity(v, job_count(o), state, false))
		return 1;
	bool ok = true;
	size_t rebuilt = 0;
	for (const parity_group_state &gs : state.groups)
		if (!rebuild_group(v, state, gs.group, o.repair_dir, job_count(o), rebuilt))
			ok = false;
	if (ok && !rebuilt)
		say("every medium of the set is sound: nothing to repair\n");
	return ok && !stdout_failed() ? 0 : 1;
}

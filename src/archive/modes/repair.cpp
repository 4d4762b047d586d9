// Repairing a set from its parity media, group by group: a group that has
// lost more than its parity media can rebuild is named and left, and the
// others are still repaired.
#include "repair.h"

#include "checksum.h"
#include "fd.h"
#include "parity.h"
#include "paths.h"
#include "pending.h"
#include "report.h"
#include "set_files.h"
#include "set_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Whether a checksum file holds exactly `want`; a file much longer than a
// line is not read, it is not one.
static bool holds(const std::string &path, const std::string &want)
{
	unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	if (!fd)
		return false;
	std::string text(want.size() + 1, '\0');
	ssize_t n = read(fd.get(), &text[0], text.size());
	return n == static_cast<ssize_t>(want.size()) && text.compare(0, want.size(), want) == 0;
}

// The checksum file of each medium there, written again from the manifest
// where it is missing or says otherwise: a medium travels with it. Into
// `into`, when given, as the rebuilt media are.
static bool write_checksum_files(const set_view &v, const parity_state &state,
                                 const std::string &into, size_t &written)
{
	bool ok = true;
	for (const parity_group_state &gs : state.groups)
		for (const parity_row &row : gs.rows) {
			std::string target =
			    into.empty()
			        ? row.name
			        : from_folder(into, relative_to(row.name, dir_name(v.master)));
			if (row.sha256.empty() || (access(row.name.c_str(), F_OK) != 0 &&
			                           access(target.c_str(), F_OK) != 0))
				continue;
			const std::string want = checksum_line(row.sha256, base_name(row.name));
			if (holds(checksum_name(row.name), want) ||
			    holds(checksum_name(target), want))
				continue;
			if (!replace_file(checksum_name(target), want)) {
				ok = false;
				continue;
			}
			say("%s: written again from the manifest\n", checksum_name(target).c_str());
			written++;
		}
	return ok;
}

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
	size_t sums = 0;
	if (!write_checksum_files(v, state, o.repair_dir, sums))
		ok = false;
	if (ok && !rebuilt && !sums)
		say("every medium of the set is sound: nothing to repair\n");
	return ok && !stdout_failed() ? 0 : 1;
}

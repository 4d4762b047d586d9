// One run of a set at a time: the writing modes lock the set through a lock
// file beside its master list (MASTER.lock) with flock(2), a run of the
// whole set exclusively, a one-list run (--only, the engines' jobs) shared,
// so that the jobs run side by side and no run of the whole set runs with
// them. The reading modes take no lock. The last run out removes the file.
//
// And what a killed run left: the temporary names of the files that appear
// whole or not at all (NAME.tmp-HEX, see pending.h), which only a run that
// holds the lock may remove.
#ifndef LOTSPLIT_ARCHIVE_SET_LOCK_H
#define LOTSPLIT_ARCHIVE_SET_LOCK_H

#include "fd.h"

#include <string>
#include <vector>

// A lock held; released, and its file removed when no other run holds it,
// when it goes.
struct set_lock {
	unique_fd fd;
	std::string path;

	set_lock() = default;
	set_lock(const set_lock &) = delete;
	set_lock &operator=(const set_lock &) = delete;
	~set_lock();
};

std::string lock_name(const std::string &master);

// Locks the set of the master list, exclusively or shared; a lock held by
// another run is said ("another run of this set is running (MASTER.lock)"),
// as is any other failure, and false then means the run must stop.
bool lock_set(set_lock &l, const std::string &master, bool exclusive);
// An exclusive lock made shared, for the engines while their jobs run.
bool share_lock(set_lock &l);

// Removes the temporary files that a killed run left of these lists'
// archives, their checksum files and indexes, in any format and filter, and,
// with `master` not empty, of the master list's manifest and record. Each
// removal that fails is reported; false then.
bool remove_leftovers(const std::vector<std::string> &lists, const std::string &master);

#endif

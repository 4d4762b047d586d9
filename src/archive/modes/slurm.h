// --slurm: every list of a set archived by the one-list mode as a Slurm job
// array, or as several where the set is longer than the cluster's
// MaxArraySize allows one to be.
#ifndef LOTSPLIT_ARCHIVE_SLURM_H
#define LOTSPLIT_ARCHIVE_SLURM_H

#include "options.h"
#include "set_form.h"

#include <cstddef>
#include <string>
#include <vector>

int run_slurm(const options &o, const set_form &form);

// One job array of a set: its tasks 1 to `count` archive the lists on the
// master list's lines `offset` + 1 to `offset` + `count`.
struct array_part {
	size_t offset;
	size_t count;
};
// The arrays of a set of `lists` lists on a cluster whose array indexes stay
// below `max_array_size` (at least 2).
std::vector<array_part> array_parts(size_t lists, size_t max_array_size);
// The MaxArraySize of `scontrol show config`'s output; 1001, Slurm's
// default, when it says none.
size_t max_array_size_of(const std::string &config);

#endif

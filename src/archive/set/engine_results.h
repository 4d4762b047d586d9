// What the engines (--hosts, --slurm) share around their jobs: the set
// locked for them, and once they have ended, the manifest gathered and every
// list without a complete archive named with what the engine knows of its
// job (its host, its task).
#ifndef LOTSPLIT_ARCHIVE_ENGINE_RESULTS_H
#define LOTSPLIT_ARCHIVE_ENGINE_RESULTS_H

#include "options.h"
#include "set_form.h"
#include "set_lock.h"
#include "set_record.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The set to this run alone to clear what a killed run left, then shared
// with its own jobs; false when it cannot be (reported).
bool lock_for_jobs(set_lock &lock, const std::string &master,
                   const std::vector<std::string> &lists);

// Names list `list` with what the engine knows of its job, when the job
// failed or the list has no `complete` archive; true when it named it.
using name_list = std::function<bool(size_t list, bool complete)>;

// Gathers the manifest of the lists and names, through `name`, each list
// whose job failed or that has no complete archive; where none was named
// but the engine's `program` ended with a `status` other than 0, that is
// said (a negative status was said already). The mode's exit status.
int engine_results(const options &o, const set_form &form, const std::vector<std::string> &lists,
                   const std::string &program, int status, const name_list &name);

// --gather (MODE_GATHER): the manifest made from the archives' checksum
// files and, once every archive of the set is there, the parity --parity or
// the note of an --only run asks for; before then, for plain archives, the
// parity of each group whose archives are there, the others named.
int run_gather(const options &o, const set_form &form);

// The parity of m parity media per group (parity_wanted's), made on the
// set now complete, and the note dropped; true for m 0. `old`: the parity
// the record gave before the manifest was gathered (its groups kept).
bool parity_when_complete(const options &o, unsigned m, const record_parity *old = nullptr);

#endif

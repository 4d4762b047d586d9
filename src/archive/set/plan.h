// The plan of one list: every path looked at once, every fault reported,
// and the exact size of its archive, before anything is written.
#ifndef LOTSPLIT_ARCHIVE_PLAN_H
#define LOTSPLIT_ARCHIVE_PLAN_H

#include "attrs.h"
#include "options.h"
#include "set_form.h"
#include "set_root.h"

#include <cstdint>
#include <string>
#include <vector>

struct list_plan {
	int64_t entries = 0;
	int64_t bytes = 0;          // the archive, as written without compression
	int64_t largest_stored = 0; // the data of its largest entry, as stored
	dropped_extras dropped;     // what newc leaves out of its entries
	int64_t index_bytes = 0;    // with --plan --stage: its index but for frames and pieces
	// The lines that name a regular file of one link, for the writer
	// (entry_reader's `regular`).
	std::vector<bool> regular;
	bool ok = true;
};

bool plan_list(const options &o, const set_form &form, const set_root &root,
               const std::string &list, list_plan &plan);

// For a set of plain archives, whose sizes the plan knows exactly: the
// media (1 for an archive whole, else its pieces at max_size, -1 for no
// --max-size) of each list of `set` that `want` marks, planned on `threads`;
// 0 for the others. False when one cannot be planned (said by the plan) or
// would be refused as larger than max_size.
bool planned_media_counts(const options &o, const set_form &form,
                          const std::vector<std::string> &set, const std::vector<bool> &want,
                          int64_t max_size, unsigned threads, std::vector<size_t> &counts);

#endif

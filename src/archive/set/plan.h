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

#endif

// Writing a set: the plan of the whole set first, then each list into its
// archive, up to -j lists at once (the default mode, and --plan); or one
// list of it alone (--only), for the engines.
#ifndef LOTSPLIT_ARCHIVE_WRITE_H
#define LOTSPLIT_ARCHIVE_WRITE_H

#include "options.h"
#include "set_form.h"

int run_write(const options &o, const set_form &form); // MODE_WRITE and MODE_PLAN
int run_only(const options &o, const set_form &form);  // MODE_ONLY

#endif

// --verify: every archive of a set checked against the manifest and its
// list, and with --compare against the tree.
#ifndef LOTSPLIT_ARCHIVE_VERIFY_H
#define LOTSPLIT_ARCHIVE_VERIFY_H

#include "options.h"
#include "set_open.h"

int run_verify(const options &o, const set_view &v);

#endif

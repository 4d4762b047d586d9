// --repair and --repair=DIR: every lost or damaged medium of a set with
// parity media rebuilt from the others of its group, in place or into DIR.
#ifndef LOTSPLIT_ARCHIVE_REPAIR_H
#define LOTSPLIT_ARCHIVE_REPAIR_H

#include "options.h"
#include "set_open.h"

int run_repair(const options &o, const set_view &v);

#endif

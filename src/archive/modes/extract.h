// --extract: the tree of a set restored below a folder, every checksum
// checked first.
#ifndef LOTSPLIT_ARCHIVE_EXTRACT_H
#define LOTSPLIT_ARCHIVE_EXTRACT_H

#include "options.h"
#include "set_open.h"

int run_extract(const options &o, const set_view &v);

#endif

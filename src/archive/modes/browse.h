// --find and --list: what the set holds, without restoring it. --find names
// the archive of every path that matches, from the lists, or from the
// indexes where the lists are absent, or else from the archives' headers;
// --list shows every entry as GNU tar -tv does, archive by archive, from the
// indexes, or from the archives' headers where an index is absent.
#ifndef LOTSPLIT_ARCHIVE_BROWSE_H
#define LOTSPLIT_ARCHIVE_BROWSE_H

#include "options.h"
#include "set_open.h"

#include <string>
#include <vector>

int run_find(const options &o, const set_view &v);
int run_list(const options &o, const set_view &v);

#endif

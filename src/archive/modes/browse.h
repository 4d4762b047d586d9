// --find and --list: what the set holds, without restoring it. --find names
// the archive of every path that matches, from the lists, or from the
// indexes where the lists are absent, or else from the archives' headers;
// --list shows every entry as GNU tar -tv does, archive by archive, from the
// indexes, or from the archives' headers where an index is absent.
#ifndef LOTSPLIT_ARCHIVE_BROWSE_H
#define LOTSPLIT_ARCHIVE_BROWSE_H

#include "manifest.h"
#include "options.h"

#include <string>
#include <vector>

// The set's archives in master-list order, found through the manifest (with
// `lenient`, by their names beside the lists where there is none, as with
// --no-manifest); the lists need not be there. False (reported) when the
// set cannot be read.
bool browse_set(const options &o, std::vector<std::string> &lists, std::vector<set_archive> &set,
                bool lenient = true);

int run_find(const options &o);
int run_list(const options &o);

#endif

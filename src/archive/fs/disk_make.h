// One entry that is not a folder, made at last in its parent: a file
// written unnamed (or under its part name) with its data, its attributes
// set on its descriptor, and linked into place once whole; a symbolic link;
// a FIFO, a device or a socket.
#ifndef LOTSPLIT_ARCHIVE_DISK_MAKE_H
#define LOTSPLIT_ARCHIVE_DISK_MAKE_H

#include "disk_state.h"

#include <string>

struct archive_entry;

// A file with its data, or a further name of a file this extraction made;
// with `replace`, renamed over the file that stands at last.
disk_result make_file(disk_writer &d, const entry_data &data, struct archive_entry *e, int parent,
                      const std::string &last, const std::string &name, bool replace,
                      const char *aname);

disk_result make_link(disk_writer &d, struct archive_entry *e, int parent, const std::string &last,
                      const std::string &name, const char *aname);

// A FIFO, a device or a socket.
disk_result make_node(disk_writer &d, struct archive_entry *e, int parent, const std::string &last,
                      const std::string &name, const char *aname);

#endif

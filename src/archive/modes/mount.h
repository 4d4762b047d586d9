// --mount: the set as one read-only file system through FUSE, until it is
// unmounted. The set is taken from its master list, manifest, record and
// indexes alone; an archive without an index is read for its headers once,
// all of them at once. See mount_tree.h for the table, mount_read.h for the
// reads.
#ifndef LOTSPLIT_ARCHIVE_MOUNT_H
#define LOTSPLIT_ARCHIVE_MOUNT_H

#include "options.h"
#include "set_open.h"

// --mount.
int run_mount(const options &o, const set_view &v);

#endif

// The disk side of extracting: every entry of a set made below the folder
// through descriptors, never through a path that could change under it.
// libarchive 3.6.2's own disk writer takes only paths, so this is the one
// place where the companion writes to disk without libarchive; libarchive
// still reads every archive.
//
// Each entry is made relative to a descriptor of its parent folder, opened
// below the folder without following any symbolic link on the way, at any
// depth; so no entry can pass through a link, whether the archive made it or
// it stood there before. Files are written unnamed and linked into place
// once whole; owners, modes and times are set on descriptors (set-user-ID
// bits after owners); folders are made open to their owner and get their own
// mode and times once every archive is in. A name of a file of several
// names becomes a link only to a file this extraction made itself.
//
// Its units: disk_state (what they share), disk_names (the names below the
// folder, who made them, an entry's failure), disk_make (a file with its
// data, a symbolic link, a node), disk_links (the further names of a file),
// disk_folders (folders, their modes and times applied last), disk_attrs
// (owners, attributes, modes and times).
#ifndef LOTSPLIT_ARCHIVE_DISK_H
#define LOTSPLIT_ARCHIVE_DISK_H

#include "beneath.h"
#include "disk_state.h"

struct archive_entry;

// Makes the folder when it is not there and opens it; false when it cannot
// (reported).
bool disk_open(disk_writer &d, const disk_options &o);

// A thread's own walker of parent folders, below the folder.
void disk_walker(disk_writer &d, parent_walker &w);

// Makes one entry of an archive, with its data.
disk_result disk_entry(disk_writer &d, parent_walker &w, struct archive_entry *e,
                       const entry_data &data, const char *aname);

// The folders' own modes, owners and times, deepest first, once every
// thread is done; false when one could not be set (reported).
bool disk_close(disk_writer &d);

#endif

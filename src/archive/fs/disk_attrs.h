// What an entry's attributes, owner, mode and times are, and how they are
// set on what is made: on a file's own descriptor, or by a name that is not
// followed. An attribute the process may not set, or the file system
// refuses, is counted; the count and the kinds are said once, at the end.
#ifndef LOTSPLIT_ARCHIVE_DISK_ATTRS_H
#define LOTSPLIT_ARCHIVE_DISK_ATTRS_H

#include "attrs.h"
#include "disk_state.h"

#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

struct archive_entry;

// The entry's modification time, or with `access` its access time (its
// modification time where it has none).
struct timespec entry_time(struct archive_entry *e, bool access);

// The mode an entry gets: as archived, but set-user-ID and set-group-ID
// only for an owner that is restored or is the user.
mode_t entry_mode(const disk_writer &d, struct archive_entry *e);

// Sets each attribute on fd (an O_PATH descriptor with `path_fd`); 0, or
// the errno of a failure that is not counted.
int put_attributes(disk_writer &d, int fd, bool path_fd, const std::vector<xattr> &attrs);

// Owner, attributes, mode and times of a file made now, on its descriptor;
// 0 or an errno.
int set_file_attributes(disk_writer &d, int fd, struct archive_entry *e);

// Owner, attributes and times of what is not a file or folder, by its name
// in the parent; 0 or an errno.
int set_node_attributes(disk_writer &d, int parent, const std::string &last,
                        struct archive_entry *e);

// The attributes not set, said once, when there were any.
void report_not_set(disk_writer &d);

#endif

// The files of several names this extraction made: the table of them by
// the numbers the archives record, a further name linked to one only while
// what stands under its first name is still the file made, and the names
// that await the data, for a set that holds it with a later name (as GNU
// cpio writes them), each replaced whole once the data comes.
#ifndef LOTSPLIT_ARCHIVE_DISK_LINKS_H
#define LOTSPLIT_ARCHIVE_DISK_LINKS_H

#include "disk_state.h"

#include <string>
#include <sys/stat.h>

struct archive_entry;

// The record of the file an entry of several names is a name of, when an
// earlier name made it; else null.
made_file *made_earlier(disk_writer &d, struct archive_entry *e);

// The link or node of several names this extraction made that a further
// name's entry names, of the entry's kind (any for a pax hard-link entry,
// which has none of its own), or null.
made_file *made_node(disk_writer &d, struct archive_entry *e, mode_t kind);

// A link or node of several names made at last in parent as `name`: a record
// is made of it for its further names.
void note_node(disk_writer &d, struct archive_entry *e, int parent, const std::string &last,
               const std::string &name);

// A further name of the file m, at last in parent (by a rename over what
// stands with `replace`).
disk_result link_name(disk_writer &d, made_file &m, int parent, const std::string &last,
                      const std::string &name, bool replace, const char *aname);

// The data of m came with a later name: the file written now (unnamed on
// fd, or as `part` in parent), whose inode is `now`, takes the place of
// every earlier name.
disk_result fill_names(disk_writer &d, made_file &m, int fd, int parent, const std::string &part,
                       struct stat &now, const char *aname);

// A file of several names placed at `name`, inode `st`: the record of an
// earlier name follows it, or a record is made of it.
void note_linked(disk_writer &d, struct archive_entry *e, made_file *earlier,
                 const std::string &name, const struct stat &st);

#endif

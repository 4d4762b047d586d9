// The names below the folder the disk writer writes to: whether what stands
// at one was made by this run, the room made for an entry where something
// stood before, the temporary names of files on their way in, and the one
// message of an entry that fails.
#ifndef LOTSPLIT_ARCHIVE_DISK_NAMES_H
#define LOTSPLIT_ARCHIVE_DISK_NAMES_H

#include "beneath.h"
#include "disk_state.h"

#include <string>
#include <sys/stat.h>

struct archive_entry;

// The folder, for messages.
const char *shown_dir(const disk_writer &d);

// A refusal or failure of one entry (with `why`, or err's description); a
// full or failing disk stops them all.
disk_result entry_failed(disk_writer &d, const char *aname, const std::string &name, int err,
                         const char *why = nullptr);

// Whether what stands at a name was made by this run.
bool made_by_us(disk_writer &d, const std::string &name, const struct stat &st);
// A name this run made, for made_by_us.
void note_made(disk_writer &d, const std::string &name);

// The call that was to make `name` at last in parent failed with err: the
// name found taken (EEXIST) by this run (the set names it twice) or by what
// stood in the folder before, or err said.
disk_result make_failed(disk_writer &d, int parent, const std::string &last,
                        const std::string &name, int err, const char *aname);

// Where a parent cannot be had (err): a link or a file on the way is named.
disk_result on_the_way(disk_writer &d, const char *aname, const std::string &name, int err);

// Makes room for an entry where `st` stands; `replace` when a file is to
// be renamed over it.
disk_result make_room(disk_writer &d, parent_walker &w, struct archive_entry *e, int parent,
                      const std::string &last, const std::string &name, const struct stat &st,
                      bool &replace, const char *aname);

// The name of a file on its way in to `last`, the same for the same name.
std::string part_name(const std::string &last);

// Names a file written unnamed on fd; -1 with errno.
int link_unnamed(int fd, int parent, const std::string &name);

#endif

// The folders below the folder: made open to their owner while the set goes
// in, their own modes, owners, attributes and times kept in a scratch file
// (so that memory does not grow with the folders of the set) and applied
// last, deepest first, once every entry is made.
#ifndef LOTSPLIT_ARCHIVE_DISK_FOLDERS_H
#define LOTSPLIT_ARCHIVE_DISK_FOLDERS_H

#include "disk_state.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

struct archive_entry;

// Keeps a folder's entry, of the archive numbered `order`, for the end;
// false when the scratch file fails (reported).
bool record_folder(disk_writer &d, const std::string &name, struct archive_entry *e,
                   uint32_t order);

// A folder entry for the folder `st` that stands at last: kept for the end
// too, whoever made it.
disk_result existing_folder(disk_writer &d, struct archive_entry *e, int parent,
                            const std::string &last, const std::string &name, const struct stat &st,
                            const char *aname, uint32_t order);

// A folder entry at a name where none stood, or where another thread made
// the folder meanwhile (taken as made).
disk_result make_folder(disk_writer &d, struct archive_entry *e, int parent,
                        const std::string &last, const std::string &name, const char *aname,
                        uint32_t order);

// The folders' modes, owners, attributes and times, deepest first, each
// folder's once (of two records, the later archive's); false
// when the scratch file cannot be read, `ok` false when a folder's could
// not be set (each reported).
bool apply_folders(disk_writer &d, bool &ok);

#endif

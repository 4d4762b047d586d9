// libarchive's objects with their owners, and the one way the set's
// archives are opened for reading and their headers read.
#ifndef LOTSPLIT_ARCHIVE_ARCHIVE_IO_H
#define LOTSPLIT_ARCHIVE_ARCHIVE_IO_H

#include "fault.h"
#include "links.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstddef>
#include <memory>
#include <string>

struct archive_read_free_fn {
	void operator()(struct archive *a) const
	{
		archive_read_free(a);
	}
};
struct archive_write_free_fn {
	void operator()(struct archive *a) const
	{
		archive_write_free(a);
	}
};
struct archive_entry_free_fn {
	void operator()(struct archive_entry *e) const
	{
		archive_entry_free(e);
	}
};
using archive_reader = std::unique_ptr<struct archive, archive_read_free_fn>;
using archive_writer = std::unique_ptr<struct archive, archive_write_free_fn>;
using entry_owner = std::unique_ptr<struct archive_entry, archive_entry_free_fn>;

// A file of several names by what the archive records of it.
inline link_key archived_key(struct archive_entry *e)
{
	return {static_cast<int64_t>(archive_entry_dev(e)),
	        static_cast<int64_t>(archive_entry_ino64(e))};
}

// Whether an archived entry is a name of a file of several names.
inline bool archived_linked(struct archive_entry *e)
{
	return archive_entry_nlink(e) > 1 && archive_entry_filetype(e) != AE_IFDIR;
}

// A reader of one of the set's archives, of any filter, on a read callback
// (the archive's file or pieces); nullptr after a failure, with the fault (of
// the archive) in why.
archive_reader open_archive_reader(void *ctx, archive_read_callback *read, const std::string &name,
                                   fault &why);

// A reader of the bytes under one of the set's archives' filter, as the one
// entry of libarchive's raw format: its cpio or tar bytes from the start.
archive_reader open_raw_reader(void *ctx, archive_read_callback *read, const std::string &name,
                               fault &why);

// archive_read_next_header, its names read as the bytes they are.
int read_next_header(struct archive *a, struct archive_entry **e);

// The next header of an archive being read, counted, its name kept in
// `last`: ARCHIVE_OK with an entry (a warning of libarchive on it reported
// and ok cleared), ARCHIVE_EOF at the trailer, or ARCHIVE_FATAL where the
// archive is damaged or cut short (reported, ok cleared).
int next_archived(struct archive *a, const char *aname, struct archive_entry *&e, size_t &entries,
                  std::string &last, bool &ok);

#endif

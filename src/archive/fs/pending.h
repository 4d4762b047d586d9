// Files that stand under their final name whole or not at all: written
// unnamed (O_TMPFILE) in their final folder, or under a unique temporary
// name where the file system cannot do that or /proc is not there to name
// an unnamed file, flushed to disk, then renamed onto the final name. Each
// call reports its own failure.
#ifndef LOTSPLIT_ARCHIVE_PENDING_H
#define LOTSPLIT_ARCHIVE_PENDING_H

#include "fd.h"

#include <string>

// A file on its way; one that goes uncommitted leaves nothing on disk.
struct pending_file {
	unique_fd fd;
	std::string final_path;
	std::string temp_path; // a name on disk: the fallback, or once linked

	pending_file() = default;
	pending_file(const pending_file &) = delete;
	pending_file &operator=(const pending_file &) = delete;
	~pending_file();
};

bool create_pending(pending_file &p, const std::string &final_path);

// Whether an unnamed file can be given a name through /proc/self/fd: asked
// once per process.
bool proc_names_files();
// Flushes, names and renames; a directory or anything but a regular file in
// the way of the final name fails it. The descriptor is closed either way,
// and after a failure nothing is left.
bool commit_pending(pending_file &p);
// Drops the file: nothing stays on disk.
void discard_pending(pending_file &p);

// Puts `text` in place of `path` through a pending file.
bool replace_file(const std::string &path, const std::string &text);

// An unnamed scratch file in TMPDIR (or /tmp), read and written, gone with
// its owner; a failure is reported.
file_owner scratch_file();

#endif

// One list into its archive, whole or in pieces, with its index and
// checksum files.
#ifndef LOTSPLIT_ARCHIVE_WRITE_ARCHIVE_H
#define LOTSPLIT_ARCHIVE_WRITE_ARCHIVE_H

#include "options.h"
#include "set_files.h"
#include "set_form.h"
#include "set_root.h"

#include <cstdint>
#include <string>
#include <vector>

// What one written archive was.
struct archive_result {
	int64_t entries = 0;
	int64_t bytes = 0;
	unsigned pieces = 0;     // 0: not cut
	archive_files files;     // what was written, with their SHA-256
	std::string list_sha256; // the list, as archived
	std::string index_sha256;
	int64_t unread_folders = 0; // folders written without their contents
};

// Writes list into its archive, which stands complete under its final name
// with its checksum file beside it, or not at all. With a `cut` of 1 or
// more, its stream is cut into pieces of that many bytes. Its compressor
// runs on `filter_threads` threads; with more than one, or `own_sink`, its
// bytes are written and hashed on a thread of their own. `regular`, when
// given, is the plan's (list_plan's): where it found regular files.
bool write_archive(const options &o, const set_form &form, const set_root &root,
                   const std::string &list, int64_t cut, unsigned filter_threads, bool own_sink,
                   const std::vector<bool> *regular, archive_result &res);

// The list's archives in this run's format with any other filter (or with
// none), which a run with another --compress replaces: their checksum
// files, pieces and indexes too; false (reported) when one cannot be.
bool remove_other_filters(const std::string &list, const set_form &form);

// "in 4 pieces of at most 100000000 bytes", or nothing for an archive whole.
std::string pieces_text(unsigned pieces, int64_t size);

// "NAME: N entries, B bytes" (and its pieces) on standard output.
void say_archive(const options &o, const std::string &name, const archive_result &res);

#endif

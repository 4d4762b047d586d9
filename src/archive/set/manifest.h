// The manifest of a set: the checksum lines of its complete archives, in
// master-list order, written from what a run holds of them (the writer), or
// from their checksum files, read once each (--gather and the engines); and
// read back to find every archive of the set with the SHA-256 it must have
// (--verify, --extract), its names taken from the manifest's folder or, in
// a set written before, from the folder of the run.
#ifndef LOTSPLIT_ARCHIVE_MANIFEST_H
#define LOTSPLIT_ARCHIVE_MANIFEST_H

#include "fd.h"
#include "json.h"
#include "options.h"
#include "pieces.h"
#include "set_files.h"
#include "set_form.h"

#include <memory>
#include <string>
#include <vector>

// What a run knows of one list's archive: whether it stands complete, and
// then its files (the archive, or its pieces) with their SHA-256, and the
// SHA-256 of its list and its index ("" when not known).
struct done_archive {
	bool done = false;
	archive_files files;
	std::string list_sha256;
	std::string index_sha256;
};
bool write_manifest(const options &o, const set_form &form, const std::vector<std::string> &lists,
                    const std::vector<done_archive> &archives);

// Gathers the checksum files of the set's archives into the manifest;
// names each list that has no complete archive yet. True when every list
// has one. With `complete`, it holds for each list whether its archive is
// complete, and the lists without are not named: the engines name them with
// their hosts or tasks. With `found`, it holds what was found of each list's
// archive.
bool gather_manifest(const options &o, const set_form &form, const std::vector<std::string> &lists,
                     std::vector<bool> *complete = nullptr,
                     std::vector<done_archive> *found = nullptr);

// The archive of a list, found through the manifest (or, with
// --no-manifest, by the suffixes beside the list), whole or in pieces, each
// file with the SHA-256 the manifest gives it ("" with --no-manifest); see
// set_open.h.
struct set_archive {
	std::string list;
	std::string list_file;            // where the list is read: `list`, or from the
	                                  // master list's folder when the run is elsewhere
	std::string archive;              // its name, whole or cut
	std::vector<stream_file> files;   // the archive itself, or its pieces in order
	unsigned pieces = 0;              // 0: not cut
	format_kind format = FORMAT_NEWC; // as the set's record, or the archive's name, says
	filter compress = FILTER_NONE;
	std::vector<std::string> sums;    // the checksum file of each of `files`
	std::vector<std::string> sum_hex; // the SHA-256 each gives; "" when it is not
	                                  // there or does not name its file
	std::string index;                // the archive's index
	std::string index_sha256;         // of the index, by the set's record; "" when not known
	// The index rebuilt from the parity media, a file in memory read in
	// place of `index` (read_index_fd); null for none.
	std::shared_ptr<const unique_fd> index_rebuilt;
};

// The bytes of the set's archive files (of every piece), for the status
// line.
int64_t set_bytes(const std::vector<set_archive> &set);

// For --json: an archive of the set, with the bytes of its files (of every
// piece) where they are there.
json_archive json_of(const set_archive &s, const char *status, bool failed);

// For --json: the results of the archives found (one for each of `set`, in
// its order), with every list that has no archive among them as "missing".
std::vector<json_archive> in_master_order(format_kind format, filter compress,
                                          const std::vector<std::string> &lists,
                                          const std::vector<set_archive> &set,
                                          const std::vector<json_archive> &found);

#endif

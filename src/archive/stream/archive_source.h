// The stored bytes of one archive: the archive's file, or the pieces it was
// cut into (ARCHIVE.part001, ...) joined in order, as one run of bytes. Every
// file is opened once; a read at any offset crosses a piece's end on its own,
// and may come from any thread. A sequential read goes through them in order
// and hashes each file as it goes by, for --verify's check against the
// manifest.
#ifndef LOTSPLIT_ARCHIVE_ARCHIVE_SOURCE_H
#define LOTSPLIT_ARCHIVE_ARCHIVE_SOURCE_H

#include "checksum.h"
#include "erasure.h"
#include "fault.h"
#include "fd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// How a file that is not there is read all the same: rebuilt on the fly
// from k other files (its group's media, parity media among them), each
// read padded with zeros to the group's length, through one row of the
// group's decoding (erasure.h). Who knows the group (the set) says how.
struct rebuilt_from {
	std::vector<std::string> from; // the k files, in the decoding's order
	std::vector<int64_t> lengths;  // the bytes of each
	int64_t length = 0;            // of the file rebuilt
	erasure_rebuild row;           // its one row
};

// One file of an archive's stored bytes and the SHA-256 it must have (""
// when not known, and then not checked); or, where it is lost, how it is
// rebuilt.
struct stream_file {
	std::string name;
	std::string hex;
	std::shared_ptr<const rebuilt_from> rebuilt = nullptr;
};

// A rebuilt file's k files, opened.
struct rebuilt_source {
	const rebuilt_from *how = nullptr;
	std::vector<unique_fd> fds;
};

struct archive_source {
	std::string archive; // its name, whole or cut, for messages
	std::vector<stream_file> files;
	std::vector<unique_fd> fds;                           // -1 for a file rebuilt
	std::vector<std::shared_ptr<rebuilt_source>> rebuilt; // or null, for each file
	std::vector<int64_t> starts;                          // of each file among the bytes
	int64_t size = 0;                                     // of all of them
};

// Opens every file of an archive, in order, each a regular file, and checks
// that the pieces join: each of the size `sizes` gives it (the index's
// pieces), or with none given, every piece but the last as large as the
// first and the last no larger. False with every fault, naming its file, in
// `faults`, for the caller to report.
bool source_open(archive_source &s, const std::string &archive,
                 const std::vector<stream_file> &files, fault_list &faults,
                 const std::vector<int64_t> &sizes = {});

// Up to len bytes at offset: the count, short only at the end, or -1 with
// the fault, naming the file, in err. A file found shorter than when it was
// opened is such a fault.
ssize_t source_pread(const archive_source &s, void *buf, size_t len, int64_t offset, fault &err);

// The file and the offset in it that hold [offset, offset + len) whole, to
// be sent from without a copy; false when the range spans two pieces.
bool source_locate(const archive_source &s, int64_t offset, size_t len, int &fd, int64_t &at);

// A read of the bytes from the first to the last, each file hashed.
struct source_cursor {
	const archive_source *s = nullptr;
	bool hash = false;
	size_t at = 0;   // the file being read
	int64_t pos = 0; // among all the bytes
	sha256 sha;
	std::vector<std::string> found; // the SHA-256 of each file read to its end
};

bool cursor_begin(source_cursor &c, const archive_source &s, bool hash);
// The next bytes, up to len and never past the end of a file: the count, 0
// at the end, or -1 with the fault, naming the file, in err.
ssize_t cursor_read(source_cursor &c, void *buf, size_t len, fault &err);
// Moves the cursor past the next len bytes, which the caller read itself
// (at c.pos), hashing them: so that readers on other threads can read ahead
// while the hashing stays in order. False when it cannot hash.
bool cursor_take(source_cursor &c, const void *buf, size_t len);
// Reads what is left, hashed, and names each file whose SHA-256 does not
// match, in order, in `faults`; true when every one matches.
bool cursor_finish(source_cursor &c, fault_list &faults);

// The SHA-256 of one file as a source reads it (rebuilt, where it is);
// false with the fault.
bool stream_file_sha256(const stream_file &f, std::string &hex, fault &err);

#endif

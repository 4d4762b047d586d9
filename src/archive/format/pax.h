// The POSIX.1-2001 pax interchange format, as libarchive writes it: each
// entry a 512-byte header, after an extended header of records where the
// entry needs them (names, times to the nanosecond, owners' names,
// attributes, ACLs, sparse maps, sizes past ustar's); its data padded to 512
// bytes; two zero blocks; the whole padded to a tar record of 10240 bytes.
#ifndef LOTSPLIT_ARCHIVE_PAX_H
#define LOTSPLIT_ARCHIVE_PAX_H

#include "attrs.h"

#include <cstdint>
#include <vector>

struct archive_entry;

constexpr int64_t PAX_BLOCK = 512;
constexpr int64_t PAX_RECORD = 10240;

// The bytes libarchive writes for the entry's header, extended header and
// all: written into a counting sink, since the records depend on every
// field of the entry.
int64_t pax_header_bytes(struct archive_entry *ae);

// Sets what every pax writer of the companion's sets: names as the bytes
// they are (hdrcharset=BINARY), not translated to UTF-8 from a locale.
bool pax_set_writer(struct archive *a);

// A sparse file's map of where its data is, which the pax writer puts
// before its data (GNU sparse format 1.0): a count, then an offset and a
// length a piece, a last piece of none where a hole ends the file; padded
// to 512 bytes.
int64_t pax_sparse_map_bytes(const std::vector<extent> &data, int64_t size);
int64_t pax_data_bytes(int64_t stored);
int64_t pax_archive_bytes(int64_t entries);

#endif

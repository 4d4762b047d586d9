// The POSIX.1-2001 pax interchange format, as libarchive writes it: each
// entry a 512-byte header, after an extended header of records where the
// entry needs them (names, times to the nanosecond, owners' names,
// attributes, ACLs, sparse maps, sizes past ustar's); its data padded to 512
// bytes; two zero blocks; the whole padded to a tar record of 10240 bytes.
#ifndef LOTSPLIT_ARCHIVE_PAX_H
#define LOTSPLIT_ARCHIVE_PAX_H

#include <cstdint>

struct archive_entry;

constexpr int64_t PAX_BLOCK = 512;
constexpr int64_t PAX_RECORD = 10240;

// The bytes libarchive writes for the entry's header, extended header and
// all: written into a counting sink, since the records depend on every
// field of the entry.
int64_t pax_header_bytes(struct archive_entry *ae);
int64_t pax_data_bytes(int64_t stored);
int64_t pax_archive_bytes(int64_t entries);

#endif

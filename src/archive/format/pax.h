// The POSIX.1-2001 pax interchange format, as the writer makes it: each
// entry a 512-byte header, after an extended header of records where the
// entry needs them (names, times to the nanosecond, owners' names,
// attributes, ACLs, sparse maps, sizes past ustar's); its data padded to 512
// bytes; two zero blocks; the whole padded to a tar record of 10240 bytes.
#ifndef LOTSPLIT_ARCHIVE_PAX_H
#define LOTSPLIT_ARCHIVE_PAX_H

#include "attrs.h"

#include <cstdint>
#include <string>
#include <vector>

struct list_entry;

constexpr int64_t PAX_BLOCK = 512;
constexpr int64_t PAX_RECORD = 10240;

// The entry's extended header and ustar header, as the bytes written: its
// mode the status's, its ACLs' group entries and masks as they are,
// attribute names as GNU tar spells them, times as POSIX does, and
// hdrcharset=BINARY only where a name is not UTF-8. `target` is a link's,
// `first` an earlier name of the same file (the entry a link to it). False
// for an ACL that cannot be read.
bool pax_header(const list_entry &e, const char *target, const std::string *first,
                std::string &out);

// A sparse file's map of where its data is, which the pax writer puts
// before its data (GNU sparse format 1.0): a count, then an offset and a
// length a piece, a last piece of none where a hole ends the file; padded
// to 512 bytes.
int64_t pax_sparse_map_bytes(const std::vector<extent> &data, int64_t size);
std::string pax_sparse_map(const std::vector<extent> &data, int64_t size);
int64_t pax_data_bytes(int64_t stored);
int64_t pax_archive_bytes(int64_t entries);

#endif

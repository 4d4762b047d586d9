// An archive's entry checked against its index, for the readers that make
// an entry only once it is the one the index names: --extract --select, and
// --extract --keep-going past the damage of an archive.
#ifndef LOTSPLIT_ARCHIVE_INDEX_CHECK_H
#define LOTSPLIT_ARCHIVE_INDEX_CHECK_H

#include "archive_stream.h"
#include "fault.h"
#include "manifest.h"
#include "set_index.h"

struct archive_entry;

// The archive's index (the one rebuilt in memory, where it is), read whole
// and matched against the SHA-256 the set's record gives it; false with the
// fault (of the index) in why, not reported.
bool recorded_index(const set_archive &s, set_index &x, fault &why);

// Whether the data the index gives an entry, read from a stream at random,
// has its SHA-256; false with why (of no file, or of the piece a read failed
// on).
bool data_matches(archive_stream &st, const index_entry &e, fault &why);

// What the index says of a file of several names in pax, which its
// headers do not, as a whole --extract gives it (index_links.h).
void give_numbers(struct archive_entry *a, const index_entry &e);

#endif

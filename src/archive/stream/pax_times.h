// A pax entry's times before 1970 with a fraction, read as POSIX says.
// libarchive 3.6.2 reads "mtime=-1.5" as -1 s and 0.5 s after it, one second
// late, and "mtime=-0.25" as 0.25 s after 1970: the sign of a time within a
// second before 1970 is lost in what it gives. Where its reading is in doubt,
// the entry's own extended records are read at its header's offset.
#ifndef LOTSPLIT_ARCHIVE_PAX_TIMES_H
#define LOTSPLIT_ARCHIVE_PAX_TIMES_H

#include "archive_stream.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

struct archive;
struct archive_entry;

// A pax time ("-1.5", "1600000000.123456789") as seconds and nanoseconds
// after them; false for text that is no time.
bool pax_time_value(const std::string &text, struct timespec &t);

// The last value of `key` in pax extended records (the bytes of an 'x'
// header's data); false when none is there or the records are malformed.
bool pax_record(const char *records, size_t len, const std::string &key, std::string &value);

// Sets a tar entry's mtime and atime from its extended records, where what
// libarchive gives is before 1970 with a fraction or within a second after
// it: at the header's offset in st, where st is read at random; else by how
// libarchive misreads a negative time (its sign, where lost, stays lost).
// Nothing for a newc entry, or one whose times are not in doubt. `from` is
// the offset in st where the reader began (a range's first header).
void settle_pax_times(archive_stream &st, struct archive *a, struct archive_entry *e,
                      int64_t from = 0);

#endif

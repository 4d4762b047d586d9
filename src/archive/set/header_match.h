// An archive's header against what its index says of the entry, for every
// reader that finds an entry by its index: the archive is the truth, and an
// index that says otherwise is damage, named by the first difference.
#ifndef LOTSPLIT_ARCHIVE_HEADER_MATCH_H
#define LOTSPLIT_ARCHIVE_HEADER_MATCH_H

#include "archive_io.h"
#include "set_index.h"

#include <cstdint>
#include <string>

// The first of what an index of `version` says of an entry that its
// header, just read by `a` as `e` under `name` (the archive's), does not;
// "" when they agree: its header's offset, name, kind, mode, owner (and
// owner names with pax), earlier name, size, times, link target and device.
// `start` is where a's bytes begin in the archive's stream (a reader of a
// range). The entry's data is matched by its digest, not here.
std::string header_difference(const index_entry &x, int version, struct archive *a,
                              struct archive_entry *e, const std::string &name, bool pax,
                              int64_t start = 0);

// The words of the differences, for the readers' other checks.
namespace header_words
{
// "its index says WHAT INDEX where the archive holds ARCHIVE".
std::string said(const char *what, const std::string &index, const std::string &archive);
std::string quoted(const std::string &s);
std::string number(int64_t n);
std::string time_text(int64_t sec, long nsec);
} // namespace header_words

#endif

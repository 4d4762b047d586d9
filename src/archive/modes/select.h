// --extract=DIR --select=PATTERN: part of a set restored, the paths that
// match (a folder with everything below it) and the folders on the way,
// opening only the archives that hold them. Through the index beside an
// archive, only the selected entries are read (uncompressed, by their
// offsets; zstd, by the frames that hold them; whole or in pieces), each
// checked against the SHA-256 the index gives its data. An archive without a
// whole index, or of another filter, is read up to its entries, after its
// own checksum is checked as a whole --extract does. Every entry goes through
// the disk writer of a whole --extract, so the paths come out as they would.
#ifndef LOTSPLIT_ARCHIVE_SELECT_H
#define LOTSPLIT_ARCHIVE_SELECT_H

#include "options.h"
#include "set_open.h"

#include <functional>
#include <vector>

// Told the archives the selection opens (by their place in v.archives) once
// they are known and before any is read, so that what they are read through
// may change for them (a lost medium read rebuilt).
using before_opening = std::function<void(const std::vector<bool> &open)>;

int run_select(const options &o, const set_view &v, const before_opening &before = nullptr);

#endif

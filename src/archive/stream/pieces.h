// An archive cut into pieces: its stream, headers and all, in consecutive
// files ARCHIVE.part001, ARCHIVE.part002, ..., each of exactly the same size
// but the last, so that every piece fits a medium and `cat` of the pieces in
// order is the archive again. Written through a sink that libarchive's
// blocks go to, each piece hashed on the way and committed in order; read
// back as one run of bytes through archive_source.h.
#ifndef LOTSPLIT_ARCHIVE_PIECES_H
#define LOTSPLIT_ARCHIVE_PIECES_H

#include "archive_source.h"
#include "checksum.h"
#include "fd.h"
#include "pending.h"

#include <cstdint>
#include <string>
#include <vector>

// The name of piece `number` (from 1): ARCHIVE.part001 to ARCHIVE.part999,
// then ARCHIVE.part1000 and on.
std::string piece_name(const std::string &archive, unsigned number);
// A piece's name without its number (ARCHIVE of ARCHIVE.part001); any other
// name as it is.
std::string without_piece(const std::string &name);

// --- Writing ------------------------------------------------------------------

// Where an archive's stream goes: one pending file under the archive's name,
// or, with a size to cut at, one pending file after another of exactly that
// size, each committed once the next byte comes. A stream that ends within
// its first piece is the archive whole, under its own name. Until
// pieces_end succeeds the writer owns what it committed, and its end
// removes it: a failed archive leaves nothing.
struct piece_writer {
	std::string archive;
	int64_t cut = -1;  // the bytes of a piece; -1: never cut
	pending_file file; // the piece being written
	sha256 sha;        // of the piece being written
	int64_t in_file = 0;
	int64_t bytes = 0; // of the whole stream
	// The files committed, in order: the archive itself, or its pieces.
	std::vector<std::string> names, hex;
	std::vector<int64_t> sizes;
	bool failed = false; // reported
	bool done = false;   // pieces_end succeeded: the files stay

	piece_writer() = default;
	piece_writer(const piece_writer &) = delete;
	piece_writer &operator=(const piece_writer &) = delete;
	~piece_writer();
};

// Each call reports its own failure, and sets `failed`.
bool pieces_begin(piece_writer &w, const std::string &archive, int64_t cut);
bool pieces_write(piece_writer &w, const void *data, size_t len);
// Commits the last file. After it, `names` holds more than one file
// exactly when the stream was cut.
bool pieces_end(piece_writer &w);

#endif

// Reading at any offset of an archive's stream that may be cut into pieces
// (see pieces.h): the files opened once, each read at the offset the stream's
// offset gives within it, a read that spans two pieces taken from both.
#ifndef LOTSPLIT_ARCHIVE_SPLIT_READ_H
#define LOTSPLIT_ARCHIVE_SPLIT_READ_H

#include "fd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct split_file {
	std::vector<unique_fd> fds;
	std::vector<int64_t> starts; // of each file in the stream
	int64_t size = 0;            // of the whole stream
};

// Opens the files, in order, as one stream; false with errno set and the
// name of the file that failed in `failed`.
bool split_open(split_file &s, const std::vector<std::string> &names, std::string &failed);

// Up to len bytes at offset of the stream: the count (short only at its
// end), or -1 with errno set.
ssize_t split_pread(const split_file &s, void *buf, size_t len, int64_t offset);

#endif

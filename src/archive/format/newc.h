// cpio's newc format: a 110-byte header, the name and its NUL padded to
// four bytes, the data padded to four bytes; a trailer entry; the whole
// padded to a multiple of 512 bytes, as GNU cpio blocks it.
#ifndef LOTSPLIT_ARCHIVE_NEWC_H
#define LOTSPLIT_ARCHIVE_NEWC_H

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

constexpr int64_t NEWC_HEADER = 110;
constexpr int64_t NEWC_BLOCK = 512;
constexpr int64_t NEWC_MAX_FILE = 0xffffffffLL;

int64_t newc_header_bytes(size_t name_len);
int64_t newc_data_bytes(int64_t data_len);
int64_t newc_archive_bytes(int64_t entries);
const char *newc_refusal(const struct stat &st);
// The inode number newc records: it holds 32 bits, enough for the links of
// the set to be found again as long as linked files fit (newc_refusal).
uint32_t newc_ino(const struct stat &st);

#endif

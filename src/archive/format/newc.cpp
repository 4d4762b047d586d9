// The sizes and limits of the newc format.
#include "newc.h"

#include "links.h"

#include <cstring>

static int64_t pad4(int64_t n)
{
	return (n + 3) & ~int64_t(3);
}

int64_t newc_header_bytes(size_t name_len)
{
	// name_len leaves out the NUL, which the 1 adds. Header and name are padded together: a name
	// of 6 bytes makes 117, padded to 120.
	return pad4(NEWC_HEADER + static_cast<int64_t>(name_len) + 1);
}

int64_t newc_data_bytes(int64_t data_len)
{
	return pad4(data_len);
}

int64_t newc_archive_bytes(int64_t entries)
{
	// The trailer is an entry with a name of 10 bytes and no data: 121 bytes, padded to 124.
	// Entries of 1000 bytes thus make 1124, rounded up to 1536.
	int64_t with_trailer = entries + newc_header_bytes(strlen("TRAILER!!!"));
	return (with_trailer + NEWC_BLOCK - 1) / NEWC_BLOCK * NEWC_BLOCK;
}

uint32_t newc_ino(const struct stat &st)
{
	return static_cast<uint32_t>(st.st_ino);
}

const char *newc_refusal(const struct stat &st)
{
	const uint64_t most = 0xffffffffULL;
	if (S_ISREG(st.st_mode) && st.st_size > NEWC_MAX_FILE)
		return "a file of 4 GiB or more, which the newc format cannot hold (--format=pax "
		       "can)";
	if (st.st_mtime < 0 || static_cast<uint64_t>(st.st_mtime) > most)
		return "a modification time before 1970 or after 2106, which the newc format "
		       "cannot hold";
	// Only files with several links are held to this, as their inode number is what ties the names
	// together; for others newc_ino just keeps the low 32 bits.
	if (is_linked_file(st) && static_cast<uint64_t>(st.st_ino) > most)
		return "a hard-linked file whose inode number is beyond the 32 bits of the newc "
		       "format, so its links could not be found again";
	if (static_cast<uint64_t>(st.st_nlink) > most || static_cast<uint64_t>(st.st_uid) > most ||
	    static_cast<uint64_t>(st.st_gid) > most)
		return "a link count, owner or group beyond the 32 bits of the newc format";
	return nullptr;
}

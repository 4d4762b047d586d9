// A pax entry's times read from its own extended records where libarchive
// reads them wrong.
#include "pax_times.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdint>
#include <cstring>
#include <vector>

bool pax_time_value(const std::string &text, struct timespec &t)
{
	size_t i = 0;
	bool negative = i < text.size() && text[i] == '-';
	if (negative)
		i++;
	int64_t sec = 0;
	size_t digits = 0;
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
		if (sec > (INT64_MAX - 9) / 10)
			return false;
		sec = sec * 10 + (text[i] - '0');
	}
	long nsec = 0;
	if (i < text.size() && text[i] == '.') {
		long scale = 100000000;
		for (i++; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
			// Digits past the nanosecond are dropped.
			nsec += (text[i] - '0') * scale;
			scale /= 10;
		}
	}
	if (digits == 0 || i != text.size())
		return false;
	if (negative && nsec > 0) {
		// -(sec + nsec): a whole second earlier, and the rest of it after.
		sec = -sec - 1;
		nsec = 1000000000 - nsec;
	} else if (negative) {
		sec = -sec;
	}
	t.tv_sec = static_cast<time_t>(sec);
	t.tv_nsec = nsec;
	return true;
}

bool pax_record(const char *records, size_t len, const std::string &key, std::string &value)
{
	bool found = false;
	size_t at = 0;
	while (at < len) {
		// "LENGTH KEY=VALUE\n", LENGTH counting the whole record.
		size_t n = 0, i = at;
		while (i < len && records[i] >= '0' && records[i] <= '9' && n < len)
			n = n * 10 + static_cast<size_t>(records[i++] - '0');
		if (i == at || i >= len || records[i] != ' ' || n > len - at || n < i - at + 2 ||
		    records[at + n - 1] != '\n')
			return found;
		const char *kv = records + i + 1;
		size_t kv_len = at + n - 1 - (i + 1);
		const char *eq = static_cast<const char *>(memchr(kv, '=', kv_len));
		if (eq && static_cast<size_t>(eq - kv) == key.size() &&
		    memcmp(kv, key.data(), key.size()) == 0) {
			value.assign(eq + 1, kv + kv_len);
			found = true;
		}
		at += n;
	}
	return found;
}

namespace
{

// What libarchive gives that may be a time it read wrong.
bool in_doubt(int64_t sec, long nsec)
{
	return sec <= 0 && nsec > 0;
}

// The octal number of a ustar header field; false for one that is not.
bool octal_field(const char *p, size_t len, uint64_t &v)
{
	v = 0;
	size_t i = 0;
	while (i < len && p[i] == ' ')
		i++;
	size_t start = i;
	for (; i < len && p[i] >= '0' && p[i] <= '7'; i++) {
		if (v > (UINT64_MAX >> 3))
			return false;
		v = v << 3 | static_cast<uint64_t>(p[i] - '0');
	}
	return i > start && (i == len || p[i] == ' ' || p[i] == '\0');
}

// The tar bytes at an offset: of a stream read at random, or of the stored
// bytes where libarchive reads them through no filter.
struct tar_bytes {
	archive_stream &st;
	bool stored;
};

bool read_tar(tar_bytes &t, int64_t at, void *buf, size_t len)
{
	fault err;
	ssize_t n = t.stored ? source_pread(*t.st.src, buf, len, at, err)
	                     : read_at(t.st, at, buf, len, err);
	return n == static_cast<ssize_t>(len);
}

// The extended records of the entry whose first header is at `at`: those of
// each 'x' header before its own header, global ones and GNU long names
// passed over. False when they cannot be read.
bool records_at(tar_bytes &t, int64_t at, std::string &records)
{
	// Far more than any extended header the writers make; a header larger
	// than this is taken as libarchive reads it.
	const uint64_t most = 64u << 20;
	records.clear();
	for (int headers = 0; headers < 16; headers++) {
		char h[512];
		if (!read_tar(t, at, h, sizeof h))
			return false;
		char type = h[156];
		uint64_t size;
		if (type != 'x' && type != 'g' && type != 'L' && type != 'K')
			return true;
		if (!octal_field(h + 124, 12, size) || size > most)
			return false;
		if (type == 'x') {
			std::string data(static_cast<size_t>(size), '\0');
			if (size && !read_tar(t, at + 512, &data[0], data.size()))
				return false;
			records += data;
		}
		at += 512 + static_cast<int64_t>((size + 511) / 512 * 512);
	}
	return false;
}

} // namespace

void settle_pax_times(archive_stream &st, struct archive *a, struct archive_entry *e, int64_t from)
{
	if ((archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR)
		return;
	bool m = in_doubt(archive_entry_mtime(e), archive_entry_mtime_nsec(e));
	bool at = archive_entry_atime_is_set(e) &&
	          in_doubt(archive_entry_atime(e), archive_entry_atime_nsec(e));
	if (!m && !at)
		return;
	std::string records, value;
	la_int64_t where = archive_read_header_position(a);
	// An archive of no filter is read from its start as one of zstd's
	// without frames is, its bytes those stored.
	tar_bytes t{st, !stream_random(st) && st.src && archive_filter_count(a) == 1};
	if ((t.stored || stream_random(st)) && where >= 0 && records_at(t, from + where, records)) {
		struct timespec t;
		if (m && pax_record(records.data(), records.size(), "mtime", value) &&
		    pax_time_value(value, t))
			archive_entry_set_mtime(e, t.tv_sec, t.tv_nsec);
		if (at && pax_record(records.data(), records.size(), "atime", value) &&
		    pax_time_value(value, t))
			archive_entry_set_atime(e, t.tv_sec, t.tv_nsec);
		return;
	}
	// libarchive reads "-S.F" as -S and F after it: -(S + F) is a second
	// earlier and 1 - F after that. Within a second before 1970 its sign
	// is gone, and what libarchive gives stands.
	if (m && archive_entry_mtime(e) < 0)
		archive_entry_set_mtime(e, archive_entry_mtime(e) - 1,
		                        1000000000 - archive_entry_mtime_nsec(e));
	if (at && archive_entry_atime(e) < 0)
		archive_entry_set_atime(e, archive_entry_atime(e) - 1,
		                        1000000000 - archive_entry_atime_nsec(e));
}

// The pax format's sizes, the headers' measured by libarchive itself.
#include "pax.h"

#include "archive_io.h"

#include <archive.h>
#include <archive_entry.h>

namespace
{

struct counted {
	int64_t bytes = 0;
	bool closing = false; // a writer being dropped writes nothing more
};

la_ssize_t count_write(struct archive *, void *ctx, const void *, size_t len)
{
	counted &c = *static_cast<counted *>(ctx);
	if (c.closing)
		return -1;
	c.bytes += static_cast<int64_t>(len);
	return static_cast<la_ssize_t>(len);
}

// A writer into a count, unblocked, so that every byte is counted as soon
// as it is written.
archive_writer counting_writer(counted &c)
{
	archive_writer a(archive_write_new());
	if (!a || !pax_set_writer(a.get()) ||
	    archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
	    archive_write_open(a.get(), &c, nullptr, count_write, nullptr) != ARCHIVE_OK)
		a.reset();
	return a;
}

// Entries of no more data than this are measured on one writer kept by the
// thread, whose end of entry then writes zeros in place of the data; a
// larger entry gets a writer of its own, dropped before any data.
const int64_t SHARED = 1 << 16;

} // namespace

int64_t pax_header_bytes(struct archive_entry *ae)
{
	static thread_local counted shared_count;
	static thread_local archive_writer shared = counting_writer(shared_count);
	if (archive_entry_size(ae) <= SHARED && shared) {
		int64_t before = shared_count.bytes;
		if (archive_write_header(shared.get(), ae) < ARCHIVE_WARN) {
			shared = counting_writer(shared_count);
			return -1;
		}
		int64_t header = shared_count.bytes - before;
		archive_write_finish_entry(shared.get());
		return header;
	}
	counted c;
	archive_writer a = counting_writer(c);
	if (!a || archive_write_header(a.get(), ae) < ARCHIVE_WARN)
		return -1;
	int64_t header = c.bytes;
	c.closing = true;
	return header;
}

bool pax_set_writer(struct archive *a)
{
	return archive_write_set_format_pax(a) == ARCHIVE_OK &&
	       archive_write_set_format_option(a, "pax", "hdrcharset", "BINARY") == ARCHIVE_OK;
}

static int64_t digits(int64_t n)
{
	int64_t d = 1;
	while (n >= 10) {
		n /= 10;
		d++;
	}
	return d;
}

int64_t pax_sparse_map_bytes(const std::vector<extent> &data, int64_t size)
{
	int64_t pieces = static_cast<int64_t>(data.size());
	int64_t text = 0;
	for (const extent &x : data)
		text += digits(x.offset) + 1 + digits(x.length) + 1;
	if (data.empty() || data.back().offset + data.back().length < size) {
		pieces++;
		text += digits(size) + 1 + 1 + 1;
	}
	text += digits(pieces) + 1;
	return pax_data_bytes(text);
}

int64_t pax_data_bytes(int64_t stored)
{
	return (stored + PAX_BLOCK - 1) / PAX_BLOCK * PAX_BLOCK;
}

int64_t pax_archive_bytes(int64_t entries)
{
	int64_t with_end = entries + 2 * PAX_BLOCK;
	return (with_end + PAX_RECORD - 1) / PAX_RECORD * PAX_RECORD;
}

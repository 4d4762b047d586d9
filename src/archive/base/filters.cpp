// The one table of filters.
#include "filters.h"

#include <archive.h>
#include <cstring>
#include <string>

// Maps each filter's id to its names and its libarchive writer, and lets the functions below find
// a row by id or by word. Rows are matched by id and not by position, except that the first must
// stay FILTER_NONE, the fallback of filter_of.
const filter_info every_filter[FILTER_COUNT] = {
    {FILTER_NONE, "", "", nullptr, false},
    {FILTER_ZSTD, "zstd", ".zst", nullptr, true},
    {FILTER_XZ, "xz", ".xz", archive_write_add_filter_xz, false},
    {FILTER_GZIP, "gzip", ".gz", archive_write_add_filter_gzip, false},
    {FILTER_LZ4, "lz4", ".lz4", archive_write_add_filter_lz4, false},
};

const filter_info &filter_of(filter f)
{
	for (const filter_info &i : every_filter)
		if (i.id == f)
			return i;
	return every_filter[0];
}

bool filter_by_word(const char *word, filter &f)
{
	for (const filter_info &i : every_filter) {
		// The empty word is skipped, so "" does not select FILTER_NONE.
		if (*i.word && strcmp(word, i.word) == 0) {
			f = i.id;
			return true;
		}
	}
	return false;
}

bool add_write_filter(struct archive *a, filter f)
{
	const filter_info &i = filter_of(f);
	return !i.add || i.add(a) == ARCHIVE_OK;
}

bool set_filter_threads(struct archive *a, filter f, unsigned threads)
{
	if (threads <= 1 || f != FILTER_XZ)
		return true;
	std::string n = std::to_string(threads);
	// The option is addressed to the filter by its name, so add_write_filter must have put xz on
	// the writer first.
	return archive_write_set_filter_option(a, filter_of(f).word, "threads", n.c_str()) ==
	       ARCHIVE_OK;
}

// The compression filters an archive may go through: their names on the
// command line, the suffixes of their archives, and how they are written
// (libarchive's filter, or zstd's frames), in one table.
#ifndef LOTSPLIT_ARCHIVE_FILTERS_H
#define LOTSPLIT_ARCHIVE_FILTERS_H

#include <cstddef>

struct archive;

enum filter {
	FILTER_NONE,
	FILTER_ZSTD,
	FILTER_XZ,
	FILTER_GZIP,
	FILTER_LZ4,
};

struct filter_info {
	filter id;
	const char *word;             // as --compress takes it: "zstd"; "" for none
	const char *suffix;           // of its archives: ".zst"; "" for none
	int (*add)(struct archive *); // libarchive's writer of it; nullptr for none and zstd
	// Written as independent frames through zstd_frames, which libarchive's
	// filter cannot cut, its archive's plain stream taken from libarchive.
	bool frames;
};

// Every filter, FILTER_NONE first, in the order their archives are looked
// for beside a list.
constexpr size_t FILTER_COUNT = 5;
extern const filter_info every_filter[FILTER_COUNT];

const filter_info &filter_of(filter f);
// The filter --compress names, or false.
bool filter_by_word(const char *word, filter &f);
// Puts the filter on a writer; false with libarchive's error on it.
bool add_write_filter(struct archive *a, filter f);
// Lets libarchive's filter compress on `threads` threads where it can (xz);
// its output stays one standard stream. False with libarchive's error.
bool set_filter_threads(struct archive *a, filter f, unsigned threads);

#endif

// The archive formats, behind one small interface: what a format cannot
// hold, what each entry of a list takes in its archive (its header with the
// name, its data, their padding), what the whole archive takes, and how
// libarchive is told to write it. The plan and the writer both ask here, so
// that the size the plan predicts is the size the writer makes.
#ifndef LOTSPLIT_ARCHIVE_FORMAT_H
#define LOTSPLIT_ARCHIVE_FORMAT_H

#include <cstdint>
#include <string>

struct archive;
struct archive_entry;
struct list_entry;
struct stat;

enum format_kind {
	FORMAT_NEWC, // cpio's newc, as GNU cpio writes it
	FORMAT_PAX,  // POSIX.1-2001 pax, its headers made here
};

// An entry's header as the format records it: newc's in libarchive's
// entry, which libarchive writes; pax's as its bytes, written as they are.
struct entry_header {
	struct archive_entry *ae = nullptr;
	std::string pax;
	bool ok = true; // false: pax cannot make it (an ACL that cannot be read)
};

// The format's word on the command line and in a set's record, and back.
const char *format_word(format_kind f);
bool format_by_word(const std::string &word, format_kind &f);

// What an entry takes in an archive.
struct entry_bytes {
	int64_t header = 0; // its header, name and padding
	int64_t data = 0;   // its data and padding
};

// The suffix of the format's archives, before a filter's: ".cpio", ".tar".
const char *format_suffix(format_kind f);

// Why the format cannot hold this entry (a status read that succeeded), or
// nullptr when it can.
const char *format_refusal(format_kind f, const list_entry &e);

// Why the format leaves this entry out of the set, named and skipped as GNU
// tar does, or nullptr: pax has no socket, which holds nothing to restore.
const char *format_skip(format_kind f, const struct stat &st);

// Whether the format keeps extended attributes, ACLs and holes.
bool format_keeps_extras(format_kind f);

// The bytes of data the format stores of an entry: a file's with the first
// of its names in the archive (its holes left out), a link's target where
// the format stores it as data.
int64_t format_stored(format_kind f, const list_entry &e, bool data_here);

// The header of the entry as the format records it, in h: `target` is a
// link's, `first` an earlier name of the same file in this archive
// (nullptr for the first), `stored` the bytes of data that follow.
void format_fill_header(format_kind f, entry_header &h, const list_entry &e, const char *target,
                        const std::string *first, int64_t stored);

// What the entry takes, its header filled in h by format_fill_header (pax's
// is its bytes; newc's is counted from the name); a header of -1 for one
// that cannot be made.
entry_bytes format_entry_bytes(format_kind f, const list_entry &e, const entry_header &h,
                               bool data_here);

// The archive of entries that take this many bytes: with its end and its
// padding, as written without compression.
int64_t format_archive_bytes(format_kind f, int64_t entries);

// Sets the format and its blocking on a writer, for the sizes above: false
// with libarchive's error on it. pax goes through libarchive's raw format,
// one entry of all the stream's bytes, which format_begin starts once the
// writer is open and format_end ends with the archive's two zero blocks.
bool format_set_writer(format_kind f, struct archive *a, bool compressed);
bool format_begin(format_kind f, struct archive *a);
bool format_end(format_kind f, struct archive *a);

// Writes the entry's header: false with libarchive's error on it.
bool format_write_header(format_kind f, struct archive *a, const entry_header &h);

#endif

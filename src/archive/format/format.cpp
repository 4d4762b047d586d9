// Each format's answers, chosen by the format of the set.
#include "format.h"

#include "entries.h"
#include "newc.h"
#include "pax.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <sys/sysmacros.h>

// Big enough that a large file goes by in few system calls, small enough to
// stay in the caches.
// The blocks libarchive hands on. The last is padded within its block to a
// multiple of the format's record, so a block is a multiple of both records
// (512 and 10240 bytes) for the padding to end where the plan says.
static const int WRITE_BLOCK = 102 * 10240;

const char *format_word(format_kind f)
{
	return f == FORMAT_PAX ? "pax" : "newc";
}

// An unknown word leaves f as it was, so f may be used only after a true return.
bool format_by_word(const std::string &word, format_kind &f)
{
	if (word == "newc")
		f = FORMAT_NEWC;
	else if (word == "pax")
		f = FORMAT_PAX;
	else
		return false;
	return true;
}

const char *format_suffix(format_kind f)
{
	return f == FORMAT_PAX ? ".tar" : ".cpio";
}

// Only newc refuses an entry by its status; what pax cannot make shows later, as h.ok false after
// format_fill_header.
const char *format_refusal(format_kind f, const list_entry &e)
{
	if (f == FORMAT_NEWC)
		return newc_refusal(e.st);
	return nullptr;
}

const char *format_skip(format_kind f, const struct stat &st)
{
	if (f == FORMAT_PAX && S_ISSOCK(st.st_mode))
		return "a socket, which holds nothing to restore; not archived";
	return nullptr;
}

bool format_keeps_extras(format_kind f)
{
	return f == FORMAT_PAX;
}

int64_t format_stored(format_kind f, const list_entry &e, bool data_here)
{
	const struct stat &st = e.st;
	if (S_ISREG(st.st_mode) && data_here) {
		// The extents alone count: two of 4096 and 8192 bytes in a file of 1 MiB give 12288, not
		// st_size. The map that describes them is left out here and added by format_entry_bytes.
		if (f == FORMAT_PAX && e.extras.sparse) {
			int64_t stored = 0;
			for (const extent &x : e.extras.data)
				stored += x.length;
			return stored;
		}
		return st.st_size;
	}
	// A link's target is its data in newc, in its header in pax.
	if (S_ISLNK(st.st_mode) && f == FORMAT_NEWC)
		return st.st_size;
	return 0;
}

static void fill_newc(struct archive_entry *ae, const list_entry &e, const char *target,
                      int64_t stored)
{
	const struct stat &st = e.st;
	archive_entry_set_nlink(ae, static_cast<unsigned>(st.st_nlink));
	archive_entry_set_mtime(ae, st.st_mtime, 0);
	archive_entry_set_ino64(ae, newc_ino(st));
	archive_entry_set_devmajor(ae, major(st.st_dev));
	archive_entry_set_devminor(ae, minor(st.st_dev));
	if (target)
		archive_entry_copy_symlink(ae, target);
	archive_entry_set_size(ae, stored);
}

void format_fill_header(format_kind f, entry_header &h, const list_entry &e, const char *target,
                        const std::string *first, int64_t stored)
{
	if (f == FORMAT_PAX) {
		h.ok = pax_header(e, target, first, h.pax);
		return;
	}
	struct archive_entry *ae = h.ae;
	const struct stat &st = e.st;
	// The same h can be filled for one entry after another, and the device numbers and link target
	// are set only for some entries, so the old values must go first or a plain file would carry
	// them.
	archive_entry_clear(ae);
	archive_entry_copy_pathname(ae, e.path.c_str());
	archive_entry_set_mode(ae, st.st_mode);
	archive_entry_set_uid(ae, st.st_uid);
	archive_entry_set_gid(ae, st.st_gid);
	if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
		archive_entry_set_rdevmajor(ae, major(st.st_rdev));
		archive_entry_set_rdevminor(ae, minor(st.st_rdev));
	}
	fill_newc(ae, e, target, stored);
}

// For pax, h must already be filled for this same entry, since the header's size is the length of
// its bytes.
entry_bytes format_entry_bytes(format_kind f, const list_entry &e, const entry_header &h,
                               bool data_here)
{
	entry_bytes b;
	int64_t stored = format_stored(f, e, data_here);
	if (f == FORMAT_PAX) {
		b.header = h.ok ? static_cast<int64_t>(h.pax.size()) : -1;
		b.data = pax_data_bytes(stored);
		// The map takes whole blocks of its own, so it is added after the data is rounded: with
		// blocks of 512 bytes, 5000 bytes of data take 5120, and a map of one block makes it 5632.
		if (e.extras.sparse && data_here && S_ISREG(e.st.st_mode))
			b.data += pax_sparse_map_bytes(e.extras.data, e.st.st_size);
	} else {
		b.header = newc_header_bytes(e.path.size());
		b.data = newc_data_bytes(stored);
	}
	return b;
}

int64_t format_archive_bytes(format_kind f, int64_t entries)
{
	return f == FORMAT_PAX ? pax_archive_bytes(entries) : newc_archive_bytes(entries);
}

// A last block of 1 leaves compressed output unpadded; otherwise it is padded to the record that
// format_archive_bytes rounds to, and the two must agree. The chain stops at the first failure, so
// the error left on the writer is that call's.
bool format_set_writer(format_kind f, struct archive *a, bool compressed)
{
	if (f == FORMAT_PAX)
		return archive_write_set_format_raw(a) == ARCHIVE_OK &&
		       archive_write_set_bytes_per_block(a, WRITE_BLOCK) == ARCHIVE_OK &&
		       archive_write_set_bytes_in_last_block(a, compressed ? 1 : PAX_RECORD) ==
		           ARCHIVE_OK;
	return archive_write_set_format_cpio_newc(a) == ARCHIVE_OK &&
	       archive_write_set_bytes_per_block(a, WRITE_BLOCK) == ARCHIVE_OK &&
	       archive_write_set_bytes_in_last_block(a, compressed ? 1 : NEWC_BLOCK) == ARCHIVE_OK;
}

bool format_begin(format_kind f, struct archive *a)
{
	if (f != FORMAT_PAX)
		return true;
	struct archive_entry *ae = archive_entry_new();
	if (!ae) {
		archive_set_error(a, ENOMEM, "out of memory");
		return false;
	}
	// The raw format takes only a regular file as its entry, and its header adds no bytes to the
	// stream.
	archive_entry_set_filetype(ae, AE_IFREG);
	bool ok = archive_write_header(a, ae) == ARCHIVE_OK;
	archive_entry_free(ae);
	return ok;
}

// Writes all of the bytes, or says why not.
static bool write_all(struct archive *a, const char *p, size_t n)
{
	while (n > 0) {
		la_ssize_t put = archive_write_data(a, p, n);
		// A write may take fewer bytes than offered, so the loop goes on from there; 0 counts as
		// failure, or it would never end.
		if (put <= 0)
			return false;
		p += put;
		n -= static_cast<size_t>(put);
	}
	return true;
}

// The raw format adds no end of its own, so the zero blocks that pax_archive_bytes counts are
// written here. libarchive writes newc's trailer itself when the writer is closed.
bool format_end(format_kind f, struct archive *a)
{
	static const char zeros[2 * PAX_BLOCK] = {};
	return f != FORMAT_PAX || write_all(a, zeros, sizeof zeros);
}

bool format_write_header(format_kind f, struct archive *a, const entry_header &h)
{
	// h.ok must be true by now: pax_header gives up before it touches its output, so h.pax could
	// still hold an earlier entry's header.
	if (f == FORMAT_PAX)
		return write_all(a, h.pax.data(), h.pax.size());
	return archive_write_header(a, h.ae) == ARCHIVE_OK;
}

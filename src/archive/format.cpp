// Each format's answers, chosen by the format of the set.
#include "format.h"

#include "entries.h"
#include "newc.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

// Big enough that a large file goes by in few system calls, small enough to
// stay in the caches.
static const int WRITE_BLOCK = 1 << 20;

const char *format_suffix(format_kind)
{
	return ".cpio";
}

const char *format_refusal(format_kind, const list_entry &e)
{
	return newc_refusal(e.st);
}

entry_bytes format_entry_bytes(format_kind, const list_entry &e, bool data_here)
{
	entry_bytes b;
	b.header = newc_header_bytes(e.path.size());
	// A link's target is its data in newc.
	if ((S_ISREG(e.st.st_mode) && data_here) || S_ISLNK(e.st.st_mode))
		b.data = newc_data_bytes(e.st.st_size);
	return b;
}

int64_t format_archive_bytes(format_kind, int64_t entries)
{
	return newc_archive_bytes(entries);
}

bool format_set_writer(format_kind, struct archive *a, bool compressed)
{
	return archive_write_set_format_cpio_newc(a) == ARCHIVE_OK &&
	       archive_write_set_bytes_per_block(a, WRITE_BLOCK) == ARCHIVE_OK &&
	       archive_write_set_bytes_in_last_block(a, compressed ? 1 : NEWC_BLOCK) == ARCHIVE_OK;
}

void format_fill_header(format_kind, struct archive_entry *ae, const list_entry &e,
                        const char *target, int64_t data_len)
{
	const struct stat &st = e.st;
	archive_entry_clear(ae);
	archive_entry_copy_pathname(ae, e.path.c_str());
	if (target)
		archive_entry_copy_symlink(ae, target);
	archive_entry_set_mode(ae, st.st_mode);
	archive_entry_set_uid(ae, st.st_uid);
	archive_entry_set_gid(ae, st.st_gid);
	archive_entry_set_nlink(ae, static_cast<unsigned>(st.st_nlink));
	archive_entry_set_mtime(ae, st.st_mtime, 0);
	archive_entry_set_ino64(ae, newc_ino(st));
	archive_entry_set_devmajor(ae, major(st.st_dev));
	archive_entry_set_devminor(ae, minor(st.st_dev));
	if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
		archive_entry_set_rdevmajor(ae, major(st.st_rdev));
		archive_entry_set_rdevminor(ae, minor(st.st_rdev));
	}
	archive_entry_set_size(ae, data_len);
}

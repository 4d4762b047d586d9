// Each format's answers, chosen by the format of the set.
#include "format.h"

#include "entries.h"
#include "newc.h"
#include "owner_names.h"
#include "pax.h"

#include <archive.h>
#include <archive_entry.h>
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

const char *format_refusal(format_kind f, const list_entry &e)
{
	if (f == FORMAT_NEWC)
		return newc_refusal(e.st);
	if (S_ISSOCK(e.st.st_mode))
		return "a socket, which the pax format cannot hold";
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

// Everything the tree holds of the entry, times to the nanosecond, owners
// by name too; a further name of a file is a link to its first.
static void fill_pax(struct archive_entry *ae, const list_entry &e, const char *target,
                     const std::string *first)
{
	const struct stat &st = e.st;
	const entry_extras &x = e.extras;
	archive_entry_set_mtime(ae, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
	archive_entry_set_atime(ae, st.st_atim.tv_sec, st.st_atim.tv_nsec);
	std::string owner = user_name(st.st_uid), group = group_name(st.st_gid);
	if (!owner.empty())
		archive_entry_copy_uname(ae, owner.c_str());
	if (!group.empty())
		archive_entry_copy_gname(ae, group.c_str());
	if (target)
		archive_entry_copy_symlink(ae, target);
	if (first) {
		archive_entry_copy_hardlink(ae, first->c_str());
		archive_entry_set_size(ae, 0);
		return;
	}
	archive_entry_set_size(ae, S_ISREG(st.st_mode) ? st.st_size : 0);
	for (const xattr &a : x.xattrs)
		archive_entry_xattr_add_entry(ae, a.name.c_str(), a.value.data(), a.value.size());
	if (!x.acl_access.empty())
		acl_to_entry(x.acl_access, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, ae);
	if (!x.acl_default.empty())
		acl_to_entry(x.acl_default, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, ae);
	if (x.sparse) {
		for (const extent &d : x.data)
			archive_entry_sparse_add_entry(ae, d.offset, d.length);
		// A file all hole says so with a piece of none at its end.
		if (x.data.empty())
			archive_entry_sparse_add_entry(ae, st.st_size, 0);
	}
}

void format_fill_header(format_kind f, struct archive_entry *ae, const list_entry &e,
                        const char *target, const std::string *first, int64_t stored)
{
	const struct stat &st = e.st;
	archive_entry_clear(ae);
	archive_entry_copy_pathname(ae, e.path.c_str());
	archive_entry_set_mode(ae, st.st_mode);
	archive_entry_set_uid(ae, st.st_uid);
	archive_entry_set_gid(ae, st.st_gid);
	if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
		archive_entry_set_rdevmajor(ae, major(st.st_rdev));
		archive_entry_set_rdevminor(ae, minor(st.st_rdev));
	}
	if (f == FORMAT_PAX)
		fill_pax(ae, e, target, first);
	else
		fill_newc(ae, e, target, stored);
}

entry_bytes format_entry_bytes(format_kind f, const list_entry &e, struct archive_entry *ae,
                               bool data_here)
{
	entry_bytes b;
	int64_t stored = format_stored(f, e, data_here);
	if (f == FORMAT_PAX) {
		b.header = pax_header_bytes(ae);
		b.data = pax_data_bytes(stored);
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

bool format_set_writer(format_kind f, struct archive *a, bool compressed)
{
	if (f == FORMAT_PAX)
		return pax_set_writer(a) &&
		       archive_write_set_bytes_per_block(a, WRITE_BLOCK) == ARCHIVE_OK &&
		       archive_write_set_bytes_in_last_block(a, compressed ? 1 : PAX_RECORD) ==
		           ARCHIVE_OK;
	return archive_write_set_format_cpio_newc(a) == ARCHIVE_OK &&
	       archive_write_set_bytes_per_block(a, WRITE_BLOCK) == ARCHIVE_OK &&
	       archive_write_set_bytes_in_last_block(a, compressed ? 1 : NEWC_BLOCK) == ARCHIVE_OK;
}

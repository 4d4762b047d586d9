// Files with their data, symbolic links and nodes.
#include "disk_make.h"

#include "archive_io.h"
#include "disk_attrs.h"
#include "disk_links.h"
#include "disk_names.h"
#include "report.h"
#include "test_hooks.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{

// A name for a new file's data while it is written: unnamed where it can be,
// else the part name (one a killed run left is removed first). It is made
// with its permissions (the mask is cleared), readable and writable on fd
// whatever they are.
bool open_part(disk_writer &d, int parent, const std::string &last, mode_t mode, unique_fd &fd,
               std::string &part)
{
	part.clear();
	mode &= 0777;
	if (d.unnamed) {
		fd.reset(openat(parent, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
		if (fd)
			return true;
		if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
			return false;
		d.unnamed = false;
	}
	part = part_name(last);
	for (int tries = 0; tries < 2; tries++) {
		fd.reset(openat(parent, part.c_str(),
		                O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode));
		if (fd || errno != EEXIST)
			break;
		unlinkat(parent, part.c_str(), 0);
	}
	return bool(fd);
}

// Puts the file written as `part` (or unnamed on fd) under its final name:
// a link that fails if the name is taken, or with `replace` a rename over
// what stands there.
int place_part(int parent, const std::string &last, int fd, std::string &part, bool replace)
{
	if (part.empty()) {
		if (!replace)
			return link_unnamed(fd, parent, last) == 0 ? 0 : errno;
		part = part_name(last);
		if (link_unnamed(fd, parent, part) != 0) {
			if (errno != EEXIST)
				return errno;
			unlinkat(parent, part.c_str(), 0);
			if (link_unnamed(fd, parent, part) != 0)
				return errno;
		}
	}
	int r =
	    renameat2(parent, part.c_str(), parent, last.c_str(), replace ? 0 : RENAME_NOREPLACE);
	int err = r == 0 ? 0 : errno;
	if (r != 0)
		unlinkat(parent, part.c_str(), 0);
	part.clear();
	return err;
}

// The entry's data onto fd, at its offsets, holes left as holes. False after
// a failure (reported); `broken` when the archive itself cannot go on.
disk_result copy_data(disk_writer &d, const entry_data &data, struct archive_entry *e, int fd,
                      const char *aname, const std::string &name)
{
	la_int64_t end = 0;
	// A sparse map places each block: none may lie outside the entry's size.
	la_int64_t size_of = archive_entry_size(e);
	auto outside = [&](la_int64_t offset, size_t len) {
		if (offset >= 0 && offset <= size_of &&
		    static_cast<uint64_t>(size_of - offset) >= len)
			return false;
		report("%s: %s: its sparse map puts data at byte %lld, outside its size of %lld "
		       "bytes",
		       aname, name.c_str(), static_cast<long long>(offset),
		       static_cast<long long>(size_of));
		return true;
	};
	for (const data_block &b : data.blocks) {
		if (outside(b.offset, b.len))
			return DISK_REFUSED;
		if (!pwrite_all(fd, b.bytes, b.len, b.offset))
			return entry_failed(d, aname, name, errno);
		end = b.offset + static_cast<la_int64_t>(b.len);
	}
	if (data.cut) {
		report("%s: %s: %s", aname, name.c_str(), data.why.c_str());
		return DISK_BROKEN;
	}
	// The data read ahead is written, the rest not yet.
	test_stop_at("extract", name);
	for (;;) {
		const void *block;
		size_t size;
		la_int64_t offset;
		int r =
		    data.a ? archive_read_data_block(data.a, &block, &size, &offset) : ARCHIVE_EOF;
		if (r == ARCHIVE_EOF)
			break;
		if (r != ARCHIVE_OK) {
			const char *why = archive_error_string(data.a);
			report("%s: %s: %s", aname, name.c_str(),
			       why ? why : "the archive ends inside this entry's data");
			return r == ARCHIVE_FATAL ? DISK_BROKEN : DISK_REFUSED;
		}
		if (outside(offset, size))
			return DISK_REFUSED;
		if (!pwrite_all(fd, block, size, offset))
			return entry_failed(d, aname, name, errno);
		end = offset + static_cast<la_int64_t>(size);
	}
	// A hole at its end, which no write made.
	if (end < archive_entry_size(e) && ftruncate(fd, archive_entry_size(e)) != 0)
		return entry_failed(d, aname, name, errno);
	return DISK_DONE;
}

// After the call that made a link or a node at last (`made`, else errno
// says why not): the name found taken, the failure, or its owner and times
// set.
disk_result node_made(disk_writer &d, struct archive_entry *e, int parent, const std::string &last,
                      const std::string &name, const char *aname, bool made)
{
	if (!made)
		return make_failed(d, parent, last, name, errno, aname);
	note_made(d, name);
	if (int err = set_node_attributes(d, parent, last, e))
		return entry_failed(d, aname, name, err);
	note_node(d, e, parent, last, name);
	return DISK_DONE;
}

} // namespace

disk_result make_file(disk_writer &d, const entry_data &data, struct archive_entry *e, int parent,
                      const std::string &last, const std::string &name, bool replace,
                      const char *aname)
{
	bool linked = archived_linked(e);
	// One thread makes every name of one file, so its record, once found,
	// is that thread's alone; the table around it is shared.
	made_file *earlier = linked ? made_earlier(d, e) : nullptr;
	// A link or node of those numbers is no file: its further names in
	// pax find it by name, below.
	if (earlier && earlier->kind != S_IFREG)
		earlier = nullptr;
	// Its data, which an earlier name of this extraction holds already, is
	// not read again.
	if (earlier && !(earlier->awaiting && archive_entry_size(e) > 0))
		return link_name(d, *earlier, parent, last, name, replace, aname);
	// A further name of a link or a node, which pax writes as a hard
	// link of no kind of its own; a newc file of several names has its
	// kind, and so is no name of one.
	if (!earlier && !linked && archive_entry_hardlink(e))
		if (made_file *node = made_node(d, e, 0))
			return link_name(d, *node, parent, last, name, replace, aname);
	if (!earlier && archive_entry_hardlink(e)) {
		std::string why = std::string("a name of ") + archive_entry_hardlink(e) +
		                  ", which this extraction did not make";
		return entry_failed(d, aname, name, 0, why.c_str());
	}

	unique_fd fd;
	std::string part;
	if (!open_part(d, parent, last, entry_mode(d, e), fd, part))
		return entry_failed(d, aname, name, errno);
	disk_result r = copy_data(d, data, e, fd.get(), aname, name);
	int err = 0;
	struct stat st = {};
	if (r == DISK_DONE) {
		err = set_file_attributes(d, fd.get(), e);
		// Its inode, to be sure later that a name still is this file.
		if (!err && linked && fstat(fd.get(), &st) != 0)
			err = errno;
	}
	bool placed = false;
	if (r == DISK_DONE && !err) {
		if (earlier)
			r = fill_names(d, *earlier, fd.get(), parent, part, st, aname);
		if (r != DISK_STOPPED) {
			err = place_part(parent, last, fd.get(), part, replace);
			placed = !err;
		}
	}
	if (!part.empty())
		unlinkat(parent, part.c_str(), 0);
	if (err)
		return make_failed(d, parent, last, name, err, aname);
	if (!placed)
		return r;
	note_made(d, name);
	if (linked)
		note_linked(d, e, earlier, name, st);
	return r;
}

disk_result make_link(disk_writer &d, struct archive_entry *e, int parent, const std::string &last,
                      const std::string &name, const char *aname)
{
	// A further name of a link newc holds whole: linked to its first.
	if (made_file *node = made_node(d, e, S_IFLNK))
		return link_name(d, *node, parent, last, name, false, aname);
	const char *target = archive_entry_symlink(e);
	if (!target || !*target)
		return entry_failed(d, aname, name, 0, "a symbolic link without a target");
	return node_made(d, e, parent, last, name, aname,
	                 symlinkat(target, parent, last.c_str()) == 0);
}

// A FIFO, a device or a socket, made with its mode as it stands (the mask
// is cleared while the set is extracted).
disk_result make_node(disk_writer &d, struct archive_entry *e, int parent, const std::string &last,
                      const std::string &name, const char *aname)
{
	mode_t kind = archive_entry_filetype(e);
	if (made_file *node = made_node(d, e, kind))
		return link_name(d, *node, parent, last, name, false, aname);
	dev_t rdev = 0;
	if (kind == AE_IFCHR || kind == AE_IFBLK)
		rdev = makedev(archive_entry_rdevmajor(e), archive_entry_rdevminor(e));
	return node_made(d, e, parent, last, name, aname,
	                 mknodat(parent, last.c_str(), kind | entry_mode(d, e), rdev) == 0);
}

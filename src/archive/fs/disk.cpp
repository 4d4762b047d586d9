// The disk writer: the folder opened, each entry sent to the unit that makes
// its kind, and the folders finished last.
#include "disk.h"

#include "paths.h"

#include "archive_io.h"
#include "disk_attrs.h"
#include "disk_folders.h"
#include "disk_make.h"
#include "disk_names.h"
#include "entry_names.h"
#include "pending.h"
#include "report.h"

#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

disk_writer::~disk_writer()
{
	if (umask_cleared)
		umask(saved_umask);
}

bool disk_open(disk_writer &d, const disk_options &o)
{
	d.o = o;
	const std::string &dir = o.extract_dir;
	if (int err = make_parents(dir)) {
		report_errno(err, "%s", dir.c_str());
		return false;
	}
	if (mkdir(dir.c_str(), 0777) == 0) {
		d.was_empty = true;
	} else if (errno != EEXIST) {
		report_errno(errno, "%s", dir.c_str());
		return false;
	}
	d.root.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!d.root) {
		report_errno(errno, "%s", dir.c_str());
		return false;
	}
	if (!d.was_empty) {
		unique_fd again(openat(d.root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		std::unique_ptr<DIR, int (*)(DIR *)> listing(
		    again ? fdopendir(again.get()) : nullptr, closedir);
		if (!listing) {
			report_errno(errno, "%s", dir.c_str());
			return false;
		}
		again.release();
		d.was_empty = true;
		while (struct dirent *e = readdir(listing.get())) {
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
				d.was_empty = false;
				break;
			}
		}
	}
	d.folders = scratch_file();
	if (!d.folders)
		return false;
	d.owners = geteuid() == 0;
	// The folders made below give new files the process's group; the
	// folder itself must too.
	struct stat top;
	d.plain_folders = d.was_empty && fstat(d.root.get(), &top) == 0 && !(top.st_mode & S_ISGID);
	// Root names an unnamed file from its descriptor; others need /proc.
	d.unnamed = d.owners || proc_names_files();
	clock_gettime(CLOCK_REALTIME_COARSE, &d.start);
	// Every mode is set as archived; folders made on the way get the usual
	// mode, but always open to their owner while the set goes in.
	d.saved_umask = umask(0);
	d.umask_cleared = true;
	d.folder_mode = (0777 & ~d.saved_umask) | S_IRWXU;
	return true;
}

void disk_walker(disk_writer &d, parent_walker &w)
{
	w.root = d.root.get();
	w.flags = O_PATH;
	w.create = true;
	w.mode = d.folder_mode;
}

disk_result disk_entry(disk_writer &d, parent_walker &w, struct archive_entry *e,
                       const entry_data &data, const char *aname)
{
	if (d.stopped)
		return DISK_STOPPED;
	const char *raw = archive_entry_pathname(e);
	mode_t kind = archive_entry_filetype(e);
	std::string name;
	if (const char *why = clean_name(raw, kind == AE_IFDIR, name))
		return entry_failed(d, aname, raw ? raw : "", 0, why);
	if (name.empty()) {
		// The folder itself, the root of a set walked from "." or "/".
		struct stat st;
		if (fstat(d.root.get(), &st) != 0)
			return entry_failed(d, aname, ".", errno);
		return record_folder(d, name, e, data.order) ? DISK_DONE : DISK_STOPPED;
	}
	std::string last;
	std::vector<std::string> made;
	int parent = walk_parent(w, name, last, &made);
	for (const std::string &m : made)
		note_made(d, m);
	if (parent < 0)
		return on_the_way(d, aname, name, errno);
	// In a folder that was empty the create calls themselves find a name
	// taken; elsewhere what stands is looked at first.
	bool replace = false;
	if (!d.was_empty) {
		struct stat st;
		if (fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
			if (S_ISDIR(st.st_mode) && kind == AE_IFDIR)
				return existing_folder(d, e, parent, last, name, st, aname,
				                       data.order);
			disk_result r = make_room(d, w, e, parent, last, name, st, replace, aname);
			if (r != DISK_DONE)
				return r;
		} else if (errno != ENOENT) {
			return entry_failed(d, aname, name, errno);
		}
	}
	switch (kind) {
	case AE_IFDIR:
		return make_folder(d, e, parent, last, name, aname, data.order);
	case AE_IFREG:
		return make_file(d, data, e, parent, last, name, replace, aname);
	case AE_IFLNK:
		return make_link(d, e, parent, last, name, aname);
	case AE_IFIFO:
	case AE_IFCHR:
	case AE_IFBLK:
	case AE_IFSOCK:
		return make_node(d, e, parent, last, name, aname);
	}
	return entry_failed(d, aname, name, 0, "an entry of a kind that cannot be made");
}

bool disk_close(disk_writer &d)
{
	bool ok = true;
	if (!apply_folders(d, ok))
		return false;
	report_not_set(d);
	return ok;
}

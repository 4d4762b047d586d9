// Attributes, owners, modes and times of the entries made.
#include "disk_attrs.h"

#include "disk_names.h"
#include "report.h"

#include <algorithm>
#include <archive_entry.h>
#include <cerrno>
#include <cinttypes>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The process's own, asked once: it never changes them, and a file
// extracted would cost two calls more.
uid_t own_uid()
{
	static const uid_t uid = geteuid();
	return uid;
}

gid_t own_gid()
{
	static const gid_t gid = getegid();
	return gid;
}

// Whether a file made now is the entry's owner's already: as root, in a
// folder that was empty and gives no group of its own to what is made in
// it, an entry of root's is.
bool owned_already(const disk_writer &d, struct archive_entry *e)
{
	return d.plain_folders && static_cast<uid_t>(archive_entry_uid(e)) == own_uid() &&
	       static_cast<gid_t>(archive_entry_gid(e)) == own_gid();
}

} // namespace

struct timespec entry_time(struct archive_entry *e, bool access)
{
	struct timespec t = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
	if (access && archive_entry_atime_is_set(e))
		t = {archive_entry_atime(e), archive_entry_atime_nsec(e)};
	return t;
}

// The mode an entry gets: as archived, but a set-user-ID or set-group-ID
// bit only for an owner that is restored (as root) or is the user.
mode_t entry_mode(const disk_writer &d, struct archive_entry *e)
{
	mode_t mode = archive_entry_perm(e) & 07777;
	if (!d.owners) {
		if (static_cast<uid_t>(archive_entry_uid(e)) != own_uid())
			mode &= ~static_cast<mode_t>(S_ISUID);
		if (static_cast<gid_t>(archive_entry_gid(e)) != own_gid())
			mode &= ~static_cast<mode_t>(S_ISGID);
	}
	return mode;
}

// Sets each attribute; one the process may not set, or the file system
// refuses, is counted and the run goes on. 0, or the errno of a failure.
int put_attributes(disk_writer &d, int fd, bool path_fd, const std::vector<xattr> &attrs)
{
	for (const xattr &x : attrs) {
		int err = put_xattr(fd, path_fd, x.name, x.value);
		if (!err)
			continue;
		if (!not_permitted(err))
			return err;
		std::lock_guard<std::mutex> hold(d.lock);
		d.not_set++;
		std::string kind = x.name.substr(0, x.name.find('.') + 1);
		if (x.name == ACL_ACCESS_XATTR || x.name == ACL_DEFAULT_XATTR)
			kind = "ACLs";
		else
			kind += "*";
		if (std::find(d.not_set_names.begin(), d.not_set_names.end(), kind) ==
		    d.not_set_names.end())
			d.not_set_names.push_back(kind);
	}
	return 0;
}

// Owner, mode and times of a file on its own descriptor, made with its
// permissions already: the owner first, since changing it clears a
// set-user-ID bit, which is set after it.
int set_file_attributes(disk_writer &d, int fd, struct archive_entry *e)
{
	if (d.owners && !owned_already(d, e) &&
	    fchown(fd, static_cast<uid_t>(archive_entry_uid(e)),
	           static_cast<gid_t>(archive_entry_gid(e))) != 0)
		return errno;
	// After the owner, which clears a file's capabilities.
	if (int err = put_attributes(d, fd, false, entry_attributes(e)))
		return err;
	mode_t mode = entry_mode(d, e);
	if ((mode & 07000) && fchmod(fd, mode) != 0)
		return errno;
	struct timespec times[2] = {entry_time(e, true), entry_time(e, false)};
	if (futimens(fd, times) != 0)
		return errno;
	return 0;
}

// Owner and times of what is not a file or folder, by its name in the
// parent, never following it: it is a link, or was made as it stands.
int set_node_attributes(disk_writer &d, int parent, const std::string &last,
                        struct archive_entry *e)
{
	if (d.owners &&
	    fchownat(parent, last.c_str(), static_cast<uid_t>(archive_entry_uid(e)),
	             static_cast<gid_t>(archive_entry_gid(e)), AT_SYMLINK_NOFOLLOW) != 0)
		return errno;
	std::vector<xattr> attrs = entry_attributes(e);
	if (!attrs.empty()) {
		unique_fd fd(openat(parent, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
		if (!fd)
			return errno;
		if (int err = put_attributes(d, fd.get(), true, attrs))
			return err;
	}
	struct timespec times[2] = {entry_time(e, true), entry_time(e, false)};
	if (utimensat(parent, last.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
		return errno;
	return 0;
}

void report_not_set(disk_writer &d)
{
	if (!d.not_set)
		return;
	std::string kinds;
	for (const std::string &k : d.not_set_names)
		kinds += (kinds.empty() ? "" : ", ") + k;
	report("%" PRIu64 " %s not set (%s), which this process may not set or the file "
	       "system of %s does not take",
	       d.not_set, d.not_set == 1 ? "attribute" : "attributes", kinds.c_str(), shown_dir(d));
}

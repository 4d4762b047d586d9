// Making entries below the folder, each relative to its parent's descriptor.
#include "disk.h"

#include "paths.h"

#include "archive_io.h"
#include "attrs.h"
#include "entry_names.h"
#include "pending.h"
#include "report.h"
#include "test_hooks.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{

// A folder whose mode and times wait for the end: written to a scratch file,
// its name after it, so that memory does not grow with the folders of the
// set.
struct folder_record {
	uint32_t mode;
	uint32_t uid;
	uint32_t gid;
	uint32_t path_len;
	uint32_t attrs_len; // its attributes, after its name
	uint32_t pad;
	int64_t mtime_sec;
	int64_t mtime_nsec;
	int64_t atime_sec;
	int64_t atime_nsec;
};

bool disk_is_done(int err)
{
	return err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO;
}

const char *shown_dir(const disk_writer &d)
{
	return d.o.extract_dir.c_str();
}

// A refusal or failure of one entry; a full or failing disk stops them all.
disk_result entry_failed(disk_writer &d, const char *aname, const std::string &name, int err,
                         const char *why = nullptr);

// A name found taken when it was to be made: by this run (the set names it
// twice), or by what stood in the folder before.
disk_result name_taken(disk_writer &d, int parent, const std::string &last, const std::string &name,
                       const char *aname);

disk_result entry_failed(disk_writer &d, const char *aname, const std::string &name, int err,
                         const char *why)
{
	if (why && err)
		report("%s: %s: %s: %s", aname, name.c_str(), why, strerror(err));
	else if (why)
		report("%s: %s: %s", aname, name.c_str(), why);
	else
		report_errno(err, "%s: %s", aname, name.c_str());
	if (err && disk_is_done(err)) {
		if (d.stopped.exchange(true))
			return DISK_STOPPED;
		report("%s: extraction stopped at %s", shown_dir(d), name.c_str());
		return DISK_STOPPED;
	}
	return DISK_REFUSED;
}

bool later_or_same(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// Whether what stands at a name was made by this run: a name it made, and
// changed since it began. Anything else stood in the folder before.
bool made_by_us(disk_writer &d, const std::string &name, const struct stat &st)
{
	// In a folder that was empty, whatever stands was made by this run.
	if (d.was_empty)
		return true;
	std::lock_guard<std::mutex> hold(d.lock);
	return bloom_has(d.made, name_hash(name)) && later_or_same(st.st_ctim, d.start);
}

disk_result name_taken(disk_writer &d, int parent, const std::string &last, const std::string &name,
                       const char *aname)
{
	struct stat st = {};
	if (fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    !made_by_us(d, name, st)) {
		std::string why = std::string("exists in ") + shown_dir(d) +
		                  ", not overwritten (see --overwrite)";
		return entry_failed(d, aname, name, 0, why.c_str());
	}
	return entry_failed(d, aname, name, 0,
	                    S_ISDIR(st.st_mode) ? "named again in the set, where it made a folder"
	                                        : "named again in the set");
}

void note_made(disk_writer &d, const std::string &name)
{
	if (d.was_empty)
		return;
	uint64_t h = name_hash(name);
	std::lock_guard<std::mutex> hold(d.lock);
	bloom_add(d.made, h);
}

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
		if (static_cast<uid_t>(archive_entry_uid(e)) != geteuid())
			mode &= ~static_cast<mode_t>(S_ISUID);
		if (static_cast<gid_t>(archive_entry_gid(e)) != getegid())
			mode &= ~static_cast<mode_t>(S_ISGID);
	}
	return mode;
}

// Whether a file made now is the entry's owner's already: as root, in a
// folder that was empty and gives no group of its own to what is made in
// it, an entry of root's is.
bool owned_already(const disk_writer &d, struct archive_entry *e)
{
	return d.plain_folders && static_cast<uid_t>(archive_entry_uid(e)) == geteuid() &&
	       static_cast<gid_t>(archive_entry_gid(e)) == getegid();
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

bool record_folder(disk_writer &d, const std::string &name, struct archive_entry *e)
{
	folder_record r = {};
	r.mode = entry_mode(d, e);
	r.uid = static_cast<uint32_t>(archive_entry_uid(e));
	r.gid = static_cast<uint32_t>(archive_entry_gid(e));
	r.path_len = static_cast<uint32_t>(name.size());
	// Set last, as its mode is: a folder's ACL could close it to this
	// process, and its default ACL would pass on to what is made in it.
	std::string attrs;
	for (const xattr &x : entry_attributes(e)) {
		uint32_t lens[2] = {static_cast<uint32_t>(x.name.size()),
		                    static_cast<uint32_t>(x.value.size())};
		attrs.append(reinterpret_cast<const char *>(lens), sizeof lens);
		attrs += x.name;
		attrs += x.value;
	}
	r.attrs_len = static_cast<uint32_t>(attrs.size());
	struct timespec m = entry_time(e, false), a = entry_time(e, true);
	r.mtime_sec = m.tv_sec;
	r.mtime_nsec = m.tv_nsec;
	r.atime_sec = a.tv_sec;
	r.atime_nsec = a.tv_nsec;
	std::lock_guard<std::mutex> hold(d.lock);
	if (fwrite(&r, sizeof r, 1, d.folders.get()) != 1 ||
	    fwrite(name.data(), 1, name.size(), d.folders.get()) != name.size() ||
	    fwrite(attrs.data(), 1, attrs.size(), d.folders.get()) != attrs.size()) {
		report_errno(errno, "a temporary file");
		return false;
	}
	return true;
}

// The name of a file on its way in, in its folder, where files cannot be
// written unnamed, or to be renamed over one that is replaced. It is the
// same for the same final name, so that a later run finds one a killed run
// left behind and removes it.
std::string part_name(const std::string &last)
{
	char hex[17];
	snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(name_hash(last)));
	return std::string(".lotsplit-part-") + hex;
}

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

// Names a file written unnamed: straight from its descriptor where the
// process may (as root), else through its name in /proc; -1 with errno.
int link_unnamed(int fd, int parent, const std::string &name)
{
	static const bool root = geteuid() == 0;
	if (root && linkat(fd, "", parent, name.c_str(), AT_EMPTY_PATH) == 0)
		return 0;
	if (root && errno != EPERM && errno != ENOENT)
		return -1;
	std::string self = "/proc/self/fd/" + std::to_string(fd);
	return linkat(AT_FDCWD, self.c_str(), parent, name.c_str(), AT_SYMLINK_FOLLOW);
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

// Where a parent cannot be had: a link or a file on the way is named.
disk_result on_the_way(disk_writer &d, const char *aname, const std::string &name, int err)
{
	if (err == ELOOP || err == ENOTDIR) {
		// Which component it is, for the message.
		std::string way;
		size_t at = 0;
		while ((at = name.find('/', at)) != std::string::npos) {
			way = name.substr(0, at++);
			struct stat st;
			if (stat_beneath(d.root.get(), way, st) != 0)
				break;
			if (S_ISLNK(st.st_mode)) {
				std::string why = "Cannot extract through symlink " + way;
				return entry_failed(d, aname, name, 0, why.c_str());
			}
			if (!S_ISDIR(st.st_mode)) {
				std::string why =
				    "Cannot extract below " + way + ", which is not a folder";
				return entry_failed(d, aname, name, 0, why.c_str());
			}
		}
	}
	return entry_failed(d, aname, name, err);
}

// A folder entry for a folder that stands: one this run made gets its mode
// and times at the end; one that stood before only with --overwrite, and it
// is opened to its owner meanwhile, so that its entries can be replaced.
disk_result existing_folder(disk_writer &d, struct archive_entry *e, int parent,
                            const std::string &last, const std::string &name, const struct stat &st,
                            const char *aname)
{
	if (!made_by_us(d, name, st)) {
		if (!d.o.overwrite)
			return DISK_DONE;
		if ((st.st_mode & S_IRWXU) != S_IRWXU) {
			unique_fd fd(openat(parent, last.c_str(),
			                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
			if (!fd || fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU) != 0)
				return entry_failed(d, aname, name, errno);
		}
	}
	return record_folder(d, name, e) ? DISK_DONE : DISK_STOPPED;
}

disk_result make_folder(disk_writer &d, struct archive_entry *e, int parent,
                        const std::string &last, const std::string &name, const char *aname)
{
	if (mkdirat(parent, last.c_str(), S_IRWXU) != 0) {
		int err = errno;
		struct stat st;
		if (err == EEXIST && fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
			if (S_ISDIR(st.st_mode))
				return existing_folder(d, e, parent, last, name, st, aname);
			return entry_failed(d, aname, name, 0,
			                    made_by_us(d, name, st)
			                        ? "named again in the set, where it made a file"
			                        : "exists, and is not a folder");
		}
		return entry_failed(d, aname, name, err);
	}
	note_made(d, name);
	return record_folder(d, name, e) ? DISK_DONE : DISK_STOPPED;
}

// A further name of a file this extraction made: a link to it, once it is
// sure that what stands under the first name is still that file.
disk_result link_name(disk_writer &d, made_file &m, int parent, const std::string &last,
                      const std::string &name, bool replace, const char *aname)
{
	std::string folder, first;
	split_name(m.path, folder, first);
	unique_fd from(open_beneath(d.root.get(), folder, O_PATH | O_DIRECTORY));
	struct stat st;
	if (!from || fstatat(from.get(), first.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
	    !S_ISREG(st.st_mode) || st.st_dev != m.dev || st.st_ino != m.ino) {
		std::string why = "a name of " + m.path + ", which is no longer the file " +
		                  "this extraction made";
		return entry_failed(d, aname, name, 0, why.c_str());
	}
	int err = 0;
	if (!replace) {
		if (linkat(from.get(), first.c_str(), parent, last.c_str(), 0) != 0)
			err = errno;
	} else {
		std::string part = part_name(last);
		unlinkat(parent, part.c_str(), 0);
		if (linkat(from.get(), first.c_str(), parent, part.c_str(), 0) != 0 ||
		    renameat(parent, part.c_str(), parent, last.c_str()) != 0) {
			err = errno;
			unlinkat(parent, part.c_str(), 0);
		}
	}
	if (err == EEXIST)
		return name_taken(d, parent, last, name, aname);
	if (err)
		return entry_failed(d, aname, name, err);
	note_made(d, name);
	if (m.awaiting)
		m.names.push_back(name);
	return DISK_DONE;
}

// One more name for a new file (written unnamed on fd, or as `part` in
// parent), put over what stands at last in `at` by a rename.
int add_name(int fd, int parent, const std::string &part, int at, const std::string &last)
{
	std::string step = part_name(last);
	unlinkat(at, step.c_str(), 0);
	int r = part.empty() ? link_unnamed(fd, at, step)
	                     : linkat(parent, part.c_str(), at, step.c_str(), 0);
	if (r == 0 && renameat(at, step.c_str(), at, last.c_str()) == 0)
		return 0;
	int err = errno;
	unlinkat(at, step.c_str(), 0);
	return err;
}

// The data of a file of several names came with a later name: a whole new
// file takes the place of every earlier name, one after the other, each
// replaced at once by a rename.
disk_result fill_names(disk_writer &d, made_file &m, int fd, int parent, const std::string &part,
                       struct stat &now, const char *aname)
{
	disk_result result = DISK_DONE;
	for (const std::string &earlier : m.names) {
		std::string folder, last;
		split_name(earlier, folder, last);
		unique_fd at(open_beneath(d.root.get(), folder, O_PATH | O_DIRECTORY));
		struct stat st;
		if (!at || fstatat(at.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
		    !S_ISREG(st.st_mode) || st.st_dev != m.dev || st.st_ino != m.ino) {
			result = entry_failed(d, aname, earlier, 0,
			                      "no longer the file this extraction made; its data "
			                      "is not written");
			continue;
		}
		if (int err = add_name(fd, parent, part, at.get(), last))
			return entry_failed(d, aname, earlier, err);
	}
	m.dev = now.st_dev;
	m.ino = now.st_ino;
	m.awaiting = false;
	m.names.clear();
	return result;
}

disk_result make_file(disk_writer &d, const entry_data &data, struct archive_entry *e, int parent,
                      const std::string &last, const std::string &name, bool replace,
                      const char *aname)
{
	bool linked = archived_linked(e);
	link_key key = archived_key(e);
	// One thread makes every name of one file, so its record, once found,
	// is that thread's alone; the table around it is shared.
	made_file *earlier = nullptr;
	if (linked) {
		std::lock_guard<std::mutex> hold(d.lock);
		auto found = d.links.find(key);
		if (found != d.links.end())
			earlier = &found->second;
	}
	// Its data, which an earlier name of this extraction holds already, is
	// not read again.
	if (earlier && !(earlier->awaiting && archive_entry_size(e) > 0))
		return link_name(d, *earlier, parent, last, name, replace, aname);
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
	if (err == EEXIST)
		return name_taken(d, parent, last, name, aname);
	if (err)
		return entry_failed(d, aname, name, err);
	if (!placed)
		return r;
	note_made(d, name);
	if (earlier) {
		earlier->path = name;
	} else if (linked) {
		made_file m;
		m.path = name;
		m.dev = st.st_dev;
		m.ino = st.st_ino;
		m.awaiting = archive_entry_size(e) == 0;
		if (m.awaiting)
			m.names.push_back(name);
		std::lock_guard<std::mutex> hold(d.lock);
		d.links.emplace(key, std::move(m));
	}
	return r;
}

disk_result make_link(disk_writer &d, struct archive_entry *e, int parent, const std::string &last,
                      const std::string &name, const char *aname)
{
	const char *target = archive_entry_symlink(e);
	if (!target || !*target)
		return entry_failed(d, aname, name, 0, "a symbolic link without a target");
	if (symlinkat(target, parent, last.c_str()) != 0) {
		if (errno == EEXIST)
			return name_taken(d, parent, last, name, aname);
		return entry_failed(d, aname, name, errno);
	}
	note_made(d, name);
	if (int err = set_node_attributes(d, parent, last, e))
		return entry_failed(d, aname, name, err);
	return DISK_DONE;
}

// A FIFO, a device or a socket, made with its mode as it stands (the mask
// is cleared while the set is extracted).
disk_result make_node(disk_writer &d, struct archive_entry *e, int parent, const std::string &last,
                      const std::string &name, const char *aname)
{
	mode_t kind = archive_entry_filetype(e);
	dev_t rdev = 0;
	if (kind == AE_IFCHR || kind == AE_IFBLK)
		rdev = makedev(archive_entry_rdevmajor(e), archive_entry_rdevminor(e));
	if (mknodat(parent, last.c_str(), kind | entry_mode(d, e), rdev) != 0) {
		if (errno == EEXIST)
			return name_taken(d, parent, last, name, aname);
		return entry_failed(d, aname, name, errno);
	}
	note_made(d, name);
	if (int err = set_node_attributes(d, parent, last, e))
		return entry_failed(d, aname, name, err);
	return DISK_DONE;
}

// Makes room for an entry where something stands: refused when this run
// made it (the set names it twice) or, without --overwrite, when it stood
// before; with --overwrite an empty folder or what is not a folder goes,
// and a file is replaced by a rename.
disk_result make_room(disk_writer &d, parent_walker &w, struct archive_entry *e, int parent,
                      const std::string &last, const std::string &name, const struct stat &st,
                      bool &replace, const char *aname)
{
	mode_t kind = archive_entry_filetype(e);
	if (made_by_us(d, name, st))
		return entry_failed(d, aname, name, 0,
		                    S_ISDIR(st.st_mode) ? "named again in the set, where it made a "
		                                          "folder"
		                                        : "named again in the set");
	if (!d.o.overwrite) {
		std::string why = std::string("exists in ") + shown_dir(d) +
		                  ", not overwritten (see --overwrite)";
		return entry_failed(d, aname, name, 0, why.c_str());
	}
	if (S_ISDIR(st.st_mode)) {
		if (unlinkat(parent, last.c_str(), AT_REMOVEDIR) != 0)
			return entry_failed(d, aname, name, errno, "a folder stands in the way");
		drop_parent(w);
	} else if (kind == AE_IFREG) {
		replace = true;
	} else if (unlinkat(parent, last.c_str(), 0) != 0) {
		return entry_failed(d, aname, name, errno);
	}
	return DISK_DONE;
}

} // namespace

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
		if (!d.was_empty && !d.o.overwrite)
			return DISK_DONE;
		return record_folder(d, name, e) ? DISK_DONE : DISK_STOPPED;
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
				return existing_folder(d, e, parent, last, name, st, aname);
			disk_result r = make_room(d, w, e, parent, last, name, st, replace, aname);
			if (r != DISK_DONE)
				return r;
		} else if (errno != ENOENT) {
			return entry_failed(d, aname, name, errno);
		}
	}
	switch (kind) {
	case AE_IFDIR:
		return make_folder(d, e, parent, last, name, aname);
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

namespace
{

size_t depth_of(const std::string &name)
{
	return name.empty() ? 0
	                    : 1 + static_cast<size_t>(std::count(name.begin(), name.end(), '/'));
}

bool fix_folder(disk_writer &d, const std::string &name, const folder_record &r,
                const std::string &attrs)
{
	unique_fd fd(open_beneath(d.root.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
	int err = fd ? 0 : errno;
	if (!err && d.owners && fchown(fd.get(), r.uid, r.gid) != 0)
		err = errno;
	if (!err && !attrs.empty()) {
		std::vector<xattr> list;
		for (size_t at = 0; at + 8 <= attrs.size();) {
			uint32_t lens[2];
			memcpy(lens, attrs.data() + at, sizeof lens);
			at += sizeof lens;
			list.push_back(
			    {attrs.substr(at, lens[0]), attrs.substr(at + lens[0], lens[1])});
			at += lens[0] + lens[1];
		}
		err = put_attributes(d, fd.get(), false, list);
	}
	if (!err && fchmod(fd.get(), r.mode) != 0)
		err = errno;
	struct timespec times[2] = {{r.atime_sec, r.atime_nsec}, {r.mtime_sec, r.mtime_nsec}};
	if (!err && futimens(fd.get(), times) != 0)
		err = errno;
	if (err)
		report_errno(err, "%s: %s", shown_dir(d), name.empty() ? "." : name.c_str());
	return !err;
}

// Each record of the scratch file in turn; false on a read error.
template <typename F> bool each_folder(FILE *f, F visit)
{
	if (fseeko(f, 0, SEEK_SET) != 0)
		return false;
	folder_record r;
	std::string name, attrs;
	while (fread(&r, sizeof r, 1, f) == 1) {
		name.resize(r.path_len);
		attrs.resize(r.attrs_len);
		if ((r.path_len && fread(&name[0], 1, r.path_len, f) != r.path_len) ||
		    (r.attrs_len && fread(&attrs[0], 1, r.attrs_len, f) != r.attrs_len))
			return false;
		visit(name, r, attrs);
	}
	return !ferror(f);
}

} // namespace

bool disk_close(disk_writer &d)
{
	FILE *f = d.folders.get();
	size_t deepest = 0;
	if (fflush(f) != 0 || !each_folder(f, [&](const std::string &name, const folder_record &,
	                                          const std::string &) {
		    deepest = std::max(deepest, depth_of(name));
	    })) {
		report_errno(errno ? errno : EIO, "a temporary file");
		return false;
	}
	// Deepest first, so that no folder is closed to its owner before the
	// folders in it are done: one reading of the records for each depth.
	bool ok = true;
	for (size_t depth = deepest + 1; depth-- > 0;) {
		bool read = each_folder(f, [&](const std::string &name, const folder_record &r,
		                               const std::string &attrs) {
			if (depth_of(name) == depth && !fix_folder(d, name, r, attrs))
				ok = false;
		});
		if (!read) {
			report_errno(errno ? errno : EIO, "a temporary file");
			return false;
		}
	}
	if (d.not_set) {
		std::string kinds;
		for (const std::string &k : d.not_set_names)
			kinds += (kinds.empty() ? "" : ", ") + k;
		report("%" PRIu64 " %s not set (%s), which this process may not set or the file "
		       "system of %s does not take",
		       d.not_set, d.not_set == 1 ? "attribute" : "attributes", kinds.c_str(),
		       shown_dir(d));
	}
	return ok;
}

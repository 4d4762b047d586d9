// Who made what stands at a name below the folder, and the entries' failures.
#include "disk_names.h"

#include "bloom.h"
#include "report.h"

#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

bool disk_is_done(int err)
{
	return err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO;
}

bool later_or_same(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// What stands at a name refuses an entry: what this run made (`ours`: the
// set names it twice), or what stood in the folder before.
disk_result refused_by(disk_writer &d, const char *aname, const std::string &name,
                       const struct stat &st, bool ours)
{
	if (!ours) {
		std::string why = std::string("exists in ") + shown_dir(d) +
		                  ", not overwritten (see --overwrite)";
		return entry_failed(d, aname, name, 0, why.c_str());
	}
	return entry_failed(d, aname, name, 0,
	                    S_ISDIR(st.st_mode) ? "named again in the set, where it made a folder"
	                                        : "named again in the set");
}

// A name found taken when it was to be made.
disk_result name_taken(disk_writer &d, int parent, const std::string &last, const std::string &name,
                       const char *aname)
{
	struct stat st = {};
	bool seen = fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
	return refused_by(d, aname, name, st, !seen || made_by_us(d, name, st));
}

} // namespace

const char *shown_dir(const disk_writer &d)
{
	return d.o.extract_dir.c_str();
}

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

void note_made(disk_writer &d, const std::string &name)
{
	if (d.was_empty)
		return;
	uint64_t h = name_hash(name);
	std::lock_guard<std::mutex> hold(d.lock);
	bloom_add(d.made, h);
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
		return refused_by(d, aname, name, st, true);
	if (!d.o.overwrite)
		return refused_by(d, aname, name, st, false);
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

disk_result make_failed(disk_writer &d, int parent, const std::string &last,
                        const std::string &name, int err, const char *aname)
{
	if (err == EEXIST)
		return name_taken(d, parent, last, name, aname);
	return entry_failed(d, aname, name, err);
}

// Folders made, and their modes and times applied last.
#include "disk_folders.h"

#include "beneath.h"
#include "disk_attrs.h"
#include "disk_names.h"
#include "report.h"

#include <algorithm>
#include <archive_entry.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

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
	uint32_t order;     // the archive's number in the set
	int64_t mtime_sec;
	int64_t mtime_nsec;
	int64_t atime_sec;
	int64_t atime_nsec;
};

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

bool record_folder(disk_writer &d, const std::string &name, struct archive_entry *e, uint32_t order)
{
	folder_record r = {};
	r.order = order;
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

// A folder entry for a folder that stands gets the archive's mode, owner and
// times at the end, whether this run made it or it stood before, as GNU tar
// does: a rerun after a kill leaves the tree exact. One that stood before
// is opened to its owner meanwhile, so that its entries can be made.
disk_result existing_folder(disk_writer &d, struct archive_entry *e, int parent,
                            const std::string &last, const std::string &name, const struct stat &st,
                            const char *aname, uint32_t order)
{
	if (!made_by_us(d, name, st)) {
		if ((st.st_mode & S_IRWXU) != S_IRWXU) {
			unique_fd fd(openat(parent, last.c_str(),
			                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
			if (!fd || fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU) != 0)
				return entry_failed(d, aname, name, errno);
		}
	}
	return record_folder(d, name, e, order) ? DISK_DONE : DISK_STOPPED;
}

disk_result make_folder(disk_writer &d, struct archive_entry *e, int parent,
                        const std::string &last, const std::string &name, const char *aname,
                        uint32_t order)
{
	if (mkdirat(parent, last.c_str(), S_IRWXU) != 0) {
		int err = errno;
		struct stat st;
		if (err == EEXIST && fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
			if (S_ISDIR(st.st_mode))
				return existing_folder(d, e, parent, last, name, st, aname, order);
			return entry_failed(d, aname, name, 0,
			                    made_by_us(d, name, st)
			                        ? "named again in the set, where it made a file"
			                        : "exists, and is not a folder");
		}
		return entry_failed(d, aname, name, err);
	}
	note_made(d, name);
	return record_folder(d, name, e, order) ? DISK_DONE : DISK_STOPPED;
}

bool apply_folders(disk_writer &d, bool &ok)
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
	// A folder split across lists is recorded by each of its archives, in
	// the order their threads came to it: the record of the latest archive
	// of the set is applied (the last one of that archive), once, as one
	// thread reading the archives in turn leaves it.
	struct kept {
		folder_record r;
		std::string attrs;
	};
	for (size_t depth = deepest + 1; depth-- > 0;) {
		std::unordered_map<std::string, kept> at_depth;
		bool read = each_folder(f, [&](const std::string &name, const folder_record &r,
		                               const std::string &attrs) {
			if (depth_of(name) != depth)
				return;
			auto found = at_depth.emplace(name, kept{r, attrs});
			if (!found.second && r.order >= found.first->second.r.order)
				found.first->second = kept{r, attrs};
		});
		if (!read) {
			report_errno(errno ? errno : EIO, "a temporary file");
			return false;
		}
		for (const auto &k : at_depth)
			if (!fix_folder(d, k.first, k.second.r, k.second.attrs))
				ok = false;
	}
	return true;
}

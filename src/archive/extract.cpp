// --extract: the tree again below a folder. Every checksum is checked before
// anything is written; then every archive, in master-list order, goes through
// one disk writer for the whole set, whose close applies the directories'
// modes and times once every archive is in.
#include "extract.h"

#include "archive_io.h"
#include "checksum.h"
#include "fd.h"
#include "links.h"
#include "manifest.h"
#include "pool.h"
#include "report.h"
#include "set_files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace
{

// Hashes the archives on up to -j threads and names every one that does not
// match the manifest, or cannot be read.
bool check_checksums(const options &o, const std::vector<set_archive> &set)
{
	std::vector<std::string> hex(set.size());
	std::vector<char> read_ok(set.size(), 0);
	if (!run_pool(job_count(o), set.size(),
	              [&](size_t i) { read_ok[i] = sha256_file(set[i].archive, hex[i]); }))
		return false;
	bool ok = true;
	for (size_t i = 0; i < set.size(); i++) {
		if (!read_ok[i]) {
			ok = false;
		} else if (hex[i] != set[i].hex) {
			report("%s: SHA-256 %s does not match the manifest's %s",
			       shown(set[i].archive).c_str(), hex[i].c_str(), set[i].hex.c_str());
			ok = false;
		}
	}
	return ok;
}

// Without a manifest, at least every archive must be there to be read.
bool check_present(const std::vector<set_archive> &set)
{
	bool ok = true;
	for (const auto &s : set) {
		struct stat st;
		if (stat(s.archive.c_str(), &st) != 0) {
			report_errno(errno, "%s", shown(s.archive).c_str());
			ok = false;
		} else if (!S_ISREG(st.st_mode)) {
			report("%s: not a regular file", shown(s.archive).c_str());
			ok = false;
		} else if (access(s.archive.c_str(), R_OK) != 0) {
			report_errno(errno, "%s", shown(s.archive).c_str());
			ok = false;
		}
	}
	return ok;
}

// Absolute names are taken below the folder, as GNU cpio and bsdcpio do;
// the disk writer refuses whatever absolute name would still be left.
std::string below_dir(const char *name)
{
	while (*name == '/')
		name++;
	return *name ? name : ".";
}

// The files of several names that are already in the folder, by the device
// and inode numbers the archives record, so that a name of one in a later
// archive becomes a link to it; this is the one record that grows with the
// set.
struct extracted {
	std::string path;
	size_t archive;
};

struct extract_run {
	const options &o;
	archive_writer disk;
	unique_fd origin;           // the folder the names of the set are relative to
	bool check_existing = true; // false when the folder was empty to begin with
	bool folder_empty = false;
	bool stopped = false; // the disk cannot take more
	std::unordered_map<link_key, extracted, link_key_hash> links;
	// Directories that stood before an --overwrite: the disk writer sets
	// their times at once, before their entries change them again, so they
	// are set here once more after it closes.
	std::vector<std::pair<std::string, entry_owner>> stood;
	std::string checked; // a folder with no symbolic link on the way to it
};

bool disk_is_done(int err)
{
	return err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO;
}

// A failure of the disk writer for one entry; a full or failing disk ends
// the whole extraction.
void disk_failed(extract_run &run, int r, const char *aname, const std::string &name)
{
	const char *why = archive_error_string(run.disk.get());
	int err = archive_errno(run.disk.get());
	// libarchive says "Write failed" and keeps the system's reason apart.
	if (err > 0 && why && !strstr(why, strerror(err)))
		report("%s: %s: %s: %s", aname, shown(name).c_str(), why, strerror(err));
	else
		report("%s: %s: %s", aname, shown(name).c_str(), why ? why : "cannot be written");
	if (r == ARCHIVE_FATAL || disk_is_done(archive_errno(run.disk.get()))) {
		run.stopped = true;
		report("%s: extraction stopped at %s", shown(run.o.extract_dir).c_str(),
		       shown(name).c_str());
	}
}

// Nothing is written through a symbolic link: no folder on the way to a
// name may be one, nor the name of a directory itself. libarchive's own check
// (ARCHIVE_EXTRACT_SECURE_SYMLINKS) opens and reads every folder on the way
// for every entry; this one remembers the last folder found free of links,
// which most entries share with the one before, until a link is made.
bool no_symlink_on_the_way(extract_run &run, const char *aname, const std::string &name, bool whole)
{
	std::vector<std::string> parts;
	size_t at = 0;
	while (at <= name.size()) {
		size_t end = name.find('/', at);
		if (end == std::string::npos)
			end = name.size();
		std::string part = name.substr(at, end - at);
		if (!part.empty() && part != ".")
			parts.push_back(part);
		at = end + 1;
	}
	size_t folders = whole ? parts.size() : (parts.empty() ? 0 : parts.size() - 1);
	std::string path;
	bool checked = true; // path is still a folder found free of links before
	for (size_t i = 0; i < folders; i++) {
		path += (i ? "/" : "") + parts[i];
		if (checked && run.checked.size() >= path.size() &&
		    run.checked.compare(0, path.size(), path) == 0 &&
		    (run.checked.size() == path.size() || run.checked[path.size()] == '/'))
			continue;
		checked = false;
		struct stat st;
		if (lstat(path.c_str(), &st) != 0)
			break; // what is not there yet is made as a folder
		if (S_ISLNK(st.st_mode)) {
			report("%s: %s: Cannot extract through symlink %s", aname,
			       shown(name).c_str(), shown(path).c_str());
			return false;
		}
	}
	if (!whole && folders > 0) {
		run.checked = parts[0];
		for (size_t i = 1; i < folders; i++)
			run.checked += "/" + parts[i];
	}
	return true;
}

bool copy_data(extract_run &run, struct archive *a, const char *aname, const std::string &name,
               bool &archive_broken)
{
	const void *block;
	size_t size;
	la_int64_t offset;
	for (;;) {
		int r = archive_read_data_block(a, &block, &size, &offset);
		if (r == ARCHIVE_EOF)
			return true;
		if (r != ARCHIVE_OK) {
			const char *why = archive_error_string(a);
			report("%s: %s: %s", aname, shown(name).c_str(),
			       why ? why : "the archive ends inside this entry's data");
			archive_broken = r == ARCHIVE_FATAL;
			return false;
		}
		la_ssize_t w = archive_write_data_block(run.disk.get(), block, size, offset);
		if (w < ARCHIVE_OK) {
			disk_failed(run, static_cast<int>(w), aname, name);
			return false;
		}
	}
}

bool extract_archive(extract_run &run, const set_archive &s, size_t index)
{
	const char *aname = s.archive.c_str();
	unique_fd fd(openat(run.origin.get(), s.archive.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd) {
		report_errno(errno, "%s", shown(s.archive).c_str());
		return false;
	}
	archive_reader a = open_archive_fd(fd.get(), s.archive);
	if (!a)
		return false;
	bool ok = true;
	size_t entries = 0;
	std::string last = "(none)";
	while (!run.stopped) {
		struct archive_entry *e;
		if (next_archived(a.get(), aname, e, entries, last, ok) != ARCHIVE_OK)
			break;
		std::string name = below_dir(last.c_str());
		archive_entry_copy_pathname(e, name.c_str());
		if (const char *h = archive_entry_hardlink(e))
			archive_entry_copy_hardlink(e, below_dir(h).c_str());

		// A name of a file already extracted from an earlier archive is a
		// link to it; its data, which that archive held too, is skipped.
		bool several = archived_linked(e);
		link_key key = archived_key(e);
		auto known = several ? run.links.find(key) : run.links.end();
		if (known != run.links.end() && known->second.archive < index) {
			archive_entry_copy_hardlink(e, known->second.path.c_str());
			archive_entry_set_size(e, 0);
		}

		// Before anything on the way is looked at or changed.
		if (!no_symlink_on_the_way(run, aname, name,
		                           archive_entry_filetype(e) == AE_IFDIR) ||
		    (archive_entry_hardlink(e) &&
		     !no_symlink_on_the_way(run, aname, archive_entry_hardlink(e), false))) {
			ok = false;
			continue;
		}
		if (run.o.overwrite && !run.folder_empty && archive_entry_filetype(e) == AE_IFDIR) {
			struct stat st;
			if (lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
				run.stood.emplace_back(name, entry_owner(archive_entry_clone(e)));
				// Its entries are replaced first; its own mode comes last.
				if ((st.st_mode & S_IRWXU) != S_IRWXU)
					(void)chmod(name.c_str(), (st.st_mode & 07777) | S_IRWXU);
				archive_entry_set_perm(e, archive_entry_perm(e) | S_IRWXU);
			}
		}
		if (run.check_existing) {
			struct stat st;
			if (lstat(name.c_str(), &st) == 0 &&
			    !(S_ISDIR(st.st_mode) && archive_entry_filetype(e) == AE_IFDIR)) {
				report("%s: %s: exists in %s, not overwritten (see --overwrite)",
				       aname, shown(name).c_str(),
				       shown(run.o.extract_dir).c_str());
				ok = false;
				continue;
			}
		}
		int r = archive_write_header(run.disk.get(), e);
		if (r != ARCHIVE_OK) {
			disk_failed(run, r, aname, name);
			ok = false;
			if (r != ARCHIVE_WARN)
				continue;
		}
		bool data_ok = true, broken = false;
		if (archive_entry_size(e) > 0)
			data_ok = copy_data(run, a.get(), aname, name, broken);
		bool written = data_ok;
		if (!run.stopped) {
			r = archive_write_finish_entry(run.disk.get());
			if (r != ARCHIVE_OK) {
				disk_failed(run, r, aname, name);
				written = written && r == ARCHIVE_WARN;
			}
		}
		if (!written)
			ok = false;
		// No file stands with only part of its data: neither this name
		// nor the one it links to.
		if (!data_ok) {
			for (const char *gone : {name.c_str(), archive_entry_hardlink(e)})
				if (gone && unlink(gone) != 0 && errno != ENOENT)
					report_errno(errno, "%s: %s", aname, shown(gone).c_str());
		}
		if (broken)
			break;
		// A link made now may stand in the way of a later name.
		if (archive_entry_filetype(e) == AE_IFLNK)
			run.checked.clear();
		if (several && written && known == run.links.end())
			run.links.emplace(key, extracted{name, index});
	}
	if (archive_read_free(a.release()) != ARCHIVE_OK)
		ok = false;
	if (ok && !run.stopped)
		say("%s: %zu %s extracted\n", shown(s.archive).c_str(), entries,
		    entries == 1 ? "entry" : "entries");
	return ok && !run.stopped;
}

// The mode, owner and times of the directories that stood before, as the
// disk writer would have set them had it made them.
bool fix_directories(extract_run &run)
{
	bool ok = true;
	for (auto it = run.stood.rbegin(); it != run.stood.rend(); ++it) {
		const char *name = it->first.c_str();
		struct archive_entry *e = it->second.get();
		unique_fd fd(open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		bool done = bool(fd);
		if (done && geteuid() == 0)
			done = fchown(fd.get(), archive_entry_uid(e), archive_entry_gid(e)) == 0;
		if (done)
			done = fchmod(fd.get(), archive_entry_perm(e) & 07777) == 0;
		struct timespec t[2] = {{archive_entry_mtime(e), 0}, {archive_entry_mtime(e), 0}};
		if (done)
			done = futimens(fd.get(), t) == 0;
		if (!done) {
			report_errno(errno, "%s: %s", shown(run.o.extract_dir).c_str(),
			             shown(it->first).c_str());
			ok = false;
		}
	}
	run.stood.clear();
	return ok;
}

// Makes the folder when it is not there and tells whether it was empty.
bool open_folder(const std::string &dir, bool &empty)
{
	if (mkdir(dir.c_str(), 0777) == 0) {
		empty = true;
		return true;
	}
	if (errno != EEXIST) {
		report_errno(errno, "%s", shown(dir).c_str());
		return false;
	}
	std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
	if (!d) {
		report_errno(errno, "%s", shown(dir).c_str());
		return false;
	}
	empty = true;
	errno = 0;
	while (struct dirent *e = readdir(d.get())) {
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
			empty = false;
			break;
		}
	}
	return true;
}

} // namespace

int run_extract(const options &o)
{
	std::vector<std::string> lists;
	if (!read_master(o.master, lists))
		return 1;
	std::vector<set_archive> set;
	if (!find_archives(o, lists, set) ||
	    (o.no_manifest ? !check_present(set) : !check_checksums(o, set))) {
		report("nothing extracted");
		return 1;
	}

	extract_run run{o, {}, {}, true, false, false, {}, {}, {}};
	run.origin.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!run.origin) {
		report_errno(errno, "the current folder");
		return 1;
	}
	bool empty = false;
	if (!open_folder(o.extract_dir, empty))
		return 1;
	if (chdir(o.extract_dir.c_str()) != 0) {
		report_errno(errno, "%s", shown(o.extract_dir).c_str());
		return 1;
	}
	run.check_existing = !o.overwrite && !empty;
	run.folder_empty = empty;

	// Links on the way are refused by no_symlink_on_the_way.
	int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
	            ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
	if (geteuid() == 0)
		flags |= ARCHIVE_EXTRACT_OWNER;
	if (!o.overwrite)
		flags |= ARCHIVE_EXTRACT_NO_OVERWRITE;
	run.disk.reset(archive_write_disk_new());
	if (!run.disk || archive_write_disk_set_options(run.disk.get(), flags) != ARCHIVE_OK) {
		report("%s: %s", shown(o.extract_dir).c_str(),
		       run.disk ? archive_error_string(run.disk.get()) : "out of memory");
		return 1;
	}

	size_t failed = 0;
	for (size_t i = 0; i < set.size() && !run.stopped; i++)
		if (!extract_archive(run, set[i], i))
			failed++;
	// The modes and times of the directories, deferred until now.
	bool ok = true;
	if (archive_write_close(run.disk.get()) != ARCHIVE_OK) {
		report("%s: %s", shown(o.extract_dir).c_str(),
		       archive_error_string(run.disk.get()));
		ok = false;
	}
	run.disk.reset();
	if (!fix_directories(run))
		ok = false;
	if (failed)
		report("%zu of %zu archives not extracted whole", failed, set.size());
	return ok && !failed && !stdout_failed() ? 0 : 1;
}

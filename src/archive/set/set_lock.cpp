// The lock of a set, and the leftovers of a killed run.
#include "set_lock.h"

#include "filters.h"
#include "format.h"
#include "paths.h"
#include "pending.h"
#include "pieces.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"
#include "set_record.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unordered_set>

namespace
{

struct dir_close {
	void operator()(DIR *d) const
	{
		closedir(d);
	}
};
using dir_owner = std::unique_ptr<DIR, dir_close>;

bool ends_with(const std::string &s, const std::string &end)
{
	return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The name a pending file would have become: NAME of NAME.tmp-HEX, or "".
std::string pending_stem(const std::string &name)
{
	size_t at = name.rfind(".tmp-");
	if (at == std::string::npos || at == 0 || at + 5 == name.size() ||
	    name.find_first_not_of("0123456789abcdef", at + 5) != std::string::npos)
		return "";
	return name.substr(0, at);
}

// Whether a name is the archive, a piece of it, a checksum file or the index
// of one of the lists, in any format and filter (LIST.cpio.zst.idx of LIST).
bool list_of_file(const std::string &stem, const std::unordered_set<std::string> &lists)
{
	for (const std::string &end : {std::string(), checksum_name(""), index_name("")}) {
		if (!ends_with(stem, end))
			continue;
		std::string archive = without_piece(stem.substr(0, stem.size() - end.size()));
		for (const filter_info &f : every_filter) {
			if (!ends_with(archive, f.suffix))
				continue;
			std::string plain = archive.substr(0, archive.size() - strlen(f.suffix));
			for (format_kind fmt : {FORMAT_NEWC, FORMAT_PAX}) {
				std::string suffix = format_suffix(fmt);
				if (ends_with(plain, suffix) &&
				    lists.count(plain.substr(0, plain.size() - suffix.size())))
					return true;
			}
		}
	}
	return false;
}

} // namespace

std::string lock_name(const std::string &master)
{
	return master + ".lock";
}

bool lock_set(set_lock &l, const std::string &master, bool exclusive)
{
	l.path = lock_name(master);
	// The file may go between its opening and its lock, removed by the
	// run that held it last: a lock on a file no longer there is none.
	for (int tries = 0; tries < 100; tries++) {
		l.fd.reset(open(l.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
		if (!l.fd) {
			report_errno(errno, "%s", l.path.c_str());
			return false;
		}
		if (flock(l.fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
			int err = errno;
			l.fd.reset();
			if (err == EWOULDBLOCK)
				report("another run of this set is running (%s)", l.path.c_str());
			else
				report_errno(err, "%s: cannot lock the set", l.path.c_str());
			return false;
		}
		struct stat held, named;
		if (fstat(l.fd.get(), &held) != 0) {
			report_errno(errno, "%s", l.path.c_str());
			l.fd.reset();
			return false;
		}
		if (lstat(l.path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
		    named.st_ino == held.st_ino)
			return true;
	}
	report("%s: the lock file keeps going away; cannot lock the set", l.path.c_str());
	l.fd.reset();
	return false;
}

bool share_lock(set_lock &l)
{
	if (flock(l.fd.get(), LOCK_SH | LOCK_NB) == 0)
		return true;
	int err = errno;
	if (err == EWOULDBLOCK)
		report("another run of this set is running (%s)", l.path.c_str());
	else
		report_errno(err, "%s: cannot lock the set", l.path.c_str());
	return false;
}

set_lock::~set_lock()
{
	if (!fd)
		return;
	// Only a run that holds the lock alone may remove its file; one that
	// cannot leaves it to the last.
	if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
		unlink(path.c_str());
	fd.reset();
}

// A parity medium's files: MASTER.parityNNN, and its .idx and .sha256.
static bool parity_stem(const std::string &stem, const std::string &master)
{
	const std::string head = master + ".parity";
	if (stem.compare(0, head.size(), head) != 0)
		return false;
	size_t end = stem.find_first_not_of("0123456789", head.size());
	if (end == head.size())
		return false;
	std::string rest = end == std::string::npos ? "" : stem.substr(end);
	return rest.empty() || rest == ".idx" || rest == ".sha256";
}

bool remove_leftovers(const std::vector<std::string> &lists, const std::string &master)
{
	std::map<std::string, std::unordered_set<std::string>> folders;
	for (const auto &list : lists)
		folders[dir_name(list)].insert(base_name(list));
	std::unordered_set<std::string> master_files;
	if (!master.empty()) {
		folders[dir_name(master)];
		master_files = {manifest_name(base_name(master)), record_name(base_name(master)),
		                parity_note_name(base_name(master))};
	}
	bool ok = true;
	for (const auto &folder : folders) {
		dir_owner d(opendir(folder.first.c_str()));
		if (!d) {
			report_errno(errno, "%s", folder.first.c_str());
			ok = false;
			continue;
		}
		bool is_master_folder = !master.empty() && folder.first == dir_name(master);
		for (;;) {
			errno = 0;
			struct dirent *e = readdir(d.get());
			if (!e)
				break;
			std::string stem = pending_stem(e->d_name);
			if (stem.empty() ||
			    !((is_master_folder && (master_files.count(stem) ||
			                            parity_stem(stem, base_name(master)))) ||
			      list_of_file(stem, folder.second)))
				continue;
			struct stat st;
			if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
			    !S_ISREG(st.st_mode))
				continue;
			if (unlinkat(dirfd(d.get()), e->d_name, 0) != 0 && errno != ENOENT) {
				report_errno(errno, "%s/%s: a file a killed run left",
				             folder.first.c_str(), e->d_name);
				ok = false;
			}
		}
		if (errno != 0) {
			report_errno(errno, "%s", folder.first.c_str());
			ok = false;
		}
	}
	return ok;
}

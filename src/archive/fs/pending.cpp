// Pending files: unnamed until complete, then renamed into place.
#include "pending.h"

#include "paths.h"

#include "report.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

static std::string random_suffix()
{
	unsigned char bytes[8];
	size_t got = 0;
	while (got < sizeof bytes) {
		ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			break;
		got += n;
	}
	static const char digits[] = "0123456789abcdef";
	std::string s = ".tmp-";
	for (size_t i = 0; i < got; i++) {
		s += digits[bytes[i] >> 4];
		s += digits[bytes[i] & 15];
	}
	// Without randomness the process id still keeps two live runs apart.
	if (got < sizeof bytes)
		s += std::to_string(getpid());
	return s;
}

// An unnamed file gets its name through its link in /proc/self/fd, which
// is not there where /proc is not mounted (a chroot, a container, a mount
// namespace of one's own). Asked once per process, before the first file is
// written, so that no archive is written whole only to find that it cannot
// be named: the magic link of a descriptor of our own must lead to its file.
bool proc_names_files()
{
	static const bool can = [] {
		unique_fd self(open("/", O_PATH | O_CLOEXEC));
		struct stat want, got;
		if (!self || fstat(self.get(), &want) != 0)
			return false;
		std::string link = "/proc/self/fd/" + std::to_string(self.get());
		return stat(link.c_str(), &got) == 0 && got.st_dev == want.st_dev &&
		       got.st_ino == want.st_ino;
	}();
	return can;
}

bool create_pending(pending_file &p, const std::string &final_path)
{
	p.final_path = final_path;
	p.temp_path.clear();
	if (proc_names_files()) {
		p.fd.reset(
		    open(dir_name(final_path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
		if (p.fd)
			return true;
		int err = errno;
		// These say the file system cannot hold an unnamed file; anything
		// else is a real failure of the folder.
		if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) {
			report_errno(err, "%s", final_path.c_str());
			return false;
		}
	}
	for (int tries = 0; tries < 10; tries++) {
		p.temp_path = final_path + random_suffix();
		p.fd.reset(
		    open(p.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
		if (p.fd)
			return true;
		if (errno != EEXIST)
			break;
	}
	report_errno(errno, "%s", p.temp_path.c_str());
	p.temp_path.clear();
	return false;
}

bool commit_pending(pending_file &p)
{
	bool ok = true;
	const char *name = p.final_path.c_str();
	if (fsync(p.fd.get()) != 0) {
		report_errno(errno, "%s", name);
		ok = false;
	}
	if (ok && p.temp_path.empty()) {
		std::string self = "/proc/self/fd/" + std::to_string(p.fd.get());
		for (int tries = 0; tries < 10; tries++) {
			p.temp_path = p.final_path + random_suffix();
			if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, p.temp_path.c_str(),
			           AT_SYMLINK_FOLLOW) == 0)
				break;
			int err = errno;
			p.temp_path.clear();
			if (err != EEXIST) {
				report_errno(err, "%s", name);
				ok = false;
				break;
			}
		}
		if (ok && p.temp_path.empty()) {
			report_errno(EEXIST, "%s", name);
			ok = false;
		}
	}
	if (!close_checked(p.fd) && ok) {
		report_errno(errno, "%s", name);
		ok = false;
	}
	struct stat st;
	if (ok && lstat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
		report("%s: something that is not a regular file is in the way", name);
		ok = false;
	}
	if (ok && rename(p.temp_path.c_str(), name) != 0) {
		report_errno(errno, "%s", name);
		ok = false;
	}
	if (!ok) {
		discard_pending(p);
		return false;
	}
	p.temp_path.clear();
	// The rename itself must survive a crash as well as the data. A file
	// system that cannot flush a folder says EINVAL: nothing to wait for.
	std::string folder = dir_name(p.final_path);
	unique_fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!dir || (fsync(dir.get()) != 0 && errno != EINVAL)) {
		report_errno(errno, "%s: its folder %s could not be flushed", name, folder.c_str());
		return false;
	}
	return true;
}

void discard_pending(pending_file &p)
{
	p.fd.reset();
	if (!p.temp_path.empty())
		unlink(p.temp_path.c_str());
	p.temp_path.clear();
}

pending_file::~pending_file()
{
	discard_pending(*this);
}

bool replace_file(const std::string &path, const std::string &text)
{
	pending_file p;
	if (!create_pending(p, path))
		return false;
	if (!write_all(p.fd.get(), text.data(), text.size())) {
		report_errno(errno, "%s", path.c_str());
		return false;
	}
	return commit_pending(p);
}

file_owner scratch_file()
{
	const char *dir = getenv("TMPDIR");
	if (!dir || !*dir)
		dir = "/tmp";
	unique_fd fd(open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
	if (!fd) {
		std::string name = std::string(dir) + "/lotsplit-archive.XXXXXX";
		fd.reset(mkstemp(&name[0]));
		if (fd)
			unlink(name.c_str());
	}
	if (!fd) {
		report_errno(errno, "%s: a temporary file", dir);
		return nullptr;
	}
	file_owner f(fdopen(fd.get(), "w+"));
	if (!f)
		report_errno(errno, "%s: a temporary file", dir);
	else
		fd.release();
	return f;
}

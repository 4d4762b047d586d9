// The descriptor calls every unit shares.
#include "fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

// Moves bytes through descriptors until a transfer is whole or has failed, and opens and closes
// the descriptors that units own. Failures come back through errno, so the code here saves errno
// wherever a later call could overwrite it. EINTR is retried in the read and write loops, but not
// on close. An empty owner closes successfully, and an owner is emptied before its close, so that
// its destructor does not close the same number again.
bool close_checked(unique_fd &f)
{
	int fd = f.release();
	return fd < 0 || ::close(fd) == 0;
}

bool make_pipe(unique_fd &read_end, unique_fd &write_end)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return false;
	read_end.reset(fds[0]);
	write_end.reset(fds[1]);
	return true;
}

bool write_all(int fd, const void *data, size_t len)
{
	const char *p = static_cast<const char *>(data);
	while (len > 0) {
		ssize_t n = write(fd, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// A write of nothing sets no errno, so EIO is put there for the caller to report.
			if (n == 0)
				errno = EIO;
			return false;
		}
		p += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

bool pwrite_all(int fd, const void *data, size_t len, off_t offset)
{
	const char *p = static_cast<const char *>(data);
	while (len > 0) {
		ssize_t n = pwrite(fd, p, len, offset);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			return false;
		}
		p += n;
		len -= static_cast<size_t>(n);
		offset += n;
	}
	return true;
}

ssize_t read_some(int fd, void *buf, size_t len)
{
	for (;;) {
		ssize_t n = read(fd, buf, len);
		if (n >= 0 || errno != EINTR)
			return n;
	}
}

ssize_t pread_full(int fd, void *buf, size_t len, off_t offset)
{
	char *p = static_cast<char *>(buf);
	size_t got = 0;
	while (got < len) {
		// Both the buffer and the file offset move by what came so far: after 3 of 10 bytes, the
		// next call asks for 7 at offset + 3.
		ssize_t n = pread(fd, p + got, len - got, offset + static_cast<off_t>(got));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		got += static_cast<size_t>(n);
	}
	return static_cast<ssize_t>(got);
}

bool open_regular(const std::string &path, unique_fd &fd, std::string &why)
{
	// O_NOFOLLOW guards only the last component; links among the folders before it are still
	// followed.
	fd.reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
	struct stat st;
	int err = 0;
	if (!fd) {
		err = errno;
		why = strerror(err);
		// ELOOP also comes from too many links on the way, so lstat confirms that the path itself
		// is a link before the words say so.
		if (err == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
			why = "a symbolic link, which is not followed";
	} else if (fstat(fd.get(), &st) != 0) {
		err = errno;
		why = strerror(err);
	} else if (!S_ISREG(st.st_mode)) {
		err = EINVAL;
		why = "not a regular file";
	} else {
		// Reads of a regular file never wait; the flag is cleared all the
		// same, so that none sees EAGAIN.
		int flags = fcntl(fd.get(), F_GETFL);
		if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
			err = errno;
			why = strerror(err);
		}
	}
	if (err) {
		fd.reset();
		// The close in reset may change errno, so the saved number is put back after it.
		errno = err;
		return false;
	}
	return true;
}

bool open_regular(const std::string &path, unique_fd &fd, fault &why)
{
	std::string words;
	if (open_regular(path, fd, words))
		return true;
	int err = errno;
	// Where the words are just the system's text, the fault keeps the number and fault_cause
	// writes them; otherwise it keeps the special words with err 0, and the number is left in
	// errno alone.
	why = words == strerror(err) ? fault_errno(err, path) : fault_of(path, words);
	errno = err;
	return false;
}

// Descriptors and their owners: unique_fd closes what it holds when it goes,
// so that no early return can leak one. The few calls here go on after
// EINTR and short transfers, which every reader and writer of the
// companion needs alike.
#ifndef LOTSPLIT_ARCHIVE_FD_H
#define LOTSPLIT_ARCHIVE_FD_H

#include "fault.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unistd.h>

struct unique_fd {
	int fd = -1;

	unique_fd() = default;
	explicit unique_fd(int f) : fd(f) {}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	unique_fd(unique_fd &&o) noexcept : fd(o.release()) {}
	unique_fd &operator=(unique_fd &&o) noexcept
	{
		if (this != &o)
			reset(o.release());
		return *this;
	}
	~unique_fd()
	{
		reset();
	}
	int get() const
	{
		return fd;
	}
	explicit operator bool() const
	{
		return fd >= 0;
	}
	int release()
	{
		int f = fd;
		fd = -1;
		return f;
	}
	// Drops what it holds, unchecked: for descriptors read from, or
	// written ones whose failure was already reported.
	void reset(int f = -1)
	{
		if (fd >= 0)
			::close(fd);
		fd = f;
	}
};

// A stdio stream's owner.
struct file_close {
	void operator()(FILE *f) const
	{
		fclose(f);
	}
};
using file_owner = std::unique_ptr<FILE, file_close>;

// Closes the descriptor and says whether the close succeeded (errno then
// says why not): a written file's last error may come only now.
bool close_checked(unique_fd &f);

// A pipe, both ends close-on-exec; false with errno set.
bool make_pipe(unique_fd &read_end, unique_fd &write_end);

// Writes all of len bytes, going on after short writes and EINTR; false
// with errno set (EIO for a write of nothing).
bool write_all(int fd, const void *data, size_t len);
// Writes all of len bytes at offset.
bool pwrite_all(int fd, const void *data, size_t len, off_t offset);
// One read, again after EINTR: the count, 0 at the end, -1 with errno.
ssize_t read_some(int fd, void *buf, size_t len);
// Reads up to len bytes at offset, going on after short reads: the count
// (less than len only at the end of the file), or -1 with errno.
ssize_t pread_full(int fd, void *buf, size_t len, off_t offset);

// Opens a file of a set for reading: a regular file only, no symbolic link
// followed, never waiting for a FIFO's writer or taking a terminal, as a
// medium may hold anything in its place. False with `why` ("not a regular
// file", "a symbolic link, which is not followed", or errno's text) and
// errno set (ENOENT when it is not there).
bool open_regular(const std::string &path, unique_fd &fd, std::string &why);
// The same, its failure a fault of `path` (its error number kept).
bool open_regular(const std::string &path, unique_fd &fd, fault &why);

#endif

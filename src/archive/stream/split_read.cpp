// Reading an archive's stream across its pieces.
#include "split_read.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

// Each file's start is the sum of the sizes before it: files of 100, 100 and 30 bytes start at 0,
// 100 and 200, and size is 230.
bool split_open(split_file &s, const std::vector<std::string> &names, std::string &failed)
{
	s = split_file();
	for (const std::string &name : names) {
		unique_fd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
		struct stat st;
		if (!fd || fstat(fd.get(), &st) != 0) {
			failed = name;
			return false;
		}
		if (!S_ISREG(st.st_mode)) {
			failed = name;
			// fstat succeeded here, so errno has to be set by hand for the caller.
			errno = EINVAL;
			return false;
		}
		s.starts.push_back(s.size);
		s.size += st.st_size;
		s.fds.push_back(std::move(fd));
	}
	return true;
}

ssize_t split_pread(const split_file &s, void *buf, size_t len, int64_t offset)
{
	if (offset < 0) {
		errno = EINVAL;
		return -1;
	}
	char *out = static_cast<char *>(buf);
	size_t done = 0;
	// The last piece that starts at or before the offset.
	size_t k = static_cast<size_t>(std::upper_bound(s.starts.begin(), s.starts.end(), offset) -
	                               s.starts.begin());
	// The first start is 0, so this happens only when no files are open.
	if (k == 0)
		return 0;
	k--;
	while (done < len && k < s.fds.size()) {
		int64_t at = offset + static_cast<int64_t>(done);
		int64_t end = k + 1 < s.starts.size() ? s.starts[k + 1] : s.size;
		if (at >= end) {
			k++;
			continue;
		}
		// With starts 0 and 100, 20 bytes at offset 90 are 10 from the first file at 90, then 10
		// from the second at 0.
		size_t want = static_cast<size_t>(std::min<int64_t>(end - at, len - done));
		ssize_t n = pread_full(s.fds[k].get(), out + done, want, at - s.starts[k]);
		if (n < 0)
			return -1;
		done += static_cast<size_t>(n);
		// A piece shorter now than when it was opened: the stream ends.
		if (static_cast<size_t>(n) < want)
			break;
		// Reached only after a full read; after a short one, the next offset within the next piece
		// would be negative.
		k++;
	}
	return static_cast<ssize_t>(done);
}

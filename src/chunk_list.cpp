// The chunk list writer: the master list, the numbered lists and the size rule
// that decides which list each walked entry goes into.
#include "run_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/uio.h>
#include <unistd.h>

// One line, one system call: nothing is held back, so after a failure every
// line written so far is in its file.
void write_line(int fd, const char *text, size_t len)
{
	char newline = '\n';
	struct iovec iov[2] = {{const_cast<char *>(text), len}, {&newline, 1}};
	struct iovec *v = iov;
	int left = 2;
	while (left > 0) {
		ssize_t n = writev(fd, v, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			fail("Write output file");
		}
		// A short write: go on from where it stopped.
		for (; left > 0 && static_cast<size_t>(n) >= v->iov_len; v++, left--)
			n -= v->iov_len;
		if (left > 0) {
			v->iov_base = static_cast<char *>(v->iov_base) + n;
			v->iov_len -= n;
		}
	}
}

void close_list(int fd)
{
	if (close(fd) < 0)
		fail("Write output file");
}

void reopen_output()
{
	char output_name[256];

	if (chunk > 0)
		close_list(output);
	int len = snprintf(output_name, sizeof output_name, "%s.%03d", output_template, chunk);
	// A cut name could be that of another list or of the master list.
	if (len >= static_cast<int>(sizeof output_name)) {
		errno = ENAMETOOLONG;
		fail("Create output file");
	}
	output = open(output_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (output < 0)
		fail("Create output file");
	write_line(outlist, output_name, len);
	chunk++;
}

int display_info(const char *fpath, const struct stat *sb, int tflag, struct FTW *)
{
	// The walk has no valid status record for an entry it could not stat.
	int64_t size = tflag == FTW_NS ? 0 : sb->st_size;

	g_size += size;
	// Readable directories only take a line; everything else counts.
	if (tflag != FTW_D) {
		// Written as a difference so that huge limits cannot overflow.
		if (size > MAX_CHUNK_SIZE - f_size) {
			reopen_output();
			// Still the bytes of the list just finished.
			if (verbose)
				print_chunk_summary();
			f_size = 0;
		}
		f_size += size;
	}
	write_line(output, fpath, strlen(fpath));
	if (verbose)
		print_entry(fpath, size, tflag);
	return 0;
}

// The chunk list writer: the master list, the numbered lists and the size rule
// that decides which list each walked entry goes into.
#include "run_state.h"
#include "size_rule.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

// A list may hold only whole lines: cpio would read a cut last line as a path
// that does not exist, or as another one. So a line that cannot be written
// whole is cut off again, back to where it began, before the run ends.
// Only a regular file can be cut; what went to a device or a pipe is gone.
[[noreturn]] static void fail_write(int fd, off_t whole)
{
	int write_errno = errno;
	struct stat st;
	bool cut = fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ftruncate(fd, whole) == 0);
	int cut_errno = errno;
	errno = write_errno;
	perror("Write output file");
	if (!cut) {
		errno = cut_errno;
		perror("Cut output file");
	}
	exit(1);
}

// One line, one system call: nothing is held back, so after a failure every
// line written so far is in its file. The line is put together in a buffer
// kept from line to line, since a plain write costs less than a gathered one.
// `whole` counts the bytes of whole lines in the file, so that a failure needs
// no call to find where the last one ended.
void write_line(int fd, off_t &whole, const char *text, size_t len)
{
	static char *line;
	static size_t room;

	if (len + 1 > room) {
		size_t want = len < 4096 ? 4096 : 2 * (len + 1);
		char *bigger = static_cast<char *>(realloc(line, want));
		if (!bigger)
			fail("Write output file");
		line = bigger;
		room = want;
	}
	memcpy(line, text, len);
	line[len] = '\n';
	for (const char *p = line, *end = line + len + 1; p < end;) {
		ssize_t n = write(fd, p, end - p);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			fail_write(fd, whole);
		}
		// A short write: go on from where it stopped.
		p += n;
	}
	whole += len + 1;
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
	output_bytes = 0;
	write_line(outlist, outlist_bytes, output_name, len);
	chunk++;
}

int display_info(const char *fpath, const struct stat *sb, int tflag, struct FTW *)
{
	// The walk has no valid status record for an entry it could not stat.
	int64_t size = tflag == FTW_NS ? 0 : sb->st_size;

	g_size += size;
	// Readable directories only take a line; everything else counts.
	if (tflag != FTW_D) {
		if (starts_new_list(f_size, size, MAX_CHUNK_SIZE)) {
			reopen_output();
			// Still the bytes of the list just finished.
			if (verbose)
				print_chunk_summary();
			f_size = 0;
		}
		f_size += size;
	}
	write_line(output, output_bytes, fpath, strlen(fpath));
	if (verbose)
		print_entry(fpath, size, tflag);
	return 0;
}

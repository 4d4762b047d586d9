// The ways a new file can come to stand under its name, timed by the
// caller: THREADS threads each make 14,000 files of 0 to 4 KiB below
// FOLDER/tN, in folders of 100, each created, written, given its times,
// named and closed:
//   0: openat(O_TMPFILE), then linkat (as --extract does; needs root for
//      AT_EMPTY_PATH);
//   1: openat(O_CREAT | O_EXCL) under a name of its own, then
//      renameat2(RENAME_NOREPLACE);
//   2: openat(O_CREAT | O_EXCL) under its final name.
// usage: file_ways WAY FOLDER THREADS   (cc -O2 -pthread -o file_ways file_ways.c)
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static int way;
static const char *root;
static char data[4096];

static void fail(const char *what)
{
	perror(what);
	exit(1);
}

static void *make(void *arg)
{
	long t = (long)arg;
	unsigned seed = (unsigned)t;
	char path[4096];
	snprintf(path, sizeof path, "%s/t%ld", root, t);
	if (mkdir(path, 0755) != 0)
		fail(path);
	int top = open(path, O_PATH | O_DIRECTORY);
	int dir = -1;
	struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
	for (int i = 0; i < 14000; i++) {
		if (i % 100 == 0) {
			char d[32];
			snprintf(d, sizeof d, "d%d", i / 100);
			if (mkdirat(top, d, 0755) != 0)
				fail(d);
			if (dir >= 0)
				close(dir);
			dir = openat(top, d, O_PATH | O_DIRECTORY);
		}
		char name[32], part[40];
		snprintf(name, sizeof name, "f%03d", i % 100);
		snprintf(part, sizeof part, ".part-%s", name);
		size_t n = (size_t)(rand_r(&seed) % 4097);
		int fd;
		if (way == 0)
			fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
		else
			fd = openat(dir, way == 1 ? part : name,
			            O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644);
		if (fd < 0)
			fail("openat");
		if (pwrite(fd, data, n, 0) != (ssize_t)n || futimens(fd, times) != 0)
			fail("pwrite");
		if (way == 0 && linkat(fd, "", dir, name, AT_EMPTY_PATH) != 0)
			fail("linkat");
		if (way == 1 && renameat2(dir, part, dir, name, RENAME_NOREPLACE) != 0)
			fail("renameat2");
		close(fd);
	}
	return NULL;
}

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: file_ways WAY FOLDER THREADS\n");
		return 2;
	}
	way = atoi(argv[1]);
	root = argv[2];
	int threads = atoi(argv[3]);
	if (threads < 1 || threads > 64 || mkdir(root, 0755) != 0)
		fail(root);
	pthread_t id[64];
	for (long t = 0; t < threads; t++)
		if (pthread_create(&id[t], NULL, make, (void *)t) != 0)
			fail("pthread_create");
	for (int t = 0; t < threads; t++)
		pthread_join(id[t], NULL);
	return 0;
}

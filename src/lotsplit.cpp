// lotsplit: walk one tree and write the path of every entry into numbered
// lists that each stay within a maximum size, for cpio's copy-out mode.
#include "run_state.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <unistd.h>

// clang-format off
static const struct option long_options[] = {
	{"output",  required_argument, nullptr, 'o'},
	{"chunk",   required_argument, nullptr, 'c'},
	{"symlink", no_argument,       nullptr, 's'},
	{"mount",   no_argument,       nullptr, 'm'},
	{"verbose", no_argument,       nullptr, 'v'},
	{nullptr,   0,                 nullptr, 0},
};
// clang-format on

static void print_usage(const char *progname)
{
	printf("usage: %s [-o output_files] [-c chunksize_in_MB] [-m] [-d] [-v]\n", progname);
	for (const struct option *o = long_options; o->name; o++)
		printf("  --%s%s\t %s\n", o->name, o->has_arg ? "=..." : "", "");
}

// The count is read as atoi reads it ("12abc" is 12), but a count that atoi
// would turn into nonsense is refused instead of becoming a limit.
static int64_t chunk_bytes(const char *arg)
{
	errno = 0;
	long long count = strtoll(arg, nullptr, 10);
	if ((errno == ERANGE && count > 0) || count > INT64_MAX >> 20) {
		errno = ERANGE;
		fail("Incorrect chunk size");
	}
	if (count <= 0) {
		errno = EINVAL;
		fail("Incorrect chunk size");
	}
	return static_cast<int64_t>(count) << 20;
}

// A list must never take descriptor 0, 1 or 2, where text meant for standard
// output or error would land in it. Each one found closed gets /dev/null,
// opened for the other direction, so that what is written to it still fails.
static void open_standard_descriptors()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) >= 0)
			continue;
		if (errno != EBADF)
			fail("Open standard descriptor");
		// The lower ones are open, so the lowest free descriptor is fd.
		int got = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
		if (got != fd) {
			if (got >= 0)
				errno = EBADF;
			fail("Open standard descriptor");
		}
	}
}

int lotsplit_main(int argc, char *argv[])
{
	int flags = FTW_PHYS;
	bool template_too_long = false;

	open_standard_descriptors();
	// A reader of standard output that went away is a failure to report at
	// the end, once the lists are complete, not a silent death mid-walk; a
	// write past the file-size limit is a failed write like a full disk's.
	if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
		fail("signal");

	for (;;) {
		int option_index = 0;
		int c = getopt_long(argc, argv, "vsmo:c:", long_options, &option_index);
		if (c == -1)
			break;
		switch (c) {
		case 'v':
			verbose++;
			break;
		case 's':
			flags &= ~FTW_PHYS;
			break;
		case 'm':
			flags |= FTW_MOUNT;
			break;
		case 'o': {
			// A cut template would name a file the user never asked for.
			size_t len = strlen(optarg);
			template_too_long = len >= sizeof output_template;
			if (!template_too_long)
				memcpy(output_template, optarg, len + 1);
			break;
		}
		case 'c':
			MAX_CHUNK_SIZE = chunk_bytes(optarg);
			break;
		default:
			print_usage(argv[0]);
			exit(1);
		}
	}
	if (template_too_long) {
		errno = ENAMETOOLONG;
		fail("Create output file");
	}
	// The master list holds one name per line.
	if (strchr(output_template, '\n')) {
		errno = EINVAL;
		fail("Create output file");
	}

	outlist = open(output_template, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (outlist < 0)
		fail("Create output file");
	outlist_bytes = 0;
	reopen_output();
	if (nftw(optind < argc ? argv[optind] : ".", display_info, 20, flags) == -1)
		fail("nftw");
	close_list(output);
	close_list(outlist);

	if (verbose) {
		print_chunk_summary();
		print_total();
	} else {
		char digits[40];
		printf("%s\n", decimal((g_size >> 20) + 1, digits));
	}
	// A size line that never arrived is no success.
	errno = 0;
	if (fflush(stdout) == EOF || ferror(stdout)) {
		if (errno == 0)
			errno = EIO;
		fail("Write standard output");
	}
	return 0;
}

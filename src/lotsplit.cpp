// lotsplit: walk one tree and write the path of every entry into numbered
// lists that each stay within a maximum size, for cpio's copy-out mode.
#include "run_state.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <unistd.h>

int verbose = 0;
char output_template[256] = "cpio-list";
int64_t MAX_CHUNK_SIZE = 4000000000;
int64_t g_size = 0;
int64_t f_size = 0;
int chunk = 0;
int output = -1;
int outlist = -1;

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

void fail(const char *what)
{
	perror(what);
	exit(1);
}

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

int lotsplit_main(int argc, char *argv[])
{
	int flags = FTW_PHYS;
	bool template_too_long = false;

	// A reader of standard output that went away is a failure to report at
	// the end, once the lists are complete, not a silent death mid-walk.
	signal(SIGPIPE, SIG_IGN);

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

	outlist = open(output_template, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (outlist < 0)
		fail("Create output file");
	reopen_output();
	if (nftw(optind < argc ? argv[optind] : ".", display_info, 20, flags) == -1)
		fail("nftw");
	close_list(output);
	close_list(outlist);

	if (verbose) {
		print_chunk_summary();
		print_total();
	} else {
		printf("%" PRId64 "\n", (g_size >> 20) + 1);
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

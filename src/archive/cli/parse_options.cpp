// The command line, read once into the options.
#include "parse_options.h"

#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

enum long_only {
	OPT_MAX_SIZE = 256,
	OPT_COMPRESS,
	OPT_FORMAT,
	OPT_PLAN,
	OPT_ONLY,
	OPT_GATHER,
	OPT_HOSTS,
	OPT_SLURM,
	OPT_NO_WAIT,
	OPT_VERIFY,
	OPT_COMPARE,
	OPT_NO_MANIFEST,
	OPT_EXTRACT,
	OPT_OVERWRITE,
	OPT_VERSION,
	OPT_JSON,
	OPT_STAGE,
	OPT_KEEP_GOING,
	OPT_FIND,
	OPT_LIST,
	OPT_SELECT,
	OPT_MOUNT,
	OPT_MOUNT_OPTION,
};

// clang-format off
static const struct option long_options[] = {
	{"jobs",        required_argument, nullptr, 'j'},
	{"dereference", no_argument,       nullptr, 'L'},
	{"max-size",    required_argument, nullptr, OPT_MAX_SIZE},
	{"compress",    required_argument, nullptr, OPT_COMPRESS},
	{"format",      required_argument, nullptr, OPT_FORMAT},
	{"plan",        no_argument,       nullptr, OPT_PLAN},
	{"only",        required_argument, nullptr, OPT_ONLY},
	{"gather",      no_argument,       nullptr, OPT_GATHER},
	{"hosts",       required_argument, nullptr, OPT_HOSTS},
	{"slurm",       no_argument,       nullptr, OPT_SLURM},
	{"no-wait",     no_argument,       nullptr, OPT_NO_WAIT},
	{"verify",      no_argument,       nullptr, OPT_VERIFY},
	{"compare",     no_argument,       nullptr, OPT_COMPARE},
	{"no-manifest", no_argument,       nullptr, OPT_NO_MANIFEST},
	{"extract",     required_argument, nullptr, OPT_EXTRACT},
	{"overwrite",   no_argument,       nullptr, OPT_OVERWRITE},
	{"json",        no_argument,       nullptr, OPT_JSON},
	{"stage",       required_argument, nullptr, OPT_STAGE},
	{"keep-going",  no_argument,       nullptr, OPT_KEEP_GOING},
	{"find",        required_argument, nullptr, OPT_FIND},
	{"list",        no_argument,       nullptr, OPT_LIST},
	{"select",      required_argument, nullptr, OPT_SELECT},
	{"mount",       required_argument, nullptr, OPT_MOUNT},
	{"mount-option", required_argument, nullptr, OPT_MOUNT_OPTION},
	{"help",        no_argument,       nullptr, 'h'},
	{"version",     no_argument,       nullptr, OPT_VERSION},
	{nullptr,       0,                 nullptr, 0},
};
// clang-format on

static const char usage_text[] =
    "usage: lotsplit-archive [-j N] [-L] [--format=FORMAT] [--max-size=SIZE]\n"
    "                        [--compress=FILTER] [--plan] [--json] [master_list]\n"
    "       lotsplit-archive --only=LIST [-L] [--format=FORMAT] [--max-size=SIZE]\n"
    "                        [--compress=FILTER] [master_list]\n"
    "       lotsplit-archive --gather [--format=FORMAT] [--compress=FILTER] [master_list]\n"
    "       lotsplit-archive --hosts=FILE [-j N] [-L] [--format=FORMAT] [--max-size=SIZE]\n"
    "                        [--compress=FILTER] [master_list]\n"
    "       lotsplit-archive --slurm [--no-wait] [-j N] [-L] [--format=FORMAT]\n"
    "                        [--max-size=SIZE] [--compress=FILTER] [master_list]\n"
    "                        [-- SBATCH_OPTION...]\n"
    "       lotsplit-archive --verify [--compare] [--no-manifest] [--json] [master_list]\n"
    "       lotsplit-archive --extract=DIR [--overwrite] [--no-manifest] [--json]\n"
    "                        [--select=PATTERN...] [master_list]\n"
    "       lotsplit-archive --find=PATTERN... [master_list]\n"
    "       lotsplit-archive --list [--select=PATTERN...] [master_list]\n"
    "       lotsplit-archive --stage=DIR [--only=N | --plan] [master_list]\n"
    "       lotsplit-archive --mount=MOUNTPOINT [--mount-option=OPT]... [master_list]\n"
    "       (--verify and --extract also take [--keep-going] [--only=MEDIUM], and the\n"
    "       manifest in place of a master list that is not there)\n";

static const char help_text[] =
    "\n"
    "Archive every list of a lotsplit master list (default cpio-list) into\n"
    "LIST.cpio in cpio's newc format (LIST.tar with --format=pax), with its\n"
    "SHA-256 in LIST.cpio.sha256 and all of them in the manifest MASTER.sha256;\n"
    "verify such a set, or restore the tree from it. Run it where lotsplit ran:\n"
    "list names and paths are taken relative to the current directory.\n"
    "\n"
    "  -j N, --jobs=N       archive up to N lists at once (default: one per processor)\n"
    "  -L, --dereference    archive what symbolic links point to (after lotsplit -s)\n"
    "  --format=FORMAT      newc (the default: any cpio reads it) or pax (any tar\n"
    "                       reads it; files of any size, attributes, ACLs, holes,\n"
    "                       times to the nanosecond)\n"
    "  --max-size=SIZE      refuse a set with an archive larger than SIZE bytes, but\n"
    "                       cut one that holds a file larger than SIZE into pieces\n"
    "                       ARCHIVE.part001, ... of SIZE bytes; suffixes k M G T are\n"
    "                       powers of 1000, Ki Mi Gi Ti of 1024; a decimal point is\n"
    "                       taken (4.7G)\n"
    "  --compress=FILTER    zstd, xz, gzip or lz4: LIST.cpio.zst and so on\n"
    "  --plan               check and size every archive, write nothing\n"
    "  --only=LIST          archive one list: its line number in the master list\n"
    "                       (from 1) or its name\n"
    "  --gather             make the manifest from the archives' checksum files\n"
    "  --hosts=FILE         archive the lists on the ssh logins in FILE, through\n"
    "                       GNU parallel, in this folder on every host\n"
    "  --slurm              archive the lists as one Slurm job array; options for\n"
    "                       sbatch follow a --\n"
    "  --no-wait            with --slurm: submit, print the job id, and return\n"
    "  --verify             check every archive against the manifest and its list\n"
    "  --compare            with --verify: compare every entry with the tree too\n"
    "  --no-manifest        with --verify or --extract: the set has no manifest\n"
    "  --extract=DIR        restore the tree below DIR, every checksum checked first\n"
    "  --overwrite          with --extract: replace files that exist in DIR\n"
    "  --stage=DIR          lay out every medium of the set (with --only=N, medium N)\n"
    "                       in DIR/001, DIR/002, ...: its archive or piece, checksum\n"
    "                       file and index, the master list, manifest, record, README;\n"
    "                       with --plan, what they add to a medium\n"
    "  --keep-going         with --verify or --extract: name each archive missing,\n"
    "                       damaged or failing its checksum, and go on with the others\n"
    "  --only=MEDIUM        with --verify or --extract: medium MEDIUM alone, the\n"
    "                       MEDIUM-th archive or piece of the set (from 1)\n"
    "  --select=PATTERN     with --extract or --list: only the paths that match (a\n"
    "                       folder with everything below it), each archive opened\n"
    "                       only if it holds one; repeatable\n"
    "  --find=PATTERN       print ARCHIVE: PATH for every path that matches;\n"
    "                       repeatable\n"
    "  --list               print every entry as tar -tv does, archive by archive\n"
    "  --json               the result as one JSON document on standard output, for\n"
    "                       a set's writing, --plan, --verify or --extract\n"
    "  --mount=MOUNTPOINT   the set as one read-only file system (FUSE), served\n"
    "                       through the indexes, until it is unmounted\n"
    "  --mount-option=OPT   with --mount: a FUSE option (allow_other, ...)\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status: 0 when everything asked for was done, 1 otherwise.\n";

static bool bad_usage(int &status, const char *fmt, const char *what)
{
	if (fmt) {
		fprintf(stderr, "lotsplit-archive: ");
		fprintf(stderr, fmt, shown(what).c_str());
		fprintf(stderr, "\n");
	}
	fputs(usage_text, stderr);
	fputs("Try 'lotsplit-archive --help' for more information.\n", stderr);
	status = 1;
	return false;
}

// A byte count with an optional unit. Media are sold in powers of 1000, so
// k, M, G and T (with or without a B) are those; Ki, Mi, Gi and Ti (with or
// without a B) are powers of 1024. The number may have a decimal point
// (4.7G, 1.5Gi), as long as it comes to whole bytes.
static bool parse_size(const char *arg, int64_t &bytes)
{
	if (*arg < '0' || *arg > '9')
		return false;
	// The digits as one whole number, and how many of them follow the point.
	__extension__ typedef unsigned __int128 wide;
	const wide too_many = static_cast<wide>(1) << 80;
	wide digits = 0;
	unsigned decimals = 0;
	bool point = false;
	const char *end = arg;
	for (; (*end >= '0' && *end <= '9') || (*end == '.' && !point); end++) {
		if (*end == '.') {
			point = true;
			continue;
		}
		digits = digits * 10 + static_cast<unsigned>(*end - '0');
		if (point)
			decimals++;
		if (digits >= too_many || decimals > 18)
			return false;
	}
	if (point && (decimals == 0 || end[-1] == '.'))
		return false;
	struct unit {
		const char *name;
		unsigned long long factor;
	};
	static const unit units[] = {
	    {"", 1},
	    {"B", 1},
	    {"k", 1000ULL},
	    {"kB", 1000ULL},
	    {"K", 1000ULL},
	    {"KB", 1000ULL},
	    {"M", 1000000ULL},
	    {"MB", 1000000ULL},
	    {"G", 1000000000ULL},
	    {"GB", 1000000000ULL},
	    {"T", 1000000000000ULL},
	    {"TB", 1000000000000ULL},
	    {"Ki", 1ULL << 10},
	    {"KiB", 1ULL << 10},
	    {"Mi", 1ULL << 20},
	    {"MiB", 1ULL << 20},
	    {"Gi", 1ULL << 30},
	    {"GiB", 1ULL << 30},
	    {"Ti", 1ULL << 40},
	    {"TiB", 1ULL << 40},
	};
	wide scale = 1;
	for (unsigned i = 0; i < decimals; i++)
		scale *= 10;
	for (const unit &u : units) {
		if (strcmp(end, u.name) != 0)
			continue;
		wide n = digits * u.factor;
		if (n % scale != 0)
			return false;
		n /= scale;
		if (n == 0 || n > static_cast<wide>(INT64_MAX))
			return false;
		bytes = static_cast<int64_t>(n);
		return true;
	}
	return false;
}

bool parse_options(int argc, char *argv[], options &o, int &status)
{
	int modes = 0;
	bool only_given = false;

	// Everything after the first "--" is operands: the master list, or with
	// --slurm the options for sbatch.
	int split = argc;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--") == 0) {
			split = i;
			break;
		}
	}
	opterr = 0;
	for (;;) {
		int c = getopt_long(split, argv, ":j:Lh", long_options, nullptr);
		if (c == -1)
			break;
		switch (c) {
		case 'j': {
			char *end;
			errno = 0;
			unsigned long n = strtoul(optarg, &end, 10);
			if (*optarg < '0' || *optarg > '9' || *end || n == 0 || errno == ERANGE)
				return bad_usage(status, "-j takes a count of 1 or more, not '%s'",
				                 optarg);
			o.jobs = n > 100000 ? 100000 : static_cast<unsigned>(n);
			break;
		}
		case 'L':
			o.dereference = true;
			break;
		case OPT_MAX_SIZE:
			if (!parse_size(optarg, o.max_size))
				return bad_usage(
				    status,
				    "--max-size takes a size such as 4.7G, 4700M or 25GB, not "
				    "'%s'",
				    optarg);
			break;
		case OPT_COMPRESS:
			if (!filter_by_word(optarg, o.compress))
				return bad_usage(status,
				                 "--compress takes zstd, xz, gzip or lz4, not '%s'",
				                 optarg);
			break;
		case OPT_FORMAT:
			if (!format_by_word(optarg, o.format))
				return bad_usage(status, "--format takes newc or pax, not '%s'",
				                 optarg);
			o.format_given = true;
			break;
		case OPT_PLAN:
			o.run = MODE_PLAN;
			modes++;
			break;
		case OPT_ONLY:
			// A medium with --verify and --extract, else a list to write.
			o.only = optarg;
			only_given = true;
			break;
		case OPT_GATHER:
			o.run = MODE_GATHER;
			modes++;
			break;
		case OPT_HOSTS:
			o.run = MODE_HOSTS;
			o.hosts_file = optarg;
			modes++;
			break;
		case OPT_SLURM:
			o.run = MODE_SLURM;
			modes++;
			break;
		case OPT_NO_WAIT:
			o.no_wait = true;
			break;
		case OPT_VERIFY:
			o.run = MODE_VERIFY;
			modes++;
			break;
		case OPT_COMPARE:
			o.compare = true;
			break;
		case OPT_NO_MANIFEST:
			o.no_manifest = true;
			break;
		case OPT_EXTRACT:
			o.run = MODE_EXTRACT;
			o.extract_dir = optarg;
			modes++;
			break;
		case OPT_OVERWRITE:
			o.overwrite = true;
			break;
		case OPT_JSON:
			o.json = true;
			break;
		case OPT_STAGE:
			// A mode of its own that --only narrows to one medium.
			if (!*optarg)
				return bad_usage(status, "%s", "--stage needs a folder");
			o.stage_dir = optarg;
			break;
		case OPT_KEEP_GOING:
			o.keep_going = true;
			break;
		// One file back: patterns as tar --wildcards takes them (patterns.h).
		case OPT_FIND:
			modes += o.run != MODE_FIND;
			o.run = MODE_FIND;
			o.find.push_back(optarg);
			break;
		case OPT_LIST:
			o.run = MODE_LIST;
			modes++;
			break;
		case OPT_SELECT:
			o.select.push_back(optarg);
			break;
		case OPT_MOUNT:
			o.run = MODE_MOUNT;
			o.mount_point = optarg;
			modes++;
			break;
		case OPT_MOUNT_OPTION:
			o.mount_options.push_back(optarg);
			break;
		case 'h':
			fputs(usage_text, stdout);
			fputs(help_text, stdout);
			status = fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
			return false;
		case OPT_VERSION:
			puts("lotsplit-archive " LOTSPLIT_VERSION);
			status = fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
			return false;
		case ':':
			return bad_usage(status, "%s needs a value", argv[optind - 1]);
		default:
			return bad_usage(status, "unknown option '%s'", argv[optind - 1]);
		}
	}
	// --only=N narrows --stage to one medium; --plan --stage sizes the media.
	if (!o.stage_dir.empty() &&
	    (modes > (o.run == MODE_PLAN ? 1 : 0) || (only_given && o.run == MODE_PLAN)))
		return bad_usage(status, "%s", "--stage goes with --only=N or --plan alone");
	if (!o.stage_dir.empty() && o.run != MODE_PLAN)
		o.run = MODE_STAGE;
	if (only_given && o.run != MODE_VERIFY && o.run != MODE_EXTRACT && o.run != MODE_STAGE) {
		o.run = MODE_ONLY;
		modes++;
	}
	if (modes > 1)
		return bad_usage(status, "%s",
		                 "give one of --plan, --only, --gather, --hosts, --slurm, "
		                 "--verify, --extract, --find, --list and --mount at most");
	if (!o.select.empty() && o.run != MODE_EXTRACT && o.run != MODE_LIST)
		return bad_usage(status, "%s", "--select goes with --extract or --list");
	if (!o.select.empty() && o.json)
		return bad_usage(status, "%s", "--select goes without --json");
	if (o.compare && o.run != MODE_VERIFY)
		return bad_usage(status, "%s", "--compare goes with --verify");
	if (o.no_manifest && o.run != MODE_VERIFY && o.run != MODE_EXTRACT)
		return bad_usage(status, "%s", "--no-manifest goes with --verify or --extract");
	if (o.keep_going && o.run != MODE_VERIFY && o.run != MODE_EXTRACT)
		return bad_usage(status, "%s", "--keep-going goes with --verify or --extract");
	if (o.overwrite && o.run != MODE_EXTRACT)
		return bad_usage(status, "%s", "--overwrite goes with --extract");
	if (o.json && o.run != MODE_WRITE && o.run != MODE_PLAN && o.run != MODE_VERIFY &&
	    o.run != MODE_EXTRACT)
		return bad_usage(status, "%s",
		                 "--json goes with the writing of a set, --plan, --verify or "
		                 "--extract");
	if (!o.mount_options.empty() && o.run != MODE_MOUNT)
		return bad_usage(status, "%s", "--mount-option goes with --mount");
	if (o.no_wait && o.run != MODE_SLURM)
		return bad_usage(status, "%s", "--no-wait goes with --slurm");

	std::vector<const char *> operands(argv + optind, argv + split);
	if (split < argc) {
		if (o.run == MODE_SLURM)
			o.sbatch_args.assign(argv + split + 1, argv + argc);
		else
			operands.insert(operands.end(), argv + split + 1, argv + argc);
	}
	if (operands.size() > 1)
		return bad_usage(status, "one master list at most, not also '%s'", operands[1]);
	if (!operands.empty())
		o.master = operands[0];
	if (o.master.empty())
		return bad_usage(status, "%s", "the master list's name is empty");

	return true;
}

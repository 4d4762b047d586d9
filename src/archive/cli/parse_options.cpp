// The command line, read once into the options.
#include "parse_options.h"

#include "option_table.h"
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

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

// getopt_long's table, from the option table: its rows that have a name.
static std::vector<struct option> long_options()
{
	std::vector<struct option> table;
	for (size_t i = 0; i < option_row_count; i++) {
		const option_row &r = option_rows[i];
		if (r.name)
			table.push_back({r.name,
			                 r.value == VALUE_NONE           ? no_argument
			                 : r.value == VALUE_MAYBE_FOLDER ? optional_argument
			                                                 : required_argument,
			                 nullptr, r.id});
	}
	table.push_back({nullptr, 0, nullptr, 0});
	return table;
}

// getopt_long's short options: each short name, with a colon where it takes
// a value; a leading colon so that a missing value is told apart.
static std::string short_options()
{
	std::string s = ":";
	for (size_t i = 0; i < option_row_count; i++) {
		const option_row &r = option_rows[i];
		if (r.short_name) {
			s += static_cast<char>(r.short_name);
			if (r.value != VALUE_NONE)
				s += ':';
		}
	}
	return s;
}

static const option_row *row_of(int id)
{
	for (size_t i = 0; i < option_row_count; i++)
		if (option_rows[i].name && option_rows[i].id == id)
			return &option_rows[i];
	return nullptr;
}

static void print_help()
{
	fputs(usage_text, stdout);
	fputs(help_head, stdout);
	for (size_t i = 0; i < option_row_count; i++)
		fputs(option_rows[i].help, stdout);
	fputs(help_tail, stdout);
}

// Every option given that its row says does not go with the mode.
static bool modes_take(const std::vector<const option_row *> &given, const options &o, int &status)
{
	for (const option_row *r : given) {
		if (!r->goes_with || (r->modes & mode_bit(o.run)))
			continue;
		std::string what = std::string("--") + r->name + " goes with " + r->goes_with;
		return bad_usage(status, "%s", what.c_str());
	}
	return true;
}

// What the parse has seen so far, beyond the options themselves.
struct parse_state {
	int modes = 0; // the options that each name a mode
	bool only_given = false;
	std::vector<const option_row *> given;
};

// An option whose value must be read: a count, a size, a filter, a format,
// the staging folder.
static bool take_value(int c, options &o, int &status)
{
	switch (c) {
	case 'j': {
		char *end;
		errno = 0;
		unsigned long n = strtoul(optarg, &end, 10);
		if (*optarg < '0' || *optarg > '9' || *end || n == 0 || errno == ERANGE)
			return bad_usage(status, "-j takes a count of 1 or more, not '%s'", optarg);
		o.jobs = n > 100000 ? 100000 : static_cast<unsigned>(n);
		break;
	}
	case OPT_MAX_SIZE:
		if (!parse_size(optarg, o.max_size))
			return bad_usage(status,
			                 "--max-size takes a size such as 4.7G, 4700M or 25GB, not "
			                 "'%s'",
			                 optarg);
		break;
	case OPT_COMPRESS:
		// "none" says no filter, over the set's record.
		if (strcmp(optarg, "none") == 0)
			o.compress = FILTER_NONE;
		else if (!filter_by_word(optarg, o.compress))
			return bad_usage(status,
			                 "--compress takes zstd, xz, gzip, lz4 or none, not '%s'",
			                 optarg);
		o.compress_given = true;
		break;
	case OPT_FORMAT:
		if (!format_by_word(optarg, o.format))
			return bad_usage(status, "--format takes newc or pax, not '%s'", optarg);
		o.format_given = true;
		break;
	case OPT_PARITY: {
		char *end;
		errno = 0;
		unsigned long n = strtoul(optarg, &end, 10);
		if (*optarg < '0' || *optarg > '9' || *end || n < 1 || n > 254 || errno == ERANGE)
			return bad_usage(status, "--parity takes a count from 1 to 254, not '%s'",
			                 optarg);
		o.parity = static_cast<unsigned>(n);
		break;
	}
	case OPT_STAGE:
		// A mode of its own that --only narrows to one medium.
		if (!*optarg)
			return bad_usage(status, "%s", "--stage needs a folder");
		o.stage_dir = optarg;
		break;
	}
	return true;
}

// Takes option c (getopt_long's return, `word` the word it came in) into o;
// false when the run ends here, with the status in `status`.
static bool take_option(int c, const char *word, options &o, parse_state &p, int &status)
{
	switch (c) {
	case 'j':
	case OPT_MAX_SIZE:
	case OPT_COMPRESS:
	case OPT_FORMAT:
	case OPT_STAGE:
	case OPT_PARITY:
		return take_value(c, o, status);
	case OPT_REPAIR:
		if (optarg && !*optarg)
			return bad_usage(status, "%s", "--repair= needs a folder");
		o.run = MODE_REPAIR;
		o.repair_dir = optarg ? optarg : "";
		p.modes++;
		break;
	case 'L':
		o.dereference = true;
		break;
	case OPT_PLAN:
		o.run = MODE_PLAN;
		p.modes++;
		break;
	case OPT_ONLY:
		// A medium with --verify and --extract, else a list to write.
		o.only = optarg;
		p.only_given = true;
		break;
	case OPT_GATHER:
		o.run = MODE_GATHER;
		p.modes++;
		break;
	case OPT_HOSTS:
		o.run = MODE_HOSTS;
		o.hosts_file = optarg;
		p.modes++;
		break;
	case OPT_SLURM:
		o.run = MODE_SLURM;
		p.modes++;
		break;
	case OPT_NO_WAIT:
		o.no_wait = true;
		break;
	case OPT_VERIFY:
		o.run = MODE_VERIFY;
		p.modes++;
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
		p.modes++;
		break;
	case OPT_OVERWRITE:
		o.overwrite = true;
		break;
	case OPT_JSON:
		o.json = true;
		break;
	case OPT_KEEP_GOING:
		o.keep_going = true;
		break;
	// One file back: patterns as tar --wildcards takes them (patterns.h).
	case OPT_FIND:
		p.modes += o.run != MODE_FIND;
		o.run = MODE_FIND;
		o.find.push_back(optarg);
		break;
	case OPT_LIST:
		o.run = MODE_LIST;
		p.modes++;
		break;
	case OPT_SELECT:
		o.select.push_back(optarg);
		break;
	case OPT_MOUNT:
		o.run = MODE_MOUNT;
		o.mount_point = optarg;
		p.modes++;
		break;
	case OPT_MOUNT_OPTION:
		o.mount_options.push_back(optarg);
		break;
	case 'h':
		print_help();
		status = fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
		return false;
	case OPT_VERSION:
		puts("lotsplit-archive " LOTSPLIT_VERSION);
		status = fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
		return false;
	case ':':
		return bad_usage(status, "%s needs a value", word);
	default:
		return bad_usage(status, "unknown option '%s'", word);
	}
	return true;
}

// The mode the options name, and every option checked against it; false
// (said, with the usage) when they do not go together.
static bool settle_mode(options &o, parse_state &p, int &status)
{
	// --only=N narrows --stage to one medium; --plan --stage sizes the media.
	if (!o.stage_dir.empty() &&
	    (p.modes > (o.run == MODE_PLAN ? 1 : 0) || (p.only_given && o.run == MODE_PLAN)))
		return bad_usage(status, "%s", "--stage goes with --only=N or --plan alone");
	if (!o.stage_dir.empty() && o.run != MODE_PLAN)
		o.run = MODE_STAGE;
	if (p.only_given && o.run != MODE_VERIFY && o.run != MODE_EXTRACT && o.run != MODE_STAGE) {
		o.run = MODE_ONLY;
		p.modes++;
	}
	if (p.modes > 1)
		return bad_usage(
		    status, "%s",
		    "give one of --plan, --only, --gather, --hosts, --slurm, "
		    "--verify, --extract, --find, --list, --mount and --repair at most");
	if (!modes_take(p.given, o, status))
		return false;
	if (!o.select.empty() && o.json)
		return bad_usage(status, "%s", "--select goes without --json");
	return true;
}

// The operands: the master list, or with --slurm after a "--", the options
// for sbatch.
static bool take_operands(int argc, char *argv[], int split, options &o, int &status)
{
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

bool parse_options(int argc, char *argv[], options &o, int &status)
{
	parse_state p;
	const std::vector<struct option> table = long_options();
	const std::string shorts = short_options();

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
		int c = getopt_long(split, argv, shorts.c_str(), table.data(), nullptr);
		if (c == -1)
			break;
		if (const option_row *r = row_of(c))
			p.given.push_back(r);
		if (!take_option(c, argv[optind - 1], o, p, status))
			return false;
	}
	return settle_mode(o, p, status) && take_operands(argc, argv, split, o, status);
}

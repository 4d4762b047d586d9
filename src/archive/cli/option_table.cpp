// The companion's options, in the order --help lists them.
#include "option_table.h"

#include <iterator>

namespace
{
// A row's mask is tested by modes_take() only when its goes_with is not null, and against the mode
// settle_mode() has settled on. The mask decides; goes_with is only what the error says, so the
// two must be changed together. With --verify, --keep-going passes; with --list it finds no common
// bit and the run ends with "--keep-going goes with --verify or --extract". A mode added here also
// reaches --json through JSON_MODES.
constexpr unsigned EXTRACT_OR_VERIFY = mode_bit(MODE_VERIFY) | mode_bit(MODE_EXTRACT);
// MODE_GATHER and MODE_STAGE are left out since the rows differ on them: --parity adds the first,
// --max-size the second. So --gather --parity=2 is taken and --gather --max-size=4.7G refused.
// MODE_ONLY must be here because settle_mode() turns --only=3, given without --verify, --extract
// or --stage, into that mode before the masks are tested. With --plan --stage=DIR the mode stays
// MODE_PLAN, so there it is the plan bit that lets --max-size through.
constexpr unsigned WRITING_MODES = mode_bit(MODE_WRITE) | mode_bit(MODE_PLAN) |
                                   mode_bit(MODE_ONLY) | mode_bit(MODE_HOSTS) |
                                   mode_bit(MODE_SLURM);
// Narrower than WRITING_MODES: --json is refused with --only, --hosts and --slurm. The test is on
// the settled mode, not on the options as typed. --json --only=3 has become MODE_ONLY by then and
// fails, while --json --verify --only=3 is still MODE_VERIFY and passes. --plan --stage=DIR --json
// passes too, as MODE_PLAN. The mask cannot express that --select and --json exclude each other;
// settle_mode() checks that pair itself, after the masks.
constexpr unsigned JSON_MODES = mode_bit(MODE_WRITE) | mode_bit(MODE_PLAN) | EXTRACT_OR_VERIFY;
} // namespace

// clang-format off
const option_row option_rows[] = {
	{"jobs", 'j', 'j', VALUE_FREE, nullptr, EVERY_MODE, nullptr,
	 "  -j N, --jobs=N       archive up to N lists at once (default: one per processor)\n"},
	{"dereference", 'L', 'L', VALUE_NONE, nullptr, EVERY_MODE, nullptr,
	 "  -L, --dereference    archive what symbolic links point to (after lotsplit -s)\n"},
	{"format", 0, OPT_FORMAT, VALUE_WORDS, "newc pax", EVERY_MODE, nullptr,
	 "  --format=FORMAT      newc (the default: any cpio reads it) or pax (any tar\n"
	 "                       reads it; files of any size, attributes, ACLs, holes,\n"
	 "                       times to the nanosecond)\n"},
	{"max-size", 0, OPT_MAX_SIZE, VALUE_FREE, nullptr, WRITING_MODES | mode_bit(MODE_STAGE),
	 "the writing of a set, --plan or --stage",
	 "  --max-size=SIZE      refuse a set with an archive larger than SIZE bytes, but\n"
	 "                       cut one that holds a file larger than SIZE into pieces\n"
	 "                       ARCHIVE.part001, ... of SIZE bytes; suffixes k M G T are\n"
	 "                       powers of 1000, Ki Mi Gi Ti of 1024; a decimal point is\n"
	 "                       taken (4.7G); with --stage, refuse a medium that would\n"
	 "                       hold more than SIZE bytes, all its files counted, and\n"
	 "                       name the --max-size to write the set with\n"},
	{"compress", 0, OPT_COMPRESS, VALUE_WORDS, "zstd xz gzip lz4 none", EVERY_MODE, nullptr,
	 "  --compress=FILTER    zstd, xz, gzip or lz4: LIST.cpio.zst and so on; none for\n"
	 "                       no filter, whatever the set's record says\n"},
	{"parity", 0, OPT_PARITY, VALUE_FREE, nullptr, WRITING_MODES | mode_bit(MODE_GATHER),
	 "the writing of a set, --only, --gather, --hosts, --slurm or --plan",
	 "  --parity=M           after the set's media, M parity media per group of at\n"
	 "                       most 255-M media, from which any M lost or damaged\n"
	 "                       media of the group are rebuilt; on a set already\n"
	 "                       written, the parity alone\n"},
	{"plan", 0, OPT_PLAN, VALUE_NONE, nullptr, EVERY_MODE, nullptr,
	 "  --plan               check and size every archive, write nothing\n"},
	{"only", 0, OPT_ONLY, VALUE_FREE, nullptr, EVERY_MODE, nullptr,
	 "  --only=LIST          archive one list: its line number in the master list\n"
	 "                       (from 1) or its name\n"},
	{"gather", 0, OPT_GATHER, VALUE_NONE, nullptr, EVERY_MODE, nullptr,
	 "  --gather             make the manifest from the archives' checksum files\n"},
	{"hosts", 0, OPT_HOSTS, VALUE_FILE, nullptr, EVERY_MODE, nullptr,
	 "  --hosts=FILE         archive the lists on the ssh logins in FILE, through\n"
	 "                       GNU parallel, in this folder on every host\n"},
	{"slurm", 0, OPT_SLURM, VALUE_NONE, nullptr, EVERY_MODE, nullptr,
	 "  --slurm              archive the lists as one Slurm job array; options for\n"
	 "                       sbatch follow a --\n"},
	{"no-wait", 0, OPT_NO_WAIT, VALUE_NONE, nullptr, mode_bit(MODE_SLURM), "--slurm",
	 "  --no-wait            with --slurm: submit, print the job id, and return\n"},
	{"verify", 0, OPT_VERIFY, VALUE_NONE, nullptr, EVERY_MODE, nullptr,
	 "  --verify             check every archive against the manifest and its list\n"},
	{"compare", 0, OPT_COMPARE, VALUE_NONE, nullptr, mode_bit(MODE_VERIFY), "--verify",
	 "  --compare            with --verify: compare every entry with the tree too\n"},
	{"no-manifest", 0, OPT_NO_MANIFEST, VALUE_NONE, nullptr, EXTRACT_OR_VERIFY,
	 "--verify or --extract",
	 "  --no-manifest        with --verify or --extract: the set has no manifest\n"},
	{"extract", 0, OPT_EXTRACT, VALUE_FOLDER, nullptr, EVERY_MODE, nullptr,
	 "  --extract=DIR        restore the tree below DIR, every checksum checked first\n"},
	{"overwrite", 0, OPT_OVERWRITE, VALUE_NONE, nullptr, mode_bit(MODE_EXTRACT), "--extract",
	 "  --overwrite          with --extract: replace files that exist in DIR\n"},
	{"repair", 0, OPT_REPAIR, VALUE_MAYBE_FOLDER, nullptr, EVERY_MODE, nullptr,
	 "  --repair[=DIR]       rebuild every lost or damaged medium of a set with parity\n"
	 "                       media in place, or into DIR (for a set on a disc)\n"},
	{"stage", 0, OPT_STAGE, VALUE_FOLDER, nullptr, EVERY_MODE, nullptr,
	 "  --stage=DIR          lay out every medium of the set (with --only=N, medium N)\n"
	 "                       in DIR/001, DIR/002, ...: its archive or piece, checksum\n"
	 "                       file and index, the master list, manifest, record, README;\n"
	 "                       with --plan, what they add to a medium; with\n"
	 "                       --max-size, only if every medium fits\n"},
	{"keep-going", 0, OPT_KEEP_GOING, VALUE_NONE, nullptr, EXTRACT_OR_VERIFY,
	 "--verify or --extract",
	 "  --keep-going         with --verify or --extract: name each archive missing,\n"
	 "                       damaged or failing its checksum, and go on with the others\n"},
	{nullptr, 0, 0, VALUE_NONE, nullptr, EVERY_MODE, nullptr,
	 "  --only=MEDIUM        with --verify or --extract: medium MEDIUM alone, the\n"
	 "                       MEDIUM-th archive or piece of the set (from 1)\n"},
	{"select", 0, OPT_SELECT, VALUE_FREE, nullptr,
	 mode_bit(MODE_EXTRACT) | mode_bit(MODE_LIST), "--extract or --list",
	 "  --select=PATTERN     with --extract or --list: only the paths that match (a\n"
	 "                       folder with everything below it), each archive opened\n"
	 "                       only if it holds one; repeatable\n"},
	{"find", 0, OPT_FIND, VALUE_FREE, nullptr, EVERY_MODE, nullptr,
	 "  --find=PATTERN       print ARCHIVE: PATH for every path that matches;\n"
	 "                       repeatable\n"},
	{"list", 0, OPT_LIST, VALUE_NONE, nullptr, EVERY_MODE, nullptr,
	 "  --list               print every entry as tar -tv does, archive by archive\n"},
	{"json", 0, OPT_JSON, VALUE_NONE, nullptr, JSON_MODES,
	 "the writing of a set, --plan, --verify or --extract",
	 "  --json               the result as one JSON document on standard output, for\n"
	 "                       a set's writing, --plan, --verify or --extract\n"},
	{"mount", 0, OPT_MOUNT, VALUE_FOLDER, nullptr, EVERY_MODE, nullptr,
	 "  --mount=MOUNTPOINT   the set as one read-only file system (FUSE), served\n"
	 "                       through the indexes, until it is unmounted\n"},
	{"mount-option", 0, OPT_MOUNT_OPTION, VALUE_FREE, nullptr, mode_bit(MODE_MOUNT), "--mount",
	 "  --mount-option=OPT   with --mount: a FUSE option (allow_other, ...)\n"},
	{"help", 'h', 'h', VALUE_NONE, nullptr, EVERY_MODE, nullptr,
	 "  -h, --help           show this help and exit\n"},
	{"version", 0, OPT_VERSION, VALUE_NONE, nullptr, EVERY_MODE, nullptr,
	 "      --version        show the version and exit\n"},
};
// clang-format on
const size_t option_row_count = std::size(option_rows);

// Printed in two places: bad_usage() writes it to standard error after the message, and
// print_help() starts --help with it on standard output. It is written out by hand, not built from
// option_rows, so an option added, renamed or given to another mode has to be changed here as well
// for the synopsis to agree with its row. It must end in a newline, as bad_usage() prints its
// "Try" line straight after it. The extern declaration in option_table.h gives this const array
// its external linkage.
const char usage_text[] =
    "usage: lotsplit-archive [-j N] [-L] [--format=FORMAT] [--max-size=SIZE]\n"
    "                        [--compress=FILTER] [--parity=M] [--plan] [--json]\n"
    "                        [master_list]\n"
    "       lotsplit-archive --only=LIST [-L] [--format=FORMAT] [--max-size=SIZE]\n"
    "                        [--compress=FILTER] [--parity=M] [master_list]\n"
    "       lotsplit-archive --gather [--format=FORMAT] [--compress=FILTER] [--parity=M]\n"
    "                        [master_list]\n"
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
    "       lotsplit-archive --repair[=DIR] [master_list]\n"
    "       lotsplit-archive --stage=DIR [--only=N | --plan] [--max-size=SIZE]\n"
    "                        [master_list]\n"
    "       lotsplit-archive --mount=MOUNTPOINT [--mount-option=OPT]... [master_list]\n"
    "       (--verify and --extract also take [--keep-going] [--only=MEDIUM], and the\n"
    "       manifest in place of a master list that is not there)\n";

// Printed by --help alone, between usage_text and the rows' own lines; a usage error does not show
// it. The first newline sets it off from the synopsis and the last one leaves a blank line before
// the first option. The default names follow from the text: the master list cpio-list has the
// manifest cpio-list.sha256. A filter adds its suffix to the archive's name, which the --compress
// row explains, so this text names the plain archive only.
const char help_head[] =
    "\n"
    "Archive every list of a lotsplit master list (default cpio-list) into\n"
    "LIST.cpio in cpio's newc format (LIST.tar with --format=pax), with its\n"
    "SHA-256 in LIST.cpio.sha256 and all of them in the manifest MASTER.sha256;\n"
    "verify such a set, or restore the tree from it. Run it where lotsplit ran:\n"
    "list names and paths are taken relative to the current directory.\n"
    "\n";

// Starts with a newline because the last row's help ends its own line, so this makes the blank
// line between them. The promise binds each mode's function: what it returns goes through
// lotsplit_archive_main() to main() as the exit status. A wrong command line gives 1 as well, by
// way of bad_usage(). Even --help and --version give 1 when standard output cannot be flushed.
const char help_tail[] = "\n"
                         "Exit status: 0 when everything asked for was done, 1 otherwise.\n";

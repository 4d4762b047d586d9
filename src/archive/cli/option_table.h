// The companion's options as one table: for each, its names, its value,
// the modes that take it and its lines of --help. The parser, --help, the
// "goes with" errors and the bash completion (made from it at build time)
// all read it, so an option is added in one place.
#ifndef LOTSPLIT_ARCHIVE_OPTION_TABLE_H
#define LOTSPLIT_ARCHIVE_OPTION_TABLE_H

#include "options.h"

#include <cstddef>

// What getopt_long returns for an option without a short name.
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
	OPT_PARITY,
	OPT_REPAIR,
};

// What an option's value is, for the completion.
enum option_value {
	VALUE_NONE,         // it takes none
	VALUE_FREE,         // any text: nothing to complete
	VALUE_WORDS,        // one of `words`
	VALUE_FOLDER,       // a folder
	VALUE_FILE,         // a file
	VALUE_MAYBE_FOLDER, // a folder after =, or none
};

// The modes as bits, for the modes an option goes with.
constexpr unsigned mode_bit(mode m)
{
	return 1u << m;
}
constexpr unsigned EVERY_MODE = ~0u;

struct option_row {
	const char *name; // the long name; null for a second help entry of the row before
	int short_name;   // 'j', or 0
	int id;           // what getopt_long returns for it
	option_value value;
	const char *words; // VALUE_WORDS: the words, separated by spaces
	unsigned modes;    // the modes that take it
	// The modes as the error names them ("--verify or --extract"); null
	// when every mode takes it, or where the parser checks it itself.
	const char *goes_with;
	const char *help; // its lines of --help, each ending in a newline
};

extern const option_row option_rows[];
extern const size_t option_row_count;

// The usage lines and the text of --help around the options' lines.
extern const char usage_text[];
extern const char help_head[];
extern const char help_tail[];

#endif

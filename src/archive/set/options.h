// The options of one run: filled once by the command line, then only read,
// by every mode and every worker thread.
#ifndef LOTSPLIT_ARCHIVE_OPTIONS_H
#define LOTSPLIT_ARCHIVE_OPTIONS_H

#include "filters.h"
#include "format.h"
#include "set_form.h"

#include <cstdint>
#include <string>
#include <vector>

enum mode {
	MODE_WRITE,   // archive every list of the set (the default)
	MODE_PLAN,    // --plan: check and size every list, write nothing
	MODE_ONLY,    // --only: archive one list of the set
	MODE_GATHER,  // --gather: make the manifest from the archives' checksums
	MODE_HOSTS,   // --hosts: the one-list mode on ssh hosts through GNU parallel
	MODE_SLURM,   // --slurm: the one-list mode as a Slurm job array
	MODE_VERIFY,  // --verify: checksums and entries of every archive
	MODE_EXTRACT, // --extract: the tree again, below a folder
	MODE_STAGE,   // --stage: every medium of the set in a folder of its own
	MODE_FIND,    // --find: the archive of every path that matches
	MODE_LIST,    // --list: every entry, as tar -tv shows it
	MODE_MOUNT,   // --mount: the set as one read-only file system
	MODE_REPAIR,  // --repair: the lost media rebuilt from the parity media
};

struct options {
	mode run = MODE_WRITE;
	std::string master = "cpio-list";
	unsigned jobs = 0;        // 0: one per processor
	bool dereference = false; // -L: archive what symbolic links point to
	int64_t max_size = -1;    // --max-size in bytes; -1 when not given
	format_kind format = FORMAT_NEWC;
	bool format_given = false; // --format: else a set's own record says
	// --compress (none too): else a set's own record says
	bool compress_given = false;
	filter compress = FILTER_NONE;
	std::string only;         // --only: a line number of the master list, or a list's name;
	                          // with --verify and --extract, a medium's number
	bool keep_going = false;  // --keep-going, with --verify and --extract
	std::string hosts_file;   // --hosts
	std::string extract_dir;  // --extract
	std::string stage_dir;    // --stage; with --only, only names medium N
	bool compare = false;     // --compare, with --verify
	bool no_manifest = false; // --no-manifest, with --verify and --extract
	bool overwrite = false;   // --overwrite, with --extract
	bool no_wait = false;     // --no-wait, with --slurm
	std::string mount_point;  // --mount
	unsigned parity = 0;      // --parity: parity media per group; 0 for none
	std::string repair_dir;   // --repair=DIR; "" to repair in place
	std::vector<std::string> mount_options; // --mount-option, for FUSE
	bool json = false;                    // --json: one document on standard output, not lines
	std::vector<std::string> sbatch_args; // after "--", with --slurm
	std::vector<std::string> find;        // --find patterns
	std::vector<std::string> select;      // --select patterns, with --extract or --list
};

// The options every one-list run of an engine gets, so that each archive is
// the one a local run would make.
std::vector<std::string> one_list_words(const options &o, const set_form &form);

// The processors online, at least 1.
unsigned processor_count();
// -j N, or one job per processor.
unsigned job_count(const options &o);

#endif

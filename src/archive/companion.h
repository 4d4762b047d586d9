// lotsplit-archive: the options of one run, the names of a set's files, and
// the modes, each in a unit of its own. The options are filled once by the
// command line and then only read, by every mode and every worker thread.
#ifndef LOTSPLIT_ARCHIVE_COMPANION_H
#define LOTSPLIT_ARCHIVE_COMPANION_H

#include "fd.h"
#include "report.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

struct archive;
struct archive_entry;

enum mode {
	MODE_WRITE,   // archive every list of the set (the default)
	MODE_PLAN,    // --plan: check and size every list, write nothing
	MODE_ONLY,    // --only: archive one list of the set
	MODE_GATHER,  // --gather: make the manifest from the archives' checksums
	MODE_HOSTS,   // --hosts: the one-list mode on ssh hosts through GNU parallel
	MODE_SLURM,   // --slurm: the one-list mode as a Slurm job array
	MODE_VERIFY,  // --verify: checksums and entries of every archive
	MODE_EXTRACT, // --extract: the tree again, below a folder
};

enum filter {
	FILTER_NONE,
	FILTER_ZSTD,
	FILTER_XZ,
	FILTER_GZIP,
	FILTER_LZ4,
};

struct options {
	mode run = MODE_WRITE;
	std::string master = "cpio-list";
	unsigned jobs = 0;        // 0: one per processor
	bool dereference = false; // -L: archive what symbolic links point to
	int64_t max_size = -1;    // --max-size in bytes; -1 when not given
	filter compress = FILTER_NONE;
	std::string only;         // --only: a line number of the master list, or a list's name
	std::string hosts_file;   // --hosts
	std::string extract_dir;  // --extract
	bool compare = false;     // --compare, with --verify
	bool no_manifest = false; // --no-manifest, with --verify and --extract
	bool overwrite = false;   // --overwrite, with --extract
	bool no_wait = false;     // --no-wait, with --slurm
	std::vector<std::string> sbatch_args; // after "--", with --slurm
};

// The files of a set, every name taken relative to the current directory, as
// the master list names its lists: the list L is archived into
// L.cpio (L.cpio.zst, ...); the archive A has its checksum in A.sha256, one
// line in the form sha256sum reads; the master list M has its manifest, the
// checksum lines of all its archives in master-list order, in M.sha256.
const char *filter_suffix(filter f); // "", ".zst", ".xz", ".gz", ".lz4"
std::string archive_name(const std::string &list, filter f);
std::string checksum_name(const std::string &archive);
std::string manifest_name(const std::string &master);

// Runs work(i) for every i below count on `threads` threads, the calling one
// among them. Every thread is started before any work is done, so that a
// limit on processes fails the run before anything is written; false, and
// reported, when they could not all be started.
bool run_pool(unsigned threads, size_t count, void (*work)(size_t, void *), void *ctx);
// -j N, or one job per processor.
unsigned job_count(const options &o);

// The master list's lines, each a list's name, in order; every fault is
// reported (missing, empty, not a file, a list that is not there), and false
// then means nothing may be written.
// With look false the lists themselves are not looked at: a one-list run on
// one of many hosts looks only at its own, not at every list of the set.
bool read_master(const std::string &master, std::vector<std::string> &lists, bool look = true);

// The lines of one list, one at a time, for lists of any length in constant
// memory. next_line() gives false at the end or on a read error (then
// err != 0, reported already).
struct line_reader {
	FILE *file = nullptr;
	std::string name;
	char *buf = nullptr;
	size_t room = 0;
	int err = 0;
};
bool open_lines(line_reader &r, const std::string &path);
bool next_line(line_reader &r, std::string &line);
void close_lines(line_reader &r);

// SHA-256, fed as the bytes go by, so that nothing is read twice.
struct sha256_state {
	struct evp_md_ctx_st *ctx = nullptr;
};
bool sha256_begin(sha256_state &s);
void sha256_add(sha256_state &s, const void *data, size_t len);
std::string sha256_end(sha256_state &s); // 64 lower-case hex digits; frees s
// SHA-256 of a whole file; reports a failure.
bool sha256_file(const std::string &path, std::string &hex);
// The text of a checksum line: "HEX  NAME\n", as sha256sum writes it.
std::string checksum_line(const std::string &hex, const std::string &name);
// Reads a checksum file of one line for `archive`; false when absent or not
// such a line (not reported: an absent checksum is an archive not done).
bool read_checksum(const std::string &archive, std::string &hex);
// A file that stands under its final name whole or not at all: written
// unnamed (O_TMPFILE) in its final folder, or under a unique temporary name
// where the file system cannot do that, flushed to disk, then renamed onto
// the final name. Each call reports its own failure.
struct pending_file {
	int fd = -1;
	std::string final_path;
	std::string temp_path; // a name on disk: the fallback, or once linked
};
bool create_pending(pending_file &p, const std::string &final_path);
// Flushes, names and renames; a directory or anything but a regular file in
// the way of the final name fails it. The descriptor is closed either way.
bool commit_pending(pending_file &p);
// Drops the file: nothing stays on disk. Safe to call after commit too.
void discard_pending(pending_file &p);
// Puts `text` in place of `path` through a pending file.
bool replace_file(const std::string &path, const std::string &text);

// The entries of one list, in list order, for the plan and the writer alike.
// Each line is a path, except that a path holding a newline stands as two or
// more lines: where a line names nothing but it and the lines after it,
// joined with newlines, name one path, that path is the entry. The lines
// read ahead to find such a path are bounded by PATH_MAX, so memory stays
// constant in the length of the list.
struct entry_reader {
	line_reader lines;
	std::deque<std::string> ahead; // read ahead, not yet taken
	size_t line = 0;               // the number of the last line taken
	bool dereference = false;      // -L: the status of what a link points to
};
struct list_entry {
	std::string path;
	struct stat st;
	int err = 0;           // 0, or the error of the status read
	size_t first_line = 0; // the lines of the list it stands on
	size_t last_line = 0;
};
bool open_entries(entry_reader &r, const std::string &list, bool dereference);
// The next entry and its status (one status read, or a few more to join the
// lines of a path with a newline); false at the end of the list, or on a
// read error, reported, with r.lines.err set.
bool next_entry(entry_reader &r, list_entry &e);
void close_entries(entry_reader &r);
// The status the archive records for path: lstat, or with -L stat, where a
// link that points nowhere is recorded as the link itself, as the walk of
// lotsplit -s reports it. Gives 0 or the error.
int entry_status(const std::string &path, bool dereference, struct stat &st);

// The newc format: a 110-byte header, the name and its NUL padded to four
// bytes, the data padded to four bytes; a trailer entry; the whole padded
// to a multiple of 512 bytes, as GNU cpio blocks it.
constexpr int64_t NEWC_MAX_FILE = 0xffffffffLL;
constexpr int64_t NEWC_BLOCK = 512;
int64_t newc_entry_size(size_t name_len, int64_t data_len);
int64_t newc_archive_size(int64_t entries_bytes); // with the trailer and the block padding
// Why newc cannot hold an entry with this status, or nullptr when it can.
const char *newc_refusal(const struct stat &st);
// The inode number newc records: it holds 32 bits, enough for the links of
// the set to be found again as long as linked files fit (newc_refusal).
uint32_t newc_ino(const struct stat &st);
// Whether an entry is one of several names of a file whose data is stored
// once per archive: a regular file with more than one link.
bool is_linked_file(const struct stat &st);

// The plan of one list: every path looked at once, faults reported, the
// exact size of the uncompressed archive.
struct list_plan {
	int64_t entries = 0;
	int64_t data = 0;  // file data and link targets, each linked file once
	int64_t bytes = 0; // the archive, as written without compression
	int64_t largest_file = 0;
	bool ok = true;
};
bool plan_list(const options &o, const std::string &list, list_plan &plan);
// The largest -c of lotsplit (in MiB) whose split of the walk these lists
// make would give no archive larger than --max-size: 0 when not even -c 1
// would, -1 when any would, -2 on a failure (reported).
int64_t largest_chunk(const options &o, const std::vector<std::string> &lists);

// Gathers the checksum files of the set's archives into the manifest, in
// master-list order; names each list that has no complete archive yet.
// True when every list has one. With `complete`, it holds for each list
// whether its archive is complete, and the lists without are not named: the
// engines name them with their hosts or tasks.
bool gather_manifest(const options &o, const std::vector<std::string> &lists,
                     std::vector<bool> *complete = nullptr);
// The same manifest of the archives complete so far, saying nothing of those
// not yet done; for a run that rewrites it after each archive.
bool update_manifest(const options &o, const std::vector<std::string> &lists);

// verify.cpp, for --verify and --extract: the archive of every list, found
// through the manifest (or, with --no-manifest, by the suffixes beside the
// list), with the SHA-256 the manifest gives it ("" with --no-manifest).
// Every fault is reported; false then means nothing may be extracted.
struct set_archive {
	std::string list;
	std::string archive;
	std::string hex;
};
bool find_archives(const options &o, const std::vector<std::string> &lists,
                   std::vector<set_archive> &set);

// verify.cpp, for --verify and --extract: the next header of an archive being
// read, counted, its name kept in `last`: ARCHIVE_OK with an entry (a warning
// of libarchive on it reported and ok cleared), ARCHIVE_EOF at the trailer,
// or ARCHIVE_FATAL where the archive is damaged or cut short (reported, ok
// cleared).
int next_archived(struct archive *a, const char *aname, struct archive_entry *&e, size_t &entries,
                  std::string &last, bool &ok);

// The modes. Each returns the exit status, 0 or 1.
int run_write(const options &o);   // write.cpp: MODE_WRITE and MODE_PLAN
int run_only(const options &o);    // write.cpp: MODE_ONLY
int run_gather(const options &o);  // common.cpp: MODE_GATHER
int run_hosts(const options &o);   // engines.cpp
int run_slurm(const options &o);   // engines.cpp
int run_verify(const options &o);  // verify.cpp
int run_extract(const options &o); // extract.cpp

// A file of several names, by the device and inode numbers an archive
// records for it: the key of the tables that find its names again.
struct link_key {
	int64_t dev;
	int64_t ino;
	bool operator==(const link_key &k) const
	{
		return dev == k.dev && ino == k.ino;
	}
};
struct link_key_hash {
	size_t operator()(const link_key &k) const
	{
		return std::hash<int64_t>()(k.dev) * 31 + std::hash<int64_t>()(k.ino);
	}
};

int lotsplit_archive_main(int argc, char *argv[]);

#endif

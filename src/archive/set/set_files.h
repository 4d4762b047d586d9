// The files of a set, every name taken relative to the current directory, as
// the master list names its lists: the list L is archived into L.cpio
// (L.cpio.zst, ...), or where it is cut into pieces, into A.part001,
// A.part002, ... (see pieces.h); the archive A, and each piece, has its
// checksum in A.sha256, one line in the form sha256sum reads, naming A by its
// file name; the master list M has its manifest, the checksum lines of all
// its archives (of every piece, in order) in master-list order, each named
// from M's folder, in M.sha256 (see media.h for both).
#ifndef LOTSPLIT_ARCHIVE_SET_FILES_H
#define LOTSPLIT_ARCHIVE_SET_FILES_H

#include "fault.h"
#include "options.h"
#include "set_form.h"
#include "set_record.h"
#include "set_root.h"

#include <cstdint>
#include <string>
#include <vector>

std::string archive_name(const std::string &list, format_kind fmt, filter f);
std::string checksum_name(const std::string &archive);
std::string manifest_name(const std::string &master);
// Parity medium NUMBER (counted after the data media) of the master list M:
// M.parityNNN, and the parity of its group's indexes, M.parityNNN.idx.
std::string parity_file_name(const std::string &master, size_t number);
std::string parity_index_name(const std::string &master, size_t number);

// The parity a set is to have, as --only=N --parity=M records it for the
// run that completes the set (--gather, a run of the whole set, an
// engine's end): M.parity, one line "parity M", and "max-size SIZE" after
// it for a run with --max-size, so that --gather can plan the lists not yet
// archived. Removed once the parity is written.
std::string parity_note_name(const std::string &master);
// Records m, and max_size where it is 0 or more; false, reported, when
// another M is recorded already or the note cannot be written.
bool record_parity_note(const std::string &master, unsigned m, int64_t max_size);
// The M of the run: --parity's, else the one recorded (0 for none; a note
// that cannot be read is said and taken for none).
unsigned parity_wanted(const options &o);
// The --max-size the note records; -1 for none (or no note).
int64_t noted_max_size(const std::string &master);
// The note gone once the parity is written; false, reported, when it
// cannot be removed.
bool drop_parity_note(const std::string &master);

// The master list's lines, each a list's name, in order; every fault is
// reported (missing, empty, not a file, a list that is not there), and
// false then means nothing may be written. With look false the lists
// themselves are not looked at: a one-list run on one of many hosts looks
// only at its own, not at every list of the set.
bool read_master(const std::string &master, std::vector<std::string> &lists, bool look = true);

// The files of a list's archive as they stand: the archive itself, or the
// pieces it was cut into (ARCHIVE.part001, ...), in order, each with the
// SHA-256 its checksum file gives and its size.
struct archive_files {
	std::vector<std::string> names, hex;
	std::vector<int64_t> sizes;
	unsigned pieces = 0; // 0: not cut
};
int64_t archive_bytes(const archive_files &f);

// Whether the list's archive stands complete: a regular file, not older
// than its list (a new walk makes new lists), with a checksum file of one
// line naming it; or else two or more pieces from the first on, each such a
// file, all of one size but the last, which is no larger, and just those
// its index names.
bool archive_complete(const std::string &list, const std::string &archive, archive_files &found);

// What an archive of an earlier run was made from, as its index says.
struct kept_from {
	std::string list_sha256;  // "" when not known
	std::string index_sha256; // "" when it has no index
};

// Whether the archive of an earlier run can be kept: complete, every file
// still matching its checksum file, its index whole, sound and the one the
// record names (`entry`'s, where it names one), and as this run would write
// it: from the
// list as it is now (the list's SHA-256 that its index, or else the set's
// record, gives), in the format, filter and -L of this run (which the set's
// record gives; `record` is null when the set has none, `entry` its line of
// this list, or null), and with --max-size, a whole archive of at most that
// size, or pieces of exactly that size but the last (without it, no
// pieces); and from the tree as it is now: every entry of its index still
// the same in the tree below `root` (null when the root cannot be opened),
// as the writer finds it, of the same kind, size, mode, owner, device,
// inode and link count, and modified and changed at the same nanosecond.
// An archive that is there but cannot be kept has the reason in `why`, a
// fault of the archive (none when there is none to keep).
bool archive_kept(const options &o, const set_form &form, const set_root *root,
                  const set_record *record, const record_list *entry, const std::string &list,
                  archive_files &kept, kept_from &from, fault &why);
// "NAME: kept from an earlier run, B bytes" (and "in N pieces") on standard
// output.
void say_kept(const std::string &archive, const archive_files &kept);

// The line of an archive's checksum file, naming it by its file name.
std::string archive_checksum_line(const std::string &hex, const std::string &archive);

// The checksum files of an archive kept from an earlier run written again
// where they name it as sets written before did; false, reported, when one
// cannot be.
bool checksums_travel(const archive_files &kept);

#endif

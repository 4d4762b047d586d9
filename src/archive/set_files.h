// The files of a set, every name taken relative to the current directory, as
// the master list names its lists: the list L is archived into L.cpio
// (L.cpio.zst, ...); the archive A has its checksum in A.sha256, one line in
// the form sha256sum reads; the master list M has its manifest, the checksum
// lines of all its archives in master-list order, in M.sha256.
#ifndef LOTSPLIT_ARCHIVE_SET_FILES_H
#define LOTSPLIT_ARCHIVE_SET_FILES_H

#include "options.h"

#include <cstdint>
#include <string>
#include <vector>

std::string archive_name(const std::string &list, format_kind fmt, filter f);
std::string checksum_name(const std::string &archive);
std::string manifest_name(const std::string &master);

// The master list's lines, each a list's name, in order; every fault is
// reported (missing, empty, not a file, a list that is not there), and
// false then means nothing may be written. With look false the lists
// themselves are not looked at: a one-list run on one of many hosts looks
// only at its own, not at every list of the set.
bool read_master(const std::string &master, std::vector<std::string> &lists, bool look = true);

// Whether the list's archive stands complete: a regular file, not older
// than its list (a new walk makes new lists), with a checksum file of one
// line naming it; its checksum in hex, and its size.
bool archive_complete(const std::string &list, const std::string &archive, std::string &hex,
                      int64_t &bytes);

// Whether the archive of an earlier run can be kept: complete, and its
// bytes still match its checksum file. Its size in `bytes`.
bool archive_kept(const options &o, const std::string &list, int64_t &bytes);
// "NAME: kept from an earlier run, B bytes" on standard output.
void say_kept(const std::string &archive, int64_t bytes);

#endif

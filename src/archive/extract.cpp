// --extract: the tree again below a folder. Every checksum is checked before
// anything is written; then every archive, in master-list order, goes through
// one disk writer for the whole set, whose close applies the folders' modes
// and times once every archive is in.
#include "extract.h"

#include "archive_io.h"
#include "checksum.h"
#include "disk.h"
#include "fd.h"
#include "manifest.h"
#include "pool.h"
#include "report.h"
#include "set_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Hashes the archives on up to -j threads and names every one that does not
// match the manifest, or cannot be read.
bool check_checksums(const options &o, const std::vector<set_archive> &set)
{
	std::vector<std::string> hex(set.size());
	std::vector<char> read_ok(set.size(), 0);
	if (!run_pool(job_count(o), set.size(),
	              [&](size_t i) { read_ok[i] = sha256_file(set[i].archive, hex[i]); }))
		return false;
	bool ok = true;
	for (size_t i = 0; i < set.size(); i++) {
		if (!read_ok[i]) {
			ok = false;
		} else if (hex[i] != set[i].hex) {
			report("%s: SHA-256 %s does not match the manifest's %s",
			       shown(set[i].archive).c_str(), hex[i].c_str(), set[i].hex.c_str());
			ok = false;
		}
	}
	return ok;
}

// Without a manifest, at least every archive must be there to be read.
bool check_present(const std::vector<set_archive> &set)
{
	bool ok = true;
	for (const auto &s : set) {
		struct stat st;
		if (stat(s.archive.c_str(), &st) != 0) {
			report_errno(errno, "%s", shown(s.archive).c_str());
			ok = false;
		} else if (!S_ISREG(st.st_mode)) {
			report("%s: not a regular file", shown(s.archive).c_str());
			ok = false;
		} else if (access(s.archive.c_str(), R_OK) != 0) {
			report_errno(errno, "%s", shown(s.archive).c_str());
			ok = false;
		}
	}
	return ok;
}

// Every entry of one archive through the disk writer, in order.
bool extract_archive(disk_writer &d, const set_archive &s)
{
	const char *aname = s.archive.c_str();
	unique_fd fd(open(s.archive.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd) {
		report_errno(errno, "%s", shown(s.archive).c_str());
		return false;
	}
	archive_reader a = open_archive_fd(fd.get(), s.archive);
	if (!a)
		return false;
	bool ok = true;
	size_t entries = 0;
	std::string last = "(none)";
	while (!d.stopped) {
		struct archive_entry *e;
		if (next_archived(a.get(), aname, e, entries, last, ok) != ARCHIVE_OK)
			break;
		disk_result r = disk_entry(d, a.get(), e, aname);
		if (r != DISK_DONE)
			ok = false;
		if (r == DISK_BROKEN)
			break;
	}
	if (archive_read_free(a.release()) != ARCHIVE_OK)
		ok = false;
	if (ok && !d.stopped)
		say("%s: %zu %s extracted\n", shown(s.archive).c_str(), entries,
		    entries == 1 ? "entry" : "entries");
	return ok && !d.stopped;
}

} // namespace

int run_extract(const options &o)
{
	std::vector<std::string> lists;
	if (!read_master(o.master, lists))
		return 1;
	std::vector<set_archive> set;
	if (!find_archives(o, lists, set) ||
	    (o.no_manifest ? !check_present(set) : !check_checksums(o, set))) {
		report("nothing extracted");
		return 1;
	}
	disk_writer d;
	if (!disk_open(d, o))
		return 1;
	size_t failed = 0;
	for (size_t i = 0; i < set.size() && !d.stopped; i++)
		if (!extract_archive(d, set[i]))
			failed++;
	// The folders' modes and times, deferred until now.
	bool ok = disk_close(d);
	if (failed)
		report("%zu of %zu archives not extracted whole", failed, set.size());
	return ok && !failed && !stdout_failed() ? 0 : 1;
}

// The names of a set's files, its master list, and whether an archive of an
// earlier run (whole or in pieces) is complete and can be kept.
#include "set_files.h"

#include "checksum.h"
#include "entries.h"
#include "format.h"
#include "lines.h"
#include "paths.h"
#include "pending.h"
#include "pieces.h"
#include "report.h"
#include "set_index.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

std::string archive_name(const std::string &list, format_kind fmt, filter f)
{
	return list + format_suffix(fmt) + filter_of(f).suffix;
}

std::string checksum_name(const std::string &archive)
{
	return archive + ".sha256";
}

std::string manifest_name(const std::string &master)
{
	return master + ".sha256";
}

std::string parity_file_name(const std::string &master, size_t number)
{
	char digits[24];
	snprintf(digits, sizeof digits, "%03zu", number);
	return master + ".parity" + digits;
}

std::string parity_index_name(const std::string &master, size_t number)
{
	return parity_file_name(master, number) + ".idx";
}

std::string parity_note_name(const std::string &master)
{
	return master + ".parity";
}

// The M a note records: 0 when there is none, -1 when it is not one
// (said); with its --max-size into max_size (-1 for none).
static long read_parity_note(const std::string &master, int64_t *max_size = nullptr)
{
	const std::string name = parity_note_name(master);
	line_reader r;
	struct stat st;
	if (max_size)
		*max_size = -1;
	if (stat(name.c_str(), &st) != 0 && errno == ENOENT)
		return 0;
	std::string line, size, more;
	const bool read = open_lines(r, name) && next_line(r, line);
	const bool two = read && next_line(r, size);
	const bool three = two && next_line(r, more);
	const bool sized = two && size.compare(0, 9, "max-size ") == 0 && size.size() > 9 &&
	                   size.size() <= 27 &&
	                   size.find_first_not_of("0123456789", 9) == std::string::npos;
	if (!read || r.err || three || (two && !sized) || line.compare(0, 7, "parity ") != 0 ||
	    line.size() > 10 || line.find_first_not_of("0123456789", 7) != std::string::npos ||
	    line.size() == 7 || std::stol(line.substr(7)) < 1 || std::stol(line.substr(7)) > 254) {
		report("%s: not a note of the parity a set is to have (a line \"parity M\", and at "
		       "most "
		       "one more, \"max-size SIZE\")",
		       name.c_str());
		return -1;
	}
	if (sized && max_size)
		*max_size = static_cast<int64_t>(strtoll(size.c_str() + 9, nullptr, 10));
	return std::stol(line.substr(7));
}

bool record_parity_note(const std::string &master, unsigned m, int64_t max_size)
{
	long had = read_parity_note(master);
	if (had < 0)
		return false;
	if (had && static_cast<unsigned>(had) != m) {
		report("--parity=%u: %s records --parity=%ld for this set already", m,
		       parity_note_name(master).c_str(), had);
		return false;
	}
	std::string text = "parity " + std::to_string(m) + "\n";
	if (max_size >= 0)
		text += "max-size " + std::to_string(max_size) + "\n";
	return had || replace_file(parity_note_name(master), text);
}

unsigned parity_wanted(const options &o)
{
	if (o.parity)
		return o.parity;
	long had = read_parity_note(o.master);
	return had > 0 ? static_cast<unsigned>(had) : 0;
}

int64_t noted_max_size(const std::string &master)
{
	int64_t size = -1;
	return read_parity_note(master, &size) > 0 ? size : -1;
}

bool drop_parity_note(const std::string &master)
{
	const std::string name = parity_note_name(master);
	if (unlink(name.c_str()) != 0 && errno != ENOENT) {
		report_errno(errno, "%s", name.c_str());
		return false;
	}
	return true;
}

// Whether the lines are a list of the tree rather than a master list: a
// master list's lines name lists, files, so none is a folder, and none is
// below another; a list's first line is the root, mostly a folder, and every
// line after it is below it. Only the first two lines are looked at.
static bool is_a_list(const std::vector<std::string> &lines)
{
	if (lines.empty() || lines[0].empty())
		return false;
	struct stat st;
	if (stat(lines[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode))
		return true;
	if (lines.size() < 2)
		return false;
	std::string below = lines[0].back() == '/' ? lines[0] : lines[0] + "/";
	return lines[1].size() > below.size() && lines[1].compare(0, below.size(), below) == 0;
}

bool read_master(const std::string &master, std::vector<std::string> &lists, bool look)
{
	struct stat st;
	if (stat(master.c_str(), &st) != 0) {
		report_errno(errno, "%s", master.c_str());
		return false;
	}
	if (!S_ISREG(st.st_mode)) {
		report("%s: not a master list (not a regular file)", master.c_str());
		return false;
	}
	line_reader r;
	if (!open_lines(r, master))
		return false;
	std::vector<std::string> lines;
	std::string text;
	while (next_line(r, text))
		lines.push_back(text);
	if (r.err)
		return false;
	if (is_a_list(lines)) {
		report("%s: a list, not a master list (its lines are paths of the tree; a "
		       "master list's lines name the lists)",
		       master.c_str());
		return false;
	}
	bool ok = true;
	size_t number = 0;
	for (std::string &line : lines) {
		number++;
		if (line.empty()) {
			report("%s: line %zu: no list named", master.c_str(), number);
			ok = false;
			continue;
		}
		if (!look) {
			lists.push_back(std::move(line));
			continue;
		}
		if (stat(line.c_str(), &st) != 0) {
			report_errno(errno, "%s: line %zu: %s", master.c_str(), number,
			             line.c_str());
			ok = false;
		} else if (!S_ISREG(st.st_mode)) {
			report("%s: line %zu: %s: not a regular file", master.c_str(), number,
			       line.c_str());
			ok = false;
		}
		lists.push_back(std::move(line));
	}
	if (ok && lists.empty()) {
		report("%s: names no list", master.c_str());
		ok = false;
	}
	return ok;
}

static bool older(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

int64_t archive_bytes(const archive_files &f)
{
	int64_t sum = 0;
	for (int64_t size : f.sizes)
		sum += size;
	return sum;
}

// One file of an archive, complete: regular, not older than the list, with
// its checksum file.
static bool file_complete(const struct stat &lst, const std::string &name, archive_files &found)
{
	struct stat st;
	std::string hex;
	if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
	    older(st.st_mtim, lst.st_mtim) || !read_checksum_file(checksum_name(name), name, hex))
		return false;
	found.names.push_back(name);
	found.hex.push_back(hex);
	found.sizes.push_back(st.st_size);
	return true;
}

bool archive_complete(const std::string &list, const std::string &archive, archive_files &found)
{
	found = archive_files();
	struct stat lst;
	if (stat(list.c_str(), &lst) != 0)
		return false;
	if (file_complete(lst, archive, found))
		return true;
	// The pieces, up to the first that is not there.
	for (unsigned n = 1;; n++) {
		std::string name = piece_name(archive, n);
		struct stat st;
		if (lstat(name.c_str(), &st) != 0 && errno == ENOENT)
			break;
		if (!file_complete(lst, name, found))
			return false;
	}
	size_t count = found.sizes.size();
	if (count < 2)
		return false;
	for (size_t i = 1; i < count; i++)
		if (found.sizes[i] > found.sizes[0] ||
		    (i + 1 < count && found.sizes[i] != found.sizes[0]))
			return false;
	// A last piece missing leaves a set that looks whole: the index, written
	// before any checksum file, names every piece.
	set_index x;
	fault why;
	if (!read_index(index_name(archive), x, why, false) || x.pieces.size() != count)
		return false;
	for (size_t i = 0; i < count; i++)
		if (x.pieces[i].number != i + 1 || x.pieces[i].size != found.sizes[i])
			return false;
	found.pieces = static_cast<unsigned>(count);
	return true;
}

static std::string with_filter(filter f)
{
	return f == FILTER_NONE ? std::string("without --compress")
	                        : std::string("with --compress=") + filter_of(f).word;
}

// Why an archive's index, read into `index` (false with the fault in
// `damage`), is not one a kept archive may have; "" when it is. A rerun
// writes the archive again to write its index again.
static std::string index_unfit(const std::string &archive, bool index, const fault &damage,
                               const record_list *entry, const kept_from &from)
{
	if (!index && damage.err == ENOENT)
		return "it has no index (" + index_name(archive) + ")";
	if (!index)
		return "its index is damaged (" + fault_cause(damage) + ")";
	if (entry && !entry->index_sha256.empty() && entry->index_sha256 != from.index_sha256)
		return "its index is not the one the set's record names";
	return "";
}

static bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What of an entry differs between its index and the tree's status, in
// words; "" when nothing does. Its access time is not compared: reading a
// tree moves it.
static const char *entry_change(const index_entry &x, const struct stat &st)
{
	if (x.kind != index_kind_of(st.st_mode))
		return "its kind";
	if (x.size != (S_ISREG(st.st_mode) ? st.st_size : 0))
		return "its size";
	if (x.mode != (st.st_mode & 07777))
		return "its mode";
	if (x.uid != st.st_uid || x.gid != st.st_gid)
		return "its owner";
	if (x.dev != st.st_dev || x.ino != st.st_ino)
		return "its inode";
	if (x.nlink != st.st_nlink)
		return "its link count";
	if (!same_time(x.mtime, st.st_mtim))
		return "its modification time";
	if (!same_time(x.ctime, st.st_ctim))
		return "its change time";
	return "";
}

// Whether the tree still holds every entry of the archive's index as it
// was: the list's entries read as the writer reads them, one by one against
// the index's in order (what the format leaves out is not in it). The
// first that differs, in words, or "".
static std::string tree_change(const set_form &form, const set_root *root, const std::string &list,
                               const set_index &x)
{
	if (x.version < 2)
		return "its index is of an earlier version, without the change times of its "
		       "entries";
	if (!root)
		return "the tree cannot be read to match its entries against";
	entry_reader r;
	if (!open_entries(r, list, *root))
		return "its list cannot be read";
	list_entry e;
	size_t i = 0;
	while (next_entry(r, e)) {
		if (!e.refused.empty())
			return "its entry " + e.path + " cannot be read (" + e.refused + ")";
		if (e.err == ENOENT)
			return "its entry " + e.path + " is no longer in the tree";
		if (e.err)
			return "its entry " + e.path + " cannot be read (" + strerror(e.err) + ")";
		if (format_skip(form.format, e.st))
			continue;
		if (i >= x.entries.size() || x.entries[i].name != e.path)
			return "its index does not hold its entry " + e.path + " in its place";
		const char *what = entry_change(x.entries[i], e.st);
		if (*what)
			return "its entry " + e.path + " changed since it was archived (" + what +
			       ")";
		i++;
	}
	if (r.lines.err)
		return "its list cannot be read";
	if (i != x.entries.size())
		return "its index holds more entries than its list";
	return "";
}

// Why a complete archive is not what this run would write; "" when it is.
static std::string not_the_same(const options &o, const set_form &form, const set_root *root,
                                const set_record *record, const record_list *entry,
                                const std::string &list, const archive_files &kept,
                                const kept_from &from, const set_index &x,
                                const std::string &index_unfit)
{
	std::string recorded = from.list_sha256;
	if (recorded.empty() && entry)
		recorded = entry->sha256;
	if (recorded.empty())
		return "neither its index nor the set's record says which list it was made from";
	if (!record)
		return "the set has no record (" + record_name(o.master) +
		       ") of how it was written";
	if (record->format != form.format)
		return std::string("it was written in the ") + format_word(record->format) +
		       " format";
	if (record->compress != form.compress)
		return "it was written " + with_filter(record->compress);
	if (record->dereference != form.dereference)
		return record->dereference ? "it was written with -L" : "it was written without -L";
	std::string now;
	if (!sha256_file(list, now))
		return "its list cannot be read";
	if (now != recorded)
		return "its list changed since it was archived";
	int64_t first = kept.sizes[0];
	if (kept.pieces && o.max_size < 0)
		return "it is cut into pieces of " + std::to_string(first) +
		       " bytes, and this run has no --max-size";
	if (kept.pieces && first != o.max_size)
		return "it is cut into pieces of " + std::to_string(first) +
		       " bytes, not of --max-size";
	if (!kept.pieces && o.max_size >= 0 && first > o.max_size)
		return "it is larger than --max-size (" + std::to_string(first) + " bytes, " +
		       std::to_string(first - o.max_size) + " more)";
	if (!index_unfit.empty())
		return index_unfit;
	// Before the archive's bytes are read: the tree is the cheaper to ask.
	std::string changed = tree_change(form, root, list, x);
	if (!changed.empty())
		return changed;
	for (size_t i = 0; i < kept.names.size(); i++) {
		std::string found;
		if (!sha256_file(kept.names[i], found))
			return "it cannot be read";
		if (found != kept.hex[i])
			return "it does not match its checksum file";
	}
	return "";
}

bool archive_kept(const options &o, const set_form &form, const set_root *root,
                  const set_record *record, const record_list *entry, const std::string &list,
                  archive_files &kept, kept_from &from, fault &why)
{
	why = fault();
	from = kept_from();
	std::string name = archive_name(list, form.format, form.compress);
	if (!archive_complete(list, name, kept)) {
		// Whole and with its checksum file, but older than its list.
		struct stat ast, lst;
		std::string hex;
		if (lstat(name.c_str(), &ast) == 0 && S_ISREG(ast.st_mode) &&
		    stat(list.c_str(), &lst) == 0 && older(ast.st_mtim, lst.st_mtim) &&
		    read_checksum_file(checksum_name(name), name, hex))
			why = fault_of(name, "its list is newer than it");
		return false;
	}
	// The index read whole and checked: one that is lost or damaged is
	// written again with its archive.
	set_index x;
	fault damage;
	bool index = read_index(index_name(name), x, damage);
	if (index) {
		from.list_sha256 = x.list_sha256;
		from.index_sha256 = x.sha256;
	}
	std::string differs = not_the_same(o, form, root, record, entry, list, kept, from, x,
	                                   index_unfit(name, index, damage, entry, from));
	if (!differs.empty())
		why = fault_of(name, differs);
	return differs.empty();
}

void say_kept(const std::string &archive, const archive_files &kept)
{
	if (kept.pieces)
		say("%s: kept from an earlier run, %" PRId64 " bytes in %u pieces\n",
		    archive.c_str(), archive_bytes(kept), kept.pieces);
	else
		say("%s: kept from an earlier run, %" PRId64 " bytes\n", archive.c_str(),
		    archive_bytes(kept));
}

std::string archive_checksum_line(const std::string &hex, const std::string &archive)
{
	return checksum_line(hex, base_name(archive));
}

bool checksums_travel(const archive_files &kept)
{
	for (size_t k = 0; k < kept.names.size(); k++) {
		std::string file = checksum_name(kept.names[k]);
		std::string hex;
		// Only a line that names the archive otherwise is written again.
		if (read_checksum_file(file, base_name(kept.names[k]), hex) && hex == kept.hex[k])
			continue;
		if (!replace_file(file, archive_checksum_line(kept.hex[k], kept.names[k])))
			return false;
	}
	return true;
}

// The plan: every listed path looked at once, and the exact size of every
// archive, before anything is written. The reading of a list's entries and
// the newc format's sizes and limits live here too, since the writer must
// see the same entries and make the same sizes the plan predicted.
#include "companion.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

int entry_status(const std::string &path, bool dereference, struct stat &st)
{
	if (!dereference)
		return lstat(path.c_str(), &st) == 0 ? 0 : errno;
	if (stat(path.c_str(), &st) == 0)
		return 0;
	int err = errno;
	if (err == ENOENT && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
		return 0;
	return err;
}

bool open_entries(entry_reader &r, const std::string &list, bool dereference)
{
	r.ahead.clear();
	r.line = 0;
	r.dereference = dereference;
	return open_lines(r.lines, list);
}

void close_entries(entry_reader &r)
{
	close_lines(r.lines);
	r.ahead.clear();
}

static bool take_line(entry_reader &r, std::string &line)
{
	if (!r.ahead.empty()) {
		line = std::move(r.ahead.front());
		r.ahead.pop_front();
	} else if (!next_line(r.lines, line)) {
		return false;
	}
	r.line++;
	return true;
}

// The line i places after the last one taken, read ahead when needed.
static const std::string *peek_line(entry_reader &r, size_t i)
{
	while (r.ahead.size() <= i) {
		std::string line;
		if (!next_line(r.lines, line))
			return nullptr;
		r.ahead.push_back(std::move(line));
	}
	return &r.ahead[i];
}

static bool names_nothing(int err)
{
	return err == ENOENT || err == ENOTDIR;
}

bool next_entry(entry_reader &r, list_entry &e)
{
	if (!take_line(r, e.path))
		return false;
	e.first_line = e.last_line = r.line;
	e.err = entry_status(e.path, r.dereference, e.st);
	if (!names_nothing(e.err))
		return true;
	// No path is longer than PATH_MAX, which bounds the lines joined.
	std::string joined = e.path;
	for (size_t i = 0;; i++) {
		const std::string *more = peek_line(r, i);
		if (!more || joined.size() + 1 + more->size() >= PATH_MAX)
			break;
		joined += '\n';
		joined += *more;
		struct stat st;
		int err = entry_status(joined, r.dereference, st);
		if (err == 0) {
			std::string line;
			for (size_t taken = 0; taken <= i; taken++)
				take_line(r, line);
			e.path = std::move(joined);
			e.st = st;
			e.err = 0;
			e.last_line = r.line;
			return true;
		}
		if (!names_nothing(err))
			break;
	}
	return true;
}

static int64_t pad4(int64_t n)
{
	return (n + 3) & ~int64_t(3);
}

int64_t newc_entry_size(size_t name_len, int64_t data_len)
{
	return pad4(110 + static_cast<int64_t>(name_len) + 1) + pad4(data_len);
}

int64_t newc_archive_size(int64_t entries_bytes)
{
	int64_t with_trailer = entries_bytes + newc_entry_size(strlen("TRAILER!!!"), 0);
	return (with_trailer + NEWC_BLOCK - 1) / NEWC_BLOCK * NEWC_BLOCK;
}

bool is_linked_file(const struct stat &st)
{
	return S_ISREG(st.st_mode) && st.st_nlink > 1;
}

uint32_t newc_ino(const struct stat &st)
{
	return static_cast<uint32_t>(st.st_ino);
}

const char *newc_refusal(const struct stat &st)
{
	const uint64_t most = 0xffffffffULL;
	if (S_ISREG(st.st_mode) && st.st_size > NEWC_MAX_FILE)
		return "a file of 4 GiB or more, which the newc format cannot hold";
	if (st.st_mtime < 0 || static_cast<uint64_t>(st.st_mtime) > most)
		return "a modification time before 1970 or after 2106, which the newc format "
		       "cannot hold";
	if (is_linked_file(st) && static_cast<uint64_t>(st.st_ino) > most)
		return "a hard-linked file whose inode number is beyond the 32 bits of the newc "
		       "format, so its links could not be found again";
	if (static_cast<uint64_t>(st.st_nlink) > most || static_cast<uint64_t>(st.st_uid) > most ||
	    static_cast<uint64_t>(st.st_gid) > most)
		return "a link count, owner or group beyond the 32 bits of the newc format";
	return nullptr;
}

// --- A path named twice ------------------------------------------------------
//
// A list may hold millions of paths, so they are not kept. A Bloom filter of
// a fixed 4 MiB takes every path's 64-bit hash; a hash the filter may have
// seen before is a candidate (8 bytes each). Only when there are candidates
// is the list read again, without a status read: first to count how often
// each candidate's hash occurs, then, only for hashes that occur twice, to
// compare the paths themselves. So memory is the filter, the candidates
// (a few hundred in a million paths; they grow past several million) and
// the paths that really are named twice; a false alarm costs a reading,
// never a wrong report.

static const uint64_t FILTER_BITS = uint64_t(1) << 25;

struct seen_filter {
	std::vector<uint64_t> bits;
	std::vector<uint64_t> candidates; // sorted once the first reading is done
};

static uint64_t path_hash(const std::string &path)
{
	// FNV-1a, then a finalizer, so that every bit depends on every byte.
	uint64_t h = 14695981039346656037ULL;
	for (unsigned char c : path)
		h = (h ^ c) * 1099511628211ULL;
	h ^= h >> 33;
	h *= 0xff51afd7ed558ccdULL;
	h ^= h >> 33;
	h *= 0xc4ceb9fe1a85ec53ULL;
	h ^= h >> 33;
	return h;
}

static void filter_add(seen_filter &f, const std::string &path)
{
	if (f.bits.empty())
		f.bits.assign(FILTER_BITS / 64, 0);
	uint64_t h = path_hash(path);
	uint64_t step = (h >> 32 | h << 32) | 1;
	bool all = true;
	for (uint64_t i = 0; i < 4; i++) {
		uint64_t bit = (h + i * step) & (FILTER_BITS - 1);
		uint64_t &word = f.bits[bit / 64];
		uint64_t one = uint64_t(1) << (bit % 64);
		if (!(word & one))
			all = false;
		word |= one;
	}
	if (all)
		f.candidates.push_back(h);
}

static bool has(const std::vector<uint64_t> &sorted, uint64_t h)
{
	return std::binary_search(sorted.begin(), sorted.end(), h);
}

// Reads the list again, its lines joined where the first reading joined
// them, and gives each path with its first line to visit.
template <typename visit_fn>
static bool reread(const std::string &list, const std::vector<std::pair<size_t, size_t>> &joins,
                   visit_fn visit)
{
	line_reader r;
	if (!open_lines(r, list))
		return false;
	size_t number = 0, next_join = 0;
	std::string line, path;
	while (next_line(r, line)) {
		number++;
		size_t at = number;
		path = line;
		if (next_join < joins.size() && joins[next_join].first == number) {
			while (number < joins[next_join].second && next_line(r, line)) {
				number++;
				path += '\n';
				path += line;
			}
			next_join++;
		}
		visit(path, at);
	}
	bool ok = r.err == 0;
	close_lines(r);
	return ok;
}

// Says whether the list names no path twice, reporting each that it does.
static bool find_twice(const std::string &list, seen_filter &f,
                       const std::vector<std::pair<size_t, size_t>> &joins)
{
	std::vector<uint64_t> &cand = f.candidates;
	std::sort(cand.begin(), cand.end());
	cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
	std::vector<uint8_t> count(cand.size(), 0);
	bool ok = reread(list, joins, [&](const std::string &path, size_t) {
		uint64_t h = path_hash(path);
		auto it = std::lower_bound(cand.begin(), cand.end(), h);
		if (it != cand.end() && *it == h && count[it - cand.begin()] < 2)
			count[it - cand.begin()]++;
	});
	std::vector<uint64_t> twice;
	for (size_t i = 0; i < cand.size(); i++)
		if (count[i] >= 2)
			twice.push_back(cand[i]);
	if (!ok || twice.empty())
		return ok;
	std::map<std::string, size_t> first;
	bool unique = true;
	ok = reread(list, joins, [&](const std::string &path, size_t at) {
		if (!has(twice, path_hash(path)))
			return;
		auto found = first.emplace(path, at);
		if (!found.second) {
			report("%s: line %zu: %s: named again (first on line %zu)", list.c_str(),
			       at, path.c_str(), found.first->second);
			unique = false;
		}
	});
	return ok && unique;
}

bool plan_list(const options &o, const std::string &list, list_plan &plan)
{
	plan = list_plan();
	entry_reader r;
	if (!open_entries(r, list, o.dereference)) {
		plan.ok = false;
		return false;
	}
	std::set<std::pair<dev_t, ino_t>> linked;
	seen_filter seen;
	std::vector<std::pair<size_t, size_t>> joins;
	int64_t sum = 0;
	list_entry e;
	while (next_entry(r, e)) {
		plan.entries++;
		filter_add(seen, e.path);
		if (e.last_line > e.first_line) {
			joins.emplace_back(e.first_line, e.last_line);
			report("%s: lines %zu to %zu name one path that holds a newline; it is "
			       "archived as one entry",
			       list.c_str(), e.first_line, e.last_line);
		}
		if (e.err) {
			report_errno(e.err, "%s: line %zu: %s", list.c_str(), e.first_line,
			             e.path.c_str());
			plan.ok = false;
			continue;
		}
		if (const char *why = newc_refusal(e.st)) {
			report("%s: line %zu: %s: %s", list.c_str(), e.first_line, e.path.c_str(),
			       why);
			plan.ok = false;
			continue;
		}
		int64_t data = 0;
		if (S_ISREG(e.st.st_mode)) {
			data = e.st.st_size;
			// The data must be readable too; better said now than
			// after hours of writing.
			if (data > 0 &&
			    faccessat(AT_FDCWD, e.path.c_str(), R_OK, AT_EACCESS) != 0) {
				report_errno(errno, "%s: line %zu: %s", list.c_str(), e.first_line,
				             e.path.c_str());
				plan.ok = false;
				continue;
			}
			if (is_linked_file(e.st) &&
			    !linked.insert({e.st.st_dev, e.st.st_ino}).second)
				data = 0;
			if (data > plan.largest_file)
				plan.largest_file = data;
		} else if (S_ISLNK(e.st.st_mode)) {
			data = e.st.st_size;
		}
		plan.data += data;
		sum += newc_entry_size(e.path.size(), data);
	}
	if (r.lines.err)
		plan.ok = false;
	close_entries(r);
	if (!seen.candidates.empty() && !find_twice(list, seen, joins))
		plan.ok = false;
	plan.bytes = newc_archive_size(sum);
	return plan.ok;
}

// --- The largest -c that fits ------------------------------------------------
//
// lotsplit's -c N bounds the file data of a list at N MiB, but an archive
// holds a header and a name for every entry too, so whether a medium is big
// enough depends on the tree. The lists of the master list, in its order,
// are the walk; each entry becomes one record of what the size rule counts
// and what it adds to an archive, in an unnamed temporary file (16 bytes an
// entry, on disk, not in memory). The size rule is then run again over the
// records for each -c tried: halving between one that fits and one that
// does not gives an N that fits where N + 1 does not.

struct chunk_record {
	int64_t counted; // -1: a readable directory, which the rule does not count
	int64_t archived;
};

static bool chunk_fits(FILE *records, int64_t chunk, int64_t max_size)
{
	rewind(records);
	int64_t counted = 0, archived = 0;
	chunk_record rec;
	while (fread(&rec, sizeof rec, 1, records) == 1) {
		if (rec.counted >= 0 && rec.counted > chunk - counted) {
			if (newc_archive_size(archived) > max_size)
				return false;
			counted = archived = 0;
		}
		if (rec.counted >= 0)
			counted += rec.counted;
		archived += rec.archived;
	}
	return newc_archive_size(archived) <= max_size;
}

static FILE *temporary_file()
{
	const char *dir = getenv("TMPDIR");
	if (!dir || !*dir)
		dir = "/tmp";
	int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd < 0) {
		std::string name = std::string(dir) + "/lotsplit-archive.XXXXXX";
		fd = mkstemp(&name[0]);
		if (fd >= 0)
			unlink(name.c_str());
	}
	if (fd < 0) {
		report_errno(errno, "%s: a temporary file", dir);
		return nullptr;
	}
	FILE *f = fdopen(fd, "w+");
	if (!f) {
		report_errno(errno, "%s: a temporary file", dir);
		close(fd);
	}
	return f;
}

int64_t largest_chunk(const options &o, const std::vector<std::string> &lists)
{
	FILE *records = temporary_file();
	if (!records)
		return -2;
	bool ok = true;
	int64_t total = 0;
	for (const auto &list : lists) {
		entry_reader r;
		if (!open_entries(r, list, o.dereference)) {
			ok = false;
			break;
		}
		list_entry e;
		while (ok && next_entry(r, e)) {
			if (e.err)
				continue;
			chunk_record rec;
			rec.counted = e.st.st_size;
			if (S_ISDIR(e.st.st_mode) &&
			    faccessat(AT_FDCWD, e.path.c_str(), R_OK, AT_EACCESS) == 0)
				rec.counted = -1;
			int64_t data =
			    S_ISREG(e.st.st_mode) || S_ISLNK(e.st.st_mode) ? e.st.st_size : 0;
			rec.archived = newc_entry_size(e.path.size(), data);
			total += rec.counted > 0 ? rec.counted : 0;
			if (fwrite(&rec, sizeof rec, 1, records) != 1) {
				report_errno(errno, "a temporary file");
				ok = false;
			}
		}
		if (r.lines.err)
			ok = false;
		close_entries(r);
		if (!ok)
			break;
	}
	if (ok && fflush(records) != 0) {
		report_errno(errno, "a temporary file");
		ok = false;
	}
	int64_t found = -2;
	if (ok) {
		const int64_t mib = 1 << 20;
		int64_t hi = (total > o.max_size ? total : o.max_size) / mib + 1;
		if (chunk_fits(records, hi * mib, o.max_size)) {
			found = -1;
		} else {
			int64_t lo = 0; // 0: none fits
			while (hi - lo > 1) {
				int64_t mid = lo + (hi - lo) / 2;
				if (chunk_fits(records, mid * mib, o.max_size))
					lo = mid;
				else
					hi = mid;
			}
			found = lo;
		}
	}
	fclose(records);
	return found;
}

// The media of a set, and the names that travel with them.
#include "media.h"

#include "checksum.h"
#include "lines.h"
#include "pending.h"
#include "report.h"
#include "set_index.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <unistd.h>

// Numbers the media of a set, counts what lost archives held, and works out paths and checksum
// lines. A medium is a pair of indexes, archive then file, listed in set order, so the numbers
// users give and see are positions in that list plus one. Entry counts come from an archive's
// index first and its list second. The path functions work on text alone, asking the system only
// for the current folder, so symbolic links are not resolved.
std::vector<medium> media_of(const std::vector<set_archive> &set)
{
	std::vector<medium> media;
	for (size_t i = 0; i < set.size(); i++)
		for (size_t k = 0; k < set[i].files.size(); k++)
			media.push_back({i, k});
	return media;
}

// On success sets number within 1 to count; on failure reports why and leaves number untouched.
bool medium_number(const std::string &only, size_t count, size_t &number)
{
	const char *s = only.c_str();
	char *end = nullptr;
	errno = 0;
	// The digit test turns away an empty string, a sign or a leading space, which strtoull would
	// skip or accept; end then stays null and fails the check below. "12x" fails because end stops
	// at the x, and a value too large because errno is set.
	unsigned long long n = *s >= '0' && *s <= '9' ? strtoull(s, &end, 10) : 0;
	if (!end || *end || errno || n == 0) {
		report("--only=%s: with --verify or --extract, --only takes a medium's number, "
		       "from 1",
		       only.c_str());
		return false;
	}
	if (n > count) {
		report("--only=%s: the set has %zu %s", only.c_str(), count,
		       count == 1 ? "medium" : "media");
		return false;
	}
	number = static_cast<size_t>(n);
	return true;
}

// The number counts from 1 and media must come from this same set. For the second of three pieces
// this gives, say, "medium 3 of 5 (piece 2 of 3 of NAME)". A number out of range makes at() throw,
// 0 included, since 0 - 1 wraps to the largest size_t.
std::string medium_words(const std::vector<set_archive> &set, const std::vector<medium> &media,
                         size_t number)
{
	std::string words =
	    "medium " + std::to_string(number) + " of " + std::to_string(media.size());
	const medium &m = media.at(number - 1);
	const set_archive &a = set[m.archive];
	if (a.pieces)
		words += " (piece " + std::to_string(m.file + 1) + " of " +
		         std::to_string(a.pieces) + " of " + a.archive + ")";
	return words;
}

static bool count_lines(const std::string &path, size_t &count)
{
	if (!is_regular_file(path))
		return false;
	count = 0;
	return each_line(path, [&](const std::string &) { count++; });
}

static bool by_index(const set_archive &s, size_t &count)
{
	set_index x;
	std::string why;
	if (!read_index(index_name(s.archive), x, why))
		return false;
	count = x.entries.size();
	return true;
}

// The index comes first because it holds one record per entry, while a name with a newline in it
// takes two lines of a list.
bool entries_of(const set_archive &s, size_t &count)
{
	return by_index(s, count) || count_lines(s.list_file.empty() ? s.list : s.list_file, count);
}

// Here done is how many entries were restored; 0 means the whole archive is lost, and the message
// then leaves out the total.
void name_lost(const set_archive &s, size_t done)
{
	size_t count = 0;
	const char *how = "by its index";
	if (!by_index(s, count)) {
		how = "by its list";
		if (!count_lines(s.list_file.empty() ? s.list : s.list_file, count)) {
			report("%s: its entries are lost (neither its index nor its list is there "
			       "to count them)",
			       s.archive.c_str());
			return;
		}
	}
	// Held at 0 when more were restored than counted, as the unsigned subtraction would wrap.
	size_t lost = count > done ? count - done : 0;
	if (done && !lost)
		return;
	if (done)
		report("%s: %zu of its %zu %s lost (%s)", s.archive.c_str(), lost, count,
		       count == 1 ? "entry" : "entries", how);
	else
		report("%s: %zu %s lost (%s)", s.archive.c_str(), lost,
		       lost == 1 ? "entry" : "entries", how);
}

// Works in two passes joined by device and inode: first the files of several names found in lost
// archives, then their names in the archives that remain. An archive without a readable index adds
// nothing to either pass. The vector lost needs an element for each archive of the set.
void name_cut_links(const std::vector<set_archive> &set, const std::vector<char> &lost)
{
	struct lost_file {
		std::string archive;
		size_t names = 0;
		bool data = false;
	};
	std::map<std::pair<uint64_t, uint64_t>, lost_file> in_lost;
	std::vector<set_index> kept(set.size());
	std::vector<char> has_index(set.size(), 0);
	for (size_t i = 0; i < set.size(); i++) {
		std::string why;
		has_index[i] = read_index(index_name(set[i].archive), kept[i], why);
		if (!has_index[i] || !lost[i])
			continue;
		for (const index_entry &e : kept[i].entries)
			if (e.kind == 'f' && e.nlink > 1) {
				lost_file &f = in_lost[{e.dev, e.ino}];
				if (f.archive.empty())
					f.archive = set[i].archive;
				f.names++;
				f.data = f.data || e.stored > 0;
			}
	}
	if (in_lost.empty())
		return;
	// The names restored of each such file, and whether its data is among
	// them.
	struct restored {
		std::string archive, name;
		bool data = false;
	};
	// One record per file, so a file with many remaining names is reported once, under the first
	// name met in set order.
	std::map<std::pair<uint64_t, uint64_t>, restored> out;
	for (size_t i = 0; i < set.size(); i++) {
		if (lost[i] || !has_index[i])
			continue;
		for (const index_entry &e : kept[i].entries) {
			auto key = std::make_pair(e.dev, e.ino);
			if (e.kind != 'f' || e.nlink < 2 || !in_lost.count(key))
				continue;
			restored &r = out[key];
			if (r.name.empty()) {
				r.archive = set[i].archive;
				r.name = e.name;
			}
			// An empty file has no data to miss, so it counts as whole.
			r.data = r.data || e.stored > 0 || e.size == 0;
		}
	}
	for (const auto &kv : out) {
		const lost_file &f = in_lost[kv.first];
		const restored &r = kv.second;
		// Data stored in a remaining archive leaves only names missing. The first message needs
		// both: no data among the remaining names, and data seen in a lost archive.
		if (!r.data && f.data)
			report(
			    "%s: %s: a name of a file whose data was only in the lost archive %s: "
			    "not restored whole",
			    r.archive.c_str(), r.name.c_str(), f.archive.c_str());
		else
			report(
			    "%s: %s: a file of several names, %zu of them in the lost archive %s: "
			    "restored without them",
			    r.archive.c_str(), r.name.c_str(), f.names, f.archive.c_str());
	}
}

// Trailing slashes are ignored: in "a/b//" the last other character is at 2 and the slash before
// it at 1, giving "b". A path of slashes alone gives "/".
std::string base_name(const std::string &path)
{
	size_t end = path.find_last_not_of('/');
	if (end == std::string::npos)
		return path.empty() ? path : "/";
	size_t slash = path.rfind('/', end);
	return path.substr(slash == std::string::npos ? 0 : slash + 1,
	                   slash == std::string::npos ? end + 1 : end - slash);
}

std::string dir_name(const std::string &path)
{
	size_t end = path.find_last_not_of('/');
	if (end == std::string::npos)
		return path.empty() ? "." : "/";
	size_t slash = path.rfind('/', end);
	if (slash == std::string::npos)
		return ".";
	// Skips a run of slashes, so "a//b" gives "a"; nothing before the run means the parent is the
	// root.
	size_t before = path.find_last_not_of('/', slash);
	return before == std::string::npos ? "/" : path.substr(0, before + 1);
}

// Resolves "." and ".." by text: "/a/../../b" gives just "b", the second ".." being dropped at the
// root. In a relative path, a ".." with nothing to cancel is kept, so such parts stand only at the
// front.
static std::vector<std::string> components(const std::string &path)
{
	std::vector<std::string> parts;
	size_t at = 0;
	while (at <= path.size()) {
		size_t slash = path.find('/', at);
		if (slash == std::string::npos)
			slash = path.size();
		std::string part = path.substr(at, slash - at);
		if (part == "..") {
			if (!parts.empty() && parts.back() != "..")
				parts.pop_back();
			else if (path[0] != '/')
				parts.push_back(part);
			// "/.." is "/".
		} else if (!part.empty() && part != ".") {
			parts.push_back(part);
		}
		at = slash + 1;
	}
	return parts;
}

// No parts give "/" for an absolute path and "." for a relative one, never an empty string.
static std::string joined(bool absolute, const std::vector<std::string> &parts, size_t from = 0)
{
	std::string out = absolute ? "/" : "";
	for (size_t i = from; i < parts.size(); i++)
		out += (i > from ? "/" : "") + parts[i];
	return out.empty() ? "." : out;
}

// Whether a path is normal already: no empty, "." or ".." component, as most
// names a set holds are.
static bool is_normal(const std::string &path)
{
	if (path.empty() || path.back() == '/')
		return path == "/";
	size_t at = path[0] == '/' ? 1 : 0;
	while (at <= path.size()) {
		size_t slash = path.find('/', at);
		if (slash == std::string::npos)
			slash = path.size();
		size_t len = slash - at;
		if (len == 0 || (len == 1 && path[at] == '.') ||
		    (len == 2 && path[at] == '.' && path[at + 1] == '.'))
			return false;
		at = slash + 1;
	}
	return true;
}

std::string normal_path(const std::string &path)
{
	if (is_normal(path))
		return path;
	return joined(!path.empty() && path[0] == '/', components(path));
}

// Empty when getcwd fails, which callers must check before building a path on it.
static std::string current_folder()
{
	std::vector<char> buf(PATH_MAX);
	return getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
}

// Drops the shared leading parts, then climbs once for each folder part left: "/s/a/x" from "/s/b"
// gives "../a/x". The same path and folder give ".".
std::string relative_to(const std::string &path, const std::string &folder)
{
	bool pa = !path.empty() && path[0] == '/', fa = !folder.empty() && folder[0] == '/';
	std::string p = path, f = folder;
	// Parts compare only when both paths start from the same place, so the relative one of the two
	// is put below the current folder.
	if (pa != fa) {
		std::string cwd = current_folder();
		if (cwd.empty())
			return normal_path(path);
		(pa ? f : p) = cwd + "/" + (pa ? folder : path);
	}
	std::vector<std::string> pp = components(p), fp = components(f);
	size_t same = 0;
	// Stops at ".." even when both have it, so that the loop below meets it and falls back to an
	// absolute path.
	while (same < pp.size() && same < fp.size() && pp[same] == fp[same] && pp[same] != "..")
		same++;
	std::vector<std::string> out;
	for (size_t i = same; i < fp.size(); i++) {
		// A folder above the current one: its name is not known here.
		if (fp[i] == "..") {
			std::string cwd = current_folder();
			return cwd.empty() || pa ? normal_path(p) : normal_path(cwd + "/" + p);
		}
		out.push_back("..");
	}
	for (size_t i = same; i < pp.size(); i++)
		out.push_back(pp[i]);
	return joined(false, out);
}

std::string from_folder(const std::string &folder, const std::string &name)
{
	if (!name.empty() && name[0] == '/')
		return normal_path(name);
	return normal_path(folder + "/" + name);
}

std::string archive_checksum_line(const std::string &hex, const std::string &archive)
{
	return checksum_line(hex, base_name(archive));
}

// Each line carries the archive's base name, so it holds wherever the folder is moved. The first
// file that cannot be replaced ends the run with false; those already rewritten stay so.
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

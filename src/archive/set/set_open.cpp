// Opening a set: its record, its lists, its manifest and the archive of
// every list, each name resolved once.
#include "set_open.h"

#include "checksum.h"
#include "lines.h"
#include "media.h"
#include "pieces.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unordered_map>

bool resolve_form(const options &o, bool reading, set_form &form, set_record *record)
{
	form = set_form();
	form.format = o.format;
	form.compress = o.compress;
	form.dereference = o.dereference;
	form.format_known = o.format_given;
	form.filter_known = o.compress_given;
	set_record r;
	fault why;
	if (!read_record(o.master, r, why)) {
		if (why.err == ENOENT)
			return true;
		report_fault(fault_then(why, "the set's record cannot be read"));
		// A writing run writes the record again; a reading one must not guess.
		return !reading;
	}
	if (!o.format_given)
		form.format = r.format;
	// Writing too: a rerun rewrites the set as it was written.
	if (!o.compress_given)
		form.compress = r.compress;
	form.has_record = form.format_known = form.filter_known = true;
	if (record)
		*record = r;
	return true;
}

namespace
{

bool exists(const std::string &path, struct stat &st)
{
	return lstat(path.c_str(), &st) == 0;
}

bool exists(const std::string &path)
{
	struct stat st;
	return exists(path, st);
}

// Whether two names that both stand are one file.
bool same_file(const std::string &a, const std::string &b)
{
	struct stat sa, sb;
	return a == b || (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
	                  sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino);
}

// The manifest's lines, each by the one path it names from the current
// folder: from the manifest's folder, or, as sets written before named
// them, from the folder of the run.
struct manifest_lines {
	std::vector<std::pair<std::string, std::string>> lines; // name, hex
	std::unordered_map<std::string, std::string> by_path;   // path -> hex
};

// False, reported, when the manifest cannot be read or holds a line that is
// none, or one named twice, or one found both ways as different files.
bool read_manifest(const std::string &mname, manifest_lines &m)
{
	line_reader r;
	if (!open_set_lines(r, mname, CHECKSUM_LINE_MAX))
		return false;
	std::string folder = dir_name(mname);
	bool ok = true;
	std::string line, hex, name;
	size_t number = 0, malformed = 0;
	// What its lines are kept in, bounded whatever the manifest holds.
	size_t kept = 0, budget = memory_budget();
	std::unordered_map<std::string, size_t> seen;
	while (next_line(r, line)) {
		number++;
		if (!parse_checksum_line(line, hex, name)) {
			if (++malformed <= 10)
				report("%s: line %zu: not a checksum line", mname.c_str(), number);
			ok = false;
			continue;
		}
		kept += 4 * (name.size() + hex.size()) + 256;
		if (kept > budget) {
			report("%s: line %zu: more lines than the %zu MiB this run may keep of a "
			       "manifest: it is no manifest of a set",
			       mname.c_str(), number, budget >> 20);
			m = manifest_lines();
			return false;
		}
		if (!seen.emplace(normal_path(name), number).second) {
			report("%s: line %zu: %s named twice", mname.c_str(), number, name.c_str());
			ok = false;
			continue;
		}
		std::string there = from_folder(folder, name), here = normal_path(name);
		std::string path = there;
		if (here != there && exists(here)) {
			if (exists(there) && !same_file(there, here)) {
				report("%s: line %zu: %s is both %s and %s, which are not one file",
				       mname.c_str(), number, name.c_str(), there.c_str(),
				       here.c_str());
				ok = false;
				continue;
			}
			if (!exists(there))
				path = here;
		}
		m.lines.push_back({name, hex});
		m.by_path[path] = hex;
	}
	if (malformed > 10)
		report("%s: %zu more lines that are not checksum lines", mname.c_str(),
		       malformed - 10);
	return ok && !r.err;
}

// The list an archive of the set was made from, by its name: the suffixes of
// a piece, a filter and a format taken away; "" when it has none of them.
std::string list_of_archive(const std::string &archive)
{
	std::string name = without_piece(archive);
	for (const filter_info &f : every_filter) {
		std::string s = f.suffix;
		if (!s.empty() && name.size() > s.size() &&
		    name.compare(name.size() - s.size(), s.size(), s) == 0) {
			name.resize(name.size() - s.size());
			break;
		}
	}
	for (format_kind fmt : {FORMAT_NEWC, FORMAT_PAX}) {
		std::string s = format_suffix(fmt);
		if (name.size() > s.size() &&
		    name.compare(name.size() - s.size(), s.size(), s) == 0)
			return name.substr(0, name.size() - s.size());
	}
	return "";
}

// The lists of a set: the master list's lines, which need not be there with
// `without_master`; then the lists the set's record names, or else those of
// the archives the manifest names.
bool read_lists(const options &o, const set_view &v, bool without_master,
                std::vector<std::string> &lists)
{
	struct stat st;
	if (!without_master || stat(v.master.c_str(), &st) == 0 || errno != ENOENT)
		return read_master(v.master, lists, false);
	if (v.form.has_record && !v.record.lists.empty()) {
		for (const record_list &l : v.record.lists)
			lists.push_back(l.name);
		return true;
	}
	std::string mname = manifest_name(v.master);
	if (o.no_manifest || stat(mname.c_str(), &st) != 0) {
		report_errno(ENOENT, "%s", v.master.c_str());
		return false;
	}
	manifest_lines m;
	if (!read_manifest(mname, m))
		return false;
	bool ok = true;
	for (const auto &l : m.lines) {
		std::string list = list_of_archive(from_folder(dir_name(mname), l.first));
		if (list.empty()) {
			report("%s: %s is named as no archive of a set is", mname.c_str(),
			       l.first.c_str());
			ok = false;
		} else if (lists.empty() || lists.back() != list) {
			lists.push_back(list);
		}
	}
	if (ok && lists.empty()) {
		report("%s: names no archive", mname.c_str());
		ok = false;
	}
	return ok;
}

// A manifest (MASTER.sha256, its first line a checksum line) given in place
// of its master list: the master list's name; "" when it is no such
// manifest.
std::string master_of_manifest(const std::string &m)
{
	const std::string suffix = manifest_name("");
	if (m.size() <= suffix.size() || m.compare(m.size() - suffix.size(), suffix.size(), suffix))
		return "";
	struct stat st;
	line_reader r;
	std::string line, hex, name;
	if (stat(m.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
	    !open_set_lines(r, m, CHECKSUM_LINE_MAX) || !next_line(r, line) ||
	    !parse_checksum_line(line, hex, name))
		return "";
	return m.substr(0, m.size() - suffix.size());
}

// An archive of a list as it stands.
struct found_archive {
	std::string first; // its name
	unsigned second;   // its pieces; 0: whole
	format_kind format;
	filter compress;
};
typedef std::vector<found_archive> found_archives;

std::string first_file(const found_archive &a)
{
	return a.second ? piece_name(a.first, 1) : a.first;
}

std::string named(const found_archive &a)
{
	return a.first + (a.second ? " in " + std::to_string(a.second) + " pieces" : "");
}

// The archive of every list, whole or in pieces, through the manifest or,
// without one, by the suffixes of every format and filter the form leaves
// open.
// What finding the archives of the lists shares: the set, whether it has a
// manifest to take the names from, and what the record says of each list.
struct archive_finder {
	set_view &v;
	bool no_manifest;
	std::unordered_map<std::string, std::string> &manifest;
	std::unordered_map<std::string, const record_list *> recorded;
};

// Whether the set holds a file of that name: the manifest names it, or
// without one, it is there.
bool known(archive_finder &f, const std::string &name)
{
	return f.no_manifest ? exists(name) : f.manifest.count(normal_path(name)) > 0;
}

// A file of an archive, with the SHA-256 the manifest gives it, taken from
// what the manifest has left to name.
stream_file file_of(archive_finder &f, const std::string &name)
{
	stream_file file{name, ""};
	if (!f.no_manifest) {
		file.hex = f.manifest[normal_path(name)];
		f.manifest.erase(normal_path(name));
	}
	return file;
}

// The archives of a list, told by the record or the command line, or else
// any by its suffix; each whole or in pieces.
found_archives probe(archive_finder &f, const std::string &list)
{
	found_archives found;
	for (format_kind fmt : {FORMAT_NEWC, FORMAT_PAX}) {
		if (f.v.form.format_known && fmt != f.v.form.format)
			continue;
		for (const filter_info &filter : every_filter) {
			if (f.v.form.filter_known && filter.id != f.v.form.compress)
				continue;
			std::string name = archive_name(list, fmt, filter.id);
			if (known(f, name))
				found.push_back({name, 0, fmt, filter.id});
			unsigned pieces = 0;
			while (known(f, piece_name(name, pieces + 1)))
				pieces++;
			if (pieces)
				found.push_back({name, pieces, fmt, filter.id});
		}
	}
	return found;
}

// The archive of one list: from the master list's folder; as a run
// elsewhere named it, from the current folder; else, as on a medium of its
// own, beside the manifest. False (said) when two names of it are not one
// file, or it is there in more than one form; `found` empty when there is
// none.
bool locate(archive_finder &f, const std::string &list, found_archives &found,
            std::string &list_file)
{
	std::string there = from_folder(dir_name(f.v.master), list), here = normal_path(list);
	list_file = there;
	found = probe(f, there);
	if (here != there) {
		found_archives other = probe(f, here);
		if (found.empty()) {
			found = other;
			list_file = here;
		} else if (!other.empty() &&
		           !same_file(first_file(found[0]), first_file(other[0]))) {
			report("%s: its archive is both %s (from the master list's folder) and "
			       "%s (from the current folder), which are not one file",
			       list.c_str(), named(found[0]).c_str(), named(other[0]).c_str());
			f.v.names_ok = false;
			return false;
		}
	}
	if (found.empty() && !f.no_manifest) {
		list_file = from_folder(dir_name(f.v.manifest), base_name(list));
		found = probe(f, list_file);
	}
	if (found.empty())
		list_file = there;
	if (found.size() > 1) {
		std::string names;
		// The same archive whole and in pieces, which no filter tells apart.
		bool one_name = false;
		for (size_t k = 0; k < found.size(); k++) {
			names += (names.empty() ? "" : ", ") + named(found[k]);
			one_name = one_name || (k > 0 && found[k].first == found[k - 1].first);
		}
		report("%s: more than one archive (%s): %s", list.c_str(), names.c_str(),
		       one_name ? "remove the one that is not of this set"
		                : "say which with --compress");
		return false;
	}
	return true;
}

// A list without an archive, said: the first piece missing where the
// record says it was cut.
void say_missing(const archive_finder &f, const std::string &list, const record_list *rec)
{
	std::string name = archive_name(from_folder(dir_name(f.v.master), list), f.v.form.format,
	                                f.v.form.compress);
	if (rec && rec->pieces)
		name = piece_name(name, 1);
	if (f.no_manifest)
		report_errno(ENOENT, "%s", name.c_str());
	else
		report("%s: no archive of this list in the manifest %s", list.c_str(),
		       f.v.manifest.c_str());
}

// The list's archive found, with its files, their checksum files and its
// index; false (said) when its pieces are not those the record gives.
bool take_archive(archive_finder &f, const std::string &list, const std::string &list_file,
                  const found_archive &found, const record_list *rec)
{
	set_archive a;
	a.list = list;
	a.list_file = list_file;
	a.archive = found.first;
	a.pieces = found.second;
	a.format = found.format;
	a.compress = found.compress;
	if (!a.pieces)
		a.files.push_back(file_of(f, a.archive));
	for (unsigned n = 1; n <= a.pieces; n++)
		a.files.push_back(file_of(f, piece_name(a.archive, n)));
	if (rec && rec->pieces && rec->pieces != a.pieces) {
		std::string is = "it is there whole";
		if (a.pieces)
			is = std::to_string(a.pieces) +
			     (a.pieces == 1 ? " piece is there" : " pieces are there");
		report("%s: %s, but the set's record %s gives it %u pieces", a.archive.c_str(),
		       is.c_str(), record_name(f.v.master).c_str(), rec->pieces);
		f.v.names_ok = false;
		return false;
	}
	for (const stream_file &file : a.files) {
		a.sums.push_back(checksum_name(file.name));
		std::string hex;
		if (!read_checksum_file(a.sums.back(), file.name, hex))
			hex.clear();
		for (char &c : hex)
			c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
		a.sum_hex.push_back(hex);
	}
	a.index = index_name(a.archive);
	if (rec)
		a.index_sha256 = rec->index_sha256;
	f.v.archives.push_back(a);
	return true;
}

bool find_archives(set_view &v, bool no_manifest, manifest_lines &m)
{
	// Without a manifest, the set's record still says how many pieces an
	// archive was cut into, so that a last piece missing is found.
	archive_finder f{v, no_manifest, m.by_path, {}};
	for (const record_list &l : v.record.lists)
		f.recorded[l.name] = &l;
	bool ok = true;
	for (const auto &list : v.lists) {
		found_archives found;
		std::string list_file;
		if (!locate(f, list, found, list_file)) {
			ok = false;
			continue;
		}
		auto said = f.recorded.find(list);
		const record_list *rec = said == f.recorded.end() ? nullptr : said->second;
		if (found.empty()) {
			say_missing(f, list, rec);
			ok = false;
			continue;
		}
		if (!take_archive(f, list, list_file, found[0], rec))
			ok = false;
	}
	for (const record_parity_medium &p : v.record.parity.parity) {
		std::string name = parity_file_name(v.master, p.number);
		v.parity.push_back({name, parity_index_name(v.master, p.number), ""});
		if (!no_manifest) {
			v.parity.back().hex = f.manifest[normal_path(name)];
			f.manifest.erase(normal_path(name));
		}
	}
	size_t left_over = 0;
	for (const auto &left : f.manifest) {
		if (++left_over <= 10)
			report("%s: names %s, which is no archive of this set", v.manifest.c_str(),
			       left.first.c_str());
		ok = v.names_ok = false;
	}
	if (left_over > 10)
		report("%s: names %zu more files that are no archive of this set",
		       v.manifest.c_str(), left_over - 10);
	return ok;
}

} // namespace

bool set_open(const options &o, const set_needs &needs, set_view &v)
{
	v = set_view();
	v.master = o.master;
	if (needs.manifest_in_place) {
		std::string m = master_of_manifest(o.master);
		if (!m.empty())
			v.master = m;
	}
	options at = o;
	at.master = v.master;
	if (!resolve_form(at, true, v.form, &v.record))
		return false;
	if (!read_lists(o, v, needs.without_master, v.lists))
		return false;
	v.manifest = manifest_name(v.master);
	bool no_manifest = o.no_manifest;
	manifest_lines m;
	if (!no_manifest) {
		struct stat st;
		if (needs.manifest_optional && stat(v.manifest.c_str(), &st) != 0) {
			no_manifest = true;
		} else if (line_reader r; !open_set_lines(r, v.manifest, CHECKSUM_LINE_MAX)) {
			// Every list then counts as one without its archive.
			report("%s: a set without a manifest needs --no-manifest",
			       v.manifest.c_str());
			v.names_ok = v.complete = false;
			return true;
		} else {
			v.has_manifest = true;
			if (!read_manifest(v.manifest, m))
				v.names_ok = false;
		}
	}
	v.complete = find_archives(v, no_manifest, m) && v.names_ok;
	return true;
}

// Writing the manifest from the checksum files, and reading it back.
#include "manifest.h"

#include "checksum.h"
#include "lines.h"
#include "paths.h"
#include "pending.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"
#include "set_lock.h"
#include "set_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unordered_map>

bool write_manifest(const options &o, const std::vector<std::string> &lists,
                    const std::vector<done_archive> &archives)
{
	std::string text;
	// Named from the manifest's own folder, as sha256sum -c reads them there.
	std::string folder = dir_name(manifest_name(o.master));
	set_record record;
	record.format = o.format;
	record.compress = o.compress;
	record.dereference = o.dereference;
	record.lists.reserve(lists.size());
	for (size_t i = 0; i < lists.size(); i++) {
		const done_archive &a = archives[i];
		record.lists.push_back({lists[i], "", 0, ""});
		if (!a.done)
			continue;
		for (size_t k = 0; k < a.files.names.size(); k++)
			text +=
			    checksum_line(a.files.hex[k], relative_to(a.files.names[k], folder));
		record_list &l = record.lists.back();
		l.pieces = a.files.pieces;
		l.sha256 = a.list_sha256;
		l.index_sha256 = a.index_sha256;
	}
	return replace_file(manifest_name(o.master), text) && write_record(o.master, record);
}

bool gather_manifest(const options &o, const std::vector<std::string> &lists,
                     std::vector<bool> *complete)
{
	bool all = true;
	if (complete)
		complete->assign(lists.size(), true);
	std::vector<done_archive> archives(lists.size());
	for (size_t i = 0; i < lists.size(); i++) {
		done_archive &a = archives[i];
		std::string archive = archive_name(lists[i], o.format, o.compress);
		if (!archive_complete(lists[i], archive, a.files)) {
			if (complete)
				(*complete)[i] = false;
			else
				report("%s: no complete archive yet", lists[i].c_str());
			all = false;
			continue;
		}
		a.done = true;
		if (!index_summary(index_name(archive), a.list_sha256, a.index_sha256)) {
			a.list_sha256.clear();
			a.index_sha256.clear();
		}
	}
	return write_manifest(o, lists, archives) && all;
}

int run_gather(const options &o)
{
	std::vector<std::string> lists;
	if (!read_master(o.master, lists))
		return 1;
	set_lock lock;
	if (!lock_set(lock, o.master, true) || !remove_leftovers(lists, o.master))
		return 1;
	bool ok = gather_manifest(o, lists);
	return ok && !stdout_failed() ? 0 : 1;
}

// The manifest's lines, by the path each names from the current folder:
// from the manifest's folder (`from_there`), or as sets written before named
// them, from the folder of the run.
struct manifest_lines {
	std::vector<std::pair<std::string, std::string>> lines; // name, hex
	std::unordered_map<std::string, std::string> by_path;   // path -> hex
};

// False, reported, when the manifest cannot be read or holds a line that is
// none; `opened` false when there is none to read.
static bool read_manifest(const std::string &mname, manifest_lines &m, bool &opened)
{
	line_reader r;
	opened = open_lines(r, mname);
	if (!opened) {
		report("%s: a set without a manifest needs --no-manifest", mname.c_str());
		return false;
	}
	bool ok = true;
	std::string line, hex, name;
	size_t number = 0;
	std::unordered_map<std::string, size_t> seen;
	while (next_line(r, line)) {
		number++;
		if (!parse_checksum_line(line, hex, name)) {
			report("%s: line %zu: not a checksum line", mname.c_str(), number);
			ok = false;
			continue;
		}
		if (!seen.emplace(normal_path(name), number).second) {
			report("%s: line %zu: %s named twice", mname.c_str(), number, name.c_str());
			ok = false;
			continue;
		}
		m.lines.push_back({name, hex});
	}
	return ok && !r.err;
}

static void take_paths(manifest_lines &m, const std::string &folder, bool from_there)
{
	m.by_path.clear();
	for (const auto &l : m.lines)
		m.by_path[from_there ? from_folder(folder, l.first) : normal_path(l.first)] =
		    l.second;
}

// The names of every archive a list may have, whole or cut, by the suffixes.
static std::vector<std::string> candidates(const std::string &list)
{
	std::vector<std::string> names;
	for (format_kind fmt : {FORMAT_NEWC, FORMAT_PAX})
		for (const filter_info &f : every_filter)
			names.push_back(archive_name(list, fmt, f.id));
	return names;
}

bool find_archives(const options &o, const std::vector<std::string> &lists,
                   std::vector<set_archive> &set)
{
	bool ok = true;
	std::string mname = manifest_name(o.master);
	std::string mfolder = dir_name(mname);
	manifest_lines m;
	if (!o.no_manifest) {
		bool opened;
		if (!read_manifest(mname, m, opened))
			ok = false;
		if (!opened)
			return false;
		// Which way it names the archives: the way that finds more of
		// this set's, by its first lists (both are the same from the
		// manifest's folder).
		size_t there = 0, here = 0;
		size_t sample = std::min<size_t>(lists.size(), 64);
		for (bool from_there : {true, false}) {
			if (normal_path(mfolder) == ".")
				break;
			take_paths(m, mfolder, from_there);
			size_t &count = from_there ? there : here;
			// A list's own name counts before its name from the master
			// list's folder.
			for (size_t i = 0; i < sample; i++)
				for (int own = 2; own >= 0; own--) {
					const std::string &list = lists[i];
					std::string l = own == 2 ? list
					                : own == 1
					                    ? from_folder(dir_name(o.master), list)
					                    : from_folder(mfolder, base_name(list));
					size_t weight = own == 2 ? sample + 1 : 1;
					for (const std::string &c : candidates(l))
						if (m.by_path.count(normal_path(c)) ||
						    m.by_path.count(normal_path(piece_name(c, 1))))
							count += weight;
				}
		}
		take_paths(m, mfolder, there >= here);
	}
	std::unordered_map<std::string, std::string> &manifest = m.by_path;

	// Without a manifest, the set's record still says how many pieces an
	// archive was cut into, so that a last piece missing is found.
	std::unordered_map<std::string, unsigned> recorded;
	set_record record;
	std::string why;
	if (o.no_manifest && read_record(o.master, record, why))
		for (const record_list &l : record.lists)
			recorded[l.name] = l.pieces;
	auto known = [&](const std::string &name) {
		struct stat st;
		return o.no_manifest ? lstat(name.c_str(), &st) == 0
		                     : manifest.count(normal_path(name)) > 0;
	};
	auto file_of = [&](const std::string &name) {
		stream_file f{name, ""};
		if (!o.no_manifest) {
			f.hex = manifest[normal_path(name)];
			manifest.erase(normal_path(name));
		}
		return f;
	};

	// The archives of a list, told by the record or the command line, or
	// else any by its suffix; each whole or in pieces.
	auto probe = [&](const std::string &list) {
		std::vector<std::pair<std::string, unsigned>> found; // name, pieces
		for (format_kind fmt : {FORMAT_NEWC, FORMAT_PAX}) {
			if ((o.has_record || o.format_given) && fmt != o.format)
				continue;
			for (const filter_info &f : every_filter) {
				if ((o.has_record || o.compress != FILTER_NONE) &&
				    f.id != o.compress)
					continue;
				std::string name = archive_name(list, fmt, f.id);
				if (known(name))
					found.push_back({name, 0});
				unsigned pieces = 0;
				while (known(piece_name(name, pieces + 1)))
					pieces++;
				if (pieces)
					found.push_back({name, pieces});
			}
		}
		return found;
	};
	std::string master_folder = dir_name(o.master);
	for (const auto &list : lists) {
		std::vector<std::pair<std::string, unsigned>> found = probe(list);
		// Run from another folder than the set's: the list's name from
		// the master list's folder.
		// Else, as on a medium of its own, beside the manifest.
		std::string list_file = list;
		if (found.empty() && master_folder != "." && !list.empty() && list[0] != '/') {
			list_file = from_folder(master_folder, list);
			found = probe(list_file);
		}
		if (found.empty() && !o.no_manifest) {
			list_file = from_folder(mfolder, base_name(list));
			found = probe(list_file);
		}
		if (found.empty())
			list_file = list;
		if (found.size() > 1) {
			std::string names;
			// The same archive whole and in pieces, which no filter
			// tells apart.
			bool one_name = false;
			for (size_t k = 0; k < found.size(); k++) {
				const auto &x = found[k];
				names += (names.empty() ? "" : ", ") + x.first;
				if (x.second)
					names += " in " + std::to_string(x.second) + " pieces";
				one_name = one_name || (k > 0 && x.first == found[k - 1].first);
			}
			report("%s: more than one archive (%s): %s", list.c_str(), names.c_str(),
			       one_name ? "remove the one that is not of this set"
			                : "say which with --compress");
			ok = false;
			continue;
		}
		if (found.empty()) {
			std::string name = archive_name(list, o.format, o.compress);
			// Cut into pieces, by the record: the first is missing.
			auto said = recorded.find(list);
			if (said != recorded.end() && said->second)
				name = piece_name(name, 1);
			if (o.no_manifest)
				report_errno(ENOENT, "%s", name.c_str());
			else
				report("%s: no archive of this list in the manifest %s",
				       list.c_str(), mname.c_str());
			ok = false;
			continue;
		}
		set_archive a;
		a.list = list;
		a.list_file = list_file;
		a.archive = found[0].first;
		a.pieces = found[0].second;
		if (!a.pieces)
			a.files.push_back(file_of(a.archive));
		for (unsigned n = 1; n <= a.pieces; n++)
			a.files.push_back(file_of(piece_name(a.archive, n)));
		auto said = recorded.find(list);
		if (said != recorded.end() && said->second && said->second != a.pieces) {
			std::string there = "it is there whole";
			if (a.pieces)
				there = std::to_string(a.pieces) +
				        (a.pieces == 1 ? " piece is there" : " pieces are there");
			report("%s: %s, but the set's record %s gives it %u pieces",
			       a.archive.c_str(), there.c_str(), record_name(o.master).c_str(),
			       said->second);
			ok = false;
			continue;
		}
		set.push_back(a);
	}
	for (const auto &left : manifest) {
		report("%s: names %s, which is no archive of this set", mname.c_str(),
		       left.first.c_str());
		ok = false;
	}
	return ok;
}

bool manifest_in_place(options &o)
{
	const std::string suffix = manifest_name("");
	const std::string &m = o.master;
	if (m.size() <= suffix.size() || m.compare(m.size() - suffix.size(), suffix.size(), suffix))
		return false;
	struct stat st;
	line_reader r;
	std::string line, hex, name;
	if (stat(m.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !open_lines(r, m) ||
	    !next_line(r, line) || !parse_checksum_line(line, hex, name))
		return false;
	o.master = m.substr(0, m.size() - suffix.size());
	return true;
}

// The list an archive of the set was made from, by its name: the suffixes of
// a piece, a filter and a format taken away; "" when it has none of them.
static std::string list_of_archive(const std::string &archive)
{
	std::string name = archive;
	size_t part = name.rfind(".part");
	if (part != std::string::npos && name.size() - part >= 8 &&
	    name.find_first_not_of("0123456789", part + 5) == std::string::npos)
		name.resize(part);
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

bool read_set_lists(const options &o, std::vector<std::string> &lists)
{
	struct stat st;
	if (stat(o.master.c_str(), &st) == 0 || errno != ENOENT)
		return read_master(o.master, lists, false);
	// The master list is not there: the set's record names its lists, and
	// else the manifest its archives.
	set_record record;
	std::string why;
	if (read_record(o.master, record, why) && !record.lists.empty()) {
		for (const record_list &l : record.lists)
			lists.push_back(l.name);
		return true;
	}
	std::string mname = manifest_name(o.master);
	manifest_lines m;
	bool opened;
	if (o.no_manifest || stat(mname.c_str(), &st) != 0) {
		report_errno(ENOENT, "%s", o.master.c_str());
		return false;
	}
	if (!read_manifest(mname, m, opened))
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

int64_t set_bytes(const std::vector<set_archive> &set)
{
	int64_t bytes = 0;
	for (const auto &s : set)
		for (const auto &f : s.files) {
			struct stat st;
			if (stat(f.name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
				bytes += st.st_size;
		}
	return bytes;
}

json_archive json_of(const set_archive &s, const char *status, bool failed)
{
	json_archive a;
	a.name = s.archive;
	a.list = s.list;
	a.pieces = s.pieces;
	for (const auto &f : s.files) {
		struct stat st;
		if (stat(f.name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
			a.bytes = (a.bytes < 0 ? 0 : a.bytes) + st.st_size;
	}
	a.status = status;
	a.failed = failed;
	return a;
}

std::vector<json_archive> in_master_order(const options &o, const std::vector<std::string> &lists,
                                          const std::vector<set_archive> &set,
                                          const std::vector<json_archive> &found)
{
	std::vector<json_archive> out;
	size_t k = 0;
	for (const auto &list : lists) {
		if (k < set.size() && k < found.size() && set[k].list == list) {
			out.push_back(found[k++]);
			continue;
		}
		json_archive a;
		a.name = archive_name(list, o.format, o.compress);
		a.list = list;
		a.status = "missing";
		a.failed = true;
		out.push_back(a);
	}
	return out;
}

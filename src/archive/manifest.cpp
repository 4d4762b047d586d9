// Writing the manifest from the checksum files, and reading it back.
#include "manifest.h"

#include "checksum.h"
#include "lines.h"
#include "pending.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"
#include "set_record.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unordered_map>

// quiet: the lists without a complete archive are not named; with
// `complete`, which they are is kept for the caller to name.
static bool make_manifest(const options &o, const std::vector<std::string> &lists, bool quiet,
                          std::vector<bool> *complete)
{
	std::string text;
	bool all = true;
	if (complete)
		complete->assign(lists.size(), true);
	set_record record;
	record.format = o.format;
	record.compress = o.compress;
	record.dereference = o.dereference;
	for (size_t i = 0; i < lists.size(); i++) {
		std::string archive = archive_name(lists[i], o.format, o.compress);
		archive_files found;
		record.lists.push_back({lists[i], "", 0, ""});
		if (!archive_complete(lists[i], archive, found)) {
			if (complete)
				(*complete)[i] = false;
			if (!quiet)
				report("%s: no complete archive yet", lists[i].c_str());
			all = false;
			continue;
		}
		for (size_t k = 0; k < found.names.size(); k++)
			text += checksum_line(found.hex[k], found.names[k]);
		record_list &l = record.lists.back();
		l.pieces = found.pieces;
		if (!index_summary(index_name(archive), l.sha256, l.index_sha256)) {
			l.sha256.clear();
			l.index_sha256.clear();
		}
	}
	if (!replace_file(manifest_name(o.master), text) || !write_record(o.master, record))
		return false;
	return all || (quiet && !complete);
}

bool gather_manifest(const options &o, const std::vector<std::string> &lists,
                     std::vector<bool> *complete)
{
	return make_manifest(o, lists, complete != nullptr, complete);
}

// True when the manifest was written.
bool update_manifest(const options &o, const std::vector<std::string> &lists)
{
	return make_manifest(o, lists, true, nullptr);
}

int run_gather(const options &o)
{
	std::vector<std::string> lists;
	if (!read_master(o.master, lists))
		return 1;
	bool ok = gather_manifest(o, lists);
	return ok && !stdout_failed() ? 0 : 1;
}

bool find_archives(const options &o, const std::vector<std::string> &lists,
                   std::vector<set_archive> &set)
{
	bool ok = true;
	std::unordered_map<std::string, std::string> manifest; // archive -> hex
	std::string mname = manifest_name(o.master);
	if (!o.no_manifest) {
		line_reader r;
		if (!open_lines(r, mname)) {
			report("%s: a set without a manifest needs --no-manifest", mname.c_str());
			return false;
		}
		std::string line, hex, name;
		size_t number = 0;
		while (next_line(r, line)) {
			number++;
			if (!parse_checksum_line(line, hex, name)) {
				report("%s: line %zu: not a checksum line", mname.c_str(), number);
				ok = false;
				continue;
			}
			if (!manifest.emplace(name, hex).second) {
				report("%s: line %zu: %s named twice", mname.c_str(), number,
				       shown(name).c_str());
				ok = false;
			}
		}
		if (r.err)
			ok = false;
	}

	for (const auto &list : lists) {
		set_archive a;
		a.list = list;
		std::vector<std::string> found;
		// Told by the record or the command line, or else any archive
		// of the list by its suffix.
		for (format_kind fmt : {FORMAT_NEWC, FORMAT_PAX}) {
			if ((o.has_record || o.format_given) && fmt != o.format)
				continue;
			for (const filter_info &f : every_filter) {
				if ((o.has_record || o.compress != FILTER_NONE) &&
				    f.id != o.compress)
					continue;
				std::string name = archive_name(list, fmt, f.id);
				struct stat st;
				bool known = o.no_manifest ? lstat(name.c_str(), &st) == 0
				                           : manifest.count(name) > 0;
				if (known)
					found.push_back(name);
			}
		}
		if (found.size() > 1) {
			std::string names;
			for (const auto &name : found)
				names += (names.empty() ? "" : ", ") + shown(name);
			report("%s: more than one archive (%s): say which with --compress",
			       shown(list).c_str(), names.c_str());
			ok = false;
			continue;
		}
		if (found.empty()) {
			std::string name = archive_name(list, o.format, o.compress);
			if (o.no_manifest)
				report_errno(ENOENT, "%s", shown(name).c_str());
			else
				report("%s: no archive of this list in the manifest %s",
				       shown(list).c_str(), mname.c_str());
			ok = false;
			continue;
		}
		a.archive = found[0];
		if (!o.no_manifest) {
			a.hex = manifest[a.archive];
			manifest.erase(a.archive);
		}
		set.push_back(a);
	}
	for (const auto &left : manifest) {
		report("%s: names %s, which is no archive of this set", mname.c_str(),
		       shown(left.first).c_str());
		ok = false;
	}
	return ok;
}

// Writing the manifest from the checksum files, and reading it back.
#include "manifest.h"

#include "checksum.h"
#include "lines.h"
#include "pending.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"
#include "set_lock.h"
#include "set_record.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unordered_map>

// Writes a set's manifest and record, and finds the set's archives again for reading.
// gather_manifest collects what the checksum files and indexes say of each list and passes it to
// write_manifest, which needs one done_archive per list in the same order; run_gather does this
// under the set's lock. find_archives goes the other way, from the manifest or, with
// --no-manifest, from the names on disk, to one set_archive per list. These keep the order of the
// lists, which in_master_order relies on to fill the gaps.
bool write_manifest(const options &o, const std::vector<std::string> &lists,
                    const std::vector<done_archive> &archives)
{
	std::string text;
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
			text += checksum_line(a.files.hex[k], a.files.names[k]);
		record_list &l = record.lists.back();
		l.pieces = a.files.pieces;
		l.sha256 = a.list_sha256;
		l.index_sha256 = a.index_sha256;
	}
	return replace_file(manifest_name(o.master), text) && write_record(o.master, record);
}

// With `complete` given, the caller is left to report the lists that lack an archive; without it
// they are reported here. It takes no lock itself.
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
		// An index that gives no summary does not hold the archive back: it stays in the manifest,
		// and the record gets empty sums.
		if (!index_summary(index_name(archive), a.list_sha256, a.index_sha256)) {
			a.list_sha256.clear();
			a.index_sha256.clear();
		}
	}
	// Writing comes first in the condition, so the archives that are complete reach the manifest
	// even when others are not.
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

// Except for a manifest that cannot be opened, a problem does not stop the search: the list is
// left out of `set`, the rest are still looked at, and the answer is false.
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
				       name.c_str());
				ok = false;
			}
		}
		if (r.err)
			ok = false;
	}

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
		return o.no_manifest ? lstat(name.c_str(), &st) == 0 : manifest.count(name) > 0;
	};
	auto file_of = [&](const std::string &name) {
		stream_file f{name, ""};
		if (!o.no_manifest) {
			// Taking the entry out marks it as used; what is left at the end belongs to no list. A
			// name may be asked for once, as a second time would give an empty sum.
			f.hex = manifest[name];
			manifest.erase(name);
		}
		return f;
	};

	for (const auto &list : lists) {
		// Told by the record or the command line, or else any archive
		// of the list by its suffix; each whole or in pieces.
		std::vector<std::pair<std::string, unsigned>> found; // name, pieces
		for (format_kind fmt : {FORMAT_NEWC, FORMAT_PAX}) {
			if ((o.has_record || o.format_given) && fmt != o.format)
				continue;
			for (const filter_info &f : every_filter) {
				// Without a record, FILTER_NONE cannot be told from no choice made, so all filters
				// are tried; with one it is a choice like the others.
				if ((o.has_record || o.compress != FILTER_NONE) &&
				    f.id != o.compress)
					continue;
				std::string name = archive_name(list, fmt, f.id);
				if (known(name))
					found.push_back({name, 0});
				unsigned pieces = 0;
				// Counting stops at the first gap: pieces 1, 2 and 4 give 2. Piece 4 is then left
				// over in the manifest or, without one, the count differs from the record's.
				while (known(piece_name(name, pieces + 1)))
					pieces++;
				if (pieces)
					found.push_back({name, pieces});
			}
		}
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
				// The whole and the cut form of one name are pushed one after the other, so
				// comparing neighbours is enough.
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
		a.archive = found[0].first;
		a.pieces = found[0].second;
		if (!a.pieces)
			a.files.push_back(file_of(a.archive));
		for (unsigned n = 1; n <= a.pieces; n++)
			a.files.push_back(file_of(piece_name(a.archive, n)));
		auto said = recorded.find(list);
		// A recorded 0 says nothing of a cut and is not checked; 3 recorded and 2 found is
		// refused.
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
		// The first size replaces a negative count, so 100 and 50 bytes after a start of -1 make
		// 150; with no file there the count stays as it was.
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
		// One walk through both: for lists a, b, c and a set of a and c, b becomes missing and c
		// takes found[1]. Lists past the end of `found` are missing too.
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

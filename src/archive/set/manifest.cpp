// Writing the manifest from the checksum files, and reading it back.
#include "manifest.h"

#include "checksum.h"
#include "lines.h"
#include "paths.h"
#include "pending.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"
#include "set_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unordered_map>

namespace
{

// The parity media of the set's record stay in the record and the manifest
// while they are the parity of these very media: every archive done, each
// file the one (by its SHA-256) the parity was made of. Otherwise they are
// dropped, and --parity makes them again.
void keep_parity(const std::string &master, const std::string &folder,
                 const std::vector<done_archive> &archives, set_record &record, std::string &text)
{
	// The old record is read from disk here, so this has to run before write_manifest writes the
	// new one over it.
	set_record old;
	fault why;
	if (!read_record(master, old, why) || !old.parity.m)
		return;
	std::vector<std::string> hex;
	for (const done_archive &a : archives) {
		// One archive not done is enough to leave the new record without parity, since the media
		// are then not all known.
		if (!a.done)
			return;
		hex.insert(hex.end(), a.files.hex.begin(), a.files.hex.end());
	}
	if (hex.size() != old.parity.media.size())
		return;
	// Digests are compared by position, in the order of the lists and of the pieces in each. The
	// same files in another order therefore do not match, and the parity is dropped.
	for (size_t i = 0; i < hex.size(); i++)
		if (hex[i] != old.parity.media[i].sha256)
			return;
	record.parity = old.parity;
	for (const record_parity_medium &m : record.parity.parity)
		text += checksum_line(m.sha256,
		                      relative_to(parity_file_name(master, m.number), folder));
}

} // namespace

bool write_manifest(const options &o, const set_form &form, const std::vector<std::string> &lists,
                    const std::vector<done_archive> &archives)
{
	std::string text;
	// Named from the manifest's own folder, as sha256sum -c reads them there.
	std::string folder = dir_name(manifest_name(o.master));
	set_record record;
	record.format = form.format;
	record.compress = form.compress;
	record.dereference = form.dereference;
	record.lists.reserve(lists.size());
	for (size_t i = 0; i < lists.size(); i++) {
		const done_archive &a = archives[i];
		// A list gets its entry even without an archive, with empty digests and 0 pieces, so that
		// entry i of the record stays list i.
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
	keep_parity(o.master, folder, archives, record, text);
	// The record is written after the manifest and only if that succeeded; a failed manifest
	// leaves the old record in place.
	return replace_file(manifest_name(o.master), text) && write_record(o.master, record);
}

// The result is false both when a list has no complete archive and when writing failed; `complete`
// and `found` let the caller tell which lists are missing.
bool gather_manifest(const options &o, const set_form &form, const std::vector<std::string> &lists,
                     std::vector<bool> *complete, std::vector<done_archive> *found)
{
	bool all = true;
	if (complete)
		complete->assign(lists.size(), true);
	std::vector<done_archive> archives(lists.size());
	for (size_t i = 0; i < lists.size(); i++) {
		done_archive &a = archives[i];
		std::string archive = archive_name(lists[i], form.format, form.compress);
		if (!archive_complete(lists[i], archive, a.files)) {
			// A caller that passes `complete` names the missing lists itself, as engine_results
			// does through `name`; otherwise they are reported here.
			if (complete)
				(*complete)[i] = false;
			else
				report("%s: no complete archive yet", lists[i].c_str());
			all = false;
			continue;
		}
		a.done = true;
		// An index that gives no summary does not undo the archive: it stays done, and both
		// digests are cleared so that no half-filled pair reaches the record.
		if (!index_summary(index_name(archive), a.list_sha256, a.index_sha256)) {
			a.list_sha256.clear();
			a.index_sha256.clear();
		}
	}
	// Written even when lists are missing, so that the manifest covers the archives there so far.
	bool written = write_manifest(o, form, lists, archives);
	// The swap comes after write_manifest has used the archives, and leaves the caller's former
	// contents to be freed here.
	if (found)
		found->swap(archives);
	return written && all;
}

int64_t set_bytes(const std::vector<set_archive> &set)
{
	int64_t bytes = 0;
	for (const auto &s : set)
		for (const auto &f : s.files) {
			struct stat st;
			// A file that is gone or not a regular one adds nothing, so the sum is of what is
			// there now, not of what the set should hold.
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
		// A negative size means none known yet, and the first file found turns it into a sum:
		// pieces of 100 and 50 bytes give 100, then 150. If no file is found it stays as it was.
		if (stat(f.name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
			a.bytes = (a.bytes < 0 ? 0 : a.bytes) + st.st_size;
	}
	a.status = status;
	a.failed = failed;
	return a;
}

// `set` and `found` run in parallel, and `set` must keep the order of `lists`, as k moves on only
// at a match. With lists A, B, C and a set of A and C, A takes found[0], B is made up as missing,
// and C takes found[1]. An entry out of order would hold k back and turn the lists after it into
// missing ones.
std::vector<json_archive> in_master_order(format_kind format, filter compress,
                                          const std::vector<std::string> &lists,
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
		a.name = archive_name(list, format, compress);
		a.list = list;
		a.status = "missing";
		a.failed = true;
		out.push_back(a);
	}
	return out;
}

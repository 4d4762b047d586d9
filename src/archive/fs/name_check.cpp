// Clashes of names across a set: filters first, exact names only for their
// candidates.
#include "name_check.h"

#include "entry_names.h"
#include "pending.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unordered_map>

namespace
{

// Looks for clashing names in two passes. name_check_add cleans each name, tests it and the
// folders above it against two Bloom filters, puts the hash of a possible clash among the
// candidates and appends the name to a scratch file. name_check_done reads that file back from the
// start and compares whole strings, for names whose hash is a candidate. Problems met in the first
// pass stay in `failed`, so the final answer is false even when the second pass finds none.
struct name_record {
	uint32_t kind;
	uint32_t name_len;
	uint32_t archive_len;
	uint64_t entry;
};

// What an exact look knows of a name: whether it is a folder's, and where
// it first stood.
struct name_seen {
	// Also true for a folder known just from an entry below it.
	bool folder;
	std::string archive;
	uint64_t entry;
};

void named_again(const std::string &archive, const std::string &name, const name_seen &first)
{
	report("%s: %s: named again in the set (first in %s, entry %llu); --extract refuses it",
	       archive.c_str(), name.c_str(), first.archive.c_str(),
	       static_cast<unsigned long long>(first.entry));
}

void below_file(const std::string &archive, const std::string &name, const std::string &way,
                const name_seen &first)
{
	report("%s: %s: below %s, which the set makes no folder (%s, entry %llu); --extract "
	       "refuses it",
	       archive.c_str(), name.c_str(), way.c_str(), first.archive.c_str(),
	       static_cast<unsigned long long>(first.entry));
}

} // namespace

bool name_check_add(name_check &c, const char *raw, mode_t kind, const std::string &archive,
                    size_t entry)
{
	std::string name;
	bool folder = kind == S_IFDIR;
	if (const char *why = clean_name(raw, folder, name)) {
		report("%s: %s: %s; --extract refuses it", archive.c_str(), raw ? raw : "", why);
		c.failed = true;
		return false;
	}
	// The set's own folder may be named any number of times and has nothing to clash with.
	if (name.empty())
		return true;
	bool ok = true;
	folders_on_the_way(name, [&](const std::string &way) {
		// This sees links that came earlier in the set; a link that comes after entries below it
		// is in `names` already and becomes a candidate.
		if (ok && c.links.count(way)) {
			report("%s: %s: below %s, a symbolic link of the set; --extract refuses it",
			       archive.c_str(), name.c_str(), way.c_str());
			ok = false;
		}
		uint64_t h = name_hash(way);
		if (bloom_has(c.files, h))
			c.candidates.push_back(h);
		bloom_add(c.names, h);
	});
	uint64_t h = name_hash(name);
	// A folder clashes with a non-folder alone, anything else with whatever had the name before.
	// Folders on the way stand in `names` too, so "a/b" and then a file "a" makes "a" a candidate.
	if (folder ? bloom_has(c.files, h) : bloom_add(c.names, h))
		c.candidates.push_back(h);
	if (folder)
		bloom_add(c.names, h);
	else
		bloom_add(c.files, h);
	if (kind == S_IFLNK)
		c.links.insert(name);
	if (!c.record && !c.failed) {
		c.record = scratch_file();
		if (!c.record)
			c.failed = true;
	}
	if (c.record) {
		name_record r = {static_cast<uint32_t>(kind), static_cast<uint32_t>(name.size()),
		                 static_cast<uint32_t>(archive.size()), entry};
		if (fwrite(&r, sizeof r, 1, c.record.get()) != 1 ||
		    fwrite(name.data(), 1, name.size(), c.record.get()) != name.size() ||
		    fwrite(archive.data(), 1, archive.size(), c.record.get()) != archive.size()) {
			report_errno(errno, "a temporary file");
			c.record.reset();
			c.failed = true;
		}
	}
	if (!ok)
		c.failed = true;
	return ok;
}

bool name_check_done(name_check &c)
{
	// A Bloom filter may hit wrongly but does not miss, so no candidates means no clash.
	if (c.candidates.empty() || !c.record)
		return !c.failed;
	std::vector<uint64_t> &cand = c.candidates;
	std::sort(cand.begin(), cand.end());
	cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
	auto candidate = [&](const std::string &s) {
		return std::binary_search(cand.begin(), cand.end(), name_hash(s));
	};
	FILE *f = c.record.get();
	if (fflush(f) != 0 || fseeko(f, 0, SEEK_SET) != 0) {
		report_errno(errno, "a temporary file");
		return false;
	}
	// The same look as the first, with the names themselves, for the
	// candidates only.
	std::unordered_map<std::string, name_seen> seen;
	name_record r;
	std::string name, archive;
	bool ok = !c.failed;
	while (fread(&r, sizeof r, 1, f) == 1) {
		name.resize(r.name_len);
		archive.resize(r.archive_len);
		if ((r.name_len && fread(&name[0], 1, r.name_len, f) != r.name_len) ||
		    (r.archive_len && fread(&archive[0], 1, r.archive_len, f) != r.archive_len))
			break;
		bool folder = r.kind == S_IFDIR;
		bool below = false;
		folders_on_the_way(name, [&](const std::string &way) {
			if (!candidate(way))
				return;
			auto it = seen.find(way);
			if (it == seen.end()) {
				// An entry makes its parents folders: after "a/b", a file "a" is reported as named
				// again, while a file "a" followed by "a/b" is reported as an entry below a file.
				seen.emplace(way, name_seen{true, archive, r.entry});
			} else if (!it->second.folder && !below) {
				below_file(archive, name, way, it->second);
				below = true;
				ok = false;
			}
		});
		if (!candidate(name))
			continue;
		auto it = seen.find(name);
		if (it == seen.end())
			seen.emplace(name, name_seen{folder, archive, r.entry});
		else if (!(folder && it->second.folder)) {
			named_again(archive, name, it->second);
			ok = false;
		}
	}
	if (ferror(f)) {
		report_errno(errno, "a temporary file");
		ok = false;
	}
	return ok;
}

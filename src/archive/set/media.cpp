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

// Numbers the files of a set as media, finds the one that --only names, and reports what is lost
// when an archive is not restored. Medium numbers are positions in media_of's vector plus one, so
// its order, archive by archive and file by file, is what medium_number and medium_words rely on.
// Entry counts come from an archive's index, and from the lines of its list only when that index
// cannot be read. name_cut_links works from the indexes alone and joins the names of one file
// across archives by device and inode.
std::vector<medium> media_of(const std::vector<set_archive> &set)
{
	std::vector<medium> media;
	for (size_t i = 0; i < set.size(); i++)
		for (size_t k = 0; k < set[i].files.size(); k++)
			media.push_back({i, k});
	return media;
}

bool medium_number(const std::string &only, size_t count, size_t &number)
{
	const char *s = only.c_str();
	char *end = nullptr;
	errno = 0;
	// strtoull by itself would skip blanks and take a sign, and "-1" would wrap to a huge number,
	// so a digit must come first. Otherwise `end` stays null and the test below refuses the text;
	// "3x" is refused by what is left at `end`, and a number too large by errno.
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

std::string medium_words(const std::vector<set_archive> &set, const std::vector<medium> &media,
                         size_t number)
{
	std::string words =
	    "medium " + std::to_string(number) + " of " + std::to_string(media.size());
	// `number` counts from 1. A 0 wraps round to the largest size_t, which at() refuses with an
	// exception, as it does a number past the last medium.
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
	fault why;
	if (!read_index(index_name(s.archive), x, why))
		return false;
	count = x.entries.size();
	return true;
}

bool entries_of(const set_archive &s, size_t &count)
{
	// When by_index fails it leaves `count` alone, and count_lines then starts it from 0.
	return by_index(s, count) || count_lines(s.list_file.empty() ? s.list : s.list_file, count);
}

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
	// The list or index may count fewer entries than were restored; without the comparison the
	// unsigned subtraction would wrap.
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

void name_cut_links(const std::vector<set_archive> &set, const std::vector<char> &lost,
                    const std::vector<std::vector<char>> &made)
{
	// Whether entry j of archive i is lost.
	auto lost_entry = [&](size_t i, size_t j) {
		// An empty `made` means the archive has no entry-by-entry account, so `lost` alone
		// decides. Otherwise an entry past the end of `made` counts as lost: with made {1, 0},
		// entry 0 was restored, and entries 1 and 2 were not.
		return lost[i] || (!made[i].empty() && (j >= made[i].size() || !made[i][j]));
	};
	struct lost_file {
		std::string archive;
		size_t names = 0;
		bool data = false;
	};
	std::map<std::pair<uint64_t, uint64_t>, lost_file> in_lost;
	std::vector<set_index> kept(set.size());
	std::vector<char> has_index(set.size(), 0);
	for (size_t i = 0; i < set.size(); i++) {
		fault why;
		// Every index is read and kept here, also those of whole archives, because the second pass
		// looks in them for the surviving names.
		has_index[i] = read_index(index_name(set[i].archive), kept[i], why);
		if (!has_index[i] || (!lost[i] && made[i].empty()))
			continue;
		for (size_t j = 0; j < kept[i].entries.size(); j++) {
			const index_entry &e = kept[i].entries[j];
			if (e.kind == 'f' && e.nlink > 1 && lost_entry(i, j)) {
				lost_file &f = in_lost[{e.dev, e.ino}];
				if (f.archive.empty())
					f.archive = set[i].archive;
				f.names++;
				f.data = f.data || e.stored > 0;
			}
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
	std::map<std::pair<uint64_t, uint64_t>, restored> out;
	for (size_t i = 0; i < set.size(); i++) {
		if (lost[i] || !has_index[i])
			continue;
		for (size_t j = 0; j < kept[i].entries.size(); j++) {
			const index_entry &e = kept[i].entries[j];
			auto key = std::make_pair(e.dev, e.ino);
			if (e.kind != 'f' || e.nlink < 2 || !in_lost.count(key) || lost_entry(i, j))
				continue;
			restored &r = out[key];
			if (r.name.empty()) {
				r.archive = set[i].archive;
				r.name = e.name;
			}
			// An empty file has no bytes stored under any name, so it counts as having its data;
			// otherwise it could be reported as not whole.
			r.data = r.data || e.stored > 0 || e.size == 0;
		}
	}
	for (const auto &kv : out) {
		const lost_file &f = in_lost[kv.first];
		const restored &r = kv.second;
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

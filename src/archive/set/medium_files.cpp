// What a staged medium holds besides its archive or piece: where each file
// of the set goes on it, its master list, and the README that tells what the
// medium is; and for --plan, the bytes these add to a medium.
#include "medium_files.h"

#include "beneath.h"
#include "checksum.h"
#include "manifest.h"
#include "parity.h"
#include "paths.h"
#include "pieces.h"
#include "set_files.h"
#include "set_index.h"
#include "set_record.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

// Makes the names and texts that go on a medium beside its archive or piece, and foretells their
// size before the set is written. The sizes come from building the same manifest lines, record and
// README with made-up checksums of the right length and measuring them, so a change to those texts
// changes the plan with them. For a README, set_facts fills in what all media share, parity_facts
// and the caller add what is particular to one, and medium_readme turns the facts into text. To
// fit a medium, writing_size_for cuts the archives, appends the parity media, measures the extras
// and tries again with a smaller size.
std::string medium_folder(unsigned number)
{
	char text[16];
	snprintf(text, sizeof text, "%03u", number);
	return text;
}

// Where a file of the set goes below a medium's folder: its path relative
// to the master list's folder, as the manifest names it. A name that lies
// elsewhere (above that folder, or in another tree) would leave the
// medium's folder, and is refused.
bool place_of(const std::string &master, const std::string &path, std::string &rel)
{
	rel = relative_to(path, dir_name(master));
	// The comparison takes the slash too, so that a name that merely begins with two dots, such as
	// "..data/x", is still accepted. `rel` is set even when the name is refused, so a caller must
	// not use it after false.
	return !rel.empty() && rel != "." && rel[0] != '/' && rel != ".." &&
	       rel.compare(0, 3, "../") != 0;
}

// A list's name on a medium: from the master list's folder, as the manifest
// names its archive, so that the medium is a set of its own in its folder.
std::string list_on_medium(const std::string &master, const std::string &list)
{
	return relative_to(list, dir_name(master));
}

// The master list as a medium holds it.
std::string master_on_medium(const std::string &master, const std::vector<std::string> &lists)
{
	std::string text;
	for (const std::string &l : lists)
		text += list_on_medium(master, l) + "\n";
	return text;
}

// What every medium's README says of the set.
readme_facts set_facts(const std::string &master, format_kind format, filter compress, size_t count,
                       size_t lists, bool has_record)
{
	readme_facts f;
	f.count = static_cast<unsigned>(count);
	f.lists = lists;
	f.format = format_word(format);
	f.filter = filter_of(compress).word;
	f.master = base_name(master);
	f.manifest = base_name(manifest_name(master));
	// An empty name here makes the README leave out the record's line.
	f.record = has_record ? base_name(record_name(master)) : "";
	return f;
}

void parity_facts(readme_facts &f, size_t number, size_t data, unsigned m)
{
	f.parity = m;
	const std::vector<parity_group> groups = parity_groups(data, m);
	f.groups = groups.size();
	// With m 0 the loop does not run and the group's fields keep what they had. They are written
	// only for the group that holds the medium, as one of its data media or one of its parity
	// media.
	for (size_t g = 0; g < groups.size() && m; g++) {
		// Parity media are numbered after all data media, m for each group in turn. With 10 data
		// media and m 2, the first group has parity media 11 and 12, the second 13 and 14.
		const size_t first_parity = data + 1 + g * m;
		const bool in_data =
		    number >= groups[g].first && number < groups[g].first + groups[g].count;
		const bool in_parity = number >= first_parity && number < first_parity + m;
		if (!in_data && !in_parity)
			continue;
		f.group = g + 1;
		f.data_first = groups[g].first;
		f.data_last = groups[g].first + groups[g].count - 1;
		f.parity_first = first_parity;
		f.parity_last = first_parity + m - 1;
		// Medium 14 in that example gets row 2. A data medium gets 0, and medium_readme chooses
		// between its two texts by this.
		f.parity_row = in_parity ? number - first_parity + 1 : 0;
	}
}

namespace
{

std::string span(size_t first, size_t last)
{
	return first == last ? std::to_string(first)
	                     : std::to_string(first) + " to " + std::to_string(last);
}

// What parity is and how a lost medium of the group comes back.
std::string what_parity_is(const readme_facts &f)
{
	// Both ends count, so media 1 to 5 make 5. As many media of the group, data or parity in any
	// mix, are enough to rebuild the rest.
	const size_t n = f.data_last - f.data_first + 1;
	const std::string m = std::to_string(f.parity);
	std::string t = "\nParity: media " + span(f.data_first, f.data_last) + " (group " +
	                std::to_string(f.group) + " of " + std::to_string(f.groups) +
	                ") and the parity " + (f.parity == 1 ? "medium " : "media ") +
	                span(f.parity_first, f.parity_last) + " are a\n";
	t += "Reed-Solomon erasure code (its format: docs/formats.md of lotsplit):\n";
	t += "any " + m + " of these " + std::to_string(n) + "+" + m +
	     " discs may be lost, data or parity, and what they held\n";
	t += "is rebuilt exactly from the others. To rebuild, copy the files of the\n";
	t += "media of the group that are left (at least " + std::to_string(n) + " of media " +
	     span(f.data_first, f.data_last) + " and " + span(f.parity_first, f.parity_last) +
	     ")\ninto one folder, then in it:\n";
	t += "  lotsplit-archive --verify " + f.master + "\n";
	t += "      names what is lost\n";
	t += "  lotsplit-archive --repair " + f.master + "\n";
	t += "      rebuilds it there (--repair=DIR writes it into DIR instead)\n";
	t += "  lotsplit-archive --extract=restore " + f.master + "\n";
	t += "      restores the tree straight from what is left, the lost media read\n"
	     "      rebuilt\n";
	return t;
}

// The README of a parity medium, after its first lines.
template <typename Row> std::string parity_readme(const readme_facts &f, Row &row)
{
	std::string t;
	row(f.file, "parity medium " + std::to_string(f.parity_row) + " of " +
	                std::to_string(f.parity) + " of group " + std::to_string(f.group) + " of " +
	                std::to_string(f.groups) + " (the parity of media " +
	                span(f.data_first, f.data_last) + ")");
	row(f.file + ".sha256", "its SHA-256, as sha256sum writes it");
	row(f.index, "the parity of the group's indexes");
	row(f.master, "the master list: the set's lists, in order");
	row(f.manifest, "the manifest: the SHA-256 of every medium of the set");
	if (!f.record.empty())
		row(f.record, "the set's record: how its media were written, and their parity");
	row("README", "this text");
	const std::string folder = dir_name(f.file);
	// The checksum file names its archive by the bare file name, so sha256sum must run in the
	// folder that holds both. A file directly in the medium's folder gives "." and needs no cd.
	const std::string up = folder == "." ? "" : "cd " + folder + " && ";
	t += "\nCheck this medium, in this folder:\n";
	t += "  " + up + "sha256sum -c " + base_name(f.file) + ".sha256\n";
	t += "  sha256sum -c --ignore-missing " + f.manifest + "\n";
	t += "  lotsplit-archive --verify --only=" + std::to_string(f.number) + " " + f.master +
	     "\n";
	t += "\nIt holds no file of the tree: nothing restores from it alone.\n";
	return t + what_parity_is(f);
}

} // namespace

std::string medium_readme(const readme_facts &f)
{
	std::string t;
	const bool cut = f.pieces > 0;
	const std::string kind = f.format == "pax" ? "pax (tar)" : "cpio newc";
	t += "Medium " + std::to_string(f.number) + " of " + std::to_string(f.count) +
	     " of a set of archives that lotsplit-archive wrote from the\n" +
	     std::to_string(f.lists) + (f.lists == 1 ? " list" : " lists") +
	     " lotsplit made of a tree (format " + kind +
	     (f.filter.empty() ? "" : ", compressed with " + f.filter) + ").\n";
	t += "Medium N of a set is the N-th archive or piece in the manifest, as\n"
	     "lotsplit-archive --only=N counts";
	t += f.parity ? "; its parity media come after them.\n\nThis folder holds:\n"
	              : ".\n\nThis folder holds:\n";
	auto row = [&t](const std::string &name, const std::string &what) {
		t += "  " + name + "\n      " + what + "\n";
	};
	// `row` appends to the `t` of this function while parity_readme runs, and parity_readme
	// returns only the text after the rows. The + takes `t` by reference and reads it after that
	// call, so the rows are in the result; a copy of `t` made before the call would lack them.
	if (f.parity_row)
		return t + parity_readme(f, row);
	if (cut)
		row(f.file, "piece " + std::to_string(f.piece) + " of " + std::to_string(f.pieces) +
		                " of the archive " + f.archive + " (its pieces are media " +
		                std::to_string(f.first_medium) + " to " +
		                std::to_string(f.first_medium + f.pieces - 1) + ")");
	else
		row(f.file, "the archive");
	row(f.file + ".sha256", "its SHA-256, as sha256sum writes it");
	if (!f.index.empty())
		row(f.index, "its index: where each entry lies, and the SHA-256 of its data");
	row(f.master, "the master list: the set's lists, in order");
	row(f.manifest, "the manifest: the SHA-256 of every archive and piece of the set");
	if (!f.record.empty())
		row(f.record, "the set's record: how its archives were written");
	row("README", "this text");

	const std::string n = std::to_string(f.number);
	const std::string folder = dir_name(f.file);
	const std::string up = folder == "." ? "" : "cd " + folder + " && ";
	t += "\nCheck this medium, in this folder:\n";
	t += "  " + up + "sha256sum -c " + base_name(f.file) + ".sha256\n";
	t += "  sha256sum -c --ignore-missing " + f.manifest + "\n";
	t += "  lotsplit-archive --verify --only=" + n + " " + f.master + "\n";
	const std::string others = cut ? "media " + std::to_string(f.first_medium) + " to " +
	                                     std::to_string(f.first_medium + f.pieces - 1)
	                               : "";
	// One piece cannot be restored by itself, so this text asks for all the pieces in one folder
	// and uses --keep-going to pass over the other archives. A whole archive can be restored from
	// its own medium with --only.
	if (cut)
		t += "\nRestore the archive, in a folder that holds the files of " + others +
		     "\n(the set's other archives are named as missing):\n" +
		     "  lotsplit-archive --extract=restore --keep-going " + f.master + "\n";
	else
		t += "\nRestore what it holds into the folder restore, in this folder:\n"
		     "  lotsplit-archive --extract=restore --only=" +
		     n + " " + f.master + "\n";
	// A filter word not named here gives "", which the commands below treat as not compressed. A
	// new filter therefore needs its command added here as well.
	const std::string filter_cmd = f.filter == "zstd"   ? "zstd -dc"
	                               : f.filter == "xz"   ? "xz -dc"
	                               : f.filter == "gzip" ? "gzip -dc"
	                               : f.filter == "lz4"  ? "lz4 -dc"
	                                                    : "";
	const std::string reader =
	    f.format == "pax" ? "tar --xattrs --acls --xattrs-include='*' -xpf -" : "cpio -idm";
	const std::string from = cut ? "cat " + f.archive + ".part???" : "";
	t += "or with " + std::string(f.format == "pax" ? "tar" : "cpio") +
	     " alone (from the folder that holds the archive):\n";
	t += "  mkdir restore && cd restore && ";
	if (cut) {
		t += from.substr(0, 4) + "../" + from.substr(4) + " | ";
		if (!filter_cmd.empty())
			t += filter_cmd + " | ";
		t += reader + "\n";
		t += "An archive in pieces restores only with every piece: copy the files of\n" +
		     others + " into one folder first.\n";
	} else if (!filter_cmd.empty()) {
		t += filter_cmd + " ../" + base_name(f.file) + " | " + reader + "\n";
	} else if (f.format == "pax") {
		t += "tar --xattrs --acls --xattrs-include='*' -xpf ../" + base_name(f.file) + "\n";
	} else {
		t += "cpio -idm < ../" + base_name(f.file) + "\n";
	}
	t += "\nThe whole set: copy the files of every medium into one folder, then\n"
	     "  sha256sum -c " +
	     f.manifest + "\n  lotsplit-archive --extract=restore " + f.master + "\n";
	if (f.parity)
		t += what_parity_is(f);
	return t;
}

// --- The plan's figures --------------------------------------------------------

namespace
{

// What --stage adds to one medium, part by part.
struct medium_extras {
	int64_t master = 0, manifest = 0, record = 0, readme = 0, index = 0, sum = 0;
	int64_t total() const
	{
		return master + manifest + record + readme + index + sum;
	}
};

std::vector<medium_extras> extras_of(const options &o, const set_form &form,
                                     const std::vector<std::string> &lists,
                                     const std::vector<planned_medium> &media)
{
	std::vector<medium_extras> out;
	if (media.empty())
		return out;
	const int64_t master = static_cast<int64_t>(master_on_medium(o.master, lists).size());
	// The manifest and the record as the writer will make them, every
	// SHA-256 64 digits long; an archive's name as the manifest gives it.
	const std::string hex(64, '0');
	int64_t manifest = 0;
	std::vector<unsigned> pieces(lists.size(), 0);
	for (const planned_medium &m : media) {
		std::string rel;
		// The plan only needs a length here, so a name that place_of refuses is counted as it
		// stands instead of stopping the plan.
		if (!place_of(o.master, m.file, rel))
			rel = m.file;
		manifest += static_cast<int64_t>(checksum_line(hex, rel).size());
		if (m.list < pieces.size())
			pieces[m.list] = m.pieces;
	}
	set_record r;
	r.format = form.format;
	r.compress = form.compress;
	r.dereference = form.dereference;
	for (size_t i = 0; i < lists.size(); i++)
		r.lists.push_back({list_on_medium(o.master, lists[i]), hex, pieces[i], hex});
	// The parity lines, as the parity of these media will write them.
	size_t data = 0;
	// The code below takes the first `data` elements as data media and the rest as parity media,
	// group by group. The caller must append the parity media after the data media, as
	// writing_size_for does.
	for (const planned_medium &m : media)
		data += !m.parity;
	if (data < media.size()) {
		// M is the one whose groups hold that many parity media.
		record_parity &p = r.parity;
		std::vector<parity_group> groups;
		for (unsigned m = 1; m <= PARITY_MAX; m++) {
			groups = parity_groups(data, m);
			if (groups.size() * m == media.size() - data) {
				p.m = m;
				break;
			}
		}
		for (size_t k = 0; k < data; k++) {
			// The index belongs to the archive, not to each piece, so it is counted at a whole
			// archive (piece 0) or at the first piece. An archive in three pieces with an index of
			// 900 bytes gives 900, 0 and 0, and the zeros get no checksum.
			const int64_t index = media[k].piece <= 1 ? media[k].index : 0;
			p.media.push_back({media[k].bytes, index, hex, index ? hex : ""});
		}
		for (size_t g = 0; g < groups.size(); g++) {
			// The parity media of a group are all of one size, so the first stands for them. With
			// 10 data media and m 2, group 1 (from 0) starts at media[12], which is medium 13.
			const planned_medium &pm = media[data + g * p.m];
			p.groups.push_back({groups[g].first, groups[g].count, pm.bytes, pm.index});
			for (unsigned row = 0; row < p.m; row++)
				p.parity.push_back(
				    {data + g * p.m + row + 1, g + 1, row, hex, hex});
		}
	}
	const int64_t record = static_cast<int64_t>(record_text(r).size());

	readme_facts f =
	    set_facts(o.master, form.format, form.compress, media.size(), lists.size(), true);
	unsigned first = 1;
	for (size_t k = 0; k < media.size(); k++) {
		const planned_medium &m = media[k];
		// Pieces 2 and on keep the number set at piece 1. For a whole archive followed by one in
		// three pieces, `first` is 1, 2, 2, 2.
		if (m.piece <= 1)
			first = static_cast<unsigned>(k + 1);
		std::string rel;
		if (!place_of(o.master, m.file, rel))
			rel = m.file;
		std::string arel;
		if (!place_of(o.master, m.archive, arel))
			arel = m.archive;
		f.number = static_cast<unsigned>(k + 1);
		parity_facts(f, k + 1, data, r.parity.m);
		f.file = rel;
		f.archive = arel;
		// `arel` of a parity medium is the parity file's own name, as planned_parity sets
		// `archive` and `file` alike; its index name is that name with ".idx" added.
		f.index = m.parity ? arel + ".idx" : index_name(arel);
		f.piece = m.piece;
		f.pieces = m.pieces;
		f.first_medium = first;
		medium_extras x;
		x.master = master;
		x.manifest = manifest;
		x.record = record;
		// The README is made anew for each medium, since its numbers and names differ in length.
		// The master list, manifest and record are the same on all of them and were measured once
		// above.
		x.readme = static_cast<int64_t>(medium_readme(f).size());
		// This is the archive's full index, also for a later piece: each medium of a cut archive
		// carries a copy, unlike in the record's count above.
		x.index = m.index;
		x.sum = static_cast<int64_t>(archive_checksum_line(hex, rel).size());
		out.push_back(x);
	}
	return out;
}

int64_t digits(int64_t n)
{
	return static_cast<int64_t>(std::to_string(n).size());
}

} // namespace

std::vector<int64_t> stage_extras(const options &o, const set_form &form,
                                  const std::vector<std::string> &lists,
                                  const std::vector<planned_medium> &media)
{
	std::vector<int64_t> out;
	for (const medium_extras &x : extras_of(o, form, lists, media))
		out.push_back(x.total());
	return out;
}

int64_t index_piece_bytes(int64_t bytes, int64_t size)
{
	// An archive exactly as large as `size` is not cut, and neither is any when `size` is 0 or
	// less; media_cut_at makes the same test, and the two must agree.
	if (size <= 0 || bytes <= size)
		return 0;
	int64_t total = 0;
	// This divides rounding up without adding to `bytes`, which could overflow: 1000 bytes at 400
	// give 3 pieces, 800 give 2.
	const int64_t pieces = (bytes - 1) / size + 1;
	for (int64_t k = 1; k <= pieces; k++) {
		const int64_t at = (k - 1) * size;
		// Each piece's line takes five fixed bytes and the digits of its number, its offset and
		// its length. For 1000 bytes cut at 400 that is 10 for "1, 0, 400", 12 for "2, 400, 400"
		// and 12 for "3, 800, 200", 34 in all.
		total += 5 + digits(k) + digits(at) + digits(std::min(size, bytes - at));
	}
	return total;
}

std::vector<planned_medium> media_cut_at(const std::vector<staged_archive> &archives, int64_t size)
{
	std::vector<planned_medium> media;
	for (const staged_archive &a : archives) {
		// A smaller size makes more pieces and so a longer index, which every medium of the
		// archive then has to hold.
		const int64_t index = a.index + index_piece_bytes(a.bytes, size);
		if (size <= 0 || a.bytes <= size) {
			// The values follow the order in which planned_medium declares its fields; here and in
			// the loop below, a field moved or put in between would shift them.
			media.push_back(
			    {a.list, a.archive, a.archive, 0, 0, index, a.exact, a.bytes});
			continue;
		}
		const unsigned pieces = static_cast<unsigned>((a.bytes - 1) / size + 1);
		// Every piece has `size` bytes but the last, which has the rest: 1000 bytes at 400 give
		// 400, 400 and 200.
		for (unsigned k = 1; k <= pieces; k++)
			media.push_back({a.list, piece_name(a.archive, k), a.archive, k, pieces,
			                 index, a.exact, std::min(size, a.bytes - (k - 1) * size)});
	}
	return media;
}

std::vector<planned_medium> planned_parity(const std::string &master,
                                           const std::vector<planned_medium> &media, unsigned m)
{
	std::vector<planned_medium> out;
	// The number runs on through all groups, so the parity files are named by their medium
	// numbers, which begin after the last data medium.
	size_t number = media.size() + 1;
	for (const parity_group &g : parity_groups(media.size(), m)) {
		planned_medium p;
		p.parity = true;
		p.list = media[g.first - 1].list;
		for (size_t n = g.first; n < g.first + g.count; n++) {
			const planned_medium &d = media[n - 1];
			// The parity must cover the longest medium of its group: data media of 400, 400 and
			// 200 bytes need parity media of 400.
			p.bytes = std::max(p.bytes, d.bytes);
			// Later pieces are passed over, as in the record, where an archive's index counts only
			// at its first piece.
			if (d.piece <= 1)
				p.index = std::max(p.index, d.index);
			// One data medium with only an upper bound makes the sizes of the whole group's parity
			// a bound too.
			p.exact = p.exact && d.exact;
		}
		for (unsigned r = 0; r < m; r++) {
			p.file = p.archive = parity_file_name(master, number++);
			// The m media of a group are copies of one plan and differ only in their names.
			out.push_back(p);
		}
	}
	return out;
}

int64_t writing_size_for(const options &o, const set_form &form,
                         const std::vector<std::string> &lists,
                         const std::vector<staged_archive> &archives, int64_t medium, unsigned m)
{
	// From the medium down, each step by what the fullest medium holds too
	// much: a smaller size only cuts more, which adds to the extras.
	for (int64_t size = medium; size > 0;) {
		std::vector<planned_medium> media = media_cut_at(archives, size);
		if (m && !media.empty()) {
			const std::vector<planned_medium> parity =
			    planned_parity(o.master, media, m);
			media.insert(media.end(), parity.begin(), parity.end());
		}
		const std::vector<int64_t> extras = stage_extras(o, form, lists, media);
		// Starting from 0 keeps media with room to spare from making `over` negative, so the size
		// can only shrink.
		int64_t over = 0;
		for (size_t k = 0; k < media.size(); k++)
			over = std::max(over, media[k].bytes + extras[k] - medium);
		if (over == 0)
			return size;
		// With media of 1000 bytes and extras of 30, pieces of 1000 are 30 over, so 970 is tried.
		// If the extras are then 32, that is 2 over, and 968 fits as long as they stay at 32. Each
		// round takes off at least one byte, so the loop ends, with -1 once no size above 0 is
		// left.
		size -= over;
	}
	return -1;
}

std::string stage_extras_line(const options &o, const set_form &form,
                              const std::vector<std::string> &lists,
                              const std::vector<planned_medium> &media)
{
	if (media.empty())
		return "";
	const std::vector<medium_extras> extras = extras_of(o, form, lists, media);
	// The line states a maximum over all media, so one bounded figure makes the whole line an
	// upper bound, even when the fullest medium itself is exact.
	bool exact = true;
	for (const planned_medium &m : media)
		exact = exact && m.exact;
	size_t which = 0;
	// Among media with equal extras the first is named, since only a larger total replaces it.
	for (size_t k = 1; k < extras.size(); k++)
		if (extras[k].total() > extras[which].total())
			which = k;
	const medium_extras &x = extras[which];
	char line[512];
	snprintf(line, sizeof line,
	         "--stage adds at most %" PRId64 " bytes to a medium (medium %zu: the master list "
	         "%" PRId64 ", the manifest %" PRId64 ", the record %" PRId64
	         ", the README %" PRId64 ", the index %" PRId64 ", the checksum file %" PRId64
	         "; %s)\n",
	         x.total(), which + 1, x.master, x.manifest, x.record, x.readme, x.index, x.sum,
	         exact ? "exact"
	               : "an upper bound, the compressed archives' pieces and frames "
	                 "not known before they are written");
	return line;
}

// What a staged medium holds besides its archive or piece: where each file
// of the set goes on it, its master list, and the README that tells what the
// medium is; and for --plan, the bytes these add to a medium.
#include "medium_files.h"

#include "beneath.h"
#include "checksum.h"
#include "manifest.h"
#include "paths.h"
#include "pieces.h"
#include "set_files.h"
#include "set_index.h"
#include "set_record.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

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
	f.record = has_record ? base_name(record_name(master)) : "";
	return f;
}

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
	     "lotsplit-archive --only=N counts.\n\nThis folder holds:\n";
	auto row = [&t](const std::string &name, const std::string &what) {
		t += "  " + name + "\n      " + what + "\n";
	};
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
	if (cut)
		t += "\nRestore the archive, in a folder that holds the files of " + others +
		     "\n(the set's other archives are named as missing):\n" +
		     "  lotsplit-archive --extract=restore --keep-going " + f.master + "\n";
	else
		t += "\nRestore what it holds into the folder restore, in this folder:\n"
		     "  lotsplit-archive --extract=restore --only=" +
		     n + " " + f.master + "\n";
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
	const int64_t record = static_cast<int64_t>(record_text(r).size());

	readme_facts f =
	    set_facts(o.master, form.format, form.compress, media.size(), lists.size(), true);
	unsigned first = 1;
	for (size_t k = 0; k < media.size(); k++) {
		const planned_medium &m = media[k];
		if (m.piece <= 1)
			first = static_cast<unsigned>(k + 1);
		std::string rel;
		if (!place_of(o.master, m.file, rel))
			rel = m.file;
		std::string arel;
		if (!place_of(o.master, m.archive, arel))
			arel = m.archive;
		f.number = static_cast<unsigned>(k + 1);
		f.file = rel;
		f.archive = arel;
		f.index = index_name(arel);
		f.piece = m.piece;
		f.pieces = m.pieces;
		f.first_medium = first;
		medium_extras x;
		x.master = master;
		x.manifest = manifest;
		x.record = record;
		x.readme = static_cast<int64_t>(medium_readme(f).size());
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
	if (size <= 0 || bytes <= size)
		return 0;
	int64_t total = 0;
	const int64_t pieces = (bytes - 1) / size + 1;
	for (int64_t k = 1; k <= pieces; k++) {
		const int64_t at = (k - 1) * size;
		total += 5 + digits(k) + digits(at) + digits(std::min(size, bytes - at));
	}
	return total;
}

std::vector<planned_medium> media_cut_at(const std::vector<staged_archive> &archives, int64_t size)
{
	std::vector<planned_medium> media;
	for (const staged_archive &a : archives) {
		const int64_t index = a.index + index_piece_bytes(a.bytes, size);
		if (size <= 0 || a.bytes <= size) {
			media.push_back(
			    {a.list, a.archive, a.archive, 0, 0, index, a.exact, a.bytes});
			continue;
		}
		const unsigned pieces = static_cast<unsigned>((a.bytes - 1) / size + 1);
		for (unsigned k = 1; k <= pieces; k++)
			media.push_back({a.list, piece_name(a.archive, k), a.archive, k, pieces,
			                 index, a.exact, std::min(size, a.bytes - (k - 1) * size)});
	}
	return media;
}

int64_t writing_size_for(const options &o, const set_form &form,
                         const std::vector<std::string> &lists,
                         const std::vector<staged_archive> &archives, int64_t medium)
{
	// From the medium down, each step by what the fullest medium holds too
	// much: a smaller size only cuts more, which adds to the extras.
	for (int64_t size = medium; size > 0;) {
		const std::vector<planned_medium> media = media_cut_at(archives, size);
		const std::vector<int64_t> extras = stage_extras(o, form, lists, media);
		int64_t over = 0;
		for (size_t k = 0; k < media.size(); k++)
			over = std::max(over, media[k].bytes + extras[k] - medium);
		if (over == 0)
			return size;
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
	bool exact = true;
	for (const planned_medium &m : media)
		exact = exact && m.exact;
	size_t which = 0;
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

// Linking the names of a pax archive through its index.
#include "index_links.h"

#include "archive_io.h"
#include "set_index.h"

#include <archive.h>
#include <archive_entry.h>

void index_links_begin(index_links &l, const std::string &archive, size_t number, int rebuilt)
{
	// Assigning a new value drops the maps and flags of the archive before, whose names and
	// numbers would otherwise match entries of this one. The index itself is read later, at the
	// first pax entry.
	l = index_links();
	l.archive = archive;
	l.number = number;
	l.rebuilt = rebuilt;
}

bool index_links_apply(index_links &l, struct archive *a, struct archive_entry *e, size_t entry)
{
	if ((archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR)
		return true;
	// The index is tried once. Later calls find `tried` set and go by `loaded`, so a failed read
	// is returned as false for one entry and the others carry on without it.
	bool fresh = !l.tried;
	if (fresh) {
		l.tried = true;
		set_index x;
		if (l.rebuilt >= 0 ? read_index_fd(index_name(l.archive), l.rebuilt, x, l.why)
		                   : read_index(index_name(l.archive), x, l.why)) {
			l.loaded = true;
			for (size_t i = 0; i < x.entries.size(); i++) {
				// `nlinks` counts from 0, but `linked` and `digests` are keyed from 1 as `entry`
				// is: the first entry is nlinks[0] and linked[1].
				l.nlinks.push_back(static_cast<uint32_t>(x.entries[i].nlink));
				if (x.entries[i].nlink > 1 && x.entries[i].kind != 'd') {
					l.linked[i + 1] = {x.entries[i].dev, x.entries[i].ino,
					                   x.entries[i].nlink};
					l.digests[i + 1] = x.entries[i].sha256;
				}
			}
		}
	}
	if (archive_entry_filetype(e) != AE_IFREG) {
		unsigned nlink = 1;
		if (l.loaded && entry >= 1 && entry <= l.nlinks.size())
			nlink = l.nlinks[entry - 1];
		if (archive_entry_filetype(e) != AE_IFDIR)
			archive_entry_set_nlink(e, nlink);
		// A link or node of several names, found again by its numbers
		// in later archives; in this one its further names are hard-link
		// entries, which find it by name.
		auto found = l.linked.find(entry);
		// The first entry with a pair of numbers takes it. A second one the index gives the same
		// pair falls to the branch below, where a count of 1 keeps it a file by itself.
		if (l.loaded && archive_entry_filetype(e) != AE_IFDIR && found != l.linked.end() &&
		    !l.taken[found->second.dev][found->second.ino]) {
			const index_links::numbers &n = found->second;
			l.taken[n.dev][n.ino] = true;
			archive_entry_set_dev(e, n.dev);
			archive_entry_set_ino64(e, static_cast<la_int64_t>(n.ino));
		} else if (l.loaded && archive_entry_filetype(e) != AE_IFDIR) {
			archive_entry_set_nlink(e, 1);
		}
		return !fresh || l.loaded;
	}
	if (l.loaded) {
		const char *other = archive_entry_hardlink(e);
		const char *name = archive_entry_pathname(e);
		// A hard-link entry goes by the name it links to, not by what the index says of its own
		// number. If that name was given no numbers, n stays null and the entry counts as a single
		// name.
		auto first = other ? l.given.find(other) : l.given.end();
		auto found = l.linked.find(entry);
		const index_links::numbers *n = nullptr;
		if (first != l.given.end())
			n = &first->second;
		else if (!other && found != l.linked.end() &&
		         !l.taken[found->second.dev][found->second.ino])
			n = &found->second;
		if (n) {
			l.taken[n->dev][n->ino] = true;
			archive_entry_set_dev(e, n->dev);
			archive_entry_set_ino64(e, static_cast<la_int64_t>(n->ino));
			archive_entry_set_nlink(e, static_cast<unsigned>(n->nlink));
			// Further names are noted as well, so a link to a link resolves: with a numbered 10:77
			// and b linked to a, an entry c linked to b gets 10:77 too.
			l.given.emplace(name ? name : "", *n);
		} else {
			archive_entry_set_nlink(e, 1);
		}
		return true;
	}
	// A number of this archive's own for each file, found again by the
	// hard-link entries that name it; a device no tree has.
	const char *other = archive_entry_hardlink(e);
	const char *name = archive_entry_pathname(e);
	// A link takes its first name's number but still adds its own name to the map, which leaves
	// gaps: file a gets 1, its link b gets 1, and the next file gets 3.
	uint64_t ino = l.by_name.size() + 1;
	if (other) {
		auto found = l.by_name.find(other);
		if (found != l.by_name.end())
			ino = found->second;
	}
	l.by_name.emplace(name ? name : "", ino);
	archive_entry_set_dev(e, ~static_cast<dev_t>(l.number));
	archive_entry_set_ino64(e, static_cast<la_int64_t>(ino));
	// The real count is not known without the index; 2 marks the file as one that may have further
	// names.
	archive_entry_set_nlink(e, 2);
	return !fresh;
}

bool group_name_of(const index_links &l, struct archive *a, struct archive_entry *e, size_t entry,
                   group_name &g)
{
	// This relies on index_links_apply having run for the same entry, since that call loads the
	// index and sets the link count.
	if ((archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR || !l.loaded ||
	    archive_entry_hardlink(e) || !archived_linked(e))
		return false;
	auto digest = l.digests.find(entry);
	if (digest == l.digests.end())
		return false;
	const char *name = archive_entry_pathname(e);
	g.archive = l.archive;
	g.name = name ? name : "";
	g.entry = entry;
	// These values come from the archive's header, and the digest alone from the index, so
	// group_join compares what the archives really hold.
	g.size = archive_entry_size(e);
	g.mode = archive_entry_perm(e) & 07777;
	g.uid = archive_entry_uid(e);
	g.gid = archive_entry_gid(e);
	g.sec = archive_entry_mtime(e);
	g.nsec = archive_entry_mtime_nsec(e);
	g.sha256 = digest->second;
	g.kind = archive_entry_filetype(e);
	const char *target = archive_entry_symlink(e);
	g.target = target ? target : "";
	return true;
}

const char *group_join(set_groups &groups, const link_key &key, const group_name &g,
                       const group_name *&first)
{
	// emplace leaves a group already there untouched, so `first` points at the earliest name. The
	// pointer outlives later insertions, as an unordered_map does not move its elements.
	auto found = groups.emplace(key, g);
	first = &found.first->second;
	if (found.second)
		return nullptr;
	const group_name &f = *first;
	// Where several things differ, the first in this order is the one returned. Archive, name and
	// entry number are not compared, as they may differ between names of one file.
	if (f.kind != g.kind)
		return "kind";
	if (f.target != g.target)
		return "target";
	if (f.size != g.size)
		return "size";
	if (f.mode != g.mode)
		return "mode";
	if (f.uid != g.uid || f.gid != g.gid)
		return "owner";
	if (f.sec != g.sec || f.nsec != g.nsec)
		return "modification time";
	if (f.sha256 != g.sha256)
		return "data SHA-256";
	return nullptr;
}

void index_links_detach(index_links &l, struct archive_entry *e, size_t entry)
{
	// A device no tree has, as an archive without its index numbers its
	// files; the entry's number is its own in the archive.
	index_links::numbers n{~static_cast<uint64_t>(l.number), entry, archive_entry_nlink(e)};
	archive_entry_set_dev(e, static_cast<dev_t>(n.dev));
	archive_entry_set_ino64(e, static_cast<la_int64_t>(n.ino));
	const char *name = archive_entry_pathname(e);
	// Assignment replaces what index_links_apply noted under this name, so this must run after it
	// and before the further names are read. Entry 7 of archive 3 becomes device ~3, inode 7, and
	// its links follow. Other kinds are not looked up in `given`.
	if (archive_entry_filetype(e) == AE_IFREG)
		l.given[name ? name : ""] = n;
}

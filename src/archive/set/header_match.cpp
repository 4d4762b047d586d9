// An archive's header against its index's entry.
#include "header_match.h"

#include <cinttypes>
#include <cstdio>

namespace header_words
{

// The parts join with no separator, so `what` brings its own trailing space: "mode ", "0644" and
// "0600" give "its index says mode 0644 where the archive holds 0600".
std::string said(const char *what, const std::string &index, const std::string &archive)
{
	return std::string("its index says ") + what + index + " where the archive holds " +
	       archive;
}

std::string quoted(const std::string &s)
{
	return "'" + s + "'";
}

std::string number(int64_t n)
{
	return std::to_string(n);
}

std::string time_text(int64_t sec, long nsec)
{
	// Nanoseconds are padded to nine digits, so 5 s and 40 ns read 5.000000040 rather than 5.40.
	// Two 64-bit numbers and the point need at most 41 characters, which fit.
	char text[48];
	snprintf(text, sizeof text, "%" PRId64 ".%09ld", sec, nsec);
	return text;
}

} // namespace header_words

using namespace header_words;

namespace
{

std::string octal(unsigned mode)
{
	char text[16];
	snprintf(text, sizeof text, "%04o", mode);
	return text;
}

} // namespace

// The checks run in a fixed order and the first that fails is returned, so a later difference
// stays unsaid until the earlier one is gone.
std::string header_difference(const index_entry &x, int version, struct archive *a,
                              struct archive_entry *e, const std::string &name, bool pax,
                              int64_t start)
{
	// The position counts from the first byte `a` was given, so `start` turns it into one in the
	// whole stream: 512 in a range begun at 1024 is compared as 1536. A negative position is
	// unknown and skips the check.
	la_int64_t at = archive_read_header_position(a);
	if (at >= 0 && at + start != x.header)
		return said("its header at byte ", number(x.header),
		            "it at byte " + number(at + start));
	if (x.name != name)
		return said("the name ", quoted(x.name), quoted(name));
	char kind = index_kind_of(archive_entry_filetype(e));
	// A further name in pax has no kind of its own, nor a target or a
	// device: they are its first's, checked there.
	const bool further = pax && archive_entry_hardlink(e);
	// Taking the index's kind makes the next comparison pass; the tests of target and device below
	// leave such a name out too.
	if (further)
		kind = x.kind;
	if (x.kind != kind)
		return said("the kind ", std::string(1, x.kind), std::string(1, kind));
	unsigned mode = archive_entry_perm(e) & 07777;
	if (x.mode != mode)
		return said("mode ", octal(x.mode), octal(mode));
	int64_t uid = archive_entry_uid(e), gid = archive_entry_gid(e);
	if (x.uid != uid || x.gid != gid)
		return said("owner ", number(x.uid) + ":" + number(x.gid),
		            number(uid) + ":" + number(gid));
	// newc headers hold owner numbers but no names, so the names are compared in pax alone. A name
	// the header lacks counts as empty.
	if (pax) {
		const char *u = archive_entry_uname(e), *g = archive_entry_gname(e);
		std::string un = u ? u : "", gn = g ? g : "";
		if (x.uname != un || x.gname != gn)
			return said("owner names ", quoted(x.uname + ":" + x.gname),
			            quoted(un + ":" + gn));
	}
	const char *other = archive_entry_hardlink(e);
	std::string first = other ? other : "";
	// newc's reader knows a file's earlier name only from a read from the
	// archive's start; a header read alone has none.
	if (x.first != first && (pax || start == 0))
		return said("an earlier name ", quoted(x.first), quoted(first));
	int64_t size = archive_entry_size(e);
	// A further name and anything but a file are expected to hold no data of their own: for a file
	// of 5000 bytes the first name wants 5000 and a later one 0.
	int64_t want = x.kind == 'f' && x.first.empty() ? x.size : 0;
	if (kind == 'f' && size != want)
		return said("a size of ", number(want), number(size));
	int64_t sec = archive_entry_mtime(e);
	long nsec = pax ? archive_entry_mtime_nsec(e) : 0;
	// Since version 2 the index keeps the tree's time whole, of which newc
	// holds the seconds.
	struct timespec mtime = version >= 2 && !pax ? timespec{x.mtime.tv_sec, 0} : x.mtime;
	// In newc nsec is 0. An index of version 2 that says 100.5 s is therefore compared as 100.0,
	// while an older one is compared as it stands.
	if (mtime.tv_sec != sec || mtime.tv_nsec != nsec)
		return said("modified at ", time_text(mtime.tv_sec, mtime.tv_nsec),
		            time_text(sec, nsec));
	// An access time is compared where both sides give one; its absence on either side is no
	// difference.
	if (pax && x.has_atime && archive_entry_atime_is_set(e) &&
	    (x.atime.tv_sec != archive_entry_atime(e) ||
	     x.atime.tv_nsec != archive_entry_atime_nsec(e)))
		return said("accessed at ", time_text(x.atime.tv_sec, x.atime.tv_nsec),
		            time_text(archive_entry_atime(e), archive_entry_atime_nsec(e)));
	if (kind == 'l' && !further) {
		const char *t = archive_entry_symlink(e);
		std::string target = t ? t : "";
		if (x.target != target)
			return said("a target ", quoted(x.target), quoted(target));
	}
	if ((kind == 'c' || kind == 'b') && !further) {
		unsigned ma = archive_entry_rdevmajor(e), mi = archive_entry_rdevminor(e);
		if (x.rdev_major != ma || x.rdev_minor != mi)
			return said("device ", number(x.rdev_major) + "," + number(x.rdev_minor),
			            number(ma) + "," + number(mi));
	}
	return "";
}

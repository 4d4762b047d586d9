// --find and --list.
#include "browse.h"

#include "archive_io.h"
#include "archive_stream.h"
#include "fault.h"
#include "lines.h"
#include "patterns.h"
#include "pax_times.h"
#include "report.h"
#include "set_index.h"

#include <cerrno>
#include <ctime>
#include <sys/stat.h>

namespace
{

// An entry as tar -tv shows it.
struct shown_entry {
	char type = '-'; // of the mode string: - d l c b p s, or h for a further name
	mode_t mode = 0;
	std::string user, group, size;
	time_t mtime = 0;
	std::string name, target, link;
};

// GNU tar's line: the owner, group and size padded to a width that only
// grows, from 19, within one archive's listing.
struct tv_listing {
	size_t width = 19;
};

std::string mode_string(char type, mode_t m)
{
	std::string s(10, '-');
	s[0] = type;
	const char *rwx = "rwxrwxrwx";
	for (int i = 0; i < 9; i++)
		if (m & (0400 >> i))
			s[1 + i] = rwx[i];
	if (m & 04000)
		s[3] = (m & 0100) ? 's' : 'S';
	if (m & 02000)
		s[6] = (m & 0010) ? 's' : 'S';
	if (m & 01000)
		s[9] = (m & 0001) ? 't' : 'T';
	return s;
}

void say_tv(tv_listing &l, const shown_entry &e)
{
	size_t pad = e.user.size() + 1 + e.group.size() + 1 + e.size.size();
	if (pad > l.width)
		l.width = pad;
	struct tm tm;
	char when[32] = "";
	if (!localtime_r(&e.mtime, &tm) || !strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm))
		snprintf(when, sizeof when, "%lld", static_cast<long long>(e.mtime));
	std::string tail;
	if (!e.target.empty())
		tail = " -> " + e.target;
	else if (!e.link.empty())
		tail = " link to " + e.link;
	say("%s %s/%s %*s %s %s%s\n", mode_string(e.type, e.mode).c_str(), e.user.c_str(),
	    e.group.c_str(), static_cast<int>(l.width - pad + e.size.size()), e.size.c_str(), when,
	    e.name.c_str(), tail.c_str());
}

shown_entry shown_of(const index_entry &x)
{
	shown_entry e;
	e.type = x.kind == 'f' ? (x.first.empty() ? '-' : 'h') : x.kind;
	e.mode = x.mode;
	e.user = x.uname.empty() ? std::to_string(x.uid) : x.uname;
	e.group = x.gname.empty() ? std::to_string(x.gid) : x.gname;
	if (x.kind == 'c' || x.kind == 'b')
		e.size = std::to_string(x.rdev_major) + "," + std::to_string(x.rdev_minor);
	else
		e.size = std::to_string(x.kind == 'f' && x.first.empty() ? x.size : 0);
	e.mtime = x.mtime.tv_sec;
	e.name = x.name + (x.kind == 'd' ? "/" : "");
	e.target = x.target;
	e.link = x.first;
	return e;
}

char type_of(struct archive_entry *a)
{
	if (archive_entry_hardlink(a))
		return 'h';
	switch (archive_entry_filetype(a)) {
	case AE_IFDIR:
		return 'd';
	case AE_IFLNK:
		return 'l';
	case AE_IFCHR:
		return 'c';
	case AE_IFBLK:
		return 'b';
	case AE_IFIFO:
		return 'p';
	case AE_IFSOCK:
		return 's';
	}
	return '-';
}

shown_entry shown_of(struct archive_entry *a)
{
	shown_entry e;
	e.type = type_of(a);
	e.mode = archive_entry_perm(a);
	const char *u = archive_entry_uname(a), *g = archive_entry_gname(a);
	e.user = u && *u ? u : std::to_string(archive_entry_uid(a));
	e.group = g && *g ? g : std::to_string(archive_entry_gid(a));
	if (e.type == 'c' || e.type == 'b')
		e.size = std::to_string(archive_entry_rdevmajor(a)) + "," +
		         std::to_string(archive_entry_rdevminor(a));
	else
		e.size = std::to_string(e.type == '-' ? archive_entry_size(a) : 0);
	e.mtime = archive_entry_mtime(a);
	const char *name = archive_entry_pathname(a);
	e.name = std::string(name ? name : "") + (e.type == 'd' ? "/" : "");
	if (e.type == 'l' && archive_entry_symlink(a))
		e.target = archive_entry_symlink(a);
	if (e.type == 'h')
		e.link = archive_entry_hardlink(a);
	return e;
}

// Every header of an archive, in order, to `each`; false (reported) when
// it cannot be read whole.
template <typename F> bool read_headers(const set_archive &s, F each)
{
	archive_source src;
	fault_list faults;
	if (!source_open(src, s.archive, s.files, faults)) {
		report_faults(faults);
		return false;
	}
	archive_stream st;
	stream_sequential(st, src);
	whole_feed in;
	fault why;
	archive_reader a = whole_reader(in, st, false, 1, why);
	if (!a) {
		report_fault(why);
		return false;
	}
	bool ok = true;
	size_t entries = 0;
	std::string last = "(none)";
	struct archive_entry *e;
	while (next_archived(a.get(), s.archive.c_str(), e, entries, last, ok) == ARCHIVE_OK) {
		settle_pax_times(st, a.get(), e);
		each(e);
	}
	return ok;
}

// The index of an archive, when it is there and whole; why not in `why`.
bool usable_index(const set_archive &s, set_index &x, fault &why)
{
	return read_index(s.index, x, why);
}

} // namespace

int run_find(const options &o, const set_view &v)
{
	if (!v.complete)
		return 1;
	const std::vector<set_archive> &set = v.archives;
	pattern_set p;
	patterns_begin(p, o.find);
	bool ok = true;
	for (const set_archive &s : set) {
		// Each path whole on one line, a newline or a backslash in it
		// escaped as a checksum line escapes it (say shows it so).
		auto found = [&](const std::string &path) {
			if (patterns_match(p, path))
				say("%s: %s\n", s.archive.c_str(), path.c_str());
		};
		// The index, whose names are whole; else the list, as the paths
		// were walked (a name with a newline takes two of its lines); else
		// the archive itself.
		set_index x;
		fault why;
		if (usable_index(s, x, why)) {
			for (const index_entry &e : x.entries)
				found(e.name);
			continue;
		}
		if (is_regular_file(s.list_file)) {
			if (!each_line(s.list_file, found))
				ok = false;
			continue;
		}
		if (!read_headers(s, [&](struct archive_entry *e) {
			    const char *name = archive_entry_pathname(e);
			    found(name ? name : "");
		    }))
			ok = false;
	}
	if (!patterns_all_used(p))
		ok = false;
	return ok && !stdout_failed() ? 0 : 1;
}

int run_list(const options &o, const set_view &v)
{
	if (!v.complete)
		return 1;
	const std::vector<set_archive> &set = v.archives;
	pattern_set p;
	patterns_begin(p, o.select);
	bool ok = true;
	for (const set_archive &s : set) {
		tv_listing l;
		set_index x;
		fault why;
		if (usable_index(s, x, why)) {
			for (const index_entry &e : x.entries)
				if (patterns_match(p, e.name))
					say_tv(l, shown_of(e));
			continue;
		}
		if (!read_headers(s, [&](struct archive_entry *e) {
			    const char *name = archive_entry_pathname(e);
			    if (patterns_match(p, name ? name : ""))
				    say_tv(l, shown_of(e));
		    }))
			ok = false;
	}
	if (!patterns_all_used(p))
		ok = false;
	return ok && !stdout_failed() ? 0 : 1;
}

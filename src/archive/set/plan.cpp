// The plan: the entries of a list read as the writer will read them, each
// sized by the format as the writer will write it.
#include "plan.h"

#include "archive_io.h"
#include "attrs.h"
#include "entries.h"
#include "format.h"
#include "links.h"
#include "pax.h"
#include "pool.h"
#include "report.h"
#include "set_index.h"
#include "twice.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

// The pax header of an entry as the writer will write it: for a link, its
// target read. False with errno set when the target cannot be read.
// The target of an entry that is a link, read into `buf`, or nullptr for
// any other entry; false, errno set, when it cannot be read.
static bool read_target(const list_entry &e, char (&buf)[PATH_MAX + 1], const char *&target)
{
	target = nullptr;
	if (!S_ISLNK(e.st.st_mode))
		return true;
	ssize_t n = readlinkat(e.at, e.name.c_str(), buf, sizeof buf - 1);
	if (n < 0)
		return false;
	buf[n] = 0;
	target = buf;
	return true;
}

static bool fill_pax_header(const set_form &form, const list_entry &e, const std::string *first,
                            int64_t stored, entry_header &h)
{
	char target[PATH_MAX + 1];
	const char *link_target;
	if (!read_target(e, target, link_target))
		return false;
	format_fill_header(form.format, h, e, link_target, first, stored);
	return true;
}

// Whether the status alone says the process may read a file: its mode
// bits for an owner, group or other that is this process, where no ACL has
// a say. Asked of the kernel only when it does not, since a capability may
// allow what the bits do not; what a security module denies the writer
// finds.
static bool surely_readable(const struct stat &st, const entry_extras &x, bool acl_read)
{
	static const uid_t uid = geteuid();
	if (uid == 0)
		return true;
	if (!x.acl_access.empty())
		return false;
	// No ACL changes what the owner may.
	if (st.st_uid == uid)
		return st.st_mode & S_IRUSR;
	if (!acl_read)
		return false;
	static const std::vector<gid_t> groups = [] {
		std::vector<gid_t> g(1, getegid());
		int n = getgroups(0, nullptr);
		if (n > 0) {
			g.resize(1 + static_cast<size_t>(n));
			n = getgroups(n, g.data() + 1);
			g.resize(1 + static_cast<size_t>(n < 0 ? 0 : n));
		}
		return g;
	}();
	if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
		return st.st_mode & S_IRGRP;
	return st.st_mode & S_IROTH;
}

// The entry's lines in the index, as the writer will write them at the
// offsets the plan gives, its data's SHA-256 and its blocks' as long as
// any: the index is sized to the byte.
static bool index_line(const set_form &form, const char *lname, const list_entry &e,
                       const std::string *first, int64_t stored, int64_t at, const entry_bytes &b,
                       list_plan &plan)
{
	char target[PATH_MAX + 1];
	const char *link_target;
	if (!read_target(e, target, link_target)) {
		report_errno(errno, "%s: line %zu: %s", lname, e.first_line, e.path.c_str());
		plan.ok = false;
		return false;
	}
	index_entry x = index_of(form.format, e, link_target, first, stored);
	x.header = at;
	x.data = at + b.header;
	if (format_keeps_extras(form.format) && e.extras.sparse && !first)
		x.data += pax_sparse_map_bytes(e.extras.data, e.st.st_size);
	if (S_ISREG(e.st.st_mode) && !first && e.st.st_size > 0) {
		x.sha256.assign(64, '0');
		x.blocks.resize(static_cast<size_t>(index_blocks(e.st.st_size)));
	}
	std::string text;
	index_text(text, x);
	plan.index_bytes += static_cast<int64_t>(text.size());
	return true;
}

// Whether an entry can be archived as the walk found it: refused by the
// list's reader, unreadable, or what the format cannot hold (each said).
// Its extended attributes and ACLs are read for a file's first name where
// `attrs` asks.
static bool entry_fits(const set_form &form, const set_root &root, const char *lname, list_entry &e,
                       const std::string *first, bool pax, bool attrs, list_plan &plan)
{
	if (!e.refused.empty()) {
		std::string path = e.path;
		if (e.last_line > e.first_line)
			report("%s: lines %zu to %zu: %s: %s", lname, e.first_line, e.last_line,
			       path.c_str(), e.refused.c_str());
		else
			report("%s: line %zu: %s: %s", lname, e.first_line, path.c_str(),
			       e.refused.c_str());
		return false;
	}
	if (e.last_line > e.first_line)
		report("%s: lines %zu to %zu name one path that holds a newline; it is "
		       "archived as one entry",
		       lname, e.first_line, e.last_line);
	if (e.err) {
		report_errno(e.err, "%s: line %zu: %s", lname, e.first_line, e.path.c_str());
		return false;
	}
	if (const char *why = format_refusal(form.format, e)) {
		report("%s: line %zu: %s: %s", lname, e.first_line, e.path.c_str(), why);
		return false;
	}
	// What the tree holds beyond the status: pax keeps it, for newc it
	// is counted as dropped; a further name of a file has it with its
	// first. Its holes are found without an attribute call.
	if (!first) {
		e.extras = entry_extras();
		if (int err = attrs ? read_extras_at(e.at, e.name, e.st, e.extras, pax)
		                    : read_holes_at(e.at, e.name, e.st, e.extras)) {
			report_errno(err, "%s: line %zu: %s", lname, e.first_line, e.path.c_str());
			return false;
		}
		if (!pax)
			count_dropped(e.extras, plan.dropped);
		// The data must be readable too; better said now than after
		// hours of writing.
		if (S_ISREG(e.st.st_mode) && e.st.st_size > 0 &&
		    !surely_readable(e.st, e.extras, attrs) &&
		    faccessat(e.at, e.name.c_str(), R_OK, AT_EACCESS | entry_at_flags(root)) != 0) {
			report_errno(errno, "%s: line %zu: %s", lname, e.first_line,
			             e.path.c_str());
			return false;
		}
	}
	return true;
}

bool plan_list(const options &o, const set_form &form, const set_root &root,
               const std::string &list, list_plan &plan)
{
	plan = list_plan();
	entry_reader r;
	r.check_joins = true;
	if (!open_entries(r, list, root)) {
		plan.ok = false;
		return false;
	}
	const char *lname = list.c_str();
	const bool pax = format_keeps_extras(form.format);
	// The exact size of a pax header is made, which costs; a run that
	// neither shows the plan nor holds a medium to a size needs no more
	// than an estimate, for its status line.
	const bool exact = !pax || o.run == MODE_PLAN || o.max_size >= 0;
	// The attributes and ACLs: what sizes a pax header exactly, and what
	// --plan says newc drops. A run that writes without either reads them
	// once, in pax as it writes, and newc not at all.
	const bool attrs = o.run == MODE_PLAN || (pax && exact);
	first_names firsts;
	entry_owner ae(archive_entry_new());
	entry_header h;
	h.ae = ae.get();
	seen_paths seen;
	int64_t sum = 0;
	list_entry e;
	while (next_entry(r, e)) {
		seen_add(seen, e.path, e.first_line, e.last_line);
		// Named here, for the plan and the writer, and left out of both.
		const char *skip =
		    e.refused.empty() && !e.err ? format_skip(form.format, e.st) : nullptr;
		if (skip) {
			report("%s: line %zu: %s: %s", lname, e.first_line, e.path.c_str(), skip);
			continue;
		}
		plan.entries++;
		const std::string *first = earlier_name(firsts, e.st, e.path);
		if (!entry_fits(form, root, lname, e, first, pax, attrs, plan)) {
			plan.ok = false;
			continue;
		}
		// The writer opens such a file before it reads its status, and
		// reads that through the descriptor.
		if (S_ISREG(e.st.st_mode) && e.st.st_nlink == 1 && !first &&
		    e.first_line == e.last_line) {
			if (plan.regular.size() <= e.first_line)
				plan.regular.resize(e.first_line + 1);
			plan.regular[e.first_line] = true;
		}
		int64_t stored = format_stored(form.format, e, !first);
		if (stored > plan.largest_stored)
			plan.largest_stored = stored;
		entry_bytes b;
		if (exact) {
			if (pax && !fill_pax_header(form, e, first, stored, h)) {
				report_errno(errno, "%s: line %zu: %s", lname, e.first_line,
				             e.path.c_str());
				plan.ok = false;
				continue;
			}
			b = format_entry_bytes(form.format, e, h, !first);
		} else {
			b.header = 1536 + static_cast<int64_t>(e.path.size());
			b.data = stored;
		}
		if (b.header < 0) {
			report("%s: line %zu: %s: its ACL cannot be read", lname, e.first_line,
			       e.path.c_str());
			plan.ok = false;
			continue;
		}
		if (o.run == MODE_PLAN && !o.stage_dir.empty() &&
		    !index_line(form, lname, e, first, stored, sum, b, plan))
			continue;
		sum += b.header + b.data;
	}
	if (r.lines.err)
		plan.ok = false;
	if (!seen_once(seen, list))
		plan.ok = false;
	plan.bytes = format_archive_bytes(form.format, sum);
	if (o.run == MODE_PLAN && !o.stage_dir.empty())
		plan.index_bytes += static_cast<int64_t>(index_head(list, std::string(64, '0'),
		                                                    format_word(form.format),
		                                                    filter_of(form.compress).word)
		                                             .size()) +
		                    index_tail_bytes;
	return plan.ok;
}

bool planned_media_counts(const options &o, const set_form &form,
                          const std::vector<std::string> &set, const std::vector<bool> &want,
                          int64_t max_size, unsigned threads, std::vector<size_t> &counts)
{
	counts.assign(set.size(), 0);
	if (form.compress != FILTER_NONE)
		return false;
	set_root root;
	if (!open_root(root, set, form.dereference))
		return false;
	// Sized as --plan sizes them, exactly, and cut as the writer cuts them.
	options as_plan = o;
	as_plan.run = MODE_PLAN;
	as_plan.max_size = max_size;
	as_plan.stage_dir.clear();
	std::vector<list_plan> plans(set.size());
	if (!run_pool(threads, set.size(), [&](size_t i) {
		    if (want[i])
			    plan_list(as_plan, form, root, set[i], plans[i]);
	    }))
		return false;
	bool ok = true;
	for (size_t i = 0; i < set.size(); i++) {
		if (!want[i])
			continue;
		const list_plan &p = plans[i];
		if (!p.ok ||
		    (max_size >= 0 && p.bytes > max_size && p.largest_stored <= max_size)) {
			ok = false;
			continue;
		}
		counts[i] = max_size >= 0 && p.bytes > max_size
		                ? static_cast<size_t>((p.bytes - 1) / max_size + 1)
		                : 1;
	}
	return ok;
}

// The plan: the entries of a list read as the writer will read them, each
// sized by the format as the writer will write it.
#include "plan.h"

#include "entries.h"
#include "format.h"
#include "links.h"
#include "report.h"
#include "twice.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// A bad entry clears plan.ok but does not stop the loop, so one run reports the problems of the
// whole list. Such entries still count in plan.entries, but add nothing to the bytes.
bool plan_list(const options &o, const set_root &root, const std::string &list, list_plan &plan)
{
	plan = list_plan();
	entry_reader r;
	r.check_joins = true;
	if (!open_entries(r, list, root)) {
		plan.ok = false;
		return false;
	}
	const char *lname = list.c_str();
	// Kept across the whole list, because whether an entry carries its data can depend on the
	// files that came before it.
	linked_files linked;
	seen_paths seen;
	int64_t sum = 0;
	list_entry e;
	while (next_entry(r, e)) {
		plan.entries++;
		// Recorded ahead of the checks below, so a refused or unreadable entry still takes part in
		// the search for repeated paths.
		seen_add(seen, e.path, e.first_line, e.last_line);
		if (!e.refused.empty()) {
			std::string path = shown(e.path);
			if (e.last_line > e.first_line)
				report("%s: lines %zu to %zu: %s: %s", lname, e.first_line,
				       e.last_line, path.c_str(), e.refused.c_str());
			else
				report("%s: line %zu: %s: %s", lname, e.first_line, path.c_str(),
				       e.refused.c_str());
			plan.ok = false;
			continue;
		}
		if (e.last_line > e.first_line)
			report("%s: lines %zu to %zu name one path that holds a newline; it is "
			       "archived as one entry",
			       lname, e.first_line, e.last_line);
		if (e.err) {
			report_errno(e.err, "%s: line %zu: %s", lname, e.first_line,
			             shown(e.path).c_str());
			plan.ok = false;
			continue;
		}
		if (const char *why = format_refusal(o.format, e)) {
			report("%s: line %zu: %s: %s", lname, e.first_line, shown(e.path).c_str(),
			       why);
			plan.ok = false;
			continue;
		}
		// The data must be readable too; better said now than after
		// hours of writing.
		if (S_ISREG(e.st.st_mode) && e.st.st_size > 0 &&
		    faccessat(e.at, e.name.c_str(), R_OK, AT_EACCESS | entry_at_flags(root)) != 0) {
			report_errno(errno, "%s: line %zu: %s", lname, e.first_line,
			             shown(e.path).c_str());
			plan.ok = false;
			continue;
		}
		// Reached only by entries that passed every check, in list order, so linked never learns
		// of a file that was rejected.
		entry_bytes b = format_entry_bytes(o.format, e, data_goes_here(linked, e.st));
		sum += b.header + b.data;
	}
	// The loop also ends when reading the list fails, and only this error tells that from its real
	// end.
	if (r.lines.err)
		plan.ok = false;
	if (!seen_once(seen, list))
		plan.ok = false;
	plan.bytes = format_archive_bytes(o.format, sum);
	return plan.ok;
}

// Opening and reading the set's archives.
#include "archive_io.h"

#include "report.h"

// The block the archives are read in.
static const size_t READ_BLOCK = 1 << 17;

// The formats and filters every reader of a set takes.
static archive_reader new_reader(const std::string &name)
{
	archive_reader a(archive_read_new());
	if (!a) {
		report("%s: out of memory", shown(name).c_str());
		return a;
	}
	if (archive_read_support_format_cpio(a.get()) != ARCHIVE_OK ||
	    archive_read_support_filter_all(a.get()) != ARCHIVE_OK) {
		report("%s: %s", shown(name).c_str(), archive_error_string(a.get()));
		// The error string belongs to the archive object, so it is reported before the reset frees
		// that object.
		a.reset();
	}
	return a;
}

archive_reader open_archive_fd(int fd, const std::string &name)
{
	archive_reader a = new_reader(name);
	// The descriptor stays the caller's to close: archive_read_open_fd leaves it open when the
	// reader is freed.
	if (a && archive_read_open_fd(a.get(), fd, READ_BLOCK) != ARCHIVE_OK) {
		report("%s: %s", shown(name).c_str(), archive_error_string(a.get()));
		a.reset();
	}
	return a;
}

archive_reader open_archive_reader(void *ctx, archive_read_callback *read, const std::string &name)
{
	archive_reader a = new_reader(name);
	// No open or close callback is given, so ctx is never released here and must outlive the
	// reader.
	if (a && archive_read_open(a.get(), ctx, nullptr, read, nullptr) != ARCHIVE_OK) {
		report("%s: %s", shown(name).c_str(), archive_error_string(a.get()));
		a.reset();
	}
	return a;
}

// Every reader of a set's archives reports their faults alike.
int next_archived(struct archive *a, const char *aname, struct archive_entry *&e, size_t &entries,
                  std::string &last, bool &ok)
{
	int r = archive_read_next_header(a, &e);
	if (r == ARCHIVE_EOF)
		return r;
	if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
		// Neither entries nor last has moved yet, so both tell of the entry before the damage; a
		// bad first header is reported as after entry 0.
		report("%s: damaged or cut short after entry %zu (%s): %s", aname, entries,
		       shown(last).c_str(), archive_error_string(a));
		ok = false;
		return ARCHIVE_FATAL;
	}
	entries++;
	const char *p = archive_entry_pathname(e);
	last = p ? p : "";
	if (r == ARCHIVE_WARN) {
		report("%s: entry %zu (%s): %s", aname, entries, shown(last).c_str(),
		       archive_error_string(a));
		// A warning still returns ARCHIVE_OK, so the caller's loop goes on and only ok remembers
		// it. Nothing here sets ok back to true.
		ok = false;
	}
	return ARCHIVE_OK;
}

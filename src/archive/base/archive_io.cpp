// Opening and reading the set's archives.
#include "archive_io.h"

#include "report.h"

// The block the archives are read in.
static const size_t READ_BLOCK = 1 << 17;

// The formats (newc, and pax as tar) and filters every reader of a set takes.
static archive_reader new_reader(const std::string &name, fault &why)
{
	archive_reader a(archive_read_new());
	if (!a) {
		why = fault_of(name, "out of memory");
		return a;
	}
	if (archive_read_support_format_cpio(a.get()) != ARCHIVE_OK ||
	    archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
	    archive_read_support_filter_all(a.get()) != ARCHIVE_OK) {
		why = fault_archive(a.get(), name);
		a.reset();
	}
	return a;
}

archive_reader open_archive_reader(void *ctx, archive_read_callback *read, const std::string &name,
                                   fault &why)
{
	archive_reader a = new_reader(name, why);
	if (a && archive_read_open(a.get(), ctx, nullptr, read, nullptr) != ARCHIVE_OK) {
		why = fault_archive(a.get(), name);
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
		// libarchive gives no words for an archive that ends before its
		// trailer.
		const char *why = archive_error_string(a);
		report("%s: damaged or cut short after entry %zu (%s): %s", aname, entries,
		       last.c_str(), why ? why : "it ends before its trailer");
		ok = false;
		return ARCHIVE_FATAL;
	}
	entries++;
	const char *p = archive_entry_pathname(e);
	last = p ? p : "";
	if ((archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR) {
		// tar writes a folder's name with a slash after it, and a further
		// name of a file as a hard-link entry of no kind of its own.
		if (archive_entry_filetype(e) == AE_IFDIR && last.size() > 1 &&
		    last.back() == '/') {
			last.pop_back();
			archive_entry_copy_pathname(e, last.c_str());
		}
		if (archive_entry_hardlink(e) && archive_entry_filetype(e) == 0)
			archive_entry_set_filetype(e, AE_IFREG);
	}
	if (r == ARCHIVE_WARN) {
		report("%s: entry %zu (%s): %s", aname, entries, last.c_str(),
		       archive_error_string(a));
		ok = false;
	}
	return ARCHIVE_OK;
}

// Opening and reading the set's archives.
#include "archive_io.h"

#include "report.h"

#include <algorithm>
#include <archive_entry.h>
#include <clocale>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

archive_reader open_raw_reader(void *ctx, archive_read_callback *read, const std::string &name,
                               fault &why)
{
	archive_reader a(archive_read_new());
	if (!a) {
		why = fault_of(name, "out of memory");
		return a;
	}
	if (archive_read_support_format_raw(a.get()) != ARCHIVE_OK ||
	    archive_read_support_filter_all(a.get()) != ARCHIVE_OK ||
	    archive_read_open(a.get(), ctx, nullptr, read, nullptr) != ARCHIVE_OK) {
		why = fault_archive(a.get(), name);
		a.reset();
	}
	return a;
}

// libarchive keeps one value for a tar entry's mode group bits and its
// access ACL's group entry, the latter read last. Where the ACL has a mask,
// the mode's group bits are the mask's, as the kernel keeps them: the ACL
// moves to the attribute that holds it, in the kernel's form, and the mode
// takes the mask.
static void settle_access_acl(struct archive_entry *e)
{
	struct acl_line {
		uint16_t tag, perm;
		uint32_t id;
		bool operator<(const acl_line &o) const
		{
			return tag != o.tag ? tag < o.tag : id < o.id;
		}
	};
	static const std::pair<int, uint16_t> tags[] = {
	    {ARCHIVE_ENTRY_ACL_USER_OBJ, 0x01},  {ARCHIVE_ENTRY_ACL_USER, 0x02},
	    {ARCHIVE_ENTRY_ACL_GROUP_OBJ, 0x04}, {ARCHIVE_ENTRY_ACL_GROUP, 0x08},
	    {ARCHIVE_ENTRY_ACL_MASK, 0x10},      {ARCHIVE_ENTRY_ACL_OTHER, 0x20}};
	std::vector<acl_line> access;
	struct default_line {
		int perm, tag, id;
		std::string name;
	};
	std::vector<default_line> deflt;
	int mask = -1;
	int type, perm, tag, id;
	const char *name;
	if (archive_entry_acl_reset(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) <= 0)
		return;
	while (archive_entry_acl_next(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, &type, &perm, &tag, &id,
	                              &name) == ARCHIVE_OK) {
		uint16_t kernel = 0;
		for (const auto &t : tags)
			if (t.first == tag)
				kernel = t.second;
		if (!kernel)
			return;
		bool named = kernel == 0x02 || kernel == 0x08;
		access.push_back({kernel, static_cast<uint16_t>(perm & 7),
		                  named ? static_cast<uint32_t>(id) : 0xffffffffu});
		if (kernel == 0x10)
			mask = perm & 7;
	}
	if (mask < 0)
		return;
	if (archive_entry_acl_reset(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) > 0)
		while (archive_entry_acl_next(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, &type, &perm, &tag,
		                              &id, &name) == ARCHIVE_OK)
			deflt.push_back({perm, tag, id, name ? name : ""});
	std::sort(access.begin(), access.end());
	std::string kernel;
	auto put32 = [&](uint32_t v) {
		for (int i = 0; i < 4; i++)
			kernel += static_cast<char>(v >> (8 * i) & 0xff);
	};
	put32(2);
	for (const acl_line &l : access) {
		put32(static_cast<uint32_t>(l.tag) | static_cast<uint32_t>(l.perm) << 16);
		put32(l.id);
	}
	mode_t mode = archive_entry_mode(e);
	archive_entry_acl_clear(e);
	for (const default_line &l : deflt)
		archive_entry_acl_add_entry(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, l.perm, l.tag, l.id,
		                            l.name.empty() ? nullptr : l.name.c_str());
	archive_entry_set_mode(e, (mode & ~static_cast<mode_t>(070)) | static_cast<mode_t>(mask)
	                                                                   << 3);
	archive_entry_xattr_add_entry(e, "system.posix_acl_access", kernel.data(), kernel.size());
}

// libarchive reads a pax name that is not said to be binary as UTF-8,
// converted to the locale's character set: read in a UTF-8 locale, such a
// name is the bytes it is, whatever the process's locale. The locale is the
// reading thread's alone, set only while libarchive reads a header.
int read_next_header(struct archive *a, struct archive_entry **e)
{
	static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
	locale_t before = utf8 ? uselocale(utf8) : nullptr;
	int r = archive_read_next_header(a, e);
	if (before)
		uselocale(before);
	return r;
}

// Every reader of a set's archives reports their faults alike.
int next_archived(struct archive *a, const char *aname, struct archive_entry *&e, size_t &entries,
                  std::string &last, bool &ok)
{
	int r = read_next_header(a, &e);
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
		settle_access_acl(e);
	}
	if (r == ARCHIVE_WARN) {
		report("%s: entry %zu (%s): %s", aname, entries, last.c_str(),
		       archive_error_string(a));
		ok = false;
	}
	return ARCHIVE_OK;
}

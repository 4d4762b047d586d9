// Attributes, ACLs and holes, through descriptors.
#include "attrs.h"

#include "fd.h"
#include "test_hooks.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

// The attribute calls relative to a folder's descriptor, of Linux 6.13;
// the C library has no wrapper for them yet. New system calls have the
// same number on every architecture.
#ifndef SYS_listxattrat
#define SYS_listxattrat 465
#endif

const char ACL_ACCESS_XATTR[] = "system.posix_acl_access";
const char ACL_DEFAULT_XATTR[] = "system.posix_acl_default";

namespace
{

std::string proc_path(int fd)
{
	return "/proc/self/fd/" + std::to_string(fd);
}

// The names or one value of an entry's attributes, however long, into out.
template <typename F> int grow_read(std::string &out, F call)
{
	out.resize(256);
	for (;;) {
		ssize_t n = call(&out[0], out.size());
		if (n >= 0) {
			out.resize(static_cast<size_t>(n));
			return 0;
		}
		if (errno != ERANGE)
			return errno;
		// Told how much it takes: ask for that, or more once it grew.
		ssize_t want = call(nullptr, 0);
		if (want < 0)
			return errno;
		out.resize(std::max(out.size() * 2, static_cast<size_t>(want)));
	}
}

int list_names(int fd, bool path_fd, std::string &names)
{
	if (!path_fd)
		return grow_read(names, [&](char *b, size_t n) { return flistxattr(fd, b, n); });
	std::string p = proc_path(fd);
	return grow_read(names, [&](char *b, size_t n) { return listxattr(p.c_str(), b, n); });
}

int get_value(int fd, bool path_fd, const char *name, std::string &value)
{
	if (!path_fd)
		return grow_read(value,
		                 [&](char *b, size_t n) { return fgetxattr(fd, name, b, n); });
	std::string p = proc_path(fd);
	return grow_read(value, [&](char *b, size_t n) { return getxattr(p.c_str(), name, b, n); });
}

// The kernel's form of an ACL: a version, then entries of a tag, a
// permission set and an id, little-endian.
const uint32_t ACL_VERSION = 2;
const uint16_t TAG_USER_OBJ = 0x01, TAG_USER = 0x02, TAG_GROUP_OBJ = 0x04, TAG_GROUP = 0x08,
               TAG_MASK = 0x10, TAG_OTHER = 0x20;
const uint32_t NO_ID = 0xffffffffu;

struct tag_pair {
	uint16_t kernel;
	int archive;
};
const tag_pair tags[] = {
    {TAG_USER_OBJ, ARCHIVE_ENTRY_ACL_USER_OBJ},   {TAG_USER, ARCHIVE_ENTRY_ACL_USER},
    {TAG_GROUP_OBJ, ARCHIVE_ENTRY_ACL_GROUP_OBJ}, {TAG_GROUP, ARCHIVE_ENTRY_ACL_GROUP},
    {TAG_MASK, ARCHIVE_ENTRY_ACL_MASK},           {TAG_OTHER, ARCHIVE_ENTRY_ACL_OTHER},
};

uint32_t get32(const std::string &s, size_t at)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data()) + at;
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put32(std::string &s, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		s += static_cast<char>(v >> (8 * i));
}

void put16(std::string &s, uint16_t v)
{
	s += static_cast<char>(v);
	s += static_cast<char>(v >> 8);
}

} // namespace

namespace
{

// The path by which an entry's attributes are read without opening it.
std::string path_at(int at, const std::string &name)
{
	return at == AT_FDCWD ? name : proc_path(at) + "/" + name;
}

// Whether the kernel may have listxattrat: cleared by the first ENOSYS, on
// whichever of the pool's threads meets it.
std::atomic<bool> have_listxattrat{true};

int list_names_at(int at, const std::string &name, std::string &names)
{
	if (at != AT_FDCWD && have_listxattrat.load(std::memory_order_relaxed)) {
		// The tests may make it a kernel without the call, unasked.
		static const bool forced = test_fallback("listxattrat");
		int err = forced ? ENOSYS : grow_read(names, [&](char *b, size_t n) {
			return static_cast<ssize_t>(
			    syscall(SYS_listxattrat, at, name.c_str(), AT_SYMLINK_NOFOLLOW, b, n));
		});
		if (err != ENOSYS)
			return err;
		have_listxattrat.store(false, std::memory_order_relaxed);
	}
	std::string p = path_at(at, name);
	return grow_read(names, [&](char *b, size_t n) { return llistxattr(p.c_str(), b, n); });
}

// Whether a file may have holes: fewer blocks than its size takes.
bool may_have_holes(const struct stat &st)
{
	return S_ISREG(st.st_mode) && st.st_size > 0 &&
	       static_cast<int64_t>(st.st_blocks) * 512 < st.st_size;
}

} // namespace

int read_extras(int fd, bool path_fd, const struct stat &st, entry_extras &x)
{
	x = entry_extras();
	// A file system without attributes holds none: once it said so of a
	// regular file, its others are not asked, on each thread that reads
	// them. (Its other kinds of file may have calls of their own.)
	thread_local std::vector<dev_t> without_attrs;
	const bool regular = S_ISREG(st.st_mode);
	bool none = regular && std::find(without_attrs.begin(), without_attrs.end(), st.st_dev) !=
	                           without_attrs.end();
	std::string names;
	int err = none ? 0 : list_names(fd, path_fd, names);
	if (err == ENOTSUP) {
		if (regular)
			without_attrs.push_back(st.st_dev);
		err = 0;
	}
	for (size_t at = 0; !err && at < names.size(); at += strlen(names.c_str() + at) + 1) {
		const char *name = names.c_str() + at;
		std::string value;
		int e = get_value(fd, path_fd, name, value);
		// Gone since it was listed, or not the process's to read.
		if (e == ENODATA || e == EPERM || e == EACCES || e == ENOTSUP)
			continue;
		if (e) {
			err = e;
			break;
		}
		if (strcmp(name, ACL_ACCESS_XATTR) == 0)
			x.acl_access = value;
		else if (strcmp(name, ACL_DEFAULT_XATTR) == 0)
			x.acl_default = value;
		else
			x.xattrs.push_back({name, value});
	}
	if (!err && !path_fd && may_have_holes(st))
		err = find_holes(fd, st.st_size, x.sparse, x.data);
	return err;
}

int read_extras_at(int at, const std::string &name, const struct stat &st, entry_extras &x,
                   bool values)
{
	x = entry_extras();
	std::string names;
	int err = list_names_at(at, name, names);
	if (err == ENOTSUP || err == ENOENT)
		err = 0;
	std::string p;
	for (size_t i = 0; !err && i < names.size(); i += strlen(names.c_str() + i) + 1) {
		const char *attr = names.c_str() + i;
		std::string value;
		if (values) {
			if (p.empty())
				p = path_at(at, name);
			int e = grow_read(value, [&](char *b, size_t n) {
				return lgetxattr(p.c_str(), attr, b, n);
			});
			if (e == ENODATA || e == EPERM || e == EACCES || e == ENOTSUP)
				continue;
			if (e) {
				err = e;
				break;
			}
		}
		// Without values, a mark of one byte says it is there.
		if (!values)
			value = "-";
		if (strcmp(attr, ACL_ACCESS_XATTR) == 0)
			x.acl_access = value;
		else if (strcmp(attr, ACL_DEFAULT_XATTR) == 0)
			x.acl_default = value;
		else
			x.xattrs.push_back({attr, value});
	}
	return err ? err : read_holes_at(at, name, st, x);
}

int read_holes_at(int at, const std::string &name, const struct stat &st, entry_extras &x)
{
	if (!may_have_holes(st))
		return 0;
	unique_fd fd(openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	return fd ? find_holes(fd.get(), st.st_size, x.sparse, x.data) : errno;
}

int find_holes(int fd, int64_t size, bool &sparse, std::vector<extent> &data)
{
	sparse = false;
	data.clear();
	if (size == 0)
		return 0;
	off_t at = 0;
	for (;;) {
		off_t start = lseek(fd, at, SEEK_DATA);
		if (start < 0) {
			if (errno == ENXIO)
				break; // no data past at: the rest is a hole
			// A file system that cannot tell holes has none to keep.
			if (errno == EINVAL || errno == ENOTSUP) {
				data.clear();
				return 0;
			}
			return errno;
		}
		if (start >= size)
			break;
		off_t end = lseek(fd, start, SEEK_HOLE);
		if (end < 0)
			return errno;
		if (end > size)
			end = size;
		data.push_back({start, end - start});
		at = end;
		if (at >= size)
			break;
	}
	// A file all hole has no piece of data at all.
	sparse = !(data.size() == 1 && data[0].offset == 0 && data[0].length == size);
	if (!sparse)
		data.clear();
	return 0;
}

int put_xattr(int fd, bool path_fd, const std::string &name, const std::string &value)
{
	int r = path_fd
	            ? setxattr(proc_path(fd).c_str(), name.c_str(), value.data(), value.size(), 0)
	            : fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
	return r == 0 ? 0 : errno;
}

bool not_permitted(int err)
{
	return err == EPERM || err == ENOTSUP || err == EACCES;
}

bool acl_to_entry(const std::string &kernel, int type, struct archive_entry *e)
{
	if (kernel.size() < 4 || (kernel.size() - 4) % 8 != 0 || get32(kernel, 0) != ACL_VERSION)
		return false;
	for (size_t at = 4; at < kernel.size(); at += 8) {
		uint16_t tag = static_cast<uint16_t>(get32(kernel, at) & 0xffff);
		uint16_t perm = static_cast<uint16_t>(get32(kernel, at) >> 16);
		uint32_t id = get32(kernel, at + 4);
		int archive_tag = 0;
		for (const tag_pair &t : tags)
			if (t.kernel == tag)
				archive_tag = t.archive;
		if (!archive_tag)
			return false;
		bool named = tag == TAG_USER || tag == TAG_GROUP;
		if (archive_entry_acl_add_entry(e, type, perm & 7, archive_tag,
		                                named ? static_cast<int>(id) : -1,
		                                nullptr) != ARCHIVE_OK)
			return false;
	}
	return true;
}

std::string acl_from_entry(struct archive_entry *e, int type)
{
	struct entry {
		uint16_t tag;
		uint16_t perm;
		uint32_t id;
	};
	std::vector<entry> entries;
	if (archive_entry_acl_reset(e, type) <= 0)
		return "";
	int t, perm, tag, id;
	const char *name;
	while (archive_entry_acl_next(e, type, &t, &perm, &tag, &id, &name) == ARCHIVE_OK) {
		for (const tag_pair &p : tags) {
			if (p.archive != tag)
				continue;
			bool named = p.kernel == TAG_USER || p.kernel == TAG_GROUP;
			entries.push_back({p.kernel, static_cast<uint16_t>(perm & 7),
			                   named ? static_cast<uint32_t>(id) : NO_ID});
		}
	}
	if (entries.empty())
		return "";
	// The kernel takes them in the order of their tags, then of their ids.
	std::sort(entries.begin(), entries.end(), [](const entry &a, const entry &b) {
		return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
	});
	std::string kernel;
	put32(kernel, ACL_VERSION);
	for (const entry &x : entries) {
		put16(kernel, x.tag);
		put16(kernel, x.perm);
		put32(kernel, x.id);
	}
	return kernel;
}

void count_dropped(const entry_extras &x, dropped_extras &d)
{
	if (!x.xattrs.empty())
		d.xattrs++;
	if (!x.acl_access.empty() || !x.acl_default.empty())
		d.acls++;
	if (x.sparse)
		d.holes++;
}

std::string dropped_text(const dropped_extras &d)
{
	std::vector<std::string> parts;
	auto files = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); };
	// The first names its files; the others count them alike.
	auto part = [&](const char *what, uint64_t n) {
		parts.push_back(what + (parts.empty() ? files(n) : std::to_string(n)));
	};
	if (d.xattrs)
		part("the extended attributes of ", d.xattrs);
	if (d.acls)
		part("the ACLs of ", d.acls);
	if (d.holes)
		part("the holes of ", d.holes);
	if (parts.empty())
		return "";
	std::string text = "newc drops " + parts[0];
	for (size_t i = 1; i < parts.size(); i++)
		text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
	return text + "; --format=pax keeps them";
}

// An attribute's name as a pax record's keyword spells it: '%' and '='
// escaped as GNU tar does, and earlier sets' bytes escaped as libarchive
// did, %XX for each.
static std::string unescaped_name(const char *name)
{
	std::string out;
	auto hex = [](char c) {
		return c >= '0' && c <= '9'   ? c - '0'
		       : c >= 'A' && c <= 'F' ? c - 'A' + 10
		       : c >= 'a' && c <= 'f' ? c - 'a' + 10
		                              : -1;
	};
	for (const char *p = name; *p; p++) {
		if (*p == '%' && hex(p[1]) >= 0 && hex(p[2]) >= 0) {
			out += static_cast<char>(hex(p[1]) * 16 + hex(p[2]));
			p += 2;
		} else {
			out += *p;
		}
	}
	return out;
}

std::vector<xattr> entry_attributes(struct archive_entry *e)
{
	std::vector<xattr> all;
	const char *name;
	const void *value;
	size_t size;
	// libarchive reads pax's two spellings of one attribute as two.
	if (archive_entry_xattr_reset(e) > 0)
		while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK) {
			xattr x{unescaped_name(name),
			        std::string(static_cast<const char *>(value), size)};
			auto same =
			    std::find_if(all.begin(), all.end(),
			                 [&](const struct xattr &o) { return o.name == x.name; });
			if (same == all.end())
				all.push_back(std::move(x));
			else
				*same = std::move(x);
		}
	std::string access = acl_from_entry(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS);
	std::string deflt = acl_from_entry(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT);
	if (!access.empty())
		all.push_back({ACL_ACCESS_XATTR, access});
	if (!deflt.empty())
		all.push_back({ACL_DEFAULT_XATTR, deflt});
	return all;
}

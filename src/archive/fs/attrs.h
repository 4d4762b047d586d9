// What a tree holds of an entry beyond its data and status: extended
// attributes in every namespace the process may read, POSIX access and
// default ACLs, and where a sparse file holds its data. Read from the
// entry's own descriptor when it is archived, put back on a descriptor when
// it is extracted.
//
// A descriptor opened O_PATH (a link, a device, a FIFO) takes no attribute
// calls, so those go through its name in /proc/self/fd. The ACLs travel as
// the kernel keeps them, the attributes system.posix_acl_access and
// system.posix_acl_default, which is also how a default ACL is set, since
// there is no descriptor call for one.
#ifndef LOTSPLIT_ARCHIVE_ATTRS_H
#define LOTSPLIT_ARCHIVE_ATTRS_H

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

struct archive_entry;

struct xattr {
	std::string name;
	std::string value;
};

// A piece of a file that holds data; what lies between is a hole.
struct extent {
	int64_t offset;
	int64_t length;
};

struct entry_extras {
	std::vector<xattr> xattrs; // but the ACLs'
	std::string acl_access;    // the kernel's form; "" for none
	std::string acl_default;
	bool sparse = false;      // a regular file with holes
	std::vector<extent> data; // where a sparse file's data is, in order
};

extern const char ACL_ACCESS_XATTR[];
extern const char ACL_DEFAULT_XATTR[];

// Reads the attributes and ACLs of an entry by its descriptor (path_fd:
// opened O_PATH), and for a regular file, opened to read, where its data
// is. 0, or the errno of the first call that failed; attributes the process
// may not read are left out.
int read_extras(int fd, bool path_fd, const struct stat &st, entry_extras &x);

// The same of an entry by its folder's descriptor and its name, not
// following it (at AT_FDCWD: the name is a path), without opening it but to
// find its holes. With `values` false only the presence of attributes and
// ACLs and whether it has holes are known: what a format that drops them
// needs to count.
int read_extras_at(int at, const std::string &name, const struct stat &st, entry_extras &x,
                   bool values);

// Only where an entry, by its folder's descriptor and its name, holds
// holes, as read_extras_at finds them: no attribute call.
int read_holes_at(int at, const std::string &name, const struct stat &st, entry_extras &x);

// Where a regular file of `size` bytes holds its data (SEEK_DATA,
// SEEK_HOLE); sparse is false, and data empty, for one without holes.
int find_holes(int fd, int64_t size, bool &sparse, std::vector<extent> &data);

// Sets an attribute on a descriptor (path_fd: opened O_PATH); 0 or errno.
int put_xattr(int fd, bool path_fd, const std::string &name, const std::string &value);

// Whether a failure to set an attribute is the process's lack of the right
// to set it, or the file system's refusal of its namespace: counted, not
// failed.
bool not_permitted(int err);

// The kernel's form of an ACL, as libarchive's entries of one type
// (ARCHIVE_ENTRY_ACL_TYPE_ACCESS or _DEFAULT), and back. A kernel form that
// cannot be read gives false.
bool acl_to_entry(const std::string &kernel, int type, struct archive_entry *e);
std::string acl_from_entry(struct archive_entry *e, int type);

// An archived entry's attributes with its ACLs among them, under the names
// the kernel gives ACLs, in the order they are set: the ACLs last.
std::vector<xattr> entry_attributes(struct archive_entry *e);

// What a format that holds no attributes, ACLs or holes leaves out of one
// entry: for the count said once per run.
struct dropped_extras {
	uint64_t xattrs = 0; // entries whose attributes are left out
	uint64_t acls = 0;
	uint64_t holes = 0;
};
void count_dropped(const entry_extras &x, dropped_extras &d);
// "newc drops the extended attributes of 12 files and the ACLs of 3;
// --format=pax keeps them", or "" when nothing was dropped.
std::string dropped_text(const dropped_extras &d);

#endif

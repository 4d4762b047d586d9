// Opening paths below a folder's descriptor, for a tree or an archive that
// may try to lead the companion outside its root: no symbolic link is ever
// followed on the way, no ".." taken, and the path may be of any length,
// since every step goes from a descriptor. openat2(2) with RESOLVE_BENEATH
// does the work where the kernel has it; elsewhere the path is walked one
// component at a time with O_NOFOLLOW, to the same results and errors.
//
// Nothing here reports: a failure is -1 (or false) with errno set, and the
// caller reports it with the path.
#ifndef LOTSPLIT_ARCHIVE_BENEATH_H
#define LOTSPLIT_ARCHIVE_BENEATH_H

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "fd.h"

// Opens path below dirfd with open(2) flags and mode (O_CLOEXEC is always
// added; mode counts only with O_CREAT or O_TMPFILE). The path is relative:
// its components are separated by '/', and empty and "." components are
// skipped, so that "" and "." open dirfd's folder again and a trailing '/'
// says nothing. Returns the new descriptor, or -1 with errno:
//  EXDEV         an absolute path, or a ".." anywhere in it;
//  ELOOP         a symbolic link (magic links of /proc included) anywhere on
//                the way, the last component too, whatever the flags, except
//                that O_PATH|O_NOFOLLOW opens a link at the end itself (and
//                O_CREAT|O_EXCL gives EEXIST for it);
//  ENOTDIR       a component on the way that is not a folder;
//  ENAMETOOLONG  a component longer than the file system allows;
//  EINVAL        a NUL byte in the path;
//  and whatever open(2) says.
// Paths of PATH_MAX bytes or more are opened piece by piece.
int open_beneath(int dirfd, const std::string &path, int flags, mode_t mode = 0);

// lstat(2) of path below dirfd: its folder is opened with open_beneath and
// the last component examined without following it; "" and "." are dirfd's
// folder itself. 0, or -1 with errno as open_beneath sets it.
int stat_beneath(int dirfd, const std::string &path, struct stat &st);

// The parent folders of an archive's entries, in turn: each entry is then
// made or opened relative to its parent's descriptor, by its last name.
// The last parent opened is kept, so that the entries of one folder, one
// after another as an archive holds them, cost no system call. The cache is
// keyed by the parent's path, made of the entry's components, compared
// whole; a hit returns the descriptor opened before, which follows the
// folder wherever it has been renamed to since (it was below the root when
// it was opened, and nothing is ever looked up through its old name). Call
// drop_parent when something on the way may have changed and the path must
// be resolved again from the root. One walker per thread.
struct parent_walker {
	int root = -1;       // the folder entries are below; the caller's, never closed
	int flags = O_PATH;  // how parents are opened, O_PATH or O_RDONLY; O_DIRECTORY is added
	bool create = false; // make the missing folders on the way
	mode_t mode = 0700;  // of the folders made, less the umask

	std::string cached_path; // the components of the cached parent, joined by '/'
	unique_fd cached;
	unsigned long resolutions = 0; // walks from the root, for the tests
};

// The descriptor of the folder that holds the entry at path below w.root,
// and in name the entry's last component; -1 with errno as open_beneath
// sets it, or EINVAL for a path without a last component ("" or "."). The
// descriptor is the walker's (w.root itself for an entry at the top): it
// stays valid until the next call or drop_parent, and the caller never
// closes it. With w.create, missing folders are made with mkdirat (mode
// w.mode) and opened without following links; created, when given, is set
// to the paths (joined components) of the folders this call made, in the
// order made, a failure included. A component that is there but is not a
// folder is ENOTDIR, and a link ELOOP: nothing is made through either.
int walk_parent(parent_walker &w, const std::string &path, std::string &name,
                std::vector<std::string> *created = nullptr);

// Forgets the cached parent: the next call resolves from the root.
void drop_parent(parent_walker &w);

// For the tests: walk one component at a time even where openat2 is there,
// and whether open_beneath uses openat2 now.
void beneath_force_fallback(bool on);
bool beneath_uses_openat2();

#endif

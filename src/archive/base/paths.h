// Paths as names: their parts, their normal form, and a name seen from
// another folder. Nothing here touches the file system but the current
// folder's own name.
#ifndef LOTSPLIT_ARCHIVE_PATHS_H
#define LOTSPLIT_ARCHIVE_PATHS_H

#include <string>

// The last component of a path ("a/b" -> "b"), and the folder before it
// ("a/b" -> "a", "b" -> ".", "/b" -> "/").
std::string base_name(const std::string &path);
std::string dir_name(const std::string &path);

// A path with "." and empty components dropped and "x/.." folded, as the
// kernel would read it where no component is a symbolic link; "." for none.
std::string normal_path(const std::string &path);

// `path` (relative to the current folder, or absolute) as a path relative
// to `folder` (the same), with ".." where it is not below it. Where the two
// cannot be related (a folder above the current one that has no name),
// `path` made absolute.
std::string relative_to(const std::string &path, const std::string &folder);

// `name` as the file named from `folder` would be named from the current
// folder.
std::string from_folder(const std::string &folder, const std::string &name);

// Makes the folders on the way to `path` that are not there, as mkdir -p
// does (mode 0777 less the umask); `path` itself is not made. 0, or errno.
int make_parents(const std::string &path);

#endif

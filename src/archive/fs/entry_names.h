// The names an archive gives its entries, as the extractor takes them below
// its folder: leading slashes, empty and "." components left out, so that
// "/abs/path" lands at DIR/abs/path; "" for the folder itself. The names
// that could lead elsewhere or mean nothing are refused, and --verify
// refuses what --extract would.
#ifndef LOTSPLIT_ARCHIVE_ENTRY_NAMES_H
#define LOTSPLIT_ARCHIVE_ENTRY_NAMES_H

#include <string>

// The name below the folder in `clean`, or why it is refused (nullptr when
// it is not). A name that is the folder itself ("/", ".") may only be a
// folder's.
const char *clean_name(const char *name, bool is_dir, std::string &clean);

// The folder a clean name stands in ("" for the top) and its last
// component.
void split_name(const std::string &clean, std::string &folder, std::string &last);

// Each folder on the way to a clean name, nearest the top first ("a",
// "a/b" for "a/b/c").
template <typename F> void folders_on_the_way(const std::string &clean, F visit)
{
	for (size_t at = clean.find('/'); at != std::string::npos; at = clean.find('/', at + 1))
		visit(clean.substr(0, at));
}

#endif

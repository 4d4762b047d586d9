// Cleaning the names of archived entries.
#include "entry_names.h"

// Reduces an archived name to its plain components joined by single slashes, or refuses it, and
// cuts such a name at its last slash: "/a//./b/" becomes "a/b", then folder "a" and last "b".
const char *clean_name(const char *name, bool is_dir, std::string &clean)
{
	clean.clear();
	if (!name || !*name)
		return "an entry with no name";
	for (const char *p = name; *p;) {
		while (*p == '/')
			p++;
		const char *end = p;
		while (*end && *end != '/')
			end++;
		size_t len = static_cast<size_t>(end - p);
		// Only a whole component of two dots is refused; "..a" and "a..b" are ordinary names.
		if (len == 2 && p[0] == '.' && p[1] == '.')
			return "Path contains '..'";
		if (len > 0 && !(len == 1 && *p == '.')) {
			if (!clean.empty())
				clean += '/';
			clean.append(p, len);
		}
		p = end;
	}
	if (clean.empty() && !is_dir)
		return "names the folder itself but is not a folder";
	return nullptr;
}

void split_name(const std::string &clean, std::string &folder, std::string &last)
{
	size_t slash = clean.rfind('/');
	if (slash == std::string::npos) {
		folder.clear();
		last = clean;
	} else {
		folder = clean.substr(0, slash);
		last = clean.substr(slash + 1);
	}
}

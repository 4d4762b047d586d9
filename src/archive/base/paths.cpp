// Paths as names.
#include "paths.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Works on paths as text: splits them into components, folds these into a normal form and joins
// them again. relative_to and from_folder build on that form, and only relative_to asks for the
// current folder, when the text alone cannot relate two paths. Folding "x/.." assumes that x is no
// symbolic link. make_parents stands apart, as it creates folders on the disk.
std::string base_name(const std::string &path)
{
	size_t end = path.find_last_not_of('/');
	// Only slashes, or nothing at all: "//" gives "/", and "" stays "".
	if (end == std::string::npos)
		return path.empty() ? path : "/";
	size_t slash = path.rfind('/', end);
	return path.substr(slash == std::string::npos ? 0 : slash + 1,
	                   slash == std::string::npos ? end + 1 : end - slash);
}

std::string dir_name(const std::string &path)
{
	size_t end = path.find_last_not_of('/');
	if (end == std::string::npos)
		return path.empty() ? "." : "/";
	size_t slash = path.rfind('/', end);
	if (slash == std::string::npos)
		return ".";
	// Repeated slashes before the last component go too: "a//b" gives "a", and "//b", with nothing
	// before them, gives "/".
	size_t before = path.find_last_not_of('/', slash);
	return before == std::string::npos ? "/" : path.substr(0, before + 1);
}

// The components with "." and empty ones dropped and ".." folded. A ".." that nothing can take
// back is kept in a relative path, so any left stand at the front: "a/../../b" gives "..", "b",
// while "/../b" gives "b" alone.
static std::vector<std::string> components(const std::string &path)
{
	std::vector<std::string> parts;
	size_t at = 0;
	while (at <= path.size()) {
		size_t slash = path.find('/', at);
		if (slash == std::string::npos)
			slash = path.size();
		std::string part = path.substr(at, slash - at);
		if (part == "..") {
			if (!parts.empty() && parts.back() != "..")
				parts.pop_back();
			else if (path[0] != '/')
				parts.push_back(part);
			// "/.." is "/".
		} else if (!part.empty() && part != ".") {
			parts.push_back(part);
		}
		at = slash + 1;
	}
	return parts;
}

static std::string joined(bool absolute, const std::vector<std::string> &parts, size_t from = 0)
{
	std::string out = absolute ? "/" : "";
	for (size_t i = from; i < parts.size(); i++)
		out += (i > from ? "/" : "") + parts[i];
	return out.empty() ? "." : out;
}

// Whether a path is normal already: no empty, "." or ".." component, as most
// names a set holds are.
static bool is_normal(const std::string &path)
{
	// A trailing slash means an empty last component, so of such paths only "/" itself is normal.
	if (path.empty() || path.back() == '/')
		return path == "/";
	size_t at = path[0] == '/' ? 1 : 0;
	while (at <= path.size()) {
		size_t slash = path.find('/', at);
		if (slash == std::string::npos)
			slash = path.size();
		size_t len = slash - at;
		if (len == 0 || (len == 1 && path[at] == '.') ||
		    (len == 2 && path[at] == '.' && path[at + 1] == '.'))
			return false;
		at = slash + 1;
	}
	return true;
}

std::string normal_path(const std::string &path)
{
	if (is_normal(path))
		return path;
	return joined(!path.empty() && path[0] == '/', components(path));
}

static std::string current_folder()
{
	std::vector<char> buf(PATH_MAX);
	return getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
}

std::string relative_to(const std::string &path, const std::string &folder)
{
	bool pa = !path.empty() && path[0] == '/', fa = !folder.empty() && folder[0] == '/';
	std::string p = path, f = folder;
	// Only one is absolute: the other is put below the current folder, so that both start at the
	// root and can be compared.
	if (pa != fa) {
		std::string cwd = current_folder();
		if (cwd.empty())
			return normal_path(path);
		(pa ? f : p) = cwd + "/" + (pa ? folder : path);
	}
	std::vector<std::string> pp = components(p), fp = components(f);
	size_t same = 0;
	// For "a/b" seen from "a/c", one component is shared, "c" becomes ".." and the result is
	// "../b". Leading ".." components are not matched, which leaves them in fp for the loop below.
	while (same < pp.size() && same < fp.size() && pp[same] == fp[same] && pp[same] != "..")
		same++;
	std::vector<std::string> out;
	for (size_t i = same; i < fp.size(); i++) {
		// A folder above the current one: its name is not known here.
		if (fp[i] == "..") {
			std::string cwd = current_folder();
			return cwd.empty() || pa ? normal_path(p) : normal_path(cwd + "/" + p);
		}
		out.push_back("..");
	}
	for (size_t i = same; i < pp.size(); i++)
		out.push_back(pp[i]);
	// Nothing left means that path and folder are the same, which joined gives as ".".
	return joined(false, out);
}

std::string from_folder(const std::string &folder, const std::string &name)
{
	if (!name.empty() && name[0] == '/')
		return normal_path(name);
	// `folder` must not be empty, or the name would become absolute; dir_name gives "." for that
	// case.
	return normal_path(folder + "/" + name);
}

int make_parents(const std::string &path)
{
	// The search starts at 1 to pass over the root's slash: "/a/b/c" makes "/a" and then "/a/b".
	for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
		if (path[at - 1] == '/')
			continue;
		std::string way = path.substr(0, at);
		// EEXIST is accepted whatever is there; where it is not a folder, the next mkdir or the
		// use of `path` fails instead.
		if (mkdir(way.c_str(), 0777) != 0 && errno != EEXIST)
			return errno;
	}
	return 0;
}

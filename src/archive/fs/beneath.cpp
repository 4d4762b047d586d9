// Paths below a folder's descriptor: openat2 where the kernel has it, one
// component at a time with O_NOFOLLOW where it has not, to the same errors.
#include "beneath.h"

#include "test_hooks.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace
{

const unsigned long long resolve_flags =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

std::atomic<bool> forced_fallback{false};
// 0 not known yet, 1 the kernel has openat2, 2 it has not.
std::atomic<int> openat2_state{0};

bool have_openat2()
{
	int state = openat2_state.load();
	if (state != 0)
		return state == 1;
	// A kernel that knows the call and this size of open_how answers a
	// descriptor that cannot be with EBADF, before any lookup; ENOSYS, E2BIG,
	// EINVAL or a filter's EPERM mean the walk has to do. The tests may make
	// it a kernel without the call, not even probed.
	int saved = errno;
	if (test_fallback("openat2")) {
		state = 2;
	} else {
		struct open_how how = {};
		how.flags = O_PATH | O_CLOEXEC;
		how.resolve = resolve_flags;
		long r = syscall(SYS_openat2, -1, "probe", &how, sizeof how);
		state = r < 0 && errno == EBADF ? 1 : 2;
		if (r >= 0)
			close(static_cast<int>(r));
	}
	openat2_state.store(state);
	errno = saved;
	return state == 1;
}

bool use_openat2()
{
	return !forced_fallback.load() && have_openat2();
}

bool creates(int flags)
{
	return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

// The components of a relative path, empty and "." ones left out. An
// absolute path or a ".." would leave the folder (EXDEV, as openat2 says),
// and a NUL byte would cut the name the kernel sees (EINVAL).
bool split_components(const std::string &path, std::vector<std::string> &parts)
{
	parts.clear();
	if (!path.empty() && path[0] == '/') {
		errno = EXDEV;
		return false;
	}
	if (path.find('\0') != std::string::npos) {
		errno = EINVAL;
		return false;
	}
	size_t start = 0;
	while (start <= path.size()) {
		size_t end = path.find('/', start);
		if (end == std::string::npos)
			end = path.size();
		size_t len = end - start;
		if (len == 2 && path.compare(start, 2, "..") == 0) {
			errno = EXDEV;
			return false;
		}
		if (len > 0 && !(len == 1 && path[start] == '.'))
			parts.emplace_back(path, start, len);
		start = end + 1;
	}
	return true;
}

// Whether a path is relative and plain: no empty, "." or ".." component and
// no NUL byte, so that its parent's components, joined, are the text
// before its last '/' (at `slash`, npos when it has none). Seen in one pass,
// without splitting it and so without an allocation, for the walker's hits.
bool plain_path(const std::string &path, size_t &slash)
{
	slash = std::string::npos;
	if (path.empty() || path[0] == '/' || path.back() == '/')
		return false;
	const char *begin = path.data(), *end = begin + path.size();
	const char *start = begin;
	for (const char *c = begin;; c++) {
		if (c == end || *c == '/') {
			size_t len = static_cast<size_t>(c - start);
			if (len == 0 ||
			    (start[0] == '.' && (len == 1 || (len == 2 && start[1] == '.'))))
				return false;
			if (c == end)
				return true;
			slash = static_cast<size_t>(c - begin);
			start = c + 1;
		} else if (*c == 0) {
			return false;
		}
	}
}

std::string join(const std::vector<std::string> &parts)
{
	std::string path;
	for (const auto &p : parts) {
		if (!path.empty())
			path += '/';
		path += p;
	}
	return path;
}

int openat2_fd(int dirfd, const char *path, int flags, mode_t mode)
{
	struct open_how how = {};
	how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
	// openat2 refuses a mode that no file is made with.
	how.mode = creates(flags) ? mode : 0;
	how.resolve = resolve_flags;
	return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// openat2 in pieces of less than PATH_MAX bytes, each folder on the way
// opened below the one before.
int open_pieces(int dirfd, const std::vector<std::string> &parts, int flags, mode_t mode)
{
	// RESOLVE_NO_SYMLINKS already refuses a link at the end with ELOOP;
	// O_NOFOLLOW would only turn that into ENOTDIR with O_DIRECTORY. With
	// O_PATH it asks for the link itself.
	if (!(flags & O_PATH))
		flags &= ~O_NOFOLLOW;
	unique_fd held;
	int at = dirfd;
	std::string piece;
	size_t i = 0;
	for (;;) {
		piece.clear();
		size_t j = i;
		for (; j < parts.size(); j++) {
			size_t len = piece.size() + (piece.empty() ? 0 : 1) + parts[j].size();
			if (len >= PATH_MAX)
				break;
			if (!piece.empty())
				piece += '/';
			piece += parts[j];
		}
		if (j == parts.size())
			return openat2_fd(at, piece.empty() ? "." : piece.c_str(), flags, mode);
		if (j == i) {
			errno = ENAMETOOLONG;
			return -1;
		}
		unique_fd next(openat2_fd(at, piece.c_str(), O_PATH | O_DIRECTORY, 0));
		if (!next)
			return -1;
		held = std::move(next);
		at = held.get();
		i = j;
	}
}

// O_NOFOLLOW with O_DIRECTORY says ENOTDIR of a link; openat2 says ELOOP.
void link_is_eloop(int at, const char *name)
{
	struct stat st;
	bool link = fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
	errno = link ? ELOOP : ENOTDIR;
}

// One folder below at, never through a link.
int open_folder(int at, const std::string &name, int flags)
{
	int fd = openat(at, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0 && errno == ENOTDIR)
		link_is_eloop(at, name.c_str());
	return fd;
}

// The last component, as openat2 with RESOLVE_NO_SYMLINKS opens it.
int open_last(int at, const std::string &name, int flags, mode_t mode)
{
	bool wants_link = (flags & O_PATH) && (flags & O_NOFOLLOW);
	unique_fd fd(
	    openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, creates(flags) ? mode : 0));
	if (!fd) {
		if (errno == ENOTDIR && !wants_link)
			link_is_eloop(at, name.c_str());
		return -1;
	}
	if ((flags & O_PATH) && !wants_link) {
		// O_PATH with the O_NOFOLLOW added opens a link itself.
		struct stat st;
		if (fstat(fd.get(), &st) != 0)
			return -1;
		if (S_ISLNK(st.st_mode)) {
			errno = ELOOP;
			return -1;
		}
	}
	return fd.release();
}

int open_walk(int dirfd, const std::vector<std::string> &parts, int flags, mode_t mode)
{
	if (parts.empty())
		return open_last(dirfd, ".", flags, mode);
	unique_fd held;
	int at = dirfd;
	for (size_t i = 0; i + 1 < parts.size(); i++) {
		unique_fd next(open_folder(at, parts[i], O_PATH));
		if (!next)
			return -1;
		held = std::move(next);
		at = held.get();
	}
	return open_last(at, parts.back(), flags, mode);
}

int open_parts(int dirfd, const std::vector<std::string> &parts, int flags, mode_t mode)
{
	if (use_openat2())
		return open_pieces(dirfd, parts, flags, mode);
	return open_walk(dirfd, parts, flags, mode);
}

// The folders of parts below root, made where missing, one at a time: the
// last opened with flags, those made listed in created.
int make_folders(int root, const std::vector<std::string> &parts, int flags, mode_t mode,
                 std::vector<std::string> *created)
{
	unique_fd held;
	int at = root;
	std::string path;
	for (size_t i = 0; i < parts.size(); i++) {
		if (i > 0)
			path += '/';
		path += parts[i];
		int oflags = i + 1 == parts.size() ? flags : O_PATH;
		unique_fd next(open_folder(at, parts[i], oflags));
		if (!next && errno == ENOENT) {
			if (mkdirat(at, parts[i].c_str(), mode) == 0) {
				if (created)
					created->push_back(path);
			} else if (errno != EEXIST) {
				return -1;
			}
			// Ours or made meanwhile by someone else, it is opened
			// without following it: a link put in its place is ELOOP.
			next.reset(open_folder(at, parts[i], oflags));
		}
		if (!next)
			return -1;
		held = std::move(next);
		at = held.get();
	}
	return held.release();
}

} // namespace

int open_beneath(int dirfd, const std::string &path, int flags, mode_t mode)
{
	std::vector<std::string> parts;
	if (!split_components(path, parts))
		return -1;
	return open_parts(dirfd, parts, flags, mode);
}

int stat_beneath(int dirfd, const std::string &path, struct stat &st)
{
	std::vector<std::string> parts;
	if (!split_components(path, parts))
		return -1;
	if (parts.empty())
		return fstat(dirfd, &st);
	std::string last = std::move(parts.back());
	parts.pop_back();
	unique_fd parent;
	if (!parts.empty()) {
		parent.reset(open_parts(dirfd, parts, O_PATH | O_DIRECTORY, 0));
		if (!parent)
			return -1;
	}
	return fstatat(parent ? parent.get() : dirfd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

int walk_parent(parent_walker &w, const std::string &path, std::string &name,
                std::vector<std::string> *created)
{
	if (created)
		created->clear();
	size_t slash;
	if (plain_path(path, slash)) {
		if (slash == std::string::npos) {
			name = path;
			return w.root;
		}
		if (w.cached && w.cached_path.size() == slash &&
		    memcmp(path.data(), w.cached_path.data(), slash) == 0) {
			name.assign(path, slash + 1, std::string::npos);
			return w.cached.get();
		}
	}
	std::vector<std::string> parts;
	if (!split_components(path, parts))
		return -1;
	if (parts.empty()) {
		errno = EINVAL;
		return -1;
	}
	std::string last = std::move(parts.back());
	parts.pop_back();
	if (parts.empty()) {
		name = std::move(last);
		return w.root;
	}
	std::string parent = join(parts);
	if (!w.cached || w.cached_path != parent) {
		drop_parent(w);
		w.resolutions++;
		unique_fd fd(open_parts(w.root, parts, w.flags | O_DIRECTORY, 0));
		if (!fd && errno == ENOENT && w.create)
			fd.reset(make_folders(w.root, parts, w.flags, w.mode, created));
		if (!fd)
			return -1;
		w.cached = std::move(fd);
		w.cached_path = std::move(parent);
	}
	name = std::move(last);
	return w.cached.get();
}

void drop_parent(parent_walker &w)
{
	w.cached.reset();
	w.cached_path.clear();
}

void beneath_force_fallback(bool on)
{
	forced_fallback.store(on);
}

bool beneath_uses_openat2()
{
	return use_openat2();
}

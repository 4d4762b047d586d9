// Opening below a folder: plain paths open, and no link, "..", absolute path
// or magic link leads outside it, at any depth; the parent walker keeps its
// last folder and makes the missing ones. Every case runs through openat2
// and through the walk one component at a time.
#include "harness.h"

#include "beneath.h"
#include "test_hooks.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace
{

enum resolver { OPENAT2, WALK };

const char *resolver_name(resolver r)
{
	return r == OPENAT2 ? "Openat2" : "Walk";
}

[[maybe_unused]] void PrintTo(resolver r, std::ostream *os)
{
	*os << resolver_name(r);
}

resolver resolver_of(resolver r)
{
	return r;
}

template <class Case> resolver resolver_of(const std::tuple<resolver, Case> &p)
{
	return std::get<0>(p);
}

std::string join(const std::vector<std::string> &names, size_t from = 0,
                 size_t to = std::string::npos)
{
	std::string path;
	for (size_t i = from; i < names.size() && i < to; i++)
		path += (path.empty() ? "" : "/") + names[i];
	return path;
}

// Names enough for a path of more than PATH_MAX bytes: 45 folders of 99.
std::vector<std::string> long_names()
{
	std::vector<std::string> names;
	for (int i = 0; i < 45; i++)
		names.push_back(std::string(99, static_cast<char>('a' + i % 26)));
	return names;
}

// A chain of folders below dirfd, made relative to descriptors, since its
// path is too long for the test to name: the descriptor of the deepest.
unique_fd make_chain(int dirfd, const std::vector<std::string> &names)
{
	unique_fd held;
	int at = dirfd;
	for (const auto &n : names) {
		if (mkdirat(at, n.c_str(), 0755) != 0) {
			ADD_FAILURE() << "mkdirat " << n << ": " << strerror(errno);
			return unique_fd();
		}
		unique_fd next(
		    openat(at, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!next) {
			ADD_FAILURE() << "open " << n << ": " << strerror(errno);
			return unique_fd();
		}
		held = std::move(next);
		at = held.get();
	}
	return held;
}

void write_at(int dirfd, const char *name, const std::string &text)
{
	unique_fd f(openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
	ASSERT_TRUE(f) << name << ": " << strerror(errno);
	ASSERT_TRUE(write_all(f.get(), text.data(), text.size()));
}

std::string read_fd(int fd)
{
	std::string text;
	char buf[256];
	ssize_t n;
	while ((n = read_some(fd, buf, sizeof buf)) > 0)
		text.append(buf, static_cast<size_t>(n));
	EXPECT_GE(n, 0) << strerror(errno);
	return text;
}

// errno of a call that failed, 0 for one that succeeded: read before
// anything else can change it. open_error closes what was opened.
int error_of(int r)
{
	return r < 0 ? errno : 0;
}

int open_error(int fd)
{
	if (fd < 0)
		return errno;
	close(fd);
	return 0;
}

struct umask_as {
	mode_t old;
	explicit umask_as(mode_t m) : old(umask(m)) {}
	~umask_as()
	{
		umask(old);
	}
};

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Empties the folder at fd through descriptors: nftw cannot name what lies
// deeper than PATH_MAX.
void empty_folder(int fd)
{
	int copy = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *d = copy < 0 ? nullptr : fdopendir(copy);
	if (!d) {
		if (copy >= 0)
			close(copy);
		return;
	}
	while (struct dirent *e = readdir(d)) {
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
			continue;
		if (unlinkat(dirfd(d), e->d_name, 0) == 0 || errno != EISDIR)
			continue;
		unique_fd sub(
		    openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (sub)
			empty_folder(sub.get());
		unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
	}
	closedir(d);
}

// work/root is the folder opened below, by an O_PATH descriptor;
// work/outside holds what no case may reach, and work/outside/escape the
// rest of a deep chain that a link deep in it would lead to.
//
// root/  file  ..x  a/b/c/d/file5  a/b/c/d/e/  a/bc/
//        link_file -> file            link_abs_file -> work/outside/secret
//        dir_in -> a                  dir_abs_in -> work/root/a
//        dir_up -> ../outside         dir_abs -> work/outside
//        a/b/up -> ../../../outside   dangling -> nowhere
//        fd_link -> /proc/self/fd/N (N: outside)
//        cwd_link -> /proc/self/cwd (work)
template <class Param>
class BeneathTest : public TreeTest, public testing::WithParamInterface<Param>
{
      protected:
	void SetUp() override
	{
		TreeTest::SetUp();
		if (HasFatalFailure())
			return;
		resolver r = resolver_of(this->GetParam());
		beneath_force_fallback(r == WALK);
		if (r == OPENAT2 && test_fallback("openat2"))
			GTEST_SKIP() << "LOTSPLIT_TEST_FALLBACKS forces the walk for openat2";
		if (r == OPENAT2 && !beneath_uses_openat2())
			GTEST_SKIP() << "this kernel has no openat2";
		ASSERT_NO_FATAL_FAILURE(make_tree());
	}

	void TearDown() override
	{
		beneath_force_fallback(false);
		root.reset();
		outside.reset();
		unique_fd w(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		if (w)
			empty_folder(w.get());
		TreeTest::TearDown();
	}

	void make_tree()
	{
		make_dir(at("root"));
		make_dir(at("outside"));
		make_dir(at("outside/escape"));
		write_file(at("outside/secret"), "secret");
		write_file(at("root/file"), "top");
		write_file(at("root/..x"), "dots");
		for (const char *d : {"a", "a/b", "a/b/c", "a/b/c/d", "a/b/c/d/e", "a/bc"})
			make_dir(at(std::string("root/") + d));
		write_file(at("root/a/b/c/d/file5"), "five");
		root.reset(open(at("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
		outside.reset(open(at("outside").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		ASSERT_TRUE(root && outside) << strerror(errno);
		const std::pair<std::string, std::string> links[] = {
		    {"link_file", "file"},
		    {"link_abs_file", at("outside/secret")},
		    {"dir_in", "a"},
		    {"dir_abs_in", at("root/a")},
		    {"dir_up", "../outside"},
		    {"dir_abs", at("outside")},
		    {"a/b/up", "../../../outside"},
		    {"dangling", "nowhere"},
		    {"fd_link", "/proc/self/fd/" + std::to_string(outside.get())},
		    {"cwd_link", "/proc/self/cwd"},
		};
		for (const auto &l : links)
			ASSERT_EQ(symlink(l.second.c_str(), at("root/" + l.first).c_str()), 0)
			    << l.first << ": " << strerror(errno);
		outside_before = dir_names(at("outside"));
	}

	// Nothing was made in the outside folder, and its file is untouched.
	void expect_outside_untouched()
	{
		EXPECT_EQ(dir_names(at("outside")), outside_before);
		EXPECT_EQ(read_file(at("outside/secret")), "secret");
		EXPECT_EQ(dir_names(at("outside/escape")), std::vector<std::string>{});
	}

	unique_fd root, outside;
	std::vector<std::string> outside_before;
};

using OnBoth = BeneathTest<resolver>;

std::string resolver_test_name(const testing::TestParamInfo<resolver> &info)
{
	return resolver_name(info.param);
}

template <class Case>
std::string case_test_name(const testing::TestParamInfo<std::tuple<resolver, Case>> &info)
{
	return std::string(resolver_name(std::get<0>(info.param))) + "_" +
	       std::get<1>(info.param).name;
}

// --- open_beneath, one table -------------------------------------------------

struct OpenCase {
	const char *name;
	const char *path;
	int flags;
	int error;      // 0: the open succeeds
	const char *is; // then what it opened, below root ("" for root itself)
};
PRINTS_AS_NAME(OpenCase)

const OpenCase open_cases[] = {
    {"FileAtDepthOne", "file", O_RDONLY, 0, "file"},
    {"FolderAtDepthOne", "a", O_RDONLY | O_DIRECTORY, 0, "a"},
    {"FileAtDepthFive", "a/b/c/d/file5", O_RDONLY, 0, "a/b/c/d/file5"},
    {"FolderAtDepthFive", "a/b/c/d/e", O_PATH | O_DIRECTORY, 0, "a/b/c/d/e"},
    {"DotAndEmptyComponentsAreSkipped", "./a//b/./c/d/e/", O_PATH | O_DIRECTORY, 0, "a/b/c/d/e"},
    {"EmptyPathIsTheFolderItself", "", O_RDONLY | O_DIRECTORY, 0, ""},
    {"DotIsTheFolderItself", ".", O_PATH, 0, ""},
    {"NameStartingWithDotDotIsAName", "..x", O_RDONLY, 0, "..x"},
    {"NewFileIsMade", "a/b/new", O_WRONLY | O_CREAT | O_EXCL, 0, "a/b/new"},
    {"MissingFile", "a/missing", O_RDONLY, ENOENT, nullptr},
    {"FileOnTheWay", "file/x", O_RDONLY, ENOTDIR, nullptr},
    {"FileAsAFolder", "file", O_RDONLY | O_DIRECTORY, ENOTDIR, nullptr},
    // A link as the last component.
    {"LinkAtTheEnd", "link_file", O_RDONLY, ELOOP, nullptr},
    {"LinkAtTheEndWithNoFollow", "link_file", O_RDONLY | O_NOFOLLOW, ELOOP, nullptr},
    {"LinkAtTheEndAsAPath", "link_file", O_PATH, ELOOP, nullptr},
    {"LinkItselfWithPathAndNoFollow", "link_file", O_PATH | O_NOFOLLOW, 0, "link_file"},
    {"LinkToAFolderAtTheEnd", "dir_in", O_RDONLY | O_DIRECTORY, ELOOP, nullptr},
    {"LinkToAFolderAtTheEndWithNoFollow", "dir_in", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, ELOOP,
     nullptr},
    {"LinkToAFolderAtTheEndAsAPath", "dir_in", O_PATH | O_DIRECTORY, ELOOP, nullptr},
    {"AbsoluteLinkToAFileOutside", "link_abs_file", O_RDONLY, ELOOP, nullptr},
    {"LinkToAFileOutsideTruncated", "link_abs_file", O_WRONLY | O_TRUNC, ELOOP, nullptr},
    {"DanglingLinkIsNotCreatedThrough", "dangling", O_WRONLY | O_CREAT, ELOOP, nullptr},
    {"DanglingLinkWithExclusiveCreate", "dangling", O_WRONLY | O_CREAT | O_EXCL, EEXIST, nullptr},
    // A link to a folder on the way.
    {"RelativeLinkInsideOnTheWay", "dir_in/b/c", O_PATH | O_DIRECTORY, ELOOP, nullptr},
    {"AbsoluteLinkInsideOnTheWay", "dir_abs_in/b", O_PATH | O_DIRECTORY, ELOOP, nullptr},
    {"RelativeLinkOutsideOnTheWay", "dir_up/secret", O_RDONLY, ELOOP, nullptr},
    {"AbsoluteLinkOutsideOnTheWay", "dir_abs/secret", O_RDONLY, ELOOP, nullptr},
    {"LinkOutsideDeepOnTheWay", "a/b/up/secret", O_RDONLY, ELOOP, nullptr},
    {"NoFileMadeThroughARelativeLink", "dir_up/new", O_WRONLY | O_CREAT, ELOOP, nullptr},
    {"NoFileMadeThroughAnAbsoluteLink", "dir_abs/new", O_WRONLY | O_CREAT | O_EXCL, ELOOP, nullptr},
    {"NoFileMadeThroughADeepLink", "a/b/up/escape/new", O_WRONLY | O_CREAT, ELOOP, nullptr},
    // Links to magic links.
    {"LinkToADescriptorOnTheWay", "fd_link/secret", O_RDONLY, ELOOP, nullptr},
    {"LinkToADescriptorAtTheEnd", "fd_link", O_RDONLY | O_DIRECTORY, ELOOP, nullptr},
    {"LinkToTheWorkingFolderOnTheWay", "cwd_link/outside/secret", O_RDONLY, ELOOP, nullptr},
    // Leaving the folder by name.
    {"DotDot", "..", O_PATH, EXDEV, nullptr},
    {"DotDotFirst", "../outside/secret", O_RDONLY, EXDEV, nullptr},
    {"DotDotInTheMiddle", "a/../file", O_RDONLY, EXDEV, nullptr},
    {"DotDotThatStaysInside", "a/b/../bc", O_PATH, EXDEV, nullptr},
    {"DotDotAtTheEnd", "a/b/..", O_PATH | O_DIRECTORY, EXDEV, nullptr},
    {"DotDotToMakeAFile", "../outside/new", O_WRONLY | O_CREAT, EXDEV, nullptr},
    {"AbsolutePath", "/etc/passwd", O_RDONLY, EXDEV, nullptr},
    {"Slash", "/", O_PATH, EXDEV, nullptr},
};

using Opens = BeneathTest<std::tuple<resolver, OpenCase>>;

TEST_P(Opens, WhatIsBelowAndNothingElse)
{
	const OpenCase &c = std::get<1>(GetParam());
	unique_fd fd(open_beneath(root.get(), c.path, c.flags, 0644));
	int error = fd ? 0 : errno;
	if (c.error != 0) {
		EXPECT_EQ(error, c.error) << strerror(error);
	} else {
		ASSERT_EQ(error, 0) << strerror(error);
		struct stat got, want;
		ASSERT_EQ(fstat(fd.get(), &got), 0);
		ASSERT_EQ(lstat(at(std::string("root/") + c.is).c_str(), &want), 0);
		EXPECT_TRUE(same_file(got, want));
		EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	}
	expect_outside_untouched();
	EXPECT_FALSE(exists(at("root/nowhere")));
	EXPECT_EQ(read_file(at("root/file")), "top");
}

INSTANTIATE_TEST_SUITE_P(beneath, Opens,
                         testing::Combine(testing::Values(OPENAT2, WALK),
                                          testing::ValuesIn(open_cases)),
                         case_test_name<OpenCase>);

// --- stat_beneath ------------------------------------------------------------

struct StatCase {
	const char *name;
	const char *path;
	int error;
	const char *is; // below root
	mode_t type;    // S_IFMT of what it says
};
PRINTS_AS_NAME(StatCase)

const StatCase stat_cases[] = {
    {"EmptyPathIsTheFolder", "", 0, "", S_IFDIR},
    {"DotIsTheFolder", ".", 0, "", S_IFDIR},
    {"FileAtDepthOne", "file", 0, "file", S_IFREG},
    {"FolderAtDepthFive", "a/b/c/d/e", 0, "a/b/c/d/e", S_IFDIR},
    {"LinkAtTheEndIsNotFollowed", "link_file", 0, "link_file", S_IFLNK},
    {"LinkOutsideAtTheEndIsNotFollowed", "dir_abs", 0, "dir_abs", S_IFLNK},
    {"DeepLinkAtTheEnd", "./a/b//up", 0, "a/b/up", S_IFLNK},
    {"LinkOnTheWay", "dir_up/secret", ELOOP, nullptr, 0},
    {"LinkToADescriptorOnTheWay", "fd_link/secret", ELOOP, nullptr, 0},
    {"FileOnTheWay", "file/x", ENOTDIR, nullptr, 0},
    {"Missing", "a/missing", ENOENT, nullptr, 0},
    {"DotDot", "a/..", EXDEV, nullptr, 0},
    {"AbsolutePath", "/etc", EXDEV, nullptr, 0},
};

using Stats = BeneathTest<std::tuple<resolver, StatCase>>;

TEST_P(Stats, TheLastComponentWithoutFollowingIt)
{
	const StatCase &c = std::get<1>(GetParam());
	struct stat got;
	int error = error_of(stat_beneath(root.get(), c.path, got));
	if (c.error != 0) {
		EXPECT_EQ(error, c.error) << strerror(error);
		return;
	}
	ASSERT_EQ(error, 0) << strerror(error);
	struct stat want;
	ASSERT_EQ(lstat(at(std::string("root/") + c.is).c_str(), &want), 0);
	EXPECT_TRUE(same_file(got, want));
	EXPECT_EQ(got.st_mode & S_IFMT, c.type);
}

INSTANTIATE_TEST_SUITE_P(beneath, Stats,
                         testing::Combine(testing::Values(OPENAT2, WALK),
                                          testing::ValuesIn(stat_cases)),
                         case_test_name<StatCase>);

// --- magic links, and paths the table cannot hold ---------------------------

// /proc/self as the folder: its cwd and fd entries are magic links, which
// neither way follows; O_PATH|O_NOFOLLOW opens such a link itself.
TEST_P(OnBoth, MagicLinksAreRefused)
{
	unique_fd proc(open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (!proc)
		GTEST_SKIP() << "no /proc/self: " << strerror(errno);
	std::string n = std::to_string(outside.get());
	const std::pair<std::string, int> refused[] = {
	    {"cwd/root/file", O_RDONLY},
	    {"cwd", O_RDONLY | O_DIRECTORY},
	    {"cwd", O_PATH},
	    {"fd/" + n + "/secret", O_RDONLY},
	    {"fd/" + n + "/new", O_WRONLY | O_CREAT},
	    {"fd/" + n, O_RDONLY | O_DIRECTORY},
	    {"root", O_PATH | O_DIRECTORY},
	};
	for (const auto &c : refused) {
		SCOPED_TRACE(c.first);
		EXPECT_EQ(open_error(open_beneath(proc.get(), c.first, c.second, 0644)), ELOOP);
	}
	unique_fd link(open_beneath(proc.get(), "cwd", O_PATH | O_NOFOLLOW));
	ASSERT_TRUE(link) << strerror(errno);
	struct stat st;
	ASSERT_EQ(fstat(link.get(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	expect_outside_untouched();
}

TEST_P(OnBoth, ANulByteIsRefused)
{
	EXPECT_EQ(open_error(open_beneath(root.get(), std::string("file\0/../x", 10), O_RDONLY)),
	          EINVAL);
}

TEST_P(OnBoth, AComponentLongerThanNameMaxIsTooLong)
{
	for (size_t len : {size_t(NAME_MAX) + 1, size_t(PATH_MAX) + 10}) {
		SCOPED_TRACE(len);
		std::string path = "a/" + std::string(len, 'n') + "/x";
		EXPECT_EQ(open_error(open_beneath(root.get(), path, O_RDONLY)), ENAMETOOLONG);
	}
}

TEST_P(OnBoth, PathsLongerThanPathMaxOpen)
{
	std::vector<std::string> names = long_names();
	unique_fd deepest = make_chain(root.get(), names);
	ASSERT_TRUE(deepest);
	ASSERT_NO_FATAL_FAILURE(write_at(deepest.get(), "file", "deep"));
	std::string path = join(names);
	ASSERT_GT(path.size(), size_t(PATH_MAX));

	unique_fd file(open_beneath(root.get(), path + "/file", O_RDONLY));
	ASSERT_TRUE(file) << strerror(errno);
	EXPECT_EQ(read_fd(file.get()), "deep");

	// Dot and empty components count in the length, not in the path.
	std::string dotted;
	for (const auto &n : names)
		dotted += "./" + n + "//";
	unique_fd folder(open_beneath(root.get(), dotted, O_PATH | O_DIRECTORY));
	ASSERT_TRUE(folder) << strerror(errno);
	struct stat got, want;
	ASSERT_EQ(fstat(folder.get(), &got), 0);
	ASSERT_EQ(fstat(deepest.get(), &want), 0);
	EXPECT_TRUE(same_file(got, want));

	unique_fd made(open_beneath(root.get(), path + "/new", O_WRONLY | O_CREAT | O_EXCL, 0600));
	ASSERT_TRUE(made) << strerror(errno);
	EXPECT_EQ(fstatat(deepest.get(), "new", &got, AT_SYMLINK_NOFOLLOW), 0);

	ASSERT_EQ(stat_beneath(root.get(), path + "/file", got), 0) << strerror(errno);
	EXPECT_EQ(got.st_size, 4);
	EXPECT_EQ(open_error(open_beneath(root.get(), path + "/../file", O_RDONLY)), EXDEV);
}

// A link deep in a long path, in the first piece of PATH_MAX bytes or a later
// one, relative or absolute: the rest of the chain waits outside with a file
// at its end, and neither that file nor its folder is reached.
TEST_P(OnBoth, ALinkDeepInALongPathIsRefused)
{
	const std::vector<std::string> names = long_names();
	struct Variant {
		size_t depth;
		bool absolute;
	};
	const Variant variants[] = {{5, false}, {5, true}, {42, false}, {42, true}};
	for (size_t v = 0; v < std::size(variants); v++) {
		const Variant &var = variants[v];
		SCOPED_TRACE("link at depth " + std::to_string(var.depth) +
		             (var.absolute ? ", absolute" : ", relative"));
		std::string top = "v" + std::to_string(v);
		std::vector<std::string> inside = {top};
		inside.insert(inside.end(), names.begin(), names.begin() + var.depth);
		unique_fd last = make_chain(root.get(), inside);
		ASSERT_TRUE(last);
		std::string escape = "escape/" + top;
		ASSERT_EQ(mkdirat(outside.get(), escape.c_str(), 0755), 0);
		unique_fd escape_fd(openat(outside.get(), escape.c_str(), O_PATH | O_DIRECTORY));
		ASSERT_TRUE(escape_fd);
		std::vector<std::string> rest(names.begin() + var.depth + 1, names.end());
		unique_fd far = make_chain(escape_fd.get(), rest);
		ASSERT_TRUE(far);
		ASSERT_NO_FATAL_FAILURE(write_at(far.get(), "file", "outside"));
		std::string target = at("outside/" + escape);
		if (!var.absolute) {
			target = "outside/" + escape;
			for (size_t i = 0; i < inside.size() + 1; i++)
				target = "../" + target;
		}
		ASSERT_EQ(symlinkat(target.c_str(), last.get(), names[var.depth].c_str()), 0);
		// The link leads where the test says, when followed.
		unique_fd followed(openat(last.get(), (names[var.depth] + "/" + rest[0]).c_str(),
		                          O_PATH | O_DIRECTORY));
		ASSERT_TRUE(followed) << strerror(errno);

		std::string path = join(inside) + "/" + join(names, var.depth);
		ASSERT_GT(path.size(), size_t(PATH_MAX));
		EXPECT_EQ(open_error(open_beneath(root.get(), path + "/file", O_RDONLY)), ELOOP);
		EXPECT_EQ(
		    open_error(open_beneath(root.get(), path + "/new", O_WRONLY | O_CREAT, 0644)),
		    ELOOP);
		struct stat st;
		EXPECT_EQ(error_of(stat_beneath(root.get(), path + "/file", st)), ELOOP);
		parent_walker w;
		w.root = root.get();
		w.create = true;
		std::string name;
		std::vector<std::string> created;
		EXPECT_EQ(error_of(walk_parent(w, path + "/more/x", name, &created)), ELOOP);
		EXPECT_TRUE(created.empty());
		EXPECT_EQ(fstatat(far.get(), "new", &st, AT_SYMLINK_NOFOLLOW), -1);
		EXPECT_EQ(fstatat(far.get(), "more", &st, AT_SYMLINK_NOFOLLOW), -1);
		EXPECT_EQ(read_fd(unique_fd(openat(far.get(), "file", O_RDONLY)).get()), "outside");
	}
	EXPECT_EQ(dir_names(at("outside")), outside_before);
}

// --- the parent walker -------------------------------------------------------

parent_walker walker_of(int root, bool create = false)
{
	parent_walker w;
	w.root = root;
	w.create = create;
	return w;
}

TEST_P(OnBoth, ConsecutiveEntriesOfOneFolderShareItsDescriptor)
{
	parent_walker w = walker_of(root.get());
	std::string name;
	int first = walk_parent(w, "a/b/x", name);
	ASSERT_GE(first, 0) << strerror(errno);
	EXPECT_EQ(name, "x");
	EXPECT_EQ(w.resolutions, 1u);
	struct stat got, want;
	ASSERT_EQ(fstat(first, &got), 0);
	ASSERT_EQ(stat(at("root/a/b").c_str(), &want), 0);
	EXPECT_TRUE(same_file(got, want));
	EXPECT_NE(fcntl(first, F_GETFL) & O_PATH, 0);

	// The same folder, however spelt.
	for (const char *p : {"a/b/y", "./a//b/z", "a/b/c/"}) {
		SCOPED_TRACE(p);
		EXPECT_EQ(walk_parent(w, p, name), first);
		EXPECT_EQ(w.resolutions, 1u);
	}
	EXPECT_EQ(name, "c");
	// An entry at the top has the root for its parent and keeps the cache.
	EXPECT_EQ(walk_parent(w, "file", name), root.get());
	EXPECT_EQ(name, "file");
	EXPECT_EQ(walk_parent(w, "a/b/w", name), first);
	EXPECT_EQ(w.resolutions, 1u);
	// a/bc begins like a/b but is another folder; a/b/c is below it.
	for (const char *p : {"a/bc/x", "a/b/c/x", "a/x", "a/b/x"}) {
		SCOPED_TRACE(p);
		unsigned long before = w.resolutions;
		int fd = walk_parent(w, p, name);
		ASSERT_GE(fd, 0) << strerror(errno);
		EXPECT_EQ(w.resolutions, before + 1);
		std::string parent(p, static_cast<size_t>(strrchr(p, '/') - p));
		ASSERT_EQ(fstat(fd, &got), 0);
		ASSERT_EQ(stat(at("root/" + parent).c_str(), &want), 0);
		EXPECT_TRUE(same_file(got, want));
	}
	drop_parent(w);
	EXPECT_GE(walk_parent(w, "a/b/x", name), 0);
	EXPECT_EQ(w.resolutions, 6u);
}

TEST_P(OnBoth, ParentsOpenedForReadingWhenAsked)
{
	parent_walker w = walker_of(root.get());
	w.flags = O_RDONLY;
	std::string name;
	int fd = walk_parent(w, "a/b/c/d/file5", name);
	ASSERT_GE(fd, 0) << strerror(errno);
	EXPECT_EQ(fcntl(fd, F_GETFL) & (O_PATH | O_ACCMODE), O_RDONLY);
	EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	unique_fd file(openat(fd, name.c_str(), O_RDONLY));
	EXPECT_EQ(read_fd(file.get()), "five");
}

// The cached descriptor is the folder itself: renamed meanwhile, it still
// gets the entries of its old path until the cache is dropped, and the path
// is then resolved afresh.
TEST_P(OnBoth, ACachedParentFollowsItsFolderUntilDropped)
{
	parent_walker w = walker_of(root.get());
	std::string name;
	int first = walk_parent(w, "a/b/x", name);
	ASSERT_GE(first, 0) << strerror(errno);
	ASSERT_EQ(rename(at("root/a/b").c_str(), at("root/a/moved").c_str()), 0);
	int again = walk_parent(w, "a/b/y", name);
	EXPECT_EQ(again, first);
	ASSERT_NO_FATAL_FAILURE(write_at(again, name.c_str(), "moved"));
	EXPECT_EQ(read_file(at("root/a/moved/y")), "moved");
	drop_parent(w);
	EXPECT_EQ(error_of(walk_parent(w, "a/b/z", name)), ENOENT);
}

// A folder on the way replaced by a link between two calls: once the cache
// is dropped, the link is refused, whatever it points to and wherever it is
// on the way, with create too, and nothing is made where it points.
TEST_P(OnBoth, AFolderReplacedByALinkIsRefused)
{
	struct Swap {
		const char *folder; // replaced
		const char *entry;  // walked before and after
		std::string target;
	};
	const Swap swaps[] = {
	    {"a/b", "a/b/c/x", at("outside")},
	    {"a/b/c", "a/b/c/d/x", "../../../outside"},
	    {"a", "a/bc/x", "a.old"},
	    {"a/b/c/d/e", "a/b/c/d/e/x", at("root/a/bc")},
	};
	ASSERT_EQ(mkdir(at("outside/c").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(at("outside/d").c_str(), 0755), 0);
	outside_before = dir_names(at("outside"));
	for (const auto &s : swaps) {
		SCOPED_TRACE(s.folder);
		for (bool create : {false, true}) {
			parent_walker w = walker_of(root.get(), create);
			std::string name;
			ASSERT_GE(walk_parent(w, s.entry, name), 0) << strerror(errno);
			std::string old = at("root/") + s.folder + ".old";
			ASSERT_EQ(rename(at(std::string("root/") + s.folder).c_str(), old.c_str()),
			          0);
			ASSERT_EQ(
			    symlink(s.target.c_str(), at(std::string("root/") + s.folder).c_str()),
			    0);
			drop_parent(w);
			std::vector<std::string> created;
			EXPECT_EQ(error_of(walk_parent(w, s.entry, name, &created)), ELOOP);
			EXPECT_TRUE(created.empty());
			ASSERT_EQ(unlink(at(std::string("root/") + s.folder).c_str()), 0);
			ASSERT_EQ(rename(old.c_str(), at(std::string("root/") + s.folder).c_str()),
			          0);
		}
	}
	expect_outside_untouched();
	EXPECT_EQ(dir_names(at("outside/c")), std::vector<std::string>{});
	EXPECT_EQ(dir_names(at("outside/d")), std::vector<std::string>{});
}

TEST_P(OnBoth, CreateMakesTheMissingFoldersAndSaysWhich)
{
	umask_as mask(022);
	parent_walker w = walker_of(root.get(), true);
	w.mode = 0750;
	std::string name;
	std::vector<std::string> created = {"left over"};
	int fd = walk_parent(w, "a/n1//n2/./x", name, &created);
	ASSERT_GE(fd, 0) << strerror(errno);
	EXPECT_EQ(name, "x");
	EXPECT_EQ(created, (std::vector<std::string>{"a/n1", "a/n1/n2"}));
	for (const char *d : {"root/a/n1", "root/a/n1/n2"}) {
		struct stat st;
		ASSERT_EQ(lstat(at(d).c_str(), &st), 0) << d;
		EXPECT_TRUE(S_ISDIR(st.st_mode));
		EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
	}
	struct stat got, want;
	ASSERT_EQ(fstat(fd, &got), 0);
	ASSERT_EQ(stat(at("root/a/n1/n2").c_str(), &want), 0);
	EXPECT_TRUE(same_file(got, want));

	// Nothing made: nothing said, from the cache or not.
	EXPECT_EQ(walk_parent(w, "a/n1/n2/y", name, &created), fd);
	EXPECT_TRUE(created.empty());
	EXPECT_GE(walk_parent(w, "a/b/c/x", name, &created), 0);
	EXPECT_TRUE(created.empty());
	EXPECT_GE(walk_parent(w, "a/n1/n3/z", name, &created), 0);
	EXPECT_EQ(created, std::vector<std::string>{"a/n1/n3"});
	// Without create, a missing folder is missing.
	parent_walker plain = walker_of(root.get());
	EXPECT_EQ(error_of(walk_parent(plain, "a/n4/x", name, &created)), ENOENT);
	EXPECT_FALSE(exists(at("root/a/n4")));
}

TEST_P(OnBoth, CreateMakesNothingThroughALinkOrAFile)
{
	struct Refusal {
		const char *path;
		int error;
	};
	const Refusal refusals[] = {
	    {"dir_up/new/x", ELOOP},
	    {"dir_abs/new/x", ELOOP},
	    {"dir_in/new/x", ELOOP},
	    {"dir_abs_in/new/x", ELOOP},
	    {"a/b/up/new/x", ELOOP},
	    {"dangling/new/x", ELOOP},
	    {"dangling/x", ELOOP},
	    {"fd_link/new/x", ELOOP},
	    {"cwd_link/outside/x", ELOOP},
	    {"file/new/x", ENOTDIR},
	    {"a/b/c/d/file5/new/x", ENOTDIR},
	    {"file/x", ENOTDIR},
	    {"a/../new/x", EXDEV},
	    {"/new/x", EXDEV},
	    {"", EINVAL},
	    {".", EINVAL},
	};
	std::vector<std::string> root_before = dir_names(at("root"));
	for (const auto &r : refusals) {
		SCOPED_TRACE(r.path);
		parent_walker w = walker_of(root.get(), true);
		std::string name;
		std::vector<std::string> created;
		int error = error_of(walk_parent(w, r.path, name, &created));
		EXPECT_EQ(error, r.error) << strerror(error);
		EXPECT_TRUE(created.empty());
	}
	EXPECT_EQ(dir_names(at("root")), root_before);
	EXPECT_FALSE(exists(at("root/nowhere")));
	expect_outside_untouched();
}

// A failure after some folders were made: those are said all the same.
TEST_P(OnBoth, CreateSaysWhatItMadeBeforeAFailure)
{
	parent_walker w = walker_of(root.get(), true);
	std::string name;
	std::vector<std::string> created;
	std::string path = "a/n1/n2/" + std::string(NAME_MAX + 1, 'n') + "/x";
	EXPECT_EQ(error_of(walk_parent(w, path, name, &created)), ENAMETOOLONG);
	EXPECT_EQ(created, (std::vector<std::string>{"a/n1", "a/n1/n2"}));
	EXPECT_TRUE(exists(at("root/a/n1/n2")));
	// Nothing was cached by the failure.
	EXPECT_GE(walk_parent(w, "a/n1/n2/x", name, &created), 0);
	EXPECT_EQ(w.resolutions, 2u);
	EXPECT_TRUE(created.empty());
}

TEST_P(OnBoth, CreateWorksBeyondPathMax)
{
	umask_as mask(022);
	std::vector<std::string> names = long_names();
	std::string path = join(names);
	ASSERT_GT(path.size(), size_t(PATH_MAX));
	parent_walker w = walker_of(root.get(), true);
	std::string name;
	std::vector<std::string> created;
	int fd = walk_parent(w, path + "/x", name, &created);
	ASSERT_GE(fd, 0) << strerror(errno);
	EXPECT_EQ(name, "x");
	ASSERT_EQ(created.size(), names.size());
	for (size_t i = 0; i < names.size(); i++)
		EXPECT_EQ(created[i], join(names, 0, i + 1));
	struct stat got, want;
	ASSERT_EQ(fstat(fd, &got), 0);
	EXPECT_EQ(got.st_mode & 07777, 0700u);
	unique_fd again(open_beneath(root.get(), path, O_PATH | O_DIRECTORY));
	ASSERT_TRUE(again) << strerror(errno);
	ASSERT_EQ(fstat(again.get(), &want), 0);
	EXPECT_TRUE(same_file(got, want));
	// Made once: the second walk from the root finds them all.
	drop_parent(w);
	EXPECT_GE(walk_parent(w, path + "/y", name, &created), 0) << strerror(errno);
	EXPECT_TRUE(created.empty());
}

INSTANTIATE_TEST_SUITE_P(beneath, OnBoth, testing::Values(OPENAT2, WALK), resolver_test_name);

} // namespace

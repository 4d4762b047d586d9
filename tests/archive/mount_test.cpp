// --mount: a set written by the companion, mounted through FUSE and read back
// with the system's own tools (diff, stat, getfattr, cat), against the tree it
// was made from; and the table and the reader on their own, without FUSE.
#include "archive/restore.h"

#include "checksum.h"
#include "mount.h"
#include "mount_read.h"
#include "mount_set.h"
#include "mount_tree.h"
#include "options.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{

// Whether the mount point is in the mount table now.
bool mounted(const std::string &point)
{
	std::ifstream in("/proc/mounts");
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream words(line);
		std::string dev, at;
		words >> dev >> at;
		// The table writes a space, a tab, a newline and a backslash as
		// \040, \011, \012 and \134.
		std::string path;
		for (size_t k = 0; k < at.size(); k++) {
			if (at[k] == '\\' && k + 3 < at.size()) {
				path += static_cast<char>(
				    strtol(at.substr(k + 1, 3).c_str(), nullptr, 8));
				k += 3;
			} else {
				path += at[k];
			}
		}
		if (path == point)
			return true;
	}
	return false;
}

// Why FUSE cannot be tried here, or "".
std::string without_fuse()
{
	if (access("/dev/fuse", F_OK) != 0)
		return "there is no /dev/fuse";
	if (!have("fusermount3"))
		return "fusermount3 is not installed";
	if (access("/proc/mounts", R_OK) != 0)
		return "there is no /proc/mounts to see the mount in";
	return "";
}

// Why this user may not mount at all, or "": fusermount3 opens /dev/fuse as
// the user, and it is open only to root where it is not mode 0666 (as
// Debian's udev rule makes it). A matter of the machine, as root is.
std::string fuse_closed(const std::string &user_shell_test)
{
	if (user_shell_test.empty())
		return "";
	struct stat st;
	stat("/dev/fuse", &st);
	char mode[16];
	snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
	return "/dev/fuse (mode " + std::string(mode) +
	       ") is not open to this user: " + user_shell_test;
}

// The version an index gives itself in its first line, 0 for none.
int index_version(const std::string &index)
{
	std::string first = read_file(index).substr(0, 64);
	const std::string head = "lotsplit-archive index ";
	return first.compare(0, head.size(), head) == 0 ? atoi(first.c_str() + head.size()) : 0;
}

#define NEED_FUSE()                                                                                \
	do {                                                                                       \
		std::string why_not = without_fuse();                                              \
		if (!why_not.empty()) {                                                            \
			if (getenv("CI"))                                                          \
				FAIL() << why_not << ", but CI must run this test";                \
			GTEST_SKIP() << why_not;                                                   \
		}                                                                                  \
		if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0)                       \
			GTEST_SKIP() << fuse_closed("it cannot mount");                            \
	} while (0)

class Mount : public RestoreTest
{
      protected:
	void TearDown() override
	{
		unmount();
		RestoreTest::TearDown();
	}

	// The tree of every kind of entry, a large file and a sparse one among
	// them, and its set in this format and filter.
	void make_mount_set(const std::string &format, bool zstd, uid_t owner = 0,
	                    const std::string &max_size = "")
	{
		// Devices and other owners where root makes a tree of its own.
		make_tree(at("data"), true, geteuid() == 0 && owner == 0);
		write_file(at("data/sub/large"), pattern("large", 3 << 20));
		if (format == "pax") {
			int fd = open(at("data/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
			ASSERT_GE(fd, 0);
			std::string mid = pattern("mid", 10000);
			ASSERT_EQ(pwrite(fd, mid.data(), mid.size(), 1 << 20), ssize_t(mid.size()));
			ASSERT_EQ(ftruncate(fd, 3 << 20), 0);
			close(fd);
			// An attribute and an ACL where the file system takes them.
			xattrs =
			    setxattr(at("data/plain").c_str(), "user.colour", "blue", 4, 0) == 0;
			acls = have("setfacl") && shell(work, "setfacl -m u:1234:r data/plain && "
			                                      "setfacl -d -m g:5678:rx data/hard")
			                                  .status == 0;
		}
		if (owner) {
			std::string to = std::to_string(owner);
			ASSERT_EQ(shell(work, "chown -R " + to + ":" + to + " data").status, 0);
		}
		ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
		lists = split_lines(read_file(at("cpio-list")));
		std::vector<std::string> args = {"--format=" + format};
		if (zstd)
			args.push_back("--compress=zstd");
		if (!max_size.empty())
			args.push_back("--max-size=" + max_size);
		Outcome r = archive(args);
		ASSERT_EQ(r.status, 0) << r.err;
	}

	// The companion mounting the set on work/mnt, in the background, as
	// `uid` when not 0; returns once it is mounted, or the run ended.
	void start_mount(std::vector<std::string> extra = {}, uid_t uid = 0,
	                 const std::string &program = ARCHIVE_BIN)
	{
		point = at("mnt");
		make_dir(point);
		if (uid) {
			ASSERT_EQ(chown(point.c_str(), uid, uid), 0);
		}
		std::vector<std::string> words = {program, "--mount=" + point};
		words.insert(words.end(), extra.begin(), extra.end());
		out_path = base + "/mount.out";
		err_path = base + "/mount.err";
		pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
				_exit(125);
			if (uid &&
			    (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
				_exit(126);
			if (chdir(work.c_str()) != 0)
				_exit(125);
			std::vector<char *> argv;
			for (std::string &w : words)
				argv.push_back(&w[0]);
			argv.push_back(nullptr);
			execv(argv[0], argv.data());
			_exit(127);
		}
		for (int k = 0; k < 1000 && !mounted(point); k++) {
			int st;
			if (waitpid(pid, &st, WNOHANG) == pid) {
				pid = -1;
				status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
				break;
			}
			usleep(10000);
		}
		// The mount is there before the companion says so: its line comes
		// once the mount call returns.
		for (int k = 0; k < 1000 && mounted(point) &&
		                read_file(out_path).find("mounted read-only") == std::string::npos;
		     k++)
			usleep(10000);
		if (!mounted(point)) {
			std::string err = read_file(err_path);
			// Where FUSE is there but mounting is not permitted.
			if (err.find("fuse:") != std::string::npos ||
			    err.find("fusermount") != std::string::npos) {
				if (getenv("CI"))
					FAIL() << "mounting is not permitted here: " << err;
				GTEST_SKIP() << "mounting is not permitted here: " << err;
			}
			FAIL() << "not mounted, status " << status << ": " << err;
		}
	}

	// Ends the mount by a signal, and waits for the companion's status.
	int stop(int sig = SIGTERM)
	{
		if (pid <= 0)
			return status;
		kill(pid, sig);
		int st = 0;
		for (int k = 0; k < 1000; k++) {
			if (waitpid(pid, &st, WNOHANG) == pid) {
				pid = -1;
				return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
			}
			usleep(10000);
		}
		return -1;
	}

	// Never leaves a mount behind: fusermount3 -u, then the process killed.
	void unmount()
	{
		if (!point.empty() && mounted(point))
			shell("/", "fusermount3 -u -z " + sh_word(point) + " 2>/dev/null");
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
			pid = -1;
		}
		if (!point.empty() && mounted(point))
			shell("/", "umount -l " + sh_word(point) + " 2>/dev/null");
	}

	std::string point, out_path, err_path;
	pid_t pid = -1;
	int status = -1;
	bool xattrs = false;
	bool acls = false;
};

// Every entry's kind, mode, owner, size, link count and modification time
// (to the nanosecond when `ns`), below root, by find.
std::string listing(const std::string &dir, const std::string &root, bool ns)
{
	// A folder's size is the file system's own.
	std::string time = ns ? "%T@" : "%Ts";
	Outcome r =
	    shell(dir, "cd " + sh_word(root) + " && find . \\( -type d -printf '%P %M %U:%G - %n " +
	                   time + "\\n' \\) -o -printf '%P %M %U:%G %s %n " + time + "\\n' | sort");
	EXPECT_EQ(r.status, 0) << r.err;
	return r.out;
}

struct MountCase {
	const char *name;
	const char *format;
	bool zstd;
	const char *max_size; // "": no pieces
};
PRINTS_AS_NAME(MountCase)

class MountRoundTrip : public Mount, public testing::WithParamInterface<MountCase>
{
};

TEST_P(MountRoundTrip, ServesTheTreeAsItWas)
{
	NEED_FUSE();
	const MountCase &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(make_mount_set(c.format, c.zstd, 0, c.max_size));
	if (*c.max_size) {
		Outcome pieces = shell(work, "ls | grep -c 'part00[1-9]$'");
		EXPECT_GE(atoi(pieces.out.c_str()), 2) << pieces.out;
	}
	ASSERT_NO_FATAL_FAILURE(start_mount());
	EXPECT_NE(read_file(out_path).find("mounted read-only"), std::string::npos);

	// The data and every name, by diff (a FIFO it can only name).
	Outcome diff = shell(work, "diff -r data mnt/data | grep -v ' is a fifo while file '");
	EXPECT_EQ(diff.out, "") << diff.err;
	// Kinds, modes, owners, sizes, link counts (across archives too),
	// times, devices, link targets and inodes shared.
	EXPECT_EQ(snapshot(at("mnt/data")), snapshot(at("data")));
	EXPECT_EQ(listing(work, "mnt/data", std::string(c.format) == "pax"),
	          listing(work, "data", std::string(c.format) == "pax"));
	struct stat one, two, three;
	ASSERT_EQ(stat(at("mnt/data/hard/one").c_str(), &one), 0);
	ASSERT_EQ(stat(at("mnt/data/hard/two").c_str(), &two), 0);
	ASSERT_EQ(stat(at("mnt/data/other/three").c_str(), &three), 0);
	EXPECT_EQ(one.st_ino, two.st_ino);
	EXPECT_EQ(one.st_ino, three.st_ino);
	EXPECT_EQ(one.st_nlink, 3u);
	// Blocks as the data takes them, a part block counted whole.
	struct stat small;
	ASSERT_EQ(stat(at("mnt/data/sub/deep/small").c_str(), &small), 0);
	EXPECT_EQ(small.st_size, 5000);
	EXPECT_EQ(small.st_blocks, 10);
	// A listing's "." is the folder, its ".." the folder above.
	struct stat deep, sub;
	ASSERT_EQ(stat(at("mnt/data/sub/deep").c_str(), &deep), 0);
	ASSERT_EQ(stat(at("mnt/data/sub").c_str(), &sub), 0);
	DIR *dir = opendir(at("mnt/data/sub/deep").c_str());
	ASSERT_NE(dir, nullptr);
	ino_t dot = 0, dotdot = 0;
	while (struct dirent *d = readdir(dir)) {
		if (strcmp(d->d_name, ".") == 0)
			dot = d->d_ino;
		else if (strcmp(d->d_name, "..") == 0)
			dotdot = d->d_ino;
	}
	closedir(dir);
	EXPECT_EQ(dot, deep.st_ino);
	EXPECT_EQ(dotdot, sub.st_ino);

	// The last file of the last archive that holds one.
	std::string last;
	for (size_t k = lists.size(); k-- > 0 && last.empty();) {
		std::vector<std::string> lines = split_lines(read_file(at(lists[k])));
		for (size_t n = lines.size(); n-- > 0 && last.empty();) {
			struct stat st;
			if (lstat(at(lines[n]).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
			    st.st_size > 0)
				last = lines[n];
		}
	}
	ASSERT_FALSE(last.empty());
	Outcome cmp = shell(work, "cmp " + sh_word(last) + " " + sh_word("mnt/" + last));
	EXPECT_EQ(cmp.status, 0) << last << cmp.out << cmp.err;

	// Reads at odd offsets and of odd lengths, against the source.
	std::string large = read_file(at("data/sub/large"));
	int fd = open(at("mnt/data/sub/large").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	uint32_t x = 12345;
	for (int k = 0; k < 200; k++) {
		x = x * 1103515245u + 12345u;
		size_t off = (x >> 4) % (large.size() + 100);
		x = x * 1103515245u + 12345u;
		size_t len = 1 + (x >> 8) % 300000;
		std::string got(len, '\0');
		ssize_t n = pread(fd, &got[0], len, static_cast<off_t>(off));
		ASSERT_GE(n, 0) << off;
		got.resize(static_cast<size_t>(n));
		EXPECT_EQ(got, off < large.size() ? large.substr(off, len) : "")
		    << off << " " << len;
	}
	close(fd);

	if (std::string(c.format) == "pax") {
		if (xattrs && have("getfattr")) {
			Outcome a = shell(work, "cd data && getfattr -d plain");
			Outcome b = shell(work, "cd mnt/data && getfattr -d plain");
			EXPECT_NE(a.out.find("user.colour=\"blue\""), std::string::npos) << a.out;
			EXPECT_EQ(b.out, a.out) << b.err;
		}
		// ACLs as the kernel's attributes, read back by getfacl.
		if (acls && have("getfacl")) {
			for (const char *f : {"plain", "hard"}) {
				Outcome a = shell(work, std::string("cd data && getfacl -n ") + f);
				Outcome b =
				    shell(work, std::string("cd mnt/data && getfacl -n ") + f);
				EXPECT_NE(a.out.find(std::string(f) == "plain"
				                         ? "user:1234:r--"
				                         : "default:group:5678:r-x"),
				          std::string::npos)
				    << a.out;
				EXPECT_EQ(b.out, a.out) << b.err;
			}
			Outcome x = shell(work, "cd mnt/data && getfattr -m - -d plain hard");
			EXPECT_NE(x.out.find("system.posix_acl_access="), std::string::npos)
			    << x.out;
			EXPECT_NE(x.out.find("system.posix_acl_default="), std::string::npos)
			    << x.out;
		}
		// The holes of a sparse file read as zeros.
		EXPECT_EQ(read_file(at("mnt/data/sparse")), read_file(at("data/sparse")));
	}
	EXPECT_EQ(read_file(err_path), "");
	EXPECT_EQ(stop(), 0);
	EXPECT_FALSE(mounted(point));
}

const MountCase mount_cases[] = {
    {"Newc", "newc", false, ""},
    {"Pax", "pax", false, ""},
    {"NewcZstd", "newc", true, ""},
    {"PaxZstd", "pax", true, ""},
    // The large file's archive cut into pieces, read across them.
    {"PaxInPieces", "pax", false, "1.5M"},
    {"NewcZstdInPieces", "newc", true, "1.5M"},
};
INSTANTIATE_TEST_SUITE_P(Sets, MountRoundTrip, testing::ValuesIn(mount_cases),
                         [](const auto &info) { return info.param.name; });

// What stat says of an entry, every field the mount fills in.
std::string stat_line(const struct stat &st)
{
	char line[256];
	snprintf(line, sizeof line,
	         "ino %llu mode %o nlink %llu %u:%u size %lld blocks %lld rdev %llx "
	         "m %lld.%09ld a %lld.%09ld c %lld.%09ld",
	         (unsigned long long)st.st_ino, unsigned(st.st_mode),
	         (unsigned long long)st.st_nlink, unsigned(st.st_uid), unsigned(st.st_gid),
	         (long long)st.st_size, (long long)st.st_blocks, (unsigned long long)st.st_rdev,
	         (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec, (long long)st.st_atim.tv_sec,
	         st.st_atim.tv_nsec, (long long)st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
	return line;
}

// Every entry below root by its path, as fstatat says of it right after its
// folder's listing, which gave the attributes; the listing's inode number
// must be the stat's.
void stats_by_listing(const std::string &root, const std::string &rel,
                      std::map<std::string, std::string> &out)
{
	std::string path = rel.empty() ? root : root + "/" + rel;
	DIR *d = opendir(path.c_str());
	ASSERT_NE(d, nullptr) << path << ": " << strerror(errno);
	std::vector<std::pair<std::string, ino_t>> names;
	while (struct dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			names.emplace_back(e->d_name, e->d_ino);
	std::vector<std::string> folders;
	for (const auto &n : names) {
		struct stat st;
		ASSERT_EQ(fstatat(dirfd(d), n.first.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0)
		    << path << "/" << n.first;
		std::string at = rel.empty() ? n.first : rel + "/" + n.first;
		EXPECT_EQ(st.st_ino, n.second) << at;
		out[at] = stat_line(st);
		if (S_ISDIR(st.st_mode))
			folders.push_back(at);
	}
	closedir(d);
	for (const std::string &f : folders)
		ASSERT_NO_FATAL_FAILURE(stats_by_listing(root, f, out));
}

// How many of the companion's requests of this kind its FUSE log shows.
size_t requests(const std::string &log, const std::string &op)
{
	size_t n = 0;
	for (size_t at = 0; (at = log.find("opcode: " + op + " ", at)) != std::string::npos; at++)
		n++;
	return n;
}

struct ListingCase {
	const char *name;
	const char *format;
};
PRINTS_AS_NAME(ListingCase)

class MountListing : public Mount, public testing::WithParamInterface<ListingCase>
{
};

// The mounted tree stats the same whether the attributes came with the
// listings or by a lookup of each name, on a fresh mount; a walk after the
// listings asks nothing more of the companion; hard links are one inode.
TEST_P(MountListing, StatsTheSameByListingAndByLookup)
{
	NEED_FUSE();
	const ListingCase &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(make_mount_set(c.format, false));
	bool attributes = xattrs || acls; // the set holds some
	// The companion's log of every request (libfuse's debug) in its errors.
	ASSERT_NO_FATAL_FAILURE(start_mount({"--mount-option=debug"}));
	std::map<std::string, std::string> listed;
	ASSERT_NO_FATAL_FAILURE(stats_by_listing(at("mnt"), "", listed));
	std::string log = read_file(err_path);
	EXPECT_GT(requests(log, "READDIRPLUS"), 0u) << log.substr(0, 2000);
	EXPECT_EQ(requests(log, "READDIR"), 0u);
	EXPECT_EQ(requests(log, "LOOKUP"), 0u);
	// The root's attributes, which no listing gives.
	EXPECT_LE(requests(log, "GETATTR"), 1u);
	// A second walk, and ls -l: the kernel has it all. Where the set holds
	// no attribute, ls's asks for a label and ACLs are answered at once.
	std::map<std::string, std::string> again;
	ASSERT_NO_FATAL_FAILURE(stats_by_listing(at("mnt"), "", again));
	EXPECT_EQ(again, listed);
	ASSERT_EQ(shell(work, "ls -lR mnt >/dev/null").status, 0);
	log = read_file(err_path);
	EXPECT_EQ(requests(log, "LOOKUP"), 0u);
	if (!attributes) {
		EXPECT_LE(requests(log, "GETXATTR"), 1u);
	}
	// Told so, the kernel says there are none of any name; their list is
	// empty.
	errno = 0;
	EXPECT_EQ(getxattr(at("mnt/data/empty").c_str(), "user.none", nullptr, 0), -1);
	EXPECT_EQ(errno, attributes ? ENODATA : EOPNOTSUPP);
	EXPECT_EQ(listxattr(at("mnt/data/empty").c_str(), nullptr, 0), 0);
	// A name not there is asked once.
	struct stat st;
	EXPECT_EQ(lstat(at("mnt/data/not there").c_str(), &st), -1);
	size_t lookups = requests(read_file(err_path), "LOOKUP");
	EXPECT_EQ(lookups, 1u);
	EXPECT_EQ(lstat(at("mnt/data/not there").c_str(), &st), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(requests(read_file(err_path), "LOOKUP"), lookups);
	EXPECT_EQ(stop(), 0);

	// A fresh mount: each name by its path alone, looked up on the way.
	ASSERT_FALSE(mounted(point));
	ASSERT_EQ(rmdir(point.c_str()), 0);
	ASSERT_NO_FATAL_FAILURE(start_mount());
	std::map<std::string, std::string> looked;
	for (const auto &e : listed) {
		ASSERT_EQ(lstat(at("mnt/" + e.first).c_str(), &st), 0) << e.first;
		looked[e.first] = stat_line(st);
	}
	EXPECT_EQ(looked, listed);

	// Against the tree itself; and one inode number a file, shared by its
	// names alone.
	std::map<ino_t, std::vector<std::string>> names_of;
	for (const auto &e : listed) {
		struct stat m, d;
		ASSERT_EQ(lstat(at("mnt/" + e.first).c_str(), &m), 0);
		ASSERT_EQ(lstat(at(e.first).c_str(), &d), 0) << e.first;
		EXPECT_EQ(m.st_mode, d.st_mode) << e.first;
		EXPECT_EQ(m.st_nlink, d.st_nlink) << e.first;
		EXPECT_EQ(m.st_uid, d.st_uid) << e.first;
		EXPECT_EQ(m.st_gid, d.st_gid) << e.first;
		EXPECT_EQ(m.st_mtim.tv_sec, d.st_mtim.tv_sec) << e.first;
		if (!S_ISDIR(d.st_mode)) {
			EXPECT_EQ(m.st_size, d.st_size) << e.first;
		}
		if (S_ISCHR(d.st_mode) || S_ISBLK(d.st_mode)) {
			EXPECT_EQ(m.st_rdev, d.st_rdev) << e.first;
		}
		names_of[m.st_ino].push_back(e.first);
	}
	std::map<std::vector<std::string>, std::string> linked;
	for (const auto &n : names_of)
		if (n.second.size() > 1)
			linked[n.second] = listed[n.second.front()];
	using names = std::vector<std::string>;
	ASSERT_EQ(linked.size(), 2u) << testing::PrintToString(linked);
	auto hard = linked.find(names{"data/hard/one", "data/hard/two", "data/other/three"});
	ASSERT_NE(hard, linked.end());
	EXPECT_NE(hard->second.find(" nlink 3 "), std::string::npos) << hard->second;
	auto pair = linked.find(names{"data/sub/pair1", "data/sub/pair2"});
	ASSERT_NE(pair, linked.end());
	EXPECT_NE(pair->second.find(" nlink 2 "), std::string::npos) << pair->second;
	EXPECT_EQ(stop(), 0);
}

const ListingCase listing_cases[] = {
    {"Newc", "newc"},
    // With an attribute and ACLs where the file system takes them.
    {"Pax", "pax"},
};
INSTANTIATE_TEST_SUITE_P(Sets, MountListing, testing::ValuesIn(listing_cases),
                         [](const auto &info) { return info.param.name; });

// Every change is refused, with EROFS.
TEST_F(Mount, RefusesEveryWrite)
{
	NEED_FUSE();
	ASSERT_NO_FATAL_FAILURE(make_mount_set("pax", false));
	ASSERT_NO_FATAL_FAILURE(start_mount());
	std::string f = at("mnt/data/plain"), d = at("mnt/data/sub");
	errno = 0;
	EXPECT_EQ(open(f.c_str(), O_WRONLY), -1);
	EXPECT_EQ(errno, EROFS);
	errno = 0;
	EXPECT_EQ(open(f.c_str(), O_RDWR), -1);
	EXPECT_EQ(errno, EROFS);
	errno = 0;
	EXPECT_EQ(open((d + "/new").c_str(), O_WRONLY | O_CREAT, 0644), -1);
	EXPECT_EQ(errno, EROFS);
	struct {
		const char *what;
		int result;
	} calls[] = {
	    {"mkdir", mkdir((d + "/dir").c_str(), 0755)},
	    {"unlink", unlink(f.c_str())},
	    {"rmdir", rmdir(at("mnt/data/other").c_str())},
	    {"rename", rename(f.c_str(), (d + "/moved").c_str())},
	    {"chmod", chmod(f.c_str(), 0600)},
	    {"chown", chown(f.c_str(), 1, 1)},
	    {"truncate", truncate(f.c_str(), 0)},
	    {"link", link(f.c_str(), (d + "/again").c_str())},
	    {"symlink", symlink("plain", (d + "/sl").c_str())},
	    {"mkfifo", mkfifo((d + "/pipe").c_str(), 0644)},
	    {"setxattr", setxattr(f.c_str(), "user.x", "1", 1, 0)},
	    {"utimensat", utimensat(AT_FDCWD, f.c_str(), nullptr, 0)},
	};
	for (const auto &call : calls)
		EXPECT_EQ(call.result, -1) << call.what;
	Outcome sh = shell(work, "echo x > mnt/data/plain; echo status $?");
	EXPECT_NE(sh.err.find("Read-only file system"), std::string::npos) << sh.err;
	EXPECT_EQ(read_file(at("mnt/data/plain")), read_file(at("data/plain")));
	EXPECT_EQ(stop(SIGINT), 0);
	EXPECT_FALSE(mounted(point));
}

// A lost archive: its entries are listed from its index, reading them is
// EIO with the archive named, and the rest reads as it was.
TEST_F(Mount, LostArchiveIsEioTheRestReads)
{
	NEED_FUSE();
	ASSERT_NO_FATAL_FAILURE(make_mount_set("pax", false));
	// The archive of data/sub/large, whose list holds it alone.
	size_t lost = lists.size();
	for (size_t k = 0; k < lists.size(); k++)
		if (read_file(at(lists[k])).find("data/sub/large\n") != std::string::npos)
			lost = k;
	ASSERT_LT(lost, lists.size());
	std::string gone = lists[lost] + ".tar";
	ASSERT_EQ(unlink(at(gone).c_str()), 0);
	// And one whose checksum file does not match the manifest.
	std::string unmatched = lists[lost == 0 ? 1 : 0] + ".tar";
	std::string sum = read_file(at(unmatched + ".sha256"));
	sum[0] = sum[0] == '0' ? '1' : '0';
	write_file(at(unmatched + ".sha256"), sum);
	ASSERT_NO_FATAL_FAILURE(start_mount());
	EXPECT_NE(read_file(err_path).find("lotsplit-archive: " + unmatched + ": lost (" +
	                                   unmatched + ".sha256 does not match the manifest)"),
	          std::string::npos)
	    << read_file(err_path);
	EXPECT_NE(read_file(err_path).find("lotsplit-archive: " + gone + ": lost ("),
	          std::string::npos)
	    << read_file(err_path);
	struct stat st;
	ASSERT_EQ(stat(at("mnt/data/sub/large").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 3 << 20);
	Outcome cat = shell(work, "cat mnt/data/sub/large > /dev/null");
	EXPECT_NE(cat.status, 0);
	EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
	EXPECT_NE(read_file(err_path).find(gone + ": data/sub/large: the archive is lost"),
	          std::string::npos)
	    << read_file(err_path);
	// The rest reads as it was: every file whose data no lost archive holds.
	std::string skip;
	for (const std::string &l : split_lines(read_file(at(lists[lost == 0 ? 1 : 0]))))
		skip += " -x " + sh_word(l.substr(l.rfind('/') + 1));
	Outcome diff =
	    shell(work, "diff -r -x large" + skip + " data mnt/data | grep -v ' is a fifo while '");
	EXPECT_EQ(diff.out, "") << diff.err;
	EXPECT_EQ(stop(), 0);
}

// A lost archive of a set with parity media: its files served read rebuilt
// from the others of its group, each block checked against the index as
// any other, so that a damaged parity medium is EIO, not wrong bytes.
TEST_F(Mount, LostArchiveOfASetWithParityIsServedRebuilt)
{
	NEED_FUSE();
	ASSERT_NO_FATAL_FAILURE(make_mount_set("newc", false));
	Outcome p = archive({"--parity=1"});
	ASSERT_EQ(p.status, 0) << p.err;
	size_t lost = lists.size();
	for (size_t k = 0; k < lists.size(); k++)
		if (read_file(at(lists[k])).find("data/sub/large\n") != std::string::npos)
			lost = k;
	ASSERT_LT(lost, lists.size());
	const std::string gone = lists[lost] + ".cpio";
	// Where the file's data lies in its archive, from its index.
	const std::string idx = read_file(at(gone + ".idx"));
	size_t line = idx.find(" data/sub/large\n");
	ASSERT_NE(line, std::string::npos);
	line = idx.rfind("\ne ", line) + 3;
	long long header = 0, data = 0;
	ASSERT_EQ(sscanf(idx.c_str() + line, "%lld %lld", &header, &data), 2);
	ASSERT_EQ(unlink(at(gone).c_str()), 0);
	ASSERT_EQ(unlink(at(gone + ".sha256").c_str()), 0);
	ASSERT_NO_FATAL_FAILURE(start_mount());
	EXPECT_NE(read_file(out_path).find(gone + ": missing, read rebuilt from group 1 of 1\n"),
	          std::string::npos)
	    << read_file(out_path);
	EXPECT_EQ(read_file(at("mnt/data/sub/large")), read_file(at("data/sub/large")));
	EXPECT_EQ(read_file(err_path).find("lost"), std::string::npos) << read_file(err_path);
	EXPECT_EQ(stop(), 0);
	ASSERT_EQ(rmdir(point.c_str()), 0);
	// A byte of the parity medium within the file's data flipped.
	char digits[24];
	snprintf(digits, sizeof digits, "%03zu", lists.size() + 1);
	ASSERT_NO_FATAL_FAILURE(
	    flip_byte(at(std::string("cpio-list.parity") + digits), data + 1000));
	ASSERT_NO_FATAL_FAILURE(start_mount());
	Outcome cat = shell(work, "cat mnt/data/sub/large > /dev/null");
	EXPECT_NE(cat.status, 0);
	EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
	EXPECT_NE(read_file(err_path).find("data/sub/large: block "), std::string::npos)
	    << read_file(err_path);
	EXPECT_EQ(stop(), 0);
}

// The index of a data medium lost or damaged, of a set with parity media:
// rebuilt in memory from the other indexes and their parity, and the
// medium's files served from its archive, or read rebuilt where it is lost
// too, as the tree had them.
struct LostIndexCase {
	const char *name;
	const char *format;
	bool zstd;
	const char *holds; // a file of the medium's list
	bool archive;      // its archive and checksum file deleted too
	bool damaged;      // its index's bytes flipped in place, not deleted
};
PRINTS_AS_NAME(LostIndexCase)

class MountLostIndex : public Mount, public testing::WithParamInterface<LostIndexCase>
{
};

TEST_P(MountLostIndex, IsRebuiltInMemoryAndTheTreeServed)
{
	NEED_FUSE();
	const LostIndexCase &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(make_mount_set(c.format, c.zstd));
	Outcome p = archive({"--parity=1"});
	ASSERT_EQ(p.status, 0) << p.err;
	size_t lost = lists.size();
	for (size_t k = 0; k < lists.size(); k++)
		if (read_file(at(lists[k])).find(std::string(c.holds) + "\n") != std::string::npos)
			lost = k;
	ASSERT_LT(lost, lists.size());
	const std::string gone = lists[lost] + (std::string(c.format) == "pax" ? ".tar" : ".cpio") +
	                         (c.zstd ? ".zst" : "");
	ASSERT_GE(size_of(at(gone)), 0) << gone;
	const std::string idx = gone + ".idx";
	if (c.damaged) {
		ASSERT_NO_FATAL_FAILURE(flip_byte(at(idx), size_of(at(idx)) / 2));
	} else {
		ASSERT_EQ(unlink(at(idx).c_str()), 0);
	}
	if (c.archive) {
		ASSERT_EQ(unlink(at(gone).c_str()), 0);
		ASSERT_EQ(unlink(at(gone + ".sha256").c_str()), 0);
	}
	ASSERT_NO_FATAL_FAILURE(start_mount());
	const std::string out = read_file(out_path);
	EXPECT_NE(out.find(idx + ": " + (c.damaged ? "damaged" : "missing") +
	                   ", rebuilt in memory from group 1 of 1\n"),
	          std::string::npos)
	    << out;
	EXPECT_EQ(out.find(gone + ": missing, read rebuilt") != std::string::npos, c.archive)
	    << out;
	const bool pax = std::string(c.format) == "pax";
	Outcome diff = shell(work, "diff -r data mnt/data | grep -v ' is a fifo while file '");
	EXPECT_EQ(diff.out, "") << diff.err;
	EXPECT_EQ(snapshot(at("mnt/data")), snapshot(at("data")));
	EXPECT_EQ(listing(work, "mnt/data", pax), listing(work, "data", pax));
	EXPECT_EQ(read_file(err_path), "");
	EXPECT_EQ(stop(), 0);
}

const LostIndexCase lost_index_cases[] = {
    {"ArchiveAndIndex", "newc", false, "data/sub/large", true, false},
    {"ArchiveAndIndexOfAFileOfSeveralNames", "pax", false, "data/hard/one", true, false},
    {"ArchiveAndIndexZstd", "pax", true, "data/sub/large", true, false},
    {"IndexAlone", "pax", false, "data/hard/one", false, false},
    {"IndexDamagedInPlace", "newc", false, "data/sub/large", false, true},
    {"IndexDamagedInPlaceArchiveLost", "pax", true, "data/hard/one", true, true},
};
INSTANTIATE_TEST_SUITE_P(Sets, MountLostIndex, testing::ValuesIn(lost_index_cases),
                         [](const auto &info) { return info.param.name; });

// More indexes lost than the parity media rebuild, as without parity: one
// lost with the indexes' parity damaged, its archive read for its headers;
// two lost with their archives, the two named lost and their files not
// listed, and the rest served.
TEST_F(Mount, MoreLostIndexesThanTheParityAreNamed)
{
	NEED_FUSE();
	ASSERT_NO_FATAL_FAILURE(make_mount_set("pax", false));
	Outcome p = archive({"--parity=1"});
	ASSERT_EQ(p.status, 0) << p.err;
	std::vector<std::string> gone;
	size_t other = lists.size();
	for (size_t k = 0; k < lists.size(); k++) {
		const std::string names = read_file(at(lists[k]));
		if (names.find("data/sub/large\n") != std::string::npos ||
		    names.find("data/hard/one\n") != std::string::npos)
			gone.push_back(lists[k] + ".tar");
		else if (names.find("data/plain\n") != std::string::npos)
			other = k;
	}
	ASSERT_EQ(gone.size(), 2u);
	ASSERT_LT(other, lists.size());
	char digits[24];
	snprintf(digits, sizeof digits, "%03zu", lists.size() + 1);
	const std::string parity = at(std::string("cpio-list.parity") + digits + ".idx");
	const std::string index = read_file(at(gone[0] + ".idx")), was = read_file(parity);
	ASSERT_EQ(unlink(at(gone[0] + ".idx").c_str()), 0);
	ASSERT_NO_FATAL_FAILURE(flip_byte(parity, 100));
	ASSERT_NO_FATAL_FAILURE(start_mount());
	EXPECT_EQ(read_file(out_path).find("rebuilt"), std::string::npos) << read_file(out_path);
	EXPECT_EQ(read_file(err_path),
	          "lotsplit-archive: 1 archive without an index: it is read "
	          "for its headers, and its entries are read from the stream\n");
	EXPECT_EQ(stop(), 0);
	ASSERT_EQ(rmdir(point.c_str()), 0);
	write_file(at(gone[0] + ".idx"), index);
	write_file(parity, was);
	for (const std::string &g : gone)
		for (const std::string &f : {g, g + ".sha256", g + ".idx"})
			ASSERT_EQ(unlink(at(f).c_str()), 0) << f;
	ASSERT_NO_FATAL_FAILURE(start_mount());
	const std::string err = read_file(err_path);
	for (const std::string &g : gone) {
		EXPECT_NE(err.find("lotsplit-archive: " + g + ": lost (" + g +
		                   ": No such file or directory); its entries cannot be read\n"),
		          std::string::npos)
		    << err;
		EXPECT_NE(err.find("lotsplit-archive: " + g +
		                   ": without its index, its entries are not listed\n"),
		          std::string::npos)
		    << err;
	}
	EXPECT_EQ(read_file(out_path).find("rebuilt"), std::string::npos) << read_file(out_path);
	struct stat st;
	EXPECT_NE(lstat(at("mnt/data/sub/large").c_str(), &st), 0);
	EXPECT_NE(lstat(at("mnt/data/hard/one").c_str(), &st), 0);
	EXPECT_EQ(read_file(at("mnt/data/plain")), read_file(at("data/plain")));
	EXPECT_EQ(stop(), 0);
}

// A flipped byte in an entry's data: EIO and a message, for a file checked
// whole at its first read and for one checked as it is read through.
TEST_F(Mount, DamagedEntryIsEio)
{
	NEED_FUSE();
	ASSERT_NO_FATAL_FAILURE(make_mount_set("newc", false));
	for (const char *name : {"data/sub/large", "data/plain"}) {
		size_t k = 0;
		for (; k < lists.size(); k++)
			if (read_file(at(lists[k])).find(std::string(name) + "\n") !=
			    std::string::npos)
				break;
		ASSERT_LT(k, lists.size());
		// The data's offset, from the index's line of the entry.
		std::string idx = read_file(at(lists[k] + ".cpio.idx"));
		size_t line = idx.find(std::string(" ") + name + "\n");
		ASSERT_NE(line, std::string::npos);
		line = idx.rfind("\ne ", line) + 3;
		long long header = 0, data = 0;
		ASSERT_EQ(sscanf(idx.c_str() + line, "%lld %lld", &header, &data), 2);
		int fd = open(at(lists[k] + ".cpio").c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		char b;
		ASSERT_EQ(pread(fd, &b, 1, data + 1000), 1);
		b ^= 1;
		ASSERT_EQ(pwrite(fd, &b, 1, data + 1000), 1);
		close(fd);
	}
	ASSERT_NO_FATAL_FAILURE(start_mount());
	// By its first block, from an index of block digests; else whole.
	const bool blocks = index_version(at(lists[0] + ".cpio.idx")) >= 2;
	for (const char *name : {"data/sub/large", "data/plain"}) {
		Outcome cat = shell(work, std::string("cat mnt/") + name + " > /dev/null");
		EXPECT_NE(cat.status, 0) << name;
		EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
		EXPECT_NE(read_file(err_path).find(std::string(": ") + name + ": " +
		                                   (blocks ? "block 0 of " : "") +
		                                   "its data does not match the index's SHA-256"),
		          std::string::npos)
		    << read_file(err_path);
	}
	EXPECT_EQ(read_file(at("mnt/data/sub/deep/small")), read_file(at("data/sub/deep/small")));
	EXPECT_EQ(stop(), 0);
}

// fusermount3 -u ends the run as a signal does: status 0, nothing mounted.
TEST_F(Mount, UnmountEndsTheRun)
{
	NEED_FUSE();
	ASSERT_NO_FATAL_FAILURE(make_mount_set("newc", false));
	ASSERT_NO_FATAL_FAILURE(start_mount());
	Outcome u = shell("/", "fusermount3 -u " + sh_word(point));
	EXPECT_EQ(u.status, 0) << u.err;
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	pid = -1;
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
	EXPECT_FALSE(mounted(point));
}

// A file still open when SIGTERM comes gets its release never: the run
// still ends cleanly, and frees what the open held (the sanitized build
// fails on a leak).
TEST_F(Mount, SignalWithAFileOpenEndsTheRun)
{
	NEED_FUSE();
	ASSERT_NO_FATAL_FAILURE(make_mount_set("newc", false));
	ASSERT_NO_FATAL_FAILURE(start_mount());
	Outcome found = shell(point, "find . -type f -size +0 | head -n 1");
	ASSERT_EQ(found.status, 0) << found.err;
	ASSERT_FALSE(found.out.empty());
	std::string file = point + "/" + found.out.substr(0, found.out.size() - 1);
	int fd = open(file.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0) << strerror(errno);
	char c;
	EXPECT_EQ(read(fd, &c, 1), 1);
	EXPECT_EQ(stop(), 0);
	close(fd);
	EXPECT_FALSE(mounted(point));
}

// An ordinary user mounts its own set with fusermount3, from a copy of the
// binary it can reach, and reads it back.
TEST_F(Mount, AsAnOrdinaryUser)
{
	NEED_FUSE();
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to become another user (the whole suite runs as one "
		                "too)";
	struct passwd *pw = getpwnam("lotsplit-ci");
	uid_t uid = pw ? pw->pw_uid : 65534;
	if (shell_as("/", "test -r /dev/fuse && test -w /dev/fuse", uid).status != 0)
		GTEST_SKIP() << fuse_closed("user " + std::to_string(uid) + " cannot mount");
	ASSERT_NO_FATAL_FAILURE(make_mount_set("pax", false, uid));
	ASSERT_EQ(shell(work, "chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " .")
	              .status,
	          0);
	std::string bin = base + "/bin";
	make_dir(bin);
	ASSERT_EQ(shell(base, "cp " + sh_word(ARCHIVE_BIN) + " bin/").status, 0);
	ASSERT_NO_FATAL_FAILURE(start_mount({}, uid, bin + "/lotsplit-archive"));
	Outcome diff = shell_as(work, "diff -r data mnt/data | grep -v ' is a fifo while '", uid);
	EXPECT_EQ(diff.out, "") << diff.err;
	Outcome own = shell_as(work, "stat -c %U mnt/data/plain", uid);
	EXPECT_EQ(own.out, std::string(pw ? pw->pw_name : "nobody") + "\n") << own.err;
	EXPECT_EQ(stop(), 0);
	EXPECT_FALSE(mounted(point));
}

// A set without indexes, of hostile names: the names that would leave the
// mount are refused and named, the rest read from the archive's headers.
TEST_F(Mount, WithoutIndexRefusesNamesThatLeave)
{
	NEED_FUSE();
	write_file(at("l.000"), "x\n");
	write_file(at("l"), "l.000\n");
	ASSERT_NO_FATAL_FAILURE(
	    make_archive(at("l.000.cpio"), {{"top", S_IFDIR | 0755, "", ""},
	                                    {"top/ok", S_IFREG | 0644, "fine\n", ""},
	                                    {"../evil", S_IFREG | 0644, "out\n", ""},
	                                    {"top/../../evil2", S_IFREG | 0644, "out\n", ""},
	                                    {"top/dup", S_IFREG | 0644, "one\n", ""},
	                                    {"top/dup", S_IFREG | 0644, "two\n", ""}}));
	ASSERT_NO_FATAL_FAILURE(start_mount({"l"}));
	std::string err = read_file(err_path);
	EXPECT_NE(err.find("1 archive without an index: it is read for its headers"),
	          std::string::npos)
	    << err;
	EXPECT_NE(err.find("l.000.cpio: ../evil: a name with an empty, '.' or '..' component is "
	                   "not served; left out"),
	          std::string::npos)
	    << err;
	EXPECT_NE(err.find("l.000.cpio: top/../../evil2: a name"), std::string::npos) << err;
	EXPECT_NE(err.find("l.000.cpio: top/dup: named twice; left out"), std::string::npos) << err;
	EXPECT_EQ(dir_names(point), std::vector<std::string>{"top"});
	EXPECT_EQ(read_file(at("mnt/top/ok")), "fine\n");
	EXPECT_EQ(read_file(at("mnt/top/dup")), "one\n");
	EXPECT_EQ(stop(), 0);
}

// --- What a mount trusts and checks ---------------------------------------

// The mount table's options of a mount point, as one comma list, or "".
std::string mount_flags(const std::string &point)
{
	std::ifstream in("/proc/mounts");
	std::string dev, at, type, flags, rest;
	while (in >> dev >> at >> type >> flags && std::getline(in, rest))
		if (at == point)
			return "," + flags + ",";
	return "";
}

// Always nosuid,nodev; a --mount-option that would undo either is refused
// before anything is mounted.
TEST_F(Mount, NosuidNodevAlways)
{
	NEED_FUSE();
	ASSERT_NO_FATAL_FAILURE(make_mount_set("newc", false));
	std::string refused_at = at("refused");
	make_dir(refused_at);
	struct {
		std::vector<std::string> given;
		const char *refused;
	} cases[] = {
	    {{"--mount-option=suid"}, "suid"},
	    {{"--mount-option=dev"}, "dev"},
	    {{"--mount-option=ro,dev,noatime"}, "dev"},
	    {{"--mount-option=noatime", "--mount-option=default_permissions,suid"}, "suid"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> args = {"--mount=" + refused_at};
		args.insert(args.end(), c.given.begin(), c.given.end());
		Outcome r = archive(args);
		EXPECT_EQ(r.status, 1) << c.refused;
		EXPECT_EQ(r.err, "lotsplit-archive: --mount-option=" + std::string(c.refused) +
		                     ": refused; a set is always mounted nosuid,nodev\n");
		EXPECT_EQ(r.out, "");
		EXPECT_FALSE(mounted(refused_at));
	}
	// Words that only look like them pass on to FUSE.
	ASSERT_NO_FATAL_FAILURE(start_mount({"--mount-option=nosuid,nodev,noatime"}));
	std::string flags = mount_flags(point);
	EXPECT_NE(flags.find(",nosuid,"), std::string::npos) << flags;
	EXPECT_NE(flags.find(",nodev,"), std::string::npos) << flags;
	EXPECT_EQ(stop(), 0);
	ASSERT_EQ(rmdir(point.c_str()), 0);
	ASSERT_NO_FATAL_FAILURE(start_mount());
	flags = mount_flags(point);
	EXPECT_NE(flags.find(",nosuid,"), std::string::npos) << flags;
	EXPECT_NE(flags.find(",nodev,"), std::string::npos) << flags;
	EXPECT_EQ(stop(), 0);
}

std::string sha256_text(const std::string &text)
{
	sha256 d;
	EXPECT_TRUE(sha256_begin(d));
	sha256_add(d, text.data(), text.size());
	return sha256_end(d);
}

// Lines ending in a "sha256 HEX" line of everything before it, that line
// made again.
std::string sealed(std::vector<std::string> lines)
{
	lines.pop_back();
	std::string text;
	for (const std::string &l : lines)
		text += l + "\n";
	return text + "sha256 " + sha256_text(text) + "\n";
}

// The e line's fields: e HEADER DATA STORED KIND MODE UID GID MTIME ATIME
// SIZE DEV INO NLINK RDEV SHA256 NAME.
enum e_field { E_HEADER = 1, E_DATA, E_STORED, E_KIND, E_MODE, E_UID, E_GID, E_MTIME };

class MountChecks : public Mount
{
      protected:
	// A tree of a few files, one of `big` MiB, in one archive.
	void make_small_set(const std::string &format, const std::string &compress = "none",
	                    int big = 20)
	{
		make_dir(at("data"));
		write_file(at("data/plain"), pattern("plain", 600 * 1024));
		write_file(at("data/other"), "other\n");
		write_file(at("data/big"), pattern("big", size_t(big) << 20));
		// With pax, a time before 1970 with a fraction, which libarchive
		// misreads: its header still matches the index's.
		struct timespec before[2] = {{-2, 500000000}, {-2, 500000000}};
		if (format == "pax") {
			ASSERT_EQ(utimensat(AT_FDCWD, at("data/other").c_str(), before, 0), 0);
		}
		ASSERT_EQ(chmod(at("data/plain").c_str(), 0644), 0);
		ASSERT_EQ(run({"data"}).status, 0);
		suffix =
		    std::string(format == "pax" ? ".tar" : ".cpio") + (compress == "zstd" ? ".zst"
		                                                       : compress == "xz" ? ".xz"
		                                                                          : "");
		std::vector<std::string> args = {"--format=" + format, "--compress=" + compress};
		Outcome r = archive(args);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	std::string archive_file() const
	{
		return "cpio-list.000" + suffix;
	}
	// The fields of the index's e line of `name`.
	std::vector<std::string> e_line(const std::string &name)
	{
		for (const auto &fs : index_lines(at(archive_file() + ".idx"), "e"))
			if (fs.back() == name)
				return fs;
		ADD_FAILURE() << "no entry " << name;
		return {};
	}
	// Edits the index's e line of `name`, then makes the index's checksum
	// line, the set's record's line of it and the record's own checksum
	// again, as whoever makes a medium can.
	void craft(const std::string &name,
	           const std::function<void(std::vector<std::string> &)> &to)
	{
		std::string index = at(archive_file() + ".idx");
		std::vector<std::string> lines = split_lines(read_file(index));
		std::string old_sha = lines.back().substr(7);
		bool found = false;
		for (std::string &l : lines) {
			std::vector<std::string> fs;
			std::istringstream in(l);
			for (std::string f; std::getline(in, f, ' ');)
				fs.push_back(f);
			if (fs[0] != "e" || fs.back() != name)
				continue;
			to(fs);
			l.clear();
			for (const std::string &f : fs)
				l += (l.empty() ? "" : " ") + f;
			found = true;
		}
		ASSERT_TRUE(found) << name;
		std::string text = sealed(lines);
		write_file(index, text);
		std::string new_sha = split_lines(text).back().substr(7);
		std::vector<std::string> record = split_lines(read_file(at("cpio-list.set")));
		for (std::string &l : record)
			l = replace_all(l, old_sha, new_sha);
		write_file(at("cpio-list.set"), sealed(record));
	}
	std::string suffix;
};

struct header_case {
	const char *name;
	std::function<void(std::vector<std::string> &)> edit;
	const char *path; // read through the mount
	const char *said; // after "ARCHIVE: PATH: "
	// Read at the index's offsets only: an archive read in order has its
	// headers where they are, and its data after them.
	bool at_offsets = false;
};
PRINTS_AS_NAME(header_case)

// An index that says of an entry other than its header does, every
// checksum made again: the file is EIO at its first read and after, said
// once, naming the archive and the entry; the rest reads as it was.
TEST_F(MountChecks, HeaderUnlikeTheIndexIsEio)
{
	NEED_FUSE();
	auto plus = [](e_field f, long long by) {
		return [f, by](std::vector<std::string> &fs) {
			fs[f] = std::to_string(std::stoll(fs[f]) + by);
		};
	};
	const header_case cases[] = {
	    {"mode", [](std::vector<std::string> &fs) { fs[E_MODE] = "4755"; }, "data/plain",
	     "its index says mode 4755 where the archive holds 0644"},
	    {"owner", [](std::vector<std::string> &fs) { fs[E_UID] = "4321"; }, "data/plain",
	     "its index says owner 4321:"},
	    {"time", [](std::vector<std::string> &fs) { fs[E_MTIME] = "1000.000000000"; },
	     "data/plain", "its index says modified at 1000.000000000 where the archive holds "},
	    {"name", [](std::vector<std::string> &fs) { fs.back() = "data/plainer"; },
	     "data/plainer",
	     "its index says the name 'data/plainer' where the archive holds 'data/plain'"},
	    {"header", plus(E_HEADER, 1), "data/plain", "its index gives a header at byte ", true},
	    {"data", plus(E_DATA, 512), "data/plain", "its index says its data at byte ", true},
	};
	const std::pair<const char *, const char *> sets[] = {
	    {"newc", "none"}, {"pax", "none"}, {"pax", "zstd"}, {"newc", "xz"}};
	for (const auto &set : sets) {
		for (const header_case &c : cases) {
			if (c.at_offsets && std::string(set.second) == "xz")
				continue;
			SCOPED_TRACE(std::string(set.first) + " " + set.second + " " + c.name);
			shell(work, "rm -rf ./*");
			ASSERT_NO_FATAL_FAILURE(make_small_set(set.first, set.second, 1));
			ASSERT_NO_FATAL_FAILURE(craft("data/plain", c.edit));
			ASSERT_NO_FATAL_FAILURE(start_mount());
			for (int again = 0; again < 2; again++) {
				Outcome cat = shell(work, std::string("head -c 1 mnt/") + c.path);
				EXPECT_NE(cat.status, 0);
				EXPECT_EQ(cat.out, "");
				EXPECT_NE(cat.err.find("Input/output error"), std::string::npos)
				    << cat.err;
			}
			std::string err = read_file(err_path);
			std::string said =
			    "lotsplit-archive: " + archive_file() + ": " + c.path + ": " + c.said;
			EXPECT_NE(err.find(said), std::string::npos) << err;
			EXPECT_EQ(err.find(said), err.rfind(said)) << err;
			EXPECT_EQ(read_file(at("mnt/data/other")), "other\n");
			EXPECT_EQ(stop(), 0);
			ASSERT_EQ(rmdir(point.c_str()), 0);
		}
	}
}

// A flipped byte near the end of a 20 MiB file, read from its start, past
// 16 MiB, and where it is: from an index without block digests the file is
// hashed whole before its first byte is served, so every read is EIO; with
// them, every read of its damaged block, and every read once it was found.
TEST_F(MountChecks, NoUncheckedByteOfALargeFile)
{
	NEED_FUSE();
	ASSERT_NO_FATAL_FAILURE(make_small_set("newc"));
	std::vector<std::string> fs = e_line("data/big");
	ASSERT_FALSE(fs.empty());
	flip_byte(at(archive_file()), std::stoll(fs[E_DATA]) + (19 << 20));
	// The checksum files and the manifest made again: only the index's
	// digest of the data stands between the damage and the reader.
	std::string hex;
	ASSERT_TRUE(sha256_file(at(archive_file()), hex));
	std::string old_hex = read_file(at(archive_file() + ".sha256")).substr(0, 64);
	for (const std::string &f : {archive_file() + ".sha256", std::string("cpio-list.sha256")})
		write_file(at(f), replace_all(read_file(at(f)), old_hex, hex));
	ASSERT_NO_FATAL_FAILURE(start_mount());
	const bool blocks = index_version(at(archive_file() + ".idx")) >= 2;
	struct {
		int skip; // 4 KiB blocks
		bool served;
	} reads[] = {{0, blocks}, {4100, blocks}, {19 * 256, false}, {10 * 256, false}};
	// (The last, a block not read before, whose pages the kernel has not.)
	const std::string big = read_file(at("data/big"));
	for (const auto &r : reads) {
		SCOPED_TRACE(r.skip);
		Outcome dd = shell(work, "dd if=mnt/data/big of=got bs=4096 count=1 skip=" +
		                             std::to_string(r.skip) + " status=none");
		EXPECT_EQ(read_file(at("got")),
		          r.served ? big.substr(size_t(r.skip) << 12, 4096) : "");
		EXPECT_EQ(dd.err.find("Input/output error") != std::string::npos, !r.served)
		    << dd.err;
	}
	EXPECT_NE(read_file(err_path).find(archive_file() +
	                                   ": data/big: " + (blocks ? "block 19 of " : "") +
	                                   "its data does not match the index's SHA-256"),
	          std::string::npos)
	    << read_file(err_path);
	EXPECT_EQ(read_file(at("mnt/data/plain")), read_file(at("data/plain")));
	EXPECT_EQ(stop(), 0);
}

// The digests of each block of a file's data, as an index of version 2
// gives them.
std::vector<block_digest> blocks_of(const std::string &data)
{
	std::vector<block_digest> out;
	for (size_t at = 0; at < data.size(); at += index_block_size) {
		sha256 d;
		EXPECT_TRUE(sha256_begin(d));
		sha256_add(d, data.data() + at,
		           std::min<size_t>(index_block_size, data.size() - at));
		std::string hex = sha256_end(d);
		block_digest b;
		for (size_t k = 0; k < b.size(); k++)
			b[k] = static_cast<unsigned char>(
			    std::stoi(hex.substr(2 * k, 2), nullptr, 16));
		out.push_back(b);
	}
	return out;
}

// With block digests, a read at any offset decodes the blocks it covers
// alone, each checked, and keeps them; a block that does not match is EIO
// for the file from then on, said once. The entries as an index of
// version 2 gives them: those of the set's index, with the blocks of the
// tree's files.
TEST_F(MountChecks, BlocksCheckedAtAnyOffset)
{
	for (bool zstd : {false, true}) {
		SCOPED_TRACE(zstd ? "zstd" : "uncompressed");
		shell(work, "rm -rf ./*");
		ASSERT_NO_FATAL_FAILURE(make_small_set("pax", zstd ? "zstd" : "none"));
		::options o;
		o.run = MODE_MOUNT;
		::set_view v;
		ASSERT_TRUE(set_open(o, {true, false, false, true}, v));
		::mount_set s;
		ASSERT_TRUE(load_mount_set(o, v, s));
		ASSERT_EQ(s.archives.size(), 1u);
		set_index x;
		fault why;
		ASSERT_TRUE(read_index(at(archive_file() + ".idx"), x, why)) << fault_words(why);
		mount_tree t;
		tree_begin(t, 0, 0, {});
		const std::string big = read_file(at("data/big"));
		for (size_t k = 0; k < x.entries.size(); k++) {
			index_entry e = x.entries[k];
			if (e.kind == 'f' && e.size > 0)
				e.blocks = blocks_of(read_file(at(e.name)));
			// A damaged digest of block 7 of the large file.
			if (e.name == "data/big")
				e.blocks[7][0] ^= 1;
			ASSERT_TRUE(tree_add(t, e, 0, k + 1, true, why));
		}
		tree_finish(t);
		uint32_t d = tree_lookup(t, 0, "data");
		ASSERT_NE(d, tree_none);
		uint32_t n = tree_lookup(t, t.names[d].inode, "big");
		ASSERT_NE(n, tree_none);
		uint32_t in = t.names[n].inode;
		mount_reader r;
		reader_begin(r, t, s.archives);
		read_handle h;
		std::vector<char> buf(200000);
		// Across the end of block 3 into block 4: two blocks, no more.
		const int64_t off = 4 * index_block_size - 100000;
		ASSERT_EQ(mount_read(r, in, h, buf.data(), buf.size(), off), ssize_t(buf.size()));
		EXPECT_EQ(std::string(buf.data(), buf.size()), big.substr(size_t(off), buf.size()));
		EXPECT_EQ(r.blocks.entries.size(), 2u);
		EXPECT_EQ(r.state[in] & READ_CHECKED, 0) << "hashed whole";
		// The last block, shorter than the others.
		ASSERT_EQ(mount_read(r, in, h, buf.data(), 10, int64_t(big.size()) - 10), 10);
		EXPECT_EQ(std::string(buf.data(), 10), big.substr(big.size() - 10));
		EXPECT_EQ(r.blocks.entries.size(), 3u);
		// Again, from the blocks kept: the archive is not read.
		ASSERT_EQ(mount_read(r, in, h, buf.data(), 5, off + 1), 5);
		EXPECT_EQ(std::string(buf.data(), 5), big.substr(size_t(off) + 1, 5));
		// The kept blocks stay within their bound.
		r.blocks.bound = 2 * index_block_size;
		ASSERT_EQ(mount_read(r, in, h, buf.data(), 5, 0), 5);
		EXPECT_LE(r.blocks.bytes, r.blocks.bound);
		EXPECT_EQ(r.blocks.entries.size(), 2u);
		testing::internal::CaptureStderr();
		EXPECT_EQ(mount_read(r, in, h, buf.data(), 5, 7 * index_block_size + 3), -EIO);
		EXPECT_EQ(mount_read(r, in, h, buf.data(), 5, 0), -EIO);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(err, "lotsplit-archive: " + archive_file() +
		                   ": data/big: block 7 of its data does not match the index's "
		                   "SHA-256\n");
		// The frames kept, within their bound.
		if (zstd) {
			EXPECT_EQ(s.archives[0]->access, ACCESS_FRAMES);
			EXPECT_LE(s.archives[0]->stream.cache->bytes, mount_frame_bytes);
			EXPECT_EQ(s.archives[0]->stream.cache->bound, mount_frame_bytes);
		}
		// The others read as they were, by their blocks.
		uint32_t p = tree_lookup(t, t.names[d].inode, "plain");
		ASSERT_NE(p, tree_none);
		ASSERT_EQ(mount_read(r, t.names[p].inode, h, buf.data(), 100, 300000), 100);
		EXPECT_EQ(std::string(buf.data(), 100),
		          read_file(at("data/plain")).substr(300000, 100));
	}
}

// The peak resident memory of a process, in KiB, from /proc.
long peak_kib(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(in, line))
		if (line.compare(0, 7, "VmHWM:\t") == 0)
			return std::stol(line.substr(7));
	return -1;
}

// Memory stays bounded for the whole mount: an archive made again as three
// zstd frames of 96 MiB each (mostly zeros: little stored) is read through
// its stream, never a frame whole, and 40 files held open at once, each
// read ahead of its start, cost nothing each. The bound stated: the
// process's peak resident memory under 64 MiB (three frames whole would be
// 288 MiB).
TEST_F(MountChecks, MemoryBoundedForTheWholeMount)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "a sanitizer's own memory (its shadow, the freed blocks it holds a while) "
	                "would be measured: the bound is for a build without one";
#endif
	NEED_FUSE();
	if (!have("zstd"))
		GTEST_SKIP() << "zstd is not installed";
	make_dir(at("data"));
	make_dir(at("data/many"));
	for (int k = 0; k < 40; k++)
		write_file(at("data/many/f" + std::to_string(k)),
		           pattern(std::to_string(k), 3 << 19));
	const int64_t zeros = int64_t(224) << 20;
	int fd = open(at("data/zero").c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, zeros), 0);
	close(fd);
	ASSERT_EQ(run({"data"}).status, 0);
	suffix = ".cpio.zst";
	Outcome w = archive({"--format=newc", "--compress=zstd"});
	ASSERT_EQ(w.status, 0) << w.err;
	// The stream made again in three frames, each recording its size; the
	// index without its frames' lines, as one written before them.
	std::string a = sh_word(archive_file());
	Outcome sized = shell(work, "zstd -dc " + a + " | wc -c");
	ASSERT_EQ(sized.status, 0) << sized.err;
	long long total = std::stoll(sized.out), third = 96 << 20;
	std::string part = "zstd -q -c --stream-size=";
	Outcome re =
	    shell(work, "zstd -dc " + a + " | { head -c " + std::to_string(third) + " | " + part +
	                    std::to_string(third) + "; head -c " + std::to_string(third) + " | " +
	                    part + std::to_string(third) + "; " + part +
	                    std::to_string(total - 2 * third) + "; } > again && mv again " + a);
	ASSERT_EQ(re.status, 0) << re.err;
	struct stat st;
	ASSERT_EQ(stat(at(archive_file()).c_str(), &st), 0);
	EXPECT_LT(st.st_size, 64 << 20);
	std::string index = at(archive_file() + ".idx");
	std::vector<std::string> kept;
	for (const std::string &l : split_lines(read_file(index)))
		if (l.compare(0, 2, "z ") != 0)
			kept.push_back(l);
	std::string old_sha = kept.back().substr(7), text = sealed(kept);
	write_file(index, text);
	std::vector<std::string> record = split_lines(read_file(at("cpio-list.set")));
	for (std::string &l : record)
		l = replace_all(l, old_sha, split_lines(text).back().substr(7));
	write_file(at("cpio-list.set"), sealed(record));
	std::string hex;
	ASSERT_TRUE(sha256_file(at(archive_file()), hex));
	std::string old_hex = read_file(at(archive_file() + ".sha256")).substr(0, 64);
	for (const std::string &f : {archive_file() + ".sha256", std::string("cpio-list.sha256")})
		write_file(at(f), replace_all(read_file(at(f)), old_hex, hex));

	ASSERT_NO_FATAL_FAILURE(start_mount());
	long before = peak_kib(pid);
	// Three 4 KiB reads, one in each frame.
	for (long long off : {0LL, 100LL << 20, 200LL << 20}) {
		int z = open(at("mnt/data/zero").c_str(), O_RDONLY);
		ASSERT_GE(z, 0);
		char b[4096];
		memset(b, 1, sizeof b);
		EXPECT_EQ(pread(z, b, sizeof b, off), ssize_t(sizeof b)) << strerror(errno);
		EXPECT_EQ(std::string(b, sizeof b), std::string(sizeof b, '\0'));
		close(z);
	}
	// 40 handles open at once, each read 1 MiB in first.
	std::vector<int> open_files;
	for (int k = 0; k < 40; k++) {
		std::string name = "data/many/f" + std::to_string(k);
		int f = open(at("mnt/" + name).c_str(), O_RDONLY);
		ASSERT_GE(f, 0) << name;
		open_files.push_back(f);
		char b[4096];
		ASSERT_EQ(pread(f, b, sizeof b, 1 << 20), ssize_t(sizeof b)) << name;
		EXPECT_EQ(std::string(b, sizeof b), read_file(at(name)).substr(1 << 20, sizeof b));
	}
	long peak = peak_kib(pid);
	for (int f : open_files)
		close(f);
	EXPECT_GT(before, 0);
	EXPECT_LT(peak, 64 * 1024) << "VmHWM " << peak << " KiB, " << before << " KiB once mounted";
	EXPECT_EQ(stop(), 0);
	EXPECT_EQ(read_file(err_path), "");
}

// An archive or a piece of one that is a symbolic link, to a copy of its
// bytes outside the set that only root may read: never followed, the
// archive lost and said, its files EIO, the rest served.
TEST_F(MountChecks, SymbolicLinksNotFollowed)
{
	NEED_FUSE();
	for (bool pieces : {false, true}) {
		SCOPED_TRACE(pieces ? "a piece" : "the archive");
		shell(work, "rm -rf ./* " + sh_word(base + "/outside"));
		make_dir(at("data"));
		write_file(at("data/big"), pattern("big", 3 << 20));
		ASSERT_EQ(run({"data"}).status, 0);
		std::vector<std::string> args = {"--format=newc"};
		if (pieces)
			args.push_back("--max-size=1M");
		Outcome w = archive(args);
		ASSERT_EQ(w.status, 0) << w.err;
		suffix = ".cpio";
		std::string file = archive_file() + (pieces ? ".part002" : "");
		ASSERT_TRUE(exists(at(file))) << file;
		std::string outside = base + "/outside";
		ASSERT_EQ(rename(at(file).c_str(), outside.c_str()), 0);
		ASSERT_EQ(chmod(outside.c_str(), 0600), 0);
		ASSERT_EQ(symlink(outside.c_str(), at(file).c_str()), 0);
		ASSERT_NO_FATAL_FAILURE(start_mount());
		EXPECT_NE(
		    read_file(err_path).find(file + ": a symbolic link, which is not followed"),
		    std::string::npos)
		    << read_file(err_path);
		Outcome cat = shell(work, "head -c 1 mnt/data/big");
		EXPECT_NE(cat.status, 0);
		EXPECT_EQ(cat.out, "");
		EXPECT_NE(
		    read_file(err_path).find(archive_file() + ": data/big: the archive is lost"),
		    std::string::npos)
		    << read_file(err_path);
		EXPECT_EQ(stop(), 0);
		ASSERT_EQ(rmdir(point.c_str()), 0);
	}
}

// --- The table and the reader, without FUSE ---------------------------------

index_entry entry(const std::string &name, char kind, int64_t size = 0)
{
	index_entry e;
	e.name = name;
	e.kind = kind;
	e.mode = kind == 'd' ? 0750 : 0640;
	e.size = size;
	e.uid = 7;
	e.gid = 8;
	e.mtime = {1600000000, 123456789};
	return e;
}

TEST(MountTree, FoldersAcrossArchivesLinksAndRefusals)
{
	mount_tree t;
	tree_begin(t, 1000, 1000, {1700000000, 0});
	fault why;
	// Entries below a folder before the folder's own line, from another
	// archive.
	index_entry f = entry("top/sub/file", 'f', 5);
	f.stored = 5;
	f.nlink = 2;
	f.dev = 1;
	f.ino = 42;
	ASSERT_TRUE(tree_add(t, f, 0, 1, true, why)) << why;
	ASSERT_TRUE(tree_add(t, entry("top/sub", 'd'), 1, 1, true, why)) << why;
	index_entry again = entry("top/other", 'f', 5);
	again.nlink = 2;
	again.dev = 1;
	again.ino = 42;
	again.stored = 0; // its data stands with the first name
	ASSERT_TRUE(tree_add(t, again, 2, 1, true, why)) << why;
	index_entry l = entry("top/link", 'l');
	l.target = "sub/file";
	ASSERT_TRUE(tree_add(t, l, 2, 2, true, why)) << why;
	for (const char *bad : {"../x", "top/../../x", "a//b", "top/./x", ".."}) {
		EXPECT_FALSE(tree_add(t, entry(bad, 'f'), 0, 9, true, why)) << bad;
		EXPECT_EQ(why.file, bad);
		EXPECT_EQ(fault_cause(why),
		          "a name with an empty, '.' or '..' component is not served")
		    << bad;
	}
	EXPECT_FALSE(tree_add(t, entry("top/sub/file", 'f'), 0, 9, true, why));
	EXPECT_EQ(fault_words(why), "top/sub/file: named twice");
	EXPECT_FALSE(tree_add(t, entry("top/sub", 'f'), 0, 9, true, why));
	EXPECT_FALSE(tree_add(t, entry("top/link/x", 'f'), 0, 9, true, why));
	EXPECT_EQ(fault_words(why), "top/link/x: a folder on its way is not a folder");
	tree_finish(t);

	uint32_t top = tree_lookup(t, 0, "top");
	ASSERT_NE(top, tree_none);
	const tree_inode &ti = t.inodes[t.names[top].inode];
	// A folder no entry names: the defaults, and its link count.
	EXPECT_EQ(ti.mode, unsigned(S_IFDIR | 0755));
	EXPECT_EQ(ti.uid, 1000u);
	EXPECT_EQ(ti.nlink, 3u);
	EXPECT_EQ(ti.child_count, 3u);
	uint32_t sub = tree_lookup(t, t.names[top].inode, "sub");
	ASSERT_NE(sub, tree_none);
	const tree_inode &si = t.inodes[t.names[sub].inode];
	EXPECT_EQ(si.mode, unsigned(S_IFDIR | 0750));
	EXPECT_EQ(si.mtime_ns, 123456789u);
	uint32_t file = tree_lookup(t, t.names[sub].inode, "file");
	uint32_t other = tree_lookup(t, t.names[top].inode, "other");
	ASSERT_NE(file, tree_none);
	ASSERT_NE(other, tree_none);
	EXPECT_EQ(t.names[file].inode, t.names[other].inode);
	EXPECT_EQ(t.inodes[t.names[file].inode].nlink, 2u);
	EXPECT_EQ(tree_path(t, t.names[other].inode), "top/sub/file");
	uint32_t link = tree_lookup(t, t.names[top].inode, "link");
	ASSERT_NE(link, tree_none);
	EXPECT_EQ(tree_target(t, t.inodes[t.names[link].inode]), "sub/file");
	EXPECT_EQ(tree_lookup(t, t.names[top].inode, "missing"), tree_none);
	// The names of a folder, sorted.
	std::vector<std::string> names;
	for (uint32_t k = 0; k < ti.child_count; k++)
		names.emplace_back(tree_name_text(t, t.children[ti.children + k]));
	EXPECT_EQ(names, (std::vector<std::string>{"link", "other", "sub"}));
}

// Many entries: every name found again, in a table of a few dozen bytes an
// entry besides the names.
TEST(MountTree, ManyEntriesStayCompact)
{
	mount_tree t;
	tree_begin(t, 0, 0, {});
	fault why;
	const size_t n = 200000;
	for (size_t k = 0; k < n; k++) {
		index_entry e =
		    entry("d" + std::to_string(k % 100) + "/f" + std::to_string(k), 'f', 1);
		e.stored = 1;
		ASSERT_TRUE(tree_add(t, e, 0, k + 1, true, why));
	}
	tree_finish(t);
	for (size_t k = 0; k < n; k += 997) {
		uint32_t d = tree_lookup(t, 0, "d" + std::to_string(k % 100));
		ASSERT_NE(d, tree_none);
		EXPECT_NE(tree_lookup(t, t.names[d].inode, "f" + std::to_string(k)), tree_none);
	}
	EXPECT_LT(tree_bytes(t) / n, 250u) << tree_bytes(t);
}

// The set read into the table and read back through the reader, every file
// whole and at odd offsets; a damaged byte is EIO once read.
TEST_F(Mount, ReaderServesEveryFileWithoutFuse)
{
	for (bool zstd : {false, true}) {
		SCOPED_TRACE(zstd ? "zstd" : "uncompressed");
		shell(work, "chmod -R u+w . && rm -rf ./*");
		ASSERT_NO_FATAL_FAILURE(make_mount_set("pax", zstd));
		::options o;
		o.run = MODE_MOUNT;
		::set_view v;
		ASSERT_TRUE(set_open(o, {true, false, false, true}, v));
		EXPECT_EQ(v.form.format, FORMAT_PAX);
		EXPECT_EQ(v.form.compress, zstd ? FILTER_ZSTD : FILTER_NONE);
		::mount_set s;
		ASSERT_TRUE(load_mount_set(o, v, s));
		EXPECT_EQ(s.refused, 0u);
		EXPECT_EQ(s.headers, 0u);
		// Read by the index's offsets, or its frames: never the stream.
		for (const auto &a : s.archives) {
			EXPECT_FALSE(a->lost) << a->name;
			EXPECT_EQ(a->access, zstd ? ACCESS_FRAMES : ACCESS_PLAIN) << a->name;
			EXPECT_EQ(a->stream.access, zstd ? STREAM_FRAMES : STREAM_PLAIN) << a->name;
			EXPECT_EQ(a->stream.table.empty(), !zstd) << a->name;
		}
		mount_reader r;
		reader_begin(r, s.tree, s.archives);
		// Fewer archives keep their frames than the set has: the caches
		// of the others are emptied as the reads go from one to the next.
		r.cached_archives = 2;
		for (const char *name : {"data/sub/large", "data/plain", "data/hard/two",
		                         "data/sparse", "data/empty", "data/new\nline"}) {
			std::string path = name;
			uint32_t at_ = 0;
			size_t from = 0;
			while (from <= path.size()) {
				size_t slash = path.find('/', from);
				if (slash == std::string::npos)
					slash = path.size();
				uint32_t n =
				    tree_lookup(s.tree, at_, path.substr(from, slash - from));
				ASSERT_NE(n, tree_none) << name;
				at_ = s.tree.names[n].inode;
				from = slash + 1;
			}
			std::string want = read_file(at(name));
			std::string got;
			read_handle h;
			std::vector<char> buf(77777);
			for (;;) {
				ssize_t n = mount_read(r, at_, h, buf.data(), buf.size(),
				                       static_cast<int64_t>(got.size()));
				ASSERT_GE(n, 0) << name;
				if (n == 0)
					break;
				got.append(buf.data(), static_cast<size_t>(n));
			}
			EXPECT_EQ(got, want) << name;
			// Checked whole, or by the blocks read, from an index of
			// block digests.
			const tree_inode &in = s.tree.inodes[at_];
			const bool blocks =
			    in.source != tree_none && s.tree.sources[in.source].block_count > 0;
			const uint8_t checked = blocks ? 0 : READ_CHECKED;
			EXPECT_EQ(r.state[at_], want.empty() ? 0 : checked | READ_HEADER) << name;
			// Out of order, as read-ahead on several threads sends them,
			// with a gap or not: the file is hashed whole (or its block
			// checked) before the first byte is served, whichever read
			// comes first.
			if (want.size() > r.small) {
				for (bool gap : {false, true}) {
					mount_reader fresh;
					reader_begin(fresh, s.tree, s.archives);
					read_handle h2;
					const size_t chunk = 128 << 10;
					std::vector<char> part(chunk);
					size_t chunks = (want.size() + chunk - 1) / chunk;
					for (size_t c = 0; c < chunks; c++) {
						size_t k = c ^ 1; // 1, 0, 3, 2, ...
						if (k >= chunks || (gap && k == 2))
							continue;
						ssize_t n = mount_read(fresh, at_, h2, part.data(),
						                       chunk, int64_t(k * chunk));
						ASSERT_GE(n, 0);
						EXPECT_EQ(std::string(part.data(), size_t(n)),
						          want.substr(k * chunk, chunk));
						EXPECT_EQ(fresh.state[at_] & READ_CHECKED, checked)
						    << name << (gap ? " with a gap" : " swapped");
					}
				}
			}
			read_handle odd;
			for (int64_t off : {int64_t(1), int64_t(4095), int64_t(want.size()) - 3}) {
				if (off < 0 || off >= int64_t(want.size()))
					continue;
				ssize_t n = mount_read(r, at_, odd, buf.data(), 5001, off);
				ASSERT_GE(n, 0);
				EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)),
				          want.substr(static_cast<size_t>(off), 5001))
				    << name << " " << off;
			}
		}
	}
}

} // namespace

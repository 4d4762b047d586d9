/*
 * Runs a program in a child process and collects its output and status, builds and removes
 * temporary trees, and works out which lists a run should have written. A test's run call fills an
 * Invocation for run_tool, which forks, reads both output pipes to their end and only then waits
 * for the child. For checking, scan_tree describes the files on disk and expect_split replays the
 * size rule over the order found in the run's own lists. TreeTest moves the whole process into its
 * work folder, so relative paths in the helpers depend on SetUp having run.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// A suite started in the background by a shell without job control inherits
// SIGINT and SIGQUIT ignored, and so would every run it starts: the cases
// that interrupt a run as a terminal would need them as a terminal has them.
[[maybe_unused]] static const bool signals_as_at_a_terminal = [] {
	// This initializer runs before main, and default signal actions survive both fork and exec, so
	// every program started later has them too.
	signal(SIGINT, SIG_DFL);
	signal(SIGQUIT, SIG_DFL);
	return true;
}();

// What the child reports when it cannot run the program: the step and errno.
struct StartFailure {
	char step[32];
	int error;
};

// Runs only in the child. The record is far smaller than a pipe's buffer, so it is written whole
// without blocking. _exit skips the exit handlers and the stdio buffers inherited from the parent.
[[noreturn]] static void start_failed(int report, const char *step)
{
	StartFailure f = {};
	snprintf(f.step, sizeof f.step, "%s", step);
	f.error = errno;
	(void)!write(report, &f, sizeof f);
	_exit(127);
}

// Pipes, not files, catch what the tool prints: a file-size limit set for the
// tool must not cut its own report.
Outcome run_tool(const Invocation &inv)
{
	int out_pipe[2], err_pipe[2], report[2];
	// O_CLOEXEC makes a successful exec close the report pipe, so the parent then reads end of
	// file; a whole StartFailure means the program never ran.
	if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe2(report, O_CLOEXEC) != 0) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return {};
	}
	pid_t pid = fork();
	if (pid < 0) {
		ADD_FAILURE() << "fork: " << strerror(errno);
		return {};
	}
	if (pid == 0) {
		close(report[0]);
		if (!inv.stdout_path.empty()) {
			// Only the child's variable changes: the parent still reads the pipe, gets nothing
			// from it, and out stays empty.
			out_pipe[1] = open(inv.stdout_path.c_str(), O_WRONLY);
			if (out_pipe[1] < 0)
				start_failed(report[1], "open standard output");
		}
		int gone[2];
		if (inv.stdout_reader_gone) {
			if (pipe(gone) != 0)
				start_failed(report[1], "pipe");
			// With the only read end closed, a write to standard output raises SIGPIPE or fails
			// with EPIPE.
			close(gone[0]);
			out_pipe[1] = gone[1];
		}
		if (dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0)
			start_failed(report[1], "dup2");
		if (!inv.cwd.empty() && chdir(inv.cwd.c_str()) != 0)
			start_failed(report[1], "chdir");
		// putenv keeps the pointer and makes no copy; the strings belong to inv, which lives until
		// exec.
		for (const auto &e : inv.env)
			putenv(const_cast<char *>(e.c_str()));
		if (inv.fsize_limit >= 0) {
			struct rlimit rl = {static_cast<rlim_t>(inv.fsize_limit),
			                    static_cast<rlim_t>(inv.fsize_limit)};
			// As a shell's ulimit -f leaves it: a write past the limit
			// sends SIGXFSZ, which ends a program that does not ignore it.
			signal(SIGXFSZ, SIG_DFL);
			if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
				start_failed(report[1], "setrlimit");
		}
		// Groups and group id go first, because after setuid the process may no longer change
		// them. The group id is the same number as the user id.
		if (inv.uid != 0 &&
		    (setgroups(0, nullptr) != 0 || setgid(inv.uid) != 0 || setuid(inv.uid) != 0))
			start_failed(report[1], "set the user");
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(inv.program.c_str()));
		for (const auto &a : inv.args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		// Closed last, so that no descriptor opened during the setup can take a freed standard
		// number.
		for (int fd : inv.closed)
			close(fd);
		execv(inv.program.c_str(), argv.data());
		start_failed(report[1], "exec");
	}
	// The parent must drop its write ends, or the reads below would never see end of file.
	close(out_pipe[1]);
	close(err_pipe[1]);
	close(report[1]);
	Outcome r;
	struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
	std::string *sinks[2] = {&r.out, &r.err};
	int open_pipes = 2;
	// Both pipes are read as data comes, so a program that fills one while the other is idle
	// cannot block for ever.
	while (open_pipes > 0) {
		if (poll(fds, 2, -1) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !fds[i].revents)
				continue;
			char buf[65536];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				sinks[i]->append(buf, n);
			} else {
				close(fds[i].fd);
				// poll passes over negative descriptors, so a finished pipe no longer wakes the
				// loop.
				fds[i].fd = -1;
				open_pipes--;
			}
		}
	}
	int st = 0;
	// Waiting comes after the pipes are drained; a child blocked on a full pipe would never end.
	if (waitpid(pid, &st, 0) != pid) {
		ADD_FAILURE() << "waitpid: " << strerror(errno);
		close(report[0]);
		return {};
	}
	StartFailure f;
	ssize_t got = read(report[0], &f, sizeof f);
	close(report[0]);
	if (got == sizeof f) {
		ADD_FAILURE() << "the harness could not run " << inv.program
		              << (inv.uid ? " as user " + std::to_string(inv.uid) : std::string())
		              << ": " << f.step << ": " << strerror(f.error);
		return {};
	}
	// A death by signal follows the shell's convention: SIGINT, signal 2, gives 130.
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	return r;
}

// Set by make_copy and kept here because an atexit handler takes no arguments.
static std::string copy_folder;
static pid_t copy_owner;

static void remove_copy()
{
	// Children that end through exit() must not take the copy with them.
	if (getpid() != copy_owner)
		return;
	unlink((copy_folder + "/lotsplit").c_str());
	rmdir(copy_folder.c_str());
}

static std::string make_copy(std::string &why)
{
	char tpl[] = "/tmp/lotsplit-bin-XXXXXX";
	if (!mkdtemp(tpl)) {
		why = std::string("mkdtemp /tmp/lotsplit-bin-XXXXXX: ") + strerror(errno);
		return "";
	}
	copy_folder = tpl;
	copy_owner = getpid();
	// Registered as soon as the folder exists, so that a failure in a later step still leaves
	// nothing behind.
	atexit(remove_copy);
	std::string copy = copy_folder + "/lotsplit";
	// mkdtemp creates the folder with mode 0700, which would keep the other user out.
	if (chmod(tpl, 0755) != 0) {
		why = "chmod " + copy_folder + ": " + strerror(errno);
		return "";
	}
	std::string bytes = read_file(LOTSPLIT_BIN);
	int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
	// An empty read counts as a failure, as read_file gives no error of its own. fchmod restores
	// the bits a umask took from 0755, and the file must be closed before it is run, since Linux
	// refuses to execute a file open for writing.
	if (bytes.empty() || fd < 0 ||
	    write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
	    fchmod(fd, 0755) != 0 || close(fd) != 0) {
		why = "copy " LOTSPLIT_BIN " to " + copy + ": " + strerror(errno);
		return "";
	}
	return copy;
}

std::string tool_for_user(uid_t uid, std::string &why)
{
	static std::string copy, copy_why;
	static bool made;
	// The copy is tried once, and a failure is remembered with its reason; the trial run below is
	// repeated on each call, since it depends on the user.
	if (!made) {
		made = true;
		copy = make_copy(copy_why);
	}
	why = copy_why;
	if (copy.empty())
		return "";
	// The user may still be kept out of /tmp, or /tmp may be mounted noexec.
	pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
			_exit(126);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		dup2(null, 2);
		execl(copy.c_str(), copy.c_str(), "-c", "0", static_cast<char *>(nullptr));
		_exit(127);
	}
	int st = 0;
	if (pid < 0 || waitpid(pid, &st, 0) != pid) {
		why = std::string("fork or waitpid: ") + strerror(errno);
		return "";
	}
	// "-c 0" is refused with status 1 before any file is touched.
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 1) {
		// Status 126 is what the child above returns when it cannot switch user, so it gets its
		// own explanation.
		why = "user " + std::to_string(uid) + " cannot run " + copy +
		      (WIFEXITED(st) && WEXITSTATUS(st) == 126 ? " (cannot become that user)"
		                                               : " (is /tmp mounted noexec?)");
		return "";
	}
	return copy;
}

// ftruncate sets the length without writing data, so a file of 3000000000 bytes takes almost no
// disk space. A failed ASSERT leaves only this helper, and the caller goes on.
void make_file(const std::string &path, long long size)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
	ASSERT_EQ(ftruncate(fd, size), 0) << path;
	close(fd);
}

void make_dir(const std::string &path)
{
	ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << strerror(errno);
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << text;
	ASSERT_TRUE(f.good()) << path;
}

// A missing file reads as an empty string, so a caller that cares must use exists.
std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

bool exists(const std::string &path)
{
	// lstat makes a dangling link count as existing.
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> dir_names(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return names;
	while (struct dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			names.push_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

// Empty lines are kept, and a last line without a newline still counts. A path that contains a
// newline comes back as two lines.
std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::string line;
	std::istringstream s(text);
	while (std::getline(s, line))
		lines.push_back(line);
	return lines;
}

std::string repeat(char c, size_t n)
{
	return std::string(n, c);
}

static void scan(const std::string &path, bool follow, std::map<std::string, Entry> &tree)
{
	struct stat st;
	// When links are followed, stat fails on a dangling one and lstat then describes the link
	// itself, which is how it gets the label "sln".
	bool followed = follow && stat(path.c_str(), &st) == 0;
	if (!followed && lstat(path.c_str(), &st) != 0)
		return;
	bool dir = S_ISDIR(st.st_mode);
	std::string label = dir ? "d" : "f";
	if (S_ISLNK(st.st_mode))
		label = follow ? "sln" : "sl";
	tree[path] = {st.st_size, !dir, label};
	if (!dir)
		return;
	for (const auto &name : dir_names(path))
		scan(path + "/" + name, follow, tree);
}

std::map<std::string, Entry> scan_tree(const std::string &root, bool follow)
{
	std::map<std::string, Entry> tree;
	scan(root, follow, tree);
	return tree;
}

std::string list_name(const std::string &templ, size_t i)
{
	// Room for the dot, the 20 digits of the largest 64-bit number and the final null.
	char number[24];
	snprintf(number, sizeof number, ".%03zu", i);
	return templ + number;
}

std::vector<std::string> read_lists(const std::string &dir, const std::string &master)
{
	std::vector<std::string> lists;
	for (const auto &name : split_lines(read_file(dir + "/" + master)))
		lists.push_back(read_file(dir + "/" + name));
	return lists;
}

// Sizes 4, 6 and 1 with max 10: 4 + 6 is not over 10 and stays, then 1 opens the second list. An
// entry larger than max leaves used above max, so the next counted entry opens another list even
// at size 0. There is one list even when order is empty.
std::vector<std::string> split_by_rule(const std::vector<std::string> &order,
                                       const std::map<std::string, Entry> &tree, int64_t max)
{
	std::vector<std::string> lists(1);
	int64_t used = 0;
	for (const auto &path : order) {
		const Entry &e = tree.at(path);
		if (e.counted) {
			if (used + e.size > max) {
				lists.emplace_back();
				used = 0;
			}
			used += e.size;
		}
		lists.back() += path + "\n";
	}
	return lists;
}

void expect_split(const std::string &dir, const std::map<std::string, Entry> &tree, int64_t max,
                  const std::string &master)
{
	std::vector<std::string> lists = read_lists(dir, master);
	std::vector<std::string> order;
	for (const auto &l : lists)
		for (const auto &line : split_lines(l))
			order.push_back(line);

	std::vector<std::string> sorted = order, want;
	std::sort(sorted.begin(), sorted.end());
	for (const auto &kv : tree)
		want.push_back(kv.first);
	// Comparing sorted paths finds missing, extra and repeated entries. It must stop the check
	// here, since split_by_rule looks up each path with at(), which throws on an unknown one. want
	// needs no sorting because a map iterates in key order.
	ASSERT_EQ(sorted, want) << "every entry listed exactly once";
	EXPECT_EQ(lists, split_by_rule(order, tree, max));

	std::string names;
	for (size_t i = 0; i < lists.size(); i++)
		names += list_name(master, i) + "\n";
	EXPECT_EQ(read_file(dir + "/" + master), names);
}

int test_seeds(int otherwise)
{
	const char *v = getenv("LOTSPLIT_TEST_SEEDS");
	if (!v || !*v)
		return otherwise;
	char *end;
	long n = strtol(v, &end, 10);
	// An overflowing number comes back from strtol as its largest or smallest value and fails the
	// range test too.
	if (*end || n < 1 || n > 1000000) {
		ADD_FAILURE() << "LOTSPLIT_TEST_SEEDS=" << v << ": not a number of seeds";
		return otherwise;
	}
	return static_cast<int>(n);
}

// With 10 seeds, shard 2 of 4 gets 2, 6 and 10. shards must not be 0, or the loop would never
// advance.
std::vector<unsigned> shard_seeds(unsigned shard, unsigned shards)
{
	std::vector<unsigned> seeds;
	unsigned count = static_cast<unsigned>(test_seeds(static_cast<int>(shards)));
	for (unsigned s = shard; s <= count; s += shards)
		seeds.push_back(s);
	return seeds;
}

int64_t total_size(const std::map<std::string, Entry> &tree)
{
	int64_t total = 0;
	for (const auto &kv : tree)
		total += kv.second.size;
	return total;
}

// Everything below the folder open as `dir`, through descriptors: the cases
// make trees deeper than PATH_MAX, which a walk by whole paths cannot
// remove, and folders closed to writes, which are opened up first.
static void remove_below(int dir)
{
	std::vector<std::string> names;
	// closedir closes the descriptor it was given, so it gets a duplicate and dir stays usable for
	// the removals. The names are all read first, so deleting does not disturb the listing.
	int again = dup(dir);
	DIR *d = again < 0 ? nullptr : fdopendir(again);
	if (!d) {
		if (again >= 0)
			close(again);
		return;
	}
	while (struct dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			names.push_back(e->d_name);
	closedir(d);
	for (const std::string &name : names) {
		struct stat st;
		// Files and links go at once; only a real directory gets past this test, so the chmod
		// below never follows a link.
		if (unlinkat(dir, name.c_str(), 0) == 0 ||
		    fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
		    !S_ISDIR(st.st_mode))
			continue;
		fchmodat(dir, name.c_str(), 0700, 0);
		int sub =
		    openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (sub < 0)
			continue;
		// One descriptor stays open per level, so the limit on open files bounds the depth. Errors
		// are passed over, and what cannot be removed stays.
		remove_below(sub);
		close(sub);
		unlinkat(dir, name.c_str(), AT_REMOVEDIR);
	}
}

void TreeTest::SetUp()
{
	char tpl[] = "/tmp/lotsplit-test-XXXXXX";
	ASSERT_NE(mkdtemp(tpl), nullptr);
	base = tpl;
	// Opens up the 0700 folder from mkdtemp so that a tool run as another user can reach work.
	chmod(base.c_str(), 0755);
	work = base + "/work";
	make_dir(work);
	// Paths in the lists are relative, as a user would run the tool.
	ASSERT_EQ(chdir(work.c_str()), 0);
}

void TreeTest::TearDown()
{
	(void)!chdir("/");
	// A test may have closed the folder to itself. If SetUp failed before setting base, the path
	// is empty and these calls simply fail.
	chmod(base.c_str(), 0700);
	int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dir >= 0) {
		remove_below(dir);
		close(dir);
	}
	rmdir(base.c_str());
}

Outcome TreeTest::run(std::vector<std::string> args)
{
	Invocation inv;
	inv.args = std::move(args);
	inv.cwd = work;
	return run_tool(inv);
}

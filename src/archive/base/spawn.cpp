// Running the engines' programs: found on PATH, started with argument
// vectors only, waited for.
#include "spawn.h"

#include "fd.h"
#include "report.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Where PATH has an executable `name`, or "" when nowhere.
std::string find_program(const char *name)
{
	const char *path = getenv("PATH");
	std::string dirs = path && *path ? path : "/usr/bin:/bin";
	size_t at = 0;
	for (;;) {
		size_t end = dirs.find(':', at);
		std::string dir = dirs.substr(at, end == std::string::npos ? end : end - at);
		std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
		struct stat st;
		if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
		    access(full.c_str(), X_OK) == 0)
			return full;
		if (end == std::string::npos)
			return "";
		at = end + 1;
	}
}

// Starts argv[0], a full path, with standard input from `in` and standard
// output to `out` (-1: this process's own); standard error stays ours.
pid_t start_program(const std::vector<std::string> &argv, int in, int out)
{
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		report_errno(errno, "%s", args[0]);
		return -1;
	}
	if (pid == 0) {
		if ((in >= 0 && dup2(in, 0) < 0) || (out >= 0 && dup2(out, 1) < 0)) {
			report_errno(errno, "%s", args[0]);
			_exit(127);
		}
		// This process ignores SIGPIPE to report a closed standard
		// output, and SIGXFSZ to report a file-size limit; the engine
		// gets the defaults back.
		signal(SIGPIPE, SIG_DFL);
		signal(SIGXFSZ, SIG_DFL);
		execv(args[0], args.data());
		report_errno(errno, "%s", args[0]);
		_exit(127);
	}
	return pid;
}

// The exit status of a started program, or -1 when it ended by a signal or
// cannot be waited for (reported).
int wait_program(pid_t pid, const std::string &name)
{
	int status;
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR) {
			report_errno(errno, "%s", name.c_str());
			return -1;
		}
	}
	if (WIFSIGNALED(status)) {
		report("%s: ended by signal %d", name.c_str(), WTERMSIG(status));
		return -1;
	}
	return WEXITSTATUS(status);
}

// Runs a program to its end and keeps its standard output. `first_line`,
// when given, is called once with the first line as soon as it is there
// (sbatch --wait names the job long before it ends).
int run_reading(const std::vector<std::string> &argv, std::string &out,
                void (*first_line)(const std::string &, void *), void *data)
{
	unique_fd from, to;
	if (!make_pipe(from, to)) {
		report_errno(errno, "%s", argv[0].c_str());
		return -1;
	}
	pid_t pid = start_program(argv, -1, to.get());
	to.reset();
	if (pid < 0)
		return -1;
	bool told = false;
	char buf[4096];
	for (;;) {
		ssize_t n = read_some(from.get(), buf, sizeof buf);
		if (n < 0)
			report_errno(errno, "%s", argv[0].c_str());
		if (n <= 0)
			break;
		out.append(buf, n);
		if (first_line && !told && out.find('\n') != std::string::npos) {
			told = true;
			first_line(out.substr(0, out.find('\n')), data);
		}
	}
	from.reset();
	if (first_line && !told && !out.empty())
		first_line(out, data);
	return wait_program(pid, argv[0]);
}

// The path of this very program, run by every engine on every host: the
// companion must stand under the same path everywhere, as the tree and the
// lists do.
bool own_path(std::string &path)
{
	char buf[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
	if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) {
		report_errno(n < 0 ? errno : ENAMETOOLONG, "/proc/self/exe");
		return false;
	}
	path.assign(buf, n);
	return true;
}

// The current folder under the name the user knows (PWD, when it is this
// folder), not only its physical path: on other hosts the shared folder is
// reached by the same name, which need not resolve the same way.
bool current_folder(std::string &dir)
{
	struct stat here, named;
	const char *pwd = getenv("PWD");
	if (stat(".", &here) != 0) {
		report_errno(errno, "the current folder");
		return false;
	}
	if (pwd && pwd[0] == '/' && stat(pwd, &named) == 0 && named.st_dev == here.st_dev &&
	    named.st_ino == here.st_ino) {
		dir = pwd;
		return true;
	}
	char buf[PATH_MAX];
	if (!getcwd(buf, sizeof buf)) {
		report_errno(errno, "the current folder");
		return false;
	}
	dir = buf;
	return true;
}

// A word as a POSIX shell reads it back, for the commands shown to the user:
// an apostrophe in it as '"'"', so that it needs no backslash, which a
// message would show doubled.
std::string shell_word(const std::string &word)
{
	if (!word.empty() &&
	    word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
	                           "0123456789@%+=:,./_-") == std::string::npos)
		return word;
	std::string quoted = "'";
	for (char c : word) {
		if (c == '\'')
			quoted += "'\"'\"'";
		else
			quoted += c;
	}
	return quoted + "'";
}

// A name relative to the current folder that no engine can take for one of
// its own special names ("-", "..", a leading dash).
std::string plain_path(const std::string &path)
{
	return path[0] == '/' ? path : "./" + path;
}

// The companion started in the background, so that a test can act on the
// tree or the set while an archive is being written.
#ifndef LOTSPLIT_TESTS_ARCHIVE_RUNNING_H
#define LOTSPLIT_TESTS_ARCHIVE_RUNNING_H

#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The tool started in the background, its output in files, so that a test
// can act while an archive is being written.
struct Running {
	pid_t pid = -1;
	std::string out, err;
};

inline Running spawn_archive(const std::string &cwd, const std::string &base,
                             std::vector<std::string> args)
{
	Running r;
	r.out = base + "/spawned.out";
	r.err = base + "/spawned.err";
	r.pid = fork();
	if (r.pid == 0) {
		int out = open(r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int err = open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
		    chdir(cwd.c_str()) != 0)
			_exit(127);
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(ARCHIVE_BIN));
		for (auto &a : args)
			argv.push_back(&a[0]);
		argv.push_back(nullptr);
		execv(ARCHIVE_BIN, argv.data());
		_exit(127);
	}
	return r;
}

inline Outcome finish(const Running &r)
{
	Outcome o;
	int status = 0;
	waitpid(r.pid, &status, 0);
	o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	o.out = read_file(r.out);
	o.err = read_file(r.err);
	return o;
}

// Waits until the process has path open (a file it reads), or has ended.
inline bool wait_until_open(pid_t pid, const std::string &path)
{
	std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	for (int tries = 0; tries < 60000; tries++) {
		DIR *d = opendir(fds.c_str());
		if (!d)
			return false;
		bool found = false;
		while (struct dirent *e = readdir(d)) {
			char target[4096];
			ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target);
			if (n > 0 && std::string(target, n) == path)
				found = true;
		}
		closedir(d);
		if (found)
			return true;
		int status;
		if (waitpid(pid, &status, WNOHANG) != 0)
			return false;
		usleep(1000);
	}
	return false;
}

#endif

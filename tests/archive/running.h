// The companion started in the background, so that a test can act on the
// tree or the set while an archive is being written.
#ifndef LOTSPLIT_TESTS_ARCHIVE_RUNNING_H
#define LOTSPLIT_TESTS_ARCHIVE_RUNNING_H

#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The tool started in the background, its output in files, so that a test
// can act while an archive is being written. Once it has been waited for,
// `ended` holds and it is never signalled again.
struct Running {
	pid_t pid = -1;
	std::string out, err;
	bool ended = false;
	int status = -1; // as Outcome's, once ended
};

// The environment that stops the run where the companion's hook `point`
// is ("data d/big", "piece NAME", "extract data/big"): see test_hooks.h.
inline std::vector<std::string> stop_at(const std::string &point)
{
	return {"LOTSPLIT_TEST_STOP_AT=" + point};
}

inline Running spawn_archive(const std::string &cwd, const std::string &base,
                             std::vector<std::string> args, std::vector<std::string> env = {})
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
		for (auto &e : env)
			if (putenv(&e[0]) != 0)
				_exit(127);
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(ARCHIVE_BIN));
		for (auto &a : args)
			argv.push_back(&a[0]);
		argv.push_back(nullptr);
		execv(ARCHIVE_BIN, argv.data());
		_exit(127);
	}
	if (r.pid < 0)
		ADD_FAILURE() << "fork: " << strerror(errno);
	return r;
}

inline void reaped(Running &r, int status)
{
	r.ended = true;
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until the run has stopped itself at the point it was started with
// (true), or has ended without getting there (false, and it is reaped).
inline bool wait_stopped(Running &r)
{
	if (r.ended || r.pid < 0)
		return false;
	int status = 0;
	pid_t got;
	while ((got = waitpid(r.pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
	}
	if (got == r.pid && WIFSTOPPED(status))
		return true;
	if (got == r.pid)
		reaped(r, status);
	else
		r.ended = true; // not a child: nothing more to wait for or signal
	return false;
}

// Lets a stopped run go on; with `sig`, ends it by that signal where it
// stopped: the signal waits while it is stopped and comes first when it
// goes on.
inline void resume(const Running &r, int sig = 0)
{
	if (r.ended || r.pid < 0)
		return;
	if (sig)
		kill(r.pid, sig);
	kill(r.pid, SIGCONT);
}

inline Outcome finish(Running &r)
{
	Outcome o;
	if (!r.ended && r.pid > 0) {
		int status = 0;
		pid_t got;
		while ((got = waitpid(r.pid, &status, 0)) < 0 && errno == EINTR) {
		}
		if (got == r.pid)
			reaped(r, status);
		r.ended = true;
	}
	o.status = r.status;
	o.out = read_file(r.out);
	o.err = read_file(r.err);
	return o;
}

#endif

// Hooks for the tests: settings that only a build with the tests reads from
// the environment, so that a test can force a fallback or stop a run at a
// known point. A release build reads none of them: test_hook is always null.
#ifndef LOTSPLIT_ARCHIVE_TEST_HOOKS_H
#define LOTSPLIT_ARCHIVE_TEST_HOOKS_H

#include <string>

#ifdef LOTSPLIT_TEST_HOOKS
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

// The value of the environment variable `name` (LOTSPLIT_TEST_...) in a
// build with the tests; null when unset, and always in a release build.
inline const char *test_hook(const char *name)
{
#ifdef LOTSPLIT_TEST_HOOKS
	return std::getenv(name);
#else
	(void)name;
	return nullptr;
#endif
}

// Whether the tests force the fallback of the probed system call `name`
// ("openat2", "listxattrat"): LOTSPLIT_TEST_FALLBACKS is 1 for every one,
// or names parted by commas. Always false in a release build. Each caller
// asks once and keeps the answer, before its probe.
inline bool test_fallback(const char *name)
{
#ifdef LOTSPLIT_TEST_HOOKS
	const char *list = test_hook("LOTSPLIT_TEST_FALLBACKS");
	if (!list)
		return false;
	if (std::strcmp(list, "1") == 0)
		return true;
	const size_t n = std::strlen(name);
	for (const char *p = list;; p++) {
		const char *end = std::strchr(p, ',');
		size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
		if (len == n && std::strncmp(p, name, n) == 0)
			return true;
		if (!end)
			return false;
		p = end;
	}
#else
	(void)name;
	return false;
#endif
}

// A point where a test may stop the run, so that it acts on a run known to
// be there rather than racing it: when LOTSPLIT_TEST_STOP_AT is
// "<what> <detail>" (e.g. "data d/big": the file's data is open and about to
// be read; "write set.000": the list is planned, and about to be written), the process appends its
// pid to the file LOTSPLIT_TEST_STOP_NOTE, when set, and stops itself (SIGSTOP). The test sees it
// stopped, then resumes it (SIGCONT) or ends it with the signal it means to test.
inline void test_stop_at(const char *what, const std::string &detail)
{
#ifdef LOTSPLIT_TEST_HOOKS
	const char *at = test_hook("LOTSPLIT_TEST_STOP_AT");
	size_t n = std::strlen(what);
	if (!at || std::strncmp(at, what, n) != 0 || at[n] != ' ' || detail != at + n + 1)
		return;
	if (const char *note = test_hook("LOTSPLIT_TEST_STOP_NOTE")) {
		std::string line = std::to_string(getpid()) + "\n";
		int fd = open(note, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
		bool noted = fd >= 0 && write(fd, line.data(), line.size()) ==
		                            static_cast<ssize_t>(line.size());
		if (fd >= 0)
			close(fd);
		// A note not written leaves the test waiting for it, which it
		// reports; the run goes on as it would without the hook.
		if (!noted)
			return;
	}
	raise(SIGSTOP);
#else
	(void)what;
	(void)detail;
#endif
}

#endif

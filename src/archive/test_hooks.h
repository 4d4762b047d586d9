// Hooks for the tests: settings that only a build with the tests reads from
// the environment, so that a test can force a fallback or stop a run at a
// known point. A release build reads none of them: test_hook is always null.
#ifndef LOTSPLIT_ARCHIVE_TEST_HOOKS_H
#define LOTSPLIT_ARCHIVE_TEST_HOOKS_H

#ifdef LOTSPLIT_TEST_HOOKS
#include <cstdlib>
#include <cstring>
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

#endif

// Hooks for the tests: settings that only a build with the tests reads from
// the environment, so that a test can force a fallback or stop a run at a
// known point. A release build reads none of them: test_hook is always null.
#ifndef LOTSPLIT_ARCHIVE_TEST_HOOKS_H
#define LOTSPLIT_ARCHIVE_TEST_HOOKS_H

#ifdef LOTSPLIT_TEST_HOOKS
#include <cstdlib>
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

#endif

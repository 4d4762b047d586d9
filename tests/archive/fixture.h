// The companion's tests: a fresh folder per test, where lotsplit makes the
// lists of a tree and lotsplit-archive is run on them, as a user runs both.
#ifndef LOTSPLIT_TESTS_ARCHIVE_FIXTURE_H
#define LOTSPLIT_TESTS_ARCHIVE_FIXTURE_H

#include "harness.h"

class ArchiveTest : public TreeTest
{
      protected:
	// lotsplit-archive with these arguments, in the work folder.
	Outcome archive(std::vector<std::string> args, std::vector<std::string> env = {})
	{
		Invocation inv;
		inv.program = ARCHIVE_BIN;
		inv.args = std::move(args);
		inv.cwd = work;
		inv.env = std::move(env);
		return run_tool(inv);
	}
};

#endif

// The companion's tests: a fresh folder per test, where lotsplit makes the
// lists of a tree and lotsplit-archive is run on them, as a user runs both.
#ifndef LOTSPLIT_TESTS_ARCHIVE_FIXTURE_H
#define LOTSPLIT_TESTS_ARCHIVE_FIXTURE_H

#include "harness.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

// The folder of a path relative to the work folder ("." for none), and its
// last component.
inline std::string dir_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : path.substr(0, slash);
}
inline std::string base_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text with every `word` in it made `with`.
inline std::string replace_all(std::string text, const std::string &word, const std::string &with)
{
	for (size_t at = text.find(word); at != std::string::npos;
	     at = text.find(word, at + with.size()))
		text.replace(at, word.size(), with);
	return text;
}

// A file's size; -1, the test failed, when it has none.
inline int64_t size_of(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		ADD_FAILURE() << path << ": " << strerror(errno);
		return -1;
	}
	return st.st_size;
}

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
	// The place in `lists` (lists in the work folder) of the one that holds
	// a path of the tree; 0, the test failed, when none does.
	size_t list_holding(const std::vector<std::string> &lists, const std::string &path)
	{
		for (size_t i = 0; i < lists.size(); i++)
			for (const auto &line : split_lines(read_file(at(lists[i]))))
				if (line == path)
					return i;
		ADD_FAILURE() << "no list holds " << path;
		return 0;
	}
};

#endif

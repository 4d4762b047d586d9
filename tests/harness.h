// Helpers for the tests: temporary trees, running the built tool, and the
// lists a run should have written for the order in which it walked.
#ifndef LOTSPLIT_TESTS_HARNESS_H
#define LOTSPLIT_TESTS_HARNESS_H

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

struct Outcome {
	int status = -1; // exit status, or 128 + signal; -1 when it never ran
	std::string out;
	std::string err;
};

struct Invocation {
	std::vector<std::string> args; // after the program name
	std::string cwd;
	std::vector<std::string> env;    // extra NAME=value entries
	long long fsize_limit = -1;      // bytes, with SIGXFSZ left as a shell leaves it
	uid_t uid = 0;                   // run as this user when not 0
	std::string stdout_path;         // instead of capturing standard output
	bool stdout_reader_gone = false; // standard output a pipe nobody reads
	std::vector<int> closed;         // standard descriptors the tool starts without
	std::string program = LOTSPLIT_BIN;
};

// Runs the program and collects what it printed. When the harness cannot get
// as far as running it (setting the user, the folder, exec), that is a test
// failure of its own, saying which step failed and why, and the status is -1.
Outcome run_tool(const Invocation &inv);

// The built tool where user `uid` can run it: a copy in a folder of mode 0755
// under /tmp, made once per test program and removed at its end, since the
// build tree may lie in a folder that only its owner can enter. Empty, with
// the reason in `why`, when that user cannot run even the copy.
std::string tool_for_user(uid_t uid, std::string &why);

void make_file(const std::string &path, long long size); // sparse
void make_dir(const std::string &path);
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);
bool exists(const std::string &path);
std::vector<std::string> dir_names(const std::string &dir); // sorted, no dot entries
std::vector<std::string> split_lines(const std::string &text);
std::string repeat(char c, size_t n);

// What the walk should report for each entry below root, keyed by the path
// as the walk spells it.
struct Entry {
	int64_t size = 0;
	bool counted = true; // readable directories take a line but no bytes
	std::string label;   // what the verbose listing calls its kind
};
std::map<std::string, Entry> scan_tree(const std::string &root, bool follow = false);

// The name of list number i: the template, a dot, at least three digits.
std::string list_name(const std::string &templ, size_t i);

// The numbered lists named by the master list, in its order.
std::vector<std::string> read_lists(const std::string &dir,
                                    const std::string &master = "cpio-list");

// The lists that the size rule makes of the entries in the order given.
std::vector<std::string> split_by_rule(const std::vector<std::string> &order,
                                       const std::map<std::string, Entry> &tree, int64_t max);

// Checks a finished run: every entry listed once, the lists split by the rule
// for the order the run wrote, and the master list naming each list in turn.
void expect_split(const std::string &dir, const std::map<std::string, Entry> &tree, int64_t max,
                  const std::string &master = "cpio-list");

int64_t total_size(const std::map<std::string, Entry> &tree);

// How many seeds the tests of random trees and vectors run: a few by
// default (`otherwise`), any number with LOTSPLIT_TEST_SEEDS=N.
int test_seeds(int otherwise);

// The seeds of shard `shard` (from 1) of `shards`: shard, shard + shards, ...
// up to test_seeds(shards), so that the default is one seed a shard.
std::vector<unsigned> shard_seeds(unsigned shard, unsigned shards);

// A fresh folder per test: base/work/ is where the tool runs and the
// current directory of the test.
class TreeTest : public testing::Test
{
      protected:
	void SetUp() override;
	void TearDown() override;
	Outcome run(std::vector<std::string> args);
	std::string at(const std::string &rel) const
	{
		return work + "/" + rel;
	}

	std::string base;
	std::string work;
};

// A table's case prints as its name, not as its bytes.
#define PRINTS_AS_NAME(Case)                                                                       \
	[[maybe_unused]] void PrintTo(const Case &c, std::ostream *os)                             \
	{                                                                                          \
		*os << c.name;                                                                     \
	}

#endif

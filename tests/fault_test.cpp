// Faults injected into real runs of the built tool: a full disk part-way
// through a list and while the master list is written, a walk that fails
// part-way, and what an unprivileged user may not do. Every case ends with
// status 1, one failure report naming the cause, and every line written
// before the fault still in its file.
#include "harness.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest-spi.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const std::string BIN = LOTSPLIT_BIN;

// A full disk: a tmpfs of a few pages, mounted in a private mount namespace so
// that nothing outside the run sees it.
class FullDisk : public TreeTest
{
      protected:
	void SetUp() override
	{
		TreeTest::SetUp();
		page = sysconf(_SC_PAGESIZE);
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root to mount a small tmpfs in a private mount "
			                "namespace (unshare -m)";
		make_dir("full");
		make_dir("kept");
		std::string probe = "unshare -m mount -t tmpfs -o size=" + std::to_string(page) +
		                    " none full 2>/dev/null";
		if (system(probe.c_str()) != 0)
			GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace: "
			                "unshare -m or mount -t tmpfs is refused here";
	}

	// Runs the tool with a tmpfs of `pages` pages on full/. The mount goes with
	// the namespace, so what it holds is copied to kept/ first.
	Outcome run_on_full_disk(long pages, std::vector<std::string> args)
	{
		Invocation inv;
		inv.program = "/usr/bin/unshare";
		inv.args = {"-m", "sh", "-c",
		            "mount -t tmpfs -o size=" + std::to_string(pages * page) +
		                " none full || exit 125; \"$0\" \"$@\"; s=$?; "
		                "cp -a full/. kept/ || exit 126; exit $s",
		            BIN};
		inv.args.insert(inv.args.end(), args.begin(), args.end());
		inv.cwd = work;
		return run_tool(inv);
	}

	void list_fills_up(size_t fill);
	void master_list_fills_up(size_t templ_size);

	long page = 0;
};

// A chain of directories has one walk order, so the bytes of its lines are
// known. The chain's lines take exactly `fill` bytes and a last directory adds
// a long line after them; returns those `fill` bytes, or "" when paths the
// system allows cannot add up to them.
std::string make_chain(size_t fill)
{
	std::string path = "d", lines = "d\n";
	make_dir(path);
	while (lines.size() < fill) {
		size_t need = fill - lines.size(), line = path.size() + 2; // "/" and "\n"
		size_t k = need - line;
		if (need <= line) {
			return "";
		} else if (k > 200) {
			// Leave room for one more line after this one.
			k = need < 2 * line + 4 ? 0
			                        : std::min<size_t>(200, (need - 2 * line - 4) / 2);
			if (k == 0)
				return "";
		}
		path += "/" + repeat('n', k);
		if (path.size() > 3800)
			return "";
		make_dir(path);
		lines += path + "\n";
	}
	make_dir(path + "/" + repeat('z', 200));
	return lines;
}

// Two pages: one for the master list, one for list 000, which the chain fills
// up to `fill` bytes; the next line passes the page, part-way or from its
// first byte. Either way list 000 ends with the last line that fitted whole.
void FullDisk::list_fills_up(size_t fill)
{
	std::string lines = make_chain(fill);
	if (lines.empty())
		GTEST_SKIP() << "pages of " << page
		             << " bytes take paths longer than the system allows to fill";
	Outcome r = run_on_full_disk(2, {"-o", "full/cpio-list", "d"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Write output file: No space left on device\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(read_file("kept/cpio-list"), "full/cpio-list.000\n");
	EXPECT_EQ(read_file("kept/cpio-list.000"), lines);
}

TEST_F(FullDisk, PartWayThroughAListLineKeepsTheWholeLinesBefore)
{
	list_fills_up(page - 10);
}

TEST_F(FullDisk, AtTheEndOfAListLineKeepsEveryLine)
{
	list_fills_up(page);
}

// The master list alone lies on the full disk of one page, through a link; a
// long template fills the page with a few dozen names, and every name that
// fits whole stays.
void FullDisk::master_list_fills_up(size_t templ_size)
{
	const std::string templ = repeat('m', templ_size);
	const size_t line = list_name(templ, 0).size() + 1;
	const size_t named = page / line; // names that fit whole
	ASSERT_LT(named + 2, 1000u) << "every name has three digits and the same length";
	ASSERT_EQ(symlink(("full/" + templ).c_str(), templ.c_str()), 0);
	// With -c 1 every file of 1 MiB after the first opens a list of its own.
	make_dir("d");
	for (size_t i = 0; i < named + 2; i++)
		make_file("d/f" + std::to_string(i), 1048576);

	Outcome r = run_on_full_disk(1, {"-c", "1", "-o", templ, "d"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Write output file: No space left on device\n");
	EXPECT_EQ(r.out, "");
	std::string names;
	for (size_t i = 0; i < named; i++)
		names += list_name(templ, i) + "\n";
	EXPECT_EQ(read_file("kept/" + templ), names);

	// Every list named holds its lines: the root and one file in the first,
	// one file in each of the others, no file twice.
	std::vector<std::string> files;
	for (size_t i = 0; i < named; i++) {
		std::vector<std::string> lines = split_lines(read_file(list_name(templ, i)));
		if (i == 0 && !lines.empty() && lines[0] == "d")
			lines.erase(lines.begin());
		else if (i == 0)
			ADD_FAILURE() << "the first list does not start with the root";
		EXPECT_EQ(lines.size(), 1u) << list_name(templ, i);
		files.insert(files.end(), lines.begin(), lines.end());
	}
	std::sort(files.begin(), files.end());
	EXPECT_EQ(std::adjacent_find(files.begin(), files.end()), files.end());
	for (const auto &f : files)
		EXPECT_EQ(f.substr(0, 3), "d/f");
	// The list whose name did not fit was opened, and nothing went into it.
	EXPECT_EQ(read_file(list_name(templ, named)), "");
	EXPECT_FALSE(exists(list_name(templ, named + 1)));
}

TEST_F(FullDisk, PartWayThroughAMasterListLineKeepsTheWholeNamesBefore)
{
	// Names of 125 bytes: no power of two is a multiple of 125.
	master_list_fills_up(120);
}

TEST_F(FullDisk, AtTheEndOfAMasterListLineKeepsEveryName)
{
	// Names of 128 bytes fill a page exactly.
	master_list_fills_up(123);
}

// Faults of the walk and of the files around it. Permissions mean nothing to
// root, so as root the tool runs as user 65534; otherwise as the user itself.
struct FaultCase {
	const char *name;
	void (*setup)();
	std::vector<std::string> args;
	std::string err;
	std::string master_path;
	const char *master; // nullptr: must not exist
	std::vector<std::string>
	    first; // list 000 as one of these (walk order); none: must not exist
	std::vector<std::string> files; // the working folder afterwards, sorted
};
PRINTS_AS_NAME(FaultCase)

const FaultCase fault_cases[] = {
    {"LinkLoopFailsTheWalkPartWay",
     [] {
	     make_dir("d");
	     make_dir("d/a");
	     make_dir("d/a/b");
	     ASSERT_EQ(symlink("loop", "d/a/b/loop"), 0);
     },
     {"-s", "d"},
     "nftw: Too many levels of symbolic links\n",
     "cpio-list",
     "cpio-list.000\n",
     {"d\nd/a\nd/a/b\n"},
     {"cpio-list", "cpio-list.000", "d"}},
    {"RootBelowAnUnsearchableFolder",
     [] {
	     make_dir("locked");
	     make_dir("locked/d");
	     ASSERT_EQ(chmod("locked", 0), 0);
     },
     {"locked/d"},
     "nftw: Permission denied\n",
     "cpio-list",
     "cpio-list.000\n",
     {""},
     {"cpio-list", "cpio-list.000", "locked"}},
    {"ListDueMidWalkIsWriteProtected",
     [] {
	     make_dir("d");
	     make_file("d/x", 3000000000);
	     make_file("d/y", 2000000000);
	     write_file("cpio-list.001", "kept\n");
	     ASSERT_EQ(chmod("cpio-list.001", 0444), 0);
     },
     {"d"},
     "Create output file: Permission denied\n",
     "cpio-list",
     "cpio-list.000\n",
     {"d\nd/x\n", "d\nd/y\n"},
     {"cpio-list", "cpio-list.000", "cpio-list.001", "d"}},
    {"FirstListInAFolderThatCannotBeWritten",
     [] {
	     make_dir("ro");
	     write_file("ro/lists", "stale\n");
	     ASSERT_EQ(chmod("ro/lists", 0666), 0);
	     ASSERT_EQ(chmod("ro", 0555), 0);
	     make_dir("d");
     },
     {"-o", "ro/lists", "d"},
     "Create output file: Permission denied\n",
     "ro/lists",
     "",
     {},
     {"d", "ro"}},
    {"MasterListInAFolderThatCannotBeWritten",
     [] {
	     make_dir("ro");
	     ASSERT_EQ(chmod("ro", 0555), 0);
	     make_dir("d");
     },
     {"-o", "ro/lists", "d"},
     "Create output file: Permission denied\n",
     "ro/lists",
     nullptr,
     {},
     {"d", "ro"}},
};

class Fault : public TreeTest, public testing::WithParamInterface<FaultCase>
{
      protected:
	void TearDown() override
	{
		// Give the folders back, so the tree can be removed by any user.
		chmod(at("locked").c_str(), 0755);
		chmod(at("ro").c_str(), 0755);
		TreeTest::TearDown();
	}
};

TEST_P(Fault, EndsWithOneReportAndKeepsWhatWasWritten)
{
	const FaultCase &c = GetParam();
	c.setup();
	if (HasFatalFailure())
		return;
	Invocation inv;
	inv.args = c.args;
	inv.cwd = work;
	if (geteuid() == 0) {
		inv.uid = 65534;
		std::string why;
		inv.program = tool_for_user(inv.uid, why);
		if (inv.program.empty())
			GTEST_SKIP() << why;
		ASSERT_EQ(chown(work.c_str(), inv.uid, inv.uid), 0);
	}
	Outcome r = run_tool(inv);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(dir_names(work), c.files);
	if (c.master) {
		EXPECT_EQ(read_file(c.master_path), c.master);
	} else {
		EXPECT_FALSE(exists(c.master_path));
	}
	std::string first_path = list_name(c.master_path, 0);
	if (c.first.empty()) {
		EXPECT_FALSE(exists(first_path));
	} else {
		std::string first = read_file(first_path);
		EXPECT_NE(std::find(c.first.begin(), c.first.end(), first), c.first.end()) << first;
	}
	// A list that could not be opened is as it was.
	if (exists("cpio-list.001")) {
		EXPECT_EQ(read_file("cpio-list.001"), "kept\n");
	}
}

INSTANTIATE_TEST_SUITE_P(Faults, Fault, testing::ValuesIn(fault_cases),
                         [](const testing::TestParamInfo<FaultCase> &info) {
	                         return info.param.name;
                         });

// A tool that never ran is not a tool that failed: the harness says which
// step of starting it went wrong, instead of a status the tool never gave.
void run_missing_program()
{
	Invocation inv;
	inv.program = "/nonexistent/lotsplit";
	EXPECT_EQ(run_tool(inv).status, -1);
}

TEST(Harness, ReportsAToolThatCouldNotBeStarted)
{
	EXPECT_NONFATAL_FAILURE(run_missing_program(),
	                        "could not run /nonexistent/lotsplit: exec: No such file or "
	                        "directory");
}

} // namespace

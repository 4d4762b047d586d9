// The built tool run on real trees as a user would run it: exact bytes of
// standard output, standard error and every list, and the exit status.
#include "harness.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The tool puts the path it was started by into its messages, so the expected usage and getopt
// texts are built from this string. The tests that go through a shell hand it over as $0, which
// spares the script from quoting it.
const std::string BIN = LOTSPLIT_BIN;

// Compared byte for byte with standard output, so the tab and the space after it on each option
// line count. RefusalCase.usage says which refusals print it; the error line itself goes to
// standard error.
std::string usage()
{
	return "usage: " + BIN + " [-o output_files] [-c chunksize_in_MB] [-m] [-d] [-v]\n" +
	       "  --output=...\t \n  --chunk=...\t \n  --symlink\t \n  --mount\t \n  --verbose\t "
	       "\n";
}

// The shift drops the part of a MiB and one is added even when nothing was dropped: 1048575 gives
// 0 + 1 = 1, and 2097152 gives 2 + 1 = 3.
std::string size_line(int64_t total)
{
	return std::to_string((total >> 20) + 1) + "\n";
}

// For lists whose order depends on how the file system returns directory entries. It works on a
// copy, so a caller can still check the unsorted lines, such as the root coming first.
std::vector<std::string> sorted(std::vector<std::string> v)
{
	std::sort(v.begin(), v.end());
	return v;
}

using CliTest = TreeTest;

// The road of one run: a directory of two files that cannot share a list.
TEST_F(CliTest, TwoFilesOverTheMaximumTakeTwoLists)
{
	// The files add up to 5000000000 bytes against the default maximum of 4000000000, while each
	// fits alone, so the split falls between them whichever is walked first.
	make_dir("data");
	make_dir("data/a");
	make_file("data/a/x", 3000000000);
	make_file("data/a/y", 2000000000);
	Outcome r = run({"data"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	auto tree = scan_tree("data");
	EXPECT_EQ(r.out, size_line(total_size(tree)));
	expect_split(work, tree, 4000000000);
	auto lists = read_lists(work);
	// A fatal check, because the next line indexes the vector.
	ASSERT_EQ(lists.size(), 2u);
	// Twelve characters are the two directory lines, 5 + 7 bytes. Which file follows them depends
	// on the directory order, so the comparison stops there.
	EXPECT_EQ(lists[0].substr(0, 12), "data\ndata/a\n");
	EXPECT_EQ(dir_names(work), (std::vector<std::string>{"cpio-list", "cpio-list.000",
	                                                     "cpio-list.001", "data"}));
}

// One tree under the root d. Entries are made in the order given, so a directory must stand before
// what it holds.
struct TreeCase {
	const char *name;
	std::vector<std::pair<std::string, long long>> files; // size -1 makes a directory
	std::vector<std::string> args;
	// In bytes, and it must agree with the -c in args, since nothing derives one from the other:
	// -c 1 is 1048576. The exact case fills that with 600000 + 400000 + 48576 and still expects
	// one list, so the directory d may not count towards the maximum.
	int64_t max;
	// The nested case has a fixed count in any order: eleven files of 100000 bytes, of which ten
	// fit in 1048576 and the eleventh does not.
	size_t lists; // 0: depends on the walk order
};
PRINTS_AS_NAME(TreeCase)

const TreeCase tree_cases[] = {
    {"ThreeFilesOverOneMiB",
     {{"d", -1}, {"d/a", 600000}, {"d/b", 400000}, {"d/c", 100000}},
     {"-c", "1", "d"},
     1048576,
     2},
    {"ThreeFilesExactlyOneMiB",
     {{"d", -1}, {"d/a", 600000}, {"d/b", 400000}, {"d/c", 48576}},
     {"-c", "1", "d"},
     1048576,
     1},
    {"LargeFileThenEmptyFile",
     {{"d", -1}, {"d/big", 2097152}, {"d/s", -1}, {"d/s/empty", 0}},
     {"-c", "1", "d"},
     1048576,
     0},
    {"ManyFilesInNestedDirectories",
     {{"d", -1},
      {"d/1", -1},
      {"d/1/a", 100000},
      {"d/1/b", 100000},
      {"d/1/c", 100000},
      {"d/1/2", -1},
      {"d/1/2/a", 100000},
      {"d/1/2/b", 100000},
      {"d/3", -1},
      {"d/3/a", 100000},
      {"d/3/b", 100000},
      {"d/3/c", 100000},
      {"d/3/d", 100000},
      {"d/3/e", 100000},
      {"d/3/f", 100000},
      {"d/e", -1}},
     {"-c", "1", "d"},
     1048576,
     2},
};

class TreeSplit : public TreeTest, public testing::WithParamInterface<TreeCase>
{
};

TEST_P(TreeSplit, ListsFollowTheSizeRuleInWalkOrder)
{
	const TreeCase &c = GetParam();
	for (const auto &f : c.files) {
		if (f.second < 0)
			make_dir(f.first);
		else
			make_file(f.first, f.second);
	}
	Outcome r = run(c.args);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// The lists are written beside d, not in it, so scanning after the run sees the same tree the
	// tool walked.
	auto tree = scan_tree("d");
	EXPECT_EQ(r.out, size_line(total_size(tree)));
	expect_split(work, tree, c.max);
	if (c.lists) {
		EXPECT_EQ(read_lists(work).size(), c.lists);
	}
	// The root directory is reported before its contents, so it opens the first list whatever the
	// order below it.
	EXPECT_EQ(read_lists(work)[0].substr(0, 2), "d\n");
}

// The lambda turns each case's name into the end of the test's name, as in
// Cli/TreeSplit.ListsFollowTheSizeRuleInWalkOrder/ThreeFilesOverOneMiB. GoogleTest needs those
// names to be unique within the table and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cli, TreeSplit, testing::ValuesIn(tree_cases),
                         [](const testing::TestParamInfo<TreeCase> &info) {
	                         return info.param.name;
                         });

// A single file as the root: the limit the options set, to the byte.
struct LimitCase {
	const char *name;
	// The file f is appended as the operand unless "@root" is present, which puts f before the
	// options instead.
	std::vector<std::string> args;
	long long size;
	// Whether f goes into list 000. The rows come mostly in pairs one byte apart: with -c 12 the
	// maximum is 12 * 1048576 = 12582912, which fits, and 12582913 does not.
	bool fits;
};
PRINTS_AS_NAME(LimitCase)

const LimitCase limit_cases[] = {
    {"DefaultExactly", {}, 4000000000, true},
    {"DefaultOneOver", {}, 4000000001, false},
    {"OneMiBExactly", {"-c", "1"}, 1048576, true},
    {"OneMiBOneOver", {"-c", "1"}, 1048577, false},
    {"TwelveExactly", {"-c", "12"}, 12582912, true},
    {"TwelveOneOver", {"-c", "12"}, 12582913, false},
    {"TrailingGarbageIgnored", {"-c", "12abc"}, 12582913, false},
    {"TrailingGarbageExactly", {"-c", "12abc"}, 12582912, true},
    {"LeadingSpaceSkipped", {"-c", " 12"}, 12582912, true},
    {"PlusSign", {"-c", "+12"}, 12582913, false},
    {"LongOptionWithEquals", {"--chunk=12"}, 12582913, false},
    {"LongOptionPrefix", {"--ch", "12"}, 12582912, true},
    {"ShortOptionJoined", {"-c12"}, 12582913, false},
    {"LastChunkWins", {"-c", "1", "-c", "2"}, 2097152, true},
    {"Count4096IsExact", {"-c", "4096"}, 4294967296, true},
    {"Count4096OneOver", {"-c", "4096"}, 4294967297, false},
    {"LargestCount", {"-c", "8796093022207"}, 4294967297, true},
    {"EmptyFile", {"-c", "1"}, 0, true},
    {"OperandBeforeOptions", {"-c", "1", "@root"}, 1048577, false},
};

class Limit : public TreeTest, public testing::WithParamInterface<LimitCase>
{
};

TEST_P(Limit, RootFileFitsOrOpensTheSecondList)
{
	const LimitCase &c = GetParam();
	make_file("f", c.size);
	std::vector<std::string> args = c.args;
	auto root = std::find(args.begin(), args.end(), "@root");
	if (root != args.end()) {
		// The marker only asks for the operand to come first and must not reach the tool. GNU
		// getopt reorders the arguments, so -c 1 after f still applies and 1048577 bytes are one
		// too many.
		args.erase(root);
		args.insert(args.begin(), "f");
	} else {
		args.push_back("f");
	}
	Outcome r = run(args);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, size_line(c.size));
	std::vector<std::string> want = {"f\n"};
	// A file over the maximum opens a new list even when the current one is still empty, so list
	// 000 is left with no line and f stands in list 001.
	if (!c.fits)
		want = {"", "f\n"};
	EXPECT_EQ(read_lists(work), want);
}

INSTANTIATE_TEST_SUITE_P(Cli, Limit, testing::ValuesIn(limit_cases),
                         [](const testing::TestParamInfo<LimitCase> &info) {
	                         return info.param.name;
                         });

TEST_F(CliTest, SizeLineIsWholeMiBPlusOne)
{
	for (long long size : {0LL, 1048575LL, 2097151LL, 2097152LL}) {
		SCOPED_TRACE(size);
		make_file("f", size);
		EXPECT_EQ(run({"f"}).out, size_line(size));
	}
	// Literal answers, because the loop above compares the tool with size_line, and a mistake
	// shared by both would pass there.
	make_file("f", 2097152);
	EXPECT_EQ(run({"f"}).out, "3\n");
	make_file("f", 0);
	EXPECT_EQ(run({"f"}).out, "1\n");
}

// Sparse files on a tmpfs take no room, so a tree can total more than any
// 64-bit count: two files of 4 EiB pass the signed one, three of 8 EiB less a
// byte the unsigned one. The size line and the verbose total stay exact.
__extension__ typedef unsigned __int128 wide_count;

// std::to_string has no overload for a 128-bit integer. The lowest digit is taken first and each
// next one goes in front, so 42 builds "2", then "42"; the do loop runs once for zero and yields
// "0".
std::string decimal_of(wide_count n)
{
	std::string digits;
	do {
		digits.insert(digits.begin(), static_cast<char>('0' + n % 10));
		n /= 10;
	} while (n);
	return digits;
}

struct HugeCase {
	const char *name;
	// A single size can be at most 9223372036854775807, the largest 64-bit file offset, so only
	// the sum of several files can pass the 64-bit counts.
	std::vector<long long> sizes;
};
PRINTS_AS_NAME(HugeCase)

const HugeCase huge_cases[] = {
    {"PastTheSigned64BitCount", {4611686018427387904LL, 4611686018427387904LL}},
    {"PastTheUnsigned64BitCount",
     {9223372036854775807LL, 9223372036854775807LL, 9223372036854775807LL}},
};

class HugeTotal : public TreeTest, public testing::WithParamInterface<HugeCase>
{
};

TEST_P(HugeTotal, IsExactInTheSizeLineAndTheVerboseTotal)
{
	// Tries the namespace itself, as a container may deny it even to root; the test is then
	// skipped, not failed.
	if (geteuid() != 0 || system("unshare -m true 2>/dev/null") != 0)
		GTEST_SKIP()
		    << "needs root and mount namespaces to mount a tmpfs for the sparse files";
	const HugeCase &c = GetParam();
	make_dir("m");
	std::string files, truncates;
	for (size_t i = 0; i < c.sizes.size(); i++) {
		files += " m/f" + std::to_string(i);
		// Status 124 marks a file system that refuses the size. It differs from the 0 and 1 the
		// tool exits with, so the checks after the run can tell it from a failure of the tool.
		truncates += "truncate -s " + std::to_string(c.sizes[i]) + " m/f" +
		             std::to_string(i) + " || exit 124; ";
	}
	// The tmpfs lives in the namespace alone: the shell prints the size of
	// its root first, then the tool runs with -v and without.
	Invocation inv;
	inv.program = "/usr/bin/unshare";
	// BIN follows the script and so becomes its $0. Status 125 means the mount failed, which also
	// ends in a skip. The lists v and p are written outside m, so they are not part of the tree
	// being counted, and the mount goes away with its namespace, leaving nothing to unmount.
	inv.args = {"-m", "sh", "-c",
	            "mount -t tmpfs none m || exit 125; " + truncates +
	                "stat -c %s m || exit 1; \"$0\" -v -o v m && \"$0\" -o p m",
	            BIN};
	inv.cwd = work;
	Outcome r = run_tool(inv);
	if (r.status == 125)
		GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
	if (r.status == 124)
		GTEST_SKIP() << "this tmpfs does not take sparse files of these sizes: " << r.err;
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	std::vector<std::string> lines = split_lines(r.out);
	ASSERT_GE(lines.size(), 3u) << r.out;
	// The first line is stat's size of the mounted root, which the tool counts along with the
	// files. Adding in the wide type keeps the sum exact: three files of 9223372036854775807 bytes
	// would wrap a 64-bit count.
	wide_count total = std::stoull(lines[0]);
	for (long long size : c.sizes)
		total += static_cast<wide_count>(size);
	// The verbose run comes first and has to end with its total, with no size line after it; the
	// plain run then adds only its size line. That makes the total the last line but one.
	EXPECT_EQ(lines[lines.size() - 2],
	          "---- " + decimal_of(total) + " B  " + std::string(40, '-'));
	EXPECT_EQ(lines.back(), decimal_of((total >> 20) + 1));
}

INSTANTIATE_TEST_SUITE_P(Cli, HugeTotal, testing::ValuesIn(huge_cases),
                         [](const testing::TestParamInfo<HugeCase> &info) {
	                         return info.param.name;
                         });

TEST_F(CliTest, StrictOrderMakesLaterOptionsOperands)
{
	// One byte over 1 MiB, so the result shows whether -c 1 was read: as an option it would push f
	// into a second list, as an operand it leaves the default maximum and one list.
	make_file("f", 1048577);
	Invocation inv;
	inv.args = {"f", "-c", "1"};
	inv.cwd = work;
	// Makes getopt stop at the first operand, so what follows f is no longer parsed as options.
	inv.env = {"POSIXLY_CORRECT=1"};
	Outcome r = run_tool(inv);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_lists(work), std::vector<std::string>{"f\n"});
}

TEST_F(CliTest, DefaultRootIsTheWorkingDirectoryAndHoldsTheLists)
{
	make_file("a", 10);
	Outcome r = run({});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file("cpio-list"), "cpio-list.000\n");
	std::vector<std::string> lines = split_lines(read_file("cpio-list.000"));
	ASSERT_FALSE(lines.empty());
	// Checked before sorting, since the root has to be the first line and not merely present.
	EXPECT_EQ(lines[0], ".");
	// The walk meets the tool's own output: the master list and list 000 are both created before
	// it starts, so they appear as entries.
	EXPECT_EQ(sorted(lines),
	          (std::vector<std::string>{".", "./a", "./cpio-list", "./cpio-list.000"}));
}

TEST_F(CliTest, OnlyTheFirstOperandIsWalked)
{
	make_file("f", 1);
	// The second operand does not exist, so an attempt to walk it would end in status 1 and a
	// report.
	Outcome r = run({"f", "missing"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_lists(work), std::vector<std::string>{"f\n"});
}

TEST_F(CliTest, PathWithNewlineIsWrittenUnchanged)
{
	make_dir("d");
	make_file("d/a\nb", 1);
	EXPECT_EQ(run({"d"}).status, 0);
	// The name goes out raw, without quoting, so two entries take three lines here. A reader that
	// splits the list at newlines cannot recover this path.
	EXPECT_EQ(read_file("cpio-list.000"), "d\nd/a\nb\n");
}

TEST_F(CliTest, ExistingListsAreOverwrittenNotAppendedTo)
{
	std::string junk;
	// Much longer than what the run writes, so a file opened without being truncated would keep a
	// tail of stale lines after the new ones.
	for (int i = 0; i < 100; i++)
		junk += "stale/line/" + std::to_string(i) + "\n";
	write_file("cpio-list", junk);
	write_file("cpio-list.000", junk);
	write_file("cpio-list.001", junk);
	make_file("f", 1);
	EXPECT_EQ(run({"f"}).status, 0);
	EXPECT_EQ(read_file("cpio-list"), "cpio-list.000\n");
	EXPECT_EQ(read_file("cpio-list.000"), "f\n");
	// A list this run did not reach is left alone; the master list tells which count.
	EXPECT_EQ(read_file("cpio-list.001"), junk);
}

TEST_F(CliTest, ListsAreCreatedWithMode0644LessTheMask)
{
	make_file("f", 1);
	EXPECT_EQ(run({"f"}).status, 0);
	struct stat st;
	// The mask can only be read by setting it, so it is cleared and put back at once. With a mask
	// of 022 the expected mode is 0644, with 077 it is 0600.
	mode_t mask = umask(0);
	umask(mask);
	for (const char *name : {"cpio-list", "cpio-list.000"}) {
		ASSERT_EQ(stat(name, &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask) << name;
	}
}

struct TemplateCase {
	const char *name;
	// Each row must come down to the template lists and the root d, as the test checks fixed
	// names. In rows with two -o options the earlier value may be one that would be refused by
	// itself, and it must have no effect.
	std::vector<std::string> args;
};
PRINTS_AS_NAME(TemplateCase)

const TemplateCase template_cases[] = {
    {"Short", {"-o", "lists", "d"}},
    {"LongWithEquals", {"--output=lists", "d"}},
    {"LongWithNextWord", {"--output", "lists", "d"}},
    {"LongPrefix", {"--out", "lists", "d"}},
    {"ShortJoined", {"-olists", "d"}},
    {"Grouped", {"-smo", "lists", "d"}},
    {"LastWinsEvenWhenShorter", {"-o", "a-much-longer-name", "-o", "lists", "d"}},
    {"LastWinsOverATooLongOne", {"-o", std::string(300, 'x'), "-o", "lists", "d"}},
    {"OperandFirst", {"d", "-o", "lists"}},
    {"LastWinsOverOneWithANewline", {"-o", "two\nlines", "-o", "lists", "d"}},
};

class Template : public TreeTest, public testing::WithParamInterface<TemplateCase>
{
};

TEST_P(Template, NamesTheMasterListAndTheStem)
{
	make_dir("d");
	Outcome r = run(GetParam().args);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// The full directory listing also proves that no file was made under a template that a later
	// -o replaced.
	EXPECT_EQ(dir_names(work), (std::vector<std::string>{"d", "lists", "lists.000"}));
	EXPECT_EQ(read_file("lists"), "lists.000\n");
	EXPECT_EQ(read_file("lists.000"), "d\n");
}

INSTANTIATE_TEST_SUITE_P(Cli, Template, testing::ValuesIn(template_cases),
                         [](const testing::TestParamInfo<TemplateCase> &info) {
	                         return info.param.name;
                         });

struct LinkCase {
	const char *name;
	std::vector<std::string> args;
	// Resolved from d, where the link lies, so "../big" is the file beside d.
	std::string target;
	std::vector<std::string> lists;
};
PRINTS_AS_NAME(LinkCase)

const LinkCase link_cases[] = {
    {"NotFollowedByDefault", {"-c", "1", "d"}, "../big", {"d\nd/l\n"}},
    {"FollowedToAFile", {"-s", "-c", "1", "d"}, "../big", {"d\n", "d/l\n"}},
    {"FollowedToADirectory", {"-s", "-c", "1", "d"}, "../sub", {"d\nd/l\n", "d/l/big\n"}},
    {"DanglingCountsItsOwnSize", {"--symlink", "-c", "1", "d"}, "../missing", {"d\nd/l\n"}},
};

class Links : public TreeTest, public testing::WithParamInterface<LinkCase>
{
};

TEST_P(Links, AreListedAsLinksOrFollowed)
{
	const LinkCase &c = GetParam();
	// Twice the 1 MiB that -c 1 allows. A followed link therefore moves its target into list 001,
	// while an unfollowed one counts only its own few bytes and stays with d in list 000.
	make_file("big", 2097152);
	make_dir("sub");
	make_file("sub/big", 2097152);
	make_dir("d");
	ASSERT_EQ(symlink(c.target.c_str(), "d/l"), 0);
	Outcome r = run(c.args);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_lists(work), c.lists);
}

INSTANTIATE_TEST_SUITE_P(Cli, Links, testing::ValuesIn(link_cases),
                         [](const testing::TestParamInfo<LinkCase> &info) {
	                         return info.param.name;
                         });

// Refused before any file is touched: nothing may be left behind.
struct RefusalCase {
	const char *name;
	// The chunk rows meet the accepted ones at the edge: 8796093022207 MiB is 2^63 - 2^20 bytes
	// and is taken in the limit cases, while one more is exactly 2^63, past a signed 64-bit count,
	// and is refused here.
	std::vector<std::string> args;
	std::string err; // "@" stands for the program's name
	bool usage;
};
PRINTS_AS_NAME(RefusalCase)

const RefusalCase refusal_cases[] = {
    {"ChunkZero", {"-c", "0"}, "Incorrect chunk size: Invalid argument\n", false},
    {"ChunkNoDigits", {"-c", "abc"}, "Incorrect chunk size: Invalid argument\n", false},
    {"ChunkEmpty", {"-c", ""}, "Incorrect chunk size: Invalid argument\n", false},
    {"ChunkNegative", {"-c", "-5"}, "Incorrect chunk size: Invalid argument\n", false},
    {"ChunkMinusZero", {"--chunk=-0"}, "Incorrect chunk size: Invalid argument\n", false},
    {"ChunkHugeNegative",
     {"-c", "-99999999999999999999"},
     "Incorrect chunk size: Invalid argument\n",
     false},
    {"ChunkOverflowsBytes",
     {"-c", "8796093022208"},
     "Incorrect chunk size: Numerical result out of range\n",
     false},
    {"ChunkOverflowsCount",
     {"-c", "99999999999999999999"},
     "Incorrect chunk size: Numerical result out of range\n",
     false},
    {"ChunkFailsBeforeLaterOptions",
     {"-c", "0", "-d"},
     "Incorrect chunk size: Invalid argument\n",
     false},
    {"UnknownShortOption", {"-d"}, "@: invalid option -- 'd'\n", true},
    {"UnknownLongOption", {"--bogus"}, "@: unrecognized option '--bogus'\n", true},
    {"MissingChunkArgument", {"-c"}, "@: option requires an argument -- 'c'\n", true},
    {"MissingOutputArgument", {"--output"}, "@: option '--output' requires an argument\n", true},
    {"ArgumentToAFlag",
     {"--symlink=yes"},
     "@: option '--symlink' doesn't allow an argument\n",
     true},
    {"AmbiguousOrUnknownPrefix", {"--x"}, "@: unrecognized option '--x'\n", true},
    {"EmptyTemplate", {"-o", ""}, "Create output file: No such file or directory\n", false},
    {"TemplateInMissingFolder",
     {"-o", "nowhere/lists"},
     "Create output file: No such file or directory\n",
     false},
    {"TemplateOver255",
     {"-o", std::string(256, 'x')},
     "Create output file: File name too long\n",
     false},
    {"TemplateWithANewline", {"-o", "lists\n"}, "Create output file: Invalid argument\n", false},
    {"TemplateWithANewlineInside",
     {"-o", "two\nlines", "d"},
     "Create output file: Invalid argument\n",
     false},
    {"TooLongTemplateWins",
     {"-o", "ok", "-o", std::string(256, 'x')},
     "Create output file: File name too long\n",
     false},
};

class Refusal : public TreeTest, public testing::WithParamInterface<RefusalCase>
{
};

TEST_P(Refusal, ReportsAndLeavesNothing)
{
	const RefusalCase &c = GetParam();
	Outcome r = run(c.args);
	std::string err = c.err;
	// Messages from getopt begin with the program's name, known only from the build; the others
	// begin with fixed text and are compared as they stand.
	if (err[0] == '@')
		err = BIN + err.substr(1);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, err);
	EXPECT_EQ(r.out, c.usage ? usage() : "");
	EXPECT_EQ(dir_names(work), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cli, Refusal, testing::ValuesIn(refusal_cases),
                         [](const testing::TestParamInfo<RefusalCase> &info) {
	                         return info.param.name;
                         });

TEST_F(CliTest, MissingRootFailsAfterTheFirstListIsNamed)
{
	Outcome r = run({"missing"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "nftw: No such file or directory\n");
	EXPECT_EQ(r.out, "");
	// The first list is opened and named in the master list before the walk begins, so a root that
	// cannot be walked still leaves both files, the list empty.
	EXPECT_EQ(read_file("cpio-list"), "cpio-list.000\n");
	EXPECT_EQ(read_file("cpio-list.000"), "");
}

TEST_F(CliTest, FirstListInTheWayLeavesAnEmptyMasterList)
{
	// A directory cannot be opened for writing even by root, so this blocks the list whoever runs
	// the test.
	make_dir("cpio-list.000");
	make_file("f", 1);
	Outcome r = run({"f"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Create output file: Is a directory\n");
	EXPECT_EQ(r.out, "");
	// A name goes into the master list only after its list has been opened, so the master list
	// never names one that could not be created.
	EXPECT_EQ(read_file("cpio-list"), "");
}

TEST_F(CliTest, ListNameOver255FailsBeforeTheFirstList)
{
	// The template fits a file name, but with ".000" added it makes 252 + 4 = 256 bytes, one over
	// the limit of 255. The master list is therefore created and the first list is not.
	std::string templ(252, 't');
	make_file("f", 1);
	Outcome r = run({"-o", templ, "f"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Create output file: File name too long\n");
	EXPECT_EQ(read_file(templ), "");
	EXPECT_EQ(dir_names(work), (std::vector<std::string>{"f", templ}));
}

TEST_F(CliTest, ListInTheWayMidWalkKeepsWhatWasWritten)
{
	make_dir("d");
	make_file("d/x", 3000000000);
	make_file("d/y", 2000000000);
	make_dir("cpio-list.001");
	Outcome r = run({"d"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Create output file: Is a directory\n");
	EXPECT_EQ(r.out, "");
	// List 001 could not be opened, so its name is missing here, while list 000 keeps the lines
	// written before the failure.
	EXPECT_EQ(read_file("cpio-list"), "cpio-list.000\n");
	std::string first = read_file("cpio-list.000");
	// Either file may be walked first; the other one then needs the second list, as 3000000000 +
	// 2000000000 bytes pass the default maximum.
	EXPECT_TRUE(first == "d\nd/x\n" || first == "d\nd/y\n") << first;
}

// Under a file-size limit (ulimit -f), a write past it fails like one to a
// full disk: one report, status 1, and only whole lines in every list. A chain
// of single-entry directories has one walk order, so the lines are known.
struct WriteFailCase {
	const char *name;
	std::vector<std::string> args;
	// In bytes, and applied to each file by itself. At 20, list 000 holds 14 bytes and its next
	// line would end at 35, so only part of it fits and none may remain; at 14 the same line has
	// no room at all.
	long long limit;
	std::string master;
	std::string first;
	// An empty string is not the same as null: it asks for a list that exists and has no line, as
	// when list 001 is open but its name does not fit in the master list.
	const char *second; // nullptr: must not exist
};
PRINTS_AS_NAME(WriteFailCase)

// In list 000, "d\n" ends at 2, "d/aaaaaaaaa\n" at 14, "d/aaaaaaaaa/bbbbbbbb\n" at
// 35; in the master list, each name takes 14 bytes.
const WriteFailCase write_fail_cases[] = {
    {"PartWayThroughAListLine", {"d"}, 20, "cpio-list.000\n", "d\nd/aaaaaaaaa\n", nullptr},
    {"AtTheEndOfAListLine", {"d"}, 14, "cpio-list.000\n", "d\nd/aaaaaaaaa\n", nullptr},
    {"PartWayThroughAMasterListLine", {"d"}, 5, "", "", nullptr},
    // A root file over the maximum opens list 001 before any line is written.
    {"AtTheEndOfAMasterListLine", {"-c", "1", "big"}, 14, "cpio-list.000\n", "", ""},
    {"PartWayThroughTheSecondMasterListLine", {"-c", "1", "big"}, 20, "cpio-list.000\n", "", ""},
};

class WriteFail : public TreeTest, public testing::WithParamInterface<WriteFailCase>
{
};

TEST_P(WriteFail, LeavesOnlyWholeLines)
{
	const WriteFailCase &c = GetParam();
	make_dir("d");
	make_dir("d/aaaaaaaaa");
	make_dir("d/aaaaaaaaa/bbbbbbbb");
	make_file("d/aaaaaaaaa/bbbbbbbb/f", 0);
	make_file("big", 2097152);
	Invocation inv;
	inv.args = c.args;
	inv.cwd = work;
	inv.fsize_limit = c.limit;
	Outcome r = run_tool(inv);
	// A write past the limit also raises SIGXFSZ, which kills a process by default. Status 1 with
	// a report shows that the tool got the error from the write instead.
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Write output file: File too large\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(read_file("cpio-list"), c.master);
	EXPECT_EQ(read_file("cpio-list.000"), c.first);
	if (c.second) {
		EXPECT_EQ(read_file("cpio-list.001"), c.second);
	} else {
		EXPECT_FALSE(exists("cpio-list.001"));
	}
	EXPECT_FALSE(exists("cpio-list.002"));
}

INSTANTIATE_TEST_SUITE_P(Cli, WriteFail, testing::ValuesIn(write_fail_cases),
                         [](const testing::TestParamInfo<WriteFailCase> &info) {
	                         return info.param.name;
                         });

TEST_F(CliTest, UnwritableStandardOutputIsAFailure)
{
	make_file("f", 1);
	Invocation inv;
	inv.args = {"f"};
	inv.cwd = work;
	// Each write to this device fails with ENOSPC. The short size line sits in a buffer until it
	// is flushed, so the tool has to check the flush as well as the print to notice.
	inv.stdout_path = "/dev/full";
	Outcome r = run_tool(inv);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Write standard output: No space left on device\n");
	EXPECT_EQ(read_lists(work), std::vector<std::string>{"f\n"});
}

TEST_F(CliTest, StandardOutputNobodyReadsIsAFailureAfterTheLists)
{
	make_dir("d");
	for (int i = 0; i < 300; i++)
		make_file("d/" + std::to_string(i), i);
	// The first argument leaves the run plain, with just the size line to lose; the second prints
	// during the walk too. The sizes add up to 44850 bytes, so one list is enough either way.
	for (const char *verbose : {"-c1", "-v"}) {
		SCOPED_TRACE(verbose);
		Invocation inv;
		inv.args = {verbose, "d"};
		inv.cwd = work;
		inv.stdout_reader_gone = true;
		Outcome r = run_tool(inv);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "Write standard output: Broken pipe\n");
		// The directory and its 300 files: the list must be whole although the output failed.
		// SIGPIPE would by default have killed the tool before it could report anything.
		EXPECT_EQ(split_lines(read_file("cpio-list.000")).size(), 301u);
	}
}

// Started with standard descriptors closed, the tool must not let a list take
// their numbers, where the size line, the verbose lines or a report would
// land in it. Text meant for a closed output fails instead.
struct ClosedCase {
	const char *name;
	// open returns the lowest free number, so with 1 closed the next file opened would become
	// standard output unless the tool prevents it.
	std::vector<int> closed;
	std::vector<std::string> args;
	int status;
	std::string err; // only seen while standard error is open
	// False in the rows that close descriptor 1, where the line has nowhere to go and the run
	// fails instead.
	bool size_line;
};
PRINTS_AS_NAME(ClosedCase)

const std::string bad_stdout = "Write standard output: Bad file descriptor\n";

// The rows copy bad_stdout while the table is built, so it has to stay defined above: objects in
// one source file are initialised in order.
const ClosedCase closed_cases[] = {
    {"Input", {0}, {"-c", "1", "d"}, 0, "", true},
    {"Output", {1}, {"-c", "1", "d"}, 1, bad_stdout, false},
    {"OutputVerbose", {1}, {"-v", "-c", "1", "d"}, 1, bad_stdout, false},
    {"InputAndOutputVerbose", {0, 1}, {"-v", "-c", "1", "d"}, 1, bad_stdout, false},
    {"Error", {2}, {"-c", "1", "d"}, 0, "", true},
    {"ErrorAndOutputVerbose", {1, 2}, {"-v", "-c", "1", "d"}, 1, "", false},
    {"AllThreeVerbose", {0, 1, 2}, {"-v", "-c", "1", "d"}, 1, "", false},
};

class ClosedDescriptor : public TreeTest, public testing::WithParamInterface<ClosedCase>
{
};

TEST_P(ClosedDescriptor, NeverBecomesAList)
{
	const ClosedCase &c = GetParam();
	// Three files that cannot share a list, and enough entries that the
	// verbose lines pass standard output's buffer during the walk.
	make_dir("d");
	// Two of these make 1200000 bytes, over the 1048576 of -c 1, so each needs its own list and
	// the names 000 to 002 are certain in any walk order.
	for (const char *name : {"d/a", "d/b", "d/c"})
		make_file(name, 600000);
	for (int i = 0; i < 200; i++)
		make_file("d/empty" + std::to_string(i), 0);
	Invocation inv;
	inv.args = c.args;
	inv.cwd = work;
	inv.closed = c.closed;
	Outcome r = run_tool(inv);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.err, c.err);
	auto tree = scan_tree("d");
	EXPECT_EQ(r.out, c.size_line ? size_line(total_size(tree)) : "");
	// The lists must be complete and correct even in the rows that exit with 1, since only the
	// text for standard output is lost.
	expect_split(work, tree, 1048576);
	EXPECT_EQ(dir_names(work),
	          (std::vector<std::string>{"cpio-list", "cpio-list.000", "cpio-list.001",
	                                    "cpio-list.002", "d"}));
}

INSTANTIATE_TEST_SUITE_P(Cli, ClosedDescriptor, testing::ValuesIn(closed_cases),
                         [](const testing::TestParamInfo<ClosedCase> &info) {
	                         return info.param.name;
                         });

TEST_F(CliTest, ClosedStandardErrorKeepsAReportOutOfTheLists)
{
	// The missing root forces a report. With only 2 closed, the master list, opened first, would
	// take that number; with 0 and 2 closed it would take 0 and leave 2 to the next file, so both
	// lists are tried.
	for (const std::vector<int> &closed : {std::vector<int>{2}, std::vector<int>{0, 2}}) {
		SCOPED_TRACE(closed.size());
		Invocation inv;
		inv.args = {"missing"};
		inv.cwd = work;
		inv.closed = closed;
		Outcome r = run_tool(inv);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(read_file("cpio-list"), "cpio-list.000\n");
		EXPECT_EQ(read_file("cpio-list.000"), "");
	}
}

// Permissions mean nothing to root, so these run as an unprivileged user.
class Unprivileged : public TreeTest
{
      protected:
	void SetUp() override
	{
		// First, because work is used below. A skip or a fatal failure in SetUp keeps the test
		// body from running, so the bodies can rely on tool and d.
		TreeTest::SetUp();
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root to run the tool as another user";
		std::string why;
		tool = tool_for_user(nobody, why);
		if (tool.empty())
			GTEST_SKIP() << why;
		// Lets the user create the lists in the working directory. What the tests make under d is
		// still owned by root, so the permission bits for others decide what the tool can reach.
		ASSERT_EQ(chown(work.c_str(), nobody, nobody), 0);
		make_dir("d");
	}

	Outcome run_as_nobody(std::vector<std::string> args)
	{
		Invocation inv;
		inv.args = std::move(args);
		inv.cwd = work;
		inv.uid = nobody;
		inv.program = tool;
		return run_tool(inv);
	}

	static const uid_t nobody = 65534;
	// Set in SetUp; run_as_nobody starts this program instead of the harness's usual one.
	std::string tool;
};

TEST_F(Unprivileged, UnreadableDirectoryIsListedButNotEntered)
{
	make_dir("d/locked");
	make_file("d/locked/f", 3000000000);
	ASSERT_EQ(chmod("d/locked", 0), 0);
	Outcome r = run_as_nobody({"d"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file("cpio-list.000"), "d\nd/locked\n");
	// The scan runs as root and sees the file inside the locked directory, which the tool could
	// not, so its size is taken off.
	EXPECT_EQ(r.out, size_line(total_size(scan_tree("d")) - 3000000000));
}

TEST_F(Unprivileged, EntryThatCannotBeStattedCountsAsEmpty)
{
	make_dir("d/noexec");
	make_file("d/noexec/f", 3000000000);
	// Read without search permission: the names in the directory can be listed, but stat on them
	// fails.
	ASSERT_EQ(chmod("d/noexec", 0644), 0);
	Outcome r = run_as_nobody({"-c", "1", "d"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// With -c 1 a file counted at 3000000000 bytes would have opened a second list, so the single
	// list shows that it counted as nothing.
	EXPECT_EQ(read_lists(work), std::vector<std::string>{"d\nd/noexec\nd/noexec/f\n"});
	EXPECT_EQ(r.out, size_line(total_size(scan_tree("d")) - 3000000000));
}

TEST_F(CliTest, MountOptionKeepsTheWalkOnTheRootsFileSystem)
{
	if (geteuid() != 0 || system("unshare -m true 2>/dev/null") != 0)
		GTEST_SKIP()
		    << "needs root and mount namespaces to mount a file system in the tree";
	make_dir("d");
	make_dir("d/mnt");
	make_file("d/f", 1);
	for (bool stay : {true, false}) {
		SCOPED_TRACE(stay);
		Invocation inv;
		inv.program = "/usr/bin/unshare";
		// BIN becomes $0 and the arguments after it "$@", so the -m and d pushed below reach the
		// tool. The exec makes the tool's exit status that of the whole command.
		inv.args = {"-m", "sh", "-c",
		            "mount -t tmpfs none d/mnt && touch d/mnt/inside && exec \"$0\" \"$@\"",
		            BIN};
		if (stay)
			inv.args.push_back("-m");
		inv.args.push_back("d");
		inv.cwd = work;
		Outcome r = run_tool(inv);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		std::vector<std::string> want = {"d", "d/f"};
		// Without -m the mount point and the file in the tmpfs are both listed. With it even d/mnt
		// is left out, as it already belongs to the mounted file system.
		if (!stay)
			want = {"d", "d/f", "d/mnt", "d/mnt/inside"};
		EXPECT_EQ(sorted(split_lines(read_file("cpio-list.000"))), want);
	}
}

} // namespace

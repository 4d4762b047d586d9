// What -v prints, compared byte for byte with the text the lists a run wrote
// call for: an entry line per walked entry, a summary line where each list
// starts after the first, and the closing summary and total lines.
#include "harness.h"

#include <unistd.h>

namespace
{

// Neither padding function cuts: text as wide as the column or wider is returned whole, which
// moves the rest of the line to the right.
std::string pad_right(const std::string &s, size_t width)
{
	return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string pad_left(const std::string &s, size_t width)
{
	return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

const std::string dashes(40, '-');

// A size of 10000000 has eight digits and so pushes the path one column further. The newline comes
// after the padding, so short paths leave trailing spaces.
std::string entry_line(const std::string &label, int64_t size, const std::string &path)
{
	return pad_right(label, 3) + " " + pad_left(std::to_string(size), 7) + "   " +
	       pad_right(path, 40) + "\n";
}

// Where a list starts, the number already includes the new list while the bytes are those of the
// list just finished: "---- 2  7 B" means list 2 opens after 7 bytes.
std::string summary_line(size_t lists_opened, int64_t bytes)
{
	return "---- " + std::to_string(lists_opened) + "  " + std::to_string(bytes) + " B  " +
	       dashes + "\n";
}

std::string total_line(int64_t bytes)
{
	return "---- " + std::to_string(bytes) + " B  " + dashes + "\n";
}

// The listing for the lists as written; a run that failed has no closing lines.
std::string expected_listing(const std::vector<std::string> &lists,
                             const std::map<std::string, Entry> &tree, bool complete)
{
	std::string out;
	int64_t bytes = 0;
	for (size_t i = 0; i < lists.size(); i++) {
		// The handler prints the summary before the entry that caused the split, so it belongs
		// ahead of the new list's first line.
		if (i > 0) {
			out += summary_line(i + 1, bytes);
			bytes = 0;
		}
		for (const auto &path : split_lines(lists[i])) {
			const Entry &e = tree.at(path);
			// A readable directory shows its own size on its line but adds nothing to the list's
			// bytes.
			if (e.counted)
				bytes += e.size;
			out += entry_line(e.label, e.size, path);
		}
	}
	if (complete)
		out += summary_line(lists.size(), bytes) + total_line(total_size(tree));
	return out;
}

// A target that is not empty makes a symbolic link and size is then ignored. Nodes are made in
// order, so a folder must come before what it holds.
struct Node {
	std::string path;
	long long size; // -1 makes a directory
	std::string target = "";
};

void make_tree(const std::vector<Node> &nodes)
{
	for (const auto &n : nodes) {
		if (!n.target.empty())
			ASSERT_EQ(symlink(n.target.c_str(), n.path.c_str()), 0) << n.path;
		else if (n.size < 0)
			make_dir(n.path);
		else
			make_file(n.path, n.size);
	}
}

// lists is the expected number of lists, given by hand because the expected listing is built from
// the lists the run wrote. name becomes the test's name unchanged, so it must hold only letters,
// digits and underscores.
struct VerboseCase {
	const char *name;
	std::vector<Node> nodes;
	std::vector<std::string> options; // the root "d" follows
	size_t lists;
};
PRINTS_AS_NAME(VerboseCase)

const VerboseCase verbose_cases[] = {
    {"OneList", {{"d", -1}, {"d/a", 10}, {"d/b", 20}, {"d/e", -1}}, {"-v"}, 1},
    {"ThreeLists",
     {{"d", -1}, {"d/x", 3000000000}, {"d/y", 3000000000}, {"d/z", 3000000000}},
     {"-v"},
     3},
    {"ListOfDirectoriesOnly", {{"d", -1}, {"d/s", -1}, {"d/s/big", 2097152}}, {"-v", "-c", "1"}, 2},
    {"WideSizeAndLongPath",
     {{"d", -1}, {"d/" + std::string(50, 'p'), 10000000}},
     {"--verbose", "-c", "1"},
     2},
    {"LinksNotFollowed",
     {{"f", 5}, {"d", -1}, {"d/l", 0, "../f"}, {"d/m", 0, "../missing"}},
     {"-v"},
     1},
    {"LinksFollowed",
     {{"f", 5},
      {"sub", -1},
      {"sub/g", 7},
      {"d", -1},
      {"d/l", 0, "../f"},
      {"d/m", 0, "../missing"},
      {"d/k", 0, "../sub"}},
     {"-v", "-s"},
     1},
    {"GivenTwice", {{"d", -1}, {"d/a", 10}}, {"-v", "--verb"}, 1},
};

class Verbose : public TreeTest, public testing::WithParamInterface<VerboseCase>
{
};

TEST_P(Verbose, ShowsEveryEntryAndEveryFinishedList)
{
	const VerboseCase &c = GetParam();
	make_tree(c.nodes);
	std::vector<std::string> args = c.options;
	args.push_back("d");
	// The expected tree must follow links exactly when the run did, or labels and sizes would
	// differ.
	bool follow = std::find(args.begin(), args.end(), "-s") != args.end();
	Outcome r = run(args);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	std::vector<std::string> lists = read_lists(work);
	EXPECT_EQ(lists.size(), c.lists);
	// Scanning after the run is sound because the lists are written beside d, not inside it.
	EXPECT_EQ(r.out, expected_listing(lists, scan_tree("d", follow), true));

	// The lists are the same without -v.
	std::vector<std::string> plain = {"-o", "plain"};
	// Drops each spelling of the verbose option that the table uses and keeps the rest. The other
	// template leaves the first run's lists in place for the comparison.
	for (const auto &a : args)
		if (a != "-v" && a != "--verbose" && a != "--verb")
			plain.push_back(a);
	Outcome p = run(plain);
	EXPECT_EQ(p.status, 0);
	EXPECT_EQ(split_lines(p.out).size(), 1u);
	EXPECT_EQ(read_lists(work, "plain"), lists);
}

INSTANTIATE_TEST_SUITE_P(Cli, Verbose, testing::ValuesIn(verbose_cases),
                         [](const testing::TestParamInfo<VerboseCase> &info) {
	                         return info.param.name;
                         });

using VerboseText = TreeTest;

// The formats themselves, spelled out once, for a tree with one walk order.
TEST_F(VerboseText, LinesAreAlignedAsDocumented)
{
	// Each folder holds a single entry, so the walk has only one possible order and the text can
	// be written out in full.
	make_dir("d");
	make_dir("d/s");
	make_file("d/s/" + std::string(45, 'q'), 10000000);
	Outcome r = run({"-v", "-c", "1", "d"});
	EXPECT_EQ(r.status, 0);
	// Directory sizes depend on the file system, so they are measured and not spelled out.
	std::string d = std::to_string(scan_tree("d").at("d").size);
	std::string s = std::to_string(scan_tree("d").at("d/s").size);
	// The first summary shows 0 B because only directories came before the split. The file's path
	// has 49 characters, over the 40 of its column, so no padding follows it.
	EXPECT_EQ(r.out, "d   " + pad_left(d, 7) + "   d                                       \n" +
	                     "d   " + pad_left(s, 7) +
	                     "   d/s                                     \n" +
	                     "---- 2  0 B  ----------------------------------------\n" +
	                     "f   10000000   d/s/" + std::string(45, 'q') + "\n" +
	                     "---- 2  10000000 B  ----------------------------------------\n" +
	                     "---- " + std::to_string(std::stoll(d) + std::stoll(s) + 10000000) +
	                     " B  ----------------------------------------\n");
}

TEST_F(VerboseText, GivenTwicePrintsWhatOncePrints)
{
	make_dir("d");
	// Together the two files exceed the default maximum, so the comparison covers a summary
	// between lists as well as the closing lines.
	make_file("d/a", 3000000000);
	make_file("d/b", 3000000000);
	Outcome once = run({"-v", "d"});
	Outcome twice = run({"-v", "-v", "d"});
	EXPECT_EQ(once.status, 0);
	EXPECT_EQ(twice.status, 0);
	EXPECT_EQ(once.out, twice.out);
}

TEST_F(VerboseText, FailedRunKeepsItsLinesAndPrintsNoClosingLines)
{
	make_dir("d");
	make_file("d/x", 3000000000);
	make_file("d/y", 2000000000);
	// A directory in the place of the second list makes opening it fail with EISDIR. The master
	// list must then name only the first list, and neither the second file's line nor a summary
	// may be printed.
	make_dir("cpio-list.001");
	Outcome r = run({"-v", "d"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Create output file: Is a directory\n");
	std::vector<std::string> lists = read_lists(work);
	ASSERT_EQ(lists.size(), 1u);
	EXPECT_EQ(r.out, expected_listing(lists, scan_tree("d"), false));
}

TEST_F(VerboseText, FailedWriteStopsTheListingWhereTheRunStopped)
{
	make_dir("d");
	make_dir("d/aaaaaaaa");
	make_file("d/aaaaaaaa/f", 1);
	Invocation inv;
	inv.args = {"-v", "-o", "m", "d"};
	inv.cwd = work;
	// The two lines take 2 + 11 = 13 bytes, so the write for the file's path is the first to pass
	// the limit. Its entry line must be absent from the output, so an entry is shown only after it
	// was written to the list.
	inv.fsize_limit = 13; // room for "d\n" and "d/aaaaaaaa\n" in each file
	Outcome r = run_tool(inv);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Write output file: File too large\n");
	auto tree = scan_tree("d");
	EXPECT_EQ(r.out, entry_line("d", tree.at("d").size, "d") +
	                     entry_line("d", tree.at("d/aaaaaaaa").size, "d/aaaaaaaa"));
}

TEST_F(VerboseText, UnwritableStandardOutputIsAFailure)
{
	make_dir("d");
	// The 200 files and d itself make the 201 lines expected below: the lists must be complete
	// even though the listing could not be printed.
	for (int i = 0; i < 200; i++)
		make_file("d/" + std::to_string(i), i);
	Invocation inv;
	inv.args = {"-v", "d"};
	inv.cwd = work;
	inv.stdout_path = "/dev/full";
	Outcome r = run_tool(inv);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Write standard output: No space left on device\n");
	EXPECT_EQ(split_lines(read_file("cpio-list.000")).size(), 201u);
}

} // namespace

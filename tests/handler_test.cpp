// The entry handler driven directly, for the cases the walk cannot easily
// produce: every entry kind, exact sizes in a fixed order, failing writes.
#include "harness.h"
#include "run_state.h"

#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

namespace
{

// One call of display_info: size goes into st_size and kind is passed as the type flag, so a case
// can feed a kind or a size that no real walk would give.
struct Step {
	int kind;
	int64_t size;
	std::string path;
};

class HandlerTest : public TreeTest
{
      protected:
	void SetUp() override
	{
		// The base class comes first because it moves the test into a fresh folder, and "t" is a
		// relative name.
		TreeTest::SetUp();
		start("t");
	}

	// The handler keeps its state in globals, which outlive a test, so each one is set back here.
	// The template and the master list must be ready before reopen_output opens the first list and
	// records its name. Afterwards chunk is 1, the number of lists opened. Both descriptors are
	// overwritten, so call finish before calling this a second time.
	void start(const std::string &templ, int64_t max = 4000000000)
	{
		verbose = 0;
		chunk = 0;
		g_size = 0;
		f_size = 0;
		output_bytes = outlist_bytes = 0;
		MAX_CHUNK_SIZE = max;
		snprintf(output_template, sizeof output_template, "%s", templ.c_str());
		outlist = open(output_template, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(outlist, 0);
		reopen_output();
	}

	void feed(const std::vector<Step> &steps)
	{
		for (const auto &s : steps) {
			struct stat st = {};
			st.st_size = s.size;
			EXPECT_EQ(display_info(s.path.c_str(), &st, s.kind, nullptr), 0);
		}
	}

	// TearDown does not close these descriptors, so each test calls this itself.
	void finish()
	{
		close(output);
		close(outlist);
	}
};

// The expected result of feeding steps: lists holds the full text of each numbered list, g_size
// the bytes of all entries, directories included, and f_size the bytes counted in the last list
// only.
struct RuleCase {
	const char *name;
	int64_t max;
	std::vector<Step> steps;
	std::vector<std::string> lists;
	int64_t g_size;
	int64_t f_size;
};
PRINTS_AS_NAME(RuleCase)

const int UNKNOWN_KIND = 42;

// In the first case 600000 + 400000 + 48576 is exactly 1048576, which is not over the maximum, so
// one list holds all; the directory's 4096 bytes appear only in g_size, 1052672. One byte more in
// the last file moves it to a second list, and f_size starts again at 48577.
const RuleCase rule_cases[] = {
    {"exactly the maximum stays in the list",
     1048576,
     {{FTW_D, 4096, "d"}, {FTW_F, 600000, "d/a"}, {FTW_F, 400000, "d/b"}, {FTW_F, 48576, "d/c"}},
     {"d\nd/a\nd/b\nd/c\n"},
     1052672,
     1048576},
    {"one byte over opens the next list",
     1048576,
     {{FTW_D, 4096, "d"}, {FTW_F, 600000, "d/a"}, {FTW_F, 400000, "d/b"}, {FTW_F, 48577, "d/c"}},
     {"d\nd/a\nd/b\n", "d/c\n"},
     1052673,
     48577},
    {"an entry over the maximum opens a list, and so does the next counted one",
     1000,
     {{FTW_D, 10, "r"},
      {FTW_D, 10, "r/s"},
      {FTW_F, 5000, "r/s/big"},
      {FTW_D, 10, "r/t"},
      {FTW_F, 0, "r/t/empty"}},
     {"r\nr/s\n", "r/s/big\nr/t\n", "r/t/empty\n"},
     5030,
     0},
    {"a root file over the maximum leaves the first list empty",
     1000,
     {{FTW_F, 1001, "big"}},
     {"", "big\n"},
     1001,
     1001},
    {"readable directories never open a list nor count",
     10,
     {{FTW_F, 10, "a"}, {FTW_D, 4096, "b"}, {FTW_D, 4096, "b/c"}},
     {"a\nb\nb/c\n"},
     8202,
     10},
    {"every other kind counts like a file",
     100,
     {{FTW_F, 50, "f"},
      {FTW_DNR, 50, "dnr"},
      {FTW_SL, 1, "sl"},
      {FTW_SLN, 99, "sln"},
      {UNKNOWN_KIND, 1, "unknown"}},
     {"f\ndnr\n", "sl\nsln\n", "unknown\n"},
     201,
     1},
    {"an entry that could not be statted counts as empty",
     100,
     {{FTW_F, 100, "f"}, {FTW_NS, 1000000000000, "ns"}},
     {"f\nns\n"},
     100,
     100},
    {"a path with a newline is written unchanged", 100, {{FTW_F, 1, "x\ny"}}, {"x\ny\n"}, 1, 1},
};

class SizeRule : public HandlerTest, public testing::WithParamInterface<RuleCase>
{
};

TEST_P(SizeRule, SplitsAndCounts)
{
	const RuleCase &c = GetParam();
	// SetUp has already opened the first list under the default maximum; that does no harm, as the
	// limit matters only once entries are fed.
	MAX_CHUNK_SIZE = c.max;
	feed(c.steps);
	finish();
	EXPECT_EQ(read_lists(work, "t"), c.lists);
	EXPECT_EQ(static_cast<int64_t>(g_size), c.g_size);
	EXPECT_EQ(f_size, c.f_size);
	EXPECT_EQ(chunk, static_cast<int>(c.lists.size()));
}

INSTANTIATE_TEST_SUITE_P(Handler, SizeRule, testing::ValuesIn(rule_cases),
                         [](const testing::TestParamInfo<RuleCase> &info) {
	                         std::string n;
	                         // GoogleTest accepts only letters, digits and underscores in these
	                         // names, so the spaces and commas of the case names become
	                         // underscores. The cast keeps isalnum defined for negative char
	                         // values.
	                         for (const char *p = info.param.name; *p; p++)
		                         n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
	                         return n;
                         });

TEST_F(HandlerTest, MasterListNamesEveryListAsItOpens)
{
	// 3000000000 + 2000000000 is over the default 4000000000, so y opens t.001. The master list is
	// read before finish, so each name must be in the file as soon as its list opens.
	feed({{FTW_F, 3000000000, "x"}, {FTW_F, 2000000000, "y"}});
	EXPECT_EQ(read_file("t"), "t.000\nt.001\n");
	finish();
}

TEST_F(HandlerTest, ThousandthListHasFourDigits)
{
	// SetUp left chunk at 1, so 1000 more calls open t.001 to t.1000.
	while (chunk < 1001)
		reopen_output();
	finish();
	std::vector<std::string> names = split_lines(read_file("t"));
	ASSERT_EQ(names.size(), 1001u);
	EXPECT_EQ(names[999], "t.999");
	EXPECT_EQ(names[1000], "t.1000");
	EXPECT_TRUE(exists("t.1000"));
}

TEST_F(HandlerTest, ListNameLongerThan255EndsTheRunInsteadOfCutting)
{
	// Closes what SetUp opened, since start replaces both descriptors.
	finish();
	// 251 characters: list 999 still fits, list 1000 would be cut to list 100.
	std::string templ = work + "/" + repeat('n', 250 - work.size());
	ASSERT_EQ(templ.size(), 251u);
	start(templ);
	// With 251 characters, ".999" makes 255 and ".1000" makes 256. EXPECT_EXIT runs the call in a
	// child process, so the descriptors here stay open and finish is still needed.
	chunk = 1000;
	EXPECT_EXIT(reopen_output(), testing::ExitedWithCode(1),
	            "^Create output file: File name too long\n$");
	EXPECT_EQ(read_file(templ), templ + ".000\n");
	EXPECT_FALSE(exists(templ + ".100"));
	finish();
}

TEST_F(HandlerTest, FailedWriteEndsTheRun)
{
	close(output);
	// Every write to /dev/full fails with ENOSPC. The entry has size 0, so it opens no new list
	// and goes to this descriptor.
	output = open("/dev/full", O_WRONLY);
	ASSERT_GE(output, 0);
	struct stat st = {};
	EXPECT_EXIT(display_info("a", &st, FTW_F, nullptr), testing::ExitedWithCode(1),
	            "^Write output file: No space left on device\n$");
	finish();
}

TEST_F(HandlerTest, FailedCloseEndsTheRun)
{
	finish();
	// Closing descriptor -1 fails with EBADF, which stands in for a close that reports a late
	// write error.
	output = -1;
	EXPECT_EXIT(close_list(output), testing::ExitedWithCode(1),
	            "^Write output file: Bad file descriptor\n$");
}

// Kinds the walk rarely or never reports still get their own label.
TEST_F(HandlerTest, VerboseListingLabelsEveryKind)
{
	verbose = 1;
	MAX_CHUNK_SIZE = 10;
	testing::internal::CaptureStdout();
	// The sizes count as 4 + 0 + 3 = 7, and 4 more would pass 10, so dp opens list 2 and the
	// summary line shows 2 and 7. The entry of kind FTW_NS prints 0, not its 99.
	feed({{FTW_DNR, 4, "dnr"},
	      {FTW_NS, 99, "ns"},
	      {FTW_SLN, 3, "sln"},
	      {FTW_DP, 4, "dp"},
	      {UNKNOWN_KIND, 1, "unknown"}});
	fflush(stdout);
	std::string out = testing::internal::GetCapturedStdout();
	finish();
	EXPECT_EQ(out, "dnr       4   dnr                                     \n"
	               "ns        0   ns                                      \n"
	               "sln       3   sln                                     \n"
	               "---- 2  7 B  ----------------------------------------\n"
	               "dp        4   dp                                      \n"
	               "???       1   unknown                                 \n");
	EXPECT_EQ(read_lists(".", "t"),
	          (std::vector<std::string>{"dnr\nns\nsln\n", "dp\nunknown\n"}));
}

} // namespace

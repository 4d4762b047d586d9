// Tests of the companion's plan: the sizes it predicts are the sizes the
// writer makes, byte for byte, and every fault it must find is found with
// nothing written.
#include "archive/cpio_check.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

namespace
{

class PlanTest : public ArchiveTest
{
      protected:
	// A master list "set" naming one list "set.000" of these paths.
	void one_list(const std::vector<std::string> &paths)
	{
		std::string text;
		for (const auto &p : paths)
			text += p + "\n";
		write_file(at("set.000"), text);
		write_file(at("set"), "set.000\n");
	}

	// The folder holds only what the test made: nothing was written.
	void expect_nothing_written(const std::vector<std::string> &before)
	{
		EXPECT_EQ(dir_names(work), before);
	}
};

// One kind of entry, made under a name of the given length.
struct EntryKind {
	const char *name;
	void (*make)(const std::string &path);
};
PRINTS_AS_NAME(EntryKind)

void make_empty(const std::string &p)
{
	write_file(p, "");
}
void make_bytes_1(const std::string &p)
{
	write_file(p, "1");
}
void make_bytes_2(const std::string &p)
{
	write_file(p, "22");
}
void make_bytes_3(const std::string &p)
{
	write_file(p, "333");
}
void make_bytes_4(const std::string &p)
{
	write_file(p, "4444");
}
void make_bytes_5(const std::string &p)
{
	write_file(p, "55555");
}
void make_sparse(const std::string &p)
{
	make_file(p, 3 * 1024 * 1024 + 1);
}
void make_folder(const std::string &p)
{
	make_dir(p);
}
void make_link_1(const std::string &p)
{
	symlink("a", p.c_str());
}
void make_link_3(const std::string &p)
{
	symlink("abc", p.c_str());
}
void make_link_6(const std::string &p)
{
	symlink("abcdef", p.c_str());
}
void make_fifo(const std::string &p)
{
	mkfifo(p.c_str(), 0600);
}
// Two names of one file, both listed: the data goes once.
void make_hard_link(const std::string &p)
{
	write_file(p, "linked data");
	link(p.c_str(), (p + "+").c_str());
}
// One name listed, the other not: the data goes with the one.
void make_half_link(const std::string &p)
{
	write_file(p, "half");
	link(p.c_str(), (p + "+").c_str());
}

const EntryKind entry_kinds[] = {
    {"EmptyFile", make_empty},     {"OneByte", make_bytes_1},      {"TwoBytes", make_bytes_2},
    {"ThreeBytes", make_bytes_3},  {"FourBytes", make_bytes_4},    {"FiveBytes", make_bytes_5},
    {"SparseFile", make_sparse},   {"Directory", make_folder},     {"LinkToOne", make_link_1},
    {"LinkToThree", make_link_3},  {"LinkToSix", make_link_6},     {"Fifo", make_fifo},
    {"HardLinks", make_hard_link}, {"HalfLinked", make_half_link},
};

class PredictedSize : public PlanTest, public testing::WithParamInterface<EntryKind>
{
};

// For names of every length modulo four, and enough of them to cross a
// block of 512 bytes: the plan's line for the archive is the writer's line.
TEST_P(PredictedSize, IsTheWrittenSize)
{
	const EntryKind &kind = GetParam();
	make_dir(at("d"));
	std::vector<std::string> paths = {"d"};
	for (size_t len = 1; len <= 12; len++) {
		std::string path = "d/" + repeat('n', len);
		kind.make(at(path));
		paths.push_back(path);
		if (kind.make == make_hard_link)
			paths.push_back(path + "+");
	}
	one_list(paths);
	Outcome plan = archive({"--plan", "set"});
	ASSERT_EQ(plan.status, 0) << plan.err;
	std::vector<std::string> planned = split_lines(plan.out);
	ASSERT_EQ(planned.size(), 2u) << plan.out;

	Outcome wrote = archive({"set"});
	ASSERT_EQ(wrote.status, 0) << wrote.err;
	EXPECT_EQ(wrote.out, planned[0] + "\n");
	struct stat st;
	ASSERT_EQ(stat(at("set.000.cpio").c_str(), &st), 0);
	EXPECT_NE(planned[0].find(", " + std::to_string(st.st_size) + " bytes"), std::string::npos)
	    << planned[0];
	EXPECT_EQ(planned[1], "1 archive to write, " + std::to_string(st.st_size) + " bytes");
}

INSTANTIATE_TEST_SUITE_P(EveryKind, PredictedSize, testing::ValuesIn(entry_kinds),
                         [](const auto &info) { return info.param.name; });

TEST_F(PlanTest, PredictedSizeOfDevicesAndSockets)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root can make a device node";
	make_dir(at("d"));
	ASSERT_EQ(mknod(at("d/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
	ASSERT_EQ(mknod(at("d/loop").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
	one_list({"d", "d/null", "d/loop"});
	Outcome plan = archive({"--plan", "set"});
	ASSERT_EQ(plan.status, 0) << plan.err;
	Outcome wrote = archive({"set"});
	ASSERT_EQ(wrote.status, 0) << wrote.err;
	EXPECT_EQ(wrote.out, split_lines(plan.out)[0] + "\n");
}

// What the plan must refuse: status 1, the list, line and path named with
// the reason, and not one file written.
struct Refusal {
	const char *name;
	void (*make)(PlanTest &t, std::vector<std::string> &paths);
	const char *message;
	bool as_root = true; // false: root could read it anyway
};
PRINTS_AS_NAME(Refusal)

class PlanRefused : public PlanTest, public testing::WithParamInterface<Refusal>
{
};

const Refusal refusals[] = {
    {"MissingPath", [](PlanTest &, std::vector<std::string> &paths) { paths.push_back("d/gone"); },
     "set.000: line 2: d/gone: No such file or directory"},
    {"FileOf4GiB",
     [](PlanTest &, std::vector<std::string> &paths) {
	     make_file("d/huge", 4294967296LL);
	     paths.push_back("d/huge");
     },
     "set.000: line 2: d/huge: a file of 4 GiB or more, which the newc format cannot hold"},
    {"MtimeBefore1970",
     [](PlanTest &, std::vector<std::string> &paths) {
	     write_file("d/old", "x");
	     struct timespec t[2] = {{-1, 0}, {-1, 0}};
	     utimensat(AT_FDCWD, "d/old", t, 0);
	     paths.push_back("d/old");
     },
     "set.000: line 2: d/old: a modification time before 1970 or after 2106"},
    {"MtimeAfter2106",
     [](PlanTest &, std::vector<std::string> &paths) {
	     write_file("d/late", "x");
	     struct timespec t[2] = {{4294967296LL, 0}, {4294967296LL, 0}};
	     utimensat(AT_FDCWD, "d/late", t, 0);
	     paths.push_back("d/late");
     },
     "set.000: line 2: d/late: a modification time before 1970 or after 2106"},
    {"PathNamedTwice",
     [](PlanTest &, std::vector<std::string> &paths) {
	     write_file("d/a", "a");
	     write_file("d/b", "b");
	     paths.insert(paths.end(), {"d/a", "d/b", "d/a"});
     },
     "set.000: line 4: d/a: named again (first on line 2)"},
    {"UnreadableFile",
     [](PlanTest &, std::vector<std::string> &paths) {
	     write_file("d/secret", "x");
	     chmod("d/secret", 0);
	     paths.push_back("d/secret");
     },
     "set.000: line 2: d/secret: Permission denied", false},
};

TEST_P(PlanRefused, NothingWritten)
{
	const Refusal &c = GetParam();
	if (!c.as_root && geteuid() == 0)
		GTEST_SKIP() << "root reads every file";
	make_dir(at("d"));
	ASSERT_EQ(chdir(work.c_str()), 0);
	std::vector<std::string> paths = {"d"};
	c.make(*this, paths);
	one_list(paths);
	std::vector<std::string> before = dir_names(work);
	for (const char *mode : {"--plan", "--only=1", "-j1"}) {
		Outcome r = archive({mode, "set"});
		EXPECT_EQ(r.status, 1) << mode;
		EXPECT_EQ(r.out, "") << mode;
		EXPECT_NE(r.err.find("lotsplit-archive: " + std::string(c.message)),
		          std::string::npos)
		    << mode << ": " << r.err;
		EXPECT_NE(r.err.find("lotsplit-archive: nothing archived\n"), std::string::npos)
		    << r.err;
		expect_nothing_written(before);
	}
}

INSTANTIATE_TEST_SUITE_P(Plan, PlanRefused, testing::ValuesIn(refusals),
                         [](const auto &info) { return info.param.name; });

// Just below the limit of newc, the plan lets the file pass (and the
// writer stores it: see the writer's tests).
TEST_F(PlanTest, FileOfJustUnder4GiBPasses)
{
	make_dir(at("d"));
	make_file(at("d/limit"), 4294967295LL);
	one_list({"d", "d/limit"});
	Outcome r = archive({"--plan", "set"});
	EXPECT_EQ(r.status, 0) << r.err;
	// d: 112; d/limit: 120; the data padded to four; the trailer: 124.
	int64_t expected = (112 + 120 + 4294967296LL + 124 + 511) / 512 * 512;
	EXPECT_EQ(split_lines(r.out)[0],
	          "set.000.cpio: 2 entries, " + std::to_string(expected) + " bytes");
}

// Paths named twice far apart in a long list are found, and the filter's
// false alarms never make a report of their own.
TEST_F(PlanTest, PathsNamedTwiceInALongList)
{
	make_dir(at("d"));
	std::vector<std::string> paths = {"d"};
	for (int i = 0; i < 100; i++) {
		std::string sub = "d/" + std::to_string(i);
		make_dir(at(sub));
		paths.push_back(sub);
		for (int j = 0; j < 200; j++) {
			std::string f = sub + "/" + std::to_string(j);
			write_file(at(f), "");
			paths.push_back(f);
		}
	}
	one_list(paths);
	Outcome fine = archive({"--plan", "set"});
	EXPECT_EQ(fine.status, 0) << fine.err;
	EXPECT_EQ(fine.err, "");

	paths.push_back("d/0/0");
	paths.push_back("d/99/199");
	one_list(paths);
	Outcome twice = archive({"--plan", "set"});
	EXPECT_EQ(twice.status, 1);
	EXPECT_EQ(twice.err, "lotsplit-archive: set.000: line 20102: d/0/0: named again (first on "
	                     "line 3)\n"
	                     "lotsplit-archive: set.000: line 20103: d/99/199: named again (first "
	                     "on line 20101)\n"
	                     "lotsplit-archive: nothing archived\n");
}

// A path with a newline stands on two lines of the list; the plan joins
// them, says so, and counts one entry.
TEST_F(PlanTest, PathWithANewlineIsJoinedAndSaid)
{
	make_dir(at("d"));
	make_dir(at("d/two\nlines"));
	write_file(at("d/two\nlines/f"), "f");
	write_file(at("d/two"), "a file that is no part of the name");
	one_list({"d", "d/two\nlines", "d/two\nlines/f"});
	Outcome r = archive({"--plan", "set"});
	EXPECT_EQ(r.status, 1) << "d/two exists, so its line is no part of a longer name";

	ASSERT_EQ(unlink(at("d/two").c_str()), 0);
	r = archive({"--plan", "set"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err,
	          "lotsplit-archive: set.000: lines 2 to 3 name one path that holds a newline; "
	          "it is archived as one entry\n"
	          "lotsplit-archive: set.000: lines 4 to 5 name one path that holds a newline; "
	          "it is archived as one entry\n");
	EXPECT_EQ(split_lines(r.out)[0].substr(0, 24), "set.000.cpio: 3 entries,");
}

// --max-size at the exact size of the largest archive passes and writes;
// one byte less refuses the set naming the list and the excess.
TEST_F(PlanTest, MaxSizeAtTheBoundaryAndOneByteBelow)
{
	make_dir(at("data"));
	for (int i = 0; i < 8; i++)
		make_file(at("data/f" + std::to_string(i)), 700000 + i);
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	Outcome plan = archive({"--plan"});
	ASSERT_EQ(plan.status, 0);
	int64_t largest = 0;
	std::string largest_list;
	for (const auto &line : split_lines(plan.out)) {
		size_t comma = line.find(" entries, ");
		if (comma == std::string::npos)
			comma = line.find(" entry, ");
		if (comma == std::string::npos)
			continue;
		int64_t bytes = std::stoll(line.substr(line.find(", ") + 2));
		if (bytes > largest) {
			largest = bytes;
			largest_list = line.substr(0, line.find(".cpio:"));
		}
	}
	ASSERT_GT(largest, 0) << plan.out;

	std::vector<std::string> before = dir_names(work);
	Outcome below = archive({"--max-size=" + std::to_string(largest - 1)});
	EXPECT_EQ(below.status, 1);
	EXPECT_EQ(below.out, "");
	EXPECT_NE(below.err.find("lotsplit-archive: " + largest_list + ": its archive would be " +
	                         std::to_string(largest) + " bytes, 1 more than --max-size=" +
	                         std::to_string(largest - 1) + "\n"),
	          std::string::npos)
	    << below.err;
	expect_nothing_written(before);

	Outcome exact = archive({"--max-size=" + std::to_string(largest)});
	EXPECT_EQ(exact.status, 0) << exact.err;
	struct stat st;
	ASSERT_EQ(stat(at(largest_list + ".cpio").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, largest);
}

// The largest -c named is one whose lists fit and one more does not: three
// files of a million bytes fit -c 3, but not a medium of 3,000,100 bytes;
// -c 2 puts two in each list, which fits.
TEST_F(PlanTest, LargestChunkThatFits)
{
	make_dir(at("data"));
	for (int i = 0; i < 6; i++)
		make_file(at("data/f" + std::to_string(i)), 1000000);
	ASSERT_EQ(run({"-c", "3", "data"}).status, 0);
	Outcome r = archive({"--plan", "--max-size=3000100"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(
	    r.err.find("lotsplit-archive: the largest lotsplit -c that would have fitted is -c "
	               "2 (MiB of file data in each list)\n"),
	    std::string::npos)
	    << r.err;

	ASSERT_EQ(run({"-c", "2", "data"}).status, 0);
	Outcome two = archive({"--max-size=3000100"});
	EXPECT_EQ(two.status, 0) << two.err;
}

// Not even -c 1 helps when one file alone makes an archive larger than the
// medium: its data fits, its header and the archive's end do not. (A file
// larger than the medium itself is cut into pieces.)
TEST_F(PlanTest, NoChunkFitsAFileJustUnderTheMedium)
{
	make_dir(at("data"));
	make_file(at("data/big"), 4000000 - 100);
	ASSERT_EQ(run({"data"}).status, 0);
	Outcome r = archive({"--plan", "--max-size=4M"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("not even lotsplit -c 1 would have fitted"), std::string::npos)
	    << r.err;
}

// A size with a decimal point is the bytes it names, exactly: a list whose
// archive is 512 bytes fits 0.5Ki and 0.512k, not 0.511k nor 0.0000005G.
TEST_F(PlanTest, MaxSizeWithADecimalPoint)
{
	make_dir(at("data"));
	one_list({"data"});
	for (const char *fits :
	     {"--max-size=0.5Ki", "--max-size=0.512k", "--max-size=4.7G", "--max-size=1.5GiB"}) {
		Outcome r = archive({"--plan", fits, "set"});
		EXPECT_EQ(r.status, 0) << fits << "\n" << r.err;
		EXPECT_EQ(r.out,
		          "set.000.cpio: 1 entry, 512 bytes\n1 archive to write, 512 bytes\n");
	}
	Outcome k = archive({"--plan", "--max-size=0.511k", "set"});
	EXPECT_EQ(k.status, 1);
	EXPECT_NE(k.err.find("set.000: its archive would be 512 bytes, 1 more than "
	                     "--max-size=511\n"),
	          std::string::npos)
	    << k.err;
	Outcome g = archive({"--plan", "--max-size=0.0000005G", "set"});
	EXPECT_EQ(g.status, 1);
	EXPECT_NE(g.err.find("12 more than --max-size=500\n"), std::string::npos) << g.err;
}

} // namespace

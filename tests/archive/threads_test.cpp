// The companion on many threads at once, over a tree of tens of thousands
// of files: writing, verifying and extracting with -j 8 give the set and
// the tree a single thread gives. Run under ThreadSanitizer too (the tsan
// preset), where a race fails the run.
#include "archive/cpio_check.h"

namespace
{

class Threads : public ArchiveTest
{
      protected:
	// 20,000 files of 0 to 2 KiB in 100 folders, with files of several
	// names and links among them, split into some 40 lists.
	void make_many()
	{
		make_dir(at("t"));
		uint32_t x = 12345;
		for (int d = 0; d < 100; d++) {
			std::string dir = "t/d" + std::to_string(d);
			make_dir(at(dir));
			for (int f = 0; f < 200; f++) {
				x = x * 1103515245u + 12345u;
				std::string file = dir + "/f" + std::to_string(f);
				write_file(at(file),
				           std::string(x % 2048, static_cast<char>('a' + f % 26)));
			}
			ASSERT_EQ(link(at(dir + "/f0").c_str(), at(dir + "/f0.again").c_str()), 0);
			ASSERT_EQ(symlink("f1", at(dir + "/to-f1").c_str()), 0);
		}
		ASSERT_EQ(run({"-c", "1", "-o", "lists/set", "t"}).status, 0);
	}
};

TEST_F(Threads, WriteVerifyAndExtractOnEightThreads)
{
	make_dir(at("lists"));
	make_many();
	std::vector<std::string> lists = split_lines(read_file(at("lists/set")));
	ASSERT_GE(lists.size(), 20u);

	Outcome w = archive({"-j", "8", "lists/set"});
	ASSERT_EQ(w.status, 0) << w.err;
	EXPECT_EQ(split_lines(w.out).size(), lists.size());
	// The manifest is the one a single thread gathers.
	std::string manifest = read_file(at("lists/set.sha256"));
	EXPECT_EQ(split_lines(manifest).size(), lists.size());
	Outcome g = archive({"--gather", "lists/set"});
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(read_file(at("lists/set.sha256")), manifest);

	Outcome v = archive({"-j", "8", "--verify", "--compare", "lists/set"});
	EXPECT_EQ(v.status, 0) << v.err;
	Outcome x = archive({"-j", "8", "--extract", "out", "lists/set"});
	EXPECT_EQ(x.status, 0) << x.err;
	EXPECT_EQ(describe_tree(at("out/t")), describe_tree(at("t")));
}

TEST_F(Threads, CompressedOnEightThreads)
{
	NEED("zstd");
	make_dir(at("lists"));
	make_many();
	Outcome w = archive({"-j", "8", "--compress=zstd", "lists/set"});
	ASSERT_EQ(w.status, 0) << w.err;
	Outcome v = archive({"-j", "8", "--verify", "lists/set"});
	EXPECT_EQ(v.status, 0) << v.err;
	Outcome x = archive({"-j", "8", "--extract", "out", "lists/set"});
	EXPECT_EQ(x.status, 0) << x.err;
	EXPECT_EQ(describe_tree(at("out/t")), describe_tree(at("t")));
}

} // namespace

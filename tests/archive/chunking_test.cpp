// The largest -c that fits --max-size, named when a set does not fit: it must
// be exactly the largest whose split of the same walk fits, found here by
// trying every -c, even where fitting is not monotonic in -c.
#include "archive/cpio_check.h"

#include <random>

namespace
{

const int64_t MIB = 1 << 20;

class LargestChunk : public ArchiveTest
{
      protected:
	// Whether the lists of the master list fit the medium, by the plan.
	bool fits(const std::string &master, int64_t max_size)
	{
		Outcome r = archive({"--plan", "--max-size=" + std::to_string(max_size), master});
		EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
		return r.status == 0;
	}

	// The -c the companion names for a set that does not fit; 0 for "not
	// even -c 1", -1 for "any".
	int64_t named_chunk(const std::string &master, int64_t max_size)
	{
		Outcome r = archive({"--plan", "--max-size=" + std::to_string(max_size), master});
		EXPECT_EQ(r.status, 1) << r.err;
		const std::string said = "the largest lotsplit -c that would have fitted is -c ";
		size_t at = r.err.find(said);
		if (at != std::string::npos)
			return std::stoll(r.err.substr(at + said.size()));
		if (r.err.find("not even lotsplit -c 1") != std::string::npos)
			return 0;
		if (r.err.find("any lotsplit -c from -c ") != std::string::npos)
			return -1;
		ADD_FAILURE() << "no -c named: " << r.err;
		return -2;
	}

	// Lists of the walk `order` split by the size rule at n MiB, under
	// folder/set; the name of the master list.
	std::string write_split(const std::string &folder, const std::vector<std::string> &order,
	                        const std::map<std::string, Entry> &tree, int64_t n)
	{
		make_dir(at(folder));
		std::vector<std::string> lists = split_by_rule(order, tree, n * MIB);
		std::string master;
		for (size_t i = 0; i < lists.size(); i++) {
			std::string name = list_name(folder + "/set", i);
			write_file(at(name), lists[i]);
			master += name + "\n";
		}
		write_file(at(folder + "/set"), master);
		return folder + "/set";
	}
};

// A walk where -c 1 and -c 3 fit a medium of 3 MiB and -c 2 does not: the
// folder of many folders after three files lands, at -c 2, in a list that
// holds two of the files. Halving between what fits and what does not
// would name -c 1.
TEST_F(LargestChunk, IsExactWhereFittingIsNotMonotonic)
{
	make_dir(at("t"));
	make_file(at("t/f1"), 7 * MIB / 4);
	make_file(at("t/f2"), MIB);
	make_file(at("t/f3"), 3 * MIB / 4);
	make_dir(at("t/d"));
	std::vector<std::string> order = {"t", "t/f1", "t/f2", "t/f3", "t/d"};
	std::map<std::string, Entry> tree = {{"t", {0, false, "d"}},
	                                     {"t/f1", {7 * MIB / 4, true, "f"}},
	                                     {"t/f2", {MIB, true, "f"}},
	                                     {"t/f3", {3 * MIB / 4, true, "f"}},
	                                     {"t/d", {0, false, "d"}}};
	for (int i = 0; i < 6400; i++) {
		char name[16];
		snprintf(name, sizeof name, "%06d", i);
		std::string path = "t/d/" + std::string(name) + repeat('x', 90);
		make_dir(at(path));
		order.push_back(path);
		tree[path] = {0, false, "d"};
	}
	const int64_t medium = 3 * MIB;
	std::vector<bool> fit;
	for (int64_t n = 1; n <= 5; n++)
		fit.push_back(fits(write_split("c" + std::to_string(n), order, tree, n), medium));
	ASSERT_EQ(fit, (std::vector<bool>{true, false, true, false, false}));
	EXPECT_EQ(named_chunk("c5/set", medium), 3);
	EXPECT_EQ(named_chunk("c2/set", medium), 3);
}

// A file larger than the medium is cut into pieces with its archive, which
// then fits whatever else it holds, as the plan decides: the named -c is
// the largest whose plan passes, pieces counted. Sparse files of up to 4 MB
// on a medium of 2269184 bytes: the whole walk in one list plans, so every
// -c from the one that makes it does, and that is what is named for a
// split whose plan is refused, not a -c at which the files beside the large
// ones fit alone.
TEST_F(LargestChunk, AFileLargerThanTheMediumCutsItsArchive)
{
	make_dir(at("t"));
	const int64_t sizes[] = {4000000, 1500000, 1200000, 900000,  3000000,
	                         700000,  2500000, 1000000, 1100000, 2200000};
	int64_t total = 0;
	for (size_t i = 0; i < std::size(sizes); i++) {
		std::string name = "t/f" + std::to_string(i);
		ASSERT_EQ(
		    shell(work, "truncate -s " + std::to_string(sizes[i]) + " " + name).status, 0);
		total += sizes[i];
	}
	const int64_t medium = 2269184;
	const int64_t top = total / MIB + 1;
	std::vector<int64_t> refused;
	for (int64_t n = 1; n <= top; n++) {
		std::string folder = "c" + std::to_string(n);
		make_dir(at(folder));
		ASSERT_EQ(run({"-c", std::to_string(n), "-o", folder + "/set", "t"}).status, 0);
		if (!fits(folder + "/set", medium))
			refused.push_back(n);
	}
	// The lists beside the large files fit alone only at -c 2 and below;
	// larger ones hold more, and plan only where a large file cuts them.
	EXPECT_TRUE(fits("c14/set", medium));
	EXPECT_TRUE(fits("c" + std::to_string(top) + "/set", medium));
	ASSERT_FALSE(refused.empty()) << "every -c fits; nothing to name";
	for (int64_t n : refused) {
		Outcome r = archive({"--plan", "--max-size=" + std::to_string(medium),
		                     "c" + std::to_string(n) + "/set"});
		EXPECT_EQ(r.status, 1) << n;
		EXPECT_NE(r.err.find("lotsplit-archive: any lotsplit -c from -c " +
		                     std::to_string(top) +
		                     " up (the whole walk in one list) would have fitted; "
		                     "these lists were split otherwise\n"),
		          std::string::npos)
		    << n << ": " << r.err;
	}
}

// Real walks of random trees, split by lotsplit itself at every -c: the
// largest that fits is the one named. Three shards of one seed each; with
// LOTSPLIT_TEST_SEEDS=N, seeds 1 to N among them.
class RandomTree : public LargestChunk, public testing::WithParamInterface<unsigned>
{
      protected:
	void one_seed(unsigned seed);
};

const unsigned TREE_SHARDS = 3;

void RandomTree::one_seed(unsigned seed)
{
	std::mt19937 random(seed);
	make_dir(at("t"));
	int64_t total = 0;
	for (int d = 0; d < 4; d++) {
		std::string dir = "t/d" + std::to_string(d);
		make_dir(at(dir));
		for (int f = 0; f < 6; f++) {
			int64_t size =
			    std::uniform_int_distribution<int64_t>(0, 3 * MIB / 2)(random);
			std::string file = dir + "/f" + std::to_string(f);
			make_file(at(file), size);
			total += size;
			// Files of several names count once per name in lotsplit's
			// lists but store their data once in an archive.
			if (random() % 5 == 0) {
				ASSERT_EQ(link(at(file).c_str(), at(file + "+").c_str()), 0);
				total += size;
			}
		}
		// Folders that count nothing and take room in the archive.
		int folders = std::uniform_int_distribution<int>(0, 3000)(random);
		for (int k = 0; k < folders; k++)
			make_dir(at(dir + "/" + std::to_string(k) + repeat('y', 60)));
	}
	const int64_t medium = 2 * MIB + std::uniform_int_distribution<int64_t>(0, MIB)(random);
	int64_t largest = 0;
	int64_t top = total / MIB + 2;
	for (int64_t n = 1; n <= top; n++) {
		std::string folder = "c" + std::to_string(n);
		make_dir(at(folder));
		ASSERT_EQ(run({"-c", std::to_string(n), "-o", folder + "/set", "t"}).status, 0);
		if (fits(folder + "/set", medium))
			largest = n;
	}
	ASSERT_LT(largest, top) << "the whole walk fits the medium; nothing to find";
	EXPECT_EQ(named_chunk("c" + std::to_string(top) + "/set", medium), largest);
}

TEST_P(RandomTree, NamesTheLargestThatFits)
{
	for (unsigned seed : shard_seeds(GetParam(), TREE_SHARDS)) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		// Each seed in an empty work folder.
		ASSERT_EQ(shell(work, "find . -mindepth 1 -delete").status, 0);
		one_seed(seed);
		if (HasFailure())
			break;
	}
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomTree, testing::Range(1u, TREE_SHARDS + 1));

// A list that reaches the maximum exactly keeps its last entry: files of
// exactly 1 MiB go two to a list at -c 2, which fits a medium of two; at
// -c 3 they go three to a list, which does not.
TEST_F(LargestChunk, AListAtTheMaximumKeepsItsLastEntry)
{
	make_dir(at("data"));
	for (int i = 0; i < 6; i++)
		make_file(at("data/f" + std::to_string(i)), MIB);
	const int64_t medium = 2 * MIB + 512;
	ASSERT_EQ(run({"-c", "2", "data"}).status, 0);
	EXPECT_TRUE(fits("cpio-list", medium));
	ASSERT_EQ(run({"-c", "3", "data"}).status, 0);
	EXPECT_FALSE(fits("cpio-list", medium));
	EXPECT_EQ(named_chunk("cpio-list", medium), 2);
}

} // namespace

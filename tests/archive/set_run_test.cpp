// Tests of what a run of the companion holds of its set: the manifest of a
// set of thousands of lists, written from what the run knows; the lock that
// keeps two runs of one set apart, and what a killed run left; and which
// archives of an earlier run a resume keeps.
#include "archive/cpio_check.h"
#include "archive/running.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace
{

class SetRunTest : public ArchiveTest
{
      protected:
	// `count` lists below data/, written directly: each names one small
	// file (the first the root too), and the master list `set` names them.
	std::vector<std::string> many_lists(size_t count)
	{
		make_dir(at("data"));
		std::vector<std::string> lists;
		std::string master;
		for (size_t i = 0; i < count; i++) {
			std::string list = list_name("set", i);
			std::string file = "data/f" + std::to_string(i);
			write_file(at(file), std::to_string(i) + "\n");
			write_file(at(list), (i == 0 ? "data\n" : "") + file + "\n");
			master += list + "\n";
			lists.push_back(list);
		}
		write_file(at("set"), master);
		return lists;
	}

	// The manifest a set of these lists must have: each archive's own
	// checksum line, in master-list order.
	std::string manifest_of(const std::vector<std::string> &lists)
	{
		std::string text;
		for (const auto &list : lists)
			text += read_file(at(list + ".cpio.sha256"));
		return text;
	}
};

TEST_F(SetRunTest, ThousandsOfListsMakeTheManifestInMasterListOrder)
{
	std::vector<std::string> lists = many_lists(2000);
	Outcome r = archive({"-j", "4", "set"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(split_lines(r.out).size(), lists.size());
	std::string manifest = manifest_of(lists);
	EXPECT_EQ(split_lines(manifest).size(), lists.size());
	EXPECT_EQ(read_file(at("set.sha256")), manifest);
	if (have("sha256sum")) {
		Outcome sums = shell(work, "sha256sum -c --strict --quiet set.sha256");
		EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	}
	// The set's record names every list, in order, with what its index says.
	std::vector<std::string> record = split_lines(read_file(at("set.set")));
	ASSERT_EQ(record.size(), 4 + lists.size() + 1);
	for (size_t i = 0; i < lists.size(); i++) {
		const std::string &line = record[4 + i];
		EXPECT_EQ(line.substr(line.size() - lists[i].size()), lists[i]);
		std::vector<std::string> index = split_lines(read_file(at(lists[i] + ".cpio.idx")));
		ASSERT_GE(index.size(), 2u);
		// list LIST_SHA256 0 INDEX_SHA256 NAME
		EXPECT_EQ(line.substr(5, 64), index[1].substr(5, 64)) << lists[i];
		EXPECT_EQ(line.substr(5 + 64 + 3, 64), index.back().substr(7)) << lists[i];
	}

	// Some archives gone, the run again: the rest kept, those written anew,
	// the manifest whole and in order again.
	for (size_t i : {0u, 7u, 1000u, 1999u}) {
		ASSERT_EQ(unlink(at(lists[i] + ".cpio").c_str()), 0);
		ASSERT_EQ(unlink(at(lists[i] + ".cpio.sha256").c_str()), 0);
	}
	write_file(at("set.sha256"), "");
	Outcome again = archive({"-j", "3", "set"});
	ASSERT_EQ(again.status, 0) << again.err;
	size_t kept = 0;
	for (const auto &line : split_lines(again.out))
		kept += line.find(": kept from an earlier run, ") != std::string::npos;
	EXPECT_EQ(kept, lists.size() - 4);
	EXPECT_EQ(read_file(at("set.sha256")), manifest);
}

// A list that fails leaves its line out of the manifest, and only its line.
TEST_F(SetRunTest, AFailedListIsLeftOutOfTheManifest)
{
	std::vector<std::string> lists = many_lists(300);
	Outcome first = archive({"-j", "4", "set"});
	ASSERT_EQ(first.status, 0) << first.err;
	std::string manifest = read_file(at("set.sha256"));
	// One archive's final name taken by a folder: that list fails.
	ASSERT_EQ(unlink(at(lists[150] + ".cpio").c_str()), 0);
	ASSERT_EQ(unlink(at(lists[150] + ".cpio.sha256").c_str()), 0);
	make_dir(at(lists[150] + ".cpio"));
	Outcome r = archive({"-j", "4", "set"});
	EXPECT_EQ(r.status, 1);
	std::string line150 = split_lines(manifest)[150] + "\n";
	std::string want = manifest;
	want.erase(want.find(line150), line150.size());
	EXPECT_EQ(read_file(at("set.sha256")), want);
}

} // namespace

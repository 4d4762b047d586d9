// Parity media: written after the set's media (or added to a set already
// written), reported group by group by --verify, and every loss of up to M
// media of a group rebuilt byte for byte by --repair, in place or into a
// folder, and read rebuilt on the fly by --extract; more than M lost in a
// group refused by name while the other groups are repaired.
#include "archive/restore.h"

#include <sys/stat.h>

namespace
{

const std::string prog = "lotsplit-archive: ";

class ParityTest : public RestoreTest
{
      protected:
	// The tree's set, as lotsplit -c 1 cuts it, with these options.
	void make_parity_set(std::vector<std::string> args)
	{
		make_tree(at("data"), false);
		ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
		lists = split_lines(read_file(at("cpio-list")));
		Outcome r = archive(args);
		ASSERT_EQ(r.status, 0) << r.err;
		for (const auto &l : lists)
			media.push_back(l + ".cpio");
	}
	// Every file of the set's folder but the tree, with its bytes.
	std::map<std::string, std::string> files()
	{
		std::map<std::string, std::string> out;
		for (const auto &name : dir_names(work))
			if (name != "data" && name != "fixed" &&
			    name.find(".lock") == std::string::npos)
				out[name] = read_file(at(name));
		return out;
	}
	std::string parity_of(size_t number)
	{
		char digits[24];
		snprintf(digits, sizeof digits, "%03zu", number);
		return std::string("cpio-list.parity") + digits;
	}
	std::vector<std::string> media; // the data media, in order
};

TEST_F(ParityTest, SetsWithoutParityKeepTheirRecordsVersion)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({}));
	EXPECT_EQ(split_lines(read_file(at("cpio-list.set")))[0], "lotsplit-archive set 1");
	Outcome r = archive({"--parity=2"});
	ASSERT_EQ(r.status, 0) << r.err;
	// The archives are kept: the parity alone is added.
	EXPECT_NE(r.out.find("kept from an earlier run"), std::string::npos) << r.out;
	std::vector<std::string> record = split_lines(read_file(at("cpio-list.set")));
	EXPECT_EQ(record[0], "lotsplit-archive set 2");
	EXPECT_NE(std::find(record.begin(), record.end(), "parity 2 1"), record.end());
	size_t n = media.size();
	std::vector<std::string> manifest = split_lines(read_file(at("cpio-list.sha256")));
	ASSERT_EQ(manifest.size(), n + 2);
	EXPECT_EQ(manifest[n].substr(66), parity_of(n + 1));
	EXPECT_EQ(manifest[n + 1].substr(66), parity_of(n + 2));
	Outcome sums =
	    shell(work, "sha256sum -c --quiet cpio-list.sha256 && sha256sum -c --quiet " +
	                    parity_of(n + 1) + ".sha256");
	EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	// Each parity medium is as long as the group's longest medium.
	size_t longest = 0;
	for (const auto &m : media)
		longest = std::max(longest, read_file(at(m)).size());
	EXPECT_EQ(read_file(at(parity_of(n + 1))).size(), longest);

	// A rerun keeps the parity it finds whole: the same files.
	struct stat before, after;
	ASSERT_EQ(stat(at(parity_of(n + 1)).c_str(), &before), 0);
	r = archive({"--parity=2"});
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(stat(at(parity_of(n + 1)).c_str(), &after), 0);
	EXPECT_EQ(before.st_ino, after.st_ino);
	// A run without --parity keeps the parity of these very media.
	r = archive({});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(split_lines(read_file(at("cpio-list.set")))[0], "lotsplit-archive set 2");
	EXPECT_EQ(split_lines(read_file(at("cpio-list.sha256"))).size(), n + 2);
}

// What a run killed while it wrote the parity leaves: a pending file under
// its temporary name, a parity file newer than its checksum file and the
// record. A rerun clears the one and writes the other again.
TEST_F(ParityTest, ARunKilledWhileItWroteTheParityIsCompletedByARerun)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({"--parity=2"}));
	const size_t n = media.size();
	const auto whole = files();
	const std::string left = parity_of(n + 1) + ".tmp-0123456789abcdef";
	write_file(at(left), "half a parity medium");
	write_file(at(parity_of(n + 2)), std::string(whole.at(parity_of(n + 2)).size(), 'p'));
	ASSERT_EQ(unlink(at(parity_of(n + 2) + ".sha256").c_str()), 0);
	Outcome r = archive({"--parity=2"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_FALSE(exists(at(left)));
	EXPECT_TRUE(files() == whole);
	EXPECT_EQ(archive({"--verify"}).status, 0);
}

TEST_F(ParityTest, EveryLossOfUpToTwoMediaIsRebuiltByteForByte)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({"--parity=2"}));
	const size_t n = media.size();
	std::vector<std::string> all = media;
	all.push_back(parity_of(n + 1));
	all.push_back(parity_of(n + 2));
	const auto whole = files();
	const auto tree = snapshot(at("data"));
	Outcome sound = archive({"--verify"});
	ASSERT_EQ(sound.status, 0) << sound.err;
	EXPECT_EQ(split_lines(sound.out).back(), "every medium of the 1 group is sound");

	std::vector<std::vector<size_t>> losses;
	for (size_t a = 0; a < all.size(); a++) {
		losses.push_back({a});
		for (size_t b = a + 1; b < all.size(); b++)
			losses.push_back({a, b});
	}
	for (const auto &loss : losses) {
		std::string named;
		for (size_t i = 0; i < loss.size(); i++) {
			const std::string &f = all[loss[i]];
			named += " " + f;
			// One removed with its checksum file, the other's bytes flipped.
			if (i == 0) {
				unlink(at(f).c_str());
				unlink(at(f + ".sha256").c_str());
			} else {
				std::string bytes = read_file(at(f));
				bytes[bytes.size() / 2] ^= 0x20;
				write_file(at(f), bytes);
			}
		}
		SCOPED_TRACE("lost" + named);
		Outcome v = archive({"--verify"});
		EXPECT_EQ(v.status, 1);
		std::string lost = std::to_string(loss.size()) +
		                   (loss.size() == 1 ? " medium" : " media") +
		                   " lost in group 1 of 1, rebuildable from its 2 parity media";
		EXPECT_EQ(split_lines(v.out).back(), lost) << v.out;
		// The whole tree restores, the data media lost read rebuilt.
		Outcome x = archive({"--extract=restored"});
		EXPECT_EQ(x.status, 0) << x.err;
		EXPECT_TRUE(snapshot(at("restored/data")) == tree) << x.out << x.err;
		shell(work, "chmod -R u+w restored && rm -rf restored");
		Outcome r = archive({"--repair"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(split_lines(r.out).size(), loss.size()) << r.out;
		ASSERT_TRUE(files() == whole) << r.out << r.err;
	}
	Outcome v = archive({"--verify"});
	EXPECT_EQ(v.status, 0) << v.err;
}

TEST_F(ParityTest, ALostIndexAndAParityMediumFromAnotherSetAreRebuilt)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({"--parity=1"}));
	const size_t n = media.size();
	const auto whole = files();
	unlink(at(media[1] + ".idx").c_str());
	// Another set's parity medium, with its own checksum file that it passes.
	write_file(at(parity_of(n + 1)), std::string(whole.at(parity_of(n + 1)).size(), 'x'));
	shell(work, "sha256sum " + parity_of(n + 1) + " > " + parity_of(n + 1) + ".sha256");
	Outcome v = archive({"--verify"});
	EXPECT_EQ(v.status, 1);
	EXPECT_NE(v.out.find("group 1 of 1: parity medium " + std::to_string(n + 1) + " (" +
	                     parity_of(n + 1) + "): damaged"),
	          std::string::npos)
	    << v.out;
	EXPECT_NE(v.out.find("its index " + media[1] + ".idx is missing"), std::string::npos)
	    << v.out;
	Outcome r = archive({"--repair"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(files() == whole) << r.out << r.err;
}

TEST_F(ParityTest, RepairIntoAFolderLeavesTheSetAsItIs)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({"--parity=2"}));
	const auto whole = files();
	unlink(at(media[0]).c_str());
	const auto lacking = files();
	Outcome r = archive({"--repair=fixed"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "fixed/" + media[0] + ": rebuilt (medium 1)\n");
	EXPECT_TRUE(files() == lacking);
	EXPECT_EQ(read_file(at("fixed/" + media[0])), whole.at(media[0]));
	EXPECT_EQ(read_file(at("fixed/" + media[0] + ".sha256")), whole.at(media[0] + ".sha256"));
}

TEST_F(ParityTest, ARepairInAFolderThatCannotBeWrittenSuggestsAFolder)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "root writes in a folder of mode 0555";
	make_dir(at("set"));
	ASSERT_NO_FATAL_FAILURE(make_tree(at("data"), false));
	ASSERT_EQ(run({"-c", "1", "-o", "set/l", "data"}).status, 0);
	ASSERT_EQ(archive({"--parity=1", "set/l"}).status, 0);
	ASSERT_EQ(unlink(at("set/l.000.cpio").c_str()), 0);
	ASSERT_EQ(chmod(at("set").c_str(), 0555), 0);
	Outcome r = archive({"--repair", "set/l"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, prog + "set: the set's folder cannot be written; --repair=DIR writes the "
	                        "rebuilt media into DIR: Permission denied\n");
	r = archive({"--repair=fixed", "set/l"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(exists(at("fixed/l.000.cpio")));
	chmod(at("set").c_str(), 0755);
}

TEST_F(ParityTest, GroupsOfPiecesAndMoreLostThanTheParityRefusedByName)
{
	// One file cut into more pieces than one group holds.
	make_dir(at("big"));
	write_file(at("big/file"), pattern("big", 300 * 1024));
	ASSERT_EQ(run({"big"}).status, 0);
	Outcome plan = archive({"--plan", "--max-size=1024", "--parity=2"});
	ASSERT_EQ(plan.status, 0) << plan.err;
	Outcome w = archive({"--max-size=1024", "--parity=2"});
	ASSERT_EQ(w.status, 0) << w.err;
	std::vector<std::string> manifest = split_lines(read_file(at("cpio-list.sha256")));
	const size_t n = manifest.size() - 4;
	ASSERT_GT(n, 253u);
	const size_t first = (n + 1) / 2;
	EXPECT_NE(plan.out.find("parity: group 1 of 2: media 1 to " + std::to_string(first) +
	                        ", parity media " + std::to_string(n + 1) + " to " +
	                        std::to_string(n + 2) + " of 1024 bytes each\n"),
	          std::string::npos)
	    << plan.out;
	EXPECT_NE(read_file(at("cpio-list.set")).find("group 1 " + std::to_string(first) + " "),
	          std::string::npos);
	const auto whole = files();
	std::string piece = "cpio-list.000.cpio.part";
	auto name = [&](size_t k) {
		char digits[24];
		snprintf(digits, sizeof digits, "%03zu", k);
		return piece + digits;
	};
	for (size_t k : {size_t(1), size_t(2), size_t(3), first + 1})
		unlink(at(name(k)).c_str());
	Outcome v = archive({"--verify"});
	EXPECT_EQ(v.status, 1);
	EXPECT_EQ(split_lines(v.out).back(),
	          "3 media lost in group 1 of 2, more than its 2 parity media: not rebuildable; "
	          "1 medium lost in group 2 of 2, rebuildable from its 2 parity media; the "
	          "other groups can still be repaired")
	    << v.out;
	Outcome r = archive({"--repair"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, prog + "group 1 of 2: 3 media lost (" + name(1) + ", " + name(2) + ", " +
	                     name(3) + "), more than its 2 parity media: they cannot be rebuilt\n");
	EXPECT_EQ(read_file(at(name(first + 1))), whole.at(name(first + 1)));
}

TEST_F(ParityTest, VerifyOnlyAParityMediumChecksItAlone)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({"--parity=2"}));
	const size_t n = media.size();
	const std::string second = parity_of(n + 2);
	Outcome r = archive({"--verify", "--only=" + std::to_string(n + 2)});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out,
	          second + ": OK, parity medium " + std::to_string(n + 2) + " of group 1 of 1\n");
	std::string bytes = read_file(at(second));
	write_file(at(second), bytes.substr(0, bytes.size() - 1));
	r = archive({"--verify", "--only=" + std::to_string(n + 2)});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, prog + second + ": " + std::to_string(bytes.size() - 1) + " bytes, not " +
	                     std::to_string(bytes.size()) + "\n");
	r = archive({"--verify", "--only=" + std::to_string(n + 3)});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, prog + "--only=" + std::to_string(n + 3) + ": the set has " +
	                     std::to_string(n) + " media\n");
}

TEST_F(ParityTest, TwoMediaSwappedAreBothNamedAndRebuilt)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({"--parity=2"}));
	const auto whole = files();
	write_file(at(media[1]), whole.at(media[2]));
	write_file(at(media[2]), whole.at(media[1]));
	Outcome v = archive({"--verify"});
	EXPECT_EQ(v.status, 1);
	EXPECT_NE(v.out.find("medium 2 (" + media[1] + "): damaged"), std::string::npos) << v.out;
	EXPECT_NE(v.out.find("medium 3 (" + media[2] + "): damaged"), std::string::npos) << v.out;
	Outcome r = archive({"--repair"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(files() == whole);
}

struct BadCase {
	const char *name;
	std::vector<std::string> args;
	const char *said;
};
PRINTS_AS_NAME(BadCase)

class ParityUsage : public ParityTest, public testing::WithParamInterface<BadCase>
{
};

TEST_P(ParityUsage, IsRefused)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({}));
	Outcome r = archive(GetParam().args);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(split_lines(r.err).at(0), prog + GetParam().said);
}

const BadCase bad_cases[] = {
    {"NoParity", {"--parity=0"}, "--parity takes a count from 1 to 254, not '0'"},
    {"TooMany", {"--parity=255"}, "--parity takes a count from 1 to 254, not '255'"},
    {"WithVerify",
     {"--verify", "--parity=2"},
     "--parity goes with the writing of a set, --hosts, --slurm or --plan"},
    {"WithOnly",
     {"--only=1", "--parity=2"},
     "--parity goes with the writing of a set, --hosts, --slurm or --plan"},
    {"RepairWithoutParity",
     {"--repair"},
     "cpio-list.set: the set has no parity media to repair it from"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ParityUsage, testing::ValuesIn(bad_cases),
                         [](const auto &info) { return info.param.name; });

} // namespace

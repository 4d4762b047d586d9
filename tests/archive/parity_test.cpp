// Parity media: written after the set's media (or added to a set already
// written), reported group by group by --verify, and every loss of up to M
// media of a group rebuilt byte for byte by --repair, in place or into a
// folder, and read rebuilt on the fly by --extract; more than M lost in a
// group refused by name while the other groups are repaired.
#include "archive/restore.h"

#include <functional>
#include <random>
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

// A rerun keeps a parity medium only as it keeps an archive: read whole and
// its SHA-256 the record's, and none of its group's media written since.
// Else it is written again, saying why, and the set is as it was.
TEST_F(ParityTest, ARerunWritesAgainAParityMediumItCannotKeep)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({"--parity=2"}));
	const size_t n = media.size();
	const std::string first = parity_of(n + 1), second = parity_of(n + 2);
	// Every file of the set made long ago, its lists before it.
	std::string old;
	for (const auto &f : files())
		old += " '" + f.first + "'";
	std::string lists_old = " cpio-list";
	for (const auto &l : lists)
		lists_old += " '" + l + "'";
	ASSERT_EQ(shell(work, "touch -d @1000000000" + old + " && touch -d @999999990" + lists_old)
	              .status,
	          0);
	const auto whole = files();
	struct Case {
		const char *name;
		std::function<void()> damage;
		std::vector<std::string> said; // on stderr, one line each
	};
	const std::vector<Case> cases = {
	    {"a byte of a parity medium flipped",
	     [&] { flip_byte(at(first), 10); },
	     {first + ": written again: it does not match the set's record"}},
	    {"a parity medium cut short",
	     [&] { write_file(at(second), whole.at(second).substr(1)); },
	     {second + ": written again: it does not match the set's record"}},
	    {"its indexes' parity damaged",
	     [&] { flip_byte(at(second + ".idx"), 0); },
	     {second + ": written again: its indexes' parity (" + second +
	      ".idx) does not match the set's record"}},
	    {"its checksum file another's",
	     [&] { write_file(at(first + ".sha256"), std::string(64, '0') + "  " + first + "\n"); },
	     {first + ": written again: its checksum file is not the set's record's"}},
	    {"its indexes' parity lost",
	     [&] { unlink(at(first + ".idx").c_str()); },
	     {first + ": written again: its indexes' parity (" + first + ".idx) is missing"}},
	    {"a parity medium lost", [&] { unlink(at(first).c_str()); }, {}},
	    {"a medium of the group written again",
	     [&] { unlink(at(media[1]).c_str()); },
	     {first + ": written again: medium 2 of its group (" + media[1] + ") was written since",
	      second + ": written again: medium 2 of its group (" + media[1] +
	          ") was written since"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct stat before;
		ASSERT_EQ(stat(at(second).c_str(), &before), 0);
		ASSERT_NO_FATAL_FAILURE(c.damage());
		Outcome r = archive({"--parity=2"});
		EXPECT_EQ(r.status, 0) << r.err;
		std::string said;
		for (const auto &line : c.said)
			said += prog + line + "\n";
		EXPECT_EQ(r.err, said);
		EXPECT_TRUE(files() == whole) << r.out << r.err;
		EXPECT_EQ(archive({"--verify"}).status, 0);
		// The group's parity is coded whole: each of its files written anew.
		struct stat after;
		ASSERT_EQ(stat(at(second).c_str(), &after), 0);
		EXPECT_NE(before.st_ino, after.st_ino);
		ASSERT_EQ(shell(work, "touch -d @1000000000" + old).status, 0);
	}
}

// --only=N --parity=M records M for the set; --gather writes the parity
// once every archive is there (a run of the whole set would too): the same
// bytes as one run of the whole set.
TEST_F(ParityTest, OnlyRunsRecordTheParityThatGatherWrites)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({"--parity=2"}));
	const auto whole = files();
	for (const auto &f : whole) {
		if (std::find(lists.begin(), lists.end(), f.first) == lists.end() &&
		    f.first != "cpio-list") {
			ASSERT_EQ(unlink(at(f.first).c_str()), 0) << f.first;
		}
	}
	const size_t n = media.size();
	ASSERT_GE(n, 2u);
	for (size_t i = 1; i < n; i++) {
		Outcome r = archive({"--only=" + std::to_string(i), "--parity=2"});
		ASSERT_EQ(r.status, 0) << r.err;
	}
	EXPECT_EQ(read_file(at("cpio-list.parity")), "parity 2\n");
	Outcome other = archive({"--only=" + std::to_string(n), "--parity=3"});
	EXPECT_EQ(other.status, 1);
	EXPECT_EQ(other.err, prog +
	                         "--parity=3: cpio-list.parity records --parity=2 for this set "
	                         "already\n" +
	                         prog + "nothing archived\n");
	EXPECT_FALSE(exists(at(media[n - 1])));
	// Not every archive there: the manifest of those that are, no parity.
	Outcome early = archive({"--gather"});
	EXPECT_EQ(early.status, 1);
	EXPECT_EQ(split_lines(early.err).back(),
	          prog + "no parity written yet: --parity=2 is written once every archive of "
	                 "the set is there");
	EXPECT_FALSE(exists(at(parity_of(n + 1))));
	// The last job, without --parity: the note is the set's.
	ASSERT_EQ(archive({"--only=" + std::to_string(n)}).status, 0);
	Outcome gather = archive({"--gather"});
	EXPECT_EQ(gather.status, 0) << gather.err;
	EXPECT_FALSE(exists(at("cpio-list.parity")));
	EXPECT_TRUE(files() == whole);
	EXPECT_EQ(archive({"--verify"}).status, 0);
	// A note that is not one is named, and asks for nothing.
	write_file(at("cpio-list.parity"), "parity two\n");
	Outcome bad = archive({"--gather"});
	EXPECT_EQ(bad.status, 0);
	EXPECT_EQ(bad.err, prog + "cpio-list.parity: not a note of the parity a set is to have "
	                          "(one line \"parity M\")\n");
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

// --stage lays each parity medium out in a folder of its own after the data
// media's, with all a lost medium is rebuilt from; its README says so, and
// --plan and --max-size count it as any medium.
TEST_F(ParityTest, StagedParityMediaAreMediaOfTheirOwn)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({"--parity=2"}));
	const size_t n = media.size(), count = n + 2;
	auto folder = [](size_t k) {
		char digits[24];
		snprintf(digits, sizeof digits, "%03zu", k);
		return std::string(digits);
	};
	auto within = [&](const std::string &dir, std::vector<std::string> args) {
		Invocation inv;
		inv.program = ARCHIVE_BIN;
		inv.args = std::move(args);
		inv.cwd = at(dir);
		return run_tool(inv);
	};
	Outcome plan = archive({"--stage=media", "--plan", "--parity=2"});
	ASSERT_EQ(plan.status, 0) << plan.err;
	Outcome r = archive({"--stage=media"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("media/" + folder(n + 1) + ": medium " + std::to_string(n + 1) +
	                     " of " + std::to_string(count) + ", " + parity_of(n + 1) +
	                     " (6 linked)\n"),
	          std::string::npos)
	    << r.out;
	EXPECT_EQ(dir_names(at("media")).size(), count);
	const std::vector<std::string> held = {"README",
	                                       "cpio-list",
	                                       parity_of(n + 2),
	                                       parity_of(n + 2) + ".idx",
	                                       parity_of(n + 2) + ".sha256",
	                                       "cpio-list.set",
	                                       "cpio-list.sha256"};
	EXPECT_EQ(dir_names(at("media/" + folder(n + 2))), held);
	const std::string any = "any 2 of these " + std::to_string(n) + "+2 discs may be lost";
	for (size_t k : {size_t(1), n + 2}) {
		const std::string readme = read_file(at("media/" + folder(k) + "/README"));
		EXPECT_NE(readme.find(any), std::string::npos) << readme;
		EXPECT_NE(readme.find("Medium " + std::to_string(k) + " of " +
		                      std::to_string(count) + " of a set"),
		          std::string::npos)
		    << readme;
	}
	// The plan's figure is the most any folder holds beside its medium.
	int64_t most = 0;
	for (size_t k = 1; k <= count; k++) {
		const std::string dir = "media/" + folder(k);
		const std::string file = k <= n ? media[k - 1] : parity_of(k);
		int64_t extras = 0;
		for (const auto &name : dir_names(at(dir)))
			if (name != file)
				extras +=
				    static_cast<int64_t>(read_file(at(dir + "/" + name)).size());
		most = std::max(most, extras);
	}
	EXPECT_NE(plan.out.find("--stage adds at most " + std::to_string(most) + " bytes"),
	          std::string::npos)
	    << plan.out;
	// Each staged parity medium checks alone, in its folder.
	Outcome alone =
	    within("media/" + folder(n + 1), {"--verify", "--only=" + std::to_string(n + 1)});
	EXPECT_EQ(alone.status, 0) << alone.err;
	// Two folders lost, a data medium's and a parity medium's: the others
	// copied into one folder rebuild them.
	std::string copy = "mkdir joined";
	for (size_t k = 1; k <= count; k++)
		if (k != 2 && k != n + 1)
			copy += " && cp -n media/" + folder(k) + "/* joined/";
	ASSERT_EQ(shell(work, copy).status, 0);
	Outcome v = within("joined", {"--verify"});
	EXPECT_EQ(v.status, 1);
	EXPECT_EQ(split_lines(v.out).back(),
	          "2 media lost in group 1 of 1, rebuildable from its 2 parity media")
	    << v.out;
	Outcome fix = within("joined", {"--repair"});
	EXPECT_EQ(fix.status, 0) << fix.err;
	for (const std::string &f : {media[1], parity_of(n + 1), parity_of(n + 1) + ".idx"})
		EXPECT_EQ(read_file(at("joined/" + f)), read_file(at(f))) << f;
	// --only stages a parity medium alone; --max-size counts it.
	r = archive({"--stage=one", "--only=" + std::to_string(n + 2)});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(dir_names(at("one")), std::vector<std::string>{folder(n + 2)});
	const int64_t size = static_cast<int64_t>(read_file(at(parity_of(n + 1))).size());
	r = archive({"--stage=small", "--max-size=" + std::to_string(size)});
	EXPECT_EQ(r.status, 1);
	for (size_t k : {n + 1, n + 2})
		EXPECT_NE(r.err.find(prog + "small/" + folder(k) + ": medium " + std::to_string(k) +
		                     " would hold "),
		          std::string::npos)
		    << r.err;
}

// --extract --select reads only the groups of the archives that hold what
// is selected: a lost piece there is read rebuilt, one in another group is
// not even looked at.
TEST_F(ParityTest, ASelectionReadsOnlyTheGroupsThatHoldIt)
{
	// Two archives of as many pieces, one group each.
	make_dir(at("data"));
	write_file(at("data/a"), pattern("a", 600000));
	write_file(at("data/b"), pattern("b", 600000));
	write_file(at("data/c"), "c\n");
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	Outcome w = archive({"--max-size=4096", "--parity=2"});
	ASSERT_EQ(w.status, 0) << w.err;
	const std::string record = read_file(at("cpio-list.set"));
	ASSERT_NE(record.find("\ngroup 1 147 4096 "), std::string::npos) << record;
	ASSERT_NE(record.find("\ngroup 148 147 4096 "), std::string::npos) << record;
	const std::string first = "cpio-list.000.cpio.part005",
	                  second = "cpio-list.001.cpio.part007";
	ASSERT_EQ(split_lines(read_file(at("cpio-list.000"))).back(), "data/c");
	ASSERT_EQ(unlink(at(first).c_str()), 0);
	ASSERT_EQ(unlink(at(second).c_str()), 0);
	Outcome x = archive({"--extract=out", "--select=data/c"});
	EXPECT_EQ(x.status, 0) << x.err;
	EXPECT_EQ(x.out, first + ": missing, read rebuilt from group 1 of 2\n"
	                         "cpio-list.000.cpio: 2 entries extracted\n");
	EXPECT_EQ(read_file(at("out/data/c")), "c\n");
	// The whole tree reads both groups.
	Outcome all = archive({"--extract=whole"});
	EXPECT_EQ(all.status, 0) << all.err;
	EXPECT_NE(all.out.find(second + ": missing, read rebuilt from group 2 of 2\n"),
	          std::string::npos)
	    << all.out;
	EXPECT_EQ(read_file(at("whole/data/a")), pattern("a", 600000));
	EXPECT_EQ(read_file(at("whole/data/b")), pattern("b", 600000));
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

// Media of many stripes, of lengths that end inside one, coded and rebuilt
// on one thread, whose window of stripes the rows go round several times,
// and on several: the same parity, and every medium back byte for byte,
// damage deep in a medium found and rebuilt too.
TEST_F(ParityTest, MediaOfManyStripesAreTheSameOnAnyCountOfThreads)
{
	ASSERT_EQ(mkdir(at("big").c_str(), 0755), 0);
	std::mt19937 random(7);
	for (size_t mib : {6, 3, 9}) {
		std::string bytes((mib << 20) + 12345 * mib, '\0');
		for (char &c : bytes)
			c = static_cast<char>(random());
		write_file(at("big/f" + std::to_string(mib)), bytes);
	}
	ASSERT_EQ(run({"-c", "1", "big"}).status, 0);
	for (const auto &l : split_lines(read_file(at("cpio-list"))))
		media.push_back(l + ".cpio");
	ASSERT_GE(media.size(), 4u);
	Outcome w = archive({"--parity=2", "-j", "1"});
	ASSERT_EQ(w.status, 0) << w.err;
	const auto whole = files();
	const size_t n = media.size();
	shell(work, "rm " + parity_of(n + 1) + "* " + parity_of(n + 2) + "*");
	w = archive({"--parity=2", "-j", "3"});
	ASSERT_EQ(w.status, 0) << w.err;
	ASSERT_TRUE(files() == whole);
	// The damage in the longest medium, past the window of one thread.
	size_t deep = 0;
	for (size_t i = 0; i < n; i++)
		if (whole.at(media[i]).size() > whole.at(media[deep]).size())
			deep = i;
	ASSERT_GT(whole.at(media[deep]).size(), size_t(7) << 20);
	ASSERT_NE(deep, 1u);
	for (const char *jobs : {"1", "3"}) {
		SCOPED_TRACE(std::string("-j ") + jobs);
		unlink(at(media[1]).c_str());
		std::string bytes = whole.at(media[deep]);
		bytes[(7 << 20) + 3] ^= 0x01;
		write_file(at(media[deep]), bytes);
		unlink(at(parity_of(n + 2)).c_str());
		Outcome r = archive({"--repair", "-j", jobs});
		EXPECT_EQ(r.status, 1) << r.out;
		EXPECT_NE(r.err.find("group 1 of 1: 3 media lost (" + media[1] + ", " +
		                     media[deep] + ", " + parity_of(n + 2) + ")"),
		          std::string::npos)
		    << r.err;
		write_file(at(parity_of(n + 2)), whole.at(parity_of(n + 2)));
		r = archive({"--repair", "-j", jobs});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, media[1] + ": rebuilt (medium 2)\n" + media[deep] +
		                     ": rebuilt (medium " + std::to_string(deep + 1) + ")\n");
		EXPECT_TRUE(files() == whole);
	}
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
     "--parity goes with the writing of a set, --only, --gather, --hosts, --slurm or --plan"},
    {"WithStage",
     {"--stage=media", "--parity=2"},
     "--parity goes with the writing of a set, --only, --gather, --hosts, --slurm or --plan"},
    {"RepairWithoutParity",
     {"--repair"},
     "cpio-list.set: the set has no parity media to repair it from"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ParityUsage, testing::ValuesIn(bad_cases),
                         [](const auto &info) { return info.param.name; });

} // namespace

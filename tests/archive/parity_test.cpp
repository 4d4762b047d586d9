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
	// Two lists of a file of 600,000 bytes each, cut into many pieces by a
	// small --max-size.
	void make_two_lists()
	{
		make_dir(at("data"));
		write_file(at("data/a"), pattern("a", 600000));
		write_file(at("data/b"), pattern("b", 600000));
		write_file(at("data/c"), "c\n");
		ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
		lists = split_lines(read_file(at("cpio-list")));
		ASSERT_EQ(lists.size(), 2u);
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
	// Not every archive there: the manifest of those that are, no parity
	// of the one group, which waits for the last list.
	Outcome early = archive({"--gather"});
	EXPECT_EQ(early.status, 1);
	EXPECT_EQ(split_lines(early.err).back(),
	          prog + "no parity written yet for group 1 of 1 (media 1 to " + std::to_string(n) +
	              "): it waits for " + lists[n - 1]);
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
	                          "(a line \"parity M\", and at most one more, \"max-size "
	                          "SIZE\")\n");
}

// For plain archives the plan counts every medium the set will have, so
// --gather writes the parity of each group whose archives are all there,
// the bytes a run of the whole set writes, and names each group that waits
// with its lists; a later --gather keeps what it wrote and writes the rest.
TEST_F(ParityTest, GatherWritesTheParityOfEachGroupWhoseArchivesAreThere)
{
	ASSERT_NO_FATAL_FAILURE(make_two_lists());
	Outcome w = archive({"--max-size=4096", "--parity=2"});
	ASSERT_EQ(w.status, 0) << w.err;
	const auto whole = files();
	// Two groups: the first list's 147 pieces, then the second's.
	const std::string record = whole.at("cpio-list.set");
	ASSERT_NE(record.find("\ngroup 1 147 4096 "), std::string::npos) << record;
	ASSERT_NE(record.find("\ngroup 148 147 4096 "), std::string::npos) << record;
	const size_t n = 294;
	const std::vector<std::string> manifest = split_lines(whole.at("cpio-list.sha256"));
	ASSERT_EQ(manifest.size(), n + 4);
	for (const auto &f : whole) {
		if (std::find(lists.begin(), lists.end(), f.first) == lists.end() &&
		    f.first != "cpio-list") {
			ASSERT_EQ(unlink(at(f.first).c_str()), 0) << f.first;
		}
	}

	// The first group's list alone: the note holds its --max-size.
	Outcome one = archive({"--only=1", "--max-size=4096", "--parity=2"});
	ASSERT_EQ(one.status, 0) << one.err;
	EXPECT_EQ(read_file(at("cpio-list.parity")), "parity 2\nmax-size 4096\n");
	const std::string waits = prog + lists[1] + ": no complete archive yet\n" + prog +
	                          "no parity written yet for group 2 of 2 (media 148 to 294): "
	                          "it waits for " +
	                          lists[1] + "\n";
	Outcome early = archive({"--gather"});
	EXPECT_EQ(early.status, 1);
	EXPECT_EQ(early.err, waits);
	EXPECT_EQ(early.out, "");
	for (size_t p = n + 1; p <= n + 2; p++)
		for (const char *suffix : {"", ".sha256", ".idx"}) {
			SCOPED_TRACE(parity_of(p) + suffix);
			EXPECT_TRUE(read_file(at(parity_of(p) + suffix)) ==
			            whole.at(parity_of(p) + suffix));
		}
	for (size_t p = n + 3; p <= n + 4; p++)
		EXPECT_FALSE(exists(at(parity_of(p))));
	// The manifest names the first group's media and their parity.
	std::vector<std::string> named(manifest.begin(), manifest.begin() + 147);
	named.push_back(manifest[n]);
	named.push_back(manifest[n + 1]);
	EXPECT_EQ(split_lines(read_file(at("cpio-list.sha256"))), named);
	Outcome sums = shell(work, "sha256sum -c --quiet cpio-list.sha256");
	EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	// --verify names the list not there, and the group that waits.
	Outcome v = archive({"--verify"});
	EXPECT_EQ(v.status, 1);
	EXPECT_EQ(split_lines(v.err).back(),
	          prog + "cpio-list.set: group 2 of 2 has no parity yet: --gather writes it once "
	                 "its archives are all there");
	struct stat made, now;
	ASSERT_EQ(stat(at(parity_of(n + 1)).c_str(), &made), 0);
	// Gathered again before the rest: the group's parity is kept.
	Outcome again = archive({"--gather"});
	EXPECT_EQ(again.status, 1);
	EXPECT_EQ(again.err, waits);
	ASSERT_EQ(stat(at(parity_of(n + 1)).c_str(), &now), 0);
	EXPECT_EQ(now.st_ino, made.st_ino);

	// The rest, and --gather again: the whole set as one run writes it,
	// the first group's parity still the one written first.
	Outcome two = archive({"--only=2", "--max-size=4096"});
	ASSERT_EQ(two.status, 0) << two.err;
	Outcome last = archive({"--gather"});
	EXPECT_EQ(last.status, 0) << last.err;
	EXPECT_EQ(last.err, "");
	ASSERT_EQ(stat(at(parity_of(n + 1)).c_str(), &now), 0);
	EXPECT_EQ(now.st_ino, made.st_ino);
	EXPECT_FALSE(exists(at("cpio-list.parity")));
	EXPECT_TRUE(files() == whole);
	EXPECT_EQ(archive({"--verify"}).status, 0);
}

// Where the set's media are not known before every archive is there,
// --gather writes no parity, and says why.
struct WaitCase {
	const char *name;
	std::vector<std::string> only;   // the first list's run
	const char *gone;                // a file of the second list taken away
	std::vector<std::string> gather; // after --gather
	const char *why;                 // the last line, after its first words
};
PRINTS_AS_NAME(WaitCase)

class GatherWaits : public ParityTest, public testing::WithParamInterface<WaitCase>
{
};

TEST_P(GatherWaits, ForEveryArchive)
{
	const WaitCase &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(make_two_lists());
	std::vector<std::string> only = {"--only=1"};
	only.insert(only.end(), c.only.begin(), c.only.end());
	Outcome one = archive(only);
	ASSERT_EQ(one.status, 0) << one.err;
	if (*c.gone) {
		ASSERT_EQ(unlink(at(c.gone).c_str()), 0);
	}
	std::vector<std::string> gather = {"--gather"};
	gather.insert(gather.end(), c.gather.begin(), c.gather.end());
	Outcome r = archive(gather);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(split_lines(r.err).back(),
	          prog +
	              "no parity written yet: --parity=2 is written once every archive of the "
	              "set is there (" +
	              c.why + ")");
	if (*c.gone) {
		EXPECT_NE(r.err.find(c.gone), std::string::npos) << r.err;
	}
	for (const auto &name : dir_names(work))
		EXPECT_EQ(name.find(".parity0"), std::string::npos) << name;
	EXPECT_EQ(split_lines(read_file(at("cpio-list.set")))[0], "lotsplit-archive set 1");
}

const WaitCase wait_cases[] = {
    {"Compressed",
     {"--max-size=4096", "--compress=zstd", "--parity=2"},
     "",
     {"--compress=zstd"},
     "the groups of compressed archives are fixed after the last archive"},
    {"AListThatCannotBePlanned",
     {"--max-size=4096", "--parity=2"},
     "data/a",
     {},
     "the lists not archived yet cannot be planned"},
    // The --only run without --parity: no note holds its --max-size.
    {"CutAtASizeNotRecorded",
     {"--max-size=4096"},
     "",
     {"--parity=2"},
     "the archives there were written with a --max-size the note does not record"},
};
INSTANTIATE_TEST_SUITE_P(Cases, GatherWaits, testing::ValuesIn(wait_cases),
                         [](const auto &info) { return info.param.name; });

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
	ASSERT_NO_FATAL_FAILURE(make_two_lists());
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

// A medium travels with its checksum file: one lost, or saying another
// digest, is written again from the manifest, the medium itself sound.
TEST_F(ParityTest, ChecksumFilesAreWrittenAgainFromTheManifest)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({"--parity=1"}));
	const auto whole = files();
	const std::string parity = parity_of(media.size() + 1);
	ASSERT_EQ(unlink(at(media[0] + ".sha256").c_str()), 0);
	write_file(at(parity + ".sha256"), std::string(64, '0') + "  " + parity + "\n");
	Outcome r = archive({"--repair"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, media[0] + ".sha256: written again from the manifest\n" + parity +
	                     ".sha256: written again from the manifest\n");
	EXPECT_TRUE(files() == whole);
	r = archive({"--repair"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "every medium of the set is sound: nothing to repair\n");
}

// A set's record rewritten as whoever makes a medium could, its own
// checksum line made again: each disagreement with the media is named by
// --verify and by --repair, and nothing is rebuilt from it.
struct RecordEdit {
	const char *name;
	const char *sed; // applied to the record's lines
	const char *said;
};
PRINTS_AS_NAME(RecordEdit)

class RecordDisagrees : public ParityTest, public testing::WithParamInterface<RecordEdit>
{
};

TEST_P(RecordDisagrees, IsNamedAndNothingIsRebuilt)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({"--parity=2"}));
	// A medium lost, so that a repair would have something to rebuild.
	ASSERT_EQ(unlink(at(media[0]).c_str()), 0);
	Outcome e = shell(work, std::string("sed -i '") + GetParam().sed +
	                            "' cpio-list.set && head -n -1 cpio-list.set > record && "
	                            "printf 'sha256 %s\\n' \"$(sha256sum < record | cut -c1-64)\" "
	                            ">> record && mv record cpio-list.set");
	ASSERT_EQ(e.status, 0) << e.err;
	const auto before = files();
	for (const char *mode : {"--verify", "--repair"}) {
		SCOPED_TRACE(mode);
		Outcome r = archive({mode});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find(GetParam().said), std::string::npos) << r.err;
		EXPECT_TRUE(files() == before) << r.out;
	}
}

const RecordEdit record_edits[] = {
    {"GroupLength", "s/^\\(group 1 [0-9]*\\) \\([0-9]*\\)/\\1 1\\2/",
     "lotsplit-archive: cpio-list.set: its parity lines do not describe whole groups; the "
     "set's record cannot be read\n"},
    {"ParityMediaSwapped",
     "s/^\\(pmedium [0-9]* 1\\) 0 /\\1 x /; s/^\\(pmedium [0-9]* 1\\) 1 /\\1 0 /; "
     "s/^\\(pmedium [0-9]* 1\\) x /\\1 1 /",
     "lotsplit-archive: cpio-list.set: its parity lines do not describe whole groups; the "
     "set's record cannot be read\n"},
    {"FewerParityMedia", "s/^parity 2 /parity 1 /",
     "lotsplit-archive: cpio-list.set: its parity lines do not describe whole groups; the "
     "set's record cannot be read\n"},
    {"ParityDigest",
     "s/^\\(pmedium [0-9]* 1 0\\) [0-9a-f]\\{64\\}/\\1 "
     "0000000000000000000000000000000000000000000000000000000000000000/",
     ": the manifest and the set's record give it different SHA-256s\n"},
};
INSTANTIATE_TEST_SUITE_P(Cases, RecordDisagrees, testing::ValuesIn(record_edits),
                         [](const auto &info) { return info.param.name; });

// --extract of a pax set, whose files of several names are one file across
// archives by their indexes: a data medium's index lost, damaged in place,
// or lost with its archive is rebuilt in memory from the other indexes and
// their parity, and the tree restores whole; two lost, more than the parity
// media rebuild, are restored as far as they can be, as without parity.
TEST_F(ParityTest, ALostIndexIsRebuiltInMemoryForExtract)
{
	ASSERT_NO_FATAL_FAILURE(make_parity_set({"--format=pax", "--parity=1"}));
	const auto tree = snapshot(at("data"));
	const auto whole = files();
	// The archives of the first of three names of one file, and of another.
	std::string linked, other;
	for (const auto &l : lists) {
		const std::string names = read_file(at(l));
		if (names.find("data/hard/one\n") != std::string::npos)
			linked = l + ".tar";
		else if (other.empty() && names.find("data/plain\n") != std::string::npos)
			other = l + ".tar";
	}
	ASSERT_FALSE(linked.empty());
	ASSERT_FALSE(other.empty());
	auto lose = [&](const std::string &f) { ASSERT_EQ(unlink(at(f).c_str()), 0) << f; };
	struct Case {
		const char *name;
		std::function<void()> damage;
		std::vector<std::string> said; // lines of the output
		bool restored;                 // the tree whole, status 0
	} cases[] = {
	    {"index alone",
	     [&] { lose(linked + ".idx"); },
	     {linked + ".idx: missing, rebuilt in memory from group 1 of 1"},
	     true},
	    {"index damaged in place",
	     [&] { flip_byte(at(linked + ".idx"), size_of(at(linked + ".idx")) / 2); },
	     {linked + ".idx: damaged, rebuilt in memory from group 1 of 1"},
	     true},
	    {"archive and index",
	     [&] {
		     for (const char *suffix : {"", ".sha256", ".idx"})
			     lose(linked + suffix);
	     },
	     {linked + ": missing, read rebuilt from group 1 of 1",
	      linked + ".idx: missing, rebuilt in memory from group 1 of 1"},
	     true},
	    {"two indexes",
	     [&] {
		     lose(linked + ".idx");
		     lose(other + ".idx");
	     },
	     {},
	     false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_NO_FATAL_FAILURE(c.damage());
		Outcome x = archive({"--extract=restored"});
		for (const std::string &line : c.said)
			EXPECT_NE(("\n" + x.out).find("\n" + line + "\n"), std::string::npos)
			    << x.out;
		EXPECT_EQ(x.out.find("rebuilt in memory") != std::string::npos, c.restored)
		    << x.out;
		if (c.restored) {
			EXPECT_EQ(x.status, 0) << x.err;
			EXPECT_EQ(x.err, "");
			EXPECT_TRUE(snapshot(at("restored/data")) == tree) << x.out << x.err;
		} else {
			EXPECT_EQ(x.status, 1);
			EXPECT_NE(x.err.find(prog + linked +
			                     ".idx: No such file or directory; its files "
			                     "of several names are linked only within it\n"),
			          std::string::npos)
			    << x.err;
		}
		shell(work, "chmod -R u+w restored && rm -rf restored");
		// Each case on the set as it was written.
		for (const auto &f : whole)
			write_file(at(f.first), f.second);
		ASSERT_TRUE(files() == whole);
	}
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

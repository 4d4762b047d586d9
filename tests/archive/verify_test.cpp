// --verify and --compare: every archive read once against the manifest and
// its list, and every entry against the tree; each problem named by archive
// and entry, status 1.
#include "archive/restore.h"

namespace
{

// Runs the archive tool with --verify, alone or with --compare, on sets that are good, damaged or
// out of step with their tree, and checks its status and both outputs. The parameterized tests
// draw their rows from tables that hold the case and, where it varies, the words expected on
// standard error. Tests on RestoreTest call make_set() first, since the fixture's lists then say
// how many archives should report and in what order. The others write a small master list by hand
// or run the two tools themselves. A test does its damage only once the set stands, so what the
// tool reports comes from that damage.
class EverySet : public RestoreTest, public testing::WithParamInterface<SetCase>
{
};

TEST_P(EverySet, VerifiesAndComparesWithTheTree)
{
	set_kind kind = GetParam().kind;
	// Only these two kinds need cpio to make their archives, so the rows of the tool's own
	// archives still run where it is not installed.
	if (kind == GNU || kind == GNU_NO_MANIFEST)
		NEED("cpio");
	ASSERT_NO_FATAL_FAILURE(make_set(kind));
	for (bool compare : {false, true}) {
		std::vector<std::string> args = {"--verify"};
		if (compare)
			args.push_back("--compare");
		Outcome r = archive(options(kind, args));
		EXPECT_EQ(r.status, 0) << r.err;
		// newc's times are to the second, which --compare says once.
		EXPECT_EQ(r.err, compare
		                     ? "lotsplit-archive: newc holds times to the second and no "
		                       "attributes, ACLs or holes: its entries were compared in "
		                       "what it holds\n"
		                     : "");
		std::vector<std::string> lines = split_lines(r.out);
		// Fatal, because the loop below indexes lines by the number of the list: a short output
		// must end the test here rather than be read past its end.
		ASSERT_EQ(lines.size(), lists.size()) << r.out;
		for (size_t i = 0; i < lists.size(); i++) {
			EXPECT_EQ(lines[i], archive_of(i, kind) + ": OK, " +
			                        entries_text(entries_of(lists[i])));
		}
	}
}

const SetCase every_set[] = {
    {"Own", OWN},
    {"OwnCompressed", OWN_ZSTD},
    {"GnuCpio", GNU},
    {"GnuCpioWithoutManifest", GNU_NO_MANIFEST},
};
INSTANTIATE_TEST_SUITE_P(Sets, EverySet, testing::ValuesIn(every_set),
                         [](const auto &info) { return info.param.name; });

// A set whose archive number 1 was damaged after it was written.
struct Damage {
	const char *name;
	// One signature serves every kind of harm, so a function that needs only the archive leaves
	// the manifest's path unnamed.
	void (*harm)(const std::string &archive, const std::string &manifest);
	bool no_manifest;
	std::vector<const char *> said; // on standard error, "A" for the archive
	bool extract_refused = true;
	// Must be set in a row whose extract_refused is false, since the extract test then searches
	// for it without a check for null.
	const char *extract_said = nullptr; // when it is not refused
};
PRINTS_AS_NAME(Damage)

void flip_a_byte(const std::string &archive, const std::string &)
{
	struct stat st;
	ASSERT_EQ(stat(archive.c_str(), &st), 0);
	// The middle byte changes while the length stays, so the checksum is what gives the damage
	// away. An ASSERT that fails in these helpers leaves only the helper: the test goes on with
	// the failure recorded.
	flip_byte(archive, st.st_size / 2);
}
void cut_in_half(const std::string &archive, const std::string &)
{
	struct stat st;
	ASSERT_EQ(stat(archive.c_str(), &st), 0);
	ASSERT_EQ(truncate(archive.c_str(), st.st_size / 2), 0);
}
void remove_it(const std::string &archive, const std::string &)
{
	ASSERT_EQ(unlink(archive.c_str()), 0);
}
void empty_it(const std::string &archive, const std::string &)
{
	ASSERT_EQ(truncate(archive.c_str(), 0), 0);
}
void drop_its_manifest_line(const std::string &archive, const std::string &manifest)
{
	std::string kept;
	// A manifest line is the sum, two spaces and the name, so the search takes the spaces along
	// with the name. It is a substring search: a longer name that starts with this one would be
	// dropped too.
	for (const auto &line : split_lines(read_file(manifest)))
		if (line.find("  " + archive) == std::string::npos)
			kept += line + "\n";
	write_file(manifest, kept);
}

class Damaged : public RestoreTest, public testing::WithParamInterface<Damage>
{
      protected:
	// Returns the archive's bare name, which the tool's messages and the manifest use as well.
	// Because it returns a value it cannot hold an ASSERT itself, which is why the harm functions
	// are void and make their own checks.
	std::string damage()
	{
		std::string victim = archive_of(1);
		// The harm comes before the manifest is removed, since a harm function may read and
		// rewrite the manifest and needs it in place.
		GetParam().harm(victim, at("cpio-list.sha256"));
		if (GetParam().no_manifest)
			unlink(at("cpio-list.sha256").c_str());
		return victim;
	}
	// Looks for each expected piece by itself, so the order of the messages and what stands
	// between them are left open.
	void expect_said(const Outcome &r, const std::string &victim)
	{
		for (std::string want : GetParam().said) {
			// Only an A at the very start stands for the archive. "A: SHA-256 " becomes the
			// victim's name and ": SHA-256 ", the A inside SHA being left alone; a text that
			// starts with ": no archive" is searched for unchanged.
			size_t at = want.find('A');
			if (at == 0)
				want.replace(0, 1, victim);
			EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
		}
	}
};

TEST_P(Damaged, VerifyNamesTheArchive)
{
	ASSERT_NO_FATAL_FAILURE(make_set(OWN));
	std::string victim = damage();
	std::vector<std::string> args = {"--verify"};
	if (GetParam().no_manifest)
		args.push_back("--no-manifest");
	Outcome r = archive(args);
	EXPECT_EQ(r.status, 1);
	expect_said(r, victim);
	// A failed archive must have no result line on standard output; its name belongs on standard
	// error only.
	EXPECT_EQ(r.out.find(victim + ":"), std::string::npos) << r.out;
	// Every other archive is still read and found good.
	EXPECT_EQ(split_lines(r.out).size(), lists.size() - 1) << r.out;
}

// With a manifest, or a missing archive, nothing is written; without one, an
// archive cut short is found as it is extracted, and the others still are.
TEST_P(Damaged, ExtractRefusesOrNamesIt)
{
	ASSERT_NO_FATAL_FAILURE(make_set(OWN));
	std::string victim = damage();
	std::vector<std::string> args = {"--extract", "out"};
	if (GetParam().no_manifest)
		args.push_back("--no-manifest");
	Outcome r = archive(args);
	EXPECT_EQ(r.status, 1);
	if (GetParam().extract_refused) {
		EXPECT_EQ(r.out, "");
		EXPECT_NE(r.err.find("lotsplit-archive: nothing extracted\n"), std::string::npos)
		    << r.err;
		// A refusal comes before the target folder is made, so not even an empty one may be left.
		EXPECT_FALSE(exists(at("out")));
	} else {
		// Here the run goes on past the damaged archive: the fault is named with its archive, and
		// each of the others still gets its line.
		EXPECT_NE(r.err.find(victim + ": "), std::string::npos) << r.err;
		EXPECT_NE(r.err.find(GetParam().extract_said), std::string::npos) << r.err;
		EXPECT_EQ(split_lines(r.out).size(), lists.size() - 1) << r.out;
	}
}

// Rows that stop after the messages keep the default, that --extract refuses the set.
// CutInHalfNoManifest alone turns it off: with no sum to check first, the cut shows only once the
// data is read. MissingNoManifest is still refused, as a missing file needs no checksum to be
// noticed. CutInHalf expects two messages, one from reading the entries and one from the sum.
const Damage damages[] = {
    {"FlippedByte", flip_a_byte, false, {"A: SHA-256 ", " does not match the manifest's "}},
    {"CutInHalf", cut_in_half, false, {"A: damaged or cut short after entry ", "A: SHA-256 "}},
    {"CutInHalfNoManifest",
     cut_in_half,
     true,
     {"A: damaged or cut short after entry "},
     false,
     ": the archive ends inside this entry's data\n"},
    {"Missing", remove_it, false, {"A: No such file or directory"}},
    {"MissingNoManifest", remove_it, true, {"A: No such file or directory"}},
    {"Empty", empty_it, false, {"A: Unrecognized archive format"}},
    {"NotInTheManifest",
     drop_its_manifest_line,
     false,
     {": no archive of this list in the manifest cpio-list.sha256"}},
};
INSTANTIATE_TEST_SUITE_P(Faults, Damaged, testing::ValuesIn(damages),
                         [](const auto &info) { return info.param.name; });

// The checksum file of archive number 1, which its medium carries beside it
// alone, damaged while the archive and the manifest are good: named, that
// archive failed, the others good, with the whole set and with --only.
struct SumDamage {
	const char *name;
	const char *text; // of A.sha256, "@" for the archive's name; nullptr: removed
	const char *said; // "@" for the archive's name
};
PRINTS_AS_NAME(SumDamage)

const SumDamage sum_damages[] = {
    {"OtherSum", "1111111111111111111111111111111111111111111111111111111111111111  @\n",
     "@.sha256: gives SHA-256 1111111111111111111111111111111111111111111111111111111111111111 "
     "for @, the manifest "},
    {"Removed", nullptr, "@.sha256: the checksum file of @: No such file or directory\n"},
    {"NamesAnother",
     "1111111111111111111111111111111111111111111111111111111111111111  other.cpio\n",
     "@.sha256: not one checksum line naming @\n"},
    {"NoChecksumLine", "damaged\n", "@.sha256: not one checksum line naming @\n"},
};

class SumDamaged : public RestoreTest, public testing::WithParamInterface<SumDamage>
{
};

TEST_P(SumDamaged, VerifyNamesTheChecksumFile)
{
	ASSERT_NO_FATAL_FAILURE(make_set(OWN));
	const SumDamage &c = GetParam();
	std::string victim = archive_of(1);
	// The archive and the manifest are left alone, so any failure below comes from the checksum
	// file.
	if (c.text)
		write_file(at(victim + ".sha256"), replace_all(c.text, "@", victim));
	else
		ASSERT_EQ(unlink(at(victim + ".sha256").c_str()), 0);
	std::string said = "lotsplit-archive: " + replace_all(c.said, "@", victim);
	// archive_of() counts from 0 and --only from 1, so --only=2 picks the same archive 1. That run
	// has nothing else to report, hence no line at all on standard output; the run over the set
	// gives one line for each other archive.
	for (bool only : {false, true}) {
		std::vector<std::string> args = {"--verify"};
		if (only)
			args.push_back("--only=2");
		Outcome r = archive(args);
		EXPECT_EQ(r.status, 1) << only;
		EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
		EXPECT_EQ(r.out.find(victim + ":"), std::string::npos) << r.out;
		EXPECT_EQ(split_lines(r.out).size(), only ? 0 : lists.size() - 1) << r.out;
	}
}

INSTANTIATE_TEST_SUITE_P(Faults, SumDamaged, testing::ValuesIn(sum_damages),
                         [](const auto &info) { return info.param.name; });

// An archive against its list: names as the list has them, in its order, but
// for a file of several names, which a writer may hold back to its last name.
struct Listing {
	const char *name;
	std::string list;
	std::vector<made_entry> entries;
	const char *said; // nullptr: the archive matches its list
};
PRINTS_AS_NAME(Listing)

class AgainstTheList : public ArchiveTest, public testing::WithParamInterface<Listing>
{
};

// Builds a set of one list and one archive by hand, so the entries can differ from the list in
// ways a writer would not produce. No manifest is written, which is why the run needs
// --no-manifest.
TEST_P(AgainstTheList, EntriesInOrder)
{
	const Listing &c = GetParam();
	write_file(at("cpio-list"), "cpio-list.000\n");
	write_file(at("cpio-list.000"), c.list);
	ASSERT_NO_FATAL_FAILURE(make_archive(at("cpio-list.000.cpio"), c.entries));
	Outcome r = archive({"--verify", "--no-manifest"});
	// A match must be silent on standard error, and the count printed is that of entries, not of
	// list lines: the name "a\nb" fills two lines of its list but counts as 1 entry.
	if (!c.said) {
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out,
		          "cpio-list.000.cpio: OK, " + entries_text(c.entries.size()) + "\n");
		EXPECT_EQ(r.err, "");
		return;
	}
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("lotsplit-archive: 1 of 1 archive failed to verify\n"),
	          std::string::npos)
	    << r.err;
}

const mode_t F = S_IFREG | 0644;
// The rows fix how far order may slip. In MissingEntry the list says a, b, c and the archive holds
// a, c: c is accepted past b, and b is named at the end. In PlainFilesSwapped b is accepted past a
// in the same way, so it is a, coming late as entry 2, that is refused. A name of a file with
// several names may come late, as h1 does after d. NewlineNameNotInTheList shows that matching the
// first line of a name is not enough, and that the message writes the newline as \n.
const Listing listings[] = {
    {"Same", "a\nb\n", {{"a", F, "1", "", 0, 1}, {"b", F, "2", "", 0, 1}}, nullptr},
    {"NewlineNameIsTwoLines", "a\nb\n", {{"a\nb", F, "", "", 0, 1}}, nullptr},
    {"HeldBackLink",
     "h1\nd\nh2\n",
     {{"d", F, "d", "", 0, 1}, {"h1", F, "", "", 7, 2}, {"h2", F, "data", "", 7, 2}},
     nullptr},
    {"LinkHeldToTheEnd",
     "h1\nd\n",
     {{"d", F, "d", "", 0, 1}, {"h1", F, "data", "", 7, 2}},
     nullptr},
    {"ExtraEntry",
     "a\nb\n",
     {{"a", F, "", "", 0, 1}, {"x", F, "", "", 0, 1}, {"b", F, "", "", 0, 1}},
     "lotsplit-archive: cpio-list.000.cpio: entry 2 (x) is not in the list cpio-list.000\n"},
    {"MissingEntry",
     "a\nb\nc\n",
     {{"a", F, "", "", 0, 1}, {"c", F, "", "", 0, 1}},
     "lotsplit-archive: cpio-list.000.cpio: ends after 2 entries; the list cpio-list.000 "
     "names 1 more, such as b\n"},
    {"ListLonger",
     "a\nb\n",
     {{"a", F, "", "", 0, 1}},
     "cpio-list.000.cpio: ends after 1 entry; the list cpio-list.000 names 1 more, such as "
     "b\n"},
    {"PlainFilesSwapped",
     "a\nb\n",
     {{"b", F, "", "", 0, 1}, {"a", F, "", "", 0, 1}},
     "cpio-list.000.cpio: entry 2 (a) is not in the list cpio-list.000\n"},
    {"NewlineNameNotInTheList",
     "a\nc\n",
     {{"a\nb", F, "", "", 0, 1}},
     "cpio-list.000.cpio: entry 1 (a\\nb) is not in the list cpio-list.000\n"},
};
INSTANTIATE_TEST_SUITE_P(Lists, AgainstTheList, testing::ValuesIn(listings),
                         [](const auto &info) { return info.param.name; });

// The tree changed after the set was made: --compare names each difference.
struct Change {
	const char *name;
	void (*change)(const std::string &data);
	const char *said;
	// Null means that any user can make the change; otherwise the test is skipped when this
	// returns false.
	bool (*possible)() = nullptr; // when not always
};

// A group of this user's other than its own, or -1: as root any will do.
static gid_t other_group()
{
	// Root may give a file to a group number that no group has, so a fixed number serves, and the
	// second one is for the case that the first is already this process's group.
	if (geteuid() == 0)
		return getegid() == 4242 ? 4243 : 4242;
	gid_t groups[256];
	// With more than 256 groups getgroups() fails and returns -1, so the loop does not run and the
	// answer is that there is no other group.
	int n = getgroups(256, groups);
	for (int i = 0; i < n; i++)
		if (groups[i] != getegid())
			return groups[i];
	// To lchown() this same value means to leave the group as it is, so the Group row has to be
	// skipped on it: the call would succeed and change nothing.
	return static_cast<gid_t>(-1);
}
PRINTS_AS_NAME(Change)

class TreeChanged : public RestoreTest, public testing::WithParamInterface<Change>
{
};

TEST_P(TreeChanged, CompareNamesIt)
{
	const Change &c = GetParam();
	if (c.possible && !c.possible())
		GTEST_SKIP() << "this user cannot make the change";
	for (set_kind kind : {OWN, GNU}) {
		// Passed over rather than skipped, so the round with the tool's own archives still counts
		// on a machine without cpio.
		if (kind == GNU && !have("cpio"))
			continue;
		SCOPED_TRACE(kind == OWN ? "own archives" : "GNU cpio's archives");
		// The previous round changed the tree, so each round begins with a fresh fixture. The
		// framework has already called SetUp() once, which is why TearDown() comes first even in
		// the first round.
		TearDown();
		SetUp();
		ASSERT_NO_FATAL_FAILURE(make_set(kind));
		c.change(at("data"));
		// Without --compare the changed tree must not matter. This also shows that the failure of
		// the next run comes from the comparison and not from a bad archive.
		Outcome plain = archive({"--verify"});
		EXPECT_EQ(plain.status, 0) << "the archives themselves are good\n" << plain.err;
		Outcome r = archive({"--verify", "--compare"});
		EXPECT_EQ(r.status, 1);
		// Searched for rather than matched whole, because one change can touch more than its own
		// path: removing or adding a name also moves the modification time of its folder.
		EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
		EXPECT_NE(r.err.find(" archives failed to verify\n"), std::string::npos) << r.err;
	}
}

// Each change is kept narrow, so that the difference named is the one meant. LinkCount leaves
// data/plain itself as it was and gives it a second name, data/again, so 1 link becomes 2. Device
// keeps the kind and moves only the minor number, from 3 to 5, and making a device node is left to
// root.
const Change changes[] = {
    {"Mode", [](const std::string &d) { chmod((d + "/plain").c_str(), 0600); },
     ": data/plain: mode 0644 in the archive, 0600 in the tree\n"},
    {"Data",
     [](const std::string &d) {
	     int fd = open((d + "/plain").c_str(), O_WRONLY);
	     // The offset counts from 0, as does the one in the message: the byte written at 70000 is
	     // reported as byte 70000.
	     EXPECT_EQ(pwrite(fd, "X", 1, 70000), 1);
	     close(fd);
	     // The write moved the modification time; it is set again so that the data, not the time,
	     // is what differs.
	     set_mtime(d + "/plain", 1500000000 + 86400 + 17);
     },
     ": data/plain: data differs from byte 70000\n"},
    {"Size",
     [](const std::string &d) { EXPECT_EQ(truncate((d + "/sub/deep/small").c_str(), 10), 0); },
     ": data/sub/deep/small: 5000 bytes in the archive, 10 in the tree\n"},
    {"Time", [](const std::string &d) { set_mtime(d + "/empty", 1000); },
     ": data/empty: modified at "},
    {"LinkTarget",
     [](const std::string &d) {
	     // symlink() fails on a name that exists, so the old link has to go first.
	     unlink((d + "/link").c_str());
	     EXPECT_EQ(symlink("elsewhere", (d + "/link").c_str()), 0);
     },
     ": data/link: points to 'plain' in the archive, to 'elsewhere' in the tree\n"},
    {"Gone", [](const std::string &d) { unlink((d + "/-dash").c_str()); },
     ": data/-dash: not in the tree: No such file or directory\n"},
    {"Kind",
     [](const std::string &d) {
	     unlink((d + "/fifo").c_str());
	     make_dir(d + "/fifo");
     },
     ": data/fifo: a FIFO in the archive, a directory in the tree\n"},
    {"LinkBroken",
     [](const std::string &d) {
	     // The data is read before the name is removed and goes back into a new file, so the
	     // contents agree and only the tie to the other names is gone.
	     std::string copy = read_file(d + "/other/three");
	     unlink((d + "/other/three").c_str());
	     write_file(d + "/other/three", copy);
	     set_mtime(d + "/other/three", 1500000000 + 6 * (86400 + 17));
     },
     " in the archive, not in the tree\n"},
    {"SetUserId", [](const std::string &d) { chmod((d + "/plain").c_str(), 04644); },
     ": data/plain: mode 0644 in the archive, 4644 in the tree\n"},
    {"Group",
     [](const std::string &d) { EXPECT_EQ(lchown((d + "/plain").c_str(), -1, other_group()), 0); },
     ": data/plain: owner ", [] { return other_group() != static_cast<gid_t>(-1); }},
    {"LinkCount",
     [](const std::string &d) {
	     EXPECT_EQ(link((d + "/plain").c_str(), (d + "/again").c_str()), 0);
     },
     ": data/plain: 1 links in the archive, 2 in the tree\n"},
    {"Device",
     [](const std::string &d) {
	     unlink((d + "/null").c_str());
	     EXPECT_EQ(mknod((d + "/null").c_str(), S_IFCHR | 0620, makedev(1, 5)), 0);
     },
     ": data/null: device 1,3 in the archive, 1,5 in the tree\n", [] { return geteuid() == 0; }},
};
INSTANTIATE_TEST_SUITE_P(Compare, TreeChanged, testing::ValuesIn(changes),
                         [](const auto &info) { return info.param.name; });

TEST_F(ArchiveTest, VerifyWithoutManifestSaysHowToGoOn)
{
	// The list's archive is not made either, yet the exact text below speaks only of the manifest
	// and of the option that does without it.
	write_file(at("cpio-list"), "cpio-list.000\n");
	write_file(at("cpio-list.000"), "a\n");
	Outcome r = archive({"--verify"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "lotsplit-archive: cpio-list.sha256: No such file or directory\n"
	                 "lotsplit-archive: cpio-list.sha256: a set without a manifest needs "
	                 "--no-manifest\n"
	                 "lotsplit-archive: 1 of 1 archive failed to verify\n");
}

TEST_F(ArchiveTest, TwoArchivesOfOneListNeedCompress)
{
	write_file(at("cpio-list"), "cpio-list.000\n");
	write_file(at("cpio-list.000"), "a\n");
	// Empty files will do: the choice between the two archives fails on their names, before their
	// contents could matter.
	write_file(at("cpio-list.000.cpio"), "");
	write_file(at("cpio-list.000.cpio.zst"), "");
	Outcome r = archive({"--verify", "--no-manifest"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("cpio-list.000: more than one archive (cpio-list.000.cpio, "
	                     "cpio-list.000.cpio.zst): say which with --compress\n"),
	          std::string::npos)
	    << r.err;
}

} // namespace

// On many threads --verify says what it says on one, in the same order:
// each archive's messages and its line in master-list order, the set's
// clashes where one thread finds them.
TEST_F(ArchiveTest, VerifyOnManyThreadsSaysWhatOneSays)
{
	make_dir(at("data"));
	// Each file is filled with a letter of its own, from a for f0 to l for f11, so changed data
	// can be told from what was archived.
	for (int i = 0; i < 12; i++)
		write_file(at("data/f" + std::to_string(i)), std::string(600000, 'a' + i));
	// One file of two names, which may fall into two lists.
	ASSERT_EQ(link(at("data/f0").c_str(), at("data/g0").c_str()), 0);
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	ASSERT_EQ(archive({}).status, 0);
	std::vector<std::string> lists = split_lines(read_file(at("cpio-list")));
	// The damage below uses lists 3 and 9, so a split into fewer lists must stop the test here.
	ASSERT_GE(lists.size(), 12u);
	// Four separate faults follow: an archive a byte too long, one missing, a file rewritten at
	// the same size and a file gone. They give several archives something to say, so that threads
	// could mix up the order.
	write_file(at(lists[3] + ".cpio"), read_file(at(lists[3] + ".cpio")) + "x");
	ASSERT_EQ(unlink(at(lists[9] + ".cpio").c_str()), 0);
	write_file(at("data/f5"), std::string(600000, 'z'));
	ASSERT_EQ(unlink(at("data/f7").c_str()), 0);

	Outcome one = archive({"-j", "1", "--verify", "--compare"});
	EXPECT_EQ(one.status, 1);
	EXPECT_NE(one.err.find(lists[3] + ".cpio: SHA-256 "), std::string::npos) << one.err;
	EXPECT_NE(one.err.find("data/f5: data differs from byte 0"), std::string::npos) << one.err;
	EXPECT_NE(one.err.find("data/f7: not in the tree"), std::string::npos) << one.err;
	std::vector<std::string> said = split_lines(one.out);
	size_t line = 0;
	// Walks the lists and the output lines together. A list whose archive has a message is passed
	// over without using up a line; for each other list the next line must start with its name and
	// OK. The check after the loop catches lines left over.
	for (size_t i = 0; i < lists.size(); i++) {
		if (i == 3 || i == 9 || one.err.find(lists[i] + ".cpio: ") != std::string::npos)
			continue;
		ASSERT_LT(line, said.size()) << one.out;
		EXPECT_EQ(said[line++].rfind(lists[i] + ".cpio: OK, ", 0), 0u) << said[line - 1];
	}
	EXPECT_EQ(line, said.size()) << one.out;
	// The order in which threads finish can differ from run to run, so each number of threads is
	// tried three times against the one-thread output.
	for (int round = 0; round < 3; round++) {
		for (const char *jobs : {"2", "8"}) {
			Outcome many = archive({"-j", jobs, "--verify", "--compare"});
			EXPECT_EQ(many.status, one.status) << jobs;
			EXPECT_EQ(many.out, one.out) << jobs;
			EXPECT_EQ(many.err, one.err) << jobs;
		}
	}
}

namespace
{

// --compare finds the tree's names through descriptors, folder by folder,
// whatever their length: here past 4,096 bytes, 22 folders of 203 bytes.
struct LongCase {
	const char *name;
	const char *format, *suffix, *said_too;
};
PRINTS_AS_NAME(LongCase)

class LongNames : public ArchiveTest, public testing::WithParamInterface<LongCase>
{
};

TEST_P(LongNames, CompareReachesNamesPastPathMax)
{
	// Each step makes or enters one folder by a short relative name, so no call is given the whole
	// path. A name is three digits and 200 zeros, 203 bytes. The test for an existing folder lets
	// the same text lead back down for the second change.
	const char *deep = "for i in $(seq 101 122); do n=${i}$(printf '%0200d' 0); "
	                   "{ [ -d $n ] || mkdir $n; } && cd -P $n || exit 1; done";
	make_dir(at("data"));
	// The times are set last, with the folder itself among them, since making the files moves its
	// time; -h sets the link's own time rather than that of its target.
	Outcome r = shell(at("data"), std::string(deep) +
	                                  " && echo hello >file && echo two >other && "
	                                  "ln -s file link && touch -h -d @1600000000 file other "
	                                  "link .");
	ASSERT_EQ(r.status, 0) << r.err;
	std::string folders;
	for (int i = 101; i <= 122; i++)
		folders += "/" + std::to_string(i) + std::string(200, '0');
	const std::string path = "data" + folders;
	// 22 folders of 203 bytes and a slash each make 4488, and data adds 4: 4492 bytes.
	ASSERT_GT(path.size(), 4096u);
	ASSERT_EQ(run({"data"}).status, 0);
	const std::string set = std::string("cpio-list.000") + GetParam().suffix;
	Outcome w = archive({std::string("--format=") + GetParam().format});
	ASSERT_EQ(w.status, 0) << w.err;
	Outcome v = archive({"--verify", "--compare"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.err, GetParam().said_too);
	// 26 is data itself, its 22 nested folders, and file, other and link in the last one.
	EXPECT_EQ(v.out, set + ": OK, 26 entries\n");
	// The same size and time, other data; another target.
	r = shell(at("data"), std::string(deep) +
	                          " && echo hellO >file && rm link && ln -s other link && "
	                          "touch -h -d @1600000000 file link .");
	ASSERT_EQ(r.status, 0) << r.err;
	v = archive({"--verify", "--compare"});
	EXPECT_EQ(v.status, 1);
	EXPECT_EQ(v.err, "lotsplit-archive: " + set + ": " + path +
	                     "/file: data differs from byte 4\n"
	                     "lotsplit-archive: " +
	                     set + ": " + path +
	                     "/link: points to 'file' in the archive, to 'other' in the tree\n" +
	                     GetParam().said_too +
	                     "lotsplit-archive: 1 of 1 archive failed to verify\n");
}

const LongCase long_cases[] = {
    {"Pax", "pax", ".tar", ""},
    {"Newc", "newc", ".cpio",
     "lotsplit-archive: newc holds times to the second and no attributes, ACLs or holes: its "
     "entries were compared in what it holds\n"},
};
INSTANTIATE_TEST_SUITE_P(Formats, LongNames, testing::ValuesIn(long_cases),
                         [](const auto &info) { return info.param.name; });

} // namespace

// An archive cut inside a file's data: every reason --verify gives is in
// words, with --compare too (libarchive may have none of its own).
TEST_F(RestoreTest, CutInsideDataIsSaidInWords)
{
	ASSERT_NO_FATAL_FAILURE(make_set(OWN));
	// The archive is found by the file it holds, since which list data/plain falls into depends on
	// the split.
	const std::string cut = archive_of(list_holding(lists, "data/plain"));
	// Cut at 307,200 bytes, so the data of data/plain is begun but not finished.
	ASSERT_EQ(truncate(at(cut).c_str(), 300 * 1024), 0);
	for (bool compare : {false, true}) {
		SCOPED_TRACE(compare ? "--compare" : "alone");
		std::vector<std::string> args = {"--verify"};
		if (compare)
			args.push_back("--compare");
		Outcome r = archive(args);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find(cut + ": "), std::string::npos) << r.err;
		// This is what glibc's printf family prints for a null string, so it would show a missing
		// reason passed on as text.
		EXPECT_EQ(r.err.find("(null)"), std::string::npos) << r.err;
	}
}

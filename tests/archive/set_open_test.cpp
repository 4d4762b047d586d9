// Opening a set: the rules set_open follows to find the master list, the
// record, the manifest and every archive, on small sets made by hand; and
// every mode that reads a set, run from the folder above the set's.
#include "archive/cpio_check.h"
#include "archive/fixture.h"

#include "fault.h"
#include "options.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"
#include "set_open.h"
#include "set_record.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Checks how a set is opened when its master list is in the current folder or in one below it. The
// table-driven test writes the files of each row, makes the work folder current, calls set_open
// and compares the returned view and the held reports with the row. The tests after it run the
// built programs, on a set that a shared fixture writes inside exp, and compare exit status,
// output and the names left on disk. The current folder belongs to the whole process, so the tests
// that change it here must put it back for those that follow.
const std::string hex0(64, '0'), hex1(64, '1');

// One rule: the files of a set, the master list as given, what the mode
// needs, and what set_open must find (or refuse, with which words).
struct open_case {
	// Becomes the last part of the test's name, so it must be unique in the table and hold nothing
	// but letters, digits and underscores.
	const char *name;
	// Paths are taken from the work folder. The test makes exp and no other folder for them.
	std::vector<std::pair<std::string, std::string>> files; // path, text
	// Passed on as typed, relative to the work folder, which is current while the set is opened.
	std::string master;
	set_needs needs;
	bool no_manifest;
	bool record_pax_zstd; // a record of format pax, filter zstd, for exp/set
	bool opens;           // set_open is true
	// Compared when the set opens; a row that is refused returns before this is looked at. A name
	// that could mean two different files, or a bad manifest line, makes it false while set_open
	// itself still returns true.
	bool names_ok;
	// Compared in order. PIECES is 0 for a whole archive: set.001.cpio in part001 and part002 is
	// found as "exp/set.001.cpio/2".
	std::vector<std::string> archives; // found, each as "NAME/PIECES"
	// Looked for as a substring of all the reports joined together. With "" the reports are not
	// compared.
	std::string says;                  // in its reports; "" for none
};
PRINTS_AS_NAME(open_case)

const set_needs verify_needs = {true, true, true, false};
// Both constants fill set_needs by position, so a change in the order of its members changes what
// the rows ask for.
const set_needs list_needs = {true, false, false, true};

// The names are bare even where the master list is in exp, so finding exp/set.000.cpio from them
// is the work of set_open.
const std::string two = "set.000\nset.001\n";
// Gives lines as sha256sum writes them: 64 digits, two spaces, the name. The digest is not
// computed from the files, so the rows turn on names and line form, not on contents.
std::string manifest_of(const std::vector<std::string> &names)
{
	std::string t;
	for (const std::string &n : names)
		t += hex0 + "  " + n + "\n";
	return t;
}
// The text of one archive's checksum file, in the same line form as the manifest.
std::string sum(const std::string &name)
{
	return hex0 + "  " + name + "\n";
}

// Built at start-up in the order of definition, so hex0, two and the needs constants must stay
// above it: manifest_of reads hex0 while the rows are made. Where two different files fit one
// name, that archive is left out of the expected list and one remains. In APieceMissing just
// part001 is on disk, but the manifest names two parts, so the count is still 2 and the names are
// still good.
const open_case open_cases[] = {
    {"MasterHere",
     {{"set", two},
      {"set.000.cpio", "a"},
      {"set.001.cpio", "b"},
      {"set.sha256", manifest_of({"set.000.cpio", "set.001.cpio"})}},
     "set",
     verify_needs,
     false,
     false,
     true,
     true,
     {"set.000.cpio/0", "set.001.cpio/0"},
     ""},
    {"MasterInAnotherFolder",
     {{"exp/set", two},
      {"exp/set.000.cpio", "a"},
      {"exp/set.001.cpio", "b"},
      {"exp/set.sha256", manifest_of({"set.000.cpio", "set.001.cpio"})}},
     "exp/set",
     list_needs,
     false,
     false,
     true,
     true,
     {"exp/set.000.cpio/0", "exp/set.001.cpio/0"},
     ""},
    {"ManifestWrittenFromTheFolderOfTheRun",
     {{"exp/set", two},
      {"exp/set.000.cpio", "a"},
      {"exp/set.001.cpio", "b"},
      {"exp/set.sha256", manifest_of({"exp/set.000.cpio", "exp/set.001.cpio"})}},
     "exp/set",
     list_needs,
     false,
     false,
     true,
     true,
     {"exp/set.000.cpio/0", "exp/set.001.cpio/0"},
     ""},
    {"ManifestAlone",
     {{"exp/set.000.cpio", "a"},
      {"exp/set.001.cpio", "b"},
      {"exp/set.sha256", manifest_of({"set.000.cpio", "set.001.cpio"})}},
     "exp/set.sha256",
     verify_needs,
     false,
     false,
     true,
     true,
     {"exp/set.000.cpio/0", "exp/set.001.cpio/0"},
     ""},
    {"RecordSaysPaxAndZstd",
     {{"exp/set", two},
      {"exp/set.000.tar.zst", "a"},
      {"exp/set.001.tar.zst", "b"},
      {"exp/set.000.cpio", "stray: not of this set's format"},
      {"exp/set.sha256", manifest_of({"set.000.tar.zst", "set.001.tar.zst"})}},
     "exp/set",
     list_needs,
     true,
     true,
     true,
     true,
     {"exp/set.000.tar.zst/0", "exp/set.001.tar.zst/0"},
     ""},
    {"WholeAndInPieces",
     {{"exp/set", two},
      {"exp/set.000.cpio", "a"},
      {"exp/set.001.cpio.part001", "b"},
      {"exp/set.001.cpio.part002", "c"},
      {"exp/set.sha256",
       manifest_of({"set.000.cpio", "set.001.cpio.part001", "set.001.cpio.part002"})}},
     "exp/set",
     list_needs,
     false,
     false,
     true,
     true,
     {"exp/set.000.cpio/0", "exp/set.001.cpio/2"},
     ""},
    // The manifest names the missing piece: it is named when it is read.
    {"APieceMissing",
     {{"exp/set", two},
      {"exp/set.000.cpio", "a"},
      {"exp/set.001.cpio.part001", "b"},
      {"exp/set.sha256",
       manifest_of({"set.000.cpio", "set.001.cpio.part001", "set.001.cpio.part002"})}},
     "exp/set",
     list_needs,
     false,
     false,
     true,
     true,
     {"exp/set.000.cpio/0", "exp/set.001.cpio/2"},
     ""},
    {"AStrayFileBesideTheSet",
     {{"exp/set", two},
      {"exp/set.000.cpio", "a"},
      {"exp/set.001.cpio", "b"},
      {"set.000.cpio", "another set's"}},
     "exp/set",
     list_needs,
     true,
     false,
     true,
     false,
     {"exp/set.001.cpio/0"},
     "set.000: its archive is both exp/set.000.cpio (from the master list's folder) and "
     "set.000.cpio (from the current folder), which are not one file"},
    {"ManifestNameFoundBothWays",
     {{"exp/set", two},
      {"exp/set.000.cpio", "a"},
      {"exp/set.001.cpio", "b"},
      {"set.000.cpio", "another set's"},
      {"exp/set.sha256", manifest_of({"set.000.cpio", "set.001.cpio"})}},
     "exp/set",
     list_needs,
     false,
     false,
     true,
     false,
     {"exp/set.001.cpio/0"},
     "exp/set.sha256: line 1: set.000.cpio is both exp/set.000.cpio and set.000.cpio, which "
     "are not one file"},
    {"MalformedManifestLine",
     {{"exp/set", two},
      {"exp/set.000.cpio", "a"},
      {"exp/set.001.cpio", "b"},
      {"exp/set.sha256",
       manifest_of({"set.000.cpio"}) + "not a checksum\n" + manifest_of({"set.001.cpio"})}},
     "exp/set",
     list_needs,
     false,
     false,
     true,
     false,
     {"exp/set.000.cpio/0", "exp/set.001.cpio/0"},
     "exp/set.sha256: line 2: not a checksum line"},
    {"DuplicateManifestLine",
     {{"exp/set", two},
      {"exp/set.000.cpio", "a"},
      {"exp/set.001.cpio", "b"},
      {"exp/set.sha256", manifest_of({"set.000.cpio", "set.001.cpio", "./set.001.cpio"})}},
     "exp/set",
     verify_needs,
     false,
     false,
     true,
     false,
     {"exp/set.000.cpio/0", "exp/set.001.cpio/0"},
     "exp/set.sha256: line 3: ./set.001.cpio named twice"},
    {"DamagedRecord",
     {{"exp/set", two},
      {"exp/set.set", "lotsplit-archive set 1\nnonsense\n"},
      {"exp/set.000.cpio", "a"},
      {"exp/set.001.cpio", "b"}},
     "exp/set",
     list_needs,
     true,
     false,
     false,
     true,
     {},
     "lotsplit-archive: exp/set.set: it ends before its checksum; the set's record cannot be "
     "read\n"},
    {"RecordFailsItsChecksum",
     {{"exp/set", two},
      {"exp/set.set", "lotsplit-archive set 1\nsha256 " + std::string(64, '0') + "\n"},
      {"exp/set.000.cpio", "a"},
      {"exp/set.001.cpio", "b"}},
     "exp/set",
     list_needs,
     true,
     false,
     false,
     true,
     {},
     "lotsplit-archive: exp/set.set: it does not match its own checksum; the set's record "
     "cannot be read\n"},
};

// Adds the row to the common archive fixture; the body is empty because both bases bring all that
// the test uses.
class SetOpenRules : public ArchiveTest, public testing::WithParamInterface<open_case>
{
};

// Lays out the row's files, opens the set from the work folder while its reports are held, goes
// back to the first folder, and then compares.
TEST_P(SetOpenRules, FindsOrRefuses)
{
	const open_case &c = GetParam();
	make_dir(at("exp"));
	for (const auto &f : c.files)
		write_file(at(f.first), f.second);
	// Written by the program's own write_record, so that its checksum is right. The rows about
	// damaged records give the record's text by hand instead.
	if (c.record_pax_zstd) {
		set_record r;
		r.format = FORMAT_PAX;
		r.compress = FILTER_ZSTD;
		// The same two lists, in the same order, as the master list names.
		r.lists = {{"set.000", "", 0, ""}, {"set.001", "", 0, ""}};
		char here[4096];
		ASSERT_TRUE(getcwd(here, sizeof here));
		// write_record gets the relative name exp/set, so the work folder has to be current here
		// too.
		ASSERT_EQ(chdir(work.c_str()), 0);
		ASSERT_TRUE(write_record("exp/set", r));
		// Must come before the getcwd below, which would otherwise remember the work folder as the
		// place to return to.
		ASSERT_EQ(chdir(here), 0);
	}
	options o;
	o.master = c.master;
	o.no_manifest = c.no_manifest;
	set_view v;
	std::string said;
	char here[4096];
	ASSERT_TRUE(getcwd(here, sizeof here));
	// Makes a name without a folder mean the work folder. The stray set.000.cpio beside exp is
	// found from here, while exp/set.000.cpio is found from the master list's folder.
	ASSERT_EQ(chdir(work.c_str()), 0);
	// Declared outside the block below, because it is read after the hold has ended.
	fault_list faults;
	bool opened;
	{
		// The block ends the hold right after set_open, before the faults are turned into text.
		holding_faults hold(faults);
		opened = set_open(o, c.needs, v);
	}
	// Gives each fault the program's name and a newline, so that a row can expect a whole line, as
	// the two rows with a bad record do.
	for (const fault &f : faults)
		said += "lotsplit-archive: " + fault_words(f) + "\n";
	// Done before the comparisons: an ASSERT that fails leaves the test at once, and the process
	// would stay in the work folder for the tests that follow.
	ASSERT_EQ(chdir(here), 0);
	EXPECT_EQ(opened, c.opens) << said;
	if (!c.says.empty()) {
		EXPECT_NE(said.find(c.says), std::string::npos) << said;
	}
	// After a refusal the view is not examined, so the empty archive list of such a row is not
	// compared.
	if (!opened)
		return;
	EXPECT_EQ(v.names_ok, c.names_ok) << said;
	// Asked where the names are good and both lists have an archive. This includes APieceMissing:
	// a piece named by the manifest but not on disk does not make the set incomplete at opening.
	if (c.names_ok && c.archives.size() == 2) {
		EXPECT_TRUE(v.complete) << said;
	}
	std::vector<std::string> found;
	for (const set_archive &a : v.archives)
		found.push_back(a.archive + "/" + std::to_string(a.pieces));
	EXPECT_EQ(found, c.archives) << said;
	// The options set neither format nor filter, so the view must have them from the record.
	if (c.record_pax_zstd) {
		EXPECT_EQ(v.form.format, FORMAT_PAX);
		EXPECT_EQ(v.form.compress, FILTER_ZSTD);
	}
	// Every archive's checksum file and index beside it.
	for (const set_archive &a : v.archives) {
		// One index for the archive, named after the whole archive even when it is in pieces.
		EXPECT_EQ(a.index, index_name(a.archive));
		// An ASSERT, because the loop below uses one index for both vectors.
		ASSERT_EQ(a.sums.size(), a.files.size());
		// Checksum files go by file, so an archive in pieces has one for each piece.
		for (size_t k = 0; k < a.files.size(); k++)
			EXPECT_EQ(a.sums[k], checksum_name(a.files[k].name));
	}
}

INSTANTIATE_TEST_SUITE_P(Sets, SetOpenRules, testing::ValuesIn(open_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// A checksum file that names another archive gives no SHA-256 for its file;
// one that names it does.
TEST_F(ArchiveTest, SetOpenTakesOnlyAChecksumFileThatNamesItsArchive)
{
	make_dir(at("exp"));
	write_file(at("exp/set"), two);
	write_file(at("exp/set.000.cpio"), "a");
	write_file(at("exp/set.001.cpio"), "b");
	// Stands beside set.000.cpio but names set.001.cpio, so its digest must not be taken.
	write_file(at("exp/set.000.cpio.sha256"), sum("set.001.cpio"));
	// Uses hex1 where the manifest has hex0, so the digest found below shows that it came from
	// this file and not from the manifest.
	write_file(at("exp/set.001.cpio.sha256"), hex1 + "  set.001.cpio\n");
	write_file(at("exp/set.sha256"), manifest_of({"set.000.cpio", "set.001.cpio"}));
	options o;
	o.master = "exp/set";
	set_view v;
	char here[4096];
	ASSERT_TRUE(getcwd(here, sizeof here));
	ASSERT_EQ(chdir(work.c_str()), 0);
	ASSERT_TRUE(set_open(o, list_needs, v));
	ASSERT_EQ(chdir(here), 0);
	ASSERT_EQ(v.archives.size(), 2u);
	// The file keeps its place in the vector, with an empty string where no digest was accepted.
	EXPECT_EQ(v.archives[0].sum_hex, std::vector<std::string>{""});
	EXPECT_EQ(v.archives[1].sum_hex, std::vector<std::string>{hex1});
}

// Every mode that reads a set, run from the folder above the set's: the
// set written inside exp, as `lotsplit -o set data && lotsplit-archive set`
// there writes it.
class FolderAbove : public ArchiveTest
{
      protected:
	void SetUp() override
	{
		// An override replaces the base's SetUp, so that has to be called by name, before anything
		// is written.
		ArchiveTest::SetUp();
		make_dir(at("exp"));
		make_dir(at("exp/data"));
		make_dir(at("exp/data/sub"));
		write_file(at("exp/data/a"), "alpha\n");
		write_file(at("exp/data/sub/b"), "beta\n");
		// Run inside exp, so the lists hold paths that begin with data, and the names in the set
		// do not mention exp.
		Outcome r = shell(at("exp"), sh_word(LOTSPLIT_BIN) + " -o set data && " +
		                                 sh_word(ARCHIVE_BIN) + " set");
		// A fatal failure in SetUp keeps the test body from running on a set that was never
		// written.
		ASSERT_EQ(r.status, 0) << r.err;
	}
};

TEST_F(FolderAbove, EveryModeReadsTheSet)
{
	Outcome v = archive({"--verify", "exp/set"});
	EXPECT_EQ(v.status, 0) << v.err;
	// The archive is named as seen from the folder of the run, with exp in front.
	EXPECT_NE(v.out.find("exp/set.000.cpio: OK"), std::string::npos) << v.out;

	Outcome x = archive({"--extract=out", "exp/set"});
	EXPECT_EQ(x.status, 0) << x.err;
	// The tree lands directly under out: its paths come from the archive, without the exp of the
	// set's own place.
	EXPECT_EQ(read_file(at("out/data/sub/b")), "beta\n");

	Outcome s = archive({"--extract=sel", "--select=data/sub/*", "exp/set"});
	EXPECT_EQ(s.status, 0) << s.err;
	EXPECT_EQ(read_file(at("sel/data/sub/b")), "beta\n");
	// data/a is in the same archive but outside the pattern, so it must not be written.
	EXPECT_FALSE(exists(at("sel/data/a")));

	Outcome l = archive({"--list", "exp/set"});
	EXPECT_EQ(l.status, 0) << l.err;
	// The space before and the newline after make sure the path is whole and ends its line.
	EXPECT_NE(l.out.find(" data/sub/b\n"), std::string::npos) << l.out;

	Outcome f = archive({"--find=*/b", "exp/set"});
	EXPECT_EQ(f.status, 0) << f.err;
	// The * spans data/sub, slash included. The output is compared whole, so a match on another
	// entry would fail the test.
	EXPECT_EQ(f.out, "exp/set.000.cpio: data/sub/b\n");

	Outcome g = archive({"--stage=st", "exp/set"});
	EXPECT_EQ(g.status, 0) << g.err;
	EXPECT_TRUE(exists(at("st/001/set.000.cpio"))) << g.out << g.err;
}

// --compare from a folder where the tree is not: one line that names the
// root and where it was looked for, before any archive is read; from the
// folder where lotsplit ran, the set compares.
TEST_F(FolderAbove, CompareFromWhereTheTreeIsNotSaysWhereItLooked)
{
	// With this many files, a report for each entry would be plain to see in the exact comparison
	// of the error text below.
	for (int i = 0; i < 30; i++)
		write_file(at("exp/data/f" + std::to_string(i)), "f\n");
	// The tree has grown since SetUp, so the lists and archives are written again to hold the new
	// files; the comparison at the end needs them to agree.
	ASSERT_EQ(shell(at("exp"),
	                sh_word(LOTSPLIT_BIN) + " -o set data && " + sh_word(ARCHIVE_BIN) + " set")
	              .status,
	          0);
	char here[PATH_MAX];
	// Links in the path are resolved, to match the folder named in the message. The call needs a
	// buffer of PATH_MAX bytes.
	ASSERT_TRUE(realpath(work.c_str(), here));
	Outcome r = archive({"--verify", "--compare", "exp/set"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "lotsplit-archive: --compare: the tree is not here: data (looked for "
	                 "from " +
	                     std::string(here) + "); run it in the folder where lotsplit ran\n");
	r = archive({"--verify", "--compare", "--json", "exp/set"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("\"ok\": false"), std::string::npos) << r.out;
	// With --json the result goes to the output, while the error text is still a single line.
	EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
	Invocation inv;
	inv.program = ARCHIVE_BIN;
	inv.args = {"--verify", "--compare", "set"};
	// From here the root data is found, and the same set passes.
	inv.cwd = at("exp");
	r = run_tool(inv);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("set.000.cpio: OK"), std::string::npos) << r.out;
}

// A list given where the master list belongs, in every mode that reads a
// master list, from the folder where lotsplit ran (its first line the
// tree's root, a folder) and from the folder above (where none of its
// lines is there): one line that says so, and nothing written.
TEST_F(FolderAbove, AListInPlaceOfTheMasterListIsSaidOnce)
{
	// Enough lines that a report of each would show.
	for (int i = 0; i < 30; i++)
		write_file(at("exp/data/f" + std::to_string(i)), "f\n");
	ASSERT_EQ(shell(at("exp"), sh_word(LOTSPLIT_BIN) + " -o set data").status, 0);
	// Taken after lotsplit has run, so that its own files do not count as a change.
	const std::vector<std::string> exp_before = dir_names(at("exp"));
	const std::vector<std::string> work_before = dir_names(work);
	// The null at the end is a case of its own, the plain writing run without a mode option. The
	// loop therefore cannot stop on seeing it; it runs the body first and breaks afterwards.
	const char *modes[] = {"--verify",   "--extract=out", "--list",   "--find=*",
	                       "--stage=st", "--plan",        "--only=1", nullptr};
	for (const char **mode = modes;; mode++) {
		for (bool above : {false, true}) {
			std::vector<std::string> args;
			if (*mode)
				args.push_back(*mode);
			// The message must repeat the name as given: exp/set.000 from above, set.000 from the
			// set's folder.
			std::string list = above ? "exp/set.000" : "set.000";
			args.push_back(list);
			Invocation inv;
			inv.program = ARCHIVE_BIN;
			inv.args = args;
			inv.cwd = above ? work : at("exp");
			Outcome r = run_tool(inv);
			std::string said =
			    "lotsplit-archive: " + list +
			    ": a list, not a master list (its lines are paths of the "
			    "tree; a master list's lines name the lists)\n";
			// A writing run adds that it wrote nothing.
			if (!*mode || std::string(*mode) == "--plan" ||
			    std::string(*mode) == "--only=1")
				said += "lotsplit-archive: nothing archived\n";
			// Names the mode and the folder in a failure, since all the runs share the same
			// checks.
			std::string what = std::string(*mode ? *mode : "(write)") +
			                   (above ? " from above" : " from the set's folder");
			EXPECT_EQ(r.status, 1) << what;
			EXPECT_EQ(r.out, "") << what;
			EXPECT_EQ(r.err, said) << what;
		}
		if (!*mode)
			break;
	}
	// Relative targets such as out and st would appear in whichever folder was current, so both
	// folders are compared.
	EXPECT_EQ(dir_names(at("exp")), exp_before);
	EXPECT_EQ(dir_names(work), work_before);
}

// The shell script polls up to 1000 times, 0.01 seconds apart, so about ten seconds besides the
// time of the checks. It stops early when the mount stands or when kill -0 finds the process gone.
// The mount's own output goes to files, which leaves the script's output to cat.
TEST_F(FolderAbove, MountServesTheTree)
{
	if (access("/dev/fuse", F_OK) != 0 || !have("fusermount3") || !have("mountpoint")) {
		// A skip would go unnoticed in CI, so there the missing tools are a failure.
		if (getenv("CI"))
			FAIL() << "FUSE is not here, but CI must run this test";
		GTEST_SKIP() << "no /dev/fuse or fusermount3 here";
	}
	if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0)
		GTEST_SKIP() << "this user cannot open /dev/fuse";
	make_dir(at("mnt"));
	// Mounted in the background, listed once it stands, and unmounted.
	Outcome r = shell(work, sh_word(ARCHIVE_BIN) +
	                            " --mount=mnt exp/set >m.out 2>m.err & p=$!; "
	                            "i=0; while [ $i -lt 1000 ] && ! mountpoint -q mnt && "
	                            "kill -0 $p 2>/dev/null; do sleep 0.01; i=$((i+1)); done; "
	                            "cat mnt/data/sub/b; fusermount3 -u mnt; wait $p");
	// Skips when both signs are there: fusermount complained in the script, and the program said
	// that it could not mount. One alone goes on to the checks.
	if (r.err.find("fusermount") != std::string::npos &&
	    read_file(at("m.err")).find("cannot be mounted") != std::string::npos)
		GTEST_SKIP() << "mounting is not permitted here: " << r.err;
	// The script ends with wait, so this is the exit status of the mounting program itself.
	EXPECT_EQ(r.status, 0) << r.err << read_file(at("m.err"));
	EXPECT_EQ(r.out, "beta\n") << read_file(at("m.err"));
	EXPECT_EQ(read_file(at("m.err")), "") << read_file(at("m.out"));
}

// A damaged archive without an index, mounted: one line, the program's
// name once, the archive once, then the cause.
TEST_F(FolderAbove, MountNamesADamagedArchiveOnce)
{
	if (access("/dev/fuse", F_OK) != 0 || !have("fusermount3") || !have("mountpoint")) {
		if (getenv("CI"))
			FAIL() << "FUSE is not here, but CI must run this test";
		GTEST_SKIP() << "no /dev/fuse or fusermount3 here";
	}
	if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0)
		GTEST_SKIP() << "this user cannot open /dev/fuse";
	make_dir(at("mnt"));
	// Without the index the entries have to come from the archive itself, which is no longer
	// readable as one.
	ASSERT_EQ(shell(at("exp"), "rm set.000.cpio.idx && printf 'not an archive' > set.000.cpio")
	              .status,
	          0);
	Outcome r = shell(work, sh_word(ARCHIVE_BIN) +
	                            " --mount=mnt exp/set >m.out 2>m.err & p=$!; "
	                            "i=0; while [ $i -lt 1000 ] && ! mountpoint -q mnt && "
	                            "kill -0 $p 2>/dev/null; do sleep 0.01; i=$((i+1)); done; "
	                            "fusermount3 -u mnt; wait $p");
	std::string err = read_file(at("m.err"));
	// The newline is part of the match, so nothing may follow the cause on its line.
	EXPECT_NE(err.find("lotsplit-archive: exp/set.000.cpio: Unrecognized archive format\n"),
	          std::string::npos)
	    << err;
	// The program's name must not come a second time, after the archive's.
	EXPECT_EQ(err.find("lotsplit-archive: exp/set.000.cpio: lotsplit-archive"),
	          std::string::npos)
	    << err;
	EXPECT_EQ(err.find("entries before it"), std::string::npos) << err;
}

} // namespace

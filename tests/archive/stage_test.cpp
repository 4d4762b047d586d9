// --stage: every medium of a set in a folder of its own, each of which is
// then checked and restored alone, from a copy of that folder elsewhere,
// with sha256sum and cpio or tar and with lotsplit-archive; hard links
// where they can be, copies where not; and what the staging refuses and
// leaves behind. --plan --stage says what the extras add to a medium.
#include "archive/cpio_check.h"
#include "archive/restore.h"

#include <cerrno>
#include <cstring>
#include <ftw.h>
#include <functional>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct StageCase {
	const char *name;
	std::vector<std::string> options; // of the writing run
	const char *ext;                  // the archives' suffix
	const char *needs;                // the programs the restore runs
	bool pieces;                      // the big file's archive is cut
	bool exact;                       // the plan's figure is exact
};
PRINTS_AS_NAME(StageCase)

const StageCase stage_cases[] = {
    {"Newc", {}, ".cpio", "cpio", false, true},
    {"NewcInPieces", {"--max-size=1.2M"}, ".cpio", "cpio", true, true},
    {"Zstd", {"--compress=zstd"}, ".cpio.zst", "zstd", false, false},
    {"Pax", {"--format=pax"}, ".tar", "tar", false, true},
};

struct stat stat_of(const std::string &path)
{
	struct stat st = {};
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
	return st;
}

// The regular files below root, by their paths relative to it.
std::vector<std::string> files_below(const std::string &root)
{
	static std::vector<std::string> *out;
	static size_t skip;
	std::vector<std::string> found;
	out = &found;
	skip = root.size() + 1;
	nftw(
	    root.c_str(),
	    [](const char *path, const struct stat *st, int, struct FTW *) {
		    if (S_ISREG(st->st_mode))
			    out->push_back(std::string(path).substr(skip));
		    return 0;
	    },
	    16, FTW_PHYS);
	std::sort(found.begin(), found.end());
	return found;
}

// The line of the README that starts with `start`, without it.
std::string readme_line(const std::string &readme, const std::string &start)
{
	for (const std::string &line : split_lines(readme))
		if (line.compare(0, start.size(), start) == 0)
			return line.substr(start.size());
	ADD_FAILURE() << "no line '" << start << "' in the README:\n" << readme;
	return "";
}

class Stage : public ArchiveTest
{
      protected:
	// A tree of three lists at -c 1, and a fourth of one file of 3 MB,
	// walked into lists/set; the set written with `options`.
	void make_set(const std::vector<std::string> &options)
	{
		make_dir(at("data"));
		make_dir(at("data/b"));
		write_file(at("data/a"), pattern("a", 700000));
		write_file(at("data/b/c"), pattern("c", 600000));
		write_file(at("data/b/d"), pattern("d", 500000));
		write_file(at("data/big"), pattern("big", 3000000));
		ASSERT_EQ(symlink("a", at("data/link").c_str()), 0);
		ASSERT_EQ(link(at("data/b/c").c_str(), at("data/b/hard").c_str()), 0);
		make_dir(at("lists"));
		ASSERT_EQ(run({"-c", "1", "-o", "lists/set", "data"}).status, 0);
		std::vector<std::string> args = options;
		args.push_back("lists/set");
		Outcome w = archive(args);
		ASSERT_EQ(w.status, 0) << w.err;
	}

	// A fresh folder outside the work folder, with a space in its name.
	std::string fresh(const std::string &name)
	{
		std::string dir = base + "/" + name;
		make_dir(dir);
		return dir;
	}

	// lotsplit-archive run in another folder.
	Outcome archive_in(const std::string &dir, std::vector<std::string> args)
	{
		Invocation inv;
		inv.program = ARCHIVE_BIN;
		inv.args = std::move(args);
		inv.cwd = dir;
		return run_tool(inv);
	}

	std::string copy_of(const std::string &from, const std::string &name)
	{
		std::string to = fresh(name);
		Outcome c = shell("/", "cp -a " + sh_word(from) + "/. " + sh_word(to));
		EXPECT_EQ(c.status, 0) << c.err;
		return to;
	}
};

class StageSets : public Stage, public testing::WithParamInterface<StageCase>
{
};

// Every medium staged, then each copied alone and checked and restored
// there, as the README says; together they hold the whole tree.
TEST_P(StageSets, EveryMediumChecksAndRestoresFromItsFolderAlone)
{
	const StageCase &c = GetParam();
	NEED("sha256sum");
	NEED(c.needs);
	if (std::string(c.needs) != "cpio")
		NEED("cpio");
	ASSERT_NO_FATAL_FAILURE(make_set(c.options));
	const std::string manifest = read_file(at("lists/set.sha256"));
	const size_t count = split_lines(manifest).size();
	ASSERT_EQ(count, c.pieces ? 7u : 5u) << manifest;
	std::string master;
	for (const std::string &l : split_lines(read_file(at("lists/set"))))
		master += base_of(l) + "\n";

	Outcome s = archive({"--stage=media dir", "lists/set"});
	ASSERT_EQ(s.status, 0) << s.err;
	EXPECT_EQ(s.err, "");
	std::vector<std::string> lines = split_lines(s.out);
	ASSERT_EQ(lines.size(), count) << s.out;
	EXPECT_EQ(dir_names(at("media dir")).size(), count);

	// The pieces of the cut archive, gathered from their media for cat.
	const std::string joined = fresh("joined");
	std::set<std::string> restored;
	for (size_t n = 1; n <= count; n++) {
		char folder[8];
		snprintf(folder, sizeof folder, "%03zu", n);
		const std::string medium = at("media dir/") + folder;
		std::string name = split_lines(manifest)[n - 1].substr(66);
		EXPECT_EQ(lines[n - 1], "media dir/" + std::string(folder) + ": medium " +
		                            std::to_string(n) + " of " + std::to_string(count) +
		                            ", " + name + " (4 linked, 2 written)");
		const bool piece = name.find(".part") != std::string::npos;
		const std::string archive = piece ? name.substr(0, name.find(".part")) : name;
		std::vector<std::string> want = {
		    "README",         "set",     archive + ".idx", name,
		    name + ".sha256", "set.set", "set.sha256"};
		std::sort(want.begin(), want.end());
		EXPECT_EQ(dir_names(medium), want);
		// The archive and the lists' files are the set's own, linked.
		EXPECT_EQ(stat_of(medium + "/" + name).st_ino, stat_of(at("lists/" + name)).st_ino);
		EXPECT_EQ(read_file(medium + "/set.sha256"), manifest);
		// The lists named from the master list's folder, as the manifest names
		// the archives.
		EXPECT_EQ(read_file(medium + "/set"), master);
		EXPECT_EQ(stat_of(medium + "/set").st_nlink, 1u);

		const std::string alone = copy_of(medium, "alone " + std::to_string(n));
		const std::string readme = read_file(alone + "/README");
		EXPECT_NE(readme.find("Medium " + std::to_string(n) + " of " +
		                      std::to_string(count) + " of a set"),
		          std::string::npos)
		    << readme;
		Outcome sum = shell(alone, "sha256sum -c " + sh_word(name + ".sha256"));
		EXPECT_EQ(sum.status, 0) << sum.out << sum.err;
		EXPECT_EQ(sum.out, name + ": OK\n");
		sum = shell(alone, "sha256sum -c --ignore-missing set.sha256");
		EXPECT_EQ(sum.status, 0) << sum.out << sum.err;
		EXPECT_EQ(sum.out, name + ": OK\n");
		// The tool itself, from the folder alone: the lists are not there.
		Outcome v = archive_in(alone, {"--verify", "--only=" + std::to_string(n), "set"});
		EXPECT_EQ(v.status, 0) << v.err;
		EXPECT_EQ(v.out.compare(0, name.size() + 5, name + ": OK,"), 0) << v.out;
		if (piece) {
			Outcome cp = shell(alone, "cp -p * " + sh_word(joined));
			ASSERT_EQ(cp.status, 0) << cp.err;
			continue;
		}
		Outcome x =
		    archive_in(alone, {"--extract=by tool", "--only=" + std::to_string(n), "set"});
		EXPECT_EQ(x.status, 0) << x.err;
		std::vector<std::string> by_tool = files_below(alone + "/by tool");
		for (const std::string &f : by_tool)
			EXPECT_EQ(read_file(alone + "/by tool/" + f), read_file(at(f))) << f;
		// The README's own command, as a user would paste it.
		const std::string command =
		    readme_line(readme, "  mkdir restore && cd restore && ");
		Outcome r = shell(alone, "mkdir restore && cd restore && " + command);
		ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
		for (const std::string &f : files_below(alone + "/restore")) {
			EXPECT_EQ(read_file(alone + "/restore/" + f), read_file(at(f))) << f;
			restored.insert(f);
		}
		EXPECT_EQ(by_tool, files_below(alone + "/restore"));
	}
	if (c.pieces) {
		// The medium of the second piece: its README says where the others are.
		size_t first = 0;
		std::string archive;
		for (size_t n = 1; n <= count && !first; n++) {
			std::string name = split_lines(manifest)[n - 1].substr(66);
			if (name.size() > 8 && name.compare(name.size() - 8, 8, ".part001") == 0) {
				first = n;
				archive = name.substr(0, name.size() - 8);
			}
		}
		ASSERT_NE(first, 0u) << manifest;
		char folder[8];
		snprintf(folder, sizeof folder, "%03zu", first + 1);
		const std::string readme = read_file(at("media dir/") + folder + "/README");
		EXPECT_NE(readme.find("piece 2 of 3 of the archive " + archive +
		                      " (its pieces are media " + std::to_string(first) + " to " +
		                      std::to_string(first + 2) + ")"),
		          std::string::npos)
		    << readme;
		const std::string command =
		    readme_line(readme, "  mkdir restore && cd restore && ");
		EXPECT_EQ(command, "cat ../" + archive + ".part??? | cpio -idm");
		Outcome r = shell(joined, "mkdir restore && cd restore && " + command);
		ASSERT_EQ(r.status, 0) << r.err;
		for (const std::string &f : files_below(joined + "/restore")) {
			EXPECT_EQ(read_file(joined + "/restore/" + f), read_file(at(f))) << f;
			restored.insert(f);
		}
		// The tool, as the README says, names the set's other archives as missing.
		Outcome x = archive_in(joined, {"--extract=by tool", "--keep-going", "set"});
		EXPECT_EQ(x.status, 1) << x.err;
		EXPECT_EQ(files_below(joined + "/by tool"), files_below(joined + "/restore"));
		for (const std::string &f : files_below(joined + "/by tool"))
			EXPECT_EQ(read_file(joined + "/by tool/" + f), read_file(at(f))) << f;
	}
	EXPECT_EQ(std::vector<std::string>(restored.begin(), restored.end()),
	          (std::vector<std::string>{"data/a", "data/b/c", "data/b/d", "data/b/hard",
	                                    "data/big"}));

	// A second run over the same media changes nothing and says so.
	Outcome again = archive({"--stage=media dir", "lists/set"});
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_NE(again.out.find("medium 1 of " + std::to_string(count) + ", set.000" +
	                         std::string(c.ext) + " (6 already there)"),
	          std::string::npos)
	    << again.out;
}

// The plan's figure for the extras against the staged files: exact where
// the plan knows every byte, else no less than any medium's.
TEST_P(StageSets, PlanSaysWhatTheExtrasAddToAMedium)
{
	const StageCase &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(make_set(c.options));
	// The plan of a set whose archives are yet to be written.
	for (const std::string &line : split_lines(read_file(at("lists/set.sha256")))) {
		std::string name = line.substr(66);
		ASSERT_EQ(unlink(at("lists/" + name).c_str()), 0) << name;
		ASSERT_EQ(unlink(at("lists/" + name + ".sha256").c_str()), 0) << name;
	}
	std::vector<std::string> args = c.options;
	args.insert(args.end(), {"--plan", "--stage=media", "lists/set"});
	// --max-size bounds the media too: a full piece and its extras do not fit.
	Outcome p = archive(args);
	ASSERT_EQ(p.status, c.pieces ? 1 : 0) << p.err;
	EXPECT_FALSE(exists(at("media")));
	std::smatch m;
	const std::string last = split_lines(p.out).back();
	ASSERT_TRUE(std::regex_match(
	    last, m,
	    std::regex("--stage adds at most ([0-9]+) bytes to a medium \\(medium ([0-9]+): the "
	               "master list ([0-9]+), the manifest ([0-9]+), the record ([0-9]+), the "
	               "README ([0-9]+), the index ([0-9]+), the checksum file ([0-9]+); (.*)\\)")))
	    << p.out;
	EXPECT_EQ(m[9], c.exact ? "exact"
	                        : "an upper bound, the compressed archives' pieces and frames "
	                          "not known before they are written");

	std::vector<std::string> write = c.options;
	write.push_back("lists/set");
	ASSERT_EQ(archive(write).status, 0);
	Outcome s = archive({"--stage=media", "lists/set"});
	ASSERT_EQ(s.status, 0) << s.err;
	const std::string manifest = read_file(at("lists/set.sha256"));
	const std::vector<std::string> lines = split_lines(manifest);
	int64_t most = 0;
	size_t which = 0;
	for (size_t n = 1; n <= lines.size(); n++) {
		char folder[16];
		snprintf(folder, sizeof folder, "media/%03zu/", n);
		const std::string name = lines[n - 1].substr(66);
		const std::string archive = name.substr(0, name.find(".part"));
		int64_t extras = 0;
		for (const std::string &f :
		     std::vector<std::string>{"set", "set.sha256", "set.set", "README",
		                              archive + ".idx", name + ".sha256"})
			extras += size_of(at(folder + f));
		if (extras > most) {
			most = extras;
			which = n;
		}
	}
	char folder[16];
	snprintf(folder, sizeof folder, "media/%03zu/", which);
	const std::string name = lines[which - 1].substr(66);
	const std::string archive = name.substr(0, name.find(".part"));
	const int64_t real[] = {most,
	                        static_cast<int64_t>(which),
	                        size_of(at(std::string(folder) + "set")),
	                        size_of(at(std::string(folder) + "set.sha256")),
	                        size_of(at(std::string(folder) + "set.set")),
	                        size_of(at(std::string(folder) + "README")),
	                        size_of(at(folder + archive + ".idx")),
	                        size_of(at(folder + name + ".sha256"))};
	const char *what[] = {"total",  "medium", "master list", "manifest",
	                      "record", "README", "index",       "checksum file"};
	for (size_t k = 0; k < 8; k++) {
		const int64_t said = std::stoll(m[k + 1]);
		if (c.exact) {
			EXPECT_EQ(said, real[k]) << what[k] << "\n" << p.out;
		} else if (k != 1) {
			EXPECT_GE(said, real[k]) << what[k] << "\n" << p.out;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Sets, StageSets, testing::ValuesIn(stage_cases),
                         [](const testing::TestParamInfo<StageCase> &i) { return i.param.name; });

// --only=N stages medium N alone; a number that is no medium stages nothing.
TEST_F(Stage, OnlyStagesOneMedium)
{
	ASSERT_NO_FATAL_FAILURE(make_set({}));
	Outcome s = archive({"--stage=media", "--only=2", "lists/set"});
	ASSERT_EQ(s.status, 0) << s.err;
	EXPECT_EQ(s.out, "media/002: medium 2 of 5, set.001.cpio (4 linked, 2 written)\n");
	EXPECT_EQ(dir_names(at("media")), std::vector<std::string>{"002"});

	struct {
		const char *only, *err;
	} refused[] = {
	    {"0", "lotsplit-archive: --only=0: with --stage, --only takes a medium's number, "
	          "from 1\n"},
	    {"x", "lotsplit-archive: --only=x: with --stage, --only takes a medium's number, "
	          "from 1\n"},
	    {"6", "lotsplit-archive: --only=6: the set has 5 media\n"},
	};
	for (const auto &r : refused) {
		Outcome o =
		    archive({"--stage=other", std::string("--only=") + r.only, "lists/set"});
		EXPECT_EQ(o.status, 1) << r.only;
		EXPECT_EQ(o.err, std::string(r.err) + "lotsplit-archive: nothing staged\n");
		EXPECT_EQ(o.out, "");
		EXPECT_FALSE(exists(at("other"))) << r.only;
	}
}

// The copies on their way that a killed run left beside each file of a
// medium: a rerun removes those of its own form, and no other file.
TEST_F(Stage, ARerunRemovesTheCopiesAKilledRunLeft)
{
	ASSERT_NO_FATAL_FAILURE(make_set({}));
	Outcome first = archive({"--stage=media", "--only=2", "lists/set"});
	ASSERT_EQ(first.status, 0) << first.err;
	const std::vector<std::string> staged = files_below(at("media/002"));
	ASSERT_FALSE(staged.empty());
	std::vector<std::string> stale, others;
	for (const std::string &rel : staged) {
		size_t slash = rel.rfind('/');
		std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
		std::string name = rel.substr(folder.size());
		ASSERT_EQ(unlink(at("media/002/" + rel).c_str()), 0);
		stale.push_back(folder + "." + name + ".stage-0123456789abcdef");
		// Not of the form: another name, a hex part of another length or case.
		others.push_back(folder + "." + name + ".stage-0123456789abcde");
		others.push_back(folder + "." + name + ".stage-0123456789ABCDEF");
		others.push_back(folder + "." + name + "x.stage-0123456789abcdef");
	}
	for (const std::string &rel : stale)
		write_file(at("media/002/" + rel), "part of a copy");
	for (const std::string &rel : others)
		write_file(at("media/002/" + rel), "mine");
	Outcome again = archive({"--stage=media", "--only=2", "lists/set"});
	ASSERT_EQ(again.status, 0) << again.err;
	EXPECT_EQ(again.out, first.out);
	for (const std::string &rel : stale)
		EXPECT_FALSE(exists(at("media/002/" + rel))) << rel;
	for (const std::string &rel : others)
		EXPECT_EQ(read_file(at("media/002/" + rel)), "mine") << rel;
	std::vector<std::string> want = staged;
	want.insert(want.end(), others.begin(), others.end());
	std::sort(want.begin(), want.end());
	EXPECT_EQ(files_below(at("media/002")), want);
}

// On another file system a medium is a copy, byte for byte with the mode
// and times of the set's files.
TEST_F(Stage, CopiesWhereItCannotLink)
{
	struct stat shm, here;
	if (stat("/dev/shm", &shm) != 0 || stat(work.c_str(), &here) != 0 ||
	    shm.st_dev == here.st_dev || access("/dev/shm", W_OK) != 0) {
		if (getenv("CI"))
			FAIL()
			    << "/dev/shm is not another writable file system here, but CI must run "
			       "this test";
		GTEST_SKIP() << "/dev/shm is not another writable file system here";
	}
	ASSERT_NO_FATAL_FAILURE(make_set({}));
	char templ[] = "/dev/shm/lotsplit-stage-XXXXXX";
	ASSERT_NE(mkdtemp(templ), nullptr) << strerror(errno);
	const std::string dir = std::string(templ) + "/media";
	Outcome s = archive({"--stage=" + dir, "--only=1", "lists/set"});
	EXPECT_EQ(s.status, 0) << s.err;
	EXPECT_EQ(s.out, dir + "/001: medium 1 of 5, set.000.cpio (4 copied, 2 written)\n");
	for (const char *f :
	     {"set.000.cpio", "set.000.cpio.sha256", "set.000.cpio.idx", "set.sha256"}) {
		struct stat from = stat_of(at(std::string("lists/") + f)),
		            to = stat_of(dir + "/001/" + f);
		EXPECT_EQ(read_file(dir + "/001/" + f), read_file(at(std::string("lists/") + f)))
		    << f;
		EXPECT_EQ(to.st_mode, from.st_mode) << f;
		EXPECT_EQ(to.st_mtim.tv_sec, from.st_mtim.tv_sec) << f;
		EXPECT_EQ(to.st_mtim.tv_nsec, from.st_mtim.tv_nsec) << f;
		EXPECT_EQ(to.st_nlink, 1u) << f;
	}
	// No temporary name is left.
	EXPECT_EQ(dir_names(dir + "/001").size(), 7u);
	Outcome again = archive({"--stage=" + dir, "--only=1", "lists/set"});
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_EQ(again.out, dir + "/001: medium 1 of 5, set.000.cpio (6 already there)\n");

	// A copy cut short (a file-size limit, as a full medium) leaves no
	// part of a file under a name, and no README.
	Invocation inv;
	inv.program = ARCHIVE_BIN;
	inv.args = {"--stage=" + dir, "--only=4", "lists/set"};
	inv.cwd = work;
	inv.fsize_limit = 100000;
	Outcome cut = run_tool(inv);
	EXPECT_EQ(cut.status, 1);
	EXPECT_EQ(cut.err, "lotsplit-archive: " + dir +
	                       "/004/set.003.cpio: File too large\nlotsplit-archive: nothing "
	                       "staged\n");
	EXPECT_EQ(dir_names(dir + "/004"), std::vector<std::string>{});

	// A copy is read, and checked: a damaged archive is not staged.
	const std::string second = split_lines(read_file(at("lists/set.sha256")))[1].substr(66);
	{
		std::string bytes = read_file(at("lists/" + second));
		bytes[1000] ^= 0x20;
		write_file(at("lists/" + second), bytes);
	}
	Outcome bad = archive({"--stage=" + dir, "--only=2", "lists/set"});
	EXPECT_EQ(bad.status, 1);
	EXPECT_EQ(bad.err, "lotsplit-archive: " + dir + "/002/" + second +
	                       ": its copy does not match its SHA-256 in the manifest; not "
	                       "staged\nlotsplit-archive: nothing staged\n");
	EXPECT_EQ(dir_names(dir + "/002"), std::vector<std::string>{});
	shell("/", "rm -rf " + sh_word(templ));
}

// What stands in the way is named once, left as it is, and nothing is
// staged through it or over it; the other media are staged.
TEST_F(Stage, RefusesWhatStandsInTheWay)
{
	ASSERT_NO_FATAL_FAILURE(make_set({}));
	make_dir(at("outside"));
	struct Case {
		const char *name;
		std::function<void()> plant;
		std::string err;
		const char *left; // a file whose bytes must stay "mine"; "" for none
	};
	const std::vector<Case> cases = {
	    {"DirIsAFile", [this] { write_file(at("media"), "mine"); },
	     "lotsplit-archive: media: Not a directory\nlotsplit-archive: nothing staged\n",
	     "media"},
	    {"DifferentFile",
	     [this] {
		     make_dir(at("media"));
		     make_dir(at("media/002"));
		     write_file(at("media/002/set.001.cpio"), "mine");
	     },
	     "lotsplit-archive: media/002/set.001.cpio: a different file is there; it is left "
	     "as it is, and this medium is not staged\n",
	     "media/002/set.001.cpio"},
	    {"FolderForAFile",
	     [this] {
		     make_dir(at("media"));
		     make_dir(at("media/002"));
		     make_dir(at("media/002/set.001.cpio.idx"));
	     },
	     "lotsplit-archive: media/002/set.001.cpio.idx: something other than a file stands "
	     "there; it is left as it is\n",
	     ""},
	    {"LinkForAMedium",
	     [this] {
		     make_dir(at("media"));
		     ASSERT_EQ(symlink("../outside", at("media/002").c_str()), 0);
	     },
	     "lotsplit-archive: media/002: a symbolic link stands there; nothing is staged "
	     "through it\n",
	     ""},
	    {"LinkForAFile",
	     [this] {
		     make_dir(at("media"));
		     make_dir(at("media/002"));
		     write_file(at("outside/mine"), "mine");
		     ASSERT_EQ(symlink("../../outside/mine", at("media/002/set.sha256").c_str()),
		               0);
	     },
	     "lotsplit-archive: media/002/set.sha256: a symbolic link stands there; nothing is "
	     "staged through it\n",
	     "outside/mine"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		shell(work, "rm -rf media outside/*");
		c.plant();
		Outcome s = archive({"--stage=media", "lists/set"});
		EXPECT_EQ(s.status, 1);
		EXPECT_EQ(s.err, c.err);
		if (*c.left) {
			EXPECT_EQ(read_file(at(c.left)), "mine");
		}
		EXPECT_EQ(dir_names(at("outside")),
		          *c.left && std::string(c.left).find("outside") == 0
		              ? std::vector<std::string>{"mine"}
		              : std::vector<std::string>{});
		if (std::string(c.name) == "DirIsAFile")
			continue;
		// The medium in the way has no README; the others are staged.
		EXPECT_FALSE(exists(at("media/002/README")));
		for (const char *other : {"001", "003", "004", "005"})
			EXPECT_TRUE(exists(at(std::string("media/") + other + "/README"))) << other;
		EXPECT_EQ(split_lines(s.out).size(), 4u) << s.out;
	}
}

// Archives named with folders keep them below the medium's folder, where
// their checksum files check in their own folder; a name that would leave
// the medium's folder is refused before anything is made.
TEST_F(Stage, NamesWithFoldersKeepTheirLayout)
{
	NEED("sha256sum");
	make_dir(at("data"));
	write_file(at("data/f"), "f\n");
	make_dir(at("sub"));
	write_file(at("sub/hand.000"), "data\ndata/f\n");
	write_file(at("hand"), "sub/hand.000\n");
	ASSERT_EQ(archive({"hand"}).status, 0);
	Outcome s = archive({"--stage=media", "hand"});
	ASSERT_EQ(s.status, 0) << s.err;
	EXPECT_EQ(s.out, "media/001: medium 1 of 1, sub/hand.000.cpio (6 linked)\n");
	EXPECT_EQ(dir_names(at("media/001")),
	          (std::vector<std::string>{"README", "hand", "hand.set", "hand.sha256", "sub"}));
	EXPECT_EQ(dir_names(at("media/001/sub")),
	          (std::vector<std::string>{"hand.000.cpio", "hand.000.cpio.idx",
	                                    "hand.000.cpio.sha256"}));
	const std::string alone = copy_of(at("media/001"), "alone");
	EXPECT_EQ(shell(alone, "sha256sum -c --ignore-missing hand.sha256").out,
	          "sub/hand.000.cpio: OK\n");
	EXPECT_EQ(shell(alone + "/sub", "sha256sum -c hand.000.cpio.sha256").out,
	          "hand.000.cpio: OK\n");
	EXPECT_NE(
	    read_file(alone + "/README").find("  cd sub && sha256sum -c hand.000.cpio.sha256\n"),
	    std::string::npos);

	// A link planted on the way to a file of the medium is not followed.
	shell(work,
	      "rm -rf media && mkdir -p media/001 outside && ln -s ../../outside media/001/sub");
	Outcome planted = archive({"--stage=media", "hand"});
	EXPECT_EQ(planted.status, 1);
	EXPECT_EQ(planted.err, "lotsplit-archive: media/001/sub/hand.000.cpio: a symbolic link "
	                       "stands on the way; nothing is staged through it\nlotsplit-archive: "
	                       "nothing staged\n");
	EXPECT_EQ(dir_names(at("outside")), std::vector<std::string>{});

	// The master list in a folder of its own, its list beside the set.
	make_dir(at("m"));
	write_file(at("m/up"), "sub/hand.000\n");
	ASSERT_EQ(archive({"m/up"}).status, 0);
	Outcome out = archive({"--stage=media2", "m/up"});
	EXPECT_EQ(out.status, 1);
	EXPECT_EQ(out.err, "lotsplit-archive: sub/hand.000: not below the master list's "
	                   "folder m, so it has no place on a medium\nlotsplit-archive: nothing "
	                   "staged\n");
	EXPECT_FALSE(exists(at("media2")));
}

} // namespace

namespace
{

// A set written before checksum files named their archive by its file name:
// each medium gets a checksum file of its own that does.
TEST_F(Stage, ChecksumFilesOfASetWrittenBefore)
{
	NEED("sha256sum");
	ASSERT_NO_FATAL_FAILURE(make_set({}));
	const std::string line = split_lines(read_file(at("lists/set.000.cpio.sha256")))[0];
	const std::string hex = line.substr(0, 64);
	write_file(at("lists/set.000.cpio.sha256"), hex + "  lists/set.000.cpio\n");
	Outcome s = archive({"--stage=media", "--only=1", "lists/set"});
	ASSERT_EQ(s.status, 0) << s.err;
	EXPECT_EQ(s.out, "media/001: medium 1 of 5, set.000.cpio (3 linked, 3 written)\n");
	EXPECT_EQ(read_file(at("media/001/set.000.cpio.sha256")), hex + "  set.000.cpio\n");
	Outcome sum = shell(at("media/001"), "sha256sum -c set.000.cpio.sha256");
	EXPECT_EQ(sum.status, 0) << sum.err;
	EXPECT_EQ(read_file(at("lists/set.000.cpio.sha256")), hex + "  lists/set.000.cpio\n");
}

} // namespace

namespace
{

// The bytes of the files of one medium's folder.
int64_t medium_bytes(const std::string &folder)
{
	int64_t total = 0;
	for (const std::string &f : files_below(folder))
		total += size_of(folder + "/" + f);
	return total;
}

// With --max-size, --stage and --plan --stage count all a medium holds: a
// medium too full is refused before anything is made, with the largest
// --max-size to write the set with named; written with that, every medium
// fits, and one byte more does not. The archives are exact multiples of
// the size they are cut at, and the tree holds an empty file.
TEST_F(Stage, MaxSizeCountsAllAMediumHolds)
{
	make_dir(at("data"));
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(shell(work, "truncate -s 3000000 data/f" + std::to_string(i)).status, 0);
	write_file(at("data/empty"), "");
	ASSERT_EQ(run({"-c", "5", "data"}).status, 0);
	ASSERT_EQ(archive({"--max-size=2000000"}).status, 0);
	const std::string told = "lotsplit-archive: every medium fits once the set is written "
	                         "with --max-size=";
	Outcome s = archive({"--stage=media", "--max-size=2000000"});
	EXPECT_EQ(s.status, 1);
	EXPECT_FALSE(exists(at("media")));
	size_t at_told = s.err.find(told);
	ASSERT_NE(at_told, std::string::npos) << s.err;
	const std::string size = s.err.substr(at_told + told.size()).substr(0, 7);
	EXPECT_NE(s.err.find("lotsplit-archive: media/001: medium 1 would hold "),
	          std::string::npos)
	    << s.err;
	EXPECT_EQ(s.err.substr(s.err.size() - 33), "lotsplit-archive: nothing staged\n");
	// The plan says the same, and the same size.
	Outcome p = archive({"--plan", "--stage=media", "--max-size=2000000"});
	EXPECT_EQ(p.status, 1);
	EXPECT_NE(p.err.find(told + size + " and staged with --max-size=2000000\n"),
	          std::string::npos)
	    << p.err;
	EXPECT_FALSE(exists(at("media")));
	// One byte more than the size named: a medium is too full.
	ASSERT_EQ(archive({"--max-size=" + std::to_string(std::stoll(size) + 1)}).status, 0);
	EXPECT_EQ(archive({"--stage=more", "--max-size=2000000"}).status, 1);
	EXPECT_FALSE(exists(at("more")));
	ASSERT_EQ(archive({"--max-size=" + size}).status, 0);
	Outcome ok = archive({"--stage=media", "--max-size=2000000"});
	ASSERT_EQ(ok.status, 0) << ok.err;
	int64_t most = 0;
	for (const std::string &d : dir_names(at("media")))
		most = std::max(most, medium_bytes(at("media/" + d)));
	EXPECT_EQ(most, 2000000);
}

// The plan's figures against the written files, byte for byte, where an
// archive is an exact multiple of --max-size and its index has an empty
// file's line.
TEST_F(Stage, PlanIsExactAtTheEdges)
{
	make_dir(at("data"));
	write_file(at("data/empty"), "");
	ASSERT_EQ(shell(work, "truncate -s 3000000 data/big").status, 0);
	ASSERT_EQ(run({"-c", "5", "data"}).status, 0);
	// The archive's size, and a --max-size of half of it.
	ASSERT_EQ(archive({}).status, 0);
	const int64_t whole = size_of(at("cpio-list.000.cpio"));
	ASSERT_EQ(whole % 2, 0) << whole;
	const std::string half = "--max-size=" + std::to_string(whole / 2);
	ASSERT_EQ(shell(work, "rm cpio-list.000.cpio*").status, 0);
	// Its plan, though a medium with its extras holds more than that.
	Outcome p = archive({"--plan", "--stage=media", half});
	ASSERT_EQ(p.status, 1) << p.err;
	EXPECT_NE(p.out.find(" in 2 pieces of at most " + std::to_string(whole / 2) + " bytes\n"),
	          std::string::npos)
	    << p.out;
	ASSERT_EQ(archive({half}).status, 0);
	EXPECT_TRUE(exists(at("cpio-list.000.cpio.part002")));
	EXPECT_FALSE(exists(at("cpio-list.000.cpio.part003")));
	ASSERT_EQ(archive({"--stage=media"}).status, 0);
	std::smatch m;
	ASSERT_TRUE(std::regex_search(p.out, m, std::regex("the index ([0-9]+), ")));
	EXPECT_EQ(std::stoll(m[1]), size_of(at("cpio-list.000.cpio.idx"))) << p.out;
	ASSERT_TRUE(std::regex_search(p.out, m, std::regex("adds at most ([0-9]+) bytes")));
	const int64_t said = std::stoll(m[1]);
	int64_t most = 0;
	for (const char *d : {"001", "002"}) {
		const std::string folder = at(std::string("media/") + d);
		const std::string piece =
		    std::string("cpio-list.000.cpio.part00") + (d[2] == '1' ? "1" : "2");
		const int64_t extras = medium_bytes(folder) - size_of(folder + "/" + piece);
		EXPECT_LE(extras, said) << d;
		most = std::max(most, extras);
	}
	// Not a byte more either: the plan counts the index's piece lines exactly.
	EXPECT_EQ(most, said);
}

} // namespace

// Tests of what the writer reads: the root of the set and the paths below
// it, never through a symbolic link on the way, whatever a user who can
// write into the tree did to it after the walk and whatever a list says. A
// secret outside the root stands for /etc/shadow: no archive may hold its
// bytes. And the writer's own files where /proc is missing or a file-size
// limit is set.
#include "archive/cpio_check.h"
#include "archive/running.h"

#include "set_root.h"

#include <archive.h>
#include <archive_entry.h>

namespace
{

const std::string secret = "the bytes of the secret outside the root, 7f3a9c0e";

// Every entry of an archive by its name as stored, with its data.
std::vector<std::pair<std::string, std::string>> archive_entries(const std::string &path)
{
	std::vector<std::pair<std::string, std::string>> entries;
	struct archive *a = archive_read_new();
	archive_read_support_format_all(a);
	archive_read_support_filter_all(a);
	if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
		ADD_FAILURE() << path << ": " << archive_error_string(a);
		archive_read_free(a);
		return entries;
	}
	struct archive_entry *e;
	int r;
	while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
		std::string data;
		char buf[65536];
		la_ssize_t n;
		while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
			data.append(buf, static_cast<size_t>(n));
		EXPECT_EQ(n, 0) << path << ": " << archive_error_string(a);
		entries.emplace_back(archive_entry_pathname(e), data);
	}
	EXPECT_EQ(r, ARCHIVE_EOF) << path << ": " << archive_error_string(a);
	archive_read_free(a);
	return entries;
}

std::vector<std::string> names_of(const std::string &archive)
{
	std::vector<std::string> names;
	for (const auto &e : archive_entries(archive))
		names.push_back(e.first);
	return names;
}

// The paths of a list, each line one, as a list that holds no newline name
// reads.
std::vector<std::string> lines_of(const std::string &list)
{
	return split_lines(read_file(list));
}

// The helpers are public, for the tables' cases.
class BelowRoot : public ArchiveTest
{
      protected:
	void SetUp() override
	{
		ArchiveTest::SetUp();
		// Beside the tree t, under a name that starts as the root does.
		make_dir(at("t-hidden"));
		write_file(at("t-hidden/shadow"), secret);
	}

      public:
	// lotsplit with these arguments, in the work folder.
	Outcome walk(std::vector<std::string> args)
	{
		return run(std::move(args));
	}

	// The secret's folder by its absolute path.
	std::string hidden() const
	{
		return work + "/t-hidden";
	}

	// Makes every folder of a relative path below the work folder.
	void make_dirs(const std::string &path)
	{
		for (size_t slash = 0; slash != std::string::npos;) {
			slash = path.find('/', slash + 1);
			std::string part = path.substr(0, slash);
			if (!part.empty() && !exists(at(part)))
				make_dir(at(part));
		}
	}

	// The line of a list that is exactly text, from 1.
	size_t line_of(const std::string &list, const std::string &text)
	{
		std::vector<std::string> lines = lines_of(at(list));
		for (size_t i = 0; i < lines.size(); i++)
			if (lines[i] == text)
				return i + 1;
		ADD_FAILURE() << list << " has no line " << text;
		return 0;
	}

	// Whether any archive in the work folder holds the secret's bytes.
	bool secret_archived()
	{
		bool found = false;
		for (const auto &name : dir_names(work)) {
			if (name.find(".cpio") == std::string::npos ||
			    (name.size() > 7 && name.substr(name.size() - 7) == ".sha256") ||
			    (name.size() > 4 && name.substr(name.size() - 4) == ".idx"))
				continue;
			for (const auto &e : archive_entries(at(name)))
				if (e.second.find(secret) != std::string::npos)
					found = true;
		}
		return found;
	}
};

// --- Refused by the plan --------------------------------------------------------

// What a user who can write into the tree did after the walk, or what a
// list was made to say: the set "set" of the tree t, then the change. Gives
// the refusal, without "lotsplit-archive: ", and the --only of its list.
struct Escape {
	const char *name;
	void (*make)(BelowRoot &t, std::string &message, std::string &only);
	bool dereference_too; // -L refuses it alike
};
PRINTS_AS_NAME(Escape)

class Escaped : public BelowRoot, public testing::WithParamInterface<Escape>
{
};

// A tree t of a file and a folder, walked into the set "set".
void walked_tree(BelowRoot &t)
{
	make_dir("t");
	make_dir("t/d");
	write_file("t/d/shadow", "the tree's own file\n");
	write_file("t/f", "f\n");
	Outcome r = t.walk({"-o", "set", "t"});
	ASSERT_EQ(r.status, 0) << r.err;
}

// A line added to the list of the walk by hand.
void add_line(const std::string &line, std::string &message, std::string &only,
              const std::string &why)
{
	write_file("set.000", read_file("set.000") + line + "\n");
	message = "set.000: line " + std::to_string(split_lines(read_file("set.000")).size()) +
	          ": " + line + ": " + why;
	only = "1";
}

const Escape escapes[] = {
    {"FolderSwappedForALink",
     [](BelowRoot &t, std::string &message, std::string &only) {
	     walked_tree(t);
	     ASSERT_EQ(rename("t/d", "t/d.old"), 0);
	     ASSERT_EQ(symlink(t.hidden().c_str(), "t/d"), 0);
	     message = "set.000: line " + std::to_string(t.line_of("set.000", "t/d/shadow")) +
	               ": t/d/shadow: changed since the walk (a symbolic link on the way)";
	     only = "1";
     },
     false},
    // A folder "a\n" that mirrors the secret's absolute path: its lines
    // are t/u/a and the secret's own path, and t/u/a is a file.
    {"NewlineNameWhoseFirstLineIsAFile",
     [](BelowRoot &t, std::string &message, std::string &only) {
	     make_dir("t");
	     make_dir("t/u");
	     write_file("t/u/a", "a file of the tree\n");
	     std::string mirror = "t/u/a\n" + t.hidden();
	     t.make_dirs(mirror);
	     write_file(mirror + "/shadow", "the tree's own file\n");
	     ASSERT_EQ(t.walk({"-o", "set", "t"}).status, 0);
	     size_t last = t.line_of("set.000", t.hidden() + "/shadow");
	     message = "set.000: lines " + std::to_string(last - 1) + " to " +
	               std::to_string(last) + ": t/u/a\\n" + t.hidden() + "/shadow: line " +
	               std::to_string(last - 1) +
	               " alone and the lines joined both name a path; the list is refused "
	               "rather than guessed";
	     only = "1";
     },
     true},
    {"AbsolutePathOutside",
     [](BelowRoot &b, std::string &message, std::string &only) {
	     walked_tree(b);
	     add_line(b.hidden() + "/shadow", message, only, "not below the root t of the set");
     },
     true},
    // Beside the root, under a name that starts as the root's does.
    {"RelativePathBeside",
     [](BelowRoot &b, std::string &message, std::string &only) {
	     walked_tree(b);
	     add_line("t-hidden/shadow", message, only, "not below the root t of the set");
     },
     true},
    {"DotDotOutOfTheRoot",
     [](BelowRoot &b, std::string &message, std::string &only) {
	     walked_tree(b);
	     add_line("t/../t-hidden/shadow", message, only,
	              "a \"..\" in it could lead out of the root t of the set");
     },
     true},
    // The root is the first line of the set, for a one-list run of the
    // second list too.
    {"OutsideInALaterList",
     [](BelowRoot &b, std::string &message, std::string &only) {
	     walked_tree(b);
	     write_file("set.001", "t/f\n" + b.hidden() + "/shadow\n");
	     write_file("set", "set.000\nset.001\n");
	     write_file("set.000", "t\nt/d\n");
	     message =
	         "set.001: line 2: " + b.hidden() + "/shadow: not below the root t of the set";
	     only = "2";
     },
     true},
    // Nothing is below an empty name, which no walk writes for its root; with
    // -L, where the root is not opened, it would take any absolute path.
    {"EmptyLineForTheRoot",
     [](BelowRoot &b, std::string &message, std::string &only) {
	     write_file("set.000", "\n" + b.hidden() + "/shadow\n");
	     write_file("set", "set.000\n");
	     message = "set.000: line 1: an empty line where the root of the set should be";
	     only = "1";
     },
     true},
};

// Status 1, the refusal named with its list and line, nothing written and
// nothing outside the root read: in the plan, the whole run and a one-list
// run alike.
TEST_P(Escaped, RefusedInEveryMode)
{
	const Escape &c = GetParam();
	std::string message, only;
	ASSERT_NO_FATAL_FAILURE(c.make(*this, message, only));
	std::vector<std::string> before = dir_names(work);
	for (bool dereference : {false, true}) {
		if (dereference && !c.dereference_too)
			continue;
		for (const std::string &mode :
		     {std::string("--plan"), std::string("-j1"), "--only=" + only}) {
			SCOPED_TRACE(mode + (dereference ? " -L" : ""));
			std::vector<std::string> args = {mode};
			if (dereference)
				args.push_back("-L");
			args.push_back("set");
			Outcome r = archive(args);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_NE(r.err.find("lotsplit-archive: " + message + "\n"),
			          std::string::npos)
			    << r.err;
			EXPECT_NE(r.err.find("lotsplit-archive: nothing archived\n"),
			          std::string::npos)
			    << r.err;
			EXPECT_EQ(dir_names(work), before);
			EXPECT_FALSE(secret_archived());
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Plan, Escaped, testing::ValuesIn(escapes),
                         [](const auto &info) { return info.param.name; });

// --- Refused by the writer ------------------------------------------------------

// A change made while set.000 is being written, the run stopped with its
// file open: after the plan let set.001 pass.
struct WhileWriting {
	const char *name;
	// The tree below t that set.001 names, and its lines.
	std::string (*make)(BelowRoot &t);
	void (*act)(BelowRoot &t);
	// The refusal of set.001, without "lotsplit-archive: " (@ is the
	// secret's folder).
	const char *message;
};
PRINTS_AS_NAME(WhileWriting)

class ChangedWhileWritten : public BelowRoot, public testing::WithParamInterface<WhileWriting>
{
};

std::string replace_at(std::string text, const std::string &folder)
{
	size_t at = text.find('@');
	if (at != std::string::npos)
		text.replace(at, 1, folder);
	return text;
}

const WhileWriting while_writing[] = {
    {"FolderBecomesALink",
     [](BelowRoot &) {
	     make_dir("t/d");
	     write_file("t/d/shadow", "the tree's own file\n");
	     return std::string("t/d\nt/d/shadow\n");
     },
     [](BelowRoot &b) {
	     if (rename("t/d", "t/d.old") != 0 || symlink(b.hidden().c_str(), "t/d") != 0)
		     ADD_FAILURE() << "t/d: " << strerror(errno);
     },
     "set.001: line 2: t/d/shadow: changed since the walk (a symbolic link on the way); "
     "set.001.cpio.zst not written"},
    // The name "a\n@/shadow" below t/u, one entry at the plan; then t/u/a
    // is made, and its second line is the secret's own path.
    {"NewlineNameFallsApart",
     [](BelowRoot &t) {
	     std::string mirror = "t/u/a\n" + t.hidden();
	     t.make_dirs(mirror);
	     write_file(mirror + "/shadow", "the tree's own file\n");
	     return "t/u\n" + mirror + "/shadow\n";
     },
     [](BelowRoot &) { write_file("t/u/a", "made after the plan\n"); },
     "set.001: line 3: @/shadow: not below the root t of the set; set.001.cpio.zst not "
     "written"},
};

// That archive fails, naming its line; the other is written; the status is
// 1, nothing outside the root is read and no temporary file is left.
TEST_P(ChangedWhileWritten, FailsThatArchive)
{
	const WhileWriting &c = GetParam();
	make_dir(at("t"));
	make_file(at("t/big"), 4 << 20);
	write_file(at("set.000"), "t\nt/big\n");
	write_file(at("set.001"), c.make(*this));
	write_file(at("set"), "set.000\nset.001\n");
	Running r =
	    spawn_archive(work, base, {"-j", "1", "--compress=zstd", "set"}, stop_at("data t/big"));
	ASSERT_TRUE(wait_stopped(r)) << read_file(r.err);
	c.act(*this);
	resume(r);
	Outcome o = finish(r);
	EXPECT_EQ(o.status, 1) << o.err;
	EXPECT_NE(o.err.find("lotsplit-archive: " + replace_at(c.message, hidden()) + "\n"),
	          std::string::npos)
	    << o.err;
	EXPECT_NE(o.err.find("lotsplit-archive: 1 of 2 archives failed\n"), std::string::npos)
	    << o.err;
	EXPECT_EQ(o.out.find("set.001"), std::string::npos) << o.out;
	EXPECT_EQ(names_of(at("set.000.cpio.zst")), lines_of(at("set.000")));
	EXPECT_FALSE(exists(at("set.001.cpio.zst")));
	for (const auto &name : dir_names(work))
		EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
	EXPECT_FALSE(secret_archived());
}

INSTANTIATE_TEST_SUITE_P(Write, ChangedWhileWritten, testing::ValuesIn(while_writing),
                         [](const auto &info) { return info.param.name; });

// --- What is archived -------------------------------------------------------------

// Without a t/u/a, the lines t/u/a and the secret's own path are the one
// name "a\n@/shadow" below t/u: one entry, its own data, the secret unread.
TEST_F(BelowRoot, NewlineNameBelowTheRootIsOneEntry)
{
	make_dir(at("t"));
	make_dir(at("t/u"));
	std::string mirror = "t/u/a\n" + hidden();
	make_dirs(mirror);
	write_file(at(mirror + "/shadow"), "the tree's own file\n");
	ASSERT_EQ(run({"-o", "set", "t"}).status, 0);
	Outcome r = archive({"set"});
	EXPECT_EQ(r.status, 0) << r.err;
	bool found = false;
	for (const auto &e : archive_entries(at("set.000.cpio")))
		if (e.first == mirror + "/shadow") {
			EXPECT_EQ(e.second, "the tree's own file\n");
			found = true;
		}
	EXPECT_TRUE(found);
	EXPECT_FALSE(secret_archived());
}

// The root as the user gave it: through a link in its path, absolute, ".",
// with "..", or a link itself. Each archive holds its list's paths, in order.
struct RootSpelling {
	const char *name;
	const char *from; // where lotsplit and the companion run, below work
	const char *root;
	std::vector<const char *> options; // of both: "-s" is -L for the companion
};
PRINTS_AS_NAME(RootSpelling)

class RootGiven : public BelowRoot, public testing::WithParamInterface<RootSpelling>
{
};

const RootSpelling root_spellings[] = {
    {"ThroughALinkInItsPath", "", "via-link/t", {}},
    {"Absolute", "", "@/real/t", {}},
    {"Dot", "real/t", ".", {}},
    {"WithDotDot", "real", "../real/t", {}},
    {"ALinkItself", "", "via-link", {}},
    {"ALinkFollowed", "", "via-link", {"-s"}},
};

TEST_P(RootGiven, IsReadAsGiven)
{
	const RootSpelling &c = GetParam();
	make_dir(at("real"));
	make_dir(at("real/t"));
	make_dir(at("real/t/d"));
	write_file(at("real/t/d/f"), "f\n");
	write_file(at("real/t/g"), "g\n");
	ASSERT_EQ(symlink("real", at("via-link").c_str()), 0);
	make_dir(at("lists"));
	std::string from = *c.from ? at(c.from) : work;
	std::string root = replace_at(c.root, work);
	std::string lotsplit = sh_word(LOTSPLIT_BIN), companion = sh_word(ARCHIVE_BIN);
	for (const char *o : c.options) {
		lotsplit += std::string(" ") + o;
		companion += std::string(" ") + (std::string(o) == "-s" ? "-L" : o);
	}
	std::string master = work + "/lists/set";
	Outcome walked = shell(from, lotsplit + " -o " + sh_word(master) + " " + sh_word(root));
	ASSERT_EQ(walked.status, 0) << walked.err;
	Outcome r = shell(from, companion + " " + sh_word(master));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	for (const auto &list : split_lines(read_file(master))) {
		std::string path = list[0] == '/' ? list : from + "/" + list;
		std::vector<std::string> lines = lines_of(path);
		EXPECT_EQ(lines[0], root);
		EXPECT_EQ(names_of(path + ".cpio"), lines);
	}
}

INSTANTIATE_TEST_SUITE_P(Roots, RootGiven, testing::ValuesIn(root_spellings),
                         [](const auto &info) { return info.param.name; });

// -L reads what links point to, as lotsplit -s walked it: the user trusts
// the tree's links, the one to a folder of the tree and the one outside it
// alike. (The walk lists the folder of the tree once, through the link or
// by its own name, whichever it meets first.)
TEST_F(BelowRoot, DereferenceTrustsTheLinksOfTheTree)
{
	make_dir(at("t"));
	make_dir(at("t/real"));
	write_file(at("t/real/f"), "f of the tree\n");
	ASSERT_EQ(symlink("real", at("t/in").c_str()), 0);
	ASSERT_EQ(symlink(hidden().c_str(), at("t/out").c_str()), 0);
	ASSERT_EQ(run({"-s", "-o", "set", "t"}).status, 0);
	Outcome r = archive({"-L", "set"});
	EXPECT_EQ(r.status, 0) << r.err;
	std::map<std::string, std::string> data;
	for (const auto &e : archive_entries(at("set.000.cpio")))
		data[e.first] = e.second;
	EXPECT_EQ(data.count("t/in/f") + data.count("t/real/f"), 1u);
	EXPECT_EQ(data.count("t/in/f") ? data["t/in/f"] : data["t/real/f"], "f of the tree\n");
	EXPECT_EQ(data["t/out/shadow"], secret);
	EXPECT_TRUE(secret_archived());

	// Walked and archived without following, the links stay links.
	ASSERT_EQ(run({"-o", "set", "t"}).status, 0);
	r = archive({"set"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_FALSE(secret_archived());
}

// Where the root and a line lie, by their spelling alone.
struct Placed {
	const char *root;
	const char *line;
	root_place place;
	const char *rel;
};

TEST(RootPlace, BySpelling)
{
	const Placed cases[] = {
	    {"t", "t", BELOW_ROOT, ""},
	    {"t", "t/a", BELOW_ROOT, "a"},
	    {"t", "t/a/b", BELOW_ROOT, "a/b"},
	    {"t", "t//a", BELOW_ROOT, "a"},
	    {"t", "t/..a", BELOW_ROOT, "..a"},
	    {"t", "t/a\n/etc/shadow", BELOW_ROOT, "a\n/etc/shadow"},
	    {"t", "t-other/a", OUTSIDE_ROOT, ""},
	    {"t", "tt", OUTSIDE_ROOT, ""},
	    {"t", "/t/a", OUTSIDE_ROOT, ""},
	    {"t", "", OUTSIDE_ROOT, ""},
	    {"t", "t/../a", DOTDOT_IN_PATH, "../a"},
	    {"t", "t/a/..", DOTDOT_IN_PATH, "a/.."},
	    {"/", "/", BELOW_ROOT, ""},
	    {"/", "/etc/shadow", BELOW_ROOT, "etc/shadow"},
	    {"/", "etc/shadow", OUTSIDE_ROOT, ""},
	    {".", ".", BELOW_ROOT, ""},
	    {".", "./a", BELOW_ROOT, "a"},
	    {".", "a", OUTSIDE_ROOT, ""},
	    {".", "../a", OUTSIDE_ROOT, ""},
	    {"../t", "../t/a", BELOW_ROOT, "a"},
	    {"/home/u/t", "/home/u/t/x", BELOW_ROOT, "x"},
	    {"/home/u/t", "/home/u/tx", OUTSIDE_ROOT, ""},
	    {"", "/etc/shadow", OUTSIDE_ROOT, ""},
	};
	for (const Placed &c : cases) {
		set_root root;
		root.path = c.root;
		std::string rel = "left over";
		EXPECT_EQ(place_of(root, c.line, rel), c.place) << c.root << " " << c.line;
		if (c.place != OUTSIDE_ROOT) {
			EXPECT_EQ(rel, c.rel) << c.root << " " << c.line;
		}
	}
}

// --- The writer's own files --------------------------------------------------------

// Where /proc is not mounted (an empty tmpfs over it, in a mount namespace
// of the test's own), unnamed files cannot be named through /proc/self/fd:
// the archives are written under temporary names instead, as whole, and
// nothing is left behind.
TEST_F(BelowRoot, WritesWithoutProc)
{
#ifdef SANITIZED_BUILD
	GTEST_SKIP() << "a sanitized build reads its options and its threads from /proc, so it "
	                "cannot run without it";
#endif
	const char *unshare = geteuid() == 0 ? "unshare -m" : "unshare -rm";
	if (shell(work, std::string(unshare) + " sh -c 'mount -t tmpfs none /proc'").status != 0)
		GTEST_SKIP() << "cannot mount a tmpfs over /proc in a mount namespace here ("
		             << unshare << ")";
	make_dir(at("t"));
	for (int i = 0; i < 3; i++)
		write_file(at("t/f" + std::to_string(i)), std::string(700000, 'a' + i));
	ASSERT_EQ(run({"-c", "1", "-o", "set", "t"}).status, 0);
	std::vector<std::string> lists = split_lines(read_file(at("set")));
	ASSERT_EQ(lists.size(), 3u);
	std::string script = "mount -t tmpfs none /proc && ! test -e /proc/self && " +
	                     sh_word(ARCHIVE_BIN) +
	                     " -j 2 set && rm set.001.cpio set.001.cpio.sha256 && " +
	                     sh_word(ARCHIVE_BIN) + " --only=2 set";
	Outcome r = shell(work, std::string(unshare) + " sh -c " + sh_word(script));
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.err, "");
	std::vector<std::string> want = {"set", "set.set", "set.sha256", "t", "t-hidden"};
	for (const auto &list : lists) {
		want.push_back(list);
		want.push_back(list + ".cpio");
		want.push_back(list + ".cpio.idx");
		want.push_back(list + ".cpio.sha256");
	}
	std::sort(want.begin(), want.end());
	EXPECT_EQ(dir_names(work), want);
	if (have("sha256sum")) {
		Outcome sums = shell(work, "sha256sum -c --strict set.sha256");
		EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	}
	// What an unnamed file would have held: the same entries and data (the
	// owners differ where the namespace maps users).
	std::vector<std::vector<std::pair<std::string, std::string>>> written;
	for (const auto &list : lists) {
		written.push_back(archive_entries(at(list + ".cpio")));
		ASSERT_EQ(unlink(at(list + ".cpio").c_str()), 0);
	}
	Outcome again = archive({"set"});
	ASSERT_EQ(again.status, 0) << again.err;
	for (size_t i = 0; i < lists.size(); i++)
		EXPECT_TRUE(archive_entries(at(lists[i] + ".cpio")) == written[i]) << lists[i];
}

// Past a file-size limit (ulimit -f), a write fails with "File too large",
// as on a full disk: that archive fails and leaves nothing, the archive that
// fits is written, and the status is 1; no death by SIGXFSZ.
TEST_F(BelowRoot, FileSizeLimitFailsTheArchiveThatPassesIt)
{
	make_dir(at("t"));
	write_file(at("t/small"), "small\n");
	write_file(at("t/large"), std::string(300000, 'l'));
	write_file(at("set.000"), "t\nt/small\n");
	write_file(at("set.001"), "t/large\n");
	write_file(at("set"), "set.000\nset.001\n");
	Invocation inv;
	inv.program = ARCHIVE_BIN;
	inv.args = {"-j", "1", "set"};
	inv.cwd = work;
	inv.fsize_limit = 100000;
	Outcome r = run_tool(inv);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "set.000.cpio: 2 entries, 512 bytes\n");
	EXPECT_EQ(r.err, "lotsplit-archive: set.001.cpio: File too large\n"
	                 "lotsplit-archive: 1 of 2 archives failed\n");
	EXPECT_EQ(dir_names(work),
	          (std::vector<std::string>{"set", "set.000", "set.000.cpio", "set.000.cpio.idx",
	                                    "set.000.cpio.sha256", "set.001", "set.set",
	                                    "set.sha256", "t", "t-hidden"}));
}

} // namespace

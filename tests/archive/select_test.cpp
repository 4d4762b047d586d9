// One file back: --find names the archive of every path that matches,
// --list shows the entries as GNU tar -tv does, and --extract --select
// restores the paths that match and the folders on their way, opening only
// the archives that hold them and reading only their entries.
#include "archive/cpio_check.h"
#include "archive/restore.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A tree of several lists (-c 1: the two large files start lists of their
// own), in newc or pax.
class SelectTest : public ArchiveTest
{
      protected:
	void make_tree_of_set()
	{
		make_dir(at("data"));
		make_dir(at("data/a"));
		write_file(at("data/a/one.txt"), "one\n");
		write_file(at("data/a/big"), pattern("big", 700 * 1024));
		make_dir(at("data/b"));
		write_file(at("data/b/two.txt"), "two\n");
		make_dir(at("data/b/deep"));
		write_file(at("data/b/deep/three.txt"), "three\n");
		write_file(at("data/b/h1"), "one file, two names\n");
		ASSERT_EQ(link(at("data/b/h1").c_str(), at("data/b/h2").c_str()), 0);
		make_dir(at("data/c"));
		write_file(at("data/c/big2"), pattern("big2", 700 * 1024));
		write_file(at("data/c/four.dat"), "four\n");
		ASSERT_EQ(symlink("four.dat", at("data/c/link").c_str()), 0);
		ASSERT_EQ(mkfifo(at("data/c/fifo").c_str(), 0640), 0);
		chmod(at("data/a").c_str(), 0750);
		chmod(at("data/b/deep").c_str(), 0700);
		for (const char *d : {"data/a", "data/b", "data/b/deep", "data/c", "data"})
			set_mtime(at(d), 1500000000);
	}
	void make_set(const std::string &format, std::vector<std::string> more = {})
	{
		ASSERT_NO_FATAL_FAILURE(make_tree_of_set());
		ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
		lists = split_lines(read_file(at("cpio-list")));
		ASSERT_GE(lists.size(), 2u);
		more.push_back("--format=" + format);
		Outcome r = archive(more);
		ASSERT_EQ(r.status, 0) << r.err;
		suffix = format == "pax" ? ".tar" : ".cpio";
		for (const std::string &m : more)
			if (m.compare(0, 11, "--compress=") == 0)
				suffix += m == "--compress=zstd" ? ".zst" : "." + m.substr(11);
	}
	std::string archive_of(size_t i) const
	{
		return lists[i] + suffix;
	}
	// The lines of a list.
	std::vector<std::string> paths_of(size_t i)
	{
		return split_lines(read_file(at(lists[i])));
	}
	std::vector<std::string> lists;
	std::string suffix;
};

// The sets every case is tried on: the format, and the filter.
const std::pair<const char *, std::vector<std::string>> kinds_of_set[] = {
    {"newc", {}}, {"pax", {}}, {"newc", {"--compress=zstd"}}, {"pax", {"--compress=xz"}}};

// The snapshot of the tree, only these paths (below data, "" for data).
std::map<std::string, std::string> only(const std::map<std::string, std::string> &all,
                                        const std::set<std::string> &paths)
{
	std::map<std::string, std::string> out;
	for (const auto &kv : all)
		if (paths.count(kv.first.empty() ? "data" : "data/" + kv.first))
			out.insert(kv);
	return out;
}

// --- --find -----------------------------------------------------------------

struct FindCase {
	const char *name;
	std::vector<std::string> patterns;
	std::set<std::string> found; // the paths named
};
PRINTS_AS_NAME(FindCase)

const FindCase find_cases[] = {
    {"File", {"data/a/one.txt"}, {"data/a/one.txt"}},
    {"Folder", {"data/b/deep"}, {"data/b/deep", "data/b/deep/three.txt"}},
    {"FolderWithSlash", {"data/b/deep/"}, {"data/b/deep", "data/b/deep/three.txt"}},
    {"StarCrossesSlashes",
     {"*.txt"},
     {"data/a/one.txt", "data/b/two.txt", "data/b/deep/three.txt"}},
    {"LeadingDotSlash", {"./data/c/four.dat"}, {"data/c/four.dat"}},
    {"QuestionAndClass", {"data/b/h?", "data/[c]/l*"}, {"data/b/h1", "data/b/h2", "data/c/link"}},
    {"Anchored", {"deep"}, {}},
};

class Find : public SelectTest, public testing::WithParamInterface<FindCase>
{
      protected:
	// What --find must print: the matches, archive by archive, in list order.
	std::string expected(const FindCase &c)
	{
		std::string out;
		for (size_t i = 0; i < lists.size(); i++)
			for (const std::string &p : paths_of(i))
				if (c.found.count(p))
					out += archive_of(i) + ": " + p + "\n";
		return out;
	}
	std::vector<std::string> args(const FindCase &c)
	{
		std::vector<std::string> a;
		for (const std::string &p : c.patterns)
			a.push_back("--find=" + p);
		return a;
	}
};

TEST_P(Find, NamesTheArchiveFromListsIndexesOrArchives)
{
	const FindCase &c = GetParam();
	for (const auto &kind : kinds_of_set) {
		SCOPED_TRACE(kind.first + (kind.second.empty() ? "" : " " + kind.second[0]));
		shell(work, "rm -rf ./*");
		ASSERT_NO_FATAL_FAILURE(make_set(kind.first, kind.second));
		std::string want = expected(c);
		// From the lists; then without them, from the indexes; then from
		// the archives' own headers.
		for (const char *gone : {"", "cpio-list.0*[0-9]", "cpio-list.0*.idx"}) {
			SCOPED_TRACE(gone);
			if (*gone) {
				ASSERT_EQ(shell(work, std::string("rm ") + gone).status, 0);
			}
			Outcome r = archive(args(c));
			EXPECT_EQ(r.out, want);
			if (c.found.empty()) {
				EXPECT_EQ(r.status, 1);
				EXPECT_EQ(r.err, "lotsplit-archive: deep: not found in the set\n");
			} else {
				EXPECT_EQ(r.status, 0) << r.err;
				EXPECT_EQ(r.err, "");
			}
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Patterns, Find, testing::ValuesIn(find_cases),
                         [](const auto &info) { return info.param.name; });

// --- --list -------------------------------------------------------------------

class List : public SelectTest
{
      protected:
	// GNU tar's own listing of every archive, in master-list order.
	std::string tar_listing(const std::string &words)
	{
		std::string out;
		for (size_t i = 0; i < lists.size(); i++) {
			Outcome t =
			    shell(work, "tar -tv " + words + " -f " + sh_word(archive_of(i)));
			EXPECT_EQ(t.status, 0) << t.err;
			out += t.out;
		}
		return out;
	}
};

TEST_F(List, AsGnuTarShowsThePaxSetAndTheNewcSet)
{
	NEED("tar");
	ASSERT_NO_FATAL_FAILURE(make_set("pax"));
	if (geteuid() == 0) {
		// A device too, in the set written again.
		ASSERT_EQ(shell(work, "mknod data/c/null c 1 3 && rm cpio-list.0*.tar*").status, 0);
		set_mtime(at("data/c"), 1500000000);
		ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
		lists = split_lines(read_file(at("cpio-list")));
		Outcome again = archive({"--format=pax"});
		ASSERT_EQ(again.status, 0) << again.err;
	}
	std::string by_name = tar_listing(""), by_number = tar_listing("--numeric-owner");
	ASSERT_NE(by_name.find("hrw-r--r--"), std::string::npos) << by_name;
	ASSERT_NE(by_name.find(" link to data/b/h"), std::string::npos) << by_name;
	ASSERT_NE(by_name.find("data/c/link -> four.dat\n"), std::string::npos) << by_name;
	// From the indexes, then from the archives' headers.
	Outcome r = archive({"--list"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, by_name);
	ASSERT_EQ(shell(work, "rm cpio-list.0*.idx").status, 0);
	r = archive({"--list"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, by_name);

	// newc keeps owners by number only, and times to the second.
	ASSERT_EQ(shell(work, "rm -f cpio-list.0*.tar* cpio-list.s*").status, 0);
	Outcome w = archive({});
	ASSERT_EQ(w.status, 0) << w.err;
	suffix = ".cpio";
	r = archive({"--list"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, by_number);
	ASSERT_EQ(shell(work, "rm cpio-list.0*.idx").status, 0);
	r = archive({"--list"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, by_number);
}

TEST_F(List, OnlyWhatIsSelected)
{
	ASSERT_NO_FATAL_FAILURE(make_set("pax"));
	Outcome r = archive({"--list", "--select=*.txt", "--select=data/c/link"});
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<std::string> lines = split_lines(r.out);
	ASSERT_EQ(lines.size(), 4u) << r.out;
	std::set<std::string> ends;
	for (const std::string &l : lines)
		ends.insert(l.substr(l.rfind(' ') + 1));
	EXPECT_EQ(ends, (std::set<std::string>{"data/a/one.txt", "data/b/two.txt",
	                                       "data/b/deep/three.txt", "four.dat"}));
	r = archive({"--list", "--select=none"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "lotsplit-archive: none: not found in the set\n");
}

// --- --extract --select ---------------------------------------------------------

struct SelectCase {
	const char *name;
	std::vector<std::string> patterns;
	std::set<std::string> restored; // every path below out
};
PRINTS_AS_NAME(SelectCase)

const SelectCase select_cases[] = {
    {"File", {"data/b/deep/three.txt"}, {"data", "data/b", "data/b/deep", "data/b/deep/three.txt"}},
    {"Folder",
     {"data/c"},
     {"data", "data/c", "data/c/big2", "data/c/four.dat", "data/c/link", "data/c/fifo"}},
    {"Pattern",
     {"*.txt"},
     {"data", "data/a", "data/b", "data/b/deep", "data/a/one.txt", "data/b/two.txt",
      "data/b/deep/three.txt"}},
    {"SeveralWithDotSlash",
     {"./data/a/one.txt", "data/c/*.dat"},
     {"data", "data/a", "data/a/one.txt", "data/c", "data/c/four.dat"}},
};

class Select : public SelectTest, public testing::WithParamInterface<SelectCase>
{
};

// The archives that hold nothing selected are taken away: the restore does
// not need them.
TEST_P(Select, RestoresOnlyTheMatchesFromTheArchivesThatHoldThem)
{
	const SelectCase &c = GetParam();
	for (const auto &kind : kinds_of_set) {
		SCOPED_TRACE(kind.first + (kind.second.empty() ? "" : " " + kind.second[0]));
		shell(work, "rm -rf ./* .away");
		ASSERT_NO_FATAL_FAILURE(make_set(kind.first, kind.second));
		make_dir(at(".away"));
		std::string want;
		for (size_t i = 0; i < lists.size(); i++) {
			size_t held = 0;
			for (const std::string &p : paths_of(i))
				held += c.restored.count(p);
			if (held)
				want += archive_of(i) + ": " + entries_text(held) + " extracted\n";
			else
				ASSERT_EQ(rename(at(archive_of(i)).c_str(),
				                 at(".away/" + std::to_string(i)).c_str()),
				          0);
		}
		std::vector<std::string> args = {"--extract=out"};
		for (const std::string &p : c.patterns)
			args.push_back("--select=" + p);
		Outcome r = archive(args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, want);
		Outcome found = shell(at("out"), "find data | sort");
		std::set<std::string> made;
		for (const std::string &l : split_lines(found.out))
			made.insert(l);
		EXPECT_EQ(made, c.restored);
		// Each as a whole --extract makes it: modes, owners, times, data.
		EXPECT_EQ(snapshot(at("out/data")), only(snapshot(at("data")), c.restored));
	}
}

class SelectNothing : public SelectTest
{
};

TEST_F(SelectNothing, APatternThatMatchesNothingMakesNothing)
{
	ASSERT_NO_FATAL_FAILURE(make_set("pax"));
	Outcome r = archive({"--extract=out", "--select=data/nothing"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "lotsplit-archive: data/nothing: not found in the set\n"
	                 "lotsplit-archive: nothing extracted\n");
	EXPECT_FALSE(exists(at("out")));
	// One that matches, one that does not: the match is restored.
	r = archive({"--extract=out", "--select=data/nothing", "--select=data/a/one.txt"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "lotsplit-archive: data/nothing: not found in the set\n");
	EXPECT_EQ(read_file(at("out/data/a/one.txt")), "one\n");
}

INSTANTIATE_TEST_SUITE_P(Patterns, Select, testing::ValuesIn(select_cases),
                         [](const auto &info) { return info.param.name; });

class SelectedLinks : public SelectTest, public testing::WithParamInterface<const char *>
{
};

TEST_P(SelectedLinks, ComeWithTheirFileWhenSelected)
{
	ASSERT_NO_FATAL_FAILURE(make_set(GetParam()));
	// Both names: one file.
	Outcome r = archive({"--extract=both", "--select=data/b/h*"});
	EXPECT_EQ(r.status, 0) << r.err;
	struct stat one, two;
	ASSERT_EQ(lstat(at("both/data/b/h1").c_str(), &one), 0);
	ASSERT_EQ(lstat(at("both/data/b/h2").c_str(), &two), 0);
	EXPECT_EQ(one.st_ino, two.st_ino);
	EXPECT_EQ(one.st_nlink, 2u);
	EXPECT_EQ(read_file(at("both/data/b/h2")), "one file, two names\n");
	// Either name alone holds the data, whichever of them the archive
	// gave it with.
	for (const char *name : {"data/b/h1", "data/b/h2"}) {
		SCOPED_TRACE(name);
		shell(work, "rm -rf alone");
		r = archive({"--extract=alone", std::string("--select=") + name});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(dir_names(at("alone/data/b")),
		          std::vector<std::string>{std::string(name).substr(7)});
		EXPECT_EQ(read_file(at(std::string("alone/") + name)), "one file, two names\n");
	}
}

INSTANTIATE_TEST_SUITE_P(Formats, SelectedLinks, testing::Values("newc", "pax"));

// The index damaged or not there: the archive is read to its entries after
// its own checksum, and the restore is the same.
struct IndexCase {
	const char *name;
	const char *damage; // a shell command on INDEX
	const char *said;   // on standard output, after the index's name; "" for nothing
};
PRINTS_AS_NAME(IndexCase)

const IndexCase index_cases[] = {
    {"Absent", "rm INDEX", ""},
    {"FlippedByte", "printf 'X' | dd of=INDEX bs=1 seek=60 conv=notrunc 2>/dev/null",
     "; the archive is read to its entries"},
    {"CutShort", "truncate -s 100 INDEX", "; the archive is read to its entries"},
    {"Empty", ": > INDEX", "; the archive is read to its entries"},
    // Whole by its own checksum, but not the index the set's record names.
    {"NotTheSetsOwn",
     "sed '2s/^list [0-9a-f]*/list "
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/;$d' "
     "INDEX > t && echo \"sha256 $(sha256sum < t | cut -c1-64)\" >> t && mv t INDEX",
     ".idx: its SHA-256 does not match the set's record; the archive is read to its entries"},
};

class DamagedIndex : public SelectTest, public testing::WithParamInterface<IndexCase>
{
};

TEST_P(DamagedIndex, TheArchiveIsReadInstead)
{
	const IndexCase &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(make_set("newc"));
	size_t holder = list_holding(lists, "data/b/deep/three.txt");
	std::string index = archive_of(holder) + ".idx";
	ASSERT_EQ(shell(work, replace_all(c.damage, "INDEX", sh_word(index))).status, 0);
	Outcome r = archive({"--extract=out", "--select=data/b/deep"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find(archive_of(holder) + ": "), std::string::npos) << r.out;
	if (*c.said) {
		EXPECT_NE(r.out.find(index + ": "), std::string::npos) << r.out;
	}
	EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
	EXPECT_EQ(read_file(at("out/data/b/deep/three.txt")), "three\n");
	struct stat st;
	ASSERT_EQ(lstat(at("out/data/b/deep").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0700u);
	EXPECT_EQ(st.st_mtime, 1500000000);

	// Read so, the archive's own checksum is checked first.
	if (std::string(c.name) == "Absent") {
		ASSERT_NO_FATAL_FAILURE(flip_byte(at(archive_of(holder)), 3));
		r = archive({"--extract=again", "--select=data/b/deep"});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find(archive_of(holder) + ": SHA-256 "), std::string::npos)
		    << r.err;
		EXPECT_NE(r.err.find("lotsplit-archive: nothing extracted\n"), std::string::npos)
		    << r.err;
		EXPECT_FALSE(exists(at("again")));
	}
}

INSTANTIATE_TEST_SUITE_P(Faults, DamagedIndex, testing::ValuesIn(index_cases),
                         [](const auto &info) { return info.param.name; });

// An entry whose data does not match its index is named and not made.
TEST_P(SelectedLinks, DamagedDataIsNamedAndNotMade)
{
	ASSERT_NO_FATAL_FAILURE(make_set(GetParam()));
	const size_t i = list_holding(lists, "data/b/deep/three.txt");
	int64_t data = -1;
	for (const auto &e : index_lines(at(archive_of(i) + ".idx"), "e"))
		if (e.back() == "data/b/deep/three.txt")
			data = std::stoll(e[2]);
	ASSERT_GE(data, 0) << "the index of " << archive_of(i)
	                   << " does not hold data/b/deep/three.txt";
	ASSERT_NO_FATAL_FAILURE(flip_byte(at(archive_of(i)), data));
	Outcome r = archive({"--extract=out", "--select=data/b/deep/three.txt"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find(archive_of(i) + ": entry "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(" (data/b/deep/three.txt): its data's SHA-256 "), std::string::npos)
	    << r.err;
	EXPECT_FALSE(exists(at("out/data/b/deep/three.txt")));
	EXPECT_TRUE(exists(at("out/data/b/deep")));
}

// A sparse file read by its index, as --select and --keep-going past an
// archive's damage read it: its digest is of the file as it reads, holes
// and all, so the extents stored one after the other are checked with the
// holes between them, and the file comes back whole.
TEST_P(SelectedLinks, ASparseFileReadByItsIndexComesBackWhole)
{
	make_dir(at("data"));
	write_file(at("data/a"), pattern("a", 5000));
	int fd = open(at("data/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	const std::string some = pattern("some", 70000);
	ASSERT_EQ(pwrite(fd, some.data(), some.size(), 3 << 20), ssize_t(some.size()));
	ASSERT_EQ(pwrite(fd, some.data(), 100, 9 << 20), 100);
	ASSERT_EQ(ftruncate(fd, 12 << 20), 0);
	close(fd);
	write_file(at("data/z"), pattern("z", 3000));
	ASSERT_EQ(run({"data"}).status, 0);
	Outcome w = archive({std::string("--format=") + GetParam()});
	ASSERT_EQ(w.status, 0) << w.err;
	const std::string name =
	    std::string("cpio-list.000") + (std::string(GetParam()) == "pax" ? ".tar" : ".cpio");
	const std::string want = read_file(at("data/sparse"));

	Outcome r = archive({"--extract=sel", "--select=data/sparse"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(read_file(at("sel/data/sparse")) == want);

	int64_t data = -1;
	for (const auto &e : index_lines(at(name + ".idx"), "e"))
		if (e.back() == "data/a")
			data = std::stoll(e[2]);
	ASSERT_GE(data, 0);
	ASSERT_NO_FATAL_FAILURE(flip_byte(at(name), data + 10));
	r = archive({"--extract=kept", "--keep-going"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find(" (data/a): its data's SHA-256 "), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("(data/sparse)"), std::string::npos) << r.err;
	EXPECT_TRUE(read_file(at("kept/data/sparse")) == want);
	EXPECT_EQ(read_file(at("kept/data/z")), pattern("z", 3000));
	EXPECT_FALSE(exists(at("kept/data/a")));
}

// --- what a selected restore reads ---------------------------------------------

class BytesRead : public ArchiveTest, public testing::WithParamInterface<const char *>
{
};

// The bytes the run read (rchar: every read and pread, cache or not), as
// the shell that waited for it counts them.
int64_t read_by(const std::string &dir, const std::string &command)
{
	Outcome r = shell(dir, command + " >/dev/null && sed -n 's/^rchar: //p' /proc/$$/io");
	EXPECT_EQ(r.status, 0) << r.err;
	return r.out.empty() ? -1 : std::stoll(r.out);
}

// The compressed bytes of the zstd frames that hold an entry's header and
// data, from the index's e and z lines.
int64_t frames_holding(const std::string &index, const std::string &path)
{
	int64_t header = -1, end = -1, packed = 0;
	for (const std::string &line : split_lines(read_file(index))) {
		std::istringstream in(line);
		std::string kind;
		in >> kind;
		if (kind == "e" && line.size() > path.size() &&
		    line.compare(line.size() - path.size() - 1, std::string::npos, " " + path) ==
		        0) {
			int64_t data, stored;
			in >> header >> data >> stored;
			end = data + stored;
		} else if (kind == "z") {
			int64_t offset, size, at, bytes;
			in >> offset >> size >> at >> bytes;
			if (header >= 0 && offset < end && offset + size > header)
				packed += bytes;
		}
	}
	EXPECT_GT(packed, 0) << "no frame holds " << path;
	return packed;
}

TEST_P(BytesRead, OneSmallFileOfALargeArchiveReadsLittle)
{
	if (!exists("/proc/self/io")) {
		if (getenv("CI"))
			FAIL() << "/proc/self/io is not there";
		GTEST_SKIP() << "/proc/self/io is not there to count the bytes read";
	}
	std::string filter = GetParam();
	make_dir(at("data"));
	ASSERT_EQ(shell(work, "head -c 48M /dev/urandom > data/big").status, 0);
	write_file(at("data/small.txt"), "small\n");
	write_file(at("data/zz.txt"), "last\n");
	ASSERT_EQ(run({"data"}).status, 0);
	std::vector<std::string> args;
	if (filter != "none")
		args.push_back("--compress=" + filter);
	Outcome w = archive(args);
	ASSERT_EQ(w.status, 0) << w.err;
	std::string name = "cpio-list.000.cpio" + std::string(filter == "zstd" ? ".zst" : "");
	struct stat st;
	ASSERT_EQ(stat(at(name).c_str(), &st), 0);
	ASSERT_GT(st.st_size, 48 << 20);
	std::string tool = sh_word(ARCHIVE_BIN);
	for (const char *path : {"data/small.txt", "data/zz.txt"}) {
		SCOPED_TRACE(path);
		shell(work, "rm -rf out");
		int64_t bytes = read_by(work, tool + " --extract=out --select=" + sh_word(path));
		EXPECT_GT(bytes, 0);
		// Uncompressed, the entry's own bytes; zstd, the frames that hold
		// them; and the small files of the set beside, the index (which
		// grows with the big file's blocks) whole.
		int64_t most = filter == "zstd" ? frames_holding(at(name + ".idx"), path) +
		                                      size_of(at(name + ".idx")) + (256 << 10)
		                                : st.st_size / 100;
		EXPECT_LT(bytes, most) << "of " << st.st_size;
		EXPECT_EQ(read_file(at(std::string("out/") + path)),
		          std::string(path) == "data/zz.txt" ? "last\n" : "small\n");
	}
	// A whole --extract reads the archive at least twice (checksum and
	// entries): the count is the one it means.
	shell(work, "rm -rf out");
	EXPECT_GT(read_by(work, tool + " --extract=out"), st.st_size);
}

INSTANTIATE_TEST_SUITE_P(Filters, BytesRead, testing::Values("none", "zstd"));

class SelectMissing : public SelectTest
{
};

// An archive that holds a match and is not there is named; the others are
// still restored.
TEST_F(SelectMissing, AnArchiveThatHoldsAMatchIsNamed)
{
	ASSERT_NO_FATAL_FAILURE(make_set("newc"));
	size_t holder = list_holding(lists, "data/b/deep/three.txt");
	ASSERT_EQ(unlink(at(archive_of(holder)).c_str()), 0);
	Outcome r = archive({"--extract=out", "--select=*.txt"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(
	    r.err.find("lotsplit-archive: " + archive_of(holder) + ": No such file or directory\n"),
	    std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find(" not extracted whole\n"), std::string::npos) << r.err;
	EXPECT_FALSE(exists(at("out/data/b/deep/three.txt")));
	for (const char *other : {"data/a/one.txt", "data/b/two.txt"}) {
		bool same_archive = false;
		for (const std::string &p : paths_of(holder))
			same_archive |= p == other;
		if (!same_archive) {
			EXPECT_TRUE(exists(at(std::string("out/") + other))) << other;
		}
	}
}

// An index that is whole, and named by the set's record, but lies: an
// entry the archive holds under another name is named and not made; an
// offset out of order sends the restore to reading the archive.
struct Lie {
	const char *name;
	const char *awk;    // changes the lines of the index
	const char *select; // the path restored
	const char *said;   // on standard error, or on standard output when the status is 0
	int status;
};
PRINTS_AS_NAME(Lie)

const Lie lies[] = {
    {"AnotherName", "$NF == \"data/b/deep/three.txt\" { $NF = \"data/b/deep/zzz.txt\" }",
     "data/b/deep/zzz.txt",
     " (data/b/deep/zzz.txt): the archive holds data/b/deep/three.txt there; not extracted\n", 1},
    {"HeaderOutOfOrder", "$NF == \"data/b/deep/three.txt\" { $2 = 0 }", "data/b/deep/three.txt",
     ".idx: its offsets do not fit the archive; the archive is read to its entries\n", 0},
};

class LyingIndex : public SelectTest, public testing::WithParamInterface<Lie>
{
};

TEST_P(LyingIndex, IsCaught)
{
	const Lie &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(make_set("newc"));
	size_t holder = list_holding(lists, "data/b/deep/three.txt");
	// The index changed, its own checksum made again, and the record's.
	std::string index = sh_word(archive_of(holder) + ".idx");
	std::string script =
	    "set -e; old=$(tail -n 1 I | cut -c8-); awk '$1 == \"e\" && " + std::string(c.awk) +
	    " { print }' I | sed '$d' > t; "
	    "echo \"sha256 $(sha256sum < t | cut -c1-64)\" >> t; mv t I; "
	    "new=$(tail -n 1 I | cut -c8-); "
	    "sed \"s/ $old / $new /;\\$d\" cpio-list.set > t; "
	    "echo \"sha256 $(sha256sum < t | cut -c1-64)\" >> t; mv t cpio-list.set";
	Outcome changed = shell(work, replace_all(script, " I", " " + index));
	ASSERT_EQ(changed.status, 0) << changed.err;
	Outcome r = archive({"--extract=out", std::string("--select=") + c.select});
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_NE((c.status ? r.err : r.out).find(c.said), std::string::npos) << r.err << r.out;
	EXPECT_EQ(exists(at(std::string("out/") + c.select)), c.status == 0);
	EXPECT_FALSE(exists(at("out/data/b/deep/three.txt")) && c.status);
}

INSTANTIATE_TEST_SUITE_P(Faults, LyingIndex, testing::ValuesIn(lies),
                         [](const auto &info) { return info.param.name; });

} // namespace

namespace
{

class SelectPieces : public SelectTest
{
};

// An archive cut into pieces is read through them as one stream.
TEST_F(SelectPieces, AreReadAsOneStream)
{
	ASSERT_NO_FATAL_FAILURE(make_set("pax", {"--max-size=300000"}));
	ASSERT_TRUE(exists(at(lists[0] + ".tar.part001")) || exists(at(lists[1] + ".tar.part001")));
	Outcome r = archive({"--extract=out", "--select=data/a", "--select=data/c/big2"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	std::set<std::string> want = {"data",       "data/a", "data/a/one.txt",
	                              "data/a/big", "data/c", "data/c/big2"};
	EXPECT_EQ(snapshot(at("out/data")), only(snapshot(at("data")), want));
}

} // namespace

namespace
{

class SelectOpens : public SelectTest
{
};

// With every archive there, only those that hold an entry restored are
// opened at all (their indexes are read, the others' too).
TEST_F(SelectOpens, OnlyTheArchivesThatHoldTheEntries)
{
	NEED("strace");
	if (shell(work, "strace -o /dev/null true").status != 0) {
		if (getenv("CI"))
			FAIL() << "strace cannot trace here";
		GTEST_SKIP() << "strace cannot trace here (no ptrace)";
	}
	for (const char *format : {"newc", "pax"}) {
		SCOPED_TRACE(format);
		shell(work, "rm -rf ./*");
		ASSERT_NO_FATAL_FAILURE(make_set(format));
		// A file whose archive, and its folders', leave an archive out.
		std::string chosen;
		std::set<std::string> holders;
		for (const char *file :
		     {"data/b/deep/three.txt", "data/a/one.txt", "data/c/four.dat"}) {
			std::set<std::string> restored = {file};
			for (std::string f = file; f.find('/') != std::string::npos;)
				restored.insert(f = f.substr(0, f.rfind('/')));
			holders.clear();
			for (size_t i = 0; i < lists.size(); i++)
				for (const std::string &p : paths_of(i))
					if (restored.count(p))
						holders.insert(archive_of(i));
			if (holders.size() < lists.size()) {
				chosen = file;
				break;
			}
		}
		ASSERT_NE(chosen, "") << "every file needs every archive";
		// LeakSanitizer cannot run under ptrace.
		Outcome r = shell(
		    work, "ASAN_OPTIONS=detect_leaks=0 strace -f -e trace=open,openat -o trace " +
		              sh_word(ARCHIVE_BIN) + " --extract=out --select=" + chosen);
		EXPECT_EQ(r.status, 0) << r.err;
		std::set<std::string> opened;
		for (const std::string &line : split_lines(read_file(at("trace")))) {
			size_t at = line.find("\"cpio-list.");
			if (at == std::string::npos || line.find("ENOENT") != std::string::npos)
				continue;
			std::string name = line.substr(at + 1, line.find('"', at + 1) - at - 1);
			if (name.size() > suffix.size() &&
			    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
				opened.insert(name);
		}
		EXPECT_EQ(opened, holders);
		EXPECT_EQ(read_file(at("out/" + chosen)), read_file(at(chosen)));
	}
}

} // namespace

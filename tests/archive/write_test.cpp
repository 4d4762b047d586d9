// Tests of the companion's write mode: real trees split by lotsplit,
// archived, and read back by the real GNU cpio and sha256sum.
#include "archive/cpio_check.h"
#include "archive/running.h"

#include <archive.h>
#include <archive_entry.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace
{

// The entry names of an archive, read by libarchive, exactly as stored.
std::vector<std::string> archive_names(const std::string &path)
{
	std::vector<std::string> names;
	struct archive *a = archive_read_new();
	archive_read_support_format_all(a);
	archive_read_support_filter_all(a);
	if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
		ADD_FAILURE() << path << ": " << archive_error_string(a);
		archive_read_free(a);
		return names;
	}
	struct archive_entry *e;
	int r;
	while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK)
		names.push_back(archive_entry_pathname(e));
	EXPECT_EQ(r, ARCHIVE_EOF) << path << ": " << archive_error_string(a);
	archive_read_free(a);
	return names;
}

void make_socket(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
	memcpy(addr.sun_path, path.c_str(), path.size());
	ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0) << path;
	close(fd);
}

// Bytes that differ from file to file, so that a mixed-up entry shows.
std::string data_of(const std::string &seed, size_t size)
{
	std::string text;
	text.reserve(size);
	uint32_t x = 2166136261u;
	for (char c : seed)
		x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
	while (text.size() < size) {
		x = x * 1103515245u + 12345u;
		text += static_cast<char>(x >> 24);
	}
	return text;
}

class WriteTest : public ArchiveTest
{
      protected:
	// A tree of every entry kind and of names that need care.
	void every_kind_tree()
	{
		std::string d = at("data");
		make_dir(d);
		make_dir(d + "/empty dir");
		make_dir(d + "/nest");
		make_dir(d + "/nest/deeper");
		write_file(d + "/empty", "");
		write_file(d + "/with space", data_of("a", 300000));
		write_file(d + "/-leading dash", data_of("b", 400000));
		write_file(d + "/nest/caf\xc3\xa9", data_of("c", 500000));
		write_file(d + "/nest/raw\xff"
		               "byte",
		           data_of("d", 200000));
		write_file(d + "/back\\slash", "back\n");
		write_file(d + "/new\nline", data_of("e", 1000));
		make_dir(d + "/dir\nwith newline");
		write_file(d + "/dir\nwith newline/inside", "inside\n");
		write_file(d + "/nest/deeper/exactly a MiB", data_of("f", 1 << 20));
		write_file(d + "/nest/deeper/tiny", "tiny\n");
		ASSERT_EQ(symlink("with space", (d + "/link to a file").c_str()), 0);
		ASSERT_EQ(symlink("nest/deeper", (d + "/link to a dir").c_str()), 0);
		ASSERT_EQ(symlink("nowhere", (d + "/dangling").c_str()), 0);
		write_file(d + "/nest/linked", "two names\n");
		ASSERT_EQ(link((d + "/nest/linked").c_str(), (d + "/nest/second name").c_str()), 0);
		ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0640), 0);
		make_socket(d + "/sock");
		if (geteuid() == 0) {
			ASSERT_EQ(mknod((d + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
		}
	}

	// The archives of the set, extracted one by one with cpio -idm in a
	// fresh folder, the names read from the master list.
	std::string extract_all(const std::string &master = "cpio-list")
	{
		std::string restore = base + "/restore";
		make_dir(restore);
		for (const auto &list : split_lines(read_file(at(master)))) {
			Outcome r =
			    shell(restore, "cpio --quiet -idm < " + sh_word(at(list + ".cpio")));
			EXPECT_EQ(r.status, 0) << list << ": " << r.err;
			EXPECT_EQ(r.err, "") << list;
		}
		return restore;
	}
};

TEST_F(WriteTest, EveryKindRoundTripsThroughGnuCpio)
{
	NEED("cpio");
	NEED("sha256sum");
	every_kind_tree();
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	std::vector<std::string> lists = split_lines(read_file(at("cpio-list")));
	ASSERT_GE(lists.size(), 3u);

	Outcome r = archive({"-j", "4"});
	EXPECT_EQ(r.status, 0) << r.err;
	// The one note: the paths with a newline were joined again.
	for (const auto &line : split_lines(r.err))
		EXPECT_NE(line.find("name one path that holds a newline"), std::string::npos)
		    << line;

	std::vector<std::string> said = split_lines(r.out);
	std::sort(said.begin(), said.end());
	std::vector<std::string> expected;
	size_t all_entries = 0;
	for (const auto &list : lists) {
		std::string name = list + ".cpio";
		std::vector<std::string> names = archive_names(at(name));
		all_entries += names.size();
		struct stat st;
		ASSERT_EQ(stat(at(name).c_str(), &st), 0);
		EXPECT_EQ(st.st_size % 512, 0) << name;
		std::string entries =
		    names.size() == 1 ? "1 entry" : std::to_string(names.size()) + " entries";
		expected.push_back(name + ": " + entries + ", " + std::to_string(st.st_size) +
		                   " bytes");
		// Exactly the listed paths, in list order, the newline joined.
		std::string joined;
		for (const auto &n : names)
			joined += n + "\n";
		EXPECT_EQ(joined, read_file(at(list))) << list;
	}
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(said, expected);
	EXPECT_EQ(all_entries, describe_tree(at("data")).size());

	Outcome sums = shell(work, "sha256sum -c --strict cpio-list.sha256");
	EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	EXPECT_EQ(split_lines(sums.out).size(), lists.size()) << sums.out;
	for (const auto &list : lists) {
		Outcome one =
		    shell(work, "sha256sum -c --strict " + sh_word(list + ".cpio.sha256"));
		EXPECT_EQ(one.status, 0) << one.out << one.err;
	}

	std::string restore = extract_all();
	EXPECT_EQ(describe_tree(restore + "/data"), describe_tree(at("data")));
}

// Master lists whose names need care: a leading dash (given after --), a
// backslash (which sha256sum escapes), a folder with a leading space, bytes
// that are not UTF-8. Every archive lands beside its list, and the manifest
// and checksum files are accepted by sha256sum in their own folders.
struct MasterName {
	const char *name;
	const char *folder; // made first; "" for none
	const char *master;
};
PRINTS_AS_NAME(MasterName)

const MasterName master_names[] = {
    {"DashSpaceBackslash", "", "-my \\lists"},
    {"FolderWithOddNames", " lists dir", " lists dir/caf\xc3\xa9 \xff lists"},
};

class OddMasterName : public WriteTest, public testing::WithParamInterface<MasterName>
{
};

TEST_P(OddMasterName, RoundTrips)
{
	NEED("cpio");
	NEED("sha256sum");
	const MasterName &c = GetParam();
	every_kind_tree();
	if (*c.folder)
		make_dir(at(c.folder));
	ASSERT_EQ(run({"-c", "1", "-o", c.master, "data"}).status, 0);
	std::vector<std::string> lists = split_lines(read_file(at(c.master)));
	Outcome r = archive({"-j", "4", "--", c.master});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(split_lines(r.out).size(), lists.size()) << r.out;
	for (const auto &list : lists) {
		EXPECT_TRUE(exists(at(list + ".cpio"))) << list;
		Outcome one =
		    shell(work, "cd -- " + sh_word(dir_of(list)) + " && sha256sum -c --strict -- " +
		                    sh_word(base_of(list) + ".cpio.sha256"));
		EXPECT_EQ(one.status, 0) << one.out << one.err;
	}
	Outcome sums =
	    shell(work, "cd -- " + sh_word(dir_of(c.master)) + " && sha256sum -c --strict -- " +
	                    sh_word(base_of(c.master) + ".sha256"));
	EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	EXPECT_EQ(split_lines(sums.out).size(), lists.size()) << sums.out;
	std::string restore = extract_all(c.master);
	EXPECT_EQ(describe_tree(restore + "/data"), describe_tree(at("data")));
}

INSTANTIATE_TEST_SUITE_P(Write, OddMasterName, testing::ValuesIn(master_names),
                         [](const auto &info) { return info.param.name; });

// --- Faults -------------------------------------------------------------------

const long long BIG = 4 << 20;

class WriteFault : public WriteTest
{
      protected:
	// Two lists: set.000 holds a file of several read blocks, where the
	// run is stopped once it has the file open (stop_at), set.001 a small
	// file.
	void two_lists()
	{
		make_dir(at("d"));
		make_file(at("d/big"), BIG);
		write_file(at("d/small"), "small\n");
		write_file(at("set.000"), "d\nd/big\n");
		write_file(at("set.001"), "d/small\n");
		write_file(at("set"), "set.000\nset.001\n");
	}

	// The archive stands complete: zstd and cpio read it, its checksum
	// file is right.
	void expect_complete(const std::string &list)
	{
		std::string name = list + ".cpio.zst";
		Outcome r = shell(work, "zstd -dcq " + sh_word(name) + " | cpio --quiet -it");
		EXPECT_EQ(r.status, 0) << name << ": " << r.err;
		EXPECT_EQ(r.out, read_file(at(list))) << name;
		Outcome sum = shell(work, "sha256sum -c --strict " + sh_word(name + ".sha256"));
		EXPECT_EQ(sum.status, 0) << sum.out << sum.err;
	}
};

// A change made while set.000 is being written, and what it must do.
struct WhileWriting {
	const char *name;
	void (*act)(const std::string &work);
	const char *failed;             // the list whose archive fails
	const char *message;            // in its report
	std::vector<std::string> files; // the folder afterwards
};
PRINTS_AS_NAME(WhileWriting)

const WhileWriting while_writing[] = {
    {"FileShrinks",
     [](const std::string &w) { truncate((w + "/d/big").c_str(), 1000); },
     "set.000",
     "set.000: line 2: d/big: file changed as we read it",
     {"d", "set", "set.000", "set.001", "set.001.cpio.zst", "set.001.cpio.zst.idx",
      "set.001.cpio.zst.sha256", "set.set", "set.sha256"}},
    {"FileGrows",
     [](const std::string &w) { truncate((w + "/d/big").c_str(), BIG + 4096); },
     "set.000",
     "set.000: line 2: d/big: file changed as we read it",
     {"d", "set", "set.000", "set.001", "set.001.cpio.zst", "set.001.cpio.zst.idx",
      "set.001.cpio.zst.sha256", "set.set", "set.sha256"}},
    // Rewritten in place with its size and modification time kept: only
    // its change time tells.
    {"FileRewrittenInPlace",
     [](const std::string &w) {
	     std::string big = w + "/d/big";
	     struct stat st;
	     int fd = open(big.c_str(), O_WRONLY);
	     if (fd < 0 || fstat(fd, &st) != 0 || pwrite(fd, "x", 1, 4096) != 1)
		     ADD_FAILURE() << big << ": " << strerror(errno);
	     struct timespec times[2] = {st.st_atim, st.st_mtim};
	     if (futimens(fd, times) != 0)
		     ADD_FAILURE() << big << ": " << strerror(errno);
	     close(fd);
     },
     "set.000",
     "set.000: line 2: d/big: file changed as we read it",
     {"d", "set", "set.000", "set.001", "set.001.cpio.zst", "set.001.cpio.zst.idx",
      "set.001.cpio.zst.sha256", "set.set", "set.sha256"}},
    {"PathVanishes",
     [](const std::string &w) { unlink((w + "/d/small").c_str()); },
     "set.001",
     "set.001: line 1: d/small: No such file or directory; set.001.cpio.zst not written",
     {"d", "set", "set.000", "set.000.cpio.zst", "set.000.cpio.zst.idx", "set.000.cpio.zst.sha256",
      "set.001", "set.set", "set.sha256"}},
    {"DirectoryTakesTheFinalName",
     [](const std::string &w) { mkdir((w + "/set.000.cpio.zst").c_str(), 0755); },
     "set.000",
     "set.000.cpio.zst: something that is not a regular file is in the way",
     {"d", "set", "set.000", "set.000.cpio.zst", "set.001", "set.001.cpio.zst",
      "set.001.cpio.zst.idx", "set.001.cpio.zst.sha256", "set.set", "set.sha256"}},
};

class ChangedWhileWriting : public WriteFault, public testing::WithParamInterface<WhileWriting>
{
};

// The archive it touches fails, naming the path; the other is written; the
// status is 1 and no temporary file is left.
TEST_P(ChangedWhileWriting, FailsThatArchiveOnly)
{
	NEED("cpio");
	NEED("zstd");
	const WhileWriting &c = GetParam();
	two_lists();
	Running r =
	    spawn_archive(work, base, {"-j", "1", "--compress=zstd", "set"}, stop_at("data d/big"));
	ASSERT_TRUE(wait_stopped(r)) << read_file(r.err);
	c.act(work);
	resume(r);
	Outcome o = finish(r);
	EXPECT_EQ(o.status, 1) << o.err;
	EXPECT_NE(o.err.find("lotsplit-archive: " + std::string(c.message)), std::string::npos)
	    << o.err;
	EXPECT_NE(o.err.find("lotsplit-archive: 1 of 2 archives failed\n"), std::string::npos)
	    << o.err;
	EXPECT_EQ(dir_names(work), c.files);
	std::string other = std::string(c.failed) == "set.000" ? "set.001" : "set.000";
	expect_complete(other);
	EXPECT_EQ(o.out.find(c.failed), std::string::npos) << o.out;
	// The manifest speaks of the archive written, and only of it.
	EXPECT_EQ(split_lines(read_file(at("set.sha256"))).size(), 1u);
	Outcome sums = shell(work, "sha256sum -c --strict set.sha256");
	EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
}

INSTANTIATE_TEST_SUITE_P(Write, ChangedWhileWriting, testing::ValuesIn(while_writing),
                         [](const auto &info) { return info.param.name; });

// A small file, read in one call, changed once the plan has seen it: before
// the writer opens it (stopped as the list is about to be written), or
// between its open and its read. The writer writes what it finds, by the
// status read through the descriptor, or fails naming the file.
struct SmallFileChanged {
	const char *name;
	const char *stop;
	void (*act)(const std::string &small);
	const char *message;  // the failure said, or null when written
	const char *kind;     // what --extract makes of it: "file", "link", "folder", "fifo"
	const char *contents; // a file's data, or a link's target
};
PRINTS_AS_NAME(SmallFileChanged)

const SmallFileChanged small_file_changes[] = {
    {"RewrittenLonger", "write set.000",
     [](const std::string &f) { write_file(f, "longer than it was\n"); }, nullptr, "file",
     "longer than it was\n"},
    {"NowALink", "write set.000",
     [](const std::string &f) {
	     EXPECT_EQ(unlink(f.c_str()), 0);
	     EXPECT_EQ(symlink("elsewhere", f.c_str()), 0);
     },
     nullptr, "link", "elsewhere"},
    {"NowAFolder", "write set.000",
     [](const std::string &f) {
	     EXPECT_EQ(unlink(f.c_str()), 0);
	     EXPECT_EQ(mkdir(f.c_str(), 0755), 0);
     },
     nullptr, "folder", ""},
    // Opened without blocking, and seen to be no file.
    {"NowAFifo", "write set.000",
     [](const std::string &f) {
	     EXPECT_EQ(unlink(f.c_str()), 0);
	     EXPECT_EQ(mkfifo(f.c_str(), 0644), 0);
     },
     nullptr, "fifo", ""},
    {"Removed", "write set.000", [](const std::string &f) { EXPECT_EQ(unlink(f.c_str()), 0); },
     "set.000: line 2: d/small: No such file or directory; set.000.cpio not written", nullptr,
     nullptr},
    {"GrowsOnceOpen", "data d/small",
     [](const std::string &f) { EXPECT_EQ(truncate(f.c_str(), 100), 0); },
     "set.000: line 2: d/small: file changed as we read it: it grew; set.000.cpio not written",
     nullptr, nullptr},
    {"ShrinksOnceOpen", "data d/small",
     [](const std::string &f) { EXPECT_EQ(truncate(f.c_str(), 2), 0); },
     "set.000: line 2: d/small: file changed as we read it: 2 bytes of 6; set.000.cpio not "
     "written",
     nullptr, nullptr},
};

class SmallFileChangedAfterThePlan : public WriteTest,
                                     public testing::WithParamInterface<SmallFileChanged>
{
};

TEST_P(SmallFileChangedAfterThePlan, WrittenAsFoundOrNamed)
{
	const SmallFileChanged &c = GetParam();
	make_dir(at("d"));
	write_file(at("d/small"), "small\n");
	write_file(at("set.000"), "d\nd/small\n");
	write_file(at("set"), "set.000\n");
	Running r = spawn_archive(work, base, {"-j", "1", "set"}, stop_at(c.stop));
	ASSERT_TRUE(wait_stopped(r)) << read_file(r.err);
	c.act(at("d/small"));
	resume(r);
	Outcome o = finish(r);
	if (c.message) {
		EXPECT_EQ(o.status, 1);
		EXPECT_EQ(o.err, "lotsplit-archive: " + std::string(c.message) +
		                     "\nlotsplit-archive: 1 of 1 archive failed\n");
		EXPECT_EQ(dir_names(work), (std::vector<std::string>{"d", "set", "set.000",
		                                                     "set.set", "set.sha256"}));
		return;
	}
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.err, "");
	Outcome x = archive({"--extract=out", "set"});
	ASSERT_EQ(x.status, 0) << x.err;
	const std::string out = at("out/d/small");
	struct stat st;
	ASSERT_EQ(lstat(out.c_str(), &st), 0) << strerror(errno);
	const std::string kind = c.kind;
	if (kind == "file") {
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(read_file(out), c.contents);
	} else if (kind == "link") {
		ASSERT_TRUE(S_ISLNK(st.st_mode));
		char target[64] = {};
		EXPECT_EQ(readlink(out.c_str(), target, sizeof target - 1),
		          ssize_t(strlen(c.contents)));
		EXPECT_STREQ(target, c.contents);
	} else if (kind == "folder") {
		EXPECT_TRUE(S_ISDIR(st.st_mode));
	} else {
		EXPECT_TRUE(S_ISFIFO(st.st_mode));
	}
}

INSTANTIATE_TEST_SUITE_P(Write, SmallFileChangedAfterThePlan, testing::ValuesIn(small_file_changes),
                         [](const auto &info) { return info.param.name; });

// Killed in the middle of an archive, the run leaves no temporary file, and
// the next run keeps what was done and completes the set.
class Killed : public WriteFault, public testing::WithParamInterface<int>
{
};

TEST_P(Killed, MidArchiveThenResumed)
{
	NEED("cpio");
	NEED("zstd");
	int sig = GetParam();
	two_lists();
	// The small list first; the first list of a set starts with its root.
	write_file(at("set"), "set.001\nset.000\n");
	write_file(at("set.001"), "d\nd/small\n");
	Running r =
	    spawn_archive(work, base, {"-j", "1", "--compress=zstd", "set"}, stop_at("data d/big"));
	ASSERT_TRUE(wait_stopped(r)) << read_file(r.err);
	resume(r, sig);
	EXPECT_EQ(finish(r).status, 128 + sig);
	// The lock file stays, which the next run takes and removes.
	EXPECT_EQ(dir_names(work),
	          (std::vector<std::string>{"d", "set", "set.000", "set.001", "set.001.cpio.zst",
	                                    "set.001.cpio.zst.idx", "set.001.cpio.zst.sha256",
	                                    "set.lock", "set.set", "set.sha256"}));

	Outcome again = archive({"-j", "1", "--compress=zstd", "set"});
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_EQ(split_lines(again.out)[0],
	          "set.001.cpio.zst: kept from an earlier run, " +
	              std::to_string(read_file(at("set.001.cpio.zst")).size()) + " bytes");
	expect_complete("set.000");
	expect_complete("set.001");
	Outcome sums = shell(work, "sha256sum -c --strict set.sha256");
	EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	EXPECT_EQ(split_lines(sums.out).size(), 2u);
	EXPECT_FALSE(exists(at("set.lock")));
}

// Killed by a signal it cannot catch, or by one it leaves at its default.
INSTANTIATE_TEST_SUITE_P(Write, Killed, testing::Values(SIGKILL, SIGTERM, SIGINT),
                         [](const auto &info) {
	                         return std::string(info.param == SIGKILL   ? "Kill"
	                                            : info.param == SIGTERM ? "Term"
	                                                                    : "Int");
                         });

// Something that is not a regular file under an archive's final name fails
// that archive before it is written, and is left as it was.
struct InTheWay {
	const char *name;
	void (*make)(const std::string &path);
	mode_t type;
};
PRINTS_AS_NAME(InTheWay)

const InTheWay in_the_way[] = {
    {"Directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }, S_IFDIR},
    {"Fifo", [](const std::string &p) { mkfifo(p.c_str(), 0644); }, S_IFIFO},
    {"SymbolicLink", [](const std::string &p) { symlink("elsewhere", p.c_str()); }, S_IFLNK},
};

class FinalNameInTheWay : public WriteTest, public testing::WithParamInterface<InTheWay>
{
};

TEST_P(FinalNameInTheWay, FailsThatArchive)
{
	const InTheWay &c = GetParam();
	make_dir(at("d"));
	write_file(at("d/a"), "a");
	write_file(at("set.000"), "d\n");
	write_file(at("set.001"), "d/a\n");
	write_file(at("set"), "set.000\nset.001\n");
	c.make(at("set.000.cpio"));
	Outcome r = archive({"set"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "lotsplit-archive: set.000.cpio: something that is not a regular file is "
	                 "in the way; not written\n"
	                 "lotsplit-archive: 1 of 2 archives failed\n");
	EXPECT_EQ(r.out, "set.001.cpio: 1 entry, 512 bytes\n");
	struct stat st;
	ASSERT_EQ(lstat(at("set.000.cpio").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & S_IFMT, c.type);
	EXPECT_FALSE(exists(at("elsewhere")));
	EXPECT_EQ(dir_names(work),
	          (std::vector<std::string>{"d", "set", "set.000", "set.000.cpio", "set.001",
	                                    "set.001.cpio", "set.001.cpio.idx",
	                                    "set.001.cpio.sha256", "set.set", "set.sha256"}));
}

INSTANTIATE_TEST_SUITE_P(Write, FinalNameInTheWay, testing::ValuesIn(in_the_way),
                         [](const auto &info) { return info.param.name; });

// --- Options ------------------------------------------------------------------

struct Compression {
	const char *name;
	const char *option;
	const char *suffix;
	const char *decompress; // reads standard input, writes standard output
};
PRINTS_AS_NAME(Compression)

const Compression compressions[] = {
    {"Zstd", "--compress=zstd", ".zst", "zstd -dcq"},
    {"Xz", "--compress=xz", ".xz", "xz -dc"},
    {"Gzip", "--compress=gzip", ".gz", "gzip -dc"},
    {"Lz4", "--compress=lz4", ".lz4", "lz4 -dc"},
};

class Compressed : public WriteTest, public testing::WithParamInterface<Compression>
{
};

// The filter's own tool reads each archive without a word (no trailing
// bytes after the stream), and cpio restores the tree from what it gives.
TEST_P(Compressed, RoundTripsThroughTheFilterAndCpio)
{
	const Compression &c = GetParam();
	NEED("cpio");
	NEED(std::string(c.decompress).substr(0, std::string(c.decompress).find(' ')));
	every_kind_tree();
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	Outcome r = archive({c.option});
	EXPECT_EQ(r.status, 0) << r.err;
	std::string restore = base + "/restore";
	make_dir(restore);
	std::vector<std::string> lists = split_lines(read_file(at("cpio-list")));
	for (const auto &list : lists) {
		std::string name = list + ".cpio" + c.suffix;
		EXPECT_NE(r.out.find(name + ": "), std::string::npos) << r.out;
		Outcome x = shell(restore, std::string(c.decompress) + " < " + sh_word(at(name)) +
		                               " | cpio --quiet -idm");
		EXPECT_EQ(x.status, 0) << name << ": " << x.err;
		EXPECT_EQ(x.err, "") << name;
	}
	EXPECT_EQ(describe_tree(restore + "/data"), describe_tree(at("data")));
	Outcome sums = shell(work, "sha256sum -c --strict cpio-list.sha256");
	EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	EXPECT_EQ(split_lines(sums.out).size(), lists.size());
}

// With --max-size, a compressed archive is measured once written: data
// that does not compress fails it, and nothing stays under its name. Each
// file fits the medium alone, so the archive is not cut into pieces.
TEST_P(Compressed, LargerThanMaxSizeOnceWrittenFails)
{
	const Compression &c = GetParam();
	make_dir(at("d"));
	write_file(at("d/noise"), data_of("noise", 40000));
	write_file(at("d/more noise"), data_of("more noise", 40000));
	write_file(at("set.000"), "d\nd/noise\nd/more noise\n");
	write_file(at("set"), "set.000\n");
	Outcome r = archive({c.option, "--max-size=50000", "set"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	std::string name = std::string("set.000.cpio") + c.suffix;
	EXPECT_NE(r.err.find("lotsplit-archive: " + name + ": "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(" more than --max-size; not written\n"), std::string::npos) << r.err;
	EXPECT_EQ(dir_names(work),
	          (std::vector<std::string>{"d", "set", "set.000", "set.set", "set.sha256"}));
	EXPECT_EQ(read_file(at("set.sha256")), "");
}

INSTANTIATE_TEST_SUITE_P(Write, Compressed, testing::ValuesIn(compressions),
                         [](const auto &info) { return info.param.name; });

// A sparse file of 4 GiB less one byte, the most newc holds, gets its size
// in its header exactly; a byte more is refused.
TEST_F(WriteTest, FileAtTheLimitOfNewc)
{
	NEED("cpio");
	make_dir(at("d"));
	make_file(at("d/limit"), 4294967295LL);
	write_file(at("set.000"), "d/limit\n");
	write_file(at("set"), "set.000\n");
	// Cut at a megabyte, the stream's first piece holds the header: the run
	// is stopped there and ended, sparing the 4 GiB of zeros after it.
	Running r = spawn_archive(work, base, {"--max-size=1000000", "set"},
	                          stop_at("piece set.000.cpio.part001"));
	ASSERT_TRUE(wait_stopped(r)) << read_file(r.err);
	resume(r, SIGKILL);
	EXPECT_EQ(finish(r).status, 128 + SIGKILL);
	std::string piece = read_file(at("set.000.cpio.part001"));
	ASSERT_EQ(piece.size(), 1000000u);
	// c_filesize, the eighth field of eight hex digits after the magic.
	EXPECT_EQ(piece.substr(0, 6), "070701");
	EXPECT_EQ(piece.substr(6 + 6 * 8, 8), "ffffffff");
	EXPECT_EQ(piece.substr(110, 8), std::string("d/limit\0", 8));
	// GNU cpio lists the header, then finds the data cut short.
	Outcome listed = shell(work, "cpio --quiet -itv < set.000.cpio.part001");
	EXPECT_NE(listed.out.find(" 4294967295 "), std::string::npos) << listed.out;
	EXPECT_NE(listed.out.find(" d/limit\n"), std::string::npos) << listed.out;
	EXPECT_NE(listed.err.find("premature end of file"), std::string::npos) << listed.err;

	// One byte more does not fit the field: refused, nothing written.
	ASSERT_EQ(truncate(at("d/limit").c_str(), 4294967296LL), 0);
	ASSERT_EQ(unlink(at("set.000.cpio.part001").c_str()), 0);
	ASSERT_EQ(unlink(at("set.lock").c_str()), 0);
	std::vector<std::string> before = dir_names(work);
	Outcome over = archive({"set"});
	EXPECT_EQ(over.status, 1);
	EXPECT_NE(over.err.find("lotsplit-archive: set.000: line 1: d/limit: a file of 4 GiB or "
	                        "more, which the newc format cannot hold"),
	          std::string::npos)
	    << over.err;
	EXPECT_EQ(dir_names(work), before);
}

// -L archives what links point to, as lotsplit -s walks them; a link that
// points nowhere stays a link; without -L links stay links.
TEST_F(WriteTest, DereferenceFollowsLinksAsTheWalkDid)
{
	NEED("cpio");
	every_kind_tree();
	ASSERT_EQ(run({"-s", "-c", "100", "data"}).status, 0);
	Outcome r = archive({"-L"});
	EXPECT_EQ(r.status, 0) << r.err;
	Outcome listed = shell(work, "cpio --quiet -itv < cpio-list.000.cpio");
	EXPECT_EQ(listed.status, 0) << listed.err;
	for (const auto &line : split_lines(listed.out)) {
		char kind = line[0];
		bool dir_itself = line.find("data/link to a dir/") == std::string::npos;
		if (line.find("data/link to a file") != std::string::npos) {
			EXPECT_EQ(kind, '-') << line;
		} else if (line.find("data/link to a dir") != std::string::npos && dir_itself) {
			EXPECT_EQ(kind, 'd') << line;
		} else if (line.find("data/dangling") != std::string::npos) {
			EXPECT_EQ(kind, 'l') << line;
		}
	}
	std::string restore = extract_all();
	EXPECT_EQ(read_file(restore + "/data/link to a file"), data_of("a", 300000));
	EXPECT_EQ(read_file(restore + "/data/link to a dir/tiny"), "tiny\n");

	ASSERT_EQ(run({"-c", "100", "data"}).status, 0);
	r = archive({});
	EXPECT_EQ(r.status, 0) << r.err;
	listed = shell(work, "cpio --quiet -itv < cpio-list.000.cpio");
	EXPECT_NE(listed.out.find("data/link to a file -> with space"), std::string::npos)
	    << listed.out;
}

// Two names of one file in two lists: each archive holds the data, so each
// restores alone; within one list the data goes once and cpio links them.
TEST_F(WriteTest, HardLinksWithinAndAcrossLists)
{
	NEED("cpio");
	make_dir(at("data"));
	write_file(at("data/a"), data_of("a", 600000));
	ASSERT_EQ(link(at("data/a").c_str(), at("data/a2").c_str()), 0);
	write_file(at("data/b"), data_of("b", 600000));
	write_file(at("data/c"), data_of("c", 600000));
	ASSERT_EQ(link(at("data/c").c_str(), at("data/c2").c_str()), 0);
	write_file(at("set.000"), "data\ndata/a\ndata/c\ndata/c2\n");
	write_file(at("set.001"), "data/b\ndata/a2\n");
	write_file(at("set"), "set.000\nset.001\n");
	Outcome r = archive({"set"});
	EXPECT_EQ(r.status, 0) << r.err;
	// c's data once: two headers of 112 and 116 bytes, the data, padded.
	struct stat st;
	ASSERT_EQ(stat(at("set.000.cpio").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, (112 + 116 + 600000 + 116 + 600000 + 116 + 124 + 511) / 512 * 512);
	for (const char *list : {"set.000", "set.001"}) {
		std::string alone = base + "/" + list;
		make_dir(alone);
		Outcome x =
		    shell(alone, "cpio --quiet -idm < " + sh_word(at(std::string(list) + ".cpio")));
		EXPECT_EQ(x.status, 0) << x.err;
	}
	EXPECT_EQ(read_file(base + "/set.000/data/a"), data_of("a", 600000));
	EXPECT_EQ(read_file(base + "/set.001/data/a2"), data_of("a", 600000));
	struct stat c1, c2;
	ASSERT_EQ(stat((base + "/set.000/data/c").c_str(), &c1), 0);
	ASSERT_EQ(stat((base + "/set.000/data/c2").c_str(), &c2), 0);
	EXPECT_EQ(c1.st_ino, c2.st_ino);
	EXPECT_EQ(read_file(base + "/set.000/data/c2"), data_of("c", 600000));
}

// A second run keeps every archive whose checksum file matches and that is
// not older than its list, and writes the others again.
TEST_F(WriteTest, ResumeKeepsWhatMatches)
{
	NEED("sha256sum");
	make_dir(at("data"));
	for (int i = 0; i < 4; i++)
		write_file(at("data/f" + std::to_string(i)), data_of(std::to_string(i), 700000));
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	ASSERT_EQ(archive({}).status, 0);
	std::vector<std::string> lists = split_lines(read_file(at("cpio-list")));
	ASSERT_EQ(lists.size(), 4u);
	std::string first = read_file(at(lists[0] + ".cpio"));
	// Damaged, without its checksum, missing, and older than its list.
	write_file(at(lists[1] + ".cpio"), read_file(at(lists[1] + ".cpio")) + "x");
	ASSERT_EQ(unlink(at(lists[2] + ".cpio.sha256").c_str()), 0);
	ASSERT_EQ(unlink(at(lists[3] + ".cpio").c_str()), 0);
	struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, at(lists[0] + ".cpio").c_str(), old, 0), 0);
	Outcome again = archive({"-j", "1"});
	EXPECT_EQ(again.status, 0) << again.err;
	std::vector<std::string> said = split_lines(again.out);
	ASSERT_EQ(said.size(), 4u) << again.out;
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(said[i].find("kept"), std::string::npos) << said[i];
	EXPECT_EQ(read_file(at(lists[0] + ".cpio")), first);

	Outcome third = archive({});
	EXPECT_EQ(third.status, 0) << third.err;
	for (const auto &line : split_lines(third.out))
		EXPECT_NE(line.find(": kept from an earlier run, "), std::string::npos) << line;
	Outcome sums = shell(work, "sha256sum -c --strict cpio-list.sha256");
	EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	EXPECT_EQ(split_lines(sums.out).size(), 4u);
}

// A file of /proc says 0 bytes and holds data: read to its end, it fails
// its archive as changed rather than going into it empty.
TEST_F(WriteTest, FileLongerThanItsStatusSaidFails)
{
	const std::string proc = "/proc/sys/kernel";
	struct stat st;
	if (stat((proc + "/ostype").c_str(), &st) != 0 || st.st_size != 0 ||
	    read_file(proc + "/ostype").empty())
		GTEST_SKIP() << proc << "/ostype is not a file of 0 bytes with data here";
	write_file(at("set"), "set.000\n");
	write_file(at("set.000"), proc + "\n" + proc + "/ostype\n");
	Outcome r = archive({"set"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("set.000: line 2: " + proc +
	                     "/ostype: file changed as we read it: it grew; set.000.cpio not "
	                     "written"),
	          std::string::npos)
	    << r.err;
	EXPECT_FALSE(exists(at("set.000.cpio")));
	EXPECT_EQ(r.out, "");
}

// --only writes one archive and its checksum file, named by its line in the
// master list or by its name there, and leaves the manifest alone.
TEST_F(WriteTest, OnlyOneListByNumberOrName)
{
	make_dir(at("data"));
	for (int i = 0; i < 3; i++)
		write_file(at("data/f" + std::to_string(i)), data_of(std::to_string(i), 700000));
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	std::vector<std::string> lists = split_lines(read_file(at("cpio-list")));
	ASSERT_EQ(lists.size(), 3u);
	Outcome r = archive({"--only=2"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.substr(0, lists[1].size() + 7), lists[1] + ".cpio: ");
	r = archive({"--only=" + lists[2]});
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<std::string> want = {"cpio-list",
	                                 lists[0],
	                                 lists[1],
	                                 lists[1] + ".cpio",
	                                 lists[1] + ".cpio.idx",
	                                 lists[1] + ".cpio.sha256",
	                                 lists[2],
	                                 lists[2] + ".cpio",
	                                 lists[2] + ".cpio.idx",
	                                 lists[2] + ".cpio.sha256",
	                                 "data"};
	EXPECT_EQ(dir_names(work), want);
	for (const char *bad : {"0", "4", "cpio-list.9"}) {
		Outcome b = archive({std::string("--only=") + bad});
		EXPECT_EQ(b.status, 1) << bad;
		EXPECT_EQ(b.err, "lotsplit-archive: cpio-list names no list '" + std::string(bad) +
		                     "' (give a line number from 1 to 3, or a list's name)\n");
	}
	EXPECT_EQ(dir_names(work), want);
}

// An archive is the same bytes whether they are written and hashed on a
// thread of their own (a run of the set at -j 1, with a core to spare),
// its small files' digests too, or on the thread that reads the files (a
// one-list run, as an engine's), in either format: the archive, its index
// and its checksum file. The small files are more than the hasher's ring
// of batches holds, in one list and in several.
TEST_F(WriteTest, SameBytesWrittenBesideTheReadingThreadOrOnIt)
{
	ASSERT_NO_FATAL_FAILURE(every_kind_tree());
	make_dir(at("data/many"));
	uint32_t seed = 7;
	for (int i = 0; i < 6000; i++) {
		seed = seed * 1103515245u + 12345u;
		write_file(at("data/many/f" + std::to_string(i)),
		           data_of(std::to_string(i), (seed >> 8) % 4096));
	}
	for (const char *format : {"newc", "pax"}) {
		SCOPED_TRACE(format);
		const std::string master = std::string(format) + "/set";
		const std::string suffix = std::string(format) == "pax" ? ".tar" : ".cpio";
		const std::string option = std::string("--format=") + format;
		make_dir(at(format));
		for (const char *chunk : {"64", "4"}) {
			SCOPED_TRACE(std::string("-c ") + chunk);
			ASSERT_EQ(run({"-c", chunk, "-o", master, "data"}).status, 0);
			std::vector<std::string> lists = split_lines(read_file(at(master)));
			Outcome whole = archive({"-j", "1", option, master});
			ASSERT_EQ(whole.status, 0) << whole.err;
			for (size_t i = 0; i < lists.size(); i++) {
				SCOPED_TRACE(lists[i]);
				const std::string name = lists[i] + suffix;
				std::vector<std::string> files = {name, name + ".idx",
				                                  name + ".sha256"};
				std::vector<std::string> before;
				for (const std::string &f : files) {
					before.push_back(read_file(at(f)));
					ASSERT_EQ(unlink(at(f).c_str()), 0) << f;
				}
				Outcome one =
				    archive({option, "--only=" + std::to_string(i + 1), master});
				ASSERT_EQ(one.status, 0) << one.err;
				for (size_t k = 0; k < files.size(); k++)
					EXPECT_TRUE(read_file(at(files[k])) == before[k])
					    << files[k];
			}
		}
	}
}

// A one-list run looks at its own list only: on one of many hosts it must not
// read the status of every list of the set, nor fail for another's fault.
TEST_F(WriteTest, OnlyLooksAtItsOwnList)
{
	make_dir(at("data"));
	for (int i = 0; i < 2; i++)
		write_file(at("data/f" + std::to_string(i)), data_of(std::to_string(i), 700000));
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	std::vector<std::string> lists = split_lines(read_file(at("cpio-list")));
	ASSERT_EQ(lists.size(), 2u);
	ASSERT_EQ(unlink(at(lists[1]).c_str()), 0);
	Outcome r = archive({"--only=1"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(exists(at(lists[0] + ".cpio.sha256")));
	r = archive({"--only=2"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find(lists[1] + ": No such file or directory"), std::string::npos) << r.err;
	EXPECT_FALSE(exists(at(lists[1] + ".cpio")));
}

// A master list that cannot be used stops the run before anything is
// written, every fault named.
struct BadMaster {
	const char *name;
	const char *master; // its text; nullptr: a folder
	std::vector<std::string> messages;
	bool refuses_one_list = true; // false: a fault of a list that --only=1 does not look at
};
PRINTS_AS_NAME(BadMaster)

const BadMaster bad_masters[] = {
    {"Empty", "", {"cpio-list: names no list"}},
    {"Folder", nullptr, {"cpio-list: not a master list (not a regular file)"}},
    {"MissingList",
     "set.000\nset.404\n",
     {"cpio-list: line 2: set.404: No such file or directory"},
     false},
    {"BlankLine", "set.000\n\nset.000\n", {"cpio-list: line 2: no list named"}},
    {"ListNamedTwice",
     "set.000\nset.000\n",
     {"cpio-list: line 2: set.000: named again (first on line 1)"}},
};

class MasterRefused : public WriteTest, public testing::WithParamInterface<BadMaster>
{
};

TEST_P(MasterRefused, NothingWritten)
{
	const BadMaster &c = GetParam();
	write_file(at("set.000"), "set.000\n");
	if (c.master)
		write_file(at("cpio-list"), c.master);
	else
		make_dir(at("cpio-list"));
	std::vector<std::string> before = dir_names(work);
	for (const char *mode : {"-j2", "--plan", "--only=1"}) {
		if (!c.refuses_one_list && strcmp(mode, "--only=1") == 0)
			continue;
		Outcome r = archive({mode});
		EXPECT_EQ(r.status, 1) << mode;
		EXPECT_EQ(r.out, "") << mode;
		for (const auto &m : c.messages)
			EXPECT_NE(r.err.find("lotsplit-archive: " + m + "\n"), std::string::npos)
			    << mode << ": " << r.err;
		EXPECT_EQ(dir_names(work), before) << mode;
	}
}

INSTANTIATE_TEST_SUITE_P(Write, MasterRefused, testing::ValuesIn(bad_masters),
                         [](const auto &info) { return info.param.name; });

// --- Output and limits -------------------------------------------------------

// Standard output nobody reads, or on a full device: one report of it, the
// archives all written, status 1, and no word of failed archives.
TEST_F(WriteTest, UnwritableStandardOutputIsSaidOnce)
{
	make_dir(at("data"));
	for (int i = 0; i < 3; i++)
		write_file(at("data/f" + std::to_string(i)), data_of(std::to_string(i), 700000));
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	std::vector<std::string> lists = split_lines(read_file(at("cpio-list")));
	for (bool full : {false, true}) {
		SCOPED_TRACE(full);
		for (const auto &list : lists)
			unlink(at(list + ".cpio").c_str());
		Invocation inv;
		inv.program = ARCHIVE_BIN;
		inv.cwd = work;
		if (full)
			inv.stdout_path = "/dev/full";
		else
			inv.stdout_reader_gone = true;
		Outcome r = run_tool(inv);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err,
		          full
		              ? "lotsplit-archive: Write standard output: No space left on device\n"
		              : "lotsplit-archive: Write standard output: Broken pipe\n");
		for (const auto &list : lists)
			EXPECT_TRUE(exists(at(list + ".cpio.sha256"))) << list;
		EXPECT_EQ(split_lines(read_file(at("cpio-list.sha256"))).size(), lists.size());
	}
}

// A full disk (a small tmpfs, in a mount namespace of the test's own) fails
// the archive that does not fit, leaves no temporary file, and writes the
// archive that fits.
TEST_F(WriteTest, FullDiskFailsTheArchiveThatDoesNotFit)
{
	make_dir(at("data"));
	write_file(at("data/small"), "small\n");
	make_file(at("data/large"), 3000000);
	// One archive at a time, so that the one that fits is written before
	// the other fills the disk.
	Outcome r;
	ASSERT_NO_FATAL_FAILURE(on_small_disk(work, "-j 1", r));
	if (IsSkipped())
		return;
	std::vector<std::string> lines = split_lines(r.out);
	ASSERT_GE(lines.size(), 3u) << r.out << r.err;
	EXPECT_EQ(lines[0], "small/set.000.cpio: 2 entries, 512 bytes");
	EXPECT_EQ(lines[1], "status 1");
	std::vector<std::string> left(lines.begin() + 2, lines.end());
	EXPECT_EQ(left, (std::vector<std::string>{"set", "set.000", "set.000.cpio",
	                                          "set.000.cpio.idx", "set.000.cpio.sha256",
	                                          "set.001", "set.set", "set.sha256"}));
	EXPECT_NE(r.err.find("lotsplit-archive: small/set.001.cpio: No space left on device\n"),
	          std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find("lotsplit-archive: 1 of 2 archives failed\n"), std::string::npos)
	    << r.err;
}

// A limit on processes that -j cannot have is a clear failure before any
// archive is started. Root is not bound by the limit, so the tool runs as
// an ordinary user, from a copy it can reach.
TEST_F(WriteTest, ProcessLimitFailsBeforeAnything)
{
	make_dir(at("data"));
	for (int i = 0; i < 3; i++)
		write_file(at("data/f" + std::to_string(i)), data_of(std::to_string(i), 700000));
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	std::vector<std::string> before = dir_names(work);
	if (!have("prlimit"))
		GTEST_SKIP() << "prlimit (util-linux) is not installed to set a process limit";
	Invocation inv;
	std::string bin;
	ASSERT_NO_FATAL_FAILURE(limited_shell(work, base, inv, bin));
	inv.args = {"-c", "exec prlimit --nproc=1:1 " + sh_word(bin) + " -j 4"};
	Outcome r = run_tool(inv);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err.substr(0, 49), "lotsplit-archive: cannot start 2 threads (-j 4): ")
	    << r.err;
	EXPECT_NE(r.err.find("; nothing done\n"), std::string::npos) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(dir_names(work), before);
}

// Every limit on descriptors from too few to start up to enough: each run
// ends with status 0, or 1 with every failure said as such; no temporary
// file is ever left, and every archive that stands has its checksum file.
TEST_F(WriteTest, DescriptorLimitsAreClearFailures)
{
	if (!have("prlimit"))
		GTEST_SKIP() << "prlimit (util-linux) is not installed to set a descriptor limit";
	make_dir(at("data"));
	for (int i = 0; i < 3; i++)
		write_file(at("data/f" + std::to_string(i)), data_of(std::to_string(i), 700000));
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	std::vector<std::string> lists = split_lines(read_file(at("cpio-list")));
	bool failed_clearly = false, succeeded = false;
	for (int limit = 3; limit <= 24 && !succeeded; limit++) {
		SCOPED_TRACE(limit);
		for (const auto &list : lists) {
			unlink(at(list + ".cpio").c_str());
			unlink(at(list + ".cpio.sha256").c_str());
		}
		Outcome r = shell(work, "exec prlimit --nofile=" + std::to_string(limit) + " " +
		                            sh_word(ARCHIVE_BIN) + " -j 1");
		// Too few for the loader: the tool never ran.
		if (r.status == 127 &&
		    r.err.find("error while loading shared libraries") != std::string::npos)
			continue;
		ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
		if (r.status == 0)
			succeeded = true;
		// A plan that fails writes nothing, not even the manifest.
		bool planned =
		    r.err.find("lotsplit-archive: nothing archived\n") == std::string::npos;
		for (const auto &line : split_lines(r.err)) {
			bool reason = line.find(": Too many open files") != std::string::npos;
			failed_clearly |= reason;
			EXPECT_TRUE(reason || line.find(" archives failed") != std::string::npos ||
			            line == "lotsplit-archive: nothing archived")
			    << line;
		}
		std::vector<std::string> allowed = {"cpio-list", "data"};
		if (planned) {
			allowed.push_back("cpio-list.set");
			allowed.push_back("cpio-list.sha256");
		}
		for (const auto &list : lists) {
			allowed.push_back(list);
			if (exists(at(list + ".cpio"))) {
				allowed.push_back(list + ".cpio");
				allowed.push_back(list + ".cpio.idx");
				allowed.push_back(list + ".cpio.sha256");
			}
		}
		std::sort(allowed.begin(), allowed.end());
		EXPECT_EQ(dir_names(work), allowed);
	}
	EXPECT_TRUE(failed_clearly);
	EXPECT_TRUE(succeeded);
}

// On a terminal, standard error shows the status line, which the archive
// lines on standard output take the place of; elsewhere none of it.
TEST_F(WriteTest, StatusLineOnlyOnATerminal)
{
	NEED("script");
	make_dir(at("data"));
	for (int i = 0; i < 3; i++)
		write_file(at("data/f" + std::to_string(i)), data_of(std::to_string(i), 700000));
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	Outcome tty =
	    shell(work, "script -qec " + sh_word(sh_word(ARCHIVE_BIN) + " -j 1") + " /dev/null");
	EXPECT_EQ(tty.status, 0) << tty.err;
	EXPECT_NE(tty.out.find(" archives, "), std::string::npos) << tty.out;
	EXPECT_NE(tty.out.find(" left"), std::string::npos) << tty.out;
	EXPECT_NE(tty.out.find("\r\033[K"), std::string::npos) << tty.out;
	for (const auto &list : split_lines(read_file(at("cpio-list"))))
		unlink(at(list + ".cpio").c_str());
	Outcome plain = archive({"-j", "1"});
	EXPECT_EQ(plain.status, 0);
	EXPECT_EQ(plain.err, "");
	EXPECT_EQ(plain.out.find('\r'), std::string::npos);
}

// cmake --install puts the built companion into bin/, in place of the
// shell script it once was.
TEST_F(WriteTest, InstallPutsTheBinaryInBin)
{
	if (access(BUILD_DIR, W_OK) != 0)
		GTEST_SKIP() << "cmake --install writes its manifest into " << BUILD_DIR
		             << ", which this user cannot write";
	std::string prefix = base + "/prefix";
	Outcome r = shell(work, sh_word(CMAKE_BIN) + " --install " + sh_word(BUILD_DIR) +
	                            " --prefix " + sh_word(prefix));
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	std::string installed = prefix + "/bin/lotsplit-archive";
	EXPECT_EQ(access(installed.c_str(), X_OK), 0);
	EXPECT_EQ(read_file(installed), read_file(ARCHIVE_BIN));
	EXPECT_EQ(read_file(installed).substr(0, 4), "\x7f"
	                                             "ELF");
}

} // namespace

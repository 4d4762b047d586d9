// Tests of the companion's write mode: real trees split by lotsplit,
// archived, and read back by the real GNU cpio and sha256sum.
#include "archive/cpio_check.h"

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

// --- Faults -------------------------------------------------------------------

// The tool started in the background, its output in files, so that a test
// can act while an archive is being written.
struct Running {
	pid_t pid = -1;
	std::string out, err;
};

Running spawn_archive(const std::string &cwd, const std::string &base,
                      std::vector<std::string> args)
{
	Running r;
	r.out = base + "/spawned.out";
	r.err = base + "/spawned.err";
	r.pid = fork();
	if (r.pid == 0) {
		int out = open(r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int err = open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
		    chdir(cwd.c_str()) != 0)
			_exit(127);
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(ARCHIVE_BIN));
		for (auto &a : args)
			argv.push_back(&a[0]);
		argv.push_back(nullptr);
		execv(ARCHIVE_BIN, argv.data());
		_exit(127);
	}
	return r;
}

Outcome finish(const Running &r)
{
	Outcome o;
	int status = 0;
	waitpid(r.pid, &status, 0);
	o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	o.out = read_file(r.out);
	o.err = read_file(r.err);
	return o;
}

// Waits until the process has path open (a file it reads), or has ended.
bool wait_until_open(pid_t pid, const std::string &path)
{
	std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	for (int tries = 0; tries < 60000; tries++) {
		DIR *d = opendir(fds.c_str());
		if (!d)
			return false;
		bool found = false;
		while (struct dirent *e = readdir(d)) {
			char target[4096];
			ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target);
			if (n > 0 && std::string(target, n) == path)
				found = true;
		}
		closedir(d);
		if (found)
			return true;
		int status;
		if (waitpid(pid, &status, WNOHANG) != 0)
			return false;
		usleep(1000);
	}
	return false;
}

class WriteFault : public WriteTest
{
      protected:
	// Two lists: set.000 holds a file of 1 GiB (sparse, compressed with
	// zstd, so the disk is spared but the reading takes a while), set.001
	// a small file.
	void two_lists()
	{
		make_dir(at("d"));
		make_file(at("d/big"), 1LL << 30);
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
     {"d", "set", "set.000", "set.001", "set.001.cpio.zst", "set.001.cpio.zst.sha256",
      "set.sha256"}},
    {"FileGrows",
     [](const std::string &w) { truncate((w + "/d/big").c_str(), (1LL << 30) + 4096); },
     "set.000",
     "set.000: line 2: d/big: file changed as we read it",
     {"d", "set", "set.000", "set.001", "set.001.cpio.zst", "set.001.cpio.zst.sha256",
      "set.sha256"}},
    {"PathVanishes",
     [](const std::string &w) { unlink((w + "/d/small").c_str()); },
     "set.001",
     "set.001: line 1: d/small: No such file or directory; set.001.cpio.zst not written",
     {"d", "set", "set.000", "set.000.cpio.zst", "set.000.cpio.zst.sha256", "set.001",
      "set.sha256"}},
    {"DirectoryTakesTheFinalName",
     [](const std::string &w) { mkdir((w + "/set.000.cpio.zst").c_str(), 0755); },
     "set.000",
     "set.000.cpio.zst: something that is not a regular file is in the way",
     {"d", "set", "set.000", "set.000.cpio.zst", "set.001", "set.001.cpio.zst",
      "set.001.cpio.zst.sha256", "set.sha256"}},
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
	Running r = spawn_archive(work, base, {"-j", "1", "--compress=zstd", "set"});
	ASSERT_TRUE(wait_until_open(r.pid, at("d/big"))) << read_file(r.err);
	c.act(work);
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

// Killed in the middle of an archive, the run leaves no temporary file, and
// the next run keeps what was done and completes the set.
TEST_F(WriteFault, KilledMidArchiveThenResumed)
{
	NEED("cpio");
	NEED("zstd");
	two_lists();
	write_file(at("set"), "set.001\nset.000\n");
	Running r = spawn_archive(work, base, {"-j", "1", "--compress=zstd", "set"});
	ASSERT_TRUE(wait_until_open(r.pid, at("d/big"))) << read_file(r.err);
	kill(r.pid, SIGKILL);
	EXPECT_EQ(finish(r).status, 128 + SIGKILL);
	EXPECT_EQ(dir_names(work),
	          (std::vector<std::string>{"d", "set", "set.000", "set.001", "set.001.cpio.zst",
	                                    "set.001.cpio.zst.sha256", "set.sha256"}));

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
}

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
	                                    "set.001.cpio", "set.001.cpio.sha256", "set.sha256"}));
}

INSTANTIATE_TEST_SUITE_P(Write, FinalNameInTheWay, testing::ValuesIn(in_the_way),
                         [](const auto &info) { return info.param.name; });

} // namespace

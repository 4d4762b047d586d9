// Entries of every kind as the formats keep them: the further names of a
// link, a FIFO or a device restored as names of one file, and sockets, which
// pax has no place for, named and left out.
#include "archive/cpio_check.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

int64_t file_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// A socket bound on path (relative to the current folder, the work folder).
void bind_socket(const std::string &path)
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

struct KindsCase {
	const char *name;
	const char *format;
	const char *suffix;
};
PRINTS_AS_NAME(KindsCase)

class Kinds : public ArchiveTest, public testing::WithParamInterface<KindsCase>
{
      protected:
	// Two names of a file of each kind: "KIND" and "KIND 2".
	std::vector<std::string> linked_tree()
	{
		make_dir(at("data"));
		write_file(at("data/file"), "two names\n");
		EXPECT_EQ(symlink("somewhere", at("data/link").c_str()), 0);
		EXPECT_EQ(mkfifo(at("data/fifo").c_str(), 0640), 0);
		std::vector<std::string> kinds = {"file", "link", "fifo"};
		if (geteuid() == 0) {
			EXPECT_EQ(mknod(at("data/char").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
			EXPECT_EQ(mknod(at("data/block").c_str(), S_IFBLK | 0600, makedev(7, 0)),
			          0);
			kinds.push_back("char");
			kinds.push_back("block");
		}
		for (const auto &k : kinds)
			EXPECT_EQ(link(at("data/" + k).c_str(), at("data/" + k + " 2").c_str()), 0);
		return kinds;
	}

	// Whether both names of each kind are one file below dir.
	void expect_linked(const std::string &dir, const std::vector<std::string> &kinds,
	                   const char *by)
	{
		for (const auto &k : kinds) {
			struct stat one, two;
			ASSERT_EQ(lstat((dir + "/data/" + k).c_str(), &one), 0) << by << ": " << k;
			ASSERT_EQ(lstat((dir + "/data/" + k + " 2").c_str(), &two), 0)
			    << by << ": " << k;
			EXPECT_EQ(one.st_ino, two.st_ino) << by << ": " << k;
			EXPECT_EQ(one.st_nlink, 2u) << by << ": " << k;
		}
	}
};

TEST_P(Kinds, FurtherNamesOfEveryKindStayLinks)
{
	const KindsCase &c = GetParam();
	std::vector<std::string> kinds = linked_tree();
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	Outcome plan = archive({"--format=" + std::string(c.format), "--plan"});
	ASSERT_EQ(plan.status, 0) << plan.err;
	Outcome wrote = archive({"--format=" + std::string(c.format)});
	ASSERT_EQ(wrote.status, 0) << wrote.err;
	std::string name = "cpio-list.000" + std::string(c.suffix);
	struct stat st;
	ASSERT_EQ(stat(at(name).c_str(), &st), 0);
	EXPECT_NE(plan.out.find("1 archive to write, " + std::to_string(st.st_size) + " bytes"),
	          std::string::npos)
	    << plan.out;

	Outcome compared = archive({"--verify", "--compare"});
	EXPECT_EQ(compared.status, 0) << compared.err;
	for (const std::string &line : split_lines(compared.err))
		EXPECT_NE(line.find("newc holds times to the second"), std::string::npos) << line;

	Outcome got = archive({"--extract", "out"});
	ASSERT_EQ(got.status, 0) << got.err;
	EXPECT_EQ(got.err, "");
	expect_linked(at("out"), kinds, "--extract");

	// The other side reads them as links too: GNU tar every kind, GNU
	// cpio what it links (not a symbolic link, of its own archives too).
	make_dir(at("other"));
	if (std::string(c.format) == "pax") {
		NEED("tar");
		Outcome tar = shell(at("other"), "tar -xf " + sh_word(at(name)));
		ASSERT_EQ(tar.status, 0) << tar.err;
		EXPECT_EQ(tar.err, "");
		expect_linked(at("other"), kinds, "GNU tar");
	} else {
		NEED("cpio");
		Outcome cpio = shell(at("other"), "cpio --quiet -idm < " + sh_word(at(name)));
		ASSERT_EQ(cpio.status, 0) << cpio.err;
		EXPECT_EQ(cpio.err, "");
		kinds.erase(std::find(kinds.begin(), kinds.end(), "link"));
		expect_linked(at("other"), kinds, "GNU cpio");
	}
}

// pax has no socket: it is named, left out of the plan, the archive and the
// index, and the rest written; newc holds it.
TEST_P(Kinds, SocketNamedAndSkippedWherePaxHasNone)
{
	const KindsCase &c = GetParam();
	const bool pax = std::string(c.format) == "pax";
	make_dir(at("data"));
	write_file(at("data/a"), "before\n");
	bind_socket("data/sock");
	write_file(at("data/z"), "after\n");
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	std::vector<std::string> listed = split_lines(read_file(at("cpio-list.000")));
	size_t line = std::find(listed.begin(), listed.end(), "data/sock") - listed.begin() + 1;
	const std::string said = "lotsplit-archive: cpio-list.000: line " + std::to_string(line) +
	                         ": data/sock: a socket, which holds nothing to restore; not "
	                         "archived\n";
	Outcome plan = archive({"--format=" + std::string(c.format), "--plan"});
	ASSERT_EQ(plan.status, 0) << plan.err;
	EXPECT_EQ(plan.err, pax ? said : "");
	Outcome wrote = archive({"--format=" + std::string(c.format)});
	ASSERT_EQ(wrote.status, 0) << wrote.err;
	EXPECT_EQ(wrote.err, pax ? said : "");
	std::string name = "cpio-list.000" + std::string(c.suffix);
	EXPECT_EQ(wrote.out, name + ": " + (pax ? "3 entries" : "4 entries") + ", " +
	                         std::to_string(file_size(at(name))) + " bytes\n");
	EXPECT_NE(
	    plan.out.find("1 archive to write, " + std::to_string(file_size(at(name))) + " bytes"),
	    std::string::npos)
	    << plan.out;
	std::string index = read_file(at(name + ".idx"));
	EXPECT_EQ(index.find("data/sock") == std::string::npos, pax) << index;

	// The socket the tree still holds is not an entry lost from the set.
	Outcome checked = archive({"--verify", "--compare"});
	EXPECT_EQ(checked.status, 0) << checked.err;
	if (pax) {
		EXPECT_EQ(checked.err, "");
	}

	Outcome got = archive({"--extract", "out"});
	ASSERT_EQ(got.status, 0) << got.err;
	struct stat st;
	EXPECT_EQ(lstat(at("out/data/sock").c_str(), &st) == 0, !pax);
	if (!pax) {
		EXPECT_TRUE(S_ISSOCK(st.st_mode));
	}
	EXPECT_EQ(read_file(at("out/data/z")), "after\n");
	if (pax) {
		NEED("tar");
		Outcome tar = shell(work, "tar -tf " + sh_word(at(name)));
		EXPECT_EQ(tar.status, 0) << tar.err;
		std::vector<std::string> names = split_lines(tar.out);
		std::sort(names.begin(), names.end());
		EXPECT_EQ(names, (std::vector<std::string>{"data/", "data/a", "data/z"}));
		EXPECT_EQ(tar.err, "");
	}
}

const KindsCase kinds_cases[] = {
    {"Newc", "newc", ".cpio"},
    {"Pax", "pax", ".tar"},
};
INSTANTIATE_TEST_SUITE_P(Formats, Kinds, testing::ValuesIn(kinds_cases),
                         [](const auto &info) { return info.param.name; });

} // namespace

namespace
{

class UnreadFolder : public ArchiveTest, public testing::WithParamInterface<KindsCase>
{
};

// A folder the walk could not read is listed without its contents: the
// writer names it, writes the rest of the set, and fails once it has.
TEST_P(UnreadFolder, NamedAndTheRunFails)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "root reads a folder of mode 0000 all the same";
	const KindsCase &c = GetParam();
	make_dir(at("data"));
	make_dir(at("data/closed"));
	write_file(at("data/closed/f"), "not seen\n");
	write_file(at("data/open"), "seen\n");
	ASSERT_EQ(chmod(at("data/closed").c_str(), 0), 0);
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	std::vector<std::string> listed = split_lines(read_file(at("cpio-list.000")));
	size_t line = std::find(listed.begin(), listed.end(), "data/closed") - listed.begin() + 1;
	Outcome wrote = archive({"--format=" + std::string(c.format)});
	chmod(at("data/closed").c_str(), 0700);
	EXPECT_EQ(wrote.status, 1);
	EXPECT_EQ(wrote.err, "lotsplit-archive: cpio-list.000: line " + std::to_string(line) +
	                         ": data/closed: its contents are not in the set\n");
	std::string name = "cpio-list.000" + std::string(c.suffix);
	EXPECT_EQ(wrote.out,
	          name + ": 3 entries, " + std::to_string(file_size(at(name))) + " bytes\n");
	Outcome verified = archive({"--verify"});
	EXPECT_EQ(verified.status, 0) << verified.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, UnreadFolder, testing::ValuesIn(kinds_cases),
                         [](const auto &info) { return info.param.name; });

} // namespace

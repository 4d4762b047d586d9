// Tests of the companion's write mode: real trees split by lotsplit,
// archived, and read back by the real GNU cpio and sha256sum.
#include "archive/cpio_check.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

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
			    shell(restore, "cpio --quiet -idm < " + quoted(at(list + ".cpio")));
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
		Outcome one = shell(work, "sha256sum -c --strict " + quoted(list + ".cpio.sha256"));
		EXPECT_EQ(one.status, 0) << one.out << one.err;
	}

	std::string restore = extract_all();
	EXPECT_EQ(describe_tree(restore + "/data"), describe_tree(at("data")));
}

} // namespace

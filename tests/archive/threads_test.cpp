// The companion on many threads at once, over a tree of tens of thousands
// of files: writing, verifying and extracting with -j 8 give the set and
// the tree a single thread gives. Run under ThreadSanitizer too (the tsan
// preset), where a race fails the run.
#include "archive/cpio_check.h"

#include <sys/xattr.h>

namespace
{

class Threads : public ArchiveTest
{
      protected:
	// 20,000 files of 0 to 2 KiB in 100 folders, with files of several
	// names and links among them, split into some 40 lists.
	void make_many()
	{
		make_dir(at("t"));
		uint32_t x = 12345;
		for (int d = 0; d < 100; d++) {
			std::string dir = "t/d" + std::to_string(d);
			make_dir(at(dir));
			for (int f = 0; f < 200; f++) {
				x = x * 1103515245u + 12345u;
				std::string file = dir + "/f" + std::to_string(f);
				write_file(at(file),
				           std::string(x % 2048, static_cast<char>('a' + f % 26)));
			}
			ASSERT_EQ(link(at(dir + "/f0").c_str(), at(dir + "/f0.again").c_str()), 0);
			ASSERT_EQ(symlink("f1", at(dir + "/to-f1").c_str()), 0);
		}
		ASSERT_EQ(run({"-c", "1", "-o", "lists/set", "t"}).status, 0);
	}
};

TEST_F(Threads, WriteVerifyAndExtractOnEightThreads)
{
	make_dir(at("lists"));
	make_many();
	std::vector<std::string> lists = split_lines(read_file(at("lists/set")));
	ASSERT_GE(lists.size(), 20u);

	Outcome w = archive({"-j", "8", "lists/set"});
	ASSERT_EQ(w.status, 0) << w.err;
	EXPECT_EQ(split_lines(w.out).size(), lists.size());
	// The manifest is the one a single thread gathers.
	std::string manifest = read_file(at("lists/set.sha256"));
	EXPECT_EQ(split_lines(manifest).size(), lists.size());
	Outcome g = archive({"--gather", "lists/set"});
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(read_file(at("lists/set.sha256")), manifest);

	Outcome v = archive({"-j", "8", "--verify", "--compare", "lists/set"});
	EXPECT_EQ(v.status, 0) << v.err;
	Outcome x = archive({"-j", "8", "--extract", "out", "lists/set"});
	EXPECT_EQ(x.status, 0) << x.err;
	EXPECT_EQ(describe_tree(at("out/t")), describe_tree(at("t")));
}

TEST_F(Threads, CompressedOnEightThreads)
{
	NEED("zstd");
	make_dir(at("lists"));
	make_many();
	Outcome w = archive({"-j", "8", "--compress=zstd", "lists/set"});
	ASSERT_EQ(w.status, 0) << w.err;
	Outcome v = archive({"-j", "8", "--verify", "lists/set"});
	EXPECT_EQ(v.status, 0) << v.err;
	Outcome x = archive({"-j", "8", "--extract", "out", "lists/set"});
	EXPECT_EQ(x.status, 0) << x.err;
	EXPECT_EQ(describe_tree(at("out/t")), describe_tree(at("t")));
}

} // namespace

// The probed system calls (openat2, listxattrat) forced to their fallbacks,
// as on a kernel without them: the pool's threads each meet the missing
// call, and the set, its verification and its extraction are the same.
// Where strace can trace, the forced run makes neither call and the other
// makes both (whatever the kernel answers).
class Fallbacks : public ArchiveTest
{
};

// A file of a set with what the legs' own touch of the tree moves blanked:
// an index's CTIME (the tree's change time) and its checksum line, and
// the record's line of each index's checksum, and its own.
std::string without_ctimes(const std::string &name, const std::string &text)
{
	const bool index = name.size() > 4 && name.compare(name.size() - 4, 4, ".idx") == 0;
	const bool record = name.size() > 4 && name.compare(name.size() - 4, 4, ".set") == 0;
	if (!index && !record)
		return text;
	std::string out;
	for (std::string line : split_lines(text)) {
		if (line.compare(0, 7, "sha256 ") == 0) {
			line = "sha256 *";
		} else if ((index && line.compare(0, 2, "e ") == 0) ||
		           (record && line.compare(0, 5, "list ") == 0)) {
			// An e line's CTIME is its 11th field; a record's list line
			// has its index's checksum 4th.
			size_t field = index ? 10 : 3, at = 0;
			for (size_t k = 0; k < field; k++)
				at = line.find(' ', at) + 1;
			line.replace(at, line.find(' ', at) - at, "*");
		}
		out += line + "\n";
	}
	return out;
}

TEST_F(Fallbacks, ForcedGiveTheSameSetAndTree)
{
	NEED("getfattr");
	make_dir(at("t"));
	for (int d = 0; d < 8; d++) {
		std::string dir = "t/d" + std::to_string(d);
		make_dir(at(dir));
		for (int f = 0; f < 6; f++)
			write_file(at(dir + "/f" + std::to_string(f)),
			           std::string(40000 + 1000 * f, static_cast<char>('a' + d + f)));
		ASSERT_EQ(link(at(dir + "/f0").c_str(), at(dir + "/f0.again").c_str()), 0);
		ASSERT_EQ(symlink("f1", at(dir + "/to-f1").c_str()), 0);
	}
	bool attrs = setxattr(at("t/d3/f2").c_str(), "user.probe", "value", 5, 0) == 0;
	bool traced = have("strace") && shell(work, "strace -o /dev/null true").status == 0;
	if (!traced && getenv("CI"))
		FAIL() << "strace cannot trace here, and CI must see the calls made";

	struct leg {
		const char *env;
		bool forced;
	};
	const leg legs[] = {{"env -u LOTSPLIT_TEST_FALLBACKS", false},
	                    {"env LOTSPLIT_TEST_FALLBACKS=1", true}};
	std::vector<std::string> said[2]; // in the order archives were done
	std::map<std::string, std::string> sets[2];
	for (int i = 0; i < 2; i++) {
		SCOPED_TRACE(legs[i].env);
		// LeakSanitizer cannot run under ptrace.
		std::string run =
		    traced ? "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -A -o trace " : "";
		run += std::string(legs[i].env) + " " + sh_word(ARCHIVE_BIN) + " -j 4 ";
		// pax keeps the times of access, which the walk and the other
		// leg moved.
		Outcome r = shell(
		    work, "set -e; rm -rf lists out trace; mkdir lists; " + sh_word(LOTSPLIT_BIN) +
		              " -c 1 -o lists/set t >/dev/null; "
		              "find t -exec touch -a -h -d @1600000000 {} +; " +
		              run + "--format=pax lists/set; " + run +
		              "--verify --compare lists/set; " + run + "--extract out lists/set");
		ASSERT_EQ(r.status, 0) << r.err;
		said[i] = split_lines(r.out);
		std::sort(said[i].begin(), said[i].end());
		for (const std::string &name : dir_names(at("lists")))
			sets[i][name] = without_ctimes(name, read_file(at("lists/" + name)));
		EXPECT_EQ(describe_tree(at("out/t")), describe_tree(at("t")));
		if (attrs) {
			Outcome a =
			    shell(work, "cd t && getfattr -R -d -h -m user. . && cd ../out/t && "
			                "getfattr -R -d -h -m user. .");
			std::string half = a.out.substr(0, a.out.size() / 2);
			EXPECT_NE(half.find("user.probe=\"value\""), std::string::npos) << a.out;
			EXPECT_EQ(a.out, half + half);
		}
		if (traced) {
			std::string trace = read_file(at("trace"));
			bool openat2 = trace.find(" openat2(") != std::string::npos;
			bool listxattrat = trace.find(" listxattrat(") != std::string::npos ||
			                   trace.find(" syscall_0x1d1(") != std::string::npos;
			EXPECT_EQ(openat2, !legs[i].forced);
			EXPECT_EQ(listxattrat, !legs[i].forced);
		}
	}
	EXPECT_GE(sets[0].size(), 4u);
	for (const auto &file : sets[0])
		EXPECT_TRUE(sets[1][file.first] == file.second) << file.first << " differs";
	EXPECT_EQ(sets[1].size(), sets[0].size());
	EXPECT_EQ(said[1], said[0]);
}

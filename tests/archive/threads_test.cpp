// The companion on many threads at once, over a tree of tens of thousands
// of files: writing, verifying and extracting with -j 8 give the set and
// the tree a single thread gives. Run under ThreadSanitizer too (the tsan
// preset), where a race fails the run.
#include "archive/cpio_check.h"
#include "archive/restore.h"
#include "archive/running.h"

#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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

// Every entry below root by its path: kind and mode, owner, size, blocks
// (its holes), times to the nanosecond, device, link target, the names of
// its inode below root, its attributes and its bytes.
std::map<std::string, std::string> listing(const std::string &root)
{
	std::map<std::string, std::string> entries;
	std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> names;
	std::vector<std::string> todo = {""};
	while (!todo.empty()) {
		std::string rel = todo.back();
		todo.pop_back();
		std::string path = rel.empty() ? root : root + "/" + rel;
		struct stat st;
		if (lstat(path.c_str(), &st) != 0) {
			entries[rel] = "cannot lstat";
			continue;
		}
		std::ostringstream d;
		d << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid;
		if (!S_ISDIR(st.st_mode))
			d << " size " << st.st_size << " blocks " << st.st_blocks;
		if (!S_ISLNK(st.st_mode))
			d << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
		if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
			d << " dev " << major(st.st_rdev) << "," << minor(st.st_rdev);
		if (S_ISLNK(st.st_mode)) {
			char target[4096];
			ssize_t n = readlink(path.c_str(), target, sizeof target);
			d << " -> " << std::string(target, n > 0 ? n : 0);
		}
		if (S_ISREG(st.st_mode))
			d << " data " << std::hash<std::string>()(read_file(path));
		char list[4096];
		ssize_t n = llistxattr(path.c_str(), list, sizeof list);
		for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(list + at)) + 1) {
			char value[4096];
			ssize_t v = lgetxattr(path.c_str(), list + at, value, sizeof value);
			d << " " << (list + at) << "=" << std::string(value, v > 0 ? v : 0);
		}
		if (!S_ISDIR(st.st_mode) && st.st_nlink > 1)
			names[std::make_pair(st.st_dev, st.st_ino)].push_back(rel);
		entries[rel] = d.str();
		if (S_ISDIR(st.st_mode))
			for (const auto &name : dir_names(path))
				todo.push_back(rel.empty() ? name : rel + "/" + name);
	}
	for (auto &group : names) {
		std::sort(group.second.begin(), group.second.end());
		std::string all;
		for (const std::string &name : group.second)
			all += " " + name;
		for (const std::string &name : group.second)
			entries[name] += " names" + all;
	}
	return entries;
}

// The entries two listings differ in, each as both have it: empty when
// they are the same.
std::string differences(const std::map<std::string, std::string> &a,
                        const std::map<std::string, std::string> &b)
{
	std::string out;
	for (const auto &kv : a) {
		auto other = b.find(kv.first);
		if (other == b.end() || other->second != kv.second)
			out += kv.first + ": " + kv.second +
			       "\n  against: " + (other == b.end() ? "(none)" : other->second) +
			       "\n";
	}
	for (const auto &kv : b)
		if (!a.count(kv.first))
			out += kv.first + ": (none)\n  against: " + kv.second + "\n";
	return out;
}

// A tree whose lists need one another: deep folders, folders split across
// lists, files, links and FIFOs of several names across lists, large files
// with holes, attributes, modes, times and (as root) owners.
class ExtractThreads : public ArchiveTest,
                       public testing::WithParamInterface<std::pair<const char *, const char *>>
{
      protected:
	void make_tree()
	{
		make_dir(at("t"));
		std::string deep = "t/deep";
		make_dir(at(deep));
		for (int i = 0; i < 40; i++) {
			deep += "/level" + std::to_string(i);
			make_dir(at(deep));
		}
		write_file(at(deep + "/bottom"), "at the bottom\n");
		uint32_t x = 2024;
		// Folders of some 300 KiB each, in lists of 1 MB: most are split.
		for (int d = 0; d < 12; d++) {
			std::string dir = "t/d" + std::to_string(d);
			make_dir(at(dir));
			for (int f = 0; f < 100; f++) {
				x = x * 1103515245u + 12345u;
				std::string file = dir + "/f" + std::to_string(f);
				write_file(at(file), std::string(x % 4096 + 1024,
				                                 static_cast<char>('a' + f % 26)));
				if (f % 7 == 0) {
					ASSERT_EQ(chmod(at(file).c_str(), 0600 + f % 64), 0);
				}
			}
		}
		// Large files with holes, one of them with a name in another list.
		make_dir(at("t/sparse"));
		for (const char *name : {"t/sparse/one", "t/sparse/two"}) {
			int fd = open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			ASSERT_GE(fd, 0);
			for (off_t at : {off_t(0), off_t(3) << 20, off_t(7) << 20})
				ASSERT_EQ(pwrite(fd, name, strlen(name), at),
				          ssize_t(strlen(name)));
			ASSERT_EQ(ftruncate(fd, off_t(9) << 20), 0);
			close(fd);
		}
		write_file(at("t/sparse/dense"), pattern("dense", 3 << 20));
		// The names in other lists: t/zz comes last.
		make_dir(at("t/zz"));
		for (const char *names :
		     {"t/d0/f3 t/zz/f3.again", "t/d5/f9 t/zz/f9.again", "t/d5/f9 t/d11/f9.again",
		      "t/sparse/two t/zz/two.again", "t/sparse/dense t/zz/dense.again"}) {
			std::istringstream in(names);
			std::string from, to;
			in >> from >> to;
			ASSERT_EQ(link(at(from).c_str(), at(to).c_str()), 0) << names;
		}
		ASSERT_EQ(symlink("../d1/f1", at("t/d0/to-f1").c_str()), 0);
		ASSERT_EQ(link(at("t/d0/to-f1").c_str(), at("t/zz/to-f1.again").c_str()), 0);
		ASSERT_EQ(mkfifo(at("t/d2/fifo").c_str(), 0640), 0);
		ASSERT_EQ(link(at("t/d2/fifo").c_str(), at("t/zz/fifo.again").c_str()), 0);
		// Every third folder closed to writes, once all is made in it (an
		// ordinary user could not make more there).
		for (int d = 0; d < 12; d++)
			ASSERT_EQ(chmod(at("t/d" + std::to_string(d)).c_str(), d % 3 ? 0755 : 0550),
			          0);
		attrs = setxattr(at("t/d4/f4").c_str(), "user.kept", "yes", 3, 0) == 0 &&
		        setxattr(at("t/d4").c_str(), "user.folder", "too", 3, 0) == 0;
		if (geteuid() == 0) {
			ASSERT_EQ(
			    shell(work, "chown -R 65534:65534 t/d3 && chown 1:2 t/d6/f6").status,
			    0);
		}
		Outcome times =
		    shell(work, "find t -exec touch -h -d @1600000000.123456789 {} + "
		                "&& touch -h -d @1500000000.5 t/d7 t/deep/level0/level1");
		ASSERT_EQ(times.status, 0) << times.err;
		ASSERT_EQ(run({"-c", "1", "-o", "lists/set", "t"}).status, 0);
	}

	// The set below lists/, written in the format of the case.
	void write_set()
	{
		make_dir(at("lists"));
		ASSERT_NO_FATAL_FAILURE(make_tree());
		lists = split_lines(read_file(at("lists/set")));
		ASSERT_GE(lists.size(), 5u);
		std::vector<std::string> args = {std::string("--format=") + GetParam().first,
		                                 "lists/set"};
		if (*GetParam().second) {
			NEED("zstd");
			args.insert(args.begin(), GetParam().second);
		}
		Outcome w = archive(args);
		ASSERT_EQ(w.status, 0) << w.err;
	}

	std::vector<std::string> lists;
	bool attrs = false;
};

// -j 8, with the archives taken in their order and last first, gives the
// tree -j 1 gives, and says the same.
TEST_P(ExtractThreads, GiveTheTreeOfOneThread)
{
	ASSERT_NO_FATAL_FAILURE(write_set());
	if (IsSkipped())
		return;
	Outcome one = archive({"-j", "1", "--extract", "one", "lists/set"});
	ASSERT_EQ(one.status, 0) << one.err;
	EXPECT_EQ(one.err, "");
	std::map<std::string, std::string> tree = listing(at("one/t"));
	// The names across lists are one file.
	for (const char *name : {"zz/f3.again", "zz/f9.again", "zz/two.again", "zz/dense.again",
	                         "zz/to-f1.again", "zz/fifo.again"})
		EXPECT_NE(tree[name].find(" names "), std::string::npos)
		    << name << ": " << tree[name];
	EXPECT_NE(tree["d11/f9.again"].find(" names d11/f9.again d5/f9 zz/f9.again"),
	          std::string::npos)
	    << tree["d11/f9.again"];
	if (attrs && std::string(GetParam().first) == "pax") {
		EXPECT_NE(tree["d4"].find("user.folder=too"), std::string::npos) << tree["d4"];
	}
	for (const char *order : {"", "LOTSPLIT_TEST_EXTRACT_REVERSED=1"}) {
		SCOPED_TRACE(*order ? order : "in their order");
		std::vector<std::string> env;
		if (*order)
			env.push_back(order);
		Outcome many = archive({"-j", "8", "--extract", "many", "lists/set"}, env);
		ASSERT_EQ(many.status, 0) << many.err;
		EXPECT_EQ(many.err, "");
		EXPECT_EQ(many.out, one.out);
		EXPECT_EQ(differences(listing(at("many/t")), tree), "");
		Outcome gone = shell(work, "chmod -R u+rwx many && rm -rf many");
		ASSERT_EQ(gone.status, 0) << gone.err;
	}
}

// Killed in a large file while the other archives are being extracted:
// nothing under a final name is other than the tree's, and a rerun
// completes it.
TEST_P(ExtractThreads, KilledLeaveNothingWrongUnderAFinalName)
{
	ASSERT_NO_FATAL_FAILURE(write_set());
	if (IsSkipped())
		return;
	Running r = spawn_archive(work, base, {"-j", "8", "--extract", "out", "lists/set"},
	                          stop_at("extract t/sparse/one"));
	ASSERT_TRUE(wait_stopped(r)) << read_file(r.err);
	resume(r, SIGKILL);
	EXPECT_EQ(finish(r).status, 128 + SIGKILL);
	Outcome whole =
	    shell(work, "cd out && find . ! -type d | while IFS= read -r f; do if [ -f \"$f\" ] "
	                "&& [ ! -L \"$f\" ]; then cmp -s \"$f\" \"../$f\" || echo \"wrong $f\"; "
	                "fi; done; find . -name '.lotsplit-part-*'");
	EXPECT_EQ(whole.status, 0) << whole.err;
	EXPECT_EQ(whole.out, "");
	Outcome again = archive({"-j", "8", "--extract", "out", "--overwrite", "lists/set"});
	EXPECT_EQ(again.status, 0) << again.err;
	Outcome one = archive({"-j", "1", "--extract", "one", "lists/set"});
	ASSERT_EQ(one.status, 0) << one.err;
	EXPECT_EQ(differences(listing(at("out/t")), listing(at("one/t"))), "");
}

INSTANTIATE_TEST_SUITE_P(Formats, ExtractThreads,
                         testing::Values(std::make_pair("newc", ""), std::make_pair("pax", ""),
                                         std::make_pair("pax", "--compress=zstd")),
                         [](const auto &info) {
	                         return std::string(info.param.first) +
	                                (*info.param.second ? "Zstd" : "");
                         });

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

// Sets made to walk the extractor out of its folder, or to make it drop or
// overwrite what it must not: each is made byte by byte by the test, with
// lists and a manifest that pass, and extracted as root and as another user.
// Nothing outside the folder may be created, changed or linked to; every
// refusal is named, by archive and entry; the status is 1; and --verify
// names what --extract refuses, so that such a set is never called OK.
#include "archive/restore.h"

#include <climits>
#include <cstdio>

namespace
{

// One entry of a crafted archive, in newc as it stands on disk.
struct crafted {
	int archive; // 0 or 1: which archive of the set holds it
	std::string name;
	mode_t mode;
	std::string data; // a link's target, for a link
	uint32_t ino = 0; // 0: an inode of its own
	uint32_t nlink = 1;
};

void put_field(std::string &out, uint32_t value)
{
	char hex[9];
	snprintf(hex, sizeof hex, "%08X", value);
	out += hex;
}

void put_entry(std::string &out, const std::string &name, uint32_t mode, const std::string &data,
               uint32_t ino, uint32_t nlink)
{
	out += "070701";
	uint32_t fields[] = {ino,
	                     mode,
	                     static_cast<uint32_t>(getuid()),
	                     static_cast<uint32_t>(getgid()),
	                     nlink,
	                     1600000000,
	                     static_cast<uint32_t>(data.size()),
	                     0,
	                     0,
	                     0,
	                     0,
	                     static_cast<uint32_t>(name.size() + 1),
	                     0};
	for (uint32_t f : fields)
		put_field(out, f);
	out += name;
	out += '\0';
	out.append((4 - out.size() % 4) % 4, '\0');
	out += data;
	out.append((4 - out.size() % 4) % 4, '\0');
}

// A way to make the folder before the run: a file of the user's, or a link
// that stood there.
struct standing {
	std::string name;
	std::string data;   // a file's
	std::string target; // a link's, BASE for the test's folder
};

struct HostileSet {
	const char *name;
	std::vector<crafted> entries;
	std::vector<standing> before;      // in the folder, before the run
	std::vector<std::string> said;     // each on standard error of --extract
	std::vector<std::string> verified; // each on standard error of --verify; none: OK
	std::vector<std::string> inside;   // paths below the folder that must stand
};
PRINTS_AS_NAME(HostileSet)

const mode_t REG = S_IFREG | 0644, LNK = S_IFLNK | 0777, DIRM = S_IFDIR | 0755;

// A path of more than PATH_MAX bytes: 22 folders of 200 bytes.
std::string deep_path()
{
	std::string path;
	for (int i = 0; i < 22; i++)
		path += (i ? "/" : "") + std::string(200, static_cast<char>('a' + i));
	return path;
}

std::vector<crafted> deep_entries()
{
	std::vector<crafted> entries;
	std::string path;
	for (int i = 0; i < 22; i++) {
		path += (i ? "/" : "") + std::string(200, static_cast<char>('a' + i));
		entries.push_back({0, path, DIRM, ""});
	}
	entries.push_back({0, path + "/s", LNK, "BASE/victim"});
	entries.push_back({0, path + "/s/f", REG, "through a deep link"});
	return entries;
}

const HostileSet hostile_sets[] = {
    // A link s, a name with "..", then a file of s's inode: a link to a
    // link, which must not become a way out for a/evil.
    {"HardLinkToASymlink",
     {{0, "s", LNK, "BASE/victim", 7, 2},
      {0, "a/../zz", REG, "z"},
      {0, "a", REG, "", 7, 2},
      {0, "a/evil", REG, "evil"}},
     {},
     {"cpio-list.000.cpio: a/../zz: Path contains '..'\n",
      "cpio-list.000.cpio: a: a name of s, which this extraction did not make\n"},
     {"cpio-list.000.cpio: a/../zz: Path contains '..'; --extract refuses it\n",
      "cpio-list.000.cpio: a: a name of s, which is no file of the set before it"},
     {"s"}},
    {"HardLinkToASymlinkAcrossArchives",
     {{0, "s", LNK, "BASE/victim", 7, 2},
      {0, "a/../zz", REG, "z"},
      {1, "a", REG, "", 7, 2},
      {1, "a/evil", REG, "evil"}},
     {},
     {"cpio-list.001.cpio: a/evil: Cannot extract below a, which is not a folder\n"},
     {"cpio-list.001.cpio: a/evil: below a, which the set makes no folder"},
     {"s", "a"}},
    {"DeepLinkBeyondPathMax",
     deep_entries(),
     {},
     {": Cannot extract through symlink " + deep_path() + "/s\n"},
     {"/s/f: below " + deep_path() + "/s, a symbolic link of the set"},
     {}},
    // GNU cpio keeps the data of a file of several names for its last name:
    // the first name must not become a way into a file of the user's.
    {"DataForAFileOfTheUsers",
     {{0, "keep", REG, "", 9, 2}, {0, "other", REG, "evil", 9, 2}},
     {{"keep", "mine", ""}},
     {"cpio-list.000.cpio: keep: exists in out, not overwritten (see --overwrite)\n",
      "cpio-list.000.cpio: other: a name of keep, which this extraction did not make\n"},
     {},
     {"keep"}},
    {"OneNameTwice",
     {{0, "f", REG, "one"}, {0, "f", REG, "two"}},
     {},
     {"cpio-list.000.cpio: f: named again in the set\n"},
     {"cpio-list.000.cpio: f: named again in the set (first in cpio-list.000.cpio, entry 1)"},
     {"f"}},
    {"AFileWhereAnArchiveMadeAFolder",
     {{0, "d", DIRM, ""}, {0, "d/x", REG, "x"}, {1, "d", REG, "file"}},
     {},
     {"cpio-list.001.cpio: d: named again in the set, where it made a folder\n"},
     {"cpio-list.001.cpio: d: named again in the set (first in cpio-list.000.cpio"},
     {"d/x"}},
    {"AFolderWhereAnArchiveMadeAFile",
     {{0, "d", REG, "file"}, {1, "d", DIRM, ""}},
     {},
     {"cpio-list.001.cpio: d: named again in the set, where it made a file\n"},
     {"cpio-list.001.cpio: d: named again in the set (first in cpio-list.000.cpio"},
     {"d"}},
    {"NoName",
     {{0, "", REG, "x"}, {0, "ok", REG, "x"}},
     {},
     {"cpio-list.000.cpio: : an entry with no name\n"},
     {"cpio-list.000.cpio: : an entry with no name; --extract refuses it"},
     {"ok"}},
    {"TheFolderItselfAsAFile",
     {{0, "/", REG, "x"}, {0, ".", REG, "x"}, {0, "./", LNK, "BASE/victim"}},
     {},
     {"cpio-list.000.cpio: /: names the folder itself but is not a folder\n",
      "cpio-list.000.cpio: .: names the folder itself but is not a folder\n",
      "cpio-list.000.cpio: ./: names the folder itself but is not a folder\n"},
     {"cpio-list.000.cpio: /: names the folder itself but is not a folder"},
     {}},
    {"DotDot",
     {{0, "../victim/up", REG, "x"}},
     {},
     {"cpio-list.000.cpio: ../victim/up: Path contains '..'\n"},
     {"../victim/up: Path contains '..'; --extract refuses it"},
     {}},
    {"LinkThenFileThroughIt",
     {{0, "lnk", LNK, "BASE/victim"}, {0, "lnk/f", REG, "x"}},
     {},
     {"cpio-list.000.cpio: lnk/f: Cannot extract through symlink lnk\n"},
     {"cpio-list.000.cpio: lnk/f: below lnk, a symbolic link of the set"},
     {"lnk"}},
    {"LinkThenFileThroughItAcrossArchives",
     {{0, "lnk", LNK, "BASE/victim"}, {1, "lnk/d", DIRM, ""}, {1, "lnk/d/f", REG, "x"}},
     {},
     {"cpio-list.001.cpio: lnk/d: Cannot extract through symlink lnk\n",
      "cpio-list.001.cpio: lnk/d/f: Cannot extract through symlink lnk\n"},
     {"cpio-list.001.cpio: lnk/d: below lnk, a symbolic link of the set"},
     {"lnk"}},
    {"LinkThatStoodBefore",
     {{0, "pre/x", REG, "x"}},
     {{"pre", "", "BASE/victim"}},
     {"cpio-list.000.cpio: pre/x: Cannot extract through symlink pre\n"},
     {},
     {"pre"}},
    {"RelativeLinkClimbingOut",
     {{0, "up", LNK, ".."}, {0, "up/victim/x", REG, "x"}},
     {},
     {"cpio-list.000.cpio: up/victim/x: Cannot extract through symlink up\n"},
     {"cpio-list.000.cpio: up/victim/x: below up, a symbolic link of the set"},
     {"up"}},
    {"HardLinkToANameOutside",
     {{0, "../victim/x", REG, "x", 11, 2}, {0, "inside", REG, "", 11, 2}},
     {},
     {"cpio-list.000.cpio: ../victim/x: Path contains '..'\n",
      "cpio-list.000.cpio: inside: a name of ../victim/x, which this extraction did not "
      "make\n"},
     {"../victim/x: Path contains '..'; --extract refuses it"},
     {}},
};

// Everything below dir but what is below skip: name, kind, mode, size,
// links and time, so that a change or a new link to a file shows.
std::map<std::string, std::string> outside(const std::string &dir, const std::string &skip)
{
	std::map<std::string, std::string> seen;
	for (const auto &name : dir_names(dir)) {
		std::string path = dir + "/" + name;
		if (path == skip)
			continue;
		struct stat st;
		if (lstat(path.c_str(), &st) != 0)
			continue;
		seen[path] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
		             std::to_string(st.st_nlink) + " " + std::to_string(st.st_mtime);
		if (S_ISDIR(st.st_mode))
			for (const auto &kv : outside(path, skip))
				seen.insert(kv);
	}
	return seen;
}

class Hostile : public ArchiveTest, public testing::WithParamInterface<std::tuple<HostileSet, bool>>
{
      protected:
	void TearDown() override
	{
		// Deep folders are more than rm -r of a path can take.
		shell("/", "chmod -R u+rwx " + sh_word(base) + " 2>/dev/null; rm -rf " +
		               sh_word(base) + " 2>/dev/null");
		ArchiveTest::TearDown();
	}

	// The archives, their lists (the entries' names) and the manifest.
	void make_set(const HostileSet &c)
	{
		std::string bytes[2], lists[2];
		bool two = false;
		for (const auto &e : c.entries) {
			std::string data = e.data;
			size_t at = data.find("BASE");
			if (at != std::string::npos)
				data.replace(at, 4, base);
			static uint32_t next_ino = 1000;
			put_entry(bytes[e.archive], e.name, e.mode, data,
			          e.ino ? e.ino : next_ino++, e.nlink);
			lists[e.archive] += e.name + "\n";
			two = two || e.archive == 1;
		}
		std::string master;
		for (int i = 0; i < (two ? 2 : 1); i++) {
			std::string list = "cpio-list.00" + std::to_string(i);
			put_entry(bytes[i], "TRAILER!!!", 0, "", 0, 1);
			bytes[i].append((512 - bytes[i].size() % 512) % 512, '\0');
			write_file(at(list + ".cpio"), bytes[i]);
			write_file(at(list), lists[i]);
			master += list + "\n";
		}
		write_file(at("cpio-list"), master);
		Outcome sums = shell(work, "sed 's/$/.cpio/' cpio-list | xargs -d '\\n' sha256sum "
		                           "> cpio-list.sha256");
		ASSERT_EQ(sums.status, 0) << sums.err;
		make_dir(at("out"));
		for (const auto &s : c.before) {
			if (s.target.empty()) {
				write_file(at("out/" + s.name), s.data);
			} else {
				std::string target = s.target;
				target.replace(target.find("BASE"), 4, base);
				ASSERT_EQ(symlink(target.c_str(), at("out/" + s.name).c_str()), 0);
			}
		}
	}

	Outcome companion(const std::vector<std::string> &args, bool as_user)
	{
		if (!as_user)
			return archive(args);
		std::string command = sh_word(base + "/bin/lotsplit-archive");
		for (const auto &a : args)
			command += " " + sh_word(a);
		return shell_as(work, command, 65534);
	}
};

TEST_P(Hostile, NothingOutsideTheFolderAndEveryRefusalNamed)
{
	const HostileSet &c = std::get<0>(GetParam());
	bool as_user = std::get<1>(GetParam());
	if (as_user) {
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root to run as another user (uid 65534)";
		make_dir(base + "/bin");
		Outcome copy = shell(base, "cp " + sh_word(ARCHIVE_BIN) + " bin/");
		ASSERT_EQ(copy.status, 0) << copy.err;
	}
	make_dir(base + "/victim");
	write_file(base + "/victim-file", "the user's own\n");
	ASSERT_NO_FATAL_FAILURE(make_set(c));
	if (as_user) {
		Outcome own = shell(work, "chown -R 65534:65534 .");
		ASSERT_EQ(own.status, 0) << own.err;
	}
	// An archive to a thread, taken last first, is as safe; which of two
	// archives naming one path stands then depends on which thread comes
	// first, so its words are those of one thread only.
	{
		SCOPED_TRACE("an archive to a thread");
		Outcome copy = shell(work, "cp -a out threads");
		ASSERT_EQ(copy.status, 0) << copy.err;
		std::map<std::string, std::string> before = outside(base, at("threads"));
		setenv("LOTSPLIT_TEST_EXTRACT_REVERSED", "1", 1);
		Outcome r = companion({"-j", "4", "--extract", "threads"}, as_user);
		unsetenv("LOTSPLIT_TEST_EXTRACT_REVERSED");
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_EQ(outside(base, at("threads")), before);
		EXPECT_TRUE(dir_names(base + "/victim").empty());
		Outcome gone = shell(work, "chmod -R u+rwx threads; rm -rf threads");
		ASSERT_EQ(gone.status, 0) << gone.err;
	}
	std::map<std::string, std::string> before = outside(base, at("out"));
	Outcome r = companion({"-j", "1", "--extract", "out"}, as_user);
	EXPECT_EQ(r.status, 1) << r.err;
	for (const auto &said : c.said)
		EXPECT_NE(r.err.find(said), std::string::npos) << said << "\nin:\n" << r.err;
	EXPECT_EQ(outside(base, at("out")), before);
	EXPECT_TRUE(dir_names(base + "/victim").empty());
	for (const auto &path : c.inside) {
		struct stat st;
		EXPECT_EQ(lstat(at("out/" + path).c_str(), &st), 0) << path;
	}
	for (const auto &s : c.before) {
		if (s.target.empty()) {
			EXPECT_EQ(read_file(at("out/" + s.name)), s.data);
		}
	}

	Outcome v = companion({"--verify"}, as_user);
	EXPECT_EQ(v.status, c.verified.empty() ? 0 : 1) << v.err;
	for (const auto &said : c.verified)
		EXPECT_NE(v.err.find(said), std::string::npos) << said << "\nin:\n" << v.err;
	EXPECT_EQ(outside(base, at("out")), before);
}

INSTANTIATE_TEST_SUITE_P(Sets, Hostile,
                         testing::Combine(testing::ValuesIn(hostile_sets), testing::Bool()),
                         [](const auto &info) {
	                         return std::string(std::get<0>(info.param).name) +
	                                (std::get<1>(info.param) ? "AsAnotherUser" : "");
                         });

} // namespace

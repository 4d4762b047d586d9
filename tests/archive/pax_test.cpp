// A tree as real trees are, with what newc cannot hold: a file of more than
// 4 GiB, holes, extended attributes, ACLs, nanosecond times, long names, an
// owner without a name, files of several names across lists. pax keeps all
// of it through the plan, --verify --compare, --extract, GNU tar and bsdtar;
// newc says what it drops.
#include "archive/restore.h"
#include "set_index.h"

#include <pwd.h>
#include <sys/xattr.h>

namespace
{

const int64_t GIB = 1LL << 30, MIB = 1LL << 20;

void put_bytes(const std::string &path, int64_t offset, const std::string &bytes)
{
	int fd = open(path.c_str(), O_WRONLY);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset),
	          static_cast<ssize_t>(bytes.size()));
	close(fd);
}

void set_ns_time(const std::string &path, time_t sec, long nsec)
{
	struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every entry below dir as stat, getfattr and getfacl show it; a folder
// without its size, which depends on its history; the link counts only
// where the names of a file were restored as one file. Each is looked at
// from its own folder, reached one folder at a time, so that a name past
// 4,096 bytes is listed too; below `pruned` (a name below dir) nothing.
std::string listing(const std::string &dir, bool links, const std::string &pruned = "")
{
	std::string file_format = links ? "%F %a %u %g %s %b %h %.9Y" : "%F %a %u %g %s %b %.9Y";
	std::string prune = pruned.empty() ? "" : "-path " + sh_word("./" + pruned) + " -prune -o ";
	Outcome r = shell(
	    dir, "find . -mindepth 1 " + prune +
	             "-printf '%P\\n' | LC_ALL=C sort | "
	             "while IFS= read -r f; do ( "
	             "case \"$f\" in */*) d=${f%/*} b=${f##*/};; *) d=. b=$f;; esac; "
	             "set -f; IFS=/; for c in $d; do cd -P -- \"$c\" || exit 1; done; IFS=' '; "
	             "printf '%s ' \"$f\"; "
	             "if [ -d \"$b\" ] && [ ! -L \"$b\" ]; then stat -c '%F %a %u %g "
	             "%.9Y' -- \"$b\"; else stat -c '" +
	             file_format +
	             "' -- \"$b\"; fi; "
	             "getfattr -d -m - -h -e hex -- \"$b\" 2>/dev/null | tail -n +2; "
	             "[ -L \"$b\" ] || getfacl -p -n -- \"$b\" 2>/dev/null | tail -n +2 ) || "
	             "exit 1; done");
	EXPECT_EQ(r.status, 0) << r.err;
	return r.out;
}

// A path of more than 4,096 bytes below data: 22 folders of 203 bytes.
const std::string deep_folders = [] {
	std::string path = "deep";
	for (int i = 101; i <= 122; i++)
		path += "/" + std::to_string(i) + std::string(200, 'p');
	return path;
}();

class PaxTree : public RestoreTest
{
      protected:
	bool big = true;
	// And every other class of attribute at once: ACL masks that differ
	// from their group entries, attribute names of any byte, further names
	// of links and FIFOs within and across archives, times before 1970 and
	// a path past 4,096 bytes.
	bool every_class = false;
	std::vector<std::string> archives; // of the set, in master-list order
	std::string written_err;           // what write_set's run said

	void make_every_class(const std::string &d)
	{
		Outcome r = shell(d, "mkdir shared && setfacl -d -m u:65534:r,g::rwx shared && "
		                     "umask 022 && echo made >shared/made && mkdir shared/sub && "
		                     "chmod g+s shared/sub");
		ASSERT_EQ(r.status, 0) << r.err;
		for (const char *n : {"user.caf\xc3\xa9", "user.100%", "user.a%25b", "user.\xff"})
			ASSERT_EQ(lsetxattr((d + "/shared/made").c_str(), n, "v", 1, 0), 0) << n;
		// Names of a link, a FIFO and a file in this archive and in another.
		make_dir(d + "/far");
		ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0640), 0);
		for (const char *names : {"/link /link2", "/link /far/link3", "/fifo /fifo2",
		                          "/fifo /far/fifo3", "/attrs /far/attrs3"}) {
			std::istringstream in(names);
			std::string from, to;
			in >> from >> to;
			ASSERT_EQ(link((d + from).c_str(), (d + to).c_str()), 0) << names;
		}
		make_dir(d + "/old");
		const struct {
			const char *name;
			struct timespec mtime;
		} olds[] = {{"/old/one_and_a_half", {-2, 500000000}},
		            {"/old/a_quarter", {-1, 750000000}},
		            {"/old/a_hundred", {-101, 1}}};
		for (const auto &o : olds) {
			write_file(d + o.name, "old\n");
			struct timespec t[2] = {{0, 0}, o.mtime};
			ASSERT_EQ(utimensat(AT_FDCWD, (d + o.name).c_str(), t, 0), 0);
		}
		r = shell(d, "p=" + deep_folders +
		                 "; set -f; IFS=/; for c in $p; do mkdir \"$c\" && cd -P \"$c\" || "
		                 "exit 1; done; "
		                 "echo deep >file && ln -s file link && ln link link2");
		ASSERT_EQ(r.status, 0) << r.err;
		for (const char *p : {"/far", "/old", "/shared"})
			set_ns_time(d + p, -1, 750000000);
	}

	// The names below data/far in a list of their own, after the others.
	void far_in_a_list_of_its_own()
	{
		std::string far;
		for (const std::string &list : lists) {
			std::string kept;
			for (const std::string &line : split_lines(read_file(at(list))))
				(line.compare(0, 8, "data/far") == 0 ? far : kept) += line + "\n";
			write_file(at(list), kept);
		}
		char name[32];
		snprintf(name, sizeof name, "cpio-list.%03zu", lists.size());
		write_file(at(name), far);
		lists.push_back(name);
		std::string master;
		for (const std::string &list : lists)
			master += list + "\n";
		write_file(at("cpio-list"), master);
	}

	// The tree below data, with lists of it made by lotsplit -c 1.
	void make_full_tree()
	{
		NEED("setfacl");
		NEED("getfattr");
		std::string d = at("data");
		make_dir(d);
		write_file(d + "/attrs", "attributes\n");
		std::string large = pattern("xattr", 3000), binary("a\0b\0\xff", 5);
		if (lsetxattr((d + "/attrs").c_str(), "user.large", large.data(), large.size(),
		              0) != 0)
			GTEST_SKIP() << "the file system of " << base
			             << " takes no user. attributes: " << strerror(errno);
		ASSERT_EQ(lsetxattr((d + "/attrs").c_str(), "user.binary", binary.data(),
		                    binary.size(), 0),
		          0);
		// Holes at the start, in the middle and at the end.
		make_file(d + "/sparse", 100 * MIB);
		put_bytes(d + "/sparse", 10 * MIB, pattern("s1", 1 << 20));
		put_bytes(d + "/sparse", 60 * MIB, pattern("s2", 100000));
		if (big) {
			make_file(d + "/huge", 4 * GIB + 12345);
			put_bytes(d + "/huge", 4 * GIB + 100, pattern("huge", 4000));
		}
		make_dir(d + "/acl");
		write_file(d + "/acl/file", "acl\n");
		Outcome r =
		    shell(d, "setfacl -d -m u:65534:rx acl && setfacl -m u:65534:rw acl/file "
		             "&& chmod 640 acl/file");
		if (r.status != 0)
			GTEST_SKIP()
			    << "the file system of " << base << " takes no ACLs: " << r.err;
		// Files of several names, in one list and across lists.
		write_file(d + "/linked", pattern("linked", 700 * 1024));
		make_dir(d + "/z");
		ASSERT_EQ(link((d + "/linked").c_str(), (d + "/z/again").c_str()), 0);
		ASSERT_EQ(link((d + "/attrs").c_str(), (d + "/attrs2").c_str()), 0);
		// Names beyond 100 and 255 bytes.
		std::string deep = d + "/" + std::string(150, 'n');
		make_dir(deep);
		write_file(deep + "/" + std::string(200, 'm'), "long\n");
		if (geteuid() == 0) {
			uid_t nobody = 54321;
			ASSERT_EQ(getpwuid(nobody), nullptr);
			write_file(d + "/nameless", "no name\n");
			ASSERT_EQ(lchown((d + "/nameless").c_str(), nobody, nobody), 0);
		}
		symlink("attrs", (d + "/link").c_str());
		if (every_class) {
			ASSERT_NO_FATAL_FAILURE(make_every_class(d));
		}
		for (const char *p : {"/attrs", "/sparse", "/acl/file", "/linked", "/link"})
			set_ns_time(d + p, 1600000000, 123456789);
		for (const char *p : {"/acl", "/z", ""})
			set_ns_time(d + p, 1600000001, 987654321);
		set_ns_time(deep, 1600000002, 5);
		ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
		lists = split_lines(read_file(at("cpio-list")));
		if (every_class) {
			ASSERT_NO_FATAL_FAILURE(far_in_a_list_of_its_own());
		}
	}

	// Written with the plan first: every archive as large as it says.
	void write_set(const std::string &format, const std::string &suffix)
	{
		Outcome plan = archive({"--plan", "--format=" + format});
		ASSERT_EQ(plan.status, 0) << plan.err;
		Outcome r = archive({"--format=" + format});
		ASSERT_EQ(r.status, 0) << r.err;
		written_err = r.err;
		std::vector<std::string> planned = split_lines(plan.out);
		ASSERT_EQ(planned.size(), lists.size() + 1);
		archives.clear();
		for (size_t i = 0; i < lists.size(); i++) {
			std::string name = lists[i] + suffix;
			archives.push_back(name);
			struct stat st;
			ASSERT_EQ(stat(at(name).c_str(), &st), 0) << name;
			std::string bytes = " " + std::to_string(st.st_size) + " bytes";
			EXPECT_NE(planned[i].find(name + ": "), std::string::npos) << planned[i];
			EXPECT_EQ(planned[i].substr(planned[i].size() - bytes.size()), bytes)
			    << "the plan of " << name;
		}
	}

	// Each archive alone, the last first, so that a folder's times are set
	// after what later archives put in it; not a word on its standard error.
	void each_alone(const std::string &command, const std::string &out)
	{
		make_dir(at(out));
		for (size_t i = archives.size(); i-- > 0;) {
			Outcome r =
			    shell(work, command + " " + sh_word(archives[i]) + " -C " + out);
			ASSERT_EQ(r.status, 0) << command << " " << archives[i] << ": " << r.err;
			EXPECT_EQ(r.err, "") << command << " " << archives[i];
		}
	}
};

TEST_F(PaxTree, KeepsEverythingThroughPlanVerifyAndExtract)
{
	every_class = true;
	ASSERT_NO_FATAL_FAILURE(make_full_tree());
	if (IsSkipped())
		return;
	ASSERT_NO_FATAL_FAILURE(write_set("pax", ".tar"));
	std::string want = listing(at("data"), true);
	Outcome v = archive({"--verify", "--compare"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.err, "");
	Outcome x = archive({"--extract", "out"});
	ASSERT_EQ(x.status, 0) << x.err;
	EXPECT_EQ(x.err, "");
	EXPECT_EQ(listing(at("out/data"), true), want);
	EXPECT_EQ(listing(at("data"), true), want) << "the tree changed as it was archived";
}

// GNU tar and bsdtar each restore every archive alone, each name of a file
// with its data, into the same tree but for the links across archives, with
// no word on their standard error. Neither makes a path past 4,096 bytes,
// so that folder is left to --extract; GNU tar warns of every time before
// 1970, whoever wrote it; bsdtar takes an attribute name as the record
// holds it, its '%' as GNU tar writes it, "%25", and such a time with a
// fraction a second late, or within a second before 1970 after it.
TEST_F(PaxTree, GnuTarAndBsdtarRestoreEachArchiveAlone)
{
	NEED("tar");
	NEED("bsdtar");
	every_class = true;
	ASSERT_NO_FATAL_FAILURE(make_full_tree());
	if (IsSkipped())
		return;
	ASSERT_NO_FATAL_FAILURE(write_set("pax", ".tar"));
	std::string want = listing(at("data"), false, deep_folders.substr(0, 4));
	ASSERT_NO_FATAL_FAILURE(each_alone("tar --xattrs --acls --xattrs-include='*' "
	                                   "--warning=no-timestamp --exclude=data/deep -xpf",
	                                   "gnu"));
	EXPECT_EQ(listing(at("gnu/data"), false), want);
	ASSERT_NO_FATAL_FAILURE(
	    each_alone("bsdtar --acls --xattrs --exclude data/deep -xpf", "bsd"));
	std::string bsd_want = replace_all(replace_all(want, "user.a%25b=", "user.a%2525b="),
	                                   "user.100%=", "user.100%25=");
	// bsdtar's libarchive reads "-S.F" as -S and F after it, as the
	// companion's own reader would without the records read again.
	for (const auto &t : {std::make_pair(" -1.500000000\n", " -0.500000000\n"),
	                      std::make_pair(" -0.250000000\n", " 0.250000000\n"),
	                      std::make_pair(" -100.999999999\n", " -99.000000001\n")})
		bsd_want = replace_all(bsd_want, t.first, t.second);
	EXPECT_EQ(listing(at("bsd/data"), false), bsd_want);
}

// newc holds the tree but for what it drops, which it says once: the plan
// all of it, the run that writes the holes, with no attribute call.
TEST_F(PaxTree, NewcSaysWhatItDrops)
{
	big = false;
	ASSERT_NO_FATAL_FAILURE(make_full_tree());
	if (IsSkipped())
		return;
	Outcome plan = archive({"--plan"});
	EXPECT_EQ(plan.status, 0);
	const std::string said = "lotsplit-archive: newc drops the extended attributes of 1 file, "
	                         "the ACLs of 2 and the holes of 1; --format=pax keeps them\n";
	EXPECT_EQ(plan.err, said);
	ASSERT_NO_FATAL_FAILURE(write_set("newc", ".cpio"));
	EXPECT_EQ(written_err,
	          "lotsplit-archive: newc drops the holes of 1 file; --format=pax keeps them\n");
	Outcome v = archive({"--verify", "--compare"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.err, "lotsplit-archive: newc holds times to the second and no attributes, "
	                 "ACLs or holes: its entries were compared in what it holds\n");
	ASSERT_EQ(archive({"--extract", "out"}).status, 0);
	Outcome attrs = shell(work, "getfattr -d -m - -h -R out 2>/dev/null");
	EXPECT_EQ(attrs.out, "");
}

TEST_F(PaxTree, NewcRefusesAFileOf4GiBNamingPax)
{
	make_dir(at("data"));
	make_file(at("data/huge"), 4 * GIB);
	ASSERT_EQ(run({"data"}).status, 0);
	Outcome r = archive({"--plan"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("(--format=pax can)"), std::string::npos) << r.err;
	r = archive({"--plan", "--format=pax"});
	EXPECT_EQ(r.status, 0) << r.err;
}

// --compare names each kind of change pax holds.
struct Change {
	const char *name;
	const char *script; // in the tree
	const char *said;
};
PRINTS_AS_NAME(Change)

const Change changes[] = {
    {"AttributeValue", "setfattr -n user.binary -v other attrs",
     "the extended attribute user.binary differs"},
    {"AttributeGone", "setfattr -x user.large attrs",
     "the extended attribute user.large is in the archive, not in the tree"},
    {"AttributeNew", "setfattr -n user.new -v 1 sparse",
     "the extended attribute user.new is in the tree, not in the archive"},
    {"AccessAcl", "setfacl -m u:65534:r acl/file", "the access ACL differs"},
    {"DefaultAcl", "setfacl -k acl", "the default ACL is in the archive, not in the tree"},
    {"NanosecondTime", "touch -h -d @1600000000.123456780 attrs",
     "modified at 1600000000.123456789 in the archive, at 1600000000.123456780"},
    {"HoleFilled",
     "touch -r sparse stamp && dd if=/dev/zero of=sparse bs=1M count=1 conv=notrunc "
     "2>/dev/null && touch -r stamp sparse && rm stamp",
     "(its holes differ)"},
    {"DataInAHole",
     "touch -r sparse stamp && printf x | dd of=sparse bs=1 seek=30000000 conv=notrunc "
     "2>/dev/null && touch -r stamp sparse && rm stamp",
     "data differs from byte 30000000, in a hole of the archive's"},
};

class PaxCompare : public PaxTree, public testing::WithParamInterface<Change>
{
};

TEST_P(PaxCompare, NamesTheChange)
{
	big = false;
	ASSERT_NO_FATAL_FAILURE(make_full_tree());
	if (IsSkipped())
		return;
	ASSERT_NO_FATAL_FAILURE(write_set("pax", ".tar"));
	Outcome r = shell(at("data"), GetParam().script);
	ASSERT_EQ(r.status, 0) << r.err;
	Outcome v = archive({"--verify", "--compare"});
	EXPECT_EQ(v.status, 1);
	EXPECT_NE(v.err.find(GetParam().said), std::string::npos) << v.err;
}

INSTANTIATE_TEST_SUITE_P(Pax, PaxCompare, testing::ValuesIn(changes),
                         [](const auto &info) { return info.param.name; });

// Holes dug where the archive holds zeros as data: the data reads the same,
// only what the tree allocates tells.
TEST_F(ArchiveTest, CompareNamesHolesDugInData)
{
	NEED("fallocate");
	make_dir(at("data"));
	write_file(at("data/zeros"), std::string(4 * MIB, '\0'));
	ASSERT_EQ(run({"data"}).status, 0);
	ASSERT_EQ(archive({"--format=pax"}).status, 0);
	Outcome r = shell(at("data"), "touch -r zeros stamp && fallocate --dig-holes zeros && "
	                              "touch -r stamp zeros && rm stamp");
	ASSERT_EQ(r.status, 0) << r.err;
	struct stat st;
	ASSERT_EQ(stat(at("data/zeros").c_str(), &st), 0);
	if (st.st_blocks * 512 >= 4 * MIB)
		GTEST_SKIP() << "the file system of " << base << " digs no holes";
	Outcome v = archive({"--verify", "--compare"});
	EXPECT_EQ(v.status, 1);
	EXPECT_NE(v.err.find("data/zeros: " + std::to_string(st.st_blocks * 512) +
	                     " bytes allocated in the tree, for 4194304 bytes of data in the "
	                     "archive (its holes differ)\n"),
	          std::string::npos)
	    << v.err;
}

} // namespace

namespace
{

// The index beside each archive, of either format: every entry where it
// stands in the archive, with its data's SHA-256 and what the tree said of
// it; a changed byte of the index is found by its own checksum.
struct IndexCase {
	const char *name;
	const char *format;
	const char *suffix;
};
PRINTS_AS_NAME(IndexCase)

const IndexCase index_cases[] = {{"Newc", "newc", ".cpio"}, {"Pax", "pax", ".tar"}};

class SetIndex : public PaxTree, public testing::WithParamInterface<IndexCase>
{
};

TEST_P(SetIndex, NamesEveryEntryWhereItStands)
{
	big = false;
	ASSERT_NO_FATAL_FAILURE(make_full_tree());
	if (IsSkipped())
		return;
	ASSERT_NO_FATAL_FAILURE(write_set(GetParam().format, GetParam().suffix));
	for (const std::string &name : archives) {
		set_index x;
		fault why;
		ASSERT_TRUE(read_index(at(name + ".idx"), x, why)) << name << ": " << why;
		EXPECT_EQ(x.format, GetParam().format);
		struct archive *a = archive_read_new();
		archive_read_support_format_all(a);
		ASSERT_EQ(archive_read_open_filename(a, at(name).c_str(), 10240), ARCHIVE_OK);
		struct archive_entry *e;
		size_t i = 0;
		while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
			ASSERT_LT(i, x.entries.size()) << name;
			const index_entry &ie = x.entries[i++];
			std::string path = archive_entry_pathname(e);
			if (path.size() > 1 && path.back() == '/')
				path.pop_back();
			EXPECT_EQ(ie.name, path);
			EXPECT_EQ(ie.header, archive_read_header_position(a)) << path;
			std::string data;
			char buf[65536];
			la_ssize_t n;
			while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
				data.append(buf, static_cast<size_t>(n));
			if (!ie.sha256.empty()) {
				Outcome sum = shell(work, "sha256sum < " + sh_word(path));
				EXPECT_EQ(sum.out.substr(0, 64), ie.sha256) << path;
			}
			// Where the data begins: a sparse file's first piece of it.
			if (!ie.holes_data.empty()) {
				std::string archived =
				    read_file(at(name)).substr(static_cast<size_t>(ie.data), 4096);
				std::string file = read_file(at(path)).substr(
				    static_cast<size_t>(ie.holes_data[0].offset), 4096);
				EXPECT_TRUE(archived == file)
				    << path << ": not its data at " << ie.data;
			}
			struct stat st;
			ASSERT_EQ(lstat(at(path).c_str(), &st), 0) << path;
			EXPECT_EQ(ie.ino, st.st_ino) << path;
			EXPECT_EQ(ie.nlink, st.st_nlink) << path;
			if (S_ISREG(st.st_mode)) {
				EXPECT_EQ(ie.size, st.st_size) << path;
			}
		}
		EXPECT_EQ(i, x.entries.size()) << name;
		archive_read_free(a);
	}
	// One byte changed.
	std::string idx = at(archives.back() + ".idx");
	std::string text = read_file(idx);
	text[text.find("\ne ") + 3] ^= 1;
	write_file(idx, text);
	set_index x;
	fault why;
	EXPECT_FALSE(read_index(idx, x, why));
	EXPECT_EQ(why.cause, "it does not match its own checksum");
}

INSTANTIATE_TEST_SUITE_P(Formats, SetIndex, testing::ValuesIn(index_cases),
                         [](const auto &info) { return info.param.name; });

// What an ordinary user may not set is counted and said once; the rest of
// the tree is restored, and the run succeeds.
TEST_F(PaxTree, AttributesAUserMayNotSetAreSaidOnce)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give files trusted. attributes";
	big = false;
	ASSERT_NO_FATAL_FAILURE(make_full_tree());
	if (IsSkipped())
		return;
	for (const char *f : {"/attrs", "/sparse", "/acl/file"})
		ASSERT_EQ(lsetxattr(at("data" + std::string(f)).c_str(), "trusted.t", "v", 1, 0),
		          0);
	ASSERT_NO_FATAL_FAILURE(write_set("pax", ".tar"));
	std::string bin = base + "/lotsplit-archive";
	ASSERT_EQ(shell(work, "cp " + sh_word(ARCHIVE_BIN) + " " + sh_word(bin)).status, 0);
	ASSERT_EQ(shell(base, "chown -R 65534:65534 . && chmod -R a+rX .").status, 0);
	Invocation inv;
	inv.program = bin;
	inv.args = {"--extract", "out"};
	inv.cwd = work;
	inv.uid = 65534;
	Outcome r = run_tool(inv);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("lotsplit-archive: 3 attributes not set (trusted.*), which this "
	                     "process may not set or the file system of out does not take\n"),
	          std::string::npos)
	    << r.err;
	EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
	EXPECT_EQ(read_file(at("out/data/acl/file")), "acl\n");
}

} // namespace

// The index is hostile input: a line of it spoiled in any field is refused
// by its number, even under a matching checksum, and a good one reads back
// as written.
struct IndexLineCase {
	const char *name;
	const char *line; // the entry's lines, in place of the good one's
	bool good;
};
PRINTS_AS_NAME(IndexLineCase)

const char GOOD_ENTRY[] = "e 0 512 5 f 644 1000 -7 -1.000000001 2.000000000 5 3 4 2 8,9 "
                          "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 "
                          "a\\\\b\\nc";
const char GOOD_DETAILS[] = "u us\\\\er\ng grp\nh first\nx dXNlci5h dmFsdWU=\na YWNs\n"
                            "s 0 5\ns 1048576 3\n";

const IndexLineCase index_line_cases[] = {
    {"Good", "", true},
    {"NoSha", "e 0 512 5 f 644 1000 -7 -1.000000001 - 5 3 4 2 8,9 - name", true},
    {"SignedOffset", "e +0 512 5 f 644 1000 -7 -1.000000001 - 5 3 4 2 8,9 - name", false},
    {"SpaceInNumber", "e  0 512 5 f 644 1000 -7 -1.000000001 - 5 3 4 2 8,9 - name", false},
    {"DataBeforeHeader", "e 600 512 5 f 644 1000 -7 -1.000000001 - 5 3 4 2 8,9 - name", false},
    {"NegativeStored", "e 0 512 -5 f 644 1000 -7 -1.000000001 - 5 3 4 2 8,9 - name", false},
    {"StoredPastTheEnd",
     "e 0 512 9223372036854775807 f 644 1000 -7 -1.000000001 - 5 3 4 2 8,9 - name", false},
    {"NumberTooLarge", "e 0 99999999999999999999 5 f 644 1000 -7 1.000000000 - 5 3 4 2 8,9 - name",
     false},
    {"UnknownKind", "e 0 512 5 q 644 1000 -7 -1.000000001 - 5 3 4 2 8,9 - name", false},
    {"LongKind", "e 0 512 5 ff 644 1000 -7 -1.000000001 - 5 3 4 2 8,9 - name", false},
    {"ModeNotOctal", "e 0 512 5 f 648 1000 -7 -1.000000001 - 5 3 4 2 8,9 - name", false},
    {"ModeTooLarge", "e 0 512 5 f 17777 1000 -7 -1.000000001 - 5 3 4 2 8,9 - name", false},
    {"ShortNanoseconds", "e 0 512 5 f 644 1000 -7 -1.00000001 - 5 3 4 2 8,9 - name", false},
    {"NegativeNanoseconds", "e 0 512 5 f 644 1000 -7 1.-00000001 - 5 3 4 2 8,9 - name", false},
    {"NoDot", "e 0 512 5 f 644 1000 -7 1000000001 - 5 3 4 2 8,9 - name", false},
    {"NegativeInode", "e 0 512 5 f 644 1000 -7 1.000000000 - 5 3 -4 2 8,9 - name", false},
    {"DeviceWithoutComma", "e 0 512 5 f 644 1000 -7 1.000000000 - 5 3 4 2 89 - name", false},
    {"DeviceWithJunk", "e 0 512 5 f 644 1000 -7 1.000000000 - 5 3 4 2 8,9x - name", false},
    {"FieldMissing", "e 0 512 5 f 644 1000 -7 1.000000000 - 5 3 4 2 8,9 -", false},
    {"BadEscape", "e 0 512 5 f 644 1000 -7 1.000000000 - 5 3 4 2 8,9 - a\\tb", false},
    {"EscapeCutShort", "e 0 512 5 f 644 1000 -7 1.000000000 - 5 3 4 2 8,9 - a\\", false},
    {"BadBase64", "e 0 512 5 f 644 1000 -7 1.000000000 - 5 3 4 2 8,9 - a\nx d*Nl dmFs", false},
    {"Base64AfterPad", "e 0 512 5 f 644 1000 -7 1.000000000 - 5 3 4 2 8,9 - a\na YQ=A", false},
    {"AttributeWithoutValue", "e 0 512 5 f 644 1000 -7 1.000000000 - 5 3 4 2 8,9 - a\nx dXNl",
     false},
    {"NegativeExtent", "e 0 512 5 f 644 1000 -7 1.000000000 - 5 3 4 2 8,9 - a\ns -1 5", false},
    {"ExtentPastTheEnd",
     "e 0 512 5 f 644 1000 -7 1.000000000 - 5 3 4 2 8,9 - a\ns 1 9223372036854775807", false},
    {"ExtentWithJunk", "e 0 512 5 f 644 1000 -7 1.000000000 - 5 3 4 2 8,9 - a\ns 1 5 6", false},
    {"DetailBeforeAnEntry", "u nobody", false},
    {"UnknownLine", "e 0 512 5 f 644 1000 -7 1.000000000 - 5 3 4 2 8,9 - a\nq what", false},
    {"PieceNumberTooLarge", "p 4294967297 0 5", false},
};

std::string digest_of(const std::string &text)
{
	sha256 d;
	if (!sha256_begin(d))
		return "";
	sha256_add(d, text.data(), text.size());
	return sha256_end(d);
}

// The head of an index of a version: version 1's, still read, or the
// writer's.
std::string head_of(int version, const std::string &format)
{
	std::string head = index_head("set.000", std::string(64, 'a'), format, "none");
	if (version == 1)
		head = "lotsplit-archive index 1" +
		       head.substr(head.find('\n'), head.find("block ") - head.find('\n'));
	return head;
}

// An e line of version 1 made one of version 2: a CTIME after its ATIME.
std::string with_ctime(const std::string &lines)
{
	std::string out;
	for (const auto &line : split_lines(lines)) {
		std::string l = line;
		size_t at = 0;
		for (int k = 0; k < 10 && at != std::string::npos && l.compare(0, 2, "e ") == 0;
		     k++)
			at = l.find(' ', at + 1);
		if (l.compare(0, 2, "e ") == 0 && at != std::string::npos)
			l.insert(at, " 3.000000004");
		out += l + "\n";
	}
	return out;
}

class IndexLines : public ArchiveTest,
                   public testing::WithParamInterface<std::tuple<int, IndexLineCase>>
{
};

TEST_P(IndexLines, AreReadOrRefusedByTheirNumber)
{
	const int version = std::get<0>(GetParam());
	const IndexLineCase &c = std::get<1>(GetParam());
	std::string head = head_of(version, "pax");
	std::string body =
	    *c.line ? std::string(c.line) + "\n" : std::string(GOOD_ENTRY) + "\n" + GOOD_DETAILS;
	// Version 2's entry with data ends in its one block's line.
	if (version == 2)
		body =
		    with_ctime(body) +
		    (*c.line
		         ? ""
		         : "b 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n");
	std::string text = head + body;
	write_file(at("set.000.tar.idx"), text + "sha256 " + digest_of(text) + "\n");
	set_index x;
	fault why;
	bool read = read_index(at("set.000.tar.idx"), x, why);
	if (!c.good) {
		EXPECT_FALSE(read);
		// The head is four lines (five since version 2), the spoiled one
		// last of the body.
		size_t lines = static_cast<size_t>(std::count(head.begin(), head.end(), '\n') +
		                                   std::count(body.begin(), body.end(), '\n'));
		EXPECT_EQ(why.cause, "line " + std::to_string(lines) + " is not an index line");
		return;
	}
	ASSERT_TRUE(read) << why;
	EXPECT_EQ(x.version, version);
	EXPECT_EQ(x.block_size, version == 2 ? index_block_size : 0);
	EXPECT_EQ(x.list, "set.000");
	EXPECT_EQ(x.format, "pax");
	EXPECT_EQ(x.filter, "none");
	ASSERT_EQ(x.entries.size(), 1u);
	const index_entry &e = x.entries[0];
	// The writer writes version 2 alone: an entry of version 1 comes out
	// with a CTIME of 0 and without its blocks.
	std::string again;
	index_text(again, e);
	EXPECT_EQ(again, version == 2
	                     ? body
	                     : replace_all(with_ctime(body), " 3.000000004", " 0.000000000"));
	EXPECT_EQ(e.ctime.tv_sec, version == 2 ? 3 : 0);
	EXPECT_EQ(e.ctime.tv_nsec, version == 2 ? 4 : 0);
	EXPECT_EQ(e.blocks.size(), version == 2 && !e.sha256.empty() ? 1u : 0u);
	if (!*c.line) {
		EXPECT_EQ(e.name, "a\\b\nc");
		EXPECT_EQ(e.gid, -7);
		EXPECT_EQ(e.mtime.tv_sec, -1);
		EXPECT_EQ(e.mtime.tv_nsec, 1);
		EXPECT_EQ(e.uname, "us\\er");
		ASSERT_EQ(e.xattrs.size(), 1u);
		EXPECT_EQ(e.xattrs[0].name, "user.a");
		EXPECT_EQ(e.xattrs[0].value, "value");
		EXPECT_EQ(e.acl_access, "acl");
		ASSERT_EQ(e.holes_data.size(), 2u);
		EXPECT_EQ(e.holes_data[1].offset, 1048576);
	}
}

INSTANTIATE_TEST_SUITE_P(Index, IndexLines,
                         testing::Combine(testing::Values(1, 2),
                                          testing::ValuesIn(index_line_cases)),
                         [](const auto &info) {
	                         return "V" + std::to_string(std::get<0>(info.param)) + "_" +
	                                std::get<1>(info.param).name;
                         });

// The block lines of version 2: one for each block of an entry with data,
// its last lines, in hex, after a head that gives their size once; each
// fault refused by name. Version 1 has none of them.
struct BlockLinesCase {
	const char *name;
	int version;
	const char *head;  // after the filter line
	const char *body;  // the entries' lines
	const char *cause; // "" when read; "@" for "line N is not an index line"
};
PRINTS_AS_NAME(BlockLinesCase)

#define HEX_A "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
#define HEX_B "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
#define BIG_E                                                                                      \
	"e 0 512 2097153 f 644 0 0 1.000000000 - 2.000000003 2097153 1 2 1 0,0 " HEX_A " big\n"
#define SMALL_E "e 2098176 2098688 0 f 644 0 0 1.000000000 - 2.000000003 0 1 3 1 0,0 - small\n"

const BlockLinesCase block_lines_cases[] = {
    {"Three", 2, "block 1048576\n", BIG_E "b " HEX_A "\nb " HEX_B "\nb " HEX_A "\n" SMALL_E, ""},
    {"OtherBlockSize", 2, "block 4194304\n", BIG_E "b " HEX_A "\n" SMALL_E, ""},
    {"OneShort", 2, "block 1048576\n", BIG_E "b " HEX_A "\nb " HEX_B "\n" SMALL_E,
     "line 9: entry big has 2 block lines where its size gives 3"},
    {"OneShortAtTheEnd", 2, "block 1048576\n", BIG_E "b " HEX_A "\nb " HEX_B "\n",
     "line 9: entry big has 2 block lines where its size gives 3"},
    {"OneTooMany", 2, "block 4194304\n", BIG_E "b " HEX_A "\nb " HEX_B "\n",
     "line 8 is a block line where none belongs"},
    {"OfAnEntryWithoutData", 2, "block 1048576\n", SMALL_E "b " HEX_A "\n",
     "line 7 is a block line where none belongs"},
    {"BeforeAnyEntry", 2, "block 1048576\n", "b " HEX_A "\n",
     "line 6 is a block line where none belongs"},
    {"UpperCase", 2, "block 4194304\n",
     BIG_E "b AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n", "@"},
    {"ShortHex", 2, "block 4194304\n", BIG_E "b aaaa\n", "@"},
    {"NotHex", 2, "block 4194304\n",
     BIG_E "b aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag\n", "@"},
    {"DetailAfterItsBlocks", 2, "block 4194304\n", BIG_E "b " HEX_A "\nu root\n", "@"},
    {"NoBlockLine", 2, "", BIG_E "b " HEX_A "\n", "line 5: its head has no block line"},
    {"BlockLineTwice", 2, "block 1048576\nblock 1048576\n", "", "@"},
    {"BlockLineAfterAnEntry", 2, "block 1048576\n", SMALL_E "block 1048576\n", "@"},
    {"BlockSizeNotAPowerOfTwo", 2, "block 1000000\n", "", "@"},
    {"BlockSizeTooSmall", 2, "block 2048\n", "", "@"},
    {"BlockSizeTooLarge", 2, "block 2147483648\n", "", "@"},
    {"V1WithABlockLine", 1, "block 1048576\n", "", "@"},
    {"V1WithBlocks", 1, "",
     "e 0 512 5 f 644 0 0 1.000000000 - 5 1 2 1 0,0 " HEX_A " a\nb " HEX_A "\n", "@"},
    {"V1WithACtime", 1, "", BIG_E, "@"},
};

class BlockLines : public ArchiveTest, public testing::WithParamInterface<BlockLinesCase>
{
};

TEST_P(BlockLines, AreReadOrRefusedByName)
{
	const BlockLinesCase &c = GetParam();
	std::string head = head_of(c.version, "newc");
	if (c.version == 2)
		head = head.substr(0, head.find("block "));
	std::string text = head + c.head + c.body;
	for (bool entries : {true, false}) {
		SCOPED_TRACE(entries ? "kept" : "checked");
		write_file(at("set.000.cpio.idx"), text + "sha256 " + digest_of(text) + "\n");
		set_index x;
		fault why;
		bool read = read_index(at("set.000.cpio.idx"), x, why, entries);
		std::string cause = c.cause;
		if (cause == "@")
			cause = "line " +
			        std::to_string(std::count(text.begin(), text.end(), '\n')) +
			        " is not an index line";
		if (!cause.empty()) {
			EXPECT_FALSE(read);
			EXPECT_EQ(why.cause, cause);
			continue;
		}
		ASSERT_TRUE(read) << why;
		if (!entries)
			continue;
		EXPECT_EQ(x.block_size, std::stoll(std::string(c.head).substr(6)));
		ASSERT_EQ(x.entries.size(), 2u);
		const index_entry &big = x.entries[0];
		EXPECT_EQ(static_cast<int64_t>(big.blocks.size()),
		          index_blocks(big.size, x.block_size));
		block_digest aa;
		aa.fill(0xaa);
		EXPECT_EQ(big.blocks[0], aa);
		EXPECT_TRUE(x.entries[1].blocks.empty());
		EXPECT_EQ(big.ctime.tv_sec, 2);
		EXPECT_EQ(big.ctime.tv_nsec, 3);
		std::string again;
		for (const auto &e : x.entries)
			index_text(again, e);
		EXPECT_EQ(again, c.body);
	}
}

INSTANTIATE_TEST_SUITE_P(Index, BlockLines, testing::ValuesIn(block_lines_cases),
                         [](const auto &info) { return info.param.name; });

// The count of block lines, as the plan sizes an index by it.
TEST(IndexBlocks, OneForEachBlockOfData)
{
	const int64_t b = index_block_size;
	const std::pair<int64_t, int64_t> cases[] = {{0, 0},     {1, 1},     {b - 1, 1},    {b, 1},
	                                             {b + 1, 2}, {3 * b, 3}, {3 * b + 1, 4}};
	for (const auto &c : cases)
		EXPECT_EQ(index_blocks(c.first), c.second) << c.first;
}

// A line longer than the reader's block, and a last line cut short.
TEST_F(ArchiveTest, IndexLinesOfAnyLengthAndCutShort)
{
	std::string name(3 << 20, 'n');
	std::string text = index_head("set.000", std::string(64, 'a'), "newc", "none") +
	                   "e 0 512 0 f 644 0 0 1.000000000 - 1.000000000 0 1 2 1 0,0 - " + name +
	                   "\n";
	std::string idx = text + "sha256 " + digest_of(text) + "\n";
	write_file(at("i.idx"), idx);
	set_index x;
	fault why;
	ASSERT_TRUE(read_index(at("i.idx"), x, why)) << why;
	ASSERT_EQ(x.entries.size(), 1u);
	EXPECT_EQ(x.entries[0].name, name);
	write_file(at("i.idx"), idx.substr(0, idx.size() - 1));
	EXPECT_FALSE(read_index(at("i.idx"), x, why));
	EXPECT_EQ(why.cause, "line 7 is cut short");
	write_file(at("i.idx"), idx + "more\n");
	EXPECT_FALSE(read_index(at("i.idx"), x, why));
	EXPECT_EQ(why.cause, "something follows its checksum");
	write_file(at("i.idx"), text);
	EXPECT_FALSE(read_index(at("i.idx"), x, why));
	EXPECT_EQ(why.cause, "it ends before its checksum");
}

namespace
{

// The bytes of an archive's extended headers, each record on its line.
std::string extended_records(const std::string &tar)
{
	std::string s = read_file(tar), out;
	for (size_t at = 0; at + 512 <= s.size();) {
		uint64_t size = strtoull(s.substr(at + 124, 12).c_str(), nullptr, 8);
		if (s[at + 156] == 'x')
			out += s.substr(at + 512, size);
		at += 512 + (size + 511) / 512 * 512;
	}
	return out;
}

} // namespace

// A file made in a folder with a default ACL has a mask that differs from
// its ACL's group entry; attribute names hold any byte; names are UTF-8. The
// archive records the status's mode, both ACL entries and the names' bytes,
// with no keyword GNU tar warns about, and --verify --compare, --extract and
// GNU tar all see the tree exactly as it is.
TEST_F(PaxTree, ModesBesideMasksAndAttributeNamesExactly)
{
	NEED("setfacl");
	NEED("tar");
	std::string d = at("data");
	make_dir(d);
	Outcome r = shell(d, "mkdir shared && setfacl -d -m u:65534:r,g::rwx shared && "
	                     "umask 022 && : >shared/made && mkdir shared/sub && : >caf\xc3\xa9");
	if (r.status != 0)
		GTEST_SKIP() << "the file system of " << base << " takes no ACLs: " << r.err;
	const std::string names[] = {"user.caf\xc3\xa9", "user.100%", "user.a%25b", "user.a=b",
	                             "user.\xff"};
	for (const std::string &n : names)
		ASSERT_EQ(lsetxattr((d + "/shared/made").c_str(), n.c_str(), "v", 1, 0), 0) << n;
	struct stat st;
	ASSERT_EQ(stat((d + "/shared/made").c_str(), &st), 0);
	ASSERT_EQ(st.st_mode & 07777, 0664u) << "the mask, not the group entry, in the mode";
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	lists = split_lines(read_file(at("cpio-list")));
	std::string want = listing(d, true);
	ASSERT_NO_FATAL_FAILURE(write_set("pax", ".tar"));
	std::string records;
	for (const std::string &a : archives)
		records += extended_records(at(a));
	EXPECT_EQ(records.find("hdrcharset"), std::string::npos) << records;
	EXPECT_NE(records.find("SCHILY.xattr.user.100%25=v"), std::string::npos) << records;
	EXPECT_NE(records.find("group::rwx,mask::rw-"), std::string::npos) << records;
	Outcome v = archive({"--verify", "--compare"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.err, "");
	Outcome x = archive({"--extract", "out"});
	ASSERT_EQ(x.status, 0) << x.err;
	EXPECT_EQ(x.err, "");
	EXPECT_EQ(listing(at("out/data"), true), want);
	make_dir(at("gnu"));
	for (size_t i = archives.size(); i-- > 0;) {
		Outcome g = shell(work, "tar --xattrs --acls --xattrs-include='*' -xpf " +
		                            sh_word(archives[i]) + " -C gnu");
		EXPECT_EQ(g.status, 0) << g.err;
		EXPECT_EQ(g.err, "") << "GNU tar warns of " << archives[i];
	}
	EXPECT_EQ(listing(at("gnu/data"), true), want);
}

// A time before 1970 with a fraction is written as POSIX says, which GNU tar
// reads back to the nanosecond, and an access time of 0 is kept (GNU tar
// sets no access time). libarchive reads such a time a second late, or
// within a second before 1970 after it: the companion takes it from the
// entry's records, through a whole --extract, --select and --compare.
struct OldTimes {
	const char *name;
	const char *compress;
	const char *suffix;
};
PRINTS_AS_NAME(OldTimes)

class TimesBefore1970 : public PaxTree, public testing::WithParamInterface<OldTimes>
{
};

TEST_P(TimesBefore1970, ComeBackExactlyWithAnAccessTimeOf0)
{
	NEED("tar");
	std::string d = at("data");
	const struct {
		const char *name;
		struct timespec mtime;
	} olds[] = {{"one_and_a_half", {-2, 500000000}},
	            {"a_quarter", {-1, 750000000}},
	            {"a_hundred", {-101, 1}},
	            {"a_quarter_after", {0, 250000000}}};
	make_dir(d);
	for (const auto &o : olds) {
		std::string file = d + "/" + o.name, folder = d + "/" + o.name + "_dir";
		write_file(file, std::string(o.name) + "\n");
		make_dir(folder);
		write_file(folder + "/in", "in\n");
		struct timespec t[2] = {{0, 0}, o.mtime};
		ASSERT_EQ(utimensat(AT_FDCWD, (folder + "/in").c_str(), t, 0), 0);
		ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), t, 0), 0);
		ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), t, 0), 0);
	}
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	lists = split_lines(read_file(at("cpio-list")));
	// Folders' access times change as they are read.
	const std::string times =
	    "find data -mindepth 1 | LC_ALL=C sort | while IFS= read -r f; do "
	    "if [ -d \"$f\" ]; then stat -c '%n %.9Y' -- \"$f\"; "
	    "else stat -c '%n %.9Y %.9X' -- \"$f\"; fi; done";
	Outcome want = shell(work, times);
	ASSERT_EQ(want.status, 0) << want.err;
	ASSERT_NE(want.out.find("data/one_and_a_half -1.500000000 0.000000000\n"),
	          std::string::npos)
	    << want.out;
	ASSERT_NE(want.out.find("data/a_quarter_dir -0.250000000\n"), std::string::npos)
	    << want.out;
	Outcome w = archive({"--format=pax", std::string("--compress=") + GetParam().compress});
	ASSERT_EQ(w.status, 0) << w.err;
	std::string first = lists[0] + GetParam().suffix;
	if (std::string(GetParam().compress) == "none") {
		std::string records = extended_records(at(first));
		EXPECT_NE(records.find("11 atime=0\n14 mtime=-1.5\n"), std::string::npos)
		    << records;
		EXPECT_NE(records.find("15 mtime=-0.25\n"), std::string::npos) << records;
		EXPECT_NE(records.find("24 mtime=-100.999999999\n"), std::string::npos) << records;
	}
	Outcome v = archive({"--verify", "--compare"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.err, "");
	Outcome x = archive({"--extract=out"});
	ASSERT_EQ(x.status, 0) << x.err;
	EXPECT_EQ(x.err, "");
	EXPECT_EQ(shell(at("out"), times).out, want.out);
	Outcome sel = archive({"--extract=sel", "--select=data/a_quarter",
	                       "--select=data/a_hundred", "--select=data/one_and_a_half_dir"});
	ASSERT_EQ(sel.status, 0) << sel.err;
	EXPECT_EQ(sel.err, "");
	Outcome got = shell(at("sel"), "stat -c '%n %.9Y %.9X' data/a_quarter data/a_hundred "
	                               "data/one_and_a_half_dir/in && stat -c '%n %.9Y' "
	                               "data/one_and_a_half_dir");
	EXPECT_EQ(got.out, "data/a_quarter -0.250000000 0.000000000\n"
	                   "data/a_hundred -100.999999999 0.000000000\n"
	                   "data/one_and_a_half_dir/in -1.500000000 0.000000000\n"
	                   "data/one_and_a_half_dir -1.500000000\n")
	    << got.err;
	// GNU tar warns of every time before 1970, whoever wrote it; any other
	// word of it is a fault of the archive.
	make_dir(at("gnu"));
	Outcome g = shell(work, "tar --warning=no-timestamp -xpf " + sh_word(first) + " -C gnu");
	EXPECT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(g.err, "");
	// GNU tar sets no access time: the modification times alone.
	auto mtimes = [](const std::string &listing) {
		std::string out;
		for (const std::string &line : split_lines(listing)) {
			size_t a = line.find(' '), b = line.find(' ', a + 1);
			out += line.substr(0, b) + "\n";
		}
		return out;
	};
	EXPECT_EQ(mtimes(shell(at("gnu"), times).out), mtimes(want.out));
}

const OldTimes old_times[] = {
    {"Plain", "none", ".tar"},
    {"ZstdFrames", "zstd", ".tar.zst"},
};

INSTANTIATE_TEST_SUITE_P(Pax, TimesBefore1970, testing::ValuesIn(old_times),
                         [](const auto &info) { return info.param.name; });

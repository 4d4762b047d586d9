// Files of a set that a medium may hold in place of the real ones: a FIFO,
// a symbolic link, a manifest, index or record far larger than any set's.
// Each is refused, named, with status 1: never a run that waits forever,
// follows the link or ends on a signal. Runs that could block go through
// timeout(1), only so that a run that blocks fails the test instead of
// hanging the suite.
#include "archive/cpio_check.h"
#include "archive/restore.h"

#include <sys/stat.h>

namespace
{

class HostileInput : public ArchiveTest
{
      protected:
	// A tree of one list; with `max_size`, its archive cut into pieces.
	void make_set(const std::string &max_size = "")
	{
		make_dir(at("t"));
		write_file(at("t/big"), pattern("big", 300000));
		write_file(at("t/small"), "small\n");
		ASSERT_EQ(run({"-c", "1", "t"}).status, 0);
		std::vector<std::string> args;
		if (!max_size.empty())
			args.push_back("--max-size=" + max_size);
		Outcome r = archive(args);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	// The companion under a wrapper: `timeout 600` or `prlimit --as=...`.
	Outcome wrapped(const std::vector<std::string> &wrapper, std::vector<std::string> args)
	{
		Invocation inv;
		inv.program = wrapper[0];
		inv.args.assign(wrapper.begin() + 1, wrapper.end());
		inv.args.push_back(ARCHIVE_BIN);
		inv.args.insert(inv.args.end(), args.begin(), args.end());
		inv.cwd = work;
		return run_tool(inv);
	}
	Outcome bounded_in_time(std::vector<std::string> args)
	{
		return wrapped({"/usr/bin/timeout", "600"}, std::move(args));
	}
	// Under an address-space limit of 400 MiB.
	Outcome bounded_in_memory(std::vector<std::string> args)
	{
		return wrapped({"/usr/bin/prlimit", "--as=419430400"}, std::move(args));
	}
};

// What stands in place of the archive, or of one of its pieces.
struct in_place {
	const char *name;
	bool pieces;
	void (*make)(const std::string &path);
	const char *said; // after "NAME: "
};
PRINTS_AS_NAME(in_place)

void fifo(const std::string &path)
{
	ASSERT_EQ(rename(path.c_str(), (path + ".real").c_str()), 0);
	ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
}
void link_to_it(const std::string &path)
{
	ASSERT_EQ(rename(path.c_str(), (path + ".real").c_str()), 0);
	ASSERT_EQ(symlink((base_of(path) + ".real").c_str(), path.c_str()), 0);
}

const in_place in_places[] = {
    {"FifoForTheArchive", false, fifo, "not a regular file"},
    {"FifoForAPiece", true, fifo, "not a regular file"},
    {"LinkForTheArchive", false, link_to_it, "a symbolic link, which is not followed"},
    {"LinkForAPiece", true, link_to_it, "a symbolic link, which is not followed"},
};

class InPlaceOfAnArchive : public HostileInput, public testing::WithParamInterface<in_place>
{
};

TEST_P(InPlaceOfAnArchive, IsRefusedNamedByEveryReadingMode)
{
	const in_place &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(make_set(c.pieces ? "100K" : ""));
	std::string file = c.pieces ? "cpio-list.000.cpio.part002" : "cpio-list.000.cpio";
	ASSERT_NO_FATAL_FAILURE(c.make(at(file)));
	const std::vector<std::string> modes[] = {
	    {"--verify"},
	    {"--extract=out"},
	    {"--extract=sel", "--select=t/small"},
	    {"--verify", "--keep-going"},
	};
	for (const auto &args : modes) {
		Outcome r = bounded_in_time(args);
		EXPECT_EQ(r.status, 1) << args[0] << "\n" << r.err;
		EXPECT_NE(r.err.find("lotsplit-archive: " + file + ": " + c.said + "\n"),
		          std::string::npos)
		    << args[0] << "\n"
		    << r.err;
	}
	// Nothing came out of it: not even the file of the selection.
	EXPECT_FALSE(exists(at("out/t/big")));
	EXPECT_FALSE(exists(at("sel/t/small")));
}

INSTANTIATE_TEST_SUITE_P(Files, InPlaceOfAnArchive, testing::ValuesIn(in_places),
                         [](const auto &info) { return info.param.name; });

// A file of the set that could not fit in the run's memory: refused by name,
// never the end of the run on an allocation's failure.
struct too_large {
	const char *name;
	void (*make)(HostileInput &t, const std::string &work);
	std::vector<std::string> args;
	const char *said;
	int status = 1; // 0: the set can do without it
};
PRINTS_AS_NAME(too_large)

// A million checksum lines, each naming a file that is no archive.
void junk_manifest(HostileInput &, const std::string &work)
{
	std::string text;
	char line[200];
	for (int i = 0; i < 1000000; i++) {
		snprintf(line, sizeof line, "%064x  junk/%0100d\n", i, i);
		text += line;
	}
	write_file(work + "/cpio-list.sha256", text);
}
// A file of 2 GiB of nothing (a hole), in place of one of the set's.
void huge(const std::string &path)
{
	ASSERT_EQ(unlink(path.c_str()), 0);
	make_file(path, 2LL << 30);
}
void huge_index(HostileInput &, const std::string &work)
{
	huge(work + "/cpio-list.000.cpio.idx");
}
void huge_record(HostileInput &, const std::string &work)
{
	huge(work + "/cpio-list.set");
}

const too_large too_large_files[] = {
    {"JunkManifest",
     junk_manifest,
     {"--verify"},
     "more lines than the 100 MiB this run may keep of a manifest: it is no manifest of a "
     "set\n"},
    {"HugeIndex",
     huge_index,
     {"--extract=out", "--select=t/small"},
     "cpio-list.000.cpio.idx: line 1 is longer than any index line; the archive is read to "
     "its entries\n",
     0},
    {"HugeRecord",
     huge_record,
     {"--verify"},
     "cpio-list.set: it is larger than any set's record (2147483648 bytes); the set's record "
     "cannot be read\n"},
};

class TooLarge : public HostileInput, public testing::WithParamInterface<too_large>
{
};

TEST_P(TooLarge, IsRefusedNotAnAbort)
{
#ifdef SANITIZED_BUILD
	GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the limit of address space "
	                "that this test sets";
#endif
	const too_large &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(make_set());
	ASSERT_NO_FATAL_FAILURE(c.make(*this, work));
	Outcome r = bounded_in_memory(c.args);
	EXPECT_EQ(r.status, c.status) << r.err;
	// A set that can do without the file says so on standard output.
	EXPECT_NE((r.err + r.out).find(c.said), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
	EXPECT_LT(split_lines(r.err).size(), 20u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Files, TooLarge, testing::ValuesIn(too_large_files),
                         [](const auto &info) { return info.param.name; });

} // namespace

namespace
{

// A pax archive of a folder and a file of 100 bytes whose sparse map (GNU's
// 1.0, as GNU tar writes it) puts its 10 bytes of data at 2^50, with its
// list and the manifest sha256sum makes of it: every checksum as whoever
// made the medium would make it. Python's tarfile writes the headers.
const char *sparse_outside_script = R"(
import io, tarfile
d = tarfile.TarInfo("t"); d.type = tarfile.DIRTYPE; d.mode = 0o755
m = b"1\n%d\n10\n" % (1 << 50)
body = m + b"\0" * (-len(m) % 512) + b"0123456789"
f = tarfile.TarInfo("t/GNUSparseFile.0/sparse"); f.size = len(body); f.mode = 0o644
f.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0",
                 "GNU.sparse.name": "t/sparse", "GNU.sparse.realsize": "100"}
with tarfile.open("cpio-list.000.tar", "w", format=tarfile.PAX_FORMAT) as t:
    t.addfile(d); t.addfile(f, io.BytesIO(body))
)";

void sparse_outside(const std::string &work)
{
	write_file(work + "/make.py", sparse_outside_script);
	write_file(work + "/cpio-list.000", "t\nt/sparse\n");
	write_file(work + "/cpio-list", "cpio-list.000\n");
	Outcome made =
	    shell(work, "python3 make.py && sha256sum cpio-list.000.tar > cpio-list.sha256");
	ASSERT_EQ(made.status, 0) << made.err;
}

TEST_F(HostileInput, SparseMapOutsideItsEntryIsRefusedNamed)
{
	NEED("python3");
	ASSERT_NO_FATAL_FAILURE(sparse_outside(work));
	Outcome r = archive({"--extract=out"});
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("lotsplit-archive: cpio-list.000.tar: t/sparse: its sparse map puts "
	                     "data at byte 1125899906842624, outside its size of 100 bytes\n"),
	          std::string::npos)
	    << r.err;
	struct stat st;
	if (lstat(at("out/t/sparse").c_str(), &st) == 0) {
		EXPECT_LE(st.st_size, 100) << "out/t/sparse";
	}
}

} // namespace

namespace
{

// --extract=DIR and --stage=DIR make the folders on DIR's way, as mkdir -p.
TEST_F(HostileInput, ExtractAndStageMakeTheFoldersOnTheirWay)
{
	ASSERT_NO_FATAL_FAILURE(make_set());
	Outcome r = archive({"--extract=a/b/c"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("a/b/c/t/small")), "small\n");
	r = archive({"--stage=s/t/u"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(exists(at("s/t/u/001/cpio-list.000.cpio")));
}

// --find prints a path with a newline whole on one line, escaped.
TEST_F(HostileInput, FindPrintsANameWithANewlineOnOneLine)
{
	make_dir(at("t"));
	write_file(at("t/new\nline"), "x\n");
	write_file(at("t/plain"), "y\n");
	ASSERT_EQ(run({"-c", "1", "t"}).status, 0);
	ASSERT_EQ(archive({}).status, 0);
	Outcome r = archive({"--find=*line*"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "cpio-list.000.cpio: t/new\\nline\n");
}

} // namespace

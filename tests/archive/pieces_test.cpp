// Archives cut into pieces: with --max-size, an archive larger than the
// medium that holds a file larger than the medium alone is written as
// ARCHIVE.part001, ARCHIVE.part002, ... of exactly --max-size bytes but the
// last; joined with cat they are the archive a run without --max-size
// writes, and the companion reads them back as one.
#include "archive/restore.h"
#include "archive/running.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct Format {
	const char *name;
	const char *option; // --format=...; "" for the default
	const char *suffix;
	const char *reader; // reads the joined archive on standard input
	const char *needs;
};
PRINTS_AS_NAME(Format)

const Format formats[] = {
    {"Newc", "", ".cpio", "cpio --quiet -idm", "cpio"},
    {"Pax", "--format=pax", ".tar", "tar --warning=no-unknown-keyword -x", "tar"},
};

// A file of `size` bytes of data, every byte written (no holes), each block
// of a pattern of its own, so that no filter compresses it.
// Bytes that no compressor shrinks: a 64-bit generator (splitmix64), its
// top bits, seeded by the path. The tests' pattern() is a 32-bit LCG, whose
// bits repeat within 16 Mi bytes, so that blocks made from different seeds
// may overlap and compress.
std::string noise(const std::string &seed, size_t size)
{
	uint64_t x = 14695981039346656037ull;
	for (char c : seed)
		x = (x ^ static_cast<unsigned char>(c)) * 1099511628211ull;
	std::string s(size, '\0');
	for (size_t i = 0; i < size; i++) {
		x += 0x9e3779b97f4a7c15ull;
		uint64_t z = x;
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		s[i] = static_cast<char>((z ^ (z >> 31)) >> 56);
	}
	return s;
}

void write_data(const std::string &path, int64_t size)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
	for (int64_t done = 0; done < size;) {
		const std::string block = noise(path + std::to_string(done), 1 << 20);
		size_t n = static_cast<size_t>(std::min<int64_t>(size - done, block.size()));
		ASSERT_EQ(write(fd, block.data(), n), static_cast<ssize_t>(n)) << path;
		done += static_cast<int64_t>(n);
	}
	ASSERT_EQ(close(fd), 0);
}

class Pieces : public ArchiveTest
{
      protected:
	// A tree of one large file and a small one, in one list.
	void make_tree(int64_t big)
	{
		make_dir(at("data"));
		write_data(at("data/big"), big);
		write_file(at("data/small"), "small\n");
		ASSERT_EQ(run({"data"}).status, 0);
	}
	std::vector<std::string> with(const char *format, std::vector<std::string> args)
	{
		if (*format)
			args.push_back(format);
		return args;
	}
	std::string piece(const std::string &archive, int n)
	{
		char suffix[16];
		snprintf(suffix, sizeof suffix, ".part%03d", n);
		return archive + suffix;
	}
	// The names of the work folder that start with `prefix`.
	std::vector<std::string> named(const std::string &prefix)
	{
		std::vector<std::string> out;
		for (const auto &name : dir_names(work))
			if (name.compare(0, prefix.size(), prefix) == 0)
				out.push_back(name);
		return out;
	}
	// What the work folder holds of an archive cut into `count` pieces.
	std::vector<std::string> piece_files(const std::string &archive, int count)
	{
		std::vector<std::string> out = {archive + ".idx"};
		for (int n = 1; n <= count; n++) {
			out.push_back(piece(archive, n));
			out.push_back(piece(archive, n) + ".sha256");
		}
		std::sort(out.begin(), out.end());
		return out;
	}
};

class BigFile : public Pieces, public testing::WithParamInterface<Format>
{
};

// A file of 300,000,000 bytes with --max-size=100M: four pieces, three of
// exactly 100,000,000 bytes, which are byte for byte the archive written
// whole, are verified, extracted, read by cpio or tar joined with cat, and
// kept by a second run.
TEST_P(BigFile, CutIntoPiecesThatJoinIntoTheArchive)
{
	const Format &f = GetParam();
	NEED(f.needs);
	make_tree(300000000);
	const std::string name = std::string("cpio-list.000") + f.suffix;
	const std::string whole = base + "/whole";

	Outcome r = archive(with(f.option, {}));
	ASSERT_EQ(r.status, 0) << r.err;
	const int64_t bytes = size_of(at(name));
	ASSERT_EQ(rename(at(name).c_str(), whole.c_str()), 0);
	const std::string line = name + ": 3 entries, " + std::to_string(bytes) +
	                         " bytes in 4 pieces of at most 100000000 bytes\n";

	Outcome plan = archive(with(f.option, {"--plan", "--max-size=100M"}));
	EXPECT_EQ(plan.status, 0) << plan.err;
	EXPECT_EQ(plan.out, line + "1 archive to write, " + std::to_string(bytes) + " bytes\n");

	r = archive(with(f.option, {"--max-size=100M"}));
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, line);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(named(name), piece_files(name, 4));
	std::string manifest;
	for (int n = 1; n <= 4; n++) {
		std::string p = piece(name, n);
		EXPECT_EQ(size_of(at(p)), n < 4 ? 100000000 : bytes - 300000000) << p;
		std::string sum = read_file(at(p + ".sha256"));
		EXPECT_EQ(sum.substr(64), "  " + p + "\n");
		manifest += sum;
	}
	EXPECT_EQ(read_file(at("cpio-list.sha256")), manifest);
	Outcome sums = shell(work, "sha256sum -c --strict --quiet cpio-list.sha256 && "
	                           "for s in " +
	                               sh_word(name) +
	                               ".part???.sha256; do sha256sum -c --strict --quiet "
	                               "\"$s\" || exit 1; done");
	EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	Outcome joined = shell(work, "cat " + sh_word(name) + ".part??? | cmp - " + sh_word(whole));
	EXPECT_EQ(joined.status, 0) << joined.out << joined.err;
	ASSERT_EQ(unlink(whole.c_str()), 0);

	Outcome v = archive({"--verify"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.out, name + ": OK, 3 entries in 4 pieces\n");

	const std::string restore = base + "/restore";
	Outcome x = archive({"--extract=" + restore});
	EXPECT_EQ(x.status, 0) << x.err;
	EXPECT_EQ(x.out, name + ": 3 entries extracted from 4 pieces\n");
	Outcome same = shell(work, "cmp data/big " + sh_word(restore + "/data/big") +
	                               " && cmp data/small " + sh_word(restore + "/data/small"));
	EXPECT_EQ(same.status, 0) << same.out << same.err;
	ASSERT_EQ(shell("/", "rm -rf " + sh_word(restore)).status, 0);

	// By hand: the pieces in the order of the glob, into the reader.
	make_dir(restore);
	Outcome by_hand = shell(restore, "cat " + sh_word(at(name)) + ".part??? | " + f.reader);
	EXPECT_EQ(by_hand.status, 0) << by_hand.err;
	same = shell(work, "cmp data/big " + sh_word(restore + "/data/big"));
	EXPECT_EQ(same.status, 0) << same.out << same.err;
	ASSERT_EQ(shell("/", "rm -rf " + sh_word(restore)).status, 0);

	Outcome again = archive(with(f.option, {"--max-size=100M"}));
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_EQ(again.out, name + ": kept from an earlier run, " + std::to_string(bytes) +
	                         " bytes in 4 pieces\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, BigFile, testing::ValuesIn(formats),
                         [](const auto &info) { return info.param.name; });

// The same at a small scale, for what the pieces record: each piece's line
// in the index, and the count in the set's record, gathered again by
// --gather from the checksum files.
TEST_P(BigFile, IndexAndRecordNameThePieces)
{
	const Format &f = GetParam();
	make_tree(2500000);
	const std::string name = std::string("cpio-list.000") + f.suffix;
	Outcome r = archive(with(f.option, {"--max-size=1M"}));
	ASSERT_EQ(r.status, 0) << r.err;
	const int64_t last = size_of(at(piece(name, 3)));
	std::string pieces;
	for (const auto &l : split_lines(read_file(at(name + ".idx"))))
		if (l.compare(0, 2, "p ") == 0)
			pieces += l + "\n";
	EXPECT_EQ(pieces,
	          "p 1 0 1000000\np 2 1000000 1000000\np 3 2000000 " + std::to_string(last) + "\n");
	const std::string manifest = read_file(at("cpio-list.sha256"));
	EXPECT_EQ(split_lines(manifest).size(), 3u);
	const std::string record = read_file(at("cpio-list.set"));
	EXPECT_NE(record.find(" 3 "), std::string::npos) << record;
	ASSERT_EQ(unlink(at("cpio-list.sha256").c_str()), 0);
	ASSERT_EQ(unlink(at("cpio-list.set").c_str()), 0);
	Outcome g = archive(with(f.option, {"--gather"}));
	EXPECT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(read_file(at("cpio-list.sha256")), manifest);
	EXPECT_EQ(read_file(at("cpio-list.set")), record);
	Outcome v = archive({"--verify", "--no-manifest"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.out, name + ": OK, 3 entries in 3 pieces\n");
}

// A piece missing or damaged fails --verify and --extract, naming it; the
// extraction writes nothing.
struct Fault {
	const char *name;
	void (*apply)(const std::string &archive);
	bool no_manifest;
	const char *said; // after "lotsplit-archive: ARCHIVE"
};
PRINTS_AS_NAME(Fault)

const Fault faults[] = {
    {"SecondPieceMissing",
     [](const std::string &a) { ASSERT_EQ(unlink((a + ".part002").c_str()), 0); }, false,
     ".part002: No such file or directory\n"},
    {"ThirdPieceDamaged", [](const std::string &a) { flip_byte(a + ".part003", 12345); }, false,
     ".part003: SHA-256 "},
    {"LastPieceMissingWithoutManifest",
     [](const std::string &a) { ASSERT_EQ(unlink((a + ".part004").c_str()), 0); }, true,
     ": 3 pieces are there, but the set's record cpio-list.set gives it 4 pieces\n"},
    {"FirstPieceMissingWithoutManifest",
     [](const std::string &a) { ASSERT_EQ(unlink((a + ".part001").c_str()), 0); }, true,
     ".part001: No such file or directory\n"},
};

class PieceFault : public Pieces, public testing::WithParamInterface<Fault>
{
};

TEST_P(PieceFault, VerifyAndExtractNameIt)
{
	const Fault &c = GetParam();
	make_tree(3500000);
	ASSERT_EQ(archive({"--max-size=1M"}).status, 0);
	const std::string name = "cpio-list.000.cpio";
	c.apply(at(name));
	std::vector<std::string> args;
	if (c.no_manifest)
		args.push_back("--no-manifest");
	const std::string said = "lotsplit-archive: " + name + c.said;

	std::vector<std::string> verify = args;
	verify.push_back("--verify");
	Outcome v = archive(verify);
	EXPECT_EQ(v.status, 1);
	EXPECT_EQ(v.out, "");
	EXPECT_NE(v.err.find(said), std::string::npos) << v.err;

	std::vector<std::string> extract = args;
	extract.push_back("--extract=" + base + "/restore");
	Outcome x = archive(extract);
	EXPECT_EQ(x.status, 1);
	EXPECT_NE(x.err.find(said), std::string::npos) << x.err;
	EXPECT_NE(x.err.find("lotsplit-archive: nothing extracted\n"), std::string::npos) << x.err;
	EXPECT_FALSE(exists(base + "/restore"));
}

INSTANTIATE_TEST_SUITE_P(Faults, PieceFault, testing::ValuesIn(faults),
                         [](const auto &info) { return info.param.name; });

// A second run keeps a complete set of pieces and writes an incomplete or
// damaged one again, whole or in pieces as this run asks; nothing of the
// other form stays.
struct Rerun {
	const char *name;
	void (*change)(const std::string &archive);
	const char *max_size; // of the second run; "" for none
	bool kept;
	int pieces; // after it; 0 for the archive whole
};
PRINTS_AS_NAME(Rerun)

void no_change(const std::string &) {}

const Rerun reruns[] = {
    {"Unchanged", no_change, "--max-size=1M", true, 4},
    {"ChecksumFileOfAPieceMissing",
     [](const std::string &a) { ASSERT_EQ(unlink((a + ".part003.sha256").c_str()), 0); },
     "--max-size=1M", false, 4},
    {"PieceMissing", [](const std::string &a) { ASSERT_EQ(unlink((a + ".part002").c_str()), 0); },
     "--max-size=1M", false, 4},
    {"LastPieceMissing",
     [](const std::string &a) { ASSERT_EQ(unlink((a + ".part004").c_str()), 0); }, "--max-size=1M",
     false, 4},
    {"PieceDamaged", [](const std::string &a) { flip_byte(a + ".part001", 7); }, "--max-size=1M",
     false, 4},
    {"OtherMaxSize", no_change, "--max-size=2M", false, 2},
    {"WithoutMaxSize", no_change, "", false, 0},
};

class RerunPieces : public Pieces, public testing::WithParamInterface<Rerun>
{
};

// An archive of exactly --max-size bytes fits: it is written whole, and a
// rerun with the same --max-size keeps it.
TEST_F(Pieces, AnArchiveOfExactlyMaxSizeIsWholeAndKept)
{
	make_tree(3500000);
	const std::string name = "cpio-list.000.cpio";
	ASSERT_EQ(archive({}).status, 0);
	struct stat st;
	ASSERT_EQ(stat(at(name).c_str(), &st), 0);
	const std::string exact = "--max-size=" + std::to_string(st.st_size);
	ASSERT_EQ(archive({exact}).status, 0) << "written again at exactly its size";
	EXPECT_EQ(named(name), (std::vector<std::string>{name, name + ".idx", name + ".sha256"}));
	Outcome again = archive({exact});
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_NE(again.out.find(name + ": kept from an earlier run, " +
	                         std::to_string(st.st_size) + " bytes\n"),
	          std::string::npos)
	    << again.out;
}

TEST_P(RerunPieces, KeepsACompleteSetOnly)
{
	NEED("sha256sum");
	const Rerun &c = GetParam();
	make_tree(3500000);
	ASSERT_EQ(archive({"--max-size=1M"}).status, 0);
	const std::string name = "cpio-list.000.cpio";
	c.change(at(name));
	Outcome r = archive(*c.max_size ? std::vector<std::string>{c.max_size}
	                                : std::vector<std::string>{});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.find(": kept from an earlier run, ") != std::string::npos, c.kept) << r.out;
	if (c.pieces)
		EXPECT_EQ(named(name), piece_files(name, c.pieces));
	else
		EXPECT_EQ(named(name),
		          (std::vector<std::string>{name, name + ".idx", name + ".sha256"}));
	Outcome sums = shell(work, "sha256sum -c --strict cpio-list.sha256");
	EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	EXPECT_EQ(split_lines(sums.out).size(), static_cast<size_t>(c.pieces ? c.pieces : 1));
	Outcome v = archive({"--verify"});
	EXPECT_EQ(v.status, 0) << v.err;
}

INSTANTIATE_TEST_SUITE_P(Resume, RerunPieces, testing::ValuesIn(reruns),
                         [](const auto &info) { return info.param.name; });

// Killed while it cuts, the run leaves the pieces it committed, none with a
// checksum file, so the next run writes them all again.
TEST_F(Pieces, KilledMidwayThenWrittenAgain)
{
	NEED("sha256sum");
	make_tree(40000000);
	const std::string name = "cpio-list.000.cpio";
	// Stopped once its third piece is committed.
	Running r =
	    spawn_archive(work, base, {"--max-size=1M"}, stop_at("piece " + piece(name, 3)));
	ASSERT_TRUE(wait_stopped(r)) << read_file(r.err);
	resume(r, SIGKILL);
	EXPECT_EQ(finish(r).status, 128 + SIGKILL);
	// The three committed, none with its checksum file.
	EXPECT_EQ(named(name),
	          (std::vector<std::string>{piece(name, 1), piece(name, 2), piece(name, 3)}));

	Outcome again = archive({"--max-size=1M"});
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_EQ(again.out.find("kept"), std::string::npos) << again.out;
	EXPECT_EQ(named(name), piece_files(name, 41));
	Outcome sums = shell(work, "sha256sum -c --strict --quiet cpio-list.sha256");
	EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
}

// An archive whole before, too large for the medium now: cut into pieces,
// and the archive whole is gone.
TEST_F(Pieces, AnArchiveWholeOfAnEarlierRunGivesWayToPieces)
{
	make_tree(2500000);
	ASSERT_EQ(archive({}).status, 0);
	const std::string name = "cpio-list.000.cpio";
	Outcome r = archive({"--max-size=1M"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(named(name), piece_files(name, 3));
}

// The plan shows the pieces; compressed, it cannot know them, and says that
// they are decided while writing. A list whose files each fit the medium,
// but not together, is still refused, and nothing is written.
TEST_F(Pieces, PlanShowsThePiecesAndStillRefusesWhatFitsNoMedium)
{
	make_dir(at("data"));
	write_data(at("data/big"), 2500000);
	write_data(at("data/one"), 600000);
	write_data(at("data/two"), 600000);
	write_file(at("set.000"), "data\ndata/big\n");
	write_file(at("set.001"), "data/one\n");
	write_file(at("set.002"), "data/one\ndata/two\n");
	write_file(at("set"), "set.000\nset.001\n");
	Outcome whole = archive({"--plan", "set"});
	ASSERT_EQ(whole.status, 0) << whole.err;
	std::vector<std::string> lines = split_lines(whole.out);
	ASSERT_EQ(lines.size(), 3u) << whole.out;

	Outcome plan = archive({"--plan", "--max-size=1M", "set"});
	EXPECT_EQ(plan.status, 0) << plan.err;
	EXPECT_EQ(plan.out, lines[0] + " in 3 pieces of at most 1000000 bytes\n" + lines[1] + "\n" +
	                        lines[2] + "\n");

	Outcome zstd = archive({"--plan", "--max-size=1M", "--compress=zstd", "set"});
	EXPECT_EQ(zstd.status, 0) << zstd.err;
	EXPECT_EQ(split_lines(zstd.out)[0],
	          "set.000.cpio.zst: 2 entries, " + lines[0].substr(lines[0].find(", ") + 2) +
	              " before compression; in pieces of 1000000 bytes if larger once "
	              "compressed, decided while writing");

	write_file(at("set"), "set.000\nset.002\n");
	std::vector<std::string> before = dir_names(work);
	Outcome refused = archive({"--max-size=1M", "set"});
	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(refused.out, "");
	EXPECT_NE(refused.err.find("lotsplit-archive: set.002: its archive would be "),
	          std::string::npos)
	    << refused.err;
	EXPECT_NE(refused.err.find("lotsplit-archive: nothing archived\n"), std::string::npos)
	    << refused.err;
	EXPECT_EQ(dir_names(work), before);
}

// Compressed, the pieces are cut from the compressed stream: data that does
// not compress makes pieces that zstd reads joined; data that does makes one
// archive whole, under its own name.
TEST_F(Pieces, CompressedCutAsWrittenOrWholeWhereItFits)
{
	NEED("zstd");
	NEED("cpio");
	make_tree(2500000);
	write_file(at("data/repeats"), repeat('r', 3000000));
	write_file(at("other"), "data/repeats\n");
	write_file(at("cpio-list"), "cpio-list.000\nother\n");
	Outcome r = archive({"--max-size=1M", "--compress=zstd"});
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string name = "cpio-list.000.cpio.zst";
	EXPECT_EQ(named(name), piece_files(name, 3));
	EXPECT_EQ(size_of(at(piece(name, 2))), 1000000);
	EXPECT_EQ(named("other.cpio.zst"),
	          (std::vector<std::string>{"other.cpio.zst", "other.cpio.zst.idx",
	                                    "other.cpio.zst.sha256"}));
	const std::string restore = base + "/restore";
	make_dir(restore);
	Outcome by_hand =
	    shell(restore, "cat " + sh_word(at(name)) + ".part??? | zstd -dcq | cpio --quiet -idm");
	EXPECT_EQ(by_hand.status, 0) << by_hand.err;
	Outcome same = shell(work, "cmp data/big " + sh_word(restore + "/data/big"));
	EXPECT_EQ(same.status, 0) << same.out << same.err;
	Outcome v = archive({"--verify"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.out, name + ": OK, 3 entries in 3 pieces\nother.cpio.zst: OK, 1 entry\n");
}

} // namespace

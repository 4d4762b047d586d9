// The one reader of an archive's bytes: archive_source (an archive's file,
// or its pieces joined) and archive_stream (its cpio bytes, plain, by its
// zstd frames, or through libarchive's filters), on archives the tool
// writes; and what --extract --select reads of an archive cut into pieces.
#include "archive/cpio_check.h"
#include "archive/restore.h"
#include "archive/running.h"
#include "archive_stream.h"
#include "checksum.h"
#include "set_index.h"

#include <cerrno>
#include <cstring>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const int64_t frame = int64_t(4) << 20; // the writer's frames
const int64_t cut = 3000000;            // --max-size=3M

// How a row opens its archive.
struct Way {
	const char *name;
	const char *options; // of the writer
	const char *suffix;
	stream_access access;
};
PRINTS_AS_NAME(Way)

const Way ways[] = {
    {"Plain", "", ".cpio", STREAM_PLAIN},
    {"PlainInPieces", "--max-size=3M", ".cpio", STREAM_PLAIN},
    {"Frames", "--compress=zstd", ".cpio.zst", STREAM_FRAMES},
    {"FramesInPieces", "--compress=zstd --max-size=3M", ".cpio.zst", STREAM_FRAMES},
    {"ZstdFromItsStart", "--compress=zstd --max-size=3M", ".cpio.zst", STREAM_SEQUENTIAL},
    {"Xz", "--compress=xz", ".cpio.xz", STREAM_SEQUENTIAL},
};

bool there(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// The files of an archive as they stand: itself, or its pieces.
std::vector<stream_file> files_of(const std::string &archive)
{
	if (there(archive))
		return {{archive, ""}};
	std::vector<stream_file> files;
	for (unsigned n = 1;; n++) {
		char suffix[16];
		snprintf(suffix, sizeof suffix, ".part%03u", n);
		if (!there(archive + suffix))
			return files;
		files.push_back({archive + suffix, ""});
	}
}

// Every entry of a whole reader: its name, size and data's SHA-256, a line
// each.
std::string entries_of(archive_reader &a)
{
	std::string out;
	struct archive_entry *e;
	std::vector<char> buf(1 << 16);
	while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
		sha256 sha;
		EXPECT_TRUE(sha256_begin(sha));
		la_ssize_t n;
		while ((n = archive_read_data(a.get(), buf.data(), buf.size())) > 0)
			sha256_add(sha, buf.data(), size_t(n));
		EXPECT_EQ(n, 0) << archive_error_string(a.get());
		out += std::string(archive_entry_pathname(e)) + " " +
		       std::to_string(archive_entry_size(e)) + " " + sha256_end(sha) + "\n";
	}
	return out;
}

class Reader : public ArchiveTest
{
      protected:
	// A tree of one file of incompressible bytes that spans three frames
	// and four pieces, and small files, in one list.
	void make_tree()
	{
		make_dir(at("data"));
		write_file(at("data/big"), pattern("big", size_t(10) << 20));
		write_file(at("data/small"), "small\n");
		write_file(at("data/mid"), pattern("mid", 100000));
		std::string words;
		for (int i = 0; i < 20000; i++)
			words += "word " + std::to_string(i) + "\n";
		write_file(at("data/words"), words);
		ASSERT_EQ(run({"data"}).status, 0);
	}
	// The set written with these options in a folder of its own.
	std::string written(const std::string &name, const std::string &options)
	{
		std::string dir = base + "/" + name;
		Outcome c = shell(work, "mkdir -p " + sh_word(dir) + " && cp -a data cpio-list* " +
		                            sh_word(dir) + "/");
		EXPECT_EQ(c.status, 0) << c.err;
		Outcome w = shell(dir, sh_word(ARCHIVE_BIN) + " " + options);
		EXPECT_EQ(w.status, 0) << w.err;
		return dir;
	}
};

class Ways : public Reader, public testing::WithParamInterface<Way>
{
};

// Read every way, an archive gives the same cpio bytes at every offset and
// length tried (across pieces and frames, and at the end), and the same
// entries, whole on one thread or four, and from an entry's header on.
TEST_P(Ways, SameBytesAndEntries)
{
	const Way &w = GetParam();
	ASSERT_NO_FATAL_FAILURE(make_tree());
	const std::string plain = written("plain", "") + "/cpio-list.000.cpio";
	const std::string archive = written(w.name, w.options) + "/cpio-list.000" + w.suffix;
	const std::vector<stream_file> files = files_of(archive);
	ASSERT_FALSE(files.empty()) << archive;
	EXPECT_EQ(files.size() > 1, strstr(w.options, "max-size") != nullptr) << files.size();
	// Its cpio bytes, as cat and the filter's own program give them.
	std::string joined;
	for (const stream_file &f : files)
		joined += " " + sh_word(f.name);
	const char *program = strstr(w.suffix, ".zst")  ? "zstd"
	                      : strstr(w.suffix, ".xz") ? "xz"
	                                                : "";
	if (*program)
		NEED(program);
	Outcome c =
	    shell(base, "cat" + joined + (*program ? std::string(" | ") + program + " -dc" : "") +
	                    " > cpio-bytes");
	ASSERT_EQ(c.status, 0) << c.err;
	const std::string bytes = read_file(base + "/cpio-bytes");

	archive_source src;
	fault_list opened;
	ASSERT_TRUE(source_open(src, archive, files, opened));
	archive_stream st;
	fault err;
	fault frames_why;
	if (w.access == STREAM_PLAIN)
		stream_plain(st, src);
	else if (w.access == STREAM_FRAMES)
		ASSERT_TRUE(stream_frames(st, src, {}, frames_why)) << frames_why;
	else
		stream_sequential(st, src);
	if (w.access == STREAM_FRAMES) {
		EXPECT_EQ(st.table.size(), 3u);
		EXPECT_EQ(st.table, archive_frame_table(archive));
	}
	EXPECT_EQ(stream_random(st), w.access != STREAM_SEQUENTIAL);

	const int64_t size = int64_t(bytes.size());
	if (stream_random(st)) {
		EXPECT_EQ(st.size, size);
		for (int64_t offset :
		     {int64_t(0), int64_t(1), cut - 1, cut, cut + 1, frame - 1, frame, 2 * cut,
		      2 * frame + 1, 3 * cut - 2, size - 1, size, size + 7})
			for (size_t len : {size_t(1), size_t(2), size_t(100), size_t(70000),
			                   size_t(frame + 3)}) {
				std::string got(len, '\0');
				ssize_t n = read_at(st, offset, &got[0], len, err);
				ASSERT_GE(n, 0) << err;
				got.resize(size_t(n));
				EXPECT_TRUE(
				    got == (offset < size ? bytes.substr(size_t(offset), len) : ""))
				    << offset << " " << len;
			}
		// From an entry's header, as the index gives it, to the next.
		set_index x;
		fault why;
		ASSERT_TRUE(read_index(index_name(archive), x, why)) << why;
		for (size_t i = 0; i < x.entries.size(); i++) {
			int64_t end = i + 1 < x.entries.size() ? x.entries[i + 1].header : st.size;
			range_feed f;
			archive_reader a = range_reader(f, st, x.entries[i].header, end, why);
			ASSERT_TRUE(a) << why;
			struct archive_entry *e;
			ASSERT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_OK) << i;
			EXPECT_EQ(archive_entry_pathname(e), x.entries[i].name);
		}
	} else {
		char none = 0;
		EXPECT_EQ(read_at(st, 0, &none, 0, err), -1);
		EXPECT_EQ(fault_words(err), "it can be read only from its start");
	}

	archive_source plain_src;
	ASSERT_TRUE(source_open(plain_src, plain, {{plain, ""}}, opened));
	archive_stream plain_st;
	stream_plain(plain_st, plain_src);
	whole_feed pf;
	archive_reader pa = whole_reader(pf, plain_st, false, 1, err);
	ASSERT_TRUE(pa) << err;
	const std::string want = entries_of(pa);
	EXPECT_NE(want.find("data/big 10485760 "), std::string::npos) << want;
	for (unsigned threads : {1u, 4u}) {
		SCOPED_TRACE(threads);
		whole_feed f;
		archive_reader a = whole_reader(f, st, true, threads, err);
		ASSERT_TRUE(a) << err;
		EXPECT_EQ(entries_of(a), want);
		a.reset();
		fault_list finished;
		EXPECT_TRUE(whole_finish(f, finished));
		EXPECT_TRUE(finished.empty());
		EXPECT_EQ(f.packed, src.size);
		// Each file hashed as it went by.
		ASSERT_EQ(f.cursor.found.size(), files.size());
		for (size_t k = 0; k < files.size(); k++) {
			std::string hex;
			ASSERT_TRUE(sha256_file(files[k].name, hex));
			EXPECT_EQ(f.cursor.found[k], hex) << files[k].name;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Archives, Ways, testing::ValuesIn(ways),
                         [](const auto &info) { return info.param.name; });

// A piece missing or not of its size is a fault that names it, opened by the
// index's sizes or by the first piece's; through --verify too.
TEST_F(Reader, APieceMissingOrShortIsNamed)
{
	ASSERT_NO_FATAL_FAILURE(make_tree());
	const std::string dir = written("cut", "--max-size=3M");
	const std::string archive = dir + "/cpio-list.000.cpio";
	std::vector<stream_file> files = files_of(archive);
	ASSERT_EQ(files.size(), 4u);
	set_index x;
	fault why;
	ASSERT_TRUE(read_index(index_name(archive), x, why)) << why;
	std::vector<int64_t> sizes;
	for (const index_piece &p : x.pieces)
		sizes.push_back(p.size);
	ASSERT_EQ(sizes.size(), 4u);
	archive_source src;
	fault_list faults;
	ASSERT_TRUE(source_open(src, archive, files, faults, sizes));
	EXPECT_EQ(src.size, sizes[0] * 3 + sizes[3]);

	const std::string second = files[1].name;
	ASSERT_EQ(truncate(second.c_str(), 1000), 0) << strerror(errno);
	for (bool by_index : {true, false}) {
		faults.clear();
		EXPECT_FALSE(source_open(src, archive, files, faults,
		                         by_index ? sizes : std::vector<int64_t>{}));
		ASSERT_EQ(faults.size(), 1u);
		EXPECT_EQ(fault_words(faults[0]),
		          second + (by_index ? ": cut short: 1000 bytes, where the archive's index "
		                               "gives this piece 3000000"
		                             : ": cut short: 1000 bytes of the 3000000 each piece "
		                               "but the last holds"));
	}
	Outcome v = shell(dir, sh_word(ARCHIVE_BIN) + " --verify");
	EXPECT_EQ(v.status, 1);
	EXPECT_NE(v.err.find("cpio-list.000.cpio.part002: cut short: 1000 bytes of the 3000000"),
	          std::string::npos)
	    << v.err;

	ASSERT_EQ(unlink(files[2].name.c_str()), 0);
	faults.clear();
	EXPECT_FALSE(source_open(src, archive, files, faults));
	ASSERT_FALSE(faults.empty());
	EXPECT_EQ(fault_words(faults[0]), files[2].name + ": " + strerror(ENOENT));
}

// The bytes a run reads of the archive's pieces (read and pread64 on their
// descriptors, summed from strace): one small file selected from a plain
// archive cut into 8 pieces takes under 1% of it, for its index gives where
// the file stands. Reads of other files (the index, the lists, a sanitizer's
// own) are not the archive's.
TEST_F(Reader, SelectReadsLittleOfAnArchiveInPieces)
{
	NEED("strace");
	make_dir(at("data"));
	write_file(at("data/big"), pattern("big", 22000000));
	write_file(at("data/small"), "small\n");
	ASSERT_EQ(run({"data"}).status, 0);
	Outcome w = archive({"--max-size=3M"});
	ASSERT_EQ(w.status, 0) << w.err;
	std::vector<stream_file> files = files_of(at("cpio-list.000.cpio"));
	ASSERT_EQ(files.size(), 8u);
	int64_t stored = 0;
	for (const stream_file &f : files)
		stored += int64_t(read_file(f.name).size());
	// LeakSanitizer cannot run under ptrace.
	Outcome r =
	    shell(work, "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -e trace=read,pread64 -o " +
	                    sh_word(base + "/trace") + " " + sh_word(ARCHIVE_BIN) +
	                    " --extract=out --select=data/small");
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("out/data/small")), "small\n");
	int64_t read = 0;
	const std::regex done("\\.cpio\\.part[0-9]+>.*= ([0-9]+)$");
	for (const std::string &line : split_lines(read_file(base + "/trace"))) {
		std::smatch m;
		if (std::regex_search(line, m, done))
			read += std::stoll(m[1]);
	}
	EXPECT_GT(read, 0);
	EXPECT_LT(read, stored / 100) << read << " of " << stored;
}

} // namespace

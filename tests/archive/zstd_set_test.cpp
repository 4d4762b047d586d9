// zstd archives as the writer makes them: independent frames of 4 MiB, read
// as one stream by the tool itself, zstd, cpio, GNU tar and bsdtar; every
// frame in the index, as a scan of the file finds them, so that an entry's
// bytes come back from the frames that hold them alone; cut into pieces;
// the same bytes on any number of threads; a full disk.
#include "archive/cpio_check.h"
#include "archive/restore.h"
#include "archive/running.h"
#include "archive_stream.h"
#include "checksum.h"
#include "fd.h"
#include "set_index.h"
#include "zstd_frames.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>

namespace
{

constexpr size_t frame = size_t(4) << 20; // the writer's frames

struct Format {
	const char *name;
	std::vector<std::string> options;
	const char *suffix;
};
PRINTS_AS_NAME(Format)

const Format formats[] = {
    {"Newc", {}, ".cpio.zst"},
    {"Pax", {"--format=pax"}, ".tar.zst"},
};

class ZstdSet : public ArchiveTest
{
      protected:
	// A file of 9 MiB, which frames of 4 MiB cut twice, between small
	// files, one that compresses well, an empty one and a link.
	void make_data()
	{
		make_dir(at("data"));
		make_dir(at("data/sub"));
		write_file(at("data/a small"), "small\n");
		write_file(at("data/big"), pattern("big", 9 << 20));
		std::string words;
		while (words.size() < 300000)
			words += "usr/share/doc/lotsplit/README\n";
		write_file(at("data/sub/words"), words);
		write_file(at("data/sub/empty"), "");
		ASSERT_EQ(symlink("../a small", at("data/sub/link").c_str()), 0) << strerror(errno);
	}

	// The index of an archive, read and checked as the tool reads it.
	set_index index_of(const std::string &archive)
	{
		set_index x;
		fault why;
		EXPECT_TRUE(read_index(at(archive + ".idx"), x, why)) << archive << ": " << why;
		return x;
	}

	// Removes what the writer made, the lists kept, so that the next run
	// writes every archive anew.
	void remove_archives()
	{
		ASSERT_EQ(
		    shell(work, "rm -f cpio-list.*.zst* cpio-list.set cpio-list.sha256").status, 0);
	}
};

const index_entry *entry_named(const set_index &x, const std::string &name)
{
	for (const index_entry &e : x.entries)
		if (e.name == name)
			return &e;
	ADD_FAILURE() << "no entry " << name << " in the index";
	return nullptr;
}

// The data of an entry from the frames that hold it, as the index finds
// them: the frame of its first byte and its offset there, and on.
std::string entry_data(frame_pread read, void *ctx, const set_index &x, const index_entry &e)
{
	std::string buf(size_t(e.stored), '\0');
	frame_cache cache(0);
	fault err;
	ssize_t n = frames_read(read, ctx, index_frame_table(x), uint64_t(e.data), &buf[0],
	                        buf.size(), cache, err);
	EXPECT_EQ(n, ssize_t(buf.size())) << e.name << ": " << err;
	buf.resize(n > 0 ? size_t(n) : 0);
	return buf;
}

class ZstdFormats : public ZstdSet, public testing::WithParamInterface<Format>
{
};

// One archive on four threads: the tool verifies and extracts it, zstd
// and cpio (newc) or GNU tar (pax) restore it, bsdtar too, and its index
// holds the frames a scan of the file finds, the large file's data in three
// of them.
TEST_P(ZstdFormats, ReadByEveryReaderAndFoundByItsFrames)
{
	const Format &f = GetParam();
	NEED("zstd");
	make_data();
	ASSERT_EQ(run({"data"}).status, 0);
	std::vector<std::string> args = {"-j", "4", "--compress=zstd"};
	args.insert(args.end(), f.options.begin(), f.options.end());
	Outcome w = archive(args);
	ASSERT_EQ(w.status, 0) << w.err;
	const std::string name = std::string("cpio-list.000") + f.suffix;
	EXPECT_EQ(w.out.substr(0, name.size() + 12), name + ": 7 entries,") << w.out;

	set_index x = index_of(name);
	EXPECT_EQ(x.filter, "zstd");
	unique_fd fd(open(at(name).c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_TRUE(fd) << strerror(errno);
	std::vector<frame_info> scanned;
	fault err;
	ASSERT_TRUE(frames_scan(fd.get(), scanned, err)) << err;
	EXPECT_EQ(index_frame_table(x), scanned);
	ASSERT_EQ(scanned.size(), 3u);
	EXPECT_EQ(scanned[0].size, frame);
	EXPECT_EQ(scanned[1].size, frame);
	const index_entry *big = entry_named(x, "data/big");
	ASSERT_NE(big, nullptr);
	EXPECT_LT(uint64_t(big->data), frame);
	EXPECT_GT(uint64_t(big->data + big->stored), 2 * frame);
	int raw = fd.get();
	EXPECT_TRUE(entry_data(frames_fd_pread, &raw, x, *big) == read_file(at("data/big")));
	const index_entry *words = entry_named(x, "data/sub/words");
	ASSERT_NE(words, nullptr);
	EXPECT_TRUE(entry_data(frames_fd_pread, &raw, x, *words) ==
	            read_file(at("data/sub/words")));

	Outcome v = archive({"--verify"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.out, name + ": OK, 7 entries\n");
	const auto tree = describe_tree(at("data"));
	Outcome e = archive({"--extract=" + base + "/by the tool"});
	EXPECT_EQ(e.status, 0) << e.err;
	EXPECT_EQ(describe_tree(base + "/by the tool/data"), tree);

	struct reader {
		const char *need, *folder, *command;
		const char *only; // the format it reads alone
	};
	const reader readers[] = {
	    {"cpio", "by cpio", "zstd -dcq < ARCHIVE | cpio --quiet -idm", "Newc"},
	    {"tar", "by tar --zstd", "tar --warning=no-unknown-keyword --zstd -xpf ARCHIVE", "Pax"},
	    {"tar", "by tar -I zstd", "tar --warning=no-unknown-keyword -I zstd -xpf ARCHIVE",
	     "Pax"},
	    {"bsdtar", "by bsdtar", "bsdtar -xpf ARCHIVE", nullptr},
	};
	for (const reader &r : readers) {
		if (r.only && strcmp(r.only, f.name) != 0)
			continue;
		SCOPED_TRACE(r.command);
		NEED(r.need);
		std::string dir = base + "/" + r.folder;
		make_dir(dir);
		std::string command = r.command;
		command.replace(command.find("ARCHIVE"), 7, sh_word(at(name)));
		Outcome by = shell(dir, command);
		EXPECT_EQ(by.status, 0) << by.err;
		EXPECT_EQ(by.err, "");
		EXPECT_EQ(describe_tree(dir + "/data"), tree);
	}
}

INSTANTIATE_TEST_SUITE_P(Zstd, ZstdFormats, testing::ValuesIn(formats),
                         [](const auto &info) { return info.param.name; });

// The same archives and indexes as frames compressed on the writing thread
// alone: at -j 1, where one list's frames take the cores (and six threads,
// whatever the cores), on a few and on eight jobs, an archive alone or
// beside another.
TEST_F(ZstdSet, SameBytesOnAnyNumberOfThreads)
{
	make_data();
	write_file(at("data/sub/more"), pattern("more", 5 << 20));
	struct threads {
		const char *jobs;
		const char *frame_threads; // forced, or null
	};
	const threads runs[] = {
	    {"1", "1"}, {"1", nullptr}, {"1", "6"}, {"3", nullptr}, {"8", nullptr}};
	for (const char *chunk : {"100", "6"}) {
		SCOPED_TRACE(std::string("-c ") + chunk);
		ASSERT_EQ(run({"-c", chunk, "data"}).status, 0);
		std::vector<std::string> lists = split_lines(read_file(at("cpio-list")));
		std::map<std::string, std::string> first;
		for (const threads &t : runs) {
			const char *jobs = t.jobs;
			SCOPED_TRACE(std::string("-j ") + jobs + ", frame threads " +
			             (t.frame_threads ? t.frame_threads : "as run"));
			remove_archives();
			std::vector<std::string> env;
			if (t.frame_threads)
				env.push_back(std::string("LOTSPLIT_TEST_FRAME_THREADS=") +
				              t.frame_threads);
			Outcome w = archive({"-j", jobs, "--compress=zstd"}, env);
			ASSERT_EQ(w.status, 0) << w.err;
			for (const std::string &list : lists) {
				for (const std::string &file :
				     {list + ".cpio.zst", list + ".cpio.zst.idx"}) {
					std::string bytes = read_file(at(file));
					auto was = first.emplace(file, bytes);
					EXPECT_TRUE(was.first->second == bytes) << file;
				}
			}
		}
	}
}

// A list of nothing: the archive holds only its trailer, in one frame, and
// reads as an archive of no entries.
TEST_F(ZstdSet, EmptyListIsOneFrame)
{
	NEED("zstd");
	NEED("cpio");
	write_file(at("set.000"), "");
	write_file(at("set"), "set.000\n");
	Outcome w = archive({"--compress=zstd", "set"});
	ASSERT_EQ(w.status, 0) << w.err;
	EXPECT_EQ(w.out, "set.000.cpio.zst: 0 entries, 48 bytes\n");
	set_index x = index_of("set.000.cpio.zst");
	ASSERT_EQ(x.frames.size(), 1u);
	EXPECT_EQ(x.frames[0].offset, 0);
	EXPECT_EQ(x.frames[0].size, 124); // newc's trailer
	EXPECT_EQ(x.frames[0].packed_offset, 0);
	EXPECT_EQ(x.frames[0].packed_size, 48);
	Outcome listed = shell(work, "zstd -dcq set.000.cpio.zst | cpio --quiet -it");
	EXPECT_EQ(listed.status, 0) << listed.err;
	EXPECT_EQ(listed.out, "");
	Outcome v = archive({"--verify", "set"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.out, "set.000.cpio.zst: OK, 0 entries\n");
}

// Cut into pieces, the frames' offsets in the file are in the whole
// stream: a scan of the pieces read as one finds the index's frames, the
// pieces hold what the frames do, and an entry comes back from the pieces
// that hold its frames; cat, zstd and cpio restore the tree, and the tool
// verifies and extracts it.
TEST_F(ZstdSet, PiecesHoldTheFramesOfTheWholeStream)
{
	NEED("zstd");
	NEED("cpio");
	make_data();
	ASSERT_EQ(run({"data"}).status, 0);
	Outcome w = archive({"-j", "2", "--compress=zstd", "--max-size=3M"});
	ASSERT_EQ(w.status, 0) << w.err;
	const std::string name = "cpio-list.000.cpio.zst";
	EXPECT_NE(w.out.find(" in 4 pieces of at most 3000000 bytes\n"), std::string::npos)
	    << w.out;
	set_index x = index_of(name);
	ASSERT_EQ(x.pieces.size(), 4u);
	EXPECT_FALSE(exists(at(name)));

	std::vector<stream_file> files;
	std::vector<int64_t> sizes;
	for (const index_piece &p : x.pieces) {
		files.push_back({at(name + ".part00" + std::to_string(p.number)), ""});
		sizes.push_back(p.size);
	}
	archive_source src;
	fault_list opened;
	ASSERT_TRUE(source_open(src, at(name), files, opened, sizes));
	archive_stream st;
	fault err;
	fault why;
	ASSERT_TRUE(stream_frames(st, src, {}, why)) << why;
	const std::vector<frame_info> &scanned = st.table;
	EXPECT_EQ(index_frame_table(x), scanned);
	EXPECT_EQ(uint64_t(src.size), scanned.back().packed_offset + scanned.back().packed_size);
	const index_entry *big = entry_named(x, "data/big");
	ASSERT_NE(big, nullptr);
	std::string data(size_t(big->stored), '\0');
	EXPECT_EQ(read_at(st, big->data, &data[0], data.size(), err), ssize_t(data.size())) << err;
	EXPECT_TRUE(data == read_file(at("data/big")));

	const auto tree = describe_tree(at("data"));
	const std::string by_hand = base + "/by hand";
	make_dir(by_hand);
	Outcome cat =
	    shell(by_hand, "cat " + sh_word(at(name)) + ".part??? | zstd -dcq | cpio --quiet -idm");
	EXPECT_EQ(cat.status, 0) << cat.err;
	EXPECT_EQ(describe_tree(by_hand + "/data"), tree);
	Outcome v = archive({"--verify"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.out, name + ": OK, 7 entries in 4 pieces\n");
	Outcome e = archive({"--extract=" + base + "/by the tool"});
	EXPECT_EQ(e.status, 0) << e.err;
	EXPECT_EQ(describe_tree(base + "/by the tool/data"), tree);
}

// A second run keeps the archive it would write again, frames and all.
TEST_F(ZstdSet, ResumeKeepsTheFramedArchive)
{
	make_data();
	ASSERT_EQ(run({"data"}).status, 0);
	ASSERT_EQ(archive({"--compress=zstd"}).status, 0);
	const std::string name = "cpio-list.000.cpio.zst";
	std::string bytes = read_file(at(name)), idx = read_file(at(name + ".idx"));
	Outcome again = archive({"--compress=zstd"});
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_EQ(again.out, name + ": kept from an earlier run, " + std::to_string(bytes.size()) +
	                         " bytes\n");
	EXPECT_TRUE(read_file(at(name)) == bytes);
	EXPECT_EQ(read_file(at(name + ".idx")), idx);
}

// An index whose frames or pieces do not fit together is refused, each
// for what is wrong, though its own checksum matches.
TEST_F(ZstdSet, IndexWithFramesThatDoNotFitIsRefused)
{
	make_data();
	ASSERT_EQ(run({"data"}).status, 0);
	ASSERT_EQ(archive({"--compress=zstd", "--max-size=3M"}).status, 0);
	const std::string idx = at("cpio-list.000.cpio.zst.idx");
	std::string text = read_file(idx);
	std::vector<std::string> lines = split_lines(text);
	ASSERT_GE(lines.size(), 5u);
	lines.pop_back(); // its checksum, made again for each case
	size_t z = 0;
	while (z < lines.size() && lines[z].compare(0, 2, "z ") != 0)
		z++;
	const int64_t p0 = index_of("cpio-list.000.cpio.zst").frames[0].packed_size;
	ASSERT_EQ(lines[z], "z 0 4194304 0 " + std::to_string(p0));
	// Three frames, then four pieces.
	ASSERT_EQ(lines[z + 6].compare(0, 4, "p 4 "), 0) << lines[z + 6];
	struct damage {
		const char *name;
		size_t line;      // from the first z line
		std::string text; // in its place; "" removes it
		const char *why;  // how it starts
	};
	const damage cases[] = {
	    {"GapInTheStream", 1, "z 4194305 4194304 " + std::to_string(p0) + " 100",
	     "frame 2 does not start where the one before ends"},
	    {"GapInTheFile", 1, "z 4194304 4194304 " + std::to_string(p0 + 1) + " 100",
	     "frame 2 does not start where the one before ends"},
	    {"LargerThanAFrame", 0, "z 0 1073741825 0 " + std::to_string(p0),
	     "frame 1 is larger than a frame may be"},
	    {"PackedLargerThanItsData", 0, "z 0 10 0 " + std::to_string(p0),
	     "frame 1 is larger than a frame may be"},
	    {"Negative", 0, "z 0 -1 0 " + std::to_string(p0),
	     "frame 1 is larger than a frame may be"},
	    {"EndsBeforeTheEntries", 2, "",
	     "its frames end at byte 8388608 of the stream, before its entries do"},
	    {"PiecesHoldMore", 6, lines[z + 6] + "0", "its pieces hold "},
	    {"PieceOutOfOrder", 5, "p 4 0 1", "piece 3 is out of order"},
	};
	for (const damage &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> changed = lines;
		if (c.text.empty())
			changed.erase(changed.begin() + long(z + c.line));
		else
			changed[z + c.line] = c.text;
		std::string body;
		for (const std::string &l : changed)
			body += l + "\n";
		sha256 digest;
		ASSERT_TRUE(sha256_begin(digest));
		sha256_add(digest, body.data(), body.size());
		write_file(idx, body + "sha256 " + sha256_end(digest) + "\n");
		set_index x;
		fault why;
		EXPECT_FALSE(read_index(idx, x, why));
		EXPECT_EQ(why.cause.substr(0, strlen(c.why)), c.why);
	}
}

// Killed while its frames are compressed on several threads, a run leaves
// no archive, checksum file or index of the list; the next run writes it
// whole, the same bytes as one run that was not killed.
TEST_F(ZstdSet, KilledOnThreadsLeavesNothingOfTheArchive)
{
	make_dir(at("d"));
	make_file(at("d/big"), 1LL << 27);
	write_file(at("d/small"), "small\n");
	write_file(at("set.000"), "d\nd/small\nd/big\n");
	write_file(at("set"), "set.000\n");
	// Stopped once 8 frames have gone out, with the next ones on the threads.
	Running r =
	    spawn_archive(work, base, {"-j", "4", "--compress=zstd", "set"}, stop_at("frame 8"));
	ASSERT_TRUE(wait_stopped(r)) << read_file(r.err);
	resume(r, SIGKILL);
	EXPECT_EQ(finish(r).status, 128 + SIGKILL);
	for (const std::string &name : dir_names(work))
		EXPECT_EQ(name.find(".zst"), std::string::npos) << name;

	Outcome again = archive({"-j", "4", "--compress=zstd", "set"});
	ASSERT_EQ(again.status, 0) << again.err;
	const std::string name = "set.000.cpio.zst";
	std::string bytes = read_file(at(name)), idx = read_file(at(name + ".idx"));
	EXPECT_EQ(index_of(name).frames.size(), size_t(32) + 1);
	ASSERT_EQ(shell(work, "rm -f set.000.cpio.zst* set.set set.sha256").status, 0);
	ASSERT_EQ(archive({"-j", "1", "--compress=zstd", "set"}).status, 0);
	EXPECT_TRUE(read_file(at(name)) == bytes);
	EXPECT_EQ(read_file(at(name + ".idx")), idx);
}

// Where no thread may start, a one-list run compresses its frames on its
// own thread: the same archive as with its threads. Root is not bound by
// the limit, so the tool runs as an ordinary user, from a copy it can reach.
TEST_F(ZstdSet, ThreadsThatCannotStartCompressHere)
{
	if (!have("prlimit"))
		GTEST_SKIP() << "prlimit (util-linux) is not installed to set a process limit";
	make_data();
	ASSERT_EQ(run({"data"}).status, 0);
	Invocation inv;
	std::string bin;
	ASSERT_NO_FATAL_FAILURE(limited_shell(work, base, inv, bin));
	const std::string command = sh_word(bin) + " --only=1 -j 4 --compress=zstd";
	inv.args = {"-c", command};
	Outcome threaded = run_tool(inv);
	ASSERT_EQ(threaded.status, 0) << threaded.err;
	const std::string name = "cpio-list.000.cpio.zst";
	std::string bytes = read_file(at(name));
	inv.args = {"-c", "rm -f cpio-list.000.cpio.zst* && exec prlimit --nproc=1:1 " + command};
	Outcome limited = run_tool(inv);
	EXPECT_EQ(limited.status, 0) << limited.err;
	EXPECT_EQ(limited.err, "");
	EXPECT_EQ(limited.out, threaded.out);
	EXPECT_TRUE(read_file(at(name)) == bytes);
}

// A full disk fails the zstd archive that does not fit, on one thread and
// with its frames on several, and leaves no temporary file. With -j 4 the
// two lists are written at once, and the large one may take the space
// before the small one is done: then both fail, and neither leaves a file.
TEST_F(ZstdSet, FullDiskFailsTheArchive)
{
	make_dir(at("data"));
	write_file(at("data/small"), "small\n");
	write_file(at("data/large"), pattern("large", 3000000));
	for (const char *jobs : {"1", "4"}) {
		SCOPED_TRACE(std::string("-j ") + jobs);
		Outcome r;
		ASSERT_NO_FATAL_FAILURE(
		    on_small_disk(work, std::string("-j ") + jobs + " --compress=zstd", r));
		if (IsSkipped())
			return;
		std::vector<std::string> lines = split_lines(r.out);
		auto status = std::find(lines.begin(), lines.end(), "status 1");
		ASSERT_NE(status, lines.end()) << r.out << r.err;
		const std::string done = "small/set.000.cpio.zst: 2 entries, ";
		const bool small_done =
		    status - lines.begin() == 1 && lines[0].substr(0, done.size()) == done;
		if (std::string(jobs) == "1") {
			EXPECT_TRUE(small_done) << r.out << r.err;
		}
		std::vector<std::string> left(status + 1, lines.end());
		std::vector<std::string> want = {"set", "set.000", "set.001", "set.set",
		                                 "set.sha256"};
		if (small_done)
			want.insert(want.begin() + 2, {"set.000.cpio.zst", "set.000.cpio.zst.idx",
			                               "set.000.cpio.zst.sha256"});
		EXPECT_EQ(left, want);
		EXPECT_NE(
		    r.err.find(
		        "lotsplit-archive: small/set.001.cpio.zst: No space left on device\n"),
		    std::string::npos)
		    << r.err;
		EXPECT_NE(r.err.find(std::string("lotsplit-archive: ") + (small_done ? "1" : "2") +
		                     " of 2 archives failed\n"),
		          std::string::npos)
		    << r.err;
	}
}

} // namespace

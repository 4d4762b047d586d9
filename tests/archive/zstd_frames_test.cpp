// The framed zstd stream: what goes in comes back out, through frames_read
// and through the real zstd, whatever the threads and the pieces it came
// in; reads of any range; damage found rather than passed on; a failing
// sink; and the table rebuilt from the file alone.
#include "archive/cpio_check.h"
#include "archive_stream.h"
#include "fd.h"
#include "zstd_frames.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <regex>
#include <thread>
#include <zstd.h>

namespace
{

// Checks a framed zstd writer and its reader against each other. Most tests make seeded data, push
// it through frames_start, frames_add and frames_finish into a string, save that to a file and
// compare what frames_read returns with the same range of the input. The table of frame_info links
// the two halves: the writer returns it, reads are given it, and frames_scan must rebuild it from
// the file. The writer's failure tests need no file and look at the sink and the writer's error
// instead. The last test reads the same stream cut into several files.
constexpr size_t small_frame = 64 << 10;
// As a piece size this is clipped by std::min in compress to what is left, and adding it to 0 ends
// the loop after one turn.
constexpr size_t whole = SIZE_MAX; // the input in one piece

// Data much like an archive's: runs of words, which compress, between runs
// of random bytes, which do not. Seeded, so that a failure repeats.
std::string make_data(size_t size, uint32_t seed)
{
	static const char *const words[] = {"usr",   "share", "doc",    "lib",     "x86_64",
	                                    "linux", "gnu",   "README", "control", "0644"};
	// The raw output of mt19937 is fixed by the standard, unlike that of the library's
	// distributions, so a seed gives the same numbers everywhere.
	std::mt19937 rng(seed);
	std::string s;
	// The last run can pass size by at most 3999 random bytes, or by 299 words of up to 8 bytes
	// with their separator, 2392 in all, so 4096 spare bytes avoid a reallocation.
	s.reserve(size + 4096);
	while (s.size() < size) {
		if (rng() % 3 == 0) {
			for (size_t n = rng() % 4000; n > 0; n--)
				s += char(rng());
		} else {
			// A run may have length 0; the outer loop then just draws again.
			for (size_t n = rng() % 300; n > 0; n--) {
				s += words[rng() % (sizeof words / sizeof *words)];
				s += rng() % 5 ? '/' : '\n';
			}
		}
	}
	// Cuts off what the last run added beyond size.
	s.resize(size);
	return s;
}

// A sink that cannot fail. ctx is the string given to frames_start, and bytes land in it in the
// order of the calls, so the string equals the file only if the writer hands over its frames in
// stream order.
bool append_to(void *ctx, const void *data, size_t len)
{
	static_cast<std::string *>(ctx)->append(static_cast<const char *>(data), len);
	return true;
}

// What compress gives back. The table and err are filled in on failure too, so check ok before
// using the bytes.
struct compressed {
	bool ok = false;
	std::string bytes;
	std::vector<frame_info> table;
	std::string err;
};

// The input compressed, fed to the writer in pieces of `piece` bytes.
compressed compress(const std::string &input, const frame_options &o, size_t piece = whole)
{
	compressed c;
	frame_writer w;
	c.ok = frames_start(w, o, append_to, &c.bytes);
	// An empty input skips this loop, so frames_finish alone has to produce the one empty frame.
	// piece must not be 0, or the loop would not advance.
	for (size_t at = 0; c.ok && at < input.size(); at += piece)
		c.ok = frames_add(w, input.data() + at, std::min(piece, input.size() - at));
	// After a failure frames_finish is not called, and err keeps the reason of the call that
	// failed.
	c.ok = c.ok && frames_finish(w);
	c.table = frames_table(w);
	c.err = w.err;
	return c;
}

// Default options but for the two that the tests vary; the level stays the writer's own.
frame_options with(unsigned threads, size_t frame_size = small_frame)
{
	frame_options o;
	o.threads = threads;
	o.frame_size = frame_size;
	return o;
}

// The frames follow each other in the stream and in the file, full but for
// the last, and cover both whole. An empty stream is one empty frame.
void expect_consistent(const std::vector<frame_info> &table, uint64_t file_size,
                       uint64_t input_size, uint64_t frame_size)
{
	// A failed ASSERT leaves this helper, not the test that called it.
	ASSERT_FALSE(table.empty());
	// Where the next frame must start, in the input and in the file: sums of the sizes seen so
	// far.
	uint64_t offset = 0, packed = 0;
	for (size_t i = 0; i < table.size(); i++) {
		SCOPED_TRACE("frame " + std::to_string(i));
		EXPECT_EQ(table[i].offset, offset);
		EXPECT_EQ(table[i].packed_offset, packed);
		// Even a frame of no data has a header, so its packed size is above 0.
		EXPECT_GT(table[i].packed_size, 0u);
		if (i + 1 < table.size()) {
			EXPECT_EQ(table[i].size, frame_size);
		} else {
			EXPECT_LE(table[i].size, frame_size);
		}
		// Catches an empty frame added after an input that ends exactly on a frame boundary.
		if (input_size > 0) {
			EXPECT_GT(table[i].size, 0u);
		}
		offset += table[i].size;
		packed += table[i].packed_size;
	}
	EXPECT_EQ(offset, input_size);
	EXPECT_EQ(packed, file_size);
	// Division rounding up: 5 * 65536 + 777 = 328457 bytes give (328457 + 65535) / 65536 = 6
	// frames.
	EXPECT_EQ(table.size(), input_size == 0 ? 1 : (input_size + frame_size - 1) / frame_size);
}

class ZstdFrames : public TreeTest
{
      protected:
	// The bytes in a file of the work folder, opened for reading.
	unique_fd save(const std::string &bytes, const std::string &name = "stream.zst")
	{
		write_file(at(name), bytes);
		unique_fd fd(open(at(name).c_str(), O_RDONLY | O_CLOEXEC));
		// ASSERT works only in functions returning void, so a failed open is reported here and the
		// bad descriptor is still returned.
		EXPECT_TRUE(fd) << strerror(errno);
		return fd;
	}
};

// frames_read of [offset, offset + len), as a string; "<failed: ...>" when
// it fails.
std::string read_range(int fd, const std::vector<frame_info> &table, uint64_t offset, size_t len,
                       frame_cache &cache)
{
	// With len 0, &buf[0] is the string's terminator, a valid address to pass for a read of
	// nothing.
	std::string buf(len, '\0');
	fault err;
	ssize_t n = frames_read(fd, table, offset, &buf[0], len, cache, err);
	if (n < 0)
		return "<failed: " + fault_words(err) + ">";
	// A read that succeeds must also leave the fault unset.
	EXPECT_FALSE(faulty(err)) << err;
	// Cut to the count returned, so a short read compares as a shorter string, not as one padded
	// with zeros.
	buf.resize(size_t(n));
	return buf;
}

// The bytes of the input that a read of [offset, offset + len) must give.
std::string expected(const std::string &input, uint64_t offset, size_t len)
{
	// substr throws when the offset is past the end; for offsets inside the input it clips len by
	// itself.
	if (offset >= input.size())
		return "";
	return input.substr(size_t(offset), len);
}

// Round trips.

struct trip_case {
	std::string name;
	size_t size;
	// Bytes given to each frames_add call; the last call may get fewer.
	size_t piece;
	unsigned threads;
	size_t frame_size;
};
PRINTS_AS_NAME(trip_case)

std::vector<trip_case> trip_cases()
{
	// Sizes on both sides of a frame boundary, where a missing or surplus frame would show.
	const std::pair<const char *, size_t> sizes[] = {
	    {"empty", 0},
	    {"one_byte", 1},
	    {"one_frame", small_frame},
	    {"one_frame_and_a_byte", small_frame + 1},
	    {"several_frames", 5 * small_frame + 777},
	};
	// 4095 does not divide the frame size: 16 pieces make 65520 bytes, so the 17th straddles the
	// first boundary. A mebibyte holds even the largest of the small inputs in one call.
	const std::pair<const char *, size_t> pieces[] = {
	    {"bytes", 1}, {"pieces_of_4095", 4095}, {"mebibytes", 1 << 20}, {"whole", whole}};
	// The names become test names, which must be unique and made of letters, digits and
	// underscores, as in one_byte_in_bytes_1_threads.
	std::vector<trip_case> cases;
	for (const auto &s : sizes)
		for (const auto &p : pieces)
			for (unsigned t : {1u, 8u})
				cases.push_back({std::string(s.first) + "_in_" + p.first + "_" +
				                     std::to_string(t) + "_threads",
				                 s.second, p.second, t, small_frame});
	// The frames of the size the writer makes by default.
	const size_t big = frame_options().frame_size;
	for (unsigned t : {1u, 8u}) {
		// Exactly one default frame of input must give one frame, with no empty one after it.
		cases.push_back(
		    {"default_frame_" + std::to_string(t) + "_threads", big, 1 << 20, t, big});
		cases.push_back({"default_frame_and_a_byte_" + std::to_string(t) + "_threads",
		                 big + 1, 4095, t, big});
		cases.push_back({"default_frames_" + std::to_string(t) + "_threads",
		                 3 * big + 12345, whole, t, big});
	}
	return cases;
}

class zstd_round_trip : public ZstdFrames, public testing::WithParamInterface<trip_case>
{
};

TEST_P(zstd_round_trip, ReadsBackTheInputAndRebuildsTheTable)
{
	const trip_case &c = GetParam();
	// The seed depends on the size alone, so cases of one size share their input and differ just
	// in how it is fed and framed.
	std::string input = make_data(c.size, uint32_t(c.size) ^ 0x5eed);
	compressed z = compress(input, with(c.threads, c.frame_size), c.piece);
	ASSERT_TRUE(z.ok) << z.err;
	expect_consistent(z.table, z.bytes.size(), input.size(), c.frame_size);

	unique_fd fd = save(z.bytes);
	frame_cache cache;
	// Asking for more than there is gives what there is.
	EXPECT_TRUE(read_range(fd.get(), z.table, 0, input.size() + 100, cache) == input);

	std::vector<frame_info> rebuilt;
	fault err;
	// The scan gets the file and no table, so equality below shows that the frame headers carry
	// all that the table holds.
	ASSERT_TRUE(frames_scan(fd.get(), rebuilt, err)) << err;
	EXPECT_EQ(rebuilt, z.table);
}

INSTANTIATE_TEST_SUITE_P(Streams, zstd_round_trip, testing::ValuesIn(trip_cases()),
                         [](const testing::TestParamInfo<trip_case> &i) { return i.param.name; });

// The one-thread stream is the reference. Cutting into frames and their order must not depend on
// which worker finishes first.
TEST(zstd_bytes, AreTheSameForAnyNumberOfThreads)
{
	// 17 frames and 3 bytes make 18 frames, more than the 8 threads, so workers have to take
	// further frames.
	const std::pair<size_t, size_t> streams[] = {{small_frame, 17 * small_frame + 3},
	                                             {frame_options().frame_size, 13 << 20}};
	for (const auto &s : streams) {
		SCOPED_TRACE("frames of " + std::to_string(s.first));
		std::string input = make_data(s.second, 7);
		// Pieces of 100000 bytes are larger than a small frame: the first add fills one frame and
		// keeps 34464 bytes, the second fills two more.
		compressed one = compress(input, with(1, s.first), 100000);
		ASSERT_TRUE(one.ok) << one.err;
		for (unsigned t : {2u, 8u}) {
			compressed many = compress(input, with(t, s.first), 100000);
			ASSERT_TRUE(many.ok) << many.err;
			// Compared inside EXPECT_TRUE, so that a mismatch does not print whole streams.
			EXPECT_TRUE(many.bytes == one.bytes) << t << " threads";
			EXPECT_EQ(many.table, one.table) << t << " threads";
		}
	}
}

TEST(zstd_bytes, CompressTheCompressibleAndCarryChecksums)
{
	std::string input = make_data(8 * small_frame, 11);
	std::string text;
	while (text.size() < input.size())
		text += "usr/share/doc/lotsplit/README\n";
	for (const std::string &in : {input, text}) {
		compressed z = compress(in, with(4));
		ASSERT_TRUE(z.ok) << z.err;
		EXPECT_LT(z.bytes.size(), in.size());
		// Each frame stands alone, records its size and ends in a checksum:
		// the descriptor's flag and the four bytes after the last block.
		for (const frame_info &f : z.table) {
			const char *frame = z.bytes.data() + f.packed_offset;
			EXPECT_EQ(ZSTD_getFrameContentSize(frame, f.packed_size), f.size);
			// The library walks the blocks to find where the frame ends, so this shows that
			// packed_size covers exactly one frame.
			EXPECT_EQ(ZSTD_findFrameCompressedSize(frame, f.packed_size),
			          f.packed_size);
			// The magic number takes bytes 0 to 3, so byte 4 is the descriptor, and 0x04 is its
			// checksum bit.
			EXPECT_TRUE(frame[4] & 0x04) << "no checksum flag";
		}
	}
	compressed text_frames = compress(text, with(1));
	// The text is 17477 lines of 30 bytes, 524310 in all, so the compressed stream may take at
	// most 26215.
	EXPECT_LT(text_frames.bytes.size() * 20, text.size()) << "text hardly compressed";
}

// The real zstd.

class zstd_program : public ZstdFrames, public testing::WithParamInterface<size_t>
{
};

TEST_P(zstd_program, DecompressesTheFramesAsOneStream)
{
	NEED("zstd");
	std::string input = make_data(GetParam(), 3);
	compressed z = compress(input, with(8));
	ASSERT_TRUE(z.ok) << z.err;
	write_file(at("stream.zst"), z.bytes);

	// The && makes the status 0 only if both the decompression and the integrity test succeed.
	Outcome d = shell(work, "zstd -q -d -c stream.zst > out && zstd -q -t stream.zst");
	ASSERT_EQ(d.status, 0) << d.err;
	EXPECT_TRUE(read_file(at("out")) == input) << "zstd -d gave other bytes";

	// It sees every frame, each checked.
	Outcome l = shell(work, "zstd -l -v stream.zst");
	ASSERT_EQ(l.status, 0) << l.err;
	// m holds iterators into l.out, which must stay unchanged until m[1] has been read.
	std::smatch m;
	ASSERT_TRUE(std::regex_search(l.out, m, std::regex("Zstandard Frames: ([0-9]+)"))) << l.out;
	// The last size, 9 * small_frame + 1, must show 10 frames; the other three show 1 each.
	EXPECT_EQ(std::stoul(m[1]), z.table.size());
	EXPECT_NE(l.out.find("Check: XXH64"), std::string::npos) << l.out;
}

INSTANTIATE_TEST_SUITE_P(Streams, zstd_program,
                         testing::Values(0, 1, small_frame, 9 * small_frame + 1));

// Reads of ranges.

class zstd_read : public ZstdFrames
{
      protected:
	void SetUp() override
	{
		ZstdFrames::SetUp();
		// 458875 bytes: seven full frames, 0 to 6, and frame 7 of 123 bytes.
		input = make_data(7 * small_frame + 123, 42);
		compressed z = compress(input, with(8), 5000);
		// A fatal failure in SetUp keeps the test body from running, so the tests can rely on
		// table and fd.
		ASSERT_TRUE(z.ok) << z.err;
		bytes = z.bytes;
		table = z.table;
		fd = save(bytes);
	}

	std::string input;
	// Kept beside the file so that tests can damage or cut a copy.
	std::string bytes;
	std::vector<frame_info> table;
	unique_fd fd;
};

struct range_case {
	std::string name;
	int64_t from_end; // offset from the end of the input when not 0, else `offset`
	uint64_t offset;
	size_t len;
};
PRINTS_AS_NAME(range_case)

TEST_F(zstd_read, RangesAtTheEdgesOfFramesAndOfTheStream)
{
	const uint64_t f = small_frame;
	// "across three frames" starts at 65553 and ends before 196630, so it takes the tail of frame
	// 1, all of frame 2 and 22 bytes of frame 3.
	const range_case cases[] = {
	    {"nothing", 0, 0, 0},
	    {"first byte", 0, 0, 1},
	    {"last byte of a frame", 0, f - 1, 1},
	    {"first byte of a frame", 0, f, 1},
	    {"across one boundary", 0, f - 3, 7},
	    {"one whole frame", 0, 2 * f, f},
	    {"across three frames", 0, f + 17, 2 * f + 5},
	    {"last byte", -1, 0, 1},
	    {"over the end", -10, 0, 100},
	    {"at the end", 0, input.size(), 10},
	    {"past the end", 0, input.size() + f, 10},
	    {"far past the end", 0, uint64_t(1) << 62, 10},
	    {"all and more", 0, 0, input.size() + f},
	};
	// One cache serves the cases in turn, so a read may meet frames left by an earlier one and
	// must still give the right bytes.
	frame_cache cache(2);
	for (const range_case &c : cases) {
		SCOPED_TRACE(c.name);
		// Added as signed numbers: -10 on an input of 458875 bytes gives 458865, and the read of
		// 100 returns 10.
		uint64_t offset =
		    c.from_end ? uint64_t(int64_t(input.size()) + c.from_end) : c.offset;
		EXPECT_TRUE(read_range(fd.get(), table, offset, c.len, cache) ==
		            expected(input, offset, c.len));
	}
}

TEST_F(zstd_read, RandomRangesMatchTheInput)
{
	std::mt19937 rng(1234);
	frame_cache cache(3);
	for (int i = 0; i < 3000; i++) {
		// Often near a boundary, sometimes anywhere, now and then past the end.
		int64_t near = int64_t(rng() % 9 * small_frame) + int64_t(rng() % 7) - 3;
		// near can be as low as -3; it is raised to 0 before the cast, which would otherwise turn
		// it into an enormous offset. Eight frames, its highest base, is 524288, past the end.
		uint64_t offset = rng() % 2 ? uint64_t(std::max<int64_t>(near, 0))
		                            : rng() % (input.size() + 1000);
		// Three reads in four are shorter than 5000 bytes; the others reach up to 196607, enough
		// to touch four frames.
		size_t len = rng() % 4 ? rng() % 5000 : rng() % (3 * small_frame);
		std::string got = read_range(fd.get(), table, offset, len, cache);
		ASSERT_TRUE(got == expected(input, offset, len))
		    << "read of " << len << " at " << offset << " gave " << got.size() << " bytes";
	}
}

TEST_F(zstd_read, ThreadsShareOneCache)
{
	frame_cache cache(3);
	// Each reader counts in its own element, so the counters need no lock, and the checks wait
	// until the threads have joined.
	std::vector<int> wrong(6, 0);
	std::vector<std::thread> readers;
	for (size_t t = 0; t < wrong.size(); t++) {
		// t is copied because the loop changes it; the rest is captured by reference and must
		// outlive the joins below.
		readers.emplace_back([&, t] {
			std::mt19937 rng{uint32_t(t)};
			for (int i = 0; i < 400; i++) {
				uint64_t offset = rng() % (input.size() + 10);
				size_t len = rng() % (2 * small_frame);
				std::string buf(len, '\0');
				fault err;
				ssize_t n =
				    frames_read(fd.get(), table, offset, &buf[0], len, cache, err);
				// A negative n is tested first, since the cast to size_t would make it a huge
				// length.
				if (n < 0 ||
				    buf.substr(0, size_t(n)) != expected(input, offset, len))
					wrong[t]++;
			}
		});
	}
	// Joining also makes the readers' counts visible to this thread.
	for (auto &r : readers)
		r.join();
	for (size_t t = 0; t < wrong.size(); t++)
		EXPECT_EQ(wrong[t], 0) << "reader " << t;
}

TEST_F(zstd_read, WorksWithoutACache)
{
	frame_cache none(0);
	EXPECT_TRUE(read_range(fd.get(), table, 100, 3 * small_frame, none) ==
	            expected(input, 100, 3 * small_frame));
	// The read above touched four frames; with a size of 0 not one of them may be kept.
	EXPECT_TRUE(none.entries.empty());
}

// Damage.

struct damage_case {
	std::string name;
	size_t at; // in frame 1, from its start, or from its end when back is set
	bool back;
};
PRINTS_AS_NAME(damage_case)

class zstd_damage : public zstd_read, public testing::WithParamInterface<damage_case>
{
};

// Changes one byte inside frame 1 and reads with the table of the intact stream, so it is the
// frame's own contents that must give the damage away.
TEST_P(zstd_damage, FailsTheFrameAndNoOther)
{
	const damage_case &c = GetParam();
	const frame_info &f = table[1];
	// Counting from the end, at must be 1 or more: 2 means the last byte but one, inside the four
	// checksum bytes, while 0 would hit frame 2.
	size_t at =
	    size_t(c.back ? f.packed_offset + f.packed_size - c.at : f.packed_offset + c.at);
	std::string broken = bytes;
	// Flipping all eight bits guarantees a different byte, whatever was there.
	broken[at] = char(broken[at] ^ 0xff);
	unique_fd bad = save(broken, "broken.zst");

	frame_cache cache;
	std::string got = read_range(bad.get(), table, small_frame + 10, 100, cache);
	EXPECT_EQ(got.rfind("<failed: ", 0), 0u) << "read " << got.size() << " bytes";
	// The space after the number keeps "frame 1" from matching a longer number.
	EXPECT_NE(got.find("frame 1 "), std::string::npos) << got;
	// Once more, lest a failure was kept as if it were the frame.
	EXPECT_EQ(read_range(bad.get(), table, small_frame, 1, cache).rfind("<failed: ", 0), 0u);
	// Starts with five good bytes of frame 0 and runs into frame 1: the whole read must fail, not
	// return the good part.
	EXPECT_EQ(read_range(bad.get(), table, small_frame - 5, 10, cache).rfind("<failed: ", 0),
	          0u);

	EXPECT_TRUE(read_range(bad.get(), table, 5, small_frame - 5, cache) ==
	            expected(input, 5, small_frame - 5));
	// Asks for 200 bytes past frame 6, where the last frame has 123, so this also covers the
	// clipping at the end.
	EXPECT_TRUE(read_range(bad.get(), table, 2 * small_frame, 5 * small_frame + 200, cache) ==
	            expected(input, 2 * small_frame, 5 * small_frame + 200));
}

// Position 20000 relies on frame 1 packing to more than 20000 bytes. Data that compresses better
// would move the change into a later frame, which the test expects to read well.
INSTANTIATE_TEST_SUITE_P(
    Bytes, zstd_damage,
    testing::Values(damage_case{"magic", 0, false}, damage_case{"descriptor", 4, false},
                    damage_case{"after_the_descriptor", 5, false},
                    damage_case{"first_block", 12, false}, damage_case{"middle", 20000, false},
                    damage_case{"last_block", 40, true}, damage_case{"checksum", 2, true}),
    [](const testing::TestParamInfo<damage_case> &i) { return i.param.name; });

struct table_case {
	std::string name;
	// Takes lambdas without captures, which convert to a plain function pointer.
	void (*change)(frame_info &);
};
PRINTS_AS_NAME(table_case)

TEST_F(zstd_read, ATableThatLiesFailsTheFrame)
{
	const table_case cases[] = {
	    {"size short", [](frame_info &f) { f.size--; }},
	    {"packed size short", [](frame_info &f) { f.packed_size--; }},
	    {"packed size long", [](frame_info &f) { f.packed_size++; }},
	    {"packed offset off", [](frame_info &f) { f.packed_offset++; }},
	    {"huge", [](frame_info &f) { f.size = f.packed_size = uint64_t(1) << 40; }},
	    {"gap", [](frame_info &f) { f.offset++; }},
	};
	for (const table_case &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh copy for each case, so that the lies do not add up; the new cache likewise holds
		// nothing read under another table.
		std::vector<frame_info> lying = table;
		c.change(lying[1]);
		frame_cache cache;
		// Ten bytes from the honest frame 0 and ten from frame 1, so the lie must fail a read that
		// began well.
		std::string got = read_range(fd.get(), lying, small_frame - 10, 20, cache);
		EXPECT_EQ(got.rfind("<failed: ", 0), 0u) << "read " << got.size() << " bytes";
		// The table is not refused as a whole: frame 0 still reads.
		EXPECT_TRUE(read_range(fd.get(), lying, 0, 10, cache) == input.substr(0, 10));
	}
}

TEST_F(zstd_read, ATruncatedFileFails)
{
	const frame_info &last = table.back();
	// Three of the four checksum bytes are lost while the compressed blocks are all there, and the
	// read must still fail.
	std::string cut = bytes.substr(0, size_t(last.packed_offset + last.packed_size - 3));
	unique_fd short_fd = save(cut, "cut.zst");
	frame_cache cache;
	std::string got = read_range(short_fd.get(), table, last.offset, 10, cache);
	EXPECT_NE(got.find("the file ends inside frame"), std::string::npos) << got;
	EXPECT_TRUE(read_range(short_fd.get(), table, 0, 10, cache) == input.substr(0, 10));

	std::vector<frame_info> rebuilt;
	fault err;
	EXPECT_FALSE(frames_scan(short_fd.get(), rebuilt, err));
	// The position reported is the start of the cut frame, not the end of the file.
	EXPECT_NE(fault_words(err).find("at byte " + std::to_string(last.packed_offset)),
	          std::string::npos)
	    << err;
}

// The table rebuilt from a file that is not a whole framed stream.

struct scan_case {
	std::string name;
	// Builds the file to scan from the intact stream.
	std::string (*file)(const std::string &stream);
	const char *says;
};
PRINTS_AS_NAME(scan_case)

std::string unsized_frame()
{
	// ZSTD_freeCCtx returns a size_t, so the deleter's type is spelled out as a function pointer.
	std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
	// ZSTD_compress2 knows the input's size and records it by default; clearing the flag leaves it
	// out of the header.
	ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, 0);
	std::string out(1000, '\0');
	size_t n = ZSTD_compress2(c.get(), &out[0], out.size(), "hello", 5);
	// If compression failed, the empty result would leave the stream whole, the scan would succeed
	// and the test would fail.
	out.resize(ZSTD_isError(n) ? 0 : n);
	return out;
}

TEST_F(zstd_read, ScanRefusesWhatIsNotAWholeStream)
{
	// Two cases append to the good stream, so the scan has to pass every good frame before it
	// meets what it must refuse.
	const scan_case cases[] = {
	    {"empty", [](const std::string &) { return std::string(); }, "empty"},
	    {"trailing bytes", [](const std::string &s) { return s + "garbage!"; },
	     "no zstd frame header"},
	    {"no zstd", [](const std::string &s) { return std::string(s.size(), 'x'); },
	     "no zstd frame header at byte 0"},
	    {"a frame without its size", [](const std::string &s) { return s + unsized_frame(); },
	     "does not record its size"},
	};
	for (const scan_case &c : cases) {
		SCOPED_TRACE(c.name);
		unique_fd f = save(c.file(bytes), "scan.zst");
		std::vector<frame_info> rebuilt;
		fault err;
		EXPECT_FALSE(frames_scan(f.get(), rebuilt, err));
		EXPECT_NE(fault_words(err).find(c.says), std::string::npos) << err;
	}
}

// Failures of the writer.

struct failing_sink {
	int calls = 0;
	// Counted from 0: 5 lets five calls through and fails the sixth.
	int fail_at = 0; // the call that fails
	int error = ENOSPC;
};

bool fail_in_time(void *ctx, const void *, size_t)
{
	auto *s = static_cast<failing_sink *>(ctx);
	// The failing call is counted too, so calls stands at fail_at + 1 when the writer stops as it
	// should.
	if (s->calls++ < s->fail_at)
		return true;
	// An error of 0 clears errno: the sink fails without giving a reason, and the writer must then
	// report EIO.
	errno = s->error;
	return false;
}

struct sink_case {
	std::string name;
	int fail_at;
	int error;
	unsigned threads;
	const char *says;
};
PRINTS_AS_NAME(sink_case)

class zstd_sink : public testing::TestWithParam<sink_case>
{
};

TEST_P(zstd_sink, FailureStopsTheWriter)
{
	const sink_case &c = GetParam();
	// Twelve full frames and a short one, which only frames_finish writes.
	std::string input = make_data(12 * small_frame + 5, 9);
	failing_sink sink;
	sink.fail_at = c.fail_at;
	sink.error = c.error;
	frame_writer w;
	// Starting must succeed even when the sink fails at its first call.
	ASSERT_TRUE(frames_start(w, with(c.threads), fail_in_time, &sink)) << w.err;
	bool ok = true;
	// With several threads the failure may surface in a later add or in frames_finish, so the test
	// does not fix which call reports it.
	for (size_t at = 0; ok && at < input.size(); at += 10000)
		ok = frames_add(w, input.data() + at, std::min<size_t>(10000, input.size() - at));
	ok = ok && frames_finish(w);
	EXPECT_FALSE(ok);
	EXPECT_EQ(sink.calls, c.fail_at + 1) << "the sink was called after it failed";
	EXPECT_NE(w.err.find(c.says), std::string::npos) << w.err;
	EXPECT_EQ(w.error, c.error ? c.error : EIO);
	// The frames written before the failure stay in the table; the one that failed is not in it.
	EXPECT_EQ(frames_table(w).size(), size_t(c.fail_at));
	// And it stays failed.
	EXPECT_FALSE(frames_add(w, "x", 1));
	EXPECT_FALSE(frames_finish(w));
	EXPECT_EQ(sink.calls, c.fail_at + 1);
}

// fail_at 12 lets the twelve full frames pass and fails the five-byte one, so that failure comes
// out of frames_finish.
INSTANTIATE_TEST_SUITE_P(
    Sinks, zstd_sink,
    testing::Values(sink_case{"full_at_once_1_thread", 0, ENOSPC, 1, "No space left on device"},
                    sink_case{"full_at_once_8_threads", 0, ENOSPC, 8, "No space left on device"},
                    sink_case{"full_later_1_thread", 5, ENOSPC, 1, "No space left on device"},
                    sink_case{"full_later_8_threads", 5, ENOSPC, 8, "No space left on device"},
                    sink_case{"last_frame_8_threads", 12, EDQUOT, 8, "quota"},
                    sink_case{"no_errno", 2, 0, 3, "Input/output error"}),
    [](const testing::TestParamInfo<sink_case> &i) { return i.param.name; });

struct option_case {
	std::string name;
	frame_options options;
	const char *says;
};
PRINTS_AS_NAME(option_case)

frame_options changed(void (*change)(frame_options &))
{
	// One option is moved off its default, so the refusal can be put down to that one.
	frame_options o;
	change(o);
	return o;
}

TEST(zstd_writer, RefusesOptionsOutOfRange)
{
	// The level limits are asked of the library, and each case goes one step beyond them.
	const option_case cases[] = {
	    {"no threads", changed([](frame_options &o) { o.threads = 0; }), "thread"},
	    {"empty frames", changed([](frame_options &o) { o.frame_size = 0; }), "frame size"},
	    {"huge frames", changed([](frame_options &o) { o.frame_size = size_t(2) << 30; }),
	     "frame size"},
	    {"level too high", changed([](frame_options &o) { o.level = ZSTD_maxCLevel() + 1; }),
	     "level"},
	    {"level too low", changed([](frame_options &o) { o.level = ZSTD_minCLevel() - 1; }),
	     "level"},
	};
	for (const option_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string out;
		frame_writer w;
		EXPECT_FALSE(frames_start(w, c.options, append_to, &out));
		EXPECT_NE(w.err.find(c.says), std::string::npos) << w.err;
		// A refused start leaves the writer unusable, and nothing reaches the sink.
		EXPECT_FALSE(frames_add(w, "x", 1));
		EXPECT_TRUE(out.empty());
	}
}

TEST(zstd_writer, RefusesUseOutOfTurn)
{
	std::string out;
	frame_writer w;
	EXPECT_FALSE(frames_add(w, "x", 1));
	EXPECT_NE(w.err.find("not started"), std::string::npos) << w.err;

	ASSERT_TRUE(frames_start(w, with(2), append_to, &out)) << w.err;
	ASSERT_TRUE(frames_add(w, "abc", 3));
	ASSERT_TRUE(frames_finish(w)) << w.err;
	EXPECT_FALSE(frames_add(w, "x", 1));
	EXPECT_NE(w.err.find("finished"), std::string::npos) << w.err;

	// A writer can start again, and forgets the last stream.
	std::string again;
	ASSERT_TRUE(frames_start(w, with(2), append_to, &again)) << w.err;
	ASSERT_TRUE(frames_add(w, "abc", 3));
	ASSERT_TRUE(frames_finish(w)) << w.err;
	// The same input and options give the same bytes, with nothing carried over from the first
	// stream.
	EXPECT_EQ(again, out);
	EXPECT_EQ(frames_table(w).size(), 1u);
}

TEST(zstd_writer, DropsAnUnfinishedStream)
{
	// The workers are still busy when the writer goes; it must wait for them.
	std::string input = make_data(20 * small_frame, 5);
	// Declared outside the block so that it outlives the writer, which appends to it.
	std::string out;
	{
		frame_writer w;
		ASSERT_TRUE(frames_start(w, with(8), append_to, &out)) << w.err;
		ASSERT_TRUE(frames_add(w, input.data(), input.size()));
	}
	// Reached once the writer's destructor has returned, so a worker that never ends would show as
	// a hang.
	EXPECT_LT(out.size(), input.size());
}

} // namespace

namespace
{

// A stream cut into files of `cut` bytes, the last shorter, as the writer
// cuts an archive into pieces: their names and sizes.
void cut_into(const std::string &dir, const std::string &bytes, size_t cut,
              std::vector<stream_file> &files, std::vector<int64_t> &sizes)
{
	// 10000 bytes cut at 4099 give piece1 and piece2 of 4099 and piece3 of 1802. files and sizes
	// are appended to in step and must start empty; cut must be above 0.
	for (size_t at = 0, n = 1; at < bytes.size(); at += cut, n++) {
		std::string name = dir + "/piece" + std::to_string(n);
		std::string part = bytes.substr(at, cut);
		write_file(name, part);
		files.push_back({name, ""});
		sizes.push_back(int64_t(part.size()));
	}
}

} // namespace

// Pieces cut anywhere, inside frames and headers too, read as the one
// stream they join into (archive_source): every range, and the table
// rebuilt from them. A last piece found shorter than the index says is
// refused when the pieces are opened by the index's sizes, and without them
// leaves frames that pass the archive's end, which are refused too.
TEST_F(ZstdFrames, PiecesReadAsTheStreamTheyJoinInto)
{
	std::string input = make_data(9 * small_frame + 123, 23);
	compressed z = compress(input, with(3));
	ASSERT_TRUE(z.ok) << z.err;
	// Pieces smaller than a frame's data, pieces one byte larger than it, and the whole stream as
	// a single piece.
	for (size_t cut : {size_t(4099), size_t(65537), z.bytes.size()}) {
		SCOPED_TRACE("pieces of " + std::to_string(cut));
		std::string dir = base + "/cut" + std::to_string(cut);
		make_dir(dir);
		std::vector<stream_file> files;
		std::vector<int64_t> sizes;
		cut_into(dir, z.bytes, cut, files, sizes);
		archive_source src;
		fault_list opened;
		ASSERT_TRUE(source_open(src, dir, files, opened, sizes));
		archive_stream st;
		fault err;
		fault why;
		// Given no table, the stream has to build its own from the joined pieces; the next check
		// compares it with the writer's.
		ASSERT_TRUE(stream_frames(st, src, {}, why)) << why;
		EXPECT_EQ(st.table, z.table);
		for (const auto &r : std::vector<std::pair<uint64_t, size_t>>{
		         {0, input.size() + 5},
		         {small_frame - 7, 20},
		         {5 * small_frame + 1, 3 * small_frame}}) {
			std::string buf(r.second, '\0');
			ssize_t n = read_at(st, int64_t(r.first), &buf[0], buf.size(), err);
			ASSERT_GE(n, 0) << err;
			buf.resize(size_t(n));
			EXPECT_TRUE(buf == input.substr(size_t(r.first), r.second)) << r.first;
		}
	}

	std::string dir = base + "/short";
	make_dir(dir);
	std::vector<stream_file> files;
	std::vector<int64_t> sizes;
	cut_into(dir, z.bytes, 100000, files, sizes);
	// This shortens the piece only if it had more than 10 bytes; truncate would lengthen a smaller
	// one.
	ASSERT_EQ(truncate(files.back().name.c_str(), 10), 0) << strerror(errno);
	archive_source src;
	fault_list faults;
	EXPECT_FALSE(source_open(src, dir, files, faults, sizes));
	ASSERT_FALSE(faults.empty());
	const std::string said = fault_words(faults[0]);
	EXPECT_NE(said.find(files.back().name +
	                    ": cut short: 10 bytes, where the archive's index "
	                    "gives this piece " +
	                    std::to_string(sizes.back())),
	          std::string::npos)
	    << said;
	// The list is used again and must not carry the first refusal along.
	faults.clear();
	ASSERT_TRUE(source_open(src, dir, files, faults));
	archive_stream st;
	fault why;
	// Here the writer's table is passed in, so its packed sizes add up to more than the shortened
	// pieces hold.
	EXPECT_FALSE(stream_frames(st, src, z.table, why));
	EXPECT_EQ(fault_words(why), dir + ": its zstd frames pass its end");
}

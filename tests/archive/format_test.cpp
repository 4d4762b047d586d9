// The sizes each format predicts, checked against what libarchive writes,
// entry by entry: the offset after each header and after each entry's data,
// over entries of every kind, names of every length modulo four and data of
// every length modulo four, hard links, and for pax long and odd names,
// attributes, ACLs and holes; and the end of the archive for every prefix of
// them, so that no padding hides a wrong formula.
#include "archive/cpio_check.h"

#include "attrs.h"
#include "entries.h"
#include "format.h"
#include "links.h"
#include "pax.h"

#include <archive.h>
#include <archive_entry.h>
#include <set>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

namespace
{

// Writes the first `count` entries as the companion's writer does, checking
// each offset against the prediction when `check`; gives the bytes the
// archive takes on disk, blocks and all, the sum the formulas predict for
// its entries, and what libarchive wrote before padding the last block.
void write_prefix(format_kind f, const std::vector<list_entry> &entries, size_t count, bool check,
                  int64_t &written, int64_t &predicted, int64_t *unblocked = nullptr);

// A format, and the block its archive ends on.
struct FormatCase {
	const char *name;
	format_kind format;
	int64_t block;     // the archive's size is a multiple of it
	int64_t alignment; // of every entry's header and data
};
PRINTS_AS_NAME(FormatCase)

class FormatSizes : public ArchiveTest, public testing::WithParamInterface<FormatCase>
{
      protected:
	// Entries of every kind below t, in the order they are made.
	void make_entries()
	{
		make_dir(at("t"));
		add("t");
		for (size_t len = 1; len <= 8; len++) {
			std::string name = "t/" + repeat('n', len);
			// Data of every length modulo four, small and large.
			write_file(at(name), repeat('d', len - 1));
			add(name);
			write_file(at(name + ".big"), repeat('b', 70000 + len));
			add(name + ".big");
			make_dir(at(name + ".d"));
			add(name + ".d");
			ASSERT_EQ(symlink(repeat('l', len).c_str(), at(name + ".l").c_str()), 0);
			add(name + ".l");
		}
		for (size_t len : {98, 99, 100, 101, 199, 200, 201, 202}) {
			std::string name = "t/" + repeat('x', len);
			write_file(at(name), repeat('y', len));
			add(name);
		}
		ASSERT_EQ(mkfifo(at("t/fifo").c_str(), 0600), 0);
		add("t/fifo");
		// Two names listed: the data goes with the first only; and a
		// name whose other name is not listed carries the data.
		write_file(at("t/one"), "linked data");
		ASSERT_EQ(link(at("t/one").c_str(), at("t/two").c_str()), 0);
		add("t/one");
		add("t/two");
		write_file(at("t/half"), "half");
		ASSERT_EQ(link(at("t/half").c_str(), at("t/half+").c_str()), 0);
		add("t/half");
		make_file(at("t/sparse"), 3 * 1024 * 1024 + 3);
		add("t/sparse");
		if (geteuid() == 0) {
			ASSERT_EQ(mknod(at("t/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
			add("t/null");
		}
		if (GetParam().format == FORMAT_PAX)
			make_pax_entries();
	}

	// What only pax holds, and names that need its extended records.
	void make_pax_entries()
	{
		// Paths of every length around ustar's limits: 100 for a name,
		// 155 more for a prefix.
		std::string folder = "t/" + repeat('D', 150);
		make_dir(at(folder));
		add(folder);
		for (size_t len : {99, 100, 101, 155, 156, 255, 256, 300}) {
			std::string name =
			    len < 250 ? "t/" + repeat('p', len - 2)
			              : folder + "/" + repeat('p', len - folder.size() - 1);
			write_file(at(name), "long");
			add(name);
		}
		std::string deep = "t/" + repeat('q', 120) + "/" + repeat('r', 90);
		make_dir(at("t/" + repeat('q', 120)));
		add("t/" + repeat('q', 120));
		write_file(at(deep), "split at a slash");
		add(deep);
		write_file(at("t/caf\xc3\xa9"), "utf-8");
		add("t/caf\xc3\xa9");
		write_file(at("t/raw\xff"), "not utf-8");
		add("t/raw\xff");
		ASSERT_EQ(symlink(repeat('L', 150).c_str(), at("t/long-link").c_str()), 0);
		add("t/long-link");
		write_file(at("t/attrs"), "attributes");
		if (setxattr(at("t/attrs").c_str(), "user.small", "v", 1, 0) == 0) {
			std::string big(3000, 'B');
			big[7] = '\0';
			ASSERT_EQ(
			    setxattr(at("t/attrs").c_str(), "user.big", big.data(), big.size(), 0),
			    0);
		}
		add("t/attrs");
		write_file(at("t/acl"), "acl");
		shell(work, "setfacl -m u:4321:rw,m::r t/acl 2>/dev/null");
		add("t/acl");
		make_dir(at("t/dacl"));
		shell(work, "setfacl -d -m u:4321:rx t/dacl 2>/dev/null");
		add("t/dacl");
		// Holes at the start, in the middle and at the end.
		make_file(at("t/holes"), 5 << 20);
		int fd = open(at("t/holes").c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(pwrite(fd, "data", 4, 2 << 20), 4);
		close(fd);
		add("t/holes");
		// Past ustar's numbers: a size of more than 8 GiB, and owners.
		make_file(at("t/huge"), (9LL << 30) + 3);
		add("t/huge");
		if (geteuid() == 0) {
			write_file(at("t/owner"), "owned");
			ASSERT_EQ(chown(at("t/owner").c_str(), 3000000, 3000001), 0);
			add("t/owner");
		}
		// Times to the nanosecond.
		write_file(at("t/nanos"), "nanos");
		struct timespec t[2] = {{1700000000, 123456789}, {1600000000, 5}};
		ASSERT_EQ(utimensat(AT_FDCWD, at("t/nanos").c_str(), t, 0), 0);
		add("t/nanos");
	}

	// Two files whose data makes the archive of the entries up to the
	// first end exactly at a block's end, and up to the second 4 bytes
	// past one, as libarchive counts the archive before its last block is
	// padded.
	void add_fills()
	{
		const FormatCase &f = GetParam();
		for (int64_t past : {int64_t(0), f.alignment}) {
			std::string name = "t/fill" + std::to_string(past);
			write_file(at(name), "");
			add(name);
			int64_t written = 0, predicted = 0, unblocked = 0;
			write_prefix(f.format, entries, entries.size(), false, written, predicted,
			             &unblocked);
			int64_t size = ((past - unblocked) % f.block + f.block) % f.block;
			make_file(at(name), size);
			entries.pop_back();
			add(name);
		}
	}

	void add(const std::string &path)
	{
		list_entry e;
		e.path = path;
		ASSERT_EQ(entry_status(at(path), false, e.st), 0) << path;
		e.at = AT_FDCWD;
		e.name = at(path);
		if (GetParam().format == FORMAT_PAX) {
			ASSERT_EQ(read_extras_at(e.at, e.name, e.st, e.extras, true), 0) << path;
		}
		entries.push_back(e);
	}

	std::vector<list_entry> entries;
};

struct counted_sink {
	int64_t bytes = 0;
};

la_ssize_t count_bytes(struct archive *, void *data, const void *, size_t len)
{
	static_cast<counted_sink *>(data)->bytes += static_cast<int64_t>(len);
	return static_cast<la_ssize_t>(len);
}

void write_prefix(format_kind f, const std::vector<list_entry> &entries, size_t count, bool check,
                  int64_t &written, int64_t &predicted, int64_t *unblocked)
{
	struct archive *a = archive_write_new();
	ASSERT_NE(a, nullptr);
	ASSERT_TRUE(format_set_writer(f, a, false));
	counted_sink sink;
	ASSERT_EQ(archive_write_open(a, &sink, nullptr, count_bytes, nullptr), ARCHIVE_OK);
	ASSERT_TRUE(format_begin(f, a));
	struct archive_entry *ae = archive_entry_new();
	entry_header h;
	h.ae = ae;
	first_names firsts;
	int64_t offset = 0;
	for (size_t i = 0; i < count; i++) {
		const list_entry &e = entries[i];
		const std::string *first = earlier_name(firsts, e.st, e.path);
		std::string data, target;
		if (S_ISLNK(e.st.st_mode)) {
			char buf[4096];
			ssize_t n = readlink(e.name.c_str(), buf, sizeof buf);
			ASSERT_GT(n, 0);
			target.assign(buf, n);
		} else if (S_ISREG(e.st.st_mode) && !first && e.st.st_size < (64 << 20)) {
			data = read_file(e.name);
		}
		int64_t stored = format_stored(f, e, !first);
		format_fill_header(f, h, e, target.empty() ? nullptr : target.c_str(), first,
		                   stored);
		entry_bytes b = format_entry_bytes(f, e, h, !first);
		ASSERT_TRUE(format_write_header(f, a, h)) << archive_error_string(a);
		offset += b.header;
		// libarchive writes a link's target, its data in newc, with its
		// header.
		if (!target.empty())
			offset += b.data;
		if (check) {
			ASSERT_EQ(archive_filter_bytes(a, 0), offset)
			    << "after the header of " << e.path;
		}
		if (f == FORMAT_PAX && e.extras.sparse && !first) {
			// The map, then the pieces of data only, which read as zeros.
			std::string bytes = pax_sparse_map(e.extras.data, e.st.st_size);
			for (const extent &x : e.extras.data)
				bytes.append(static_cast<size_t>(x.length), '\0');
			ASSERT_EQ(archive_write_data(a, bytes.data(), bytes.size()),
			          static_cast<la_ssize_t>(bytes.size()));
		} else if (!data.empty()) {
			ASSERT_EQ(archive_write_data(a, data.data(), data.size()),
			          static_cast<la_ssize_t>(data.size()));
		} else if (S_ISREG(e.st.st_mode) && !first && e.st.st_size > 0) {
			// A huge sparse file: zeros, which are its holes.
			std::string zeros(1 << 20, '\0');
			for (int64_t left = e.st.st_size; left > 0;) {
				size_t n =
				    static_cast<size_t>(std::min<int64_t>(left, zeros.size()));
				ASSERT_EQ(archive_write_data(a, zeros.data(), n),
				          static_cast<la_ssize_t>(n));
				left -= static_cast<int64_t>(n);
			}
		}
		if (f == FORMAT_PAX && stored % 512) {
			std::string pad(512 - stored % 512, '\0');
			ASSERT_EQ(archive_write_data(a, pad.data(), pad.size()),
			          static_cast<la_ssize_t>(pad.size()));
		}
		if (f != FORMAT_PAX) {
			ASSERT_EQ(archive_write_finish_entry(a), ARCHIVE_OK);
		}
		if (target.empty())
			offset += b.data;
		if (check) {
			ASSERT_EQ(archive_filter_bytes(a, 0), offset)
			    << "after the data of " << e.path;
		}
	}
	ASSERT_TRUE(format_end(f, a));
	ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
	if (unblocked)
		*unblocked = archive_filter_bytes(a, 0);
	archive_entry_free(ae);
	archive_write_free(a);
	written = sink.bytes;
	predicted = offset;
}

TEST_P(FormatSizes, EveryHeaderAndDataOffsetIsLibarchivesOwn)
{
	make_entries();
	int64_t written = 0, predicted = 0;
	write_prefix(GetParam().format, entries, entries.size(), true, written, predicted);
	EXPECT_EQ(written, format_archive_bytes(GetParam().format, predicted));
}

// The end and the padding to whole blocks, for archives ending at every
// point of the entries above, so at many places within a block.
TEST_P(FormatSizes, EveryArchiveEndsWhereThePredictionSays)
{
	const FormatCase &f = GetParam();
	make_entries();
	add_fills();
	std::set<int64_t> within_block;
	for (size_t count = 0; count <= entries.size(); count++) {
		int64_t written = 0, predicted = 0;
		write_prefix(f.format, entries, count, false, written, predicted);
		ASSERT_EQ(written, format_archive_bytes(f.format, predicted))
		    << "the first " << count << " entries";
		EXPECT_EQ(written % f.block, 0);
		within_block.insert(predicted % f.block);
	}
	// Enough places within a block that a wrong rounding shows.
	EXPECT_GE(within_block.size(), 10u);
}

// An archive of more than one of the writer's blocks: the last is padded to
// whole blocks of the format counted from the start of the archive.
TEST_P(FormatSizes, AnArchiveOfSeveralWriteBlocksEndsWhereThePredictionSays)
{
	write_file(at("large"), std::string(3000000, 'x'));
	add("large");
	int64_t written = 0, predicted = 0;
	write_prefix(GetParam().format, entries, entries.size(), false, written, predicted);
	EXPECT_GT(written, 2 << 20);
	EXPECT_EQ(written, format_archive_bytes(GetParam().format, predicted));
}

const FormatCase format_cases[] = {
    {"Newc", FORMAT_NEWC, 512, 4},
    {"Pax", FORMAT_PAX, 10240, 512},
};
INSTANTIATE_TEST_SUITE_P(Formats, FormatSizes, testing::ValuesIn(format_cases),
                         [](const auto &info) { return info.param.name; });

} // namespace

// The plan counts a sparse file's map without writing it: at every length of
// its text, on both sides of a block's end, the count is the map's size.
TEST(PaxSparseMap, CountedAsWrittenAtEveryLength)
{
	for (int pieces = 1; pieces <= 70; pieces++)
		for (int64_t length = 1; length <= 10000000000000000LL; length *= 10) {
			std::vector<extent> data;
			for (int i = 0; i < pieces; i++)
				data.push_back({int64_t(i) * 20000000000000000LL, length});
			for (int64_t beyond : {int64_t(0), int64_t(5)}) {
				int64_t size = data.back().offset + data.back().length + beyond;
				EXPECT_EQ(pax_sparse_map_bytes(data, size),
				          static_cast<int64_t>(pax_sparse_map(data, size).size()))
				    << pieces << " pieces of " << length << " bytes, " << beyond
				    << " bytes of hole at the end";
			}
		}
}

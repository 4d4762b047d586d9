// The sizes the format predicts, checked against what libarchive writes,
// entry by entry: the offset after each header and after each entry's data,
// over entries of every kind, names of every length modulo four and data of
// every length modulo four, hard links, and the end of the archive for every
// prefix of them, so that no padding hides a wrong formula.
#include "archive/cpio_check.h"

#include "entries.h"
#include "format.h"
#include "links.h"

#include <archive.h>
#include <archive_entry.h>
#include <set>
#include <sys/sysmacros.h>

namespace
{

// Writes the first `count` entries as the companion's writer does, checking
// each offset against the prediction when `check`; gives the bytes the
// archive takes on disk, blocks and all, the sum the formulas predict for
// its entries, and what libarchive wrote before padding the last block.
void write_prefix(const std::string &root, const std::vector<list_entry> &entries, size_t count,
                  bool check, int64_t &written, int64_t &predicted, int64_t *unblocked = nullptr);

class FormatSizes : public ArchiveTest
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
	}

	// Two files whose data makes the archive of the entries up to the
	// first end exactly at a block's end, and up to the second 4 bytes
	// past one, as libarchive counts the archive before its last block is
	// padded.
	void add_fills()
	{
		for (int past : {0, 4}) {
			std::string name = "t/fill" + std::to_string(past);
			write_file(at(name), "");
			add(name);
			int64_t written = 0, predicted = 0, unblocked = 0;
			write_prefix(work, entries, entries.size(), false, written, predicted,
			             &unblocked);
			int64_t size = ((past - unblocked) % 512 + 512) % 512;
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

void write_prefix(const std::string &root, const std::vector<list_entry> &entries, size_t count,
                  bool check, int64_t &written, int64_t &predicted, int64_t *unblocked)
{
	struct archive *a = archive_write_new();
	ASSERT_NE(a, nullptr);
	ASSERT_TRUE(format_set_writer(FORMAT_NEWC, a, false));
	counted_sink sink;
	ASSERT_EQ(archive_write_open(a, &sink, nullptr, count_bytes, nullptr), ARCHIVE_OK);
	struct archive_entry *ae = archive_entry_new();
	linked_files linked;
	int64_t offset = 0;
	for (size_t i = 0; i < count; i++) {
		const list_entry &e = entries[i];
		bool here = data_goes_here(linked, e.st);
		std::string data, target;
		if (S_ISLNK(e.st.st_mode)) {
			char buf[4096];
			ssize_t n = readlink((root + "/" + e.path).c_str(), buf, sizeof buf);
			ASSERT_GT(n, 0);
			target.assign(buf, n);
		} else if (S_ISREG(e.st.st_mode) && here) {
			data = read_file(root + "/" + e.path);
		}
		format_fill_header(
		    FORMAT_NEWC, ae, e, target.empty() ? nullptr : target.c_str(),
		    static_cast<int64_t>(target.empty() ? data.size() : target.size()));
		entry_bytes b = format_entry_bytes(FORMAT_NEWC, e, here);
		ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
		offset += b.header;
		// libarchive writes a link's target, its data in newc, with its
		// header.
		if (!target.empty())
			offset += b.data;
		if (check) {
			ASSERT_EQ(archive_filter_bytes(a, 0), offset)
			    << "after the header of " << e.path;
		}
		if (!data.empty()) {
			ASSERT_EQ(archive_write_data(a, data.data(), data.size()),
			          static_cast<la_ssize_t>(data.size()));
		}
		ASSERT_EQ(archive_write_finish_entry(a), ARCHIVE_OK);
		if (target.empty())
			offset += b.data;
		if (check) {
			ASSERT_EQ(archive_filter_bytes(a, 0), offset)
			    << "after the data of " << e.path;
		}
	}
	ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
	if (unblocked)
		*unblocked = archive_filter_bytes(a, 0);
	archive_entry_free(ae);
	archive_write_free(a);
	written = sink.bytes;
	predicted = offset;
}

TEST_F(FormatSizes, EveryHeaderAndDataOffsetIsLibarchivesOwn)
{
	make_entries();
	int64_t written = 0, predicted = 0;
	write_prefix(work, entries, entries.size(), true, written, predicted);
	EXPECT_EQ(written, format_archive_bytes(FORMAT_NEWC, predicted));
}

// The trailer and the padding to whole blocks, for archives ending at every
// point of the entries above, so at many places within a block.
TEST_F(FormatSizes, EveryArchiveEndsWhereThePredictionSays)
{
	make_entries();
	add_fills();
	std::set<int64_t> within_block;
	for (size_t count = 0; count <= entries.size(); count++) {
		int64_t written = 0, predicted = 0;
		write_prefix(work, entries, count, false, written, predicted);
		ASSERT_EQ(written, format_archive_bytes(FORMAT_NEWC, predicted))
		    << "the first " << count << " entries";
		EXPECT_EQ(written % 512, 0);
		within_block.insert(predicted % 512);
	}
	// Enough places within a block that a wrong rounding shows.
	EXPECT_GE(within_block.size(), 20u);
}

} // namespace

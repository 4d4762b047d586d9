// The archive is the truth; its index only points into it. An index made
// to say otherwise, with every checksum of the set made again as whoever
// makes a medium can, is damage that --verify names, and what --extract
// writes comes from the archive's own headers.
#include "archive/fixture.h"
#include "archive/restore.h"

#include "checksum.h"
#include "fd.h"

#include <fcntl.h>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string sha256_of(const std::string &text)
{
	sha256 d;
	EXPECT_TRUE(sha256_begin(d));
	sha256_add(d, text.data(), text.size());
	return sha256_end(d);
}

std::vector<std::string> fields_of(const std::string &line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	for (std::string f; std::getline(in, f, ' ');)
		out.push_back(f);
	return out;
}

std::string joined(const std::vector<std::string> &fields)
{
	std::string out;
	for (const std::string &f : fields)
		out += (out.empty() ? "" : " ") + f;
	return out;
}

// The text of lines ending in a "sha256 HEX" line of everything before it,
// that line made again.
std::string sealed(std::vector<std::string> lines)
{
	lines.pop_back();
	std::string text;
	for (const std::string &l : lines)
		text += l + "\n";
	return text + "sha256 " + sha256_of(text) + "\n";
}

// The lines of an index's entries: an e line with the lines after it that
// belong to it (u, g, l, h, ...), by name.
using edit = std::function<void(std::vector<std::string> &lines, size_t e_line)>;

// The e line's fields: e HEADER DATA STORED KIND MODE UID GID MTIME ATIME
// CTIME SIZE DEV INO NLINK RDEV SHA256 NAME.
enum field {
	HEADER = 1,
	DATA,
	STORED,
	KIND,
	MODE,
	UID,
	GID,
	MTIME,
	ATIME,
	CTIME,
	SIZE,
	DEV,
	INO,
	NLINK
};

edit set_field(field f, std::function<std::string(const std::string &)> to)
{
	return [f, to](std::vector<std::string> &lines, size_t at) {
		std::vector<std::string> fs = fields_of(lines[at]);
		fs[f] = to(fs[f]);
		lines[at] = joined(fs);
	};
}

class IndexTruth : public ArchiveTest
{
      protected:
	std::string suffix;
	std::string archive_name = "cpio-list.000";

	void make_tree()
	{
		make_dir(at("data"));
		make_dir(at("data/photos"));
		write_file(at("data/photos/a"), "the real photo\n");
		write_file(at("data/photos/b"), "another photo, of other bytes\n");
		ASSERT_EQ(symlink("a", at("data/photos/link").c_str()), 0);
		ASSERT_EQ(chmod(at("data/photos/a").c_str(), 0644), 0);
		ASSERT_EQ(chmod(at("data/photos/b").c_str(), 0644), 0);
	}
	void make_set(const std::string &format, const std::string &compress)
	{
		ASSERT_NO_FATAL_FAILURE(make_tree());
		ASSERT_EQ(run({"data"}).status, 0);
		std::vector<std::string> args = {"--format=" + format};
		suffix = format == "pax" ? ".tar" : ".cpio";
		if (compress != "none") {
			args.push_back("--compress=" + compress);
			suffix += ".zst";
		}
		Outcome r = archive(args);
		ASSERT_EQ(r.status, 0) << r.err;
		archive_name += suffix;
	}
	std::string index() const
	{
		return at(archive_name + ".idx");
	}
	// Edits the index's entry of `name`, then makes its checksum line and
	// the set's record's line of it and the record's own checksum again.
	void craft(const std::string &name, const edit &change)
	{
		std::vector<std::string> lines = split_lines(read_file(index()));
		std::string old_sha = fields_of(lines.back())[1];
		bool found = false;
		for (size_t i = 0; i < lines.size(); i++) {
			std::vector<std::string> fs = fields_of(lines[i]);
			if (fs[0] == "e" && fs.back() == name) {
				change(lines, i);
				found = true;
				break;
			}
		}
		ASSERT_TRUE(found) << name;
		std::string text = sealed(lines);
		write_file(index(), text);
		std::string new_sha = fields_of(split_lines(text).back())[1];
		std::vector<std::string> record = split_lines(read_file(at("cpio-list.set")));
		for (std::string &l : record)
			l = replace_all(l, old_sha, new_sha);
		write_file(at("cpio-list.set"), sealed(record));
	}
};

struct damage_case {
	const char *name;
	const char *entry; // the index's entry edited
	edit change;
	const char *said; // after "ARCHIVE: entry N (ENTRY): "
};
PRINTS_AS_NAME(damage_case)

const damage_case damage_cases[] = {
    {"HeaderOffset", "data/photos/b",
     set_field(HEADER, [](const std::string &v) { return std::to_string(std::stoll(v) + 4); }),
     "its index says its header at byte "},
    {"Mode", "data/photos/a", set_field(MODE, [](const std::string &) { return "4755"; }),
     "its index says mode 4755 where the archive holds 0644"},
    {"Owner", "data/photos/a",
     set_field(UID, [](const std::string &v) { return std::to_string(std::stoll(v) + 1); }),
     "its index says owner "},
    {"Kind", "data/photos/a", set_field(KIND, [](const std::string &) { return "p"; }),
     "its index says the kind p where the archive holds f"},
    {"Size", "data/photos/a", set_field(SIZE, [](const std::string &) { return "16"; }),
     "its index says a size of 16 where the archive holds 15"},
    {"Time", "data/photos/a",
     set_field(MTIME, [](const std::string &) { return "1000000000.000000000"; }),
     "its index says modified at 1000000000.000000000 where the archive holds "},
    {"Name", "data/photos/a",
     [](std::vector<std::string> &lines, size_t at) {
	     lines[at] = replace_all(lines[at], "data/photos/a", "data/photos/c");
     },
     "its index says the name 'data/photos/c' where the archive holds 'data/photos/a'"},
    {"DataDigest", "data/photos/a",
     [](std::vector<std::string> &lines, size_t at) {
	     std::vector<std::string> fs = fields_of(lines[at]);
	     fs[fs.size() - 2] = sha256_of("other data\n");
	     lines[at] = joined(fs);
     },
     "its index says a data SHA-256 "},
    // The data digest kept, its one block's changed.
    {"BlockDigest", "data/photos/a",
     [](std::vector<std::string> &lines, size_t at) {
	     size_t b = at + 1;
	     while (b < lines.size() && lines[b].compare(0, 2, "b ") != 0)
		     b++;
	     ASSERT_LT(b, lines.size());
	     lines[b] = "b " + sha256_of("other data\n");
     },
     "its index says a block 1 SHA-256 "},
    {"LinkTarget", "data/photos/link",
     [](std::vector<std::string> &lines, size_t at) {
	     for (size_t i = at + 1; i < lines.size() && lines[i][0] != 'e'; i++)
		     if (lines[i].compare(0, 2, "l ") == 0)
			     lines[i] = "l b";
     },
     "its index says a target 'b' where the archive holds 'a'"},
    {"LinkGroup", "data/photos/a",
     [](std::vector<std::string> &lines, size_t at) {
	     for (std::string &l : lines) {
		     std::vector<std::string> a = fields_of(l);
		     if (a[0] != "e" || a.back() != "data/photos/b")
			     continue;
		     std::vector<std::string> b = fields_of(lines[at]);
		     b[DEV] = a[DEV];
		     b[INO] = a[INO];
		     a[NLINK] = b[NLINK] = "2";
		     l = joined(a);
		     lines[at] = joined(b);
	     }
     },
     "its index makes it one file with 'data/photos/b' where the archive holds them as two files"},
};

class IndexDamage : public IndexTruth,
                    public testing::WithParamInterface<std::tuple<const char *, damage_case>>
{
};

TEST_P(IndexDamage, VerifyNamesIt)
{
	std::string format = std::get<0>(GetParam());
	const damage_case &c = std::get<1>(GetParam());
	ASSERT_NO_FATAL_FAILURE(make_set(format.substr(0, format.find('-')),
	                                 format.find('-') == std::string::npos ? "none" : "zstd"));
	ASSERT_EQ(archive({"--verify"}).status, 0);
	ASSERT_NO_FATAL_FAILURE(craft(c.entry, c.change));
	// Every entry is matched, its data's digests too, without --compare.
	Outcome r = archive({"--verify"});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_NE(r.err.find(archive_name + ": entry "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(std::string(c.entry) + "): " + c.said), std::string::npos) << r.err;
	EXPECT_EQ(r.out.find("OK"), std::string::npos) << r.out;
	// --compare reads the data itself: the index is matched all the same.
	r = archive({"--verify", "--compare"});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_NE(r.err.find(std::string(c.entry) + "): " + c.said), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Sets, IndexDamage,
                         testing::Combine(testing::Values("newc", "pax", "newc-zstd", "pax-zstd"),
                                          testing::ValuesIn(damage_cases)),
                         [](const auto &info) {
	                         return replace_all(std::get<0>(info.param), "-", "_") + "_" +
	                                std::get<1>(info.param).name;
                         });

// An index whose own checksum fails is damage in every format.
class DamagedNewcIndex : public IndexTruth, public testing::WithParamInterface<const char *>
{
};

TEST_P(DamagedNewcIndex, Fails)
{
	ASSERT_NO_FATAL_FAILURE(make_set("newc", GetParam()));
	std::string text = read_file(index());
	text[text.find(" f 644 ") + 3] = '7';
	write_file(index(), text);
	Outcome r = archive({"--verify"});
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_NE(r.err.find(archive_name + ".idx: "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("the archive's entries cannot be checked against it"),
	          std::string::npos)
	    << r.err;
}

INSTANTIATE_TEST_SUITE_P(Filters, DamagedNewcIndex, testing::Values("none", "zstd"));

// Two files an index gives one link number are two files all the same:
// a whole --extract writes both, each with its own data.
TEST_F(IndexTruth, ExtractKeepsFilesTheIndexMakesOne)
{
	ASSERT_NO_FATAL_FAILURE(make_set("pax", "none"));
	ASSERT_NO_FATAL_FAILURE(
	    craft("data/photos/a", [](std::vector<std::string> &lines, size_t at) {
		    for (std::string &l : lines) {
			    std::vector<std::string> b = fields_of(l);
			    if (b[0] != "e" || b.back() != "data/photos/b")
				    continue;
			    std::vector<std::string> a = fields_of(lines[at]);
			    a[DEV] = b[DEV];
			    a[INO] = b[INO];
			    a[NLINK] = b[NLINK] = "2";
			    l = joined(b);
			    lines[at] = joined(a);
		    }
	    }));
	Outcome r = archive({"--extract=out"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("out/data/photos/a")), "the real photo\n");
	EXPECT_EQ(read_file(at("out/data/photos/b")), "another photo, of other bytes\n");
	struct stat st;
	ASSERT_EQ(stat(at("out/data/photos/a").c_str(), &st), 0);
	EXPECT_EQ(st.st_nlink, 1u);
}

// The names of one file in several archives of a pax set are one file
// again after --extract, by their indexes; an index that makes a file of
// another archive one with a file that differs in what its archive holds of
// it is refused by --verify, naming both, and --extract makes two files.
struct cross_case {
	const char *name;
	const char *script; // in data, after the files are made
	const char *what;   // that differs
};
PRINTS_AS_NAME(cross_case)

class AcrossArchives : public IndexTruth, public testing::WithParamInterface<cross_case>
{
      protected:
	// data/one and data/z/one_again, one file, in lists 1 and 3; data/two in
	// list 2, of the same size and time.
	void make_cross_set(const char *script)
	{
		make_dir(at("data"));
		make_dir(at("data/z"));
		write_file(at("data/one"), pattern("one", 1500000));
		write_file(at("data/two"), pattern("two", 1500000));
		ASSERT_EQ(link(at("data/one").c_str(), at("data/z/one_again").c_str()), 0);
		Outcome r =
		    shell(at("data"), std::string("touch -d @1600000000 one two && ") + script);
		ASSERT_EQ(r.status, 0) << r.err;
		ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
		ASSERT_EQ(read_file(at("cpio-list.001")), "data/one\n");
		ASSERT_EQ(read_file(at("cpio-list.002")), "data/two\ndata/z\n");
		ASSERT_EQ(read_file(at("cpio-list.003")), "data/z/one_again\n");
		r = archive({"--format=pax"});
		ASSERT_EQ(r.status, 0) << r.err;
	}
};

TEST_F(AcrossArchives, NamesOfOneFileAreLinkedAgain)
{
	ASSERT_NO_FATAL_FAILURE(make_cross_set(":"));
	Outcome v = archive({"--verify", "--compare"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.err, "");
	Outcome x = archive({"--extract=out"});
	ASSERT_EQ(x.status, 0) << x.err;
	EXPECT_EQ(x.err, "");
	struct stat one, again;
	ASSERT_EQ(stat(at("out/data/one").c_str(), &one), 0);
	ASSERT_EQ(stat(at("out/data/z/one_again").c_str(), &again), 0);
	EXPECT_EQ(one.st_ino, again.st_ino);
	EXPECT_EQ(one.st_nlink, 2u);
	EXPECT_EQ(read_file(at("out/data/z/one_again")), pattern("one", 1500000));
}

TEST_P(AcrossArchives, IndexGroupThatDiffersIsRefused)
{
	ASSERT_NO_FATAL_FAILURE(make_cross_set(GetParam().script));
	// data/two made a name of data/one, in the index of another archive.
	std::vector<std::string> one;
	for (const std::string &l : split_lines(read_file(at("cpio-list.001.tar.idx"))))
		if (fields_of(l)[0] == "e" && fields_of(l).back() == "data/one")
			one = fields_of(l);
	ASSERT_FALSE(one.empty());
	archive_name = "cpio-list.002.tar";
	ASSERT_NO_FATAL_FAILURE(craft("data/two", [&](std::vector<std::string> &lines, size_t at) {
		std::vector<std::string> two = fields_of(lines[at]);
		two[DEV] = one[DEV];
		two[INO] = one[INO];
		two[NLINK] = one[NLINK];
		lines[at] = joined(two);
	}));
	const std::string said =
	    "lotsplit-archive: cpio-list.002.tar: entry 1 (data/two): its index "
	    "makes it one file with data/one of cpio-list.001.tar, whose " +
	    std::string(GetParam().what) + " differs";
	Outcome v = archive({"--verify"});
	EXPECT_EQ(v.status, 1);
	EXPECT_EQ(v.err, said + "\nlotsplit-archive: 1 of 4 archives failed to verify\n");
	EXPECT_EQ(v.out, "cpio-list.000.tar: OK, 1 entry\ncpio-list.001.tar: OK, 1 entry\n"
	                 "cpio-list.003.tar: OK, 1 entry\n");
	// An archive to a thread, taken last first: which name is the file the
	// others are measured against is the first a thread comes to, but each
	// name still has its own archive's data.
	Outcome t = archive({"-j", "4", "--extract=threads"}, {"LOTSPLIT_TEST_EXTRACT_REVERSED=1"});
	EXPECT_EQ(t.status, 1);
	EXPECT_NE(t.err.find("differs; extracted as a file of its own\n"), std::string::npos)
	    << t.err;
	EXPECT_EQ(read_file(at("threads/data/two")), read_file(at("data/two")));
	EXPECT_EQ(read_file(at("threads/data/one")), pattern("one", 1500000));
	EXPECT_EQ(read_file(at("threads/data/z/one_again")), pattern("one", 1500000));
	Outcome x = archive({"-j", "1", "--extract=out"});
	EXPECT_EQ(x.status, 1);
	EXPECT_EQ(x.err, said + "; extracted as a file of its own\n"
	                        "lotsplit-archive: 1 of 4 archives not extracted whole\n");
	EXPECT_EQ(read_file(at("out/data/two")), read_file(at("data/two")));
	EXPECT_EQ(read_file(at("out/data/one")), pattern("one", 1500000));
	struct stat one_st, two_st, again_st;
	ASSERT_EQ(stat(at("out/data/one").c_str(), &one_st), 0);
	ASSERT_EQ(stat(at("out/data/two").c_str(), &two_st), 0);
	ASSERT_EQ(stat(at("out/data/z/one_again").c_str(), &again_st), 0);
	EXPECT_NE(one_st.st_ino, two_st.st_ino);
	EXPECT_EQ(one_st.st_ino, again_st.st_ino);
}

const cross_case cross_cases[] = {
    {"Data", ":", "data SHA-256"},
    {"Size", "truncate -s 1400000 two", "size"},
    {"Mode", "chmod 600 two", "mode"},
    {"Time", "touch -d @1600000001 two", "modification time"},
};
INSTANTIATE_TEST_SUITE_P(Differs, AcrossArchives, testing::ValuesIn(cross_cases),
                         [](const auto &info) { return info.param.name; });

// --select restores an entry only from a header that is the one its index
// names: an index that makes photos/a setuid writes nothing.
class SelectedHeader : public IndexTruth, public testing::WithParamInterface<const char *>
{
};

TEST_P(SelectedHeader, MatchesItsIndex)
{
	ASSERT_NO_FATAL_FAILURE(make_set(GetParam(), "none"));
	ASSERT_NO_FATAL_FAILURE(
	    craft("data/photos/a", set_field(MODE, [](const std::string &) { return "4755"; })));
	Outcome r = archive({"--extract=out", "--select=data/photos/a"});
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_NE(r.err.find(archive_name +
	                     ": entry 5 (data/photos/a): the header there is not the "
	                     "one its index names: its index says mode 4755 where the archive "
	                     "holds 0644; not extracted"),
	          std::string::npos)
	    << r.err;
	struct stat st;
	EXPECT_NE(lstat(at("out/data/photos/a").c_str(), &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, SelectedHeader, testing::Values("newc", "pax"));

// A file of several blocks: each block's line is the SHA-256 of its MiB of
// the data, the last shorter; one made another, its data's digest kept, is
// damage --verify --compare names by its block (as it names a data digest:
// --verify alone takes no digest of the data besides the archive's own).
class BlockDigests : public IndexTruth, public testing::WithParamInterface<const char *>
{
};

TEST_P(BlockDigests, EachBlockCheckedByVerify)
{
	const std::string big = pattern("big", 3 * (1 << 20) + 5);
	ASSERT_NO_FATAL_FAILURE(make_tree());
	write_file(at("data/photos/big"), big);
	// And a sparse one, data between its holes (which pax leaves out):
	// its blocks are of the file as it reads.
	{
		unique_fd fd(open(at("data/photos/holes").c_str(), O_WRONLY | O_CREAT, 0644));
		ASSERT_TRUE(fd);
		const std::string some = pattern("holes", 4096);
		ASSERT_EQ(pwrite(fd.get(), some.data(), some.size(), 2 * (1 << 20) + 100),
		          static_cast<ssize_t>(some.size()));
		ASSERT_EQ(ftruncate(fd.get(), 5 * (1 << 20)), 0);
	}
	ASSERT_EQ(run({"data"}).status, 0);
	const std::string param = GetParam();
	const std::string format = param.substr(0, param.find('-'));
	const bool zstd = param.find('-') != std::string::npos;
	Outcome w = zstd ? archive({"--format=" + format, "--compress=zstd"})
	                 : archive({"--format=" + format});
	ASSERT_EQ(w.status, 0) << w.err;
	archive_name += std::string(format == "pax" ? ".tar" : ".cpio") + (zstd ? ".zst" : "");
	auto blocks_of = [](const std::string &data) {
		std::vector<std::string> b;
		for (size_t at = 0; at < data.size(); at += 1 << 20)
			b.push_back("b " + sha256_of(data.substr(at, 1 << 20)));
		return b;
	};
	const std::vector<std::string> want = blocks_of(big);
	std::map<std::string, std::vector<std::string>> got;
	std::string last;
	size_t entry = 0, number = 0;
	for (const std::string &line : split_lines(read_file(index()))) {
		std::vector<std::string> fs = fields_of(line);
		if (fs[0] == "e") {
			number++;
			last = fs.back();
			if (last == "data/photos/big")
				entry = number;
		}
		if (fs[0] == "b")
			got[last].push_back(line);
	}
	EXPECT_EQ(got["data/photos/big"], want);
	EXPECT_EQ(got["data/photos/holes"], blocks_of(read_file(at("data/photos/holes"))));
	EXPECT_EQ(got["data/photos/a"], blocks_of(read_file(at("data/photos/a"))));
	EXPECT_EQ(got.size(), 4u); // a, b, big and holes
	ASSERT_NE(entry, 0u);
	ASSERT_EQ(archive({"--verify", "--compare"}).status, 0);
	ASSERT_EQ(archive({"--verify"}).status, 0);
	const std::string index_text = read_file(index()), record = read_file(at("cpio-list.set"));
	// Its second block's digest, and its whole data's, each made another's:
	// the same words, and the one entry named, with --compare or without.
	const std::string other = sha256_of("other data\n");
	struct {
		edit change;
		std::string said;
	} const crafts[] = {
	    {[&other](std::vector<std::string> &lines, size_t at) {
		     size_t b = at + 1;
		     while (b < lines.size() && lines[b].compare(0, 2, "b ") != 0)
			     b++;
		     ASSERT_LT(b + 1, lines.size());
		     lines[b + 1] = "b " + other;
	     },
	     "its index says a block 2 SHA-256 " + other + " where the archive holds " +
	         want[1].substr(2)},
	    {[&other](std::vector<std::string> &lines, size_t at) {
		     std::vector<std::string> fs = fields_of(lines[at]);
		     fs[fs.size() - 2] = other;
		     lines[at] = joined(fs);
	     },
	     "its index says a data SHA-256 " + other + " where the archive holds " +
	         sha256_of(big)},
	};
	for (const auto &c : crafts) {
		write_file(index(), index_text);
		write_file(at("cpio-list.set"), record);
		ASSERT_NO_FATAL_FAILURE(craft("data/photos/big", c.change));
		const std::string said = archive_name + ": entry " + std::to_string(entry) +
		                         " (data/photos/big): " + c.said + "\n";
		for (const std::vector<std::string> &args :
		     {std::vector<std::string>{"--verify"}, {"--verify", "--compare"}}) {
			Outcome r = archive(args);
			EXPECT_EQ(r.status, 1) << r.out;
			EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
			EXPECT_EQ(r.err.find(": entry "), r.err.rfind(": entry ")) << r.err;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Formats, BlockDigests,
                         testing::Values("newc", "pax", "newc-zstd", "pax-zstd"),
                         [](const auto &info) { return replace_all(info.param, "-", "_"); });

} // namespace

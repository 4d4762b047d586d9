// Media that stand alone: checksum files and the manifest that sha256sum
// checks where they are, a set verified and restored without its lists or
// its master list, an archive lost or damaged with and without --keep-going,
// one medium on its own with --only, and sets written before in the form of
// then.
#include "archive/restore.h"
#include "media.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sys/stat.h>

namespace
{

const std::string prog = "lotsplit-archive: ";

std::vector<std::string> with(std::vector<std::string> args, bool flag, const char *word)
{
	if (flag)
		args.push_back(word);
	return args;
}

class MediaTest : public RestoreTest
{
      protected:
	// A set of a tree without a newline name, its master list `master`
	// (in a folder of its own when it names one), with these options.
	void make_plain_set(const std::string &master, std::vector<std::string> args = {})
	{
		make_tree(at("data"), false);
		if (dir_of(master) != ".")
			make_dir(at(dir_of(master)));
		ASSERT_EQ(run({"-c", "1", "-o", master, "data"}).status, 0);
		lists = split_lines(read_file(at(master)));
		args.push_back("--");
		args.push_back(master);
		Outcome r = archive(args);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	// Every name of a list that is no folder stands below `root`, or none
	// does; `but` is the other way.
	void expect_restored(const std::string &root, const std::string &list, bool there,
	                     const std::string &but = "")
	{
		for (const auto &line : split_lines(read_file(at(list)))) {
			struct stat st;
			if (lstat(at("data/../" + line).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
				continue;
			EXPECT_EQ(exists(root + "/" + line), there != (line == but))
			    << list << ": " << line;
		}
	}
};

// --- An archive lost or damaged ----------------------------------------------

enum damage { REMOVED, FLIPPED, CUT, MEDIUM_GONE };

struct LostCase {
	const char *name;
	damage how;
	bool keep_going;
};
PRINTS_AS_NAME(LostCase)

const LostCase lost_cases[] = {
    {"Removed", REMOVED, false},        {"RemovedKeepGoing", REMOVED, true},
    {"FlippedByte", FLIPPED, false},    {"FlippedByteKeepGoing", FLIPPED, true},
    {"CutShort", CUT, false},           {"CutShortKeepGoing", CUT, true},
    {"MediumGone", MEDIUM_GONE, false}, {"MediumGoneKeepGoing", MEDIUM_GONE, true},
};

class LostArchive : public MediaTest, public testing::WithParamInterface<LostCase>
{
};

TEST_P(LostArchive, OthersRestoredAndTheLostNamed)
{
	const LostCase &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(make_set(OWN));
	// The archive of one name of a file of three names in three lists.
	size_t k = list_holding(lists, "data/other/three");
	const std::string lost = archive_of(k);
	size_t by_index = index_lines(at(lost + ".idx"), "e").size();
	size_t by_list = split_lines(read_file(at(lists[k]))).size();
	std::string reason = prog + lost + ": No such file or directory\n";
	switch (c.how) {
	case REMOVED:
		ASSERT_EQ(unlink(at(lost).c_str()), 0);
		break;
	case MEDIUM_GONE:
		for (const char *suffix : {"", ".sha256", ".idx"})
			ASSERT_EQ(unlink(at(lost + suffix).c_str()), 0);
		break;
	case FLIPPED:
		// Inside the data of data/other/three alone.
		for (const auto &e : index_lines(at(lost + ".idx"), "e"))
			if (e.back() == "data/other/three") {
				ASSERT_TRUE(std::stoll(e[2]) <= 200000 &&
				            200000 < std::stoll(e[2]) + std::stoll(e[3]));
			}
		ASSERT_NO_FATAL_FAILURE(flip_byte(at(lost), 200000));
		reason = prog + lost + ": SHA-256 ";
		break;
	case CUT:
		ASSERT_EQ(truncate(at(lost).c_str(), 300000), 0);
		reason = prog + lost + ": SHA-256 ";
		break;
	}
	// --verify counts the archive lost whole; --extract restores past a byte
	// flipped in the data of its first entry all but that entry (a cut
	// inside it loses every entry).
	std::string lost_line =
	    c.how == MEDIUM_GONE
	        ? prog + lost + ": " + entries_text(by_list) + " lost (by its list)\n"
	        : prog + lost + ": " + entries_text(by_index) + " lost (by its index)\n";
	std::string extract_lost_line =
	    c.how == FLIPPED
	        ? prog + lost + ": 1 of its " + entries_text(by_index) + " lost (by its index)\n"
	        : lost_line;
	std::string link_line = prog + "a file of several names, 1 of them in the lost archive " +
	                        lost + ": restored without them\n";
	std::string total = std::to_string(lists.size());

	Outcome r = archive(with({"--extract", "out"}, c.keep_going, "--keep-going"));
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
	if (!c.keep_going) {
		EXPECT_EQ(r.out, "");
		EXPECT_NE(r.err.find(prog + "nothing extracted\n"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find(" lost ("), std::string::npos) << r.err;
		EXPECT_FALSE(exists(at("out")));
	} else {
		std::vector<std::string> want;
		for (size_t i = 0; i < lists.size(); i++)
			if (i != k)
				want.push_back(archive_of(i) + ": " +
				               entries_text(entries_of(lists[i])) + " extracted");
		EXPECT_EQ(split_lines(r.out), want);
		EXPECT_NE(r.err.find(extract_lost_line), std::string::npos) << r.err;
		EXPECT_NE(r.err.find(prog + "1 of " + total + " archives not extracted whole\n"),
		          std::string::npos)
		    << r.err;
		// The lost archive's index, where it is there, tells which
		// files lost a name with it.
		bool linked = r.err.find(link_line.substr(prog.size())) != std::string::npos;
		EXPECT_EQ(linked, c.how != MEDIUM_GONE) << r.err;
		for (size_t i = 0; i < lists.size(); i++)
			expect_restored(at("out"), lists[i], i != k || c.how == FLIPPED,
			                i == k && c.how == FLIPPED ? "data/other/three" : "");
		// Its other names hold the data, linked as one file still.
		struct stat one, two;
		ASSERT_EQ(lstat(at("out/data/hard/one").c_str(), &one), 0);
		ASSERT_EQ(lstat(at("out/data/hard/two").c_str(), &two), 0);
		EXPECT_EQ(one.st_ino, two.st_ino);
		EXPECT_EQ(one.st_nlink, 2u);
		EXPECT_EQ(read_file(at("out/data/hard/one")), read_file(at("data/hard/one")));
	}

	Outcome v = archive(with({"--verify"}, c.keep_going, "--keep-going"));
	EXPECT_EQ(v.status, 1);
	std::vector<std::string> ok;
	for (size_t i = 0; i < lists.size(); i++)
		if (i != k)
			ok.push_back(archive_of(i) + ": OK, " + entries_text(entries_of(lists[i])));
	EXPECT_EQ(split_lines(v.out), ok);
	EXPECT_NE(v.err.find(reason), std::string::npos) << v.err;
	EXPECT_EQ(v.err.find(lost_line) != std::string::npos, c.keep_going) << v.err;
	EXPECT_NE(v.err.find(prog + "1 of " + total + " archives failed to verify\n"),
	          std::string::npos)
	    << v.err;
}

INSTANTIATE_TEST_SUITE_P(Media, LostArchive, testing::ValuesIn(lost_cases),
                         [](const auto &info) { return info.param.name; });

// Without a manifest an archive cut short is found only as it is read: what
// came before the cut is restored, and the entries from the one it cuts are
// counted lost, by the index.
TEST_F(MediaTest, CutShortWithoutManifestKeepsWhatCameBefore)
{
	make_dir(at("data"));
	for (const char *f : {"a", "b", "c", "d"})
		write_file(at(std::string("data/") + f), pattern(f, 200 * 1000));
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	lists = split_lines(read_file(at("cpio-list")));
	ASSERT_EQ(archive({}).status, 0);
	const std::string a = archive_of(0);
	// The third entry's data, cut in its middle.
	std::vector<std::vector<std::string>> entries = index_lines(at(a + ".idx"), "e");
	ASSERT_GE(entries.size(), 4u);
	ASSERT_EQ(entries[2][4], "f");
	off_t cut = std::stoll(entries[2][2]) + std::stoll(entries[2][3]) / 2;
	ASSERT_EQ(truncate(at(a).c_str(), cut), 0);
	Outcome r = archive({"--extract=out", "--no-manifest", "--keep-going"});
	EXPECT_EQ(r.status, 1);
	std::string third = entries[2].back();
	EXPECT_NE(r.err.find(prog + a + ": " + third + ": "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(prog + a + ": " + std::to_string(entries.size() - 2) + " of its " +
	                     entries_text(entries.size()) + " lost (by its index)\n"),
	          std::string::npos)
	    << r.err;
	EXPECT_FALSE(exists(at("out/" + third)));
	for (size_t i = 0; i < 2; i++)
		EXPECT_TRUE(exists(at("out/" + entries[i].back()))) << entries[i].back();
	// Without --keep-going it is named as damaged all the same, no count.
	shell(base, "chmod -R u+w work/out; rm -rf work/out");
	r = archive({"--extract=out", "--no-manifest"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err.find(" lost ("), std::string::npos) << r.err;
}

// A name of a file of several names whose data only a lost archive held (as
// a writer that puts a file's data in one archive only would leave it): named
// from the indexes, the lost archive's beside it.
TEST_F(MediaTest, ANameWhoseDataWasOnlyInTheLostArchiveIsNamed)
{
	NEED("sha256sum");
	make_dir(at("data"));
	make_dir(at("data/sub"));
	write_file(at("data/big"), pattern("big", 700 * 1000));
	ASSERT_EQ(link(at("data/big").c_str(), at("data/sub/link").c_str()), 0);
	write_file(at("data/sub/small"), "small\n");
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	lists = split_lines(read_file(at("cpio-list")));
	ASSERT_EQ(archive({}).status, 0);
	size_t k = list_holding(lists, "data/sub/link"), d = list_holding(lists, "data/big");
	ASSERT_NE(k, d);
	// The archive of the further name again, that name without its data,
	// and its index saying so.
	const std::string a = archive_of(k);
	std::string index, text;
	bool of_link = false; // the lines after its e line, its blocks' dropped with its data
	for (const auto &line : split_lines(read_file(at(a + ".idx")))) {
		if (line.compare(0, 7, "sha256 ") == 0)
			continue;
		std::vector<std::string> f;
		std::istringstream in(line);
		for (std::string w; in >> w;)
			f.push_back(w);
		if (!f.empty() && f[0] == "e")
			of_link = false;
		if (of_link && f[0] == "b")
			continue;
		if (f.size() == 18 && f[0] == "e" && f[17] == "data/sub/link") {
			of_link = true;
			f[3] = "0";
			f[16] = "-";
			std::string joined;
			for (const auto &w : f)
				joined += (joined.empty() ? "" : " ") + w;
			text += joined + "\n";
		} else {
			text += line + "\n";
		}
	}
	std::vector<made_entry> made;
	for (const auto &line : split_lines(read_file(at(lists[k])))) {
		struct stat st;
		ASSERT_EQ(lstat(at(line).c_str(), &st), 0) << line;
		if (S_ISDIR(st.st_mode))
			made.push_back({line, S_IFDIR | 0755, "", "", 0, 2});
		else if (line == "data/sub/link")
			made.push_back({line, S_IFREG | 0644, "", "", 9000, 2});
		else
			made.push_back({line, S_IFREG | 0644, read_file(at(line)), "", 0, 1});
	}
	ASSERT_NO_FATAL_FAILURE(make_archive(at(a), made));
	write_file(at(a + ".idx"), text);
	Outcome sum =
	    shell(work, "printf 'sha256 %s\\n' \"$(sha256sum < " + sh_word(a + ".idx") +
	                    " | cut -c1-64)\" >> " + sh_word(a + ".idx") + " && sha256sum -- " +
	                    sh_word(a) + " > " + sh_word(a + ".sha256") +
	                    " && cat cpio-list.0*.cpio.sha256 > cpio-list.sha256");
	ASSERT_EQ(sum.status, 0) << sum.err;
	// The archive that held the data, damaged; its index stays.
	ASSERT_NO_FATAL_FAILURE(flip_byte(at(archive_of(d)), 300000));
	Outcome r = archive({"--extract=out", "--keep-going"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find(prog + a +
	                     ": data/sub/link: a name of a file whose data was only in "
	                     "the lost archive " +
	                     archive_of(d) + ": not restored whole\n"),
	          std::string::npos)
	    << r.err;
	EXPECT_EQ(read_file(at("out/data/sub/small")), "small\n");
}

// --- A damaged archive restored past its damage --------------------------------

// Where a medium damaged one archive: bytes flipped (in one file's data, and
// in another's header), the archive cut in the middle of a large file's
// data, or a byte flipped in the middle zstd frame; the set's checksums,
// manifest and record left as they were.
enum past_damage { FLIPPED_BYTES, CUT_IN_BIG, MIDDLE_FRAME };

struct PastDamageCase {
	const char *name;
	const char *format;
	const char *compress;
	const char *suffix; // of the archives' names
	past_damage how;
	std::vector<std::string> lost; // of the tree's paths
};
PRINTS_AS_NAME(PastDamageCase)

// The names of data/c and everything in it.
std::vector<std::string> folder_c()
{
	std::vector<std::string> names = {"data/c"};
	for (int i = 0; i < 30; i++)
		names.push_back("data/c/g" + std::to_string(10 + i));
	return names;
}

std::vector<std::string> with_big(std::vector<std::string> names)
{
	names.insert(names.begin(), "data/big");
	return names;
}

const PastDamageCase past_damage_cases[] = {
    {"NewcBytesFlipped", "newc", "none", ".cpio", FLIPPED_BYTES, {"data/a/f15", "data/c/g20"}},
    {"PaxBytesFlipped", "pax", "none", ".tar", FLIPPED_BYTES, {"data/a/f15", "data/c/g20"}},
    {"NewcCut", "newc", "none", ".cpio", CUT_IN_BIG, with_big(folder_c())},
    {"PaxCut", "pax", "none", ".tar", CUT_IN_BIG, with_big(folder_c())},
    {"NewcZstdMiddleFrame", "newc", "zstd", ".cpio.zst", MIDDLE_FRAME, {"data/big"}},
    {"PaxZstdMiddleFrame", "pax", "zstd", ".tar.zst", MIDDLE_FRAME, {"data/big"}},
    // Read only from its start, a gzip archive is restored up to its damage.
    {"NewcGzipCut", "newc", "gzip", ".cpio.gz", CUT_IN_BIG, with_big(folder_c())},
};

class PastDamage : public MediaTest, public testing::WithParamInterface<PastDamageCase>
{
      protected:
	// Two lists: small files of several modes in data/a, a file of 9 MiB
	// (three zstd frames), small files in data/c; and data/z.
	void make_two_lists()
	{
		static const mode_t modes[] = {0600, 0640, 0644, 0755, 0444};
		std::string first = "data\ndata/a\n", second = "data/z\n";
		make_dir(at("data"));
		make_dir(at("data/a"));
		make_dir(at("data/c"));
		make_dir(at("data/z"));
		for (int i = 0; i < 30; i++) {
			std::string f = "data/a/f" + std::to_string(10 + i);
			write_file(at(f), pattern(f, 1000 + 97 * i));
			chmod(at(f).c_str(), modes[i % 5]);
			set_mtime(at(f), 1600000000 + i);
			first += f + "\n";
		}
		write_file(at("data/big"), pattern("big", 9 << 20));
		first += "data/big\ndata/c\n";
		for (int i = 0; i < 30; i++) {
			std::string f = "data/c/g" + std::to_string(10 + i);
			write_file(at(f), pattern(f, 700 + 131 * i));
			chmod(at(f).c_str(), modes[(i + 2) % 5]);
			first += f + "\n";
		}
		for (int i = 0; i < 10; i++) {
			std::string f = "data/z/h" + std::to_string(i);
			write_file(at(f), pattern(f, 3000));
			second += f + "\n";
		}
		chmod(at("data/a").c_str(), 0750);
		chmod(at("data/c").c_str(), 0705);
		for (const char *d : {"data/a", "data/c", "data/z", "data"})
			set_mtime(at(d), 1500000000);
		write_file(at("s.000"), first);
		write_file(at("s.001"), second);
		write_file(at("s"), "s.000\ns.001\n");
	}
};

TEST_P(PastDamage, AllButTheDamagedEntriesComeBack)
{
	const PastDamageCase &c = GetParam();
	make_two_lists();
	Outcome w = archive(
	    {std::string("--format=") + c.format, std::string("--compress=") + c.compress, "s"});
	ASSERT_EQ(w.status, 0) << w.err;
	const std::string damaged = std::string("s.000") + c.suffix;
	const std::string other = std::string("s.001") + c.suffix;
	std::vector<std::vector<std::string>> entries = index_lines(at(damaged + ".idx"), "e");
	ASSERT_EQ(entries.size(), 64u);
	// An entry's line by its name: e HEADER DATA STORED ...
	auto entry = [&](const std::string &name) {
		for (const auto &e : entries)
			if (e.back() == name)
				return e;
		ADD_FAILURE() << "no entry " << name;
		return entries[0];
	};
	auto number = [](const std::string &text) { return static_cast<off_t>(std::stoll(text)); };
	switch (c.how) {
	case FLIPPED_BYTES: {
		std::vector<std::string> data = entry("data/c/g20"), header = entry("data/a/f15");
		ASSERT_NO_FATAL_FAILURE(
		    flip_byte(at(damaged), number(data[2]) + number(data[3]) / 2));
		ASSERT_NO_FATAL_FAILURE(flip_byte(at(damaged), number(header[1])));
		break;
	}
	case CUT_IN_BIG: {
		std::vector<std::string> big = entry("data/big");
		struct stat st;
		ASSERT_EQ(stat(at(damaged).c_str(), &st), 0);
		// Not compressed, in the middle of its data; else in the middle
		// of the archive, which is mostly its data.
		off_t at_cut = std::string(c.compress) == "none"
		                   ? number(big[2]) + number(big[3]) / 2
		                   : st.st_size / 2;
		ASSERT_EQ(truncate(at(damaged).c_str(), at_cut), 0);
		break;
	}
	case MIDDLE_FRAME: {
		std::vector<std::vector<std::string>> frames =
		    index_lines(at(damaged + ".idx"), "z");
		ASSERT_EQ(frames.size(), 3u);
		ASSERT_NO_FATAL_FAILURE(
		    flip_byte(at(damaged), number(frames[1][3]) + number(frames[1][4]) / 2));
		break;
	}
	}

	Outcome r = archive({"--extract=out", "--keep-going", "s"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, other + ": " + entries_text(11) + " extracted\n");
	EXPECT_NE(r.err.find(prog + damaged + ": SHA-256 "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(prog + damaged + ": " + std::to_string(c.lost.size()) + " of its " +
	                     entries_text(64) + " lost (by its index)\n"),
	          std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find(prog + "1 of 2 archives not extracted whole\n"), std::string::npos)
	    << r.err;
	// Each entry lost named once, by its number and name.
	std::multiset<std::string> named;
	for (const auto &line : split_lines(r.err)) {
		const std::string head = prog + damaged + ": entry ";
		const std::string tail = "; not extracted";
		if (line.compare(0, head.size(), head) != 0 || line.size() < tail.size() ||
		    line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
			continue;
		size_t open = line.find(" (", head.size()), close = line.find("): ", open);
		ASSERT_NE(close, std::string::npos) << line;
		std::string name = line.substr(open + 2, close - open - 2);
		size_t n = std::stoul(line.substr(head.size(), open - head.size()));
		ASSERT_TRUE(n >= 1 && n <= entries.size()) << line;
		EXPECT_EQ(entries[n - 1].back(), name) << line;
		named.insert(name);
	}
	EXPECT_EQ(named, std::multiset<std::string>(c.lost.begin(), c.lost.end())) << r.err;
	// Every other entry byte for byte, with its mode, owner and times.
	std::map<std::string, std::string> was = snapshot(at("data")),
	                                   is = snapshot(at("out/data"));
	for (const auto &kv : was) {
		std::string path = kv.first.empty() ? "data" : "data/" + kv.first;
		bool lost = std::find(c.lost.begin(), c.lost.end(), path) != c.lost.end();
		if (lost)
			EXPECT_EQ(is.count(kv.first), 0u) << path;
		else
			EXPECT_EQ(is[kv.first], kv.second) << path;
	}
	EXPECT_EQ(is.size(), was.size() - c.lost.size());
}

INSTANTIATE_TEST_SUITE_P(Media, PastDamage, testing::ValuesIn(past_damage_cases),
                         [](const auto &info) { return info.param.name; });

// Without its index, a damaged archive is restored up to its damage only,
// unchecked, and said so once.
TEST_F(PastDamage, WithoutItsIndexUpToTheDamage)
{
	make_two_lists();
	ASSERT_EQ(archive({"s"}).status, 0);
	std::vector<std::vector<std::string>> entries = index_lines(at("s.000.cpio.idx"), "e");
	ASSERT_EQ(entries[32].back(), "data/big");
	ASSERT_EQ(truncate(at("s.000.cpio").c_str(),
	                   std::stoll(entries[32][2]) + std::stoll(entries[32][3]) / 2),
	          0);
	ASSERT_EQ(unlink(at("s.000.cpio.idx").c_str()), 0);
	Outcome r = archive({"--extract=out", "--keep-going", "s"});
	EXPECT_EQ(r.status, 1);
	const std::string said = "s.000.cpio.idx: No such file or directory; s.000.cpio is "
	                         "restored only up to its damage, unchecked\n";
	size_t at_said = r.err.find(said);
	EXPECT_NE(at_said, std::string::npos) << r.err;
	EXPECT_EQ(r.err.find(said, at_said + 1), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(prog + "s.000.cpio: 32 of its 64 entries lost (by its list)\n"),
	          std::string::npos)
	    << r.err;
	for (int i = 0; i < 30; i++) {
		std::string f = "data/a/f" + std::to_string(10 + i);
		EXPECT_EQ(read_file(at("out/" + f)), read_file(at(f))) << f;
	}
	EXPECT_FALSE(exists(at("out/data/big")));
	EXPECT_FALSE(exists(at("out/data/c")));
	EXPECT_EQ(read_file(at("out/data/z/h9")), read_file(at("data/z/h9")));
}

// Without the manifest, a header that cannot be read is found as the archive
// is read whole: the entries after it come from their index's offsets.
TEST_F(PastDamage, WithoutTheManifestPastAHeader)
{
	make_two_lists();
	for (const char *format : {"newc", "pax"}) {
		SCOPED_TRACE(format);
		shell(
		    base,
		    "chmod -R u+w work/out; rm -rf work/out work/s.0*.* work/s.set work/s.sha256");
		ASSERT_EQ(archive({std::string("--format=") + format, "s"}).status, 0);
		const std::string a = std::string("s.000.") + (format[0] == 'n' ? "cpio" : "tar");
		std::vector<std::vector<std::string>> entries = index_lines(at(a + ".idx"), "e");
		ASSERT_EQ(entries[7].back(), "data/a/f15");
		ASSERT_NO_FATAL_FAILURE(flip_byte(at(a), std::stoll(entries[7][1])));
		Outcome r = archive({"--extract=out", "--no-manifest", "--keep-going", "s"});
		EXPECT_EQ(r.status, 1);
		// Where libarchive finds the damage is its own (newc's reader skips
		// to the next header it finds); the entry lost is named once.
		const std::string named =
		    prog + a + ": entry 8 (data/a/f15): its header cannot be read";
		size_t first = r.err.find(named);
		EXPECT_NE(first, std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("(data/a/f15)", first + named.size()), std::string::npos)
		    << r.err;
		EXPECT_NE(r.err.find(prog + a + ": 1 of its 64 entries lost (by its index)\n"),
		          std::string::npos)
		    << r.err;
		std::map<std::string, std::string> was = snapshot(at("data")),
		                                   is = snapshot(at("out/data"));
		was.erase("a/f15");
		EXPECT_EQ(is, was);
	}
}

// --- Checksum files that travel --------------------------------------------------

// A set by where its master list is.
struct MasterCase {
	const char *name;
	const char *master;
};
PRINTS_AS_NAME(MasterCase)

const MasterCase travel_cases[] = {
    {"InTheFolderOfTheRun", "cpio-list"},
    {"InAFolderWithASpace", "lists dir/n"},
    {"InAFolderWithABackslash", "back\\slash/n"},
};

class Travel : public MediaTest, public testing::WithParamInterface<MasterCase>
{
};

TEST_P(Travel, Sha256sumChecksThemWhereTheyAre)
{
	NEED("sha256sum");
	const std::string master = GetParam().master;
	ASSERT_NO_FATAL_FAILURE(make_plain_set(master));
	// Each archive with its checksum file alone in another folder.
	const std::string away = base + "/a disc";
	for (const auto &list : lists) {
		make_dir(away);
		std::string name = base_of(list) + ".cpio";
		Outcome copy =
		    shell(work, "cp -- " + sh_word(list + ".cpio") + " " +
		                    sh_word(list + ".cpio.sha256") + " " + sh_word(away));
		ASSERT_EQ(copy.status, 0) << copy.err;
		Outcome check =
		    shell(away, "sha256sum -c --strict -- " + sh_word(name + ".sha256"));
		EXPECT_EQ(check.status, 0) << check.out << check.err;
		EXPECT_EQ(check.out, name + ": OK\n");
		shell(base, "rm -rf " + sh_word(away));
	}
	// The manifest, from its own folder.
	Outcome sums = shell(at(dir_of(master)),
	                     "sha256sum -c --strict -- " + sh_word(base_of(master) + ".sha256"));
	EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	std::vector<std::string> want;
	for (const auto &list : lists)
		want.push_back(base_of(list) + ".cpio: OK");
	EXPECT_EQ(split_lines(sums.out), want);
	// And the tool reads it from the folder of the run as before.
	Outcome v = archive({"--verify", "--", master});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.err, "");
}

INSTANTIATE_TEST_SUITE_P(Media, Travel, testing::ValuesIn(travel_cases),
                         [](const auto &info) { return info.param.name; });

// --- From the archives alone -----------------------------------------------------

struct AloneCase {
	const char *name;
	bool zstd;
	bool master_gone; // the manifest given in its place
	bool record_gone; // the lists then from the manifest's names
};
PRINTS_AS_NAME(AloneCase)

const AloneCase alone_cases[] = {
    {"ListsGone", false, false, false},
    {"ListsAndMasterGone", false, true, false},
    {"OnlyArchivesAndManifest", false, true, true},
    {"OnlyArchivesAndManifestZstd", true, true, true},
};

class FromArchivesAlone : public MediaTest, public testing::WithParamInterface<AloneCase>
{
};

TEST_P(FromArchivesAlone, VerifiesAndRestores)
{
	const AloneCase &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(make_set(c.zstd ? OWN_ZSTD : OWN));
	std::vector<std::string> ok;
	for (size_t i = 0; i < lists.size(); i++)
		ok.push_back(archive_of(i, c.zstd ? OWN_ZSTD : OWN) + ": OK, " +
		             entries_text(entries_of(lists[i])));
	for (const auto &list : lists)
		ASSERT_EQ(unlink(at(list).c_str()), 0);
	if (c.master_gone) {
		ASSERT_EQ(unlink(at("cpio-list").c_str()), 0);
	}
	if (c.record_gone) {
		ASSERT_EQ(unlink(at("cpio-list.set").c_str()), 0);
	}
	std::string master = c.master_gone ? "cpio-list.sha256" : "cpio-list";

	Outcome v = archive({"--verify", master});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(split_lines(v.out), ok);
	EXPECT_EQ(v.err, prog + "the lists are not there: entries were not compared with them\n");

	Outcome r = archive({"--extract", "out", master});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(split_lines(r.out).size(), lists.size()) << r.out;
	EXPECT_EQ(snapshot(at("out/data")), snapshot(at("data")));
}

INSTANTIATE_TEST_SUITE_P(Media, FromArchivesAlone, testing::ValuesIn(alone_cases),
                         [](const auto &info) { return info.param.name; });

// Some lists there, some not: said with their number, the others compared.
TEST_F(MediaTest, SomeListsGoneAreCounted)
{
	ASSERT_NO_FATAL_FAILURE(make_set(OWN));
	ASSERT_EQ(unlink(at(lists[0]).c_str()), 0);
	ASSERT_EQ(unlink(at(lists[2]).c_str()), 0);
	Outcome v = archive({"--verify"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.err, prog + "2 of " + std::to_string(lists.size()) +
	                     " lists are not there: the entries of their archives were not "
	                     "compared with them\n");
	// A list that is there is still compared.
	write_file(at(lists[1]), read_file(at(lists[1])) + "data/not-archived\n");
	v = archive({"--verify"});
	EXPECT_EQ(v.status, 1);
	EXPECT_NE(v.err.find("the list " + lists[1] + " names 1 more, such as data/not-archived"),
	          std::string::npos)
	    << v.err;
}

// --- Sets written before ---------------------------------------------------------

const MasterCase old_cases[] = {
    {"MasterHere", "cpio-list"},
    {"MasterInAFolder", "old lists/n"},
};

class OldForm : public MediaTest, public testing::WithParamInterface<MasterCase>
{
};

TEST_P(OldForm, StillVerifiesExtractsAndResumes)
{
	NEED("sha256sum");
	const std::string master = GetParam().master;
	ASSERT_NO_FATAL_FAILURE(make_plain_set(master));
	// As sets were written before: every name from the folder of the run.
	std::string names;
	for (const auto &list : lists) {
		std::string a = sh_word(list + ".cpio");
		names += " " + a;
		Outcome one =
		    shell(work, "sha256sum -- " + a + " > " + sh_word(list + ".cpio.sha256"));
		ASSERT_EQ(one.status, 0) << one.err;
	}
	Outcome all = shell(work, "sha256sum --" + names + " > " + sh_word(master + ".sha256"));
	ASSERT_EQ(all.status, 0) << all.err;
	ASSERT_EQ(split_lines(read_file(at(master + ".sha256")))[0].substr(66), lists[0] + ".cpio");

	Outcome v = archive({"--verify", "--", master});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.err, "");
	EXPECT_EQ(split_lines(v.out).size(), lists.size()) << v.out;
	Outcome r = archive({"--extract", "out", "--", master});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(describe_tree(at("out/data")), describe_tree(at("data")));
	// A resume keeps every archive, and writes the manifest anew, in the
	// form that travels.
	Outcome again = archive({"--", master});
	EXPECT_EQ(again.status, 0) << again.err;
	std::vector<std::string> lines = split_lines(again.out);
	ASSERT_EQ(lines.size(), lists.size()) << again.out;
	for (const auto &line : lines)
		EXPECT_NE(line.find(": kept from an earlier run, "), std::string::npos) << line;
	Outcome sums = shell(at(dir_of(master)),
	                     "sha256sum -c --strict -- " + sh_word(base_of(master) + ".sha256"));
	EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	// And each checksum file is written again so that it travels.
	for (const auto &list : lists) {
		std::string name = base_of(list) + ".cpio";
		Outcome one = shell(at(dir_of(list)),
		                    "sha256sum -c --strict -- " + sh_word(name + ".sha256"));
		EXPECT_EQ(one.status, 0) << one.out << one.err;
	}
	// --gather reads the old checksum files too.
	Outcome gather = archive({"--gather", "--", master});
	EXPECT_EQ(gather.status, 0) << gather.err;
	v = archive({"--verify", "--", master});
	EXPECT_EQ(v.status, 0) << v.err;
}

INSTANTIATE_TEST_SUITE_P(Media, OldForm, testing::ValuesIn(old_cases),
                         [](const auto &info) { return info.param.name; });

// --- One medium: --only ----------------------------------------------------------

TEST_F(MediaTest, OnlyVerifiesAndExtractsOneMedium)
{
	ASSERT_NO_FATAL_FAILURE(make_plain_set("cpio-list"));
	for (size_t i = 0; i < lists.size(); i++) {
		std::string n = std::to_string(i + 1);
		Outcome v = archive({"--verify", "--only=" + n});
		EXPECT_EQ(v.status, 0) << v.err;
		EXPECT_EQ(v.err, "");
		EXPECT_EQ(v.out,
		          archive_of(i) + ": OK, " + entries_text(entries_of(lists[i])) + "\n");
	}
	Outcome r = archive({"--extract", "out", "--only=2"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out,
	          archive_of(1) + ": " + entries_text(entries_of(lists[1])) + " extracted\n");
	for (size_t i = 0; i < lists.size(); i++)
		expect_restored(at("out"), lists[i], i == 1);
	// Another medium lost does not matter to this one.
	ASSERT_EQ(unlink(at(archive_of(0)).c_str()), 0);
	Outcome v = archive({"--verify", "--only=2"});
	EXPECT_EQ(v.status, 0) << v.err;
}

struct BadMedium {
	const char *name;
	const char *only;
	const char *message;
};
PRINTS_AS_NAME(BadMedium)

const BadMedium bad_media[] = {
    {"Zero", "0", "--only=0: with --verify or --extract, --only takes a medium's number, from 1"},
    {"NotANumber", "cpio-list.000",
     "--only=cpio-list.000: with --verify or --extract, --only takes a medium's number, "
     "from 1"},
    {"PastTheLast", "99", "--only=99: the set has "},
};

class OnlyRefused : public MediaTest, public testing::WithParamInterface<BadMedium>
{
};

TEST_P(OnlyRefused, NothingDone)
{
	ASSERT_NO_FATAL_FAILURE(make_plain_set("cpio-list"));
	for (const char *mode : {"--verify", "--extract=out"}) {
		Outcome r = archive({mode, std::string("--only=") + GetParam().only});
		EXPECT_EQ(r.status, 1) << mode;
		EXPECT_EQ(r.out, "") << mode;
		EXPECT_NE(r.err.find(prog + GetParam().message), std::string::npos) << r.err;
	}
	EXPECT_FALSE(exists(at("out")));
}

INSTANTIATE_TEST_SUITE_P(Media, OnlyRefused, testing::ValuesIn(bad_media),
                         [](const auto &info) { return info.param.name; });

// A piece is a medium, but no archive alone: its checksum is checked, and
// its extraction refused with the media it needs.
TEST_F(MediaTest, OnlyOfAPiece)
{
	make_dir(at("data"));
	write_file(at("data/big"), pattern("big", 2500 * 1000));
	write_file(at("data/small"), "small\n");
	ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
	lists = split_lines(read_file(at("cpio-list")));
	Outcome w = archive({"--max-size=1M"});
	ASSERT_EQ(w.status, 0) << w.err;
	// Medium numbers in the manifest's order.
	std::vector<std::string> media;
	for (const auto &line : split_lines(read_file(at("cpio-list.sha256"))))
		media.push_back(line.substr(66));
	size_t second = 0, first = 0, count = 0;
	std::string cut;
	for (size_t i = 0; i < media.size(); i++) {
		size_t part = media[i].find(".cpio.part");
		if (part == std::string::npos)
			continue;
		cut = media[i].substr(0, part + 5);
		count++;
		if (media[i].compare(part + 5, 8, ".part001") == 0)
			first = i + 1;
		if (media[i].compare(part + 5, 8, ".part002") == 0)
			second = i + 1;
	}
	ASSERT_NE(second, 0u) << read_file(at("cpio-list.sha256"));
	std::string n = std::to_string(second);
	std::string piece = cut + ".part002";
	Outcome v = archive({"--verify", "--only=" + n});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.out, piece + ": OK, piece 2 of " + std::to_string(count) + " of " + cut +
	                     " (its checksum: a piece is read as an archive only with the "
	                     "others)\n");
	Outcome x = archive({"--extract=out", "--only=" + n});
	EXPECT_EQ(x.status, 1);
	EXPECT_EQ(x.out, "");
	EXPECT_EQ(x.err, prog + "medium " + n + " is piece 2 of " + std::to_string(count) + " of " +
	                     cut + ", which extracts only with its other pieces (media " +
	                     std::to_string(first) + " to " + std::to_string(first + count - 1) +
	                     "): extract them together, without --only\n" + prog +
	                     "nothing extracted\n");
	EXPECT_FALSE(exists(at("out")));
	ASSERT_NO_FATAL_FAILURE(flip_byte(at(piece), 1000));
	v = archive({"--verify", "--only=" + n});
	EXPECT_EQ(v.status, 1);
	EXPECT_NE(v.err.find(prog + piece + ": SHA-256 "), std::string::npos) << v.err;
}

// Each medium in a folder of its own, with the master list, the manifest and
// the set's record: checked by sha256sum there, verified and restored there
// with --only; and the whole set with --keep-going names what is elsewhere.
TEST_F(MediaTest, EveryMediumStandsInAFolderOfItsOwn)
{
	NEED("sha256sum");
	ASSERT_NO_FATAL_FAILURE(make_plain_set("lists/n"));
	for (size_t i = 0; i < lists.size(); i++) {
		std::string folder = base + "/medium " + std::to_string(i + 1);
		make_dir(folder);
		std::string a = lists[i] + ".cpio";
		Outcome copy =
		    shell(work, "cp -- " + sh_word(a) + " " + sh_word(a + ".sha256") + " " +
		                    sh_word(a + ".idx") + " lists/n lists/n.sha256 lists/n.set " +
		                    sh_word(folder));
		ASSERT_EQ(copy.status, 0) << copy.err;
		std::string name = base_of(a);
		Outcome check =
		    shell(folder, "sha256sum -c --strict -- " + sh_word(name + ".sha256"));
		EXPECT_EQ(check.status, 0) << check.out << check.err;
		std::string n = std::to_string(i + 1);
		Invocation inv;
		inv.program = ARCHIVE_BIN;
		inv.cwd = folder;
		inv.args = {"--verify", "--only=" + n, "n"};
		Outcome v = run_tool(inv);
		EXPECT_EQ(v.status, 0) << v.err;
		EXPECT_EQ(v.out, name + ": OK, " + entries_text(entries_of(lists[i])) + "\n");
		EXPECT_EQ(v.err, prog + "the lists are not there: entries were not compared with "
		                        "them\n");
		inv.args = {"--extract=out", "--only=" + n, "n"};
		Outcome x = run_tool(inv);
		EXPECT_EQ(x.status, 0) << x.err;
		EXPECT_EQ(x.out, name + ": " + entries_text(entries_of(lists[i])) + " extracted\n");
		for (size_t j = 0; j < lists.size(); j++)
			expect_restored(folder + "/out", lists[j], j == i);
		if (i == 0) {
			// The set as a whole: the others are not on this medium.
			inv.args = {"--verify", "--keep-going", "n"};
			Outcome all = run_tool(inv);
			EXPECT_EQ(all.status, 1);
			EXPECT_EQ(all.out,
			          name + ": OK, " + entries_text(entries_of(lists[0])) + "\n");
			std::string other = base_of(lists[1]) + ".cpio";
			EXPECT_NE(all.err.find(prog + other + ": No such file or directory\n" +
			                       prog + other +
			                       ": its entries are lost (neither its index nor "
			                       "its list is there to count them)\n"),
			          std::string::npos)
			    << all.err;
		}
	}
}

// --- The paths that travel ------------------------------------------------------

struct PathCase {
	const char *path, *folder, *relative;
};

TEST(MediaPaths, RelativeToAFolderAndBack)
{
	const PathCase cases[] = {
	    {"lists/n.000.cpio", "lists", "n.000.cpio"},
	    {"n.000.cpio", ".", "n.000.cpio"},
	    {"./lists//n.000.cpio", "lists/", "n.000.cpio"},
	    {"lists/n.000.cpio", "other", "../lists/n.000.cpio"},
	    {"a/b/c.cpio", "a/x/y", "../../b/c.cpio"},
	    {"n.000.cpio", "lists", "../n.000.cpio"},
	    {"lists/sub/n.cpio", "lists", "sub/n.cpio"},
	    {"/abs/lists/n.cpio", "/abs/lists", "n.cpio"},
	    {"/abs/n.cpio", "/abs/lists", "../n.cpio"},
	    {"sp ace/back\\slash/new\nline.cpio", "sp ace", "back\\slash/new\nline.cpio"},
	    {"x/../lists/n.cpio", "lists", "n.cpio"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(relative_to(c.path, c.folder), c.relative)
		    << c.path << " from " << c.folder;
		EXPECT_EQ(from_folder(c.folder, c.relative), normal_path(c.path))
		    << c.relative << " from " << c.folder;
	}
	// A folder above the current one has no name here: the path is made
	// absolute.
	std::string cwd = base_name(relative_to("n.cpio", "../x"));
	EXPECT_EQ(cwd, "n.cpio");
	EXPECT_EQ(relative_to("n.cpio", "../x").at(0), '/');
}

TEST(MediaPaths, BaseAndFolderNames)
{
	const char *cases[][3] = {
	    {"lists/n.000.cpio", "n.000.cpio", "lists"},
	    {"n.000.cpio", "n.000.cpio", "."},
	    {"/n.cpio", "n.cpio", "/"},
	    {"a//b/", "b", "a"},
	    {"/", "/", "/"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(base_name(c[0]), c[1]) << c[0];
		EXPECT_EQ(dir_name(c[0]), c[2]) << c[0];
	}
	EXPECT_EQ(normal_path("./a/./b/../c//"), "a/c");
	EXPECT_EQ(normal_path("../a/.."), "..");
	EXPECT_EQ(normal_path("/../a"), "/a");
	EXPECT_EQ(normal_path("."), ".");
	EXPECT_EQ(archive_checksum_line(std::string(64, 'a'), "lists/back\\slash.cpio"),
	          "\\" + std::string(64, 'a') + "  back\\\\slash.cpio\n");
}

} // namespace

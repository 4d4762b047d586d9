// Tests of what a run of the companion holds of its set: the manifest of a
// set of thousands of lists, written from what the run knows; the lock that
// keeps two runs of one set apart, and what a killed run left; and which
// archives of an earlier run a resume keeps.
#include "archive/cpio_check.h"
#include "archive/running.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace
{

class SetRunTest : public ArchiveTest
{
      protected:
	// `count` lists below data/, written directly: each names one small
	// file (the first the root too), and the master list `set` names them.
	std::vector<std::string> many_lists(size_t count)
	{
		make_dir(at("data"));
		std::vector<std::string> lists;
		std::string master;
		for (size_t i = 0; i < count; i++) {
			std::string list = list_name("set", i);
			std::string file = "data/f" + std::to_string(i);
			write_file(at(file), std::to_string(i) + "\n");
			write_file(at(list), (i == 0 ? "data\n" : "") + file + "\n");
			master += list + "\n";
			lists.push_back(list);
		}
		write_file(at("set"), master);
		return lists;
	}

	// The manifest a set of these lists must have: each archive's own
	// checksum line, in master-list order.
	std::string manifest_of(const std::vector<std::string> &lists)
	{
		std::string text;
		for (const auto &list : lists)
			text += read_file(at(list + ".cpio.sha256"));
		return text;
	}
};

TEST_F(SetRunTest, ThousandsOfListsMakeTheManifestInMasterListOrder)
{
	std::vector<std::string> lists = many_lists(2000);
	Outcome r = archive({"-j", "4", "set"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(split_lines(r.out).size(), lists.size());
	std::string manifest = manifest_of(lists);
	EXPECT_EQ(split_lines(manifest).size(), lists.size());
	EXPECT_EQ(read_file(at("set.sha256")), manifest);
	if (have("sha256sum")) {
		Outcome sums = shell(work, "sha256sum -c --strict --quiet set.sha256");
		EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
	}
	// The set's record names every list, in order, with what its index says.
	std::vector<std::string> record = split_lines(read_file(at("set.set")));
	ASSERT_EQ(record.size(), 4 + lists.size() + 1);
	for (size_t i = 0; i < lists.size(); i++) {
		const std::string &line = record[4 + i];
		EXPECT_EQ(line.substr(line.size() - lists[i].size()), lists[i]);
		std::vector<std::string> index = split_lines(read_file(at(lists[i] + ".cpio.idx")));
		ASSERT_GE(index.size(), 2u);
		// list LIST_SHA256 0 INDEX_SHA256 NAME
		EXPECT_EQ(line.substr(5, 64), index[1].substr(5, 64)) << lists[i];
		EXPECT_EQ(line.substr(5 + 64 + 3, 64), index.back().substr(7)) << lists[i];
	}

	// Some archives gone, the run again: the rest kept, those written anew,
	// the manifest whole and in order again.
	for (size_t i : {0u, 7u, 1000u, 1999u}) {
		ASSERT_EQ(unlink(at(lists[i] + ".cpio").c_str()), 0);
		ASSERT_EQ(unlink(at(lists[i] + ".cpio.sha256").c_str()), 0);
	}
	write_file(at("set.sha256"), "");
	Outcome again = archive({"-j", "3", "set"});
	ASSERT_EQ(again.status, 0) << again.err;
	size_t kept = 0;
	for (const auto &line : split_lines(again.out))
		kept += line.find(": kept from an earlier run, ") != std::string::npos;
	EXPECT_EQ(kept, lists.size() - 4);
	EXPECT_EQ(read_file(at("set.sha256")), manifest);
}

// A list that fails leaves its line out of the manifest, and only its line.
TEST_F(SetRunTest, AFailedListIsLeftOutOfTheManifest)
{
	std::vector<std::string> lists = many_lists(300);
	Outcome first = archive({"-j", "4", "set"});
	ASSERT_EQ(first.status, 0) << first.err;
	std::string manifest = read_file(at("set.sha256"));
	// One archive's final name taken by a folder: that list fails.
	ASSERT_EQ(unlink(at(lists[150] + ".cpio").c_str()), 0);
	ASSERT_EQ(unlink(at(lists[150] + ".cpio.sha256").c_str()), 0);
	make_dir(at(lists[150] + ".cpio"));
	Outcome r = archive({"-j", "4", "set"});
	EXPECT_EQ(r.status, 1);
	std::string line150 = split_lines(manifest)[150] + "\n";
	std::string want = manifest;
	want.erase(want.find(line150), line150.size());
	EXPECT_EQ(read_file(at("set.sha256")), want);
}

// --- the lock ------------------------------------------------------------

// The set's lock file, held by the test as another run would hold it.
struct held_lock {
	int fd = -1;
	~held_lock()
	{
		if (fd >= 0)
			close(fd);
	}
};

void hold(held_lock &h, const std::string &path, int how)
{
	h.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(h.fd, 0) << path << ": " << strerror(errno);
	ASSERT_EQ(flock(h.fd, how | LOCK_NB), 0) << strerror(errno);
}

const char busy[] = "lotsplit-archive: another run of this set is running (set.lock)\n";

TEST_F(SetRunTest, AWholeRunWhileAnotherRunsStopsAndWritesNothing)
{
	many_lists(3);
	held_lock h;
	ASSERT_NO_FATAL_FAILURE(hold(h, at("set.lock"), LOCK_EX));
	std::vector<std::string> before = dir_names(work);
	for (std::vector<std::string> args : {std::vector<std::string>{"set"},
	                                      {"-j", "2", "set"},
	                                      {"--gather", "set"},
	                                      {"--only=2", "set"}}) {
		SCOPED_TRACE(args[0]);
		Outcome r = archive(args);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, args[0] == "--gather"
		                     ? std::string(busy)
		                     : std::string(busy) + "lotsplit-archive: nothing archived\n");
		EXPECT_EQ(dir_names(work), before);
	}
}

TEST_F(SetRunTest, OneListRunsShareTheLock)
{
	std::vector<std::string> lists = many_lists(3);
	held_lock h;
	ASSERT_NO_FATAL_FAILURE(hold(h, at("set.lock"), LOCK_SH));
	Outcome whole = archive({"set"});
	EXPECT_EQ(whole.status, 1);
	EXPECT_EQ(whole.err, std::string(busy) + "lotsplit-archive: nothing archived\n");
	Outcome one = archive({"--only=2", "set"});
	EXPECT_EQ(one.status, 0) << one.err;
	EXPECT_TRUE(exists(at(lists[1] + ".cpio.sha256")));
	// The lock file stays while another holds it.
	EXPECT_TRUE(exists(at("set.lock")));
}

TEST_F(SetRunTest, TheReadingModesTakeNoLock)
{
	std::vector<std::string> lists = many_lists(3);
	Outcome first = archive({"set"});
	ASSERT_EQ(first.status, 0) << first.err;
	// The last run out removes the lock file.
	EXPECT_FALSE(exists(at("set.lock")));
	held_lock h;
	ASSERT_NO_FATAL_FAILURE(hold(h, at("set.lock"), LOCK_EX));
	Outcome plan = archive({"--plan", "set"});
	EXPECT_EQ(plan.status, 0) << plan.err;
	Outcome verify = archive({"--verify", "set"});
	EXPECT_EQ(verify.status, 0) << verify.err;
	Outcome extract = archive({"--extract=" + base + "/out", "set"});
	EXPECT_EQ(extract.status, 0) << extract.err;
	EXPECT_EQ(read_file(base + "/out/data/f2"), "2\n");
}

// A read-only copy of the set verifies: nothing is created beside it.
TEST_F(SetRunTest, VerifyWorksOnAReadOnlyCopy)
{
	many_lists(3);
	Outcome first = archive({"set"});
	ASSERT_EQ(first.status, 0) << first.err;
	Outcome ro =
	    shell(work, "unshare -rm sh -c 'mount --bind . . && mount -o remount,bind,ro . "
	                "|| exit 99; cd \"$PWD\" && { touch probe 2>/dev/null && echo "
	                "writable; }; exec \"$0\" --verify set' " +
	                    sh_word(ARCHIVE_BIN));
	if (ro.status == 99 || ro.status == 127 || ro.err.find("unshare") != std::string::npos)
		GTEST_SKIP() << "no read-only bind mount in a namespace here: " << ro.err;
	EXPECT_EQ(ro.out.find("writable"), std::string::npos) << ro.out;
	EXPECT_EQ(ro.status, 0) << ro.out << ro.err;
	EXPECT_NE(ro.out.find("set.002.cpio: OK"), std::string::npos) << ro.out;
}

// --- what a killed run left --------------------------------------------------

TEST_F(SetRunTest, AWholeRunRemovesWhatAKilledRunLeft)
{
	std::vector<std::string> lists = many_lists(3);
	const std::vector<std::string> left = {"set.001.cpio.tmp-0123456789abcdef",
	                                       "set.001.cpio.idx.tmp-0123456789abcdef",
	                                       "set.002.cpio.zst.sha256.tmp-00ff00ff00ff00ff",
	                                       "set.000.tar.tmp-1234",
	                                       "set.sha256.tmp-fedcba9876543210",
	                                       "set.set.tmp-fedcba9876543210",
	                                       "set.002.cpio.part002.tmp-0123456789abcdef",
	                                       "set.002.cpio.part002.sha256.tmp-0123456789abcdef"};
	// Not ours: another name, no random part, a folder.
	const std::vector<std::string> others = {"other.cpio.tmp-0123456789abcdef",
	                                         "set.001.cpio.tmp-notours", "set.001.cpio.tmp-"};
	for (const auto &name : left)
		write_file(at(name), "partial");
	for (const auto &name : others)
		write_file(at(name), "mine");
	make_dir(at("set.000.cpio.tmp-abcdef"));
	Outcome r = archive({"set"});
	EXPECT_EQ(r.status, 0) << r.err;
	for (const auto &name : left)
		EXPECT_FALSE(exists(at(name))) << name;
	for (const auto &name : others)
		EXPECT_EQ(read_file(at(name)), "mine") << name;
	EXPECT_TRUE(exists(at("set.000.cpio.tmp-abcdef")));
}

TEST_F(SetRunTest, AOneListRunRemovesOnlyWhatItsOwnArchiveLeft)
{
	std::vector<std::string> lists = many_lists(3);
	write_file(at("set.001.cpio.tmp-0123456789abcdef"), "partial");
	write_file(at("set.001.cpio.sha256.tmp-0123456789abcdef"), "partial");
	write_file(at("set.002.cpio.tmp-0123456789abcdef"), "another's");
	write_file(at("set.sha256.tmp-0123456789abcdef"), "the set's");
	Outcome r = archive({"--only=set.001", "set"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_FALSE(exists(at("set.001.cpio.tmp-0123456789abcdef")));
	EXPECT_FALSE(exists(at("set.001.cpio.sha256.tmp-0123456789abcdef")));
	EXPECT_TRUE(exists(at("set.002.cpio.tmp-0123456789abcdef")));
	EXPECT_TRUE(exists(at("set.sha256.tmp-0123456789abcdef")));
}

// A run killed just after its archive was named, before the rename: the
// next run removes the name.
TEST_F(SetRunTest, ARunKilledBeforeItsRenameLeavesNothingAfterTheNext)
{
	std::vector<std::string> lists = many_lists(2);
	Outcome first = archive({"set"});
	ASSERT_EQ(first.status, 0) << first.err;
	// What the moment between naming and renaming leaves: a whole archive
	// under its temporary name.
	ASSERT_EQ(link(at(lists[1] + ".cpio").c_str(),
	               at(lists[1] + ".cpio.tmp-a1b2c3d4e5f60718").c_str()),
	          0);
	ASSERT_EQ(unlink(at(lists[1] + ".cpio").c_str()), 0);
	Outcome r = archive({"set"});
	EXPECT_EQ(r.status, 0) << r.err;
	for (const auto &name : dir_names(work))
		EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
	EXPECT_TRUE(exists(at(lists[1] + ".cpio")));
}

// --- what a resume keeps ---------------------------------------------------

// An earlier run (or runs), something changed, and the run again: the
// archive of the second list is written again, and the run says why.
struct NotKept {
	const char *name;
	std::vector<std::vector<std::string>> before; // the earlier runs' options
	void (*change)(const std::string &work);      // in the work folder
	std::vector<std::string> again;               // the run's options
	const char *why;                              // after "set.001.cpio: written again: "
	bool others_kept;                             // the other lists' archives are kept
	int status;
	// The folder data changed too (a name made or replaced in it): the
	// first list's archive, which holds it, is written again as well.
	bool folder_changed = false;
};
PRINTS_AS_NAME(NotKept)

void set_time(const std::string &path, time_t when)
{
	struct timespec times[2] = {{when, 0}, {when, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The list says something else, but is older than its archive, as when the
// lists were written again while the archive was.
void list_changed(const std::string &work)
{
	write_file(work + "/data/g1", "another\n");
	write_file(work + "/set.001", "data/g1\n");
	set_time(work + "/set.001", 1000000000);
}

void list_touched(const std::string &work)
{
	set_time(work + "/set.001.cpio", 1000000000 - 100);
}

void nothing(const std::string &) {}

void record_removed(const std::string &work)
{
	ASSERT_EQ(unlink((work + "/set.set").c_str()), 0);
}

void archive_damaged(const std::string &work)
{
	std::string bytes = read_file(work + "/set.001.cpio");
	bytes[bytes.size() - 1] ^= 1;
	write_file(work + "/set.001.cpio", bytes);
	set_time(work + "/set.001", 1000000000);
}

void index_removed(const std::string &work)
{
	ASSERT_EQ(unlink((work + "/set.001.cpio.idx").c_str()), 0);
}

// `body` with the last line that sums it, as a set's record and an index
// end, into the work folder's `name`.
void write_summed(const std::string &work, const std::string &name, const std::string &body)
{
	write_file(work + "/body", body);
	Outcome sum = shell(work, "sha256sum body");
	ASSERT_EQ(sum.status, 0);
	write_file(work + "/" + name, body + "sha256 " + sum.out.substr(0, 64) + "\n");
	ASSERT_EQ(unlink((work + "/body").c_str()), 0);
}

// One byte of an entry's line changed: the index fails its own checksum.
void index_damaged(const std::string &work)
{
	std::string bytes = read_file(work + "/set.001.cpio.idx");
	size_t at = bytes.find("\ne ");
	ASSERT_NE(at, std::string::npos);
	bytes[at + 3] = bytes[at + 3] == '1' ? '2' : '1';
	write_file(work + "/set.001.cpio.idx", bytes);
}

// An index whole and sound in itself, but another than the record names:
// one entry's mode changed and its last line made again.
void index_replaced(const std::string &work)
{
	std::string bytes = read_file(work + "/set.001.cpio.idx");
	size_t tail = bytes.rfind("sha256 ");
	ASSERT_NE(tail, std::string::npos);
	std::string body = bytes.substr(0, tail);
	// e HEADER DATA STORED KIND MODE: the mode after the fifth space.
	size_t at = body.find("\ne ");
	ASSERT_NE(at, std::string::npos);
	for (int field = 0; field < 5 && at != std::string::npos; field++)
		at = body.find(' ', at + 1);
	ASSERT_NE(at, std::string::npos);
	body[at + 1] = body[at + 1] == '7' ? '6' : '7';
	ASSERT_NO_FATAL_FAILURE(write_summed(work, "set.001.cpio.idx", body));
}

// The set's record saying the set was written with zstd, its checksum made
// again.
void record_says_zstd(const std::string &work)
{
	std::string bytes = read_file(work + "/set.set");
	std::string body = bytes.substr(0, bytes.rfind("sha256 "));
	size_t at = body.find("\nfilter none\n");
	ASSERT_NE(at, std::string::npos);
	body.replace(at, 13, "\nfilter zstd\n");
	ASSERT_NO_FATAL_FAILURE(write_summed(work, "set.set", body));
}

// The tree's file of the second list changed after the run, each in one way
// that the index records: its times set back where they were, so that
// nothing but what is changed differs (the change time cannot be set).
struct timespec mtime_of(const std::string &path)
{
	struct stat st = {};
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
	return st.st_mtim;
}

void set_mtime(const std::string &path, const struct timespec &t)
{
	struct timespec times[2] = {{0, UTIME_OMIT}, t};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The same size and time, other bytes: only the change time says so.
void content_rewritten(const std::string &work)
{
	const std::string f = work + "/data/f1";
	struct timespec t = mtime_of(f);
	std::string bytes = read_file(f);
	bytes[0] = bytes[0] == 'y' ? 'z' : 'y';
	write_file(f, bytes);
	ASSERT_NO_FATAL_FAILURE(set_mtime(f, t));
}

void mode_changed(const std::string &work)
{
	ASSERT_EQ(chmod((work + "/data/f1").c_str(), 0600), 0);
}

// Another file of the same bytes, mode and time in its place.
void inode_replaced(const std::string &work)
{
	const std::string f = work + "/data/f1";
	struct timespec t = mtime_of(f);
	struct stat st = {};
	ASSERT_EQ(lstat(f.c_str(), &st), 0);
	write_file(work + "/data/f1.new", read_file(f));
	ASSERT_EQ(chmod((work + "/data/f1.new").c_str(), st.st_mode & 07777), 0);
	ASSERT_NO_FATAL_FAILURE(set_mtime(work + "/data/f1.new", t));
	ASSERT_EQ(rename((work + "/data/f1.new").c_str(), f.c_str()), 0);
}

void size_changed(const std::string &work)
{
	const std::string f = work + "/data/f1";
	struct timespec t = mtime_of(f);
	write_file(f, read_file(f) + "more");
	ASSERT_NO_FATAL_FAILURE(set_mtime(f, t));
}

// A name more of the file, outside the tree's folders.
void link_added(const std::string &work)
{
	ASSERT_EQ(link((work + "/data/f1").c_str(), (work + "/f1.elsewhere").c_str()), 0);
}

// One nanosecond later.
void mtime_moved(const std::string &work)
{
	const std::string f = work + "/data/f1";
	struct timespec t = mtime_of(f);
	t.tv_nsec = t.tv_nsec == 999999999 ? 0 : t.tv_nsec + 1;
	ASSERT_NO_FATAL_FAILURE(set_mtime(f, t));
}

void file_removed(const std::string &work)
{
	ASSERT_EQ(unlink((work + "/data/f1").c_str()), 0);
}

// The index as a release of version 1 wrote it: no block line, no CTIME,
// no block lines, newc's MTIME in seconds; its checksum and the record's
// made again, so that only its version stands in the way.
void index_of_version_1(const std::string &work)
{
	const std::string name = work + "/set.001.cpio.idx";
	std::string old = read_file(name), body;
	for (const std::string &line : split_lines(old)) {
		if (line.compare(0, 7, "sha256 ") == 0 || line.compare(0, 2, "b ") == 0 ||
		    line.compare(0, 6, "block ") == 0)
			continue;
		std::string l =
		    line == "lotsplit-archive index 2" ? "lotsplit-archive index 1" : line;
		if (l.compare(0, 2, "e ") == 0) {
			// e HEADER DATA STORED KIND MODE UID GID MTIME ATIME CTIME
			size_t at = 0;
			for (int field = 0; field < 10; field++)
				at = l.find(' ', at + 1);
			size_t end = l.find(' ', at + 1);
			l.erase(at, end - at);
			size_t dot = 0;
			for (int field = 0; field < 8; field++)
				dot = l.find(' ', dot + 1);
			dot = l.find('.', dot);
			l.replace(dot + 1, 9, "000000000");
		}
		body += l + "\n";
	}
	ASSERT_NO_FATAL_FAILURE(write_summed(work, "set.001.cpio.idx", body));
	std::string old_sha = old.substr(old.rfind("sha256 ") + 7, 64);
	std::string new_sha = read_file(name);
	new_sha = new_sha.substr(new_sha.rfind("sha256 ") + 7, 64);
	std::string record = read_file(work + "/set.set");
	std::string rbody = record.substr(0, record.rfind("sha256 "));
	size_t at = rbody.find(old_sha);
	ASSERT_NE(at, std::string::npos);
	rbody.replace(at, 64, new_sha);
	ASSERT_NO_FATAL_FAILURE(write_summed(work, "set.set", rbody));
}

const NotKept not_kept[] = {
    {"ListChanged",
     {{}},
     list_changed,
     {},
     "its list changed since it was archived",
     true,
     0,
     true},
    {"ContentRewritten",
     {{}},
     content_rewritten,
     {},
     "its entry data/f1 changed since it was archived (its change time)",
     true,
     0},
    {"ModeChanged",
     {{}},
     mode_changed,
     {},
     "its entry data/f1 changed since it was archived (its mode)",
     true,
     0},
    {"InodeReplaced",
     {{}},
     inode_replaced,
     {},
     "its entry data/f1 changed since it was archived (its inode)",
     true,
     0,
     true},
    {"SizeChanged",
     {{}},
     size_changed,
     {},
     "its entry data/f1 changed since it was archived (its size)",
     true,
     0},
    {"LinkAdded",
     {{}},
     link_added,
     {},
     "its entry data/f1 changed since it was archived (its link count)",
     true,
     0},
    {"MtimeMoved",
     {{}},
     mtime_moved,
     {},
     "its entry data/f1 changed since it was archived (its modification time)",
     true,
     0},
    {"FileRemoved",
     {{}},
     file_removed,
     {},
     "its entry data/f1 is no longer in the tree",
     true,
     1,
     true},
    {"IndexOfVersion1",
     {{}},
     index_of_version_1,
     {},
     "its index is of an earlier version, without the change times of its entries",
     true,
     0},
    {"ListNewer", {{}}, list_touched, {}, "its list is newer than it", true, 0},
    {"DereferenceNow", {{}}, nothing, {"-L"}, "it was written without -L", false, 0},
    {"DereferenceNoLonger", {{"-L"}}, nothing, {}, "it was written with -L", false, 0},
    {"FormatChanged",
     {{}, {"--format=pax"}},
     nothing,
     {"--format=newc"},
     "it was written in the pax format",
     false,
     0},
    {"CompressionChanged",
     {{}},
     record_says_zstd,
     {"--compress=none"},
     "it was written with --compress=zstd",
     false,
     0},
    {"MaxSizeSmaller",
     {{}},
     nothing,
     {"--max-size=2000"},
     "it is larger than --max-size (2560 bytes, 560 more)",
     true,
     1},
    {"NoRecord",
     {{}},
     record_removed,
     {},
     "the set has no record (set.set) of how it was written",
     false,
     0},
    {"ChecksumDiffers", {{}}, archive_damaged, {}, "it does not match its checksum file", true, 0},
    {"IndexLost", {{}}, index_removed, {}, "it has no index (set.001.cpio.idx)", true, 0},
    {"IndexDamaged",
     {{}},
     index_damaged,
     {},
     "its index is damaged (it does not match its own checksum)",
     true,
     0},
    {"IndexNotTheRecords",
     {{}},
     index_replaced,
     {},
     "its index is not the one the set's record names",
     true,
     0},
};

class ResumeRefuses : public SetRunTest, public testing::WithParamInterface<NotKept>
{
};

TEST_P(ResumeRefuses, WritesAgainAndSaysWhy)
{
	const NotKept &c = GetParam();
	std::vector<std::string> lists = many_lists(3);
	// The second list's archive larger than the others'.
	write_file(at("data/f1"), std::string(2000, 'x'));
	for (auto args : c.before) {
		args.push_back("set");
		Outcome r = archive(args);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	// The archives older than their lists only where a case says so.
	for (const auto &list : lists)
		set_time(at(list), 1000000000);
	ASSERT_NO_FATAL_FAILURE(c.change(work));
	std::vector<std::string> args = c.again;
	args.push_back("set");
	Outcome r = archive(args);
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_NE(r.err.find("lotsplit-archive: set.001.cpio: written again: " +
	                     std::string(c.why) + "\n"),
	          std::string::npos)
	    << r.err;
	EXPECT_EQ(r.out.find("set.001.cpio: kept"), std::string::npos) << r.out;
	// A plan refused says nothing of what it would have kept.
	for (const char *other : {"set.000.cpio", "set.002.cpio"}) {
		if (c.status != 0)
			break;
		bool kept = r.out.find(std::string(other) + ": kept from an earlier run") !=
		            std::string::npos;
		const bool want =
		    c.others_kept && !(c.folder_changed && other == lists[0] + ".cpio");
		EXPECT_EQ(kept, want) << other << "\n" << r.out;
		EXPECT_EQ(r.err.find(std::string(other) + ": written again"),
		          want ? std::string::npos : r.err.find(other))
		    << r.err;
		// The folder that changed is named.
		if (c.folder_changed && c.others_kept && other == lists[0] + ".cpio") {
			EXPECT_NE(r.err.find(std::string(other) +
			                     ": written again: its entry data changed since it was "
			                     "archived (its "),
			          std::string::npos)
			    << r.err;
		}
	}
	if (c.status == 0) {
		// What was written is what a fresh run writes.
		std::vector<std::string> index = split_lines(read_file(at("set.001.cpio.idx")));
		ASSERT_GE(index.size(), 2u);
		Outcome sum = shell(work, "sha256sum set.001");
		EXPECT_EQ(index[1].substr(5, 64), sum.out.substr(0, 64));
		// --plan agrees: nothing more to write.
		std::vector<std::string> plan = c.again;
		plan.push_back("--plan");
		plan.push_back("set");
		Outcome p = archive(plan);
		EXPECT_EQ(p.status, 0) << p.err;
		EXPECT_NE(p.out.find("0 archives to write"), std::string::npos) << p.out;
	}
}

INSTANTIATE_TEST_SUITE_P(SetRun, ResumeRefuses, testing::ValuesIn(not_kept),
                         [](const auto &info) { return std::string(info.param.name); });

// A rerun after a run with a filter (or none): what stands beside the set
// after it, and what the third run, without --compress, keeps.
struct FilterRerun {
	const char *name;
	std::vector<std::string> before, again; // the runs' options
	const char *suffix;                     // of the archives after the rerun
	bool kept;                              // the rerun keeps them
};
PRINTS_AS_NAME(FilterRerun)

const FilterRerun filter_reruns[] = {
    {"RecordsFilterTaken", {"--compress=zstd"}, {}, ".cpio.zst", true},
    {"NoneReplacesZstd", {"--compress=zstd"}, {"--compress=none"}, ".cpio", false},
    {"GzipReplacesNone", {}, {"--compress=gzip"}, ".cpio.gz", false},
    {"ZstdReplacesPieces", {"--max-size=1024"}, {"--compress=zstd"}, ".cpio.zst", false},
};

class FilterReruns : public SetRunTest, public testing::WithParamInterface<FilterRerun>
{
};

TEST_P(FilterReruns, LeaveOnlyTheSetAsWritten)
{
	const FilterRerun &c = GetParam();
	std::vector<std::string> lists = many_lists(3);
	// An archive larger than 1024 bytes, cut with --max-size=1024.
	write_file(at("data/f1"), std::string(2000, 'x'));
	std::vector<std::string> args = c.before;
	args.push_back("set");
	Outcome first = archive(args);
	ASSERT_EQ(first.status, 0) << first.err;
	args = c.again;
	args.push_back("set");
	Outcome r = archive(args);
	ASSERT_EQ(r.status, 0) << r.err;
	// Each list, its archive, its checksum file and its index: nothing else.
	std::vector<std::string> want = {"data", "set", "set.set", "set.sha256"};
	for (const auto &list : lists)
		for (const std::string &end :
		     {std::string(), std::string(c.suffix), std::string(c.suffix) + ".idx",
		      std::string(c.suffix) + ".sha256"})
			want.push_back(list + end);
	std::sort(want.begin(), want.end());
	EXPECT_EQ(dir_names(work), want);
	for (const auto &list : lists) {
		bool kept =
		    r.out.find(list + c.suffix + ": kept from an earlier run") != std::string::npos;
		EXPECT_EQ(kept, c.kept) << r.out;
	}
	// The manifest names them, and the next run without --compress keeps
	// them all.
	Outcome verify = archive({"--verify", "set"});
	EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
	Outcome third = archive({"set"});
	ASSERT_EQ(third.status, 0) << third.err;
	for (const auto &list : lists)
		EXPECT_NE(third.out.find(list + c.suffix + ": kept from an earlier run"),
		          std::string::npos)
		    << third.out;
	EXPECT_EQ(dir_names(work), want);
}

INSTANTIATE_TEST_SUITE_P(SetRun, FilterReruns, testing::ValuesIn(filter_reruns),
                         [](const auto &info) { return std::string(info.param.name); });

// And --plan says so too, and counts the archive among those to write.
TEST_F(SetRunTest, ThePlanSaysWhatWouldBeWrittenAgain)
{
	many_lists(3);
	Outcome first = archive({"set"});
	ASSERT_EQ(first.status, 0) << first.err;
	Outcome plan = archive({"--plan", "-L", "set"});
	EXPECT_EQ(plan.status, 0) << plan.err;
	EXPECT_NE(plan.err.find("set.000.cpio: written again: it was written without -L\n"),
	          std::string::npos)
	    << plan.err;
	EXPECT_NE(plan.out.find("3 archives to write"), std::string::npos) << plan.out;
}

} // namespace

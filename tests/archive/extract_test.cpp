// --extract: the tree again, exactly, below a folder; nothing written when a
// checksum fails, nothing written outside the folder, no file left with part
// of its data.
#include "archive/restore.h"
#include "archive/running.h"

#include <grp.h>
#include <sys/wait.h>

namespace
{

// diff -r cannot compare FIFOs and devices; the snapshot does.
const char *diff_tree = "diff -r --no-dereference --exclude=fifo --exclude=null --exclude=loop "
                        "data out/data";

class RoundTrip : public RestoreTest, public testing::WithParamInterface<SetCase>
{
};

TEST_P(RoundTrip, RestoresTheTreeExactly)
{
	set_kind kind = GetParam().kind;
	if (kind == GNU || kind == GNU_NO_MANIFEST)
		NEED("cpio");
	ASSERT_NO_FATAL_FAILURE(make_set(kind));
	Outcome r = archive(options(kind, {"--extract", "out"}));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	std::vector<std::string> lines = split_lines(r.out);
	ASSERT_EQ(lines.size(), lists.size()) << r.out;
	for (size_t i = 0; i < lists.size(); i++) {
		EXPECT_EQ(lines[i], archive_of(i, kind) + ": " +
		                        entries_text(entries_of(lists[i])) + " extracted");
	}
	EXPECT_EQ(snapshot(at("out/data")), snapshot(at("data")));
	Outcome diff = shell(work, diff_tree);
	EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
	// The three names of one file went into three lists.
	struct stat one, three;
	ASSERT_EQ(lstat(at("out/data/hard/one").c_str(), &one), 0);
	ASSERT_EQ(lstat(at("out/data/other/three").c_str(), &three), 0);
	EXPECT_EQ(one.st_ino, three.st_ino);
	EXPECT_EQ(one.st_nlink, 3u);
}

const SetCase round_trips[] = {
    {"Own", OWN},
    {"OwnCompressed", OWN_ZSTD},
    {"GnuCpio", GNU},
    {"GnuCpioWithoutManifest", GNU_NO_MANIFEST},
};
INSTANTIATE_TEST_SUITE_P(Sets, RoundTrip, testing::ValuesIn(round_trips),
                         [](const auto &info) { return info.param.name; });

// An ordinary user restores a tree of its own, read-only directory split
// across lists and all, from a copy of the binary it can reach.
class AsAnotherUser : public RestoreTest, public testing::WithParamInterface<SetCase>
{
};

TEST_P(AsAnotherUser, RestoresTheTreeExactly)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run as another user (uid 65534)";
	set_kind kind = GetParam().kind;
	if (kind == GNU)
		NEED("cpio");
	const uid_t nobody = 65534;
	std::string bin = base + "/bin";
	make_dir(bin);
	Outcome copy =
	    shell(base, "cp " + sh_word(ARCHIVE_BIN) + " " + sh_word(LOTSPLIT_BIN) + " bin/");
	ASSERT_EQ(copy.status, 0) << copy.err;
	// The tree is the user's, as if it had made it.
	make_tree(at("data"), kind == OWN, false);
	Outcome own = shell(work, "chown -R 65534:65534 .");
	ASSERT_EQ(own.status, 0) << own.err;
	std::string lotsplit = sh_word(bin + "/lotsplit"),
	            companion = sh_word(bin + "/lotsplit-archive");
	Outcome r = shell_as(work, lotsplit + " -c 1 data >/dev/null", nobody);
	ASSERT_EQ(r.status, 0) << r.err;
	r = shell_as(work, kind == GNU ? gnu_cpio_set : companion + " >/dev/null", nobody);
	ASSERT_EQ(r.status, 0) << r.err;
	r = shell_as(work, companion + " --verify --compare >/dev/null", nobody);
	EXPECT_EQ(r.status, 0) << r.err;
	r = shell_as(work, companion + " --extract out >/dev/null", nobody);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(snapshot(at("out/data")), snapshot(at("data")));
	Outcome diff = shell(work, diff_tree);
	EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
	struct stat ro;
	ASSERT_EQ(lstat(at("out/data/ro").c_str(), &ro), 0);
	EXPECT_EQ(ro.st_mode & 07777, 0555u);
	EXPECT_EQ(ro.st_uid, nobody);
}

const SetCase other_user_sets[] = {{"Own", OWN}, {"GnuCpio", GNU}};
INSTANTIATE_TEST_SUITE_P(Sets, AsAnotherUser, testing::ValuesIn(other_user_sets),
                         [](const auto &info) { return info.param.name; });

// A hostile archive: nothing of it lands outside the folder.
struct Hostile {
	const char *name;
	std::vector<made_entry> entries;
	const char *said;    // on standard error; nullptr: extracted quietly
	const char *landed;  // what stands below out/ afterwards, or nullptr
	const char *outside; // what must not exist (below the test's folder)
};
PRINTS_AS_NAME(Hostile)

class HostileArchive : public ArchiveTest, public testing::WithParamInterface<Hostile>
{
};

TEST_P(HostileArchive, NothingOutsideTheFolder)
{
	const Hostile &c = GetParam();
	make_dir(at("victim"));
	write_file(at("cpio-list"), "cpio-list.000\n");
	write_file(at("cpio-list.000"), "");
	std::vector<made_entry> entries = c.entries;
	for (auto &e : entries) {
		size_t at_base = e.name.find("BASE");
		if (at_base != std::string::npos)
			e.name.replace(at_base, 4, work);
		at_base = e.link.find("BASE");
		if (at_base != std::string::npos)
			e.link.replace(at_base, 4, work);
	}
	ASSERT_NO_FATAL_FAILURE(make_archive(at("cpio-list.000.cpio"), entries));
	Outcome r = archive({"--extract", "out", "--no-manifest"});
	if (c.said) {
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
	} else {
		EXPECT_EQ(r.status, 0) << r.err;
	}
	if (c.landed) {
		EXPECT_TRUE(exists(at(std::string("out/") + c.landed))) << c.landed;
	}
	EXPECT_FALSE(exists(at(c.outside))) << c.outside;
	EXPECT_TRUE(dir_names(at("victim")).empty());
}

const mode_t REG = S_IFREG | 0644, LNK = S_IFLNK | 0777, DIRECTORY = S_IFDIR | 0755;
const Hostile hostiles[] = {
    {"AbsoluteName",
     {{"BASE/victim/abs", REG, "x", "", 0, 1}},
     nullptr,
     "." /* below out, at its full path */,
     "victim/abs"},
    {"DotDot",
     {{"../victim/up", REG, "x", "", 0, 1}},
     "../victim/up: Path contains '..'",
     nullptr,
     "victim/up"},
    {"DotDotInside",
     {{"a/../../victim/up", REG, "x", "", 0, 1}},
     "Path contains '..'",
     nullptr,
     "victim/up"},
    {"FileThroughSymlink",
     {{"lnk", LNK, "", "BASE/victim", 0, 1}, {"lnk/f", REG, "x", "", 0, 1}},
     "lnk/f: Cannot extract through symlink lnk",
     "lnk",
     "victim/f"},
    {"DirectoryThroughSymlink",
     {{"lnk", LNK, "", "../victim", 0, 1}, {"lnk/d", DIRECTORY, "", "", 0, 1}},
     "Cannot extract through symlink lnk",
     "lnk",
     "victim/d"},
    {"RelativeSymlinkOut",
     {{"up", LNK, "", "..", 0, 1}, {"up/victim/x", REG, "x", "", 0, 1}},
     "Cannot extract through symlink up",
     "up",
     "victim/x"},
};
INSTANTIATE_TEST_SUITE_P(Faults, HostileArchive, testing::ValuesIn(hostiles),
                         [](const auto &info) { return info.param.name; });

TEST_F(ArchiveTest, AbsoluteNamesAreTakenBelowTheFolder)
{
	write_file(at("cpio-list"), "cpio-list.000\n");
	write_file(at("cpio-list.000"), "");
	ASSERT_NO_FATAL_FAILURE(make_archive(
	    at("cpio-list.000.cpio"),
	    {{"/etc", DIRECTORY, "", "", 0, 1}, {"//etc/lotsplit-test-file", REG, "x", "", 0, 1}}));
	Outcome r = archive({"--extract", "out", "--no-manifest"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("out/etc/lotsplit-test-file")), "x");
	EXPECT_FALSE(exists("/etc/lotsplit-test-file"));
}

// A link that stood in the folder before: --overwrite neither follows it
// nor changes what it points to, but puts the archive's folder in its place.
TEST_F(ArchiveTest, OverwriteNeverGoesThroughALinkThatStood)
{
	make_dir(at("victim"));
	chmod(at("victim").c_str(), 0751);
	make_dir(at("out"));
	ASSERT_EQ(symlink("../victim", at("out/d").c_str()), 0);
	write_file(at("cpio-list"), "cpio-list.000\n");
	write_file(at("cpio-list.000"), "");
	ASSERT_NO_FATAL_FAILURE(
	    make_archive(at("cpio-list.000.cpio"), {{"d", S_IFDIR | 0500, "", "", 0, 1},
	                                            {"d/f", S_IFREG | 0644, "x", "", 0, 1}}));
	Outcome r = archive({"--extract", "out", "--no-manifest", "--overwrite"});
	EXPECT_EQ(r.status, 0) << r.err;
	struct stat st;
	ASSERT_EQ(lstat(at("out/d").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0500u);
	EXPECT_EQ(read_file(at("out/d/f")), "x");
	ASSERT_EQ(stat(at("victim").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0751u);
	EXPECT_TRUE(dir_names(at("victim")).empty());
	chmod(at("out/d").c_str(), 0700);
}

// A folder that its owner may read but not search, with a folder in it: the
// inner one is fixed first, while the outer can still be passed through.
TEST_F(ArchiveTest, FoldersFixedDeepestFirstForTheirOwner)
{
	write_file(at("cpio-list"), "cpio-list.000\n");
	write_file(at("cpio-list.000"), "");
	ASSERT_NO_FATAL_FAILURE(
	    make_archive(at("cpio-list.000.cpio"), {{"d", S_IFDIR | 0600, "", "", 0, 1},
	                                            {"d/e", S_IFDIR | 0750, "", "", 0, 1},
	                                            {"d/e/f", S_IFREG | 0644, "x", "", 0, 1}}));
	std::string companion = sh_word(ARCHIVE_BIN);
	Outcome r;
	if (geteuid() == 0) {
		// As an ordinary user, from a copy of the binary it can reach.
		std::string bin = base + "/bin";
		make_dir(bin);
		ASSERT_EQ(shell(base, "cp " + sh_word(ARCHIVE_BIN) + " bin/").status, 0);
		ASSERT_EQ(shell(work, "chown -R 65534:65534 .").status, 0);
		r = shell_as(work,
		             sh_word(bin + "/lotsplit-archive") + " --extract out --no-manifest",
		             65534);
	} else {
		r = shell(work, companion + " --extract out --no-manifest");
	}
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(chmod(at("out/d").c_str(), 0700), 0);
	struct stat st;
	ASSERT_EQ(lstat(at("out/d/e").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0750u);
	EXPECT_EQ(st.st_mtime, 1600000000);
	EXPECT_EQ(read_file(at("out/d/e/f")), "x");
}

class Restore : public RestoreTest
{
};

TEST_F(Restore, ExistingFilesStayUnlessOverwrite)
{
	ASSERT_NO_FATAL_FAILURE(make_set(OWN));
	make_dir(at("out"));
	make_dir(at("out/data"));
	write_file(at("out/data/plain"), "mine\n");
	Outcome r = archive({"--extract", "out"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find(": data/plain: exists in out, not overwritten (see --overwrite)\n"),
	          std::string::npos)
	    << r.err;
	EXPECT_EQ(read_file(at("out/data/plain")), "mine\n");
	EXPECT_TRUE(exists(at("out/data/empty"))) << "the rest is extracted";

	r = archive({"--extract", "out", "--overwrite"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(snapshot(at("out/data")), snapshot(at("data")));
}

TEST_F(Restore, CutArchiveWithoutManifestLeavesNoPartFile)
{
	ASSERT_NO_FATAL_FAILURE(make_set(OWN));
	unlink(at("cpio-list.sha256").c_str());
	// The archive of the list that holds data/plain, cut inside its data.
	size_t victim = 0;
	while (read_file(at(lists[victim])).find("data/plain\n") == std::string::npos)
		victim++;
	std::string name = archive_of(victim);
	std::string bytes = read_file(at(name));
	size_t data_at = bytes.find(pattern("plain", 64));
	ASSERT_NE(data_at, std::string::npos);
	write_file(at(name), bytes.substr(0, data_at + 1000));

	Outcome r = archive({"--extract", "out", "--no-manifest"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find(name + ": data/plain: the archive ends inside this entry's data\n"),
	          std::string::npos)
	    << r.err;
	EXPECT_NE(
	    r.err.find("1 of " + std::to_string(lists.size()) + " archives not extracted whole\n"),
	    std::string::npos)
	    << r.err;
	EXPECT_FALSE(exists(at("out/data/plain")));
	EXPECT_EQ(read_file(at("out/data/ro/a")), read_file(at("data/ro/a")));
}

// A disk that fills up: a small tmpfs on the folder, in a mount namespace
// of the extraction's own.
TEST_F(Restore, FullDiskStopsAndLeavesNoPartFile)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to mount a small tmpfs (unshare -m)";
	if (shell("/", "unshare -m true").status != 0) {
		if (getenv("CI"))
			FAIL() << "unshare -m is not possible here";
		GTEST_SKIP() << "unshare -m is not possible here (no mount namespaces)";
	}
	ASSERT_NO_FATAL_FAILURE(make_set(OWN));
	make_dir(at("full"));
	// Every file left on the full disk must be whole.
	std::string script =
	    "mount -t tmpfs -o size=1200k tmpfs full || exit 99; " + sh_word(ARCHIVE_BIN) +
	    " --extract full/out; echo status $?; cd full/out && find . -type f -exec sh -c "
	    "'for f; do cmp -s \"$f\" \"../../$f\" || echo \"part $f\"; done' sh {} +";
	Outcome r = shell(work, "unshare -m sh -c " + sh_word(script));
	ASSERT_NE(r.out.find("status"), std::string::npos) << r.out << r.err;
	EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("part "), std::string::npos) << r.out;
	EXPECT_NE(r.err.find("No space left on device\n"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("lotsplit-archive: full/out: extraction stopped at "),
	          std::string::npos)
	    << r.err;
}

// A set with a large file, of several blocks, where an extraction is
// stopped (stop_at): zeros in a zstd archive, beside a small file.
class KilledExtraction : public RestoreTest
{
      protected:
	void make_slow_set()
	{
		make_dir(at("data"));
		make_file(at("data/big"), 16 << 20);
		write_file(at("data/small"), "small\n");
		ASSERT_EQ(run({"data"}).status, 0);
		Outcome r = archive({"--compress=zstd"});
		ASSERT_EQ(r.status, 0) << r.err;
	}

	// No file below out has only part of its data, and none stands under a
	// name of the extractor's own.
	void expect_only_whole_files()
	{
		Outcome r =
		    shell(work, "cd out && find . -type f | while IFS= read -r f; do cmp -s "
		                "\"$f\" \"../$f\" || echo \"part $f\"; done; find . -name "
		                "'.lotsplit-part-*'");
		EXPECT_EQ(r.out, "") << r.err;
	}
};

// Killed while the large file is being written: no file under its final
// name with part of its data, and a second run with --overwrite completes
// the tree and leaves nothing of the first behind.
TEST_F(KilledExtraction, LeavesNoPartFileAndIsCompletedByARerun)
{
	NEED("zstd");
	ASSERT_NO_FATAL_FAILURE(make_slow_set());
	Running r = spawn_archive(work, base, {"--extract", "out"}, stop_at("extract data/big"));
	ASSERT_TRUE(wait_stopped(r)) << read_file(r.err);
	resume(r, SIGKILL);
	EXPECT_EQ(finish(r).status, 128 + SIGKILL);
	expect_only_whole_files();
	Outcome again = archive({"--extract", "out", "--overwrite"});
	EXPECT_EQ(again.status, 0) << again.err;
	expect_only_whole_files();
	EXPECT_EQ(snapshot(at("out/data")), snapshot(at("data")));
}

// Killed with folders made and their modes and times not yet set: a rerun
// without --overwrite gives every folder with an entry, made by the first
// run or by the second, the archive's mode and times; DIR, which has none
// here, keeps its own.
TEST_F(KilledExtraction, ARerunGivesEveryFolderItsModeAndTimes)
{
	NEED("zstd");
	make_dir(at("data"));
	make_dir(at("data/open"));
	make_dir(at("data/shut"));
	make_file(at("data/open/big"), 16 << 20);
	write_file(at("data/shut/small"), "small\n");
	ASSERT_EQ(chmod(at("data/open").c_str(), 0751), 0);
	ASSERT_EQ(chmod(at("data/shut").c_str(), 0555), 0);
	ASSERT_EQ(chmod(at("data").c_str(), 0705), 0);
	for (const char *folder : {"data/open", "data/shut", "data"}) {
		struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 987654321}};
		ASSERT_EQ(utimensat(AT_FDCWD, at(folder).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
	}
	ASSERT_EQ(run({"data"}).status, 0);
	Outcome written = archive({"--compress=zstd"});
	ASSERT_EQ(written.status, 0) << written.err;
	make_dir(at("out"));
	ASSERT_EQ(chmod(at("out").c_str(), 0710), 0);
	Running r =
	    spawn_archive(work, base, {"--extract", "out"}, stop_at("extract data/open/big"));
	ASSERT_TRUE(wait_stopped(r)) << read_file(r.err);
	resume(r, SIGKILL);
	EXPECT_EQ(finish(r).status, 128 + SIGKILL);
	Outcome again = archive({"--extract", "out"});
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_EQ(again.err, "");
	EXPECT_EQ(snapshot(at("out/data")), snapshot(at("data")));
	struct stat out;
	ASSERT_EQ(lstat(at("out").c_str(), &out), 0);
	EXPECT_EQ(out.st_mode & 07777, 0710u);
	ASSERT_EQ(chmod(at("data/shut").c_str(), 0755), 0);
	ASSERT_EQ(chmod(at("out/data/shut").c_str(), 0755), 0);
}

// The same where files cannot be written unnamed: an ordinary user without
// /proc writes each under a name of its own in its folder, which the second
// run removes.
TEST_F(KilledExtraction, WithoutProcTheNamesOfPartsAreRemovedByARerun)
{
#ifdef SANITIZED_BUILD
	GTEST_SKIP() << "a sanitized build reads its options from /proc, so it cannot run "
	                "without it";
#endif
	NEED("zstd");
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to hide /proc from another user (unshare -m)";
	if (shell("/", "unshare -m true").status != 0) {
		if (getenv("CI"))
			FAIL() << "unshare -m is not possible here";
		GTEST_SKIP() << "unshare -m is not possible here (no mount namespaces)";
	}
	make_dir(base + "/bin");
	ASSERT_EQ(shell(base, "cp " + sh_word(ARCHIVE_BIN) + " bin/").status, 0);
	ASSERT_NO_FATAL_FAILURE(make_slow_set());
	ASSERT_EQ(shell(work, "chown -R 65534:65534 .").status, 0);
	// Killed where it stopped in the large file, its part file standing,
	// from inside the namespace.
	// The leak checker of a sanitizer build needs /proc, which is hidden here.
	std::string as_user = "env ASAN_OPTIONS=detect_leaks=0 setpriv --reuid=65534 "
	                      "--regid=65534 --clear-groups " +
	                      sh_word(base + "/bin/lotsplit-archive");
	// It notes its pid in `stopped` once it has stopped in the large file.
	std::string script =
	    "mount -t tmpfs none /proc || exit 99; LOTSPLIT_TEST_STOP_AT='extract data/big' "
	    "LOTSPLIT_TEST_STOP_NOTE=stopped " +
	    as_user +
	    " --extract out >/dev/null 2>&1 & pid=$!; i=0; while [ $i -lt 6000 ] && [ ! -s stopped "
	    "]; "
	    "do i=$((i+1)); sleep 0.01; done; kill -9 $pid; wait; cat stopped >/dev/null || exit "
	    "98; "
	    "ls -a out/data | grep -c '^.lotsplit-part-'; " +
	    as_user + " --extract out --overwrite; echo status $?";
	Outcome r = shell(work, "unshare -m sh -c " + sh_word(script));
	ASSERT_NE(r.out.find("status"), std::string::npos) << r.out << r.err;
	EXPECT_EQ(split_lines(r.out).front(), "1") << "the killed run left its part file";
	EXPECT_NE(r.out.find("status 0\n"), std::string::npos) << r.out << r.err;
	expect_only_whole_files();
	EXPECT_EQ(snapshot(at("out/data")), snapshot(at("data")));
}

// As root without /proc, files are still written unnamed and named from
// their descriptors.
TEST_F(KilledExtraction, AsRootWithoutProcEveryFileIsMade)
{
#ifdef SANITIZED_BUILD
	GTEST_SKIP() << "a sanitized build reads its options from /proc, so it cannot run "
	                "without it";
#endif
	NEED("zstd");
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to hide /proc (unshare -m)";
	if (shell("/", "unshare -m true").status != 0) {
		if (getenv("CI"))
			FAIL() << "unshare -m is not possible here";
		GTEST_SKIP() << "unshare -m is not possible here (no mount namespaces)";
	}
	ASSERT_NO_FATAL_FAILURE(make_slow_set());
	std::string script = "mount -t tmpfs none /proc || exit 99; " + sh_word(ARCHIVE_BIN) +
	                     " --extract out >/dev/null; echo status $?";
	Outcome r = shell(work, "unshare -m sh -c " + sh_word(script));
	EXPECT_EQ(r.out, "status 0\n") << r.err;
	expect_only_whole_files();
	EXPECT_EQ(snapshot(at("out/data")), snapshot(at("data")));
}

// Under a file-size limit a file that does not fit is named, the others
// are extracted, and none is left with part of its data.
TEST_F(Restore, FileSizeLimitIsAClearFailure)
{
	make_dir(at("data"));
	make_file(at("data/big"), 3 << 20);
	write_file(at("data/small"), "small\n");
	ASSERT_EQ(run({"data"}).status, 0);
	ASSERT_EQ(archive({}).status, 0);
	Invocation inv;
	inv.program = ARCHIVE_BIN;
	inv.args = {"-j", "1", "--extract", "out"};
	inv.cwd = work;
	inv.fsize_limit = 1 << 20;
	Outcome r = run_tool(inv);
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find(": data/big: File too large\n"), std::string::npos) << r.err;
	EXPECT_FALSE(exists(at("out/data/big")));
	EXPECT_EQ(read_file(at("out/data/small")), "small\n");
}

TEST_F(Restore, DamagedSetIsRefusedBeforeTheFolderIsMade)
{
	ASSERT_NO_FATAL_FAILURE(make_set(OWN));
	std::string name = archive_of(lists.size() - 1);
	std::string bytes = read_file(at(name));
	bytes[bytes.size() / 3] ^= 1;
	write_file(at(name), bytes);
	Outcome r = archive({"--extract", "out"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find(name + ": SHA-256 "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("lotsplit-archive: nothing extracted\n"), std::string::npos);
	EXPECT_FALSE(exists(at("out")));
}

} // namespace

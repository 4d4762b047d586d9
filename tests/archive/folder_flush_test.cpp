// A pending file whose folder cannot be flushed after the rename: the file
// stands under its name, but the name may not outlast a crash, so the
// commit fails and says so. The flush is made to fail by wrapping fsync at
// link time (-Wl,--wrap=fsync): an I/O error for a folder once asked.
#include "harness.h"
#include "pending.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int __real_fsync(int fd);

static bool folders_fail = false, files_fail = false;

extern "C" int __wrap_fsync(int fd)
{
	struct stat st;
	if ((folders_fail || files_fail) && fstat(fd, &st) == 0 &&
	    (folders_fail ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
		errno = EIO;
		return -1;
	}
	return __real_fsync(fd);
}

namespace
{

class FolderFlush : public TreeTest
{
      protected:
	void TearDown() override
	{
		folders_fail = files_fail = false;
		TreeTest::TearDown();
	}
};

TEST_F(FolderFlush, FlushedFolderCommits)
{
	EXPECT_TRUE(replace_file(at("kept"), "text\n"));
	EXPECT_EQ(read_file(at("kept")), "text\n");
}

TEST_F(FolderFlush, FailedFlushFailsTheFile)
{
	folders_fail = true;
	testing::internal::CaptureStderr();
	bool ok = replace_file(at("file"), "text\n");
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_FALSE(ok);
	EXPECT_EQ(err, "lotsplit-archive: " + at("file") + ": its folder " + work +
	                   " could not be flushed: Input/output error\n");
	// Nothing but the file under its name is left of it.
	EXPECT_EQ(dir_names(work), std::vector<std::string>{"file"});
}

// The file's own data not on the disk: it never stands under its name.
TEST_F(FolderFlush, FailedFileFlushLeavesNothing)
{
	files_fail = true;
	testing::internal::CaptureStderr();
	bool ok = replace_file(at("file"), "text\n");
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_FALSE(ok);
	EXPECT_EQ(err, "lotsplit-archive: " + at("file") + ": Input/output error\n");
	EXPECT_EQ(dir_names(work), std::vector<std::string>{});
}

} // namespace

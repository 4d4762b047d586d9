// The status line: on a terminal's standard error while a set is written,
// verified or extracted, and cleared at the end; never where standard error
// is no terminal.
#include "archive/cpio_check.h"

namespace
{

class StatusLine : public ArchiveTest
{
      protected:
	// The run on a terminal that script(1) makes, all it wrote there.
	Outcome on_terminal(const std::string &args)
	{
		// Quoted twice: for the shell here and for the one script runs,
		// since the path may hold a space.
		return shell(work, "script -qec " + sh_word(sh_word(ARCHIVE_BIN) + " " + args) +
		                       " /dev/null");
	}
};

TEST_F(StatusLine, WriteVerifyAndExtractShowItOnATerminal)
{
	NEED("script");
	make_dir(at("t"));
	// Large enough that each run lasts long past the line's first showing.
	make_file(at("t/big"), 200 << 20);
	ASSERT_EQ(run({"t"}).status, 0);
	const std::string line = "\r\033[K0 of 1 archive, ";
	for (const char *args : {"", "--verify", "--extract=out"}) {
		Outcome r = on_terminal(args);
		EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
		EXPECT_NE(r.out.find(line), std::string::npos) << args << "\n" << r.out;
		EXPECT_NE(r.out.find(" of 200.0 MiB, "), std::string::npos) << args << "\n"
		                                                            << r.out;
		// Cleared at the end.
		EXPECT_EQ(r.out.substr(r.out.size() < 4 ? 0 : r.out.size() - 4), "\r\033[K")
		    << args << "\n"
		    << r.out;
	}
	// Not on a pipe.
	Outcome piped = archive({"--verify"});
	EXPECT_EQ(piped.err, "");
}

// With zstd's frames the line counts the archive's bytes before
// compression, as the plan sized them.
TEST_F(StatusLine, ZstdWriteCountsTheBytesBeforeCompression)
{
	NEED("script");
	make_dir(at("t"));
	make_file(at("t/big"), 200 << 20);
	ASSERT_EQ(run({"t"}).status, 0);
	for (const char *args : {"-j 1 --compress=zstd", "-j 4 --compress=zstd"}) {
		ASSERT_EQ(shell(work, "rm -f cpio-list.000.cpio.zst* cpio-list.set").status, 0);
		Outcome r = on_terminal(args);
		EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
		EXPECT_NE(r.out.find("\r\033[K0 of 1 archive, "), std::string::npos) << args << "\n"
		                                                                     << r.out;
		EXPECT_NE(r.out.find(" of 200.0 MiB, "), std::string::npos) << args << "\n"
		                                                            << r.out;
		EXPECT_EQ(r.out.substr(r.out.size() < 4 ? 0 : r.out.size() - 4), "\r\033[K")
		    << args << "\n"
		    << r.out;
	}
}

} // namespace

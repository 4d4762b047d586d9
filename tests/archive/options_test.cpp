// The command line: every wrong one is refused with a reason and the usage,
// status 1, before any file is looked at or written.
#include "archive/fixture.h"

namespace
{

// One row of the table and one test: the arguments as typed, and the text the refusal has to hold.
struct BadCommandLine {
	// Becomes the last part of the test's name, so it has to be unique in the table and made of
	// letters and digits; googletest rejects a duplicate.
	const char *name;
	std::vector<std::string> args;
	// Looked for as a substring, so a row may give just the start of a message, as "give one of"
	// does.
	const char *reason;
};
PRINTS_AS_NAME(BadCommandLine)

class Refused : public ArchiveTest, public testing::WithParamInterface<BadCommandLine>
{
};

TEST_P(Refused, WithReasonAndUsage)
{
	const BadCommandLine &c = GetParam();
	// A small set that closes on itself: the master names one list, and that list's one entry is
	// the master, so no third file is needed.
	write_file(at("cpio-list"), "cpio-list.000\n");
	write_file(at("cpio-list.000"), "cpio-list\n");
	Outcome r = archive(c.args);
	EXPECT_EQ(r.status, 1);
	// The reason and the usage both belong on standard error; a script reading standard output
	// gets nothing.
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("usage: lotsplit-archive"), std::string::npos) << r.err;
	// Just the two names made above: an archive or any other file left behind would be a third and
	// fail here. Names are compared, not contents.
	EXPECT_EQ(dir_names(work), (std::vector<std::string>{"cpio-list", "cpio-list.000"}));
}

// The size rows cover different limits. 9000000Ti has digits that fit easily, but times 2^40 it is
// about 9.9e18, past the signed 64-bit maximum of about 9.2e18; 9000000000000000000000 is too
// large before any unit. 1.5 without a unit is not a whole number of bytes, and 0.0001k is about a
// tenth of one.
const BadCommandLine bad_command_lines[] = {
    {"UnknownOption", {"-x"}, "unknown option '-x'"},
    {"MissingJobs", {"-j"}, "-j needs a value"},
    {"ZeroJobs", {"-j", "0"}, "-j takes a count of 1 or more, not '0'"},
    {"JobsNotANumber", {"-j", "4x"}, "-j takes a count of 1 or more, not '4x'"},
    {"NegativeJobs", {"-j", "-2"}, "-j takes a count of 1 or more, not '-2'"},
    {"SizeNoDigits", {"--max-size=G"}, "--max-size takes a size"},
    {"SizeZero", {"--max-size=0"}, "--max-size takes a size"},
    {"SizeUnknownUnit", {"--max-size=4X"}, "--max-size takes a size"},
    {"SizeTooLarge", {"--max-size=9000000000000000000000"}, "--max-size takes a size"},
    {"SizeOverflowsUnit", {"--max-size=9000000Ti"}, "--max-size takes a size"},
    {"SizeTwoPoints", {"--max-size=4.7.1G"}, "--max-size takes a size"},
    {"SizeEndsInPoint", {"--max-size=4.G"}, "--max-size takes a size"},
    {"SizeStartsWithPoint", {"--max-size=.5G"}, "--max-size takes a size"},
    {"SizeHalfAByte", {"--max-size=1.5"}, "--max-size takes a size"},
    {"SizeBelowAByte", {"--max-size=0.0001k"}, "--max-size takes a size"},
    {"UnknownFilter", {"--compress=bzip2"}, "--compress takes zstd, xz, gzip, lz4 or none"},
    {"TwoModes", {"--plan", "--verify"}, "give one of"},
    {"CompareAlone", {"--compare"}, "--compare goes with --verify"},
    {"NoManifestWhenWriting", {"--no-manifest"}, "--no-manifest goes with"},
    {"OverwriteAlone", {"--overwrite"}, "--overwrite goes with --extract"},
    {"NoWaitAlone", {"--no-wait"}, "--no-wait goes with --slurm"},
    {"JsonWithGather", {"--gather", "--json"}, "--json goes with the writing of a set"},
    {"KeepGoingWhenWriting", {"--keep-going"}, "--keep-going goes with --verify or --extract"},
    {"OnlyWithGather", {"--only=1", "--gather"}, "give one of"},
    {"FindAndList", {"--find=a", "--list"}, "give one of"},
    {"SelectAlone", {"--select=a"}, "--select goes with --extract or --list"},
    {"SelectWithVerify", {"--verify", "--select=a"}, "--select goes with --extract or --list"},
    {"SelectWithJson", {"--extract=out", "--select=a", "--json"}, "--select goes without --json"},
    {"JsonWithFind", {"--find=a", "--json"}, "--json goes with the writing of a set"},
    {"TwoMasters", {"cpio-list", "other"}, "one master list at most, not also 'other'"},
    {"EmptyMaster", {""}, "the master list's name is empty"},
};
// Each row runs as its own test, such as CommandLine/Refused.WithReasonAndUsage/ZeroJobs, so one
// can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(CommandLine, Refused, testing::ValuesIn(bad_command_lines),
                         [](const auto &info) { return info.param.name; });

// Help that was asked for is a success: status 0, on standard output. The options are listed by
// hand, so a new one is checked only once it is added here.
TEST_F(ArchiveTest, HelpNamesEveryOption)
{
	Outcome r = archive({"--help"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	for (const char *option :
	     {"--jobs",   "--dereference", "--max-size",    "--compress", "--plan",
	      "--only",   "--gather",      "--hosts",       "--slurm",    "--no-wait",
	      "--verify", "--compare",     "--no-manifest", "--extract",  "--overwrite",
	      "--json",   "--keep-going",  "--select",      "--find",     "--list"})
		EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST_F(ArchiveTest, MissingMasterListIsNamed)
{
	Outcome r = archive({"--gather", "nothing-here"});
	EXPECT_EQ(r.status, 1);
	// The whole text is compared, so a usage after the reason would fail: the command line itself
	// was right.
	EXPECT_EQ(r.err, "lotsplit-archive: nothing-here: No such file or directory\n");
	EXPECT_TRUE(dir_names(work).empty());
}

} // namespace

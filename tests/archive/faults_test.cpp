// Every failure is one line: the program's name once, as its prefix, and the
// file it concerns at most once, whichever mode meets it and on whatever
// thread. A table of the failures the other tests build, each under the
// modes that read what was damaged.
#include "archive/fixture.h"
#include "archive/restore.h"

#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct FaultCase {
	const char *name;
	// Damages the set in the work folder; the file the lines name.
	std::string (*harm)(const std::string &archive);
	std::vector<const char *> args;
	bool fails = true; // else it is said and the run goes on
};
PRINTS_AS_NAME(FaultCase)

std::string flip_archive(const std::string &archive)
{
	struct stat st;
	EXPECT_EQ(stat(archive.c_str(), &st), 0);
	flip_byte(archive, st.st_size / 2);
	return archive;
}

// Without its index, so that its headers are read.
std::string empty_archive(const std::string &archive)
{
	EXPECT_EQ(truncate(archive.c_str(), 0), 0);
	unlink((archive + ".idx").c_str());
	return archive;
}

std::string remove_archive(const std::string &archive)
{
	EXPECT_EQ(unlink(archive.c_str()), 0);
	return archive;
}

std::string flip_index(const std::string &archive)
{
	std::string idx = archive + ".idx";
	struct stat st;
	EXPECT_EQ(stat(idx.c_str(), &st), 0);
	flip_byte(idx, st.st_size / 2);
	return idx;
}

std::string damage_record(const std::string &)
{
	write_file("cpio-list.set", "lotsplit-archive set 1\nnonsense\n");
	return "cpio-list.set";
}

// The manifest's SHA-256 of the archive, changed.
std::string wrong_checksum(const std::string &archive)
{
	std::string text;
	for (std::string line : split_lines(read_file("cpio-list.sha256"))) {
		if (line.find("  " + archive) != std::string::npos)
			line[0] = line[0] == '0' ? '1' : '0';
		text += line + "\n";
	}
	write_file("cpio-list.sha256", text);
	return archive;
}

// The count of `what` in text.
size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

class Faults : public RestoreTest, public testing::WithParamInterface<FaultCase>
{
};

TEST_P(Faults, OneLineEachTheNameOnceTheFileAtMostOnce)
{
	ASSERT_NO_FATAL_FAILURE(make_set(OWN));
	char here[4096];
	ASSERT_TRUE(getcwd(here, sizeof here));
	ASSERT_EQ(chdir(work.c_str()), 0);
	std::string file = GetParam().harm(archive_of(1));
	ASSERT_EQ(chdir(here), 0);
	std::vector<std::string> args(GetParam().args.begin(), GetParam().args.end());
	for (int threads : {1, 4}) {
		std::vector<std::string> run_args = args;
		for (std::string &a : run_args)
			if (a == "out")
				a += std::to_string(threads); // a folder of its own
		run_args.push_back("-j" + std::to_string(threads));
		Outcome r = archive(run_args);
		EXPECT_EQ(r.status != 0, GetParam().fails) << r.err;
		std::vector<std::string> lines = split_lines(r.err);
		if (GetParam().fails) {
			EXPECT_FALSE(lines.empty()) << "nothing said of " << file;
		}
		bool named = false;
		for (const std::string &line : lines) {
			EXPECT_EQ(line.compare(0, 18, "lotsplit-archive: "), 0) << line;
			EXPECT_EQ(count_of(line, "lotsplit-archive:"), 1u) << line;
			EXPECT_LE(count_of(line, file + ":"), 1u) << line;
			named = named || line.find(file) != std::string::npos;
		}
		// An index not used is said on standard output, the run going on.
		for (const std::string &line : split_lines(r.out)) {
			EXPECT_LE(count_of(line, file + ":"), 1u) << line;
			named = named || line.find(file) != std::string::npos;
		}
		EXPECT_TRUE(named) << file << " not named:\n" << r.err << r.out;
	}
}

const FaultCase fault_cases[] = {
    {"DamagedArchiveVerify", flip_archive, {"--verify"}},
    {"DamagedArchiveExtract", flip_archive, {"--extract", "out"}},
    {"EmptyArchiveVerify", empty_archive, {"--verify"}},
    {"EmptyArchiveList", empty_archive, {"--list"}},
    {"EmptyArchiveExtract", empty_archive, {"--extract", "out", "--no-manifest"}},
    {"MissingArchiveVerify", remove_archive, {"--verify"}},
    {"MissingArchiveExtract", remove_archive, {"--extract", "out"}},
    {"DamagedIndexSelect", flip_index, {"--extract", "out", "--select=*"}, false},
    {"DamagedRecordVerify", damage_record, {"--verify"}},
    {"DamagedRecordList", damage_record, {"--list"}},
    {"ChecksumMismatchVerify", wrong_checksum, {"--verify"}},
    {"ChecksumMismatchExtract", wrong_checksum, {"--extract", "out"}},
};
INSTANTIATE_TEST_SUITE_P(Sets, Faults, testing::ValuesIn(fault_cases),
                         [](const auto &info) { return info.param.name; });

} // namespace

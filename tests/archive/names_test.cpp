// Names in messages: a control byte, a backslash or a byte the locale does
// not show comes as an escape, on standard output and standard error alike,
// in the plan, the writer and the check; every other byte as it is.
#include "archive/fixture.h"

namespace
{

// No byte of the text would move the cursor or start an escape sequence.
bool no_raw_controls(const std::string &text)
{
	for (char c : text)
		if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == '\177')
			return false;
	return true;
}

class NamesTest : public ArchiveTest
{
      protected:
	// A set "m" of one list, its name and its paths with odd bytes.
	void odd_set()
	{
		make_dir(at("t"));
		write_file(at("t/sp ace\tx"), "data");
		write_file(at("t/back\\slash"), "more");
		write_file(at(list), "t\nt/sp ace\tx\nt/back\\slash\n");
		write_file(at("m"), list + "\n");
	}

	const std::string list = "l\r\033[31m.000";
	const std::string shown_list = "l\\r\\033[31m.000";
};

TEST_F(NamesTest, PlanWriterAndCheckEscapeNames)
{
	odd_set();
	Outcome plan = archive({"--plan", "m"});
	EXPECT_EQ(plan.status, 0) << plan.err;
	EXPECT_EQ(plan.out,
	          shown_list + ".cpio: 3 entries, 512 bytes\n1 archive to write, 512 bytes\n");
	EXPECT_TRUE(no_raw_controls(plan.out + plan.err)) << plan.out << plan.err;

	Outcome write = archive({"m"});
	EXPECT_EQ(write.status, 0) << write.err;
	EXPECT_EQ(write.out, shown_list + ".cpio: 3 entries, 512 bytes\n");
	EXPECT_TRUE(no_raw_controls(write.out + write.err)) << write.out << write.err;
	// The checksum file keeps sha256sum's own way with the name.
	std::string sum = read_file(at(list + ".cpio.sha256"));
	EXPECT_EQ(sum.substr(64), "  " + list + ".cpio\n") << sum;

	Outcome verify = archive({"--verify", "m"});
	EXPECT_EQ(verify.status, 0) << verify.err;
	EXPECT_EQ(verify.out, shown_list + ".cpio: OK, 3 entries\n");

	// An entry the list no longer names is named with its escapes.
	write_file(at(list), "t\nt/back\\slash\n");
	Outcome changed = archive({"--verify", "m"});
	EXPECT_EQ(changed.status, 1);
	EXPECT_NE(changed.err.find("lotsplit-archive: " + shown_list +
	                           ".cpio: entry 2 (t/sp ace\\tx) is not in the list " +
	                           shown_list + "\n"),
	          std::string::npos)
	    << changed.err;
	EXPECT_TRUE(no_raw_controls(changed.out + changed.err)) << changed.err;
}

// A path the plan cannot find: its carriage return, escape byte and
// backslash shown, its space kept.
TEST_F(NamesTest, PlanFaultNamesThePathEscaped)
{
	make_dir(at("t"));
	write_file(at("s.000"), "t\nt/a\rb\033[2Jc\\d e\n");
	write_file(at("s"), "s.000\n");
	Outcome r = archive({"--plan", "s"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(
	    r.err.find("lotsplit-archive: s.000: line 2: t/a\\rb\\033[2Jc\\\\d e: No such file "
	               "or directory\n"),
	    std::string::npos)
	    << r.err;
	EXPECT_TRUE(no_raw_controls(r.err)) << r.err;
}

// Bytes from 0x80: as they are where they make UTF-8 in a UTF-8 locale,
// else in octal.
TEST_F(NamesTest, BytesBeyondAsciiByTheLocale)
{
	make_dir(at("t"));
	write_file(at("s.000"), "t\nt/caf\xc3\xa9\xff\n");
	write_file(at("s"), "s.000\n");
	Outcome utf8 = archive({"--plan", "s"}, {"LC_ALL=C.UTF-8"});
	EXPECT_EQ(utf8.status, 1);
	EXPECT_NE(utf8.err.find("line 2: t/caf\xc3\xa9\\377: No such file"), std::string::npos)
	    << utf8.err;
	Outcome c = archive({"--plan", "s"}, {"LC_ALL=C"});
	EXPECT_EQ(c.status, 1);
	EXPECT_NE(c.err.find("line 2: t/caf\\303\\251\\377: No such file"), std::string::npos)
	    << c.err;
	// A control of C1, which UTF-8 spells in two bytes, is escaped too.
	write_file(at("s.000"), "t\nt/c1\xc2\x9b\n");
	Outcome c1 = archive({"--plan", "s"}, {"LC_ALL=C.UTF-8"});
	EXPECT_NE(c1.err.find("line 2: t/c1\\302\\233: No such file"), std::string::npos) << c1.err;
}

} // namespace

// --json: one document on standard output, read back here by a parser of
// JSON's own grammar, in place of the lines, for the plan, the writer, the
// check and the extraction; a name that is no UTF-8 carried without loss.
#include "archive/fixture.h"

#include <cstdlib>
#include <cstring>

namespace
{

// One parsed JSON value as a tree: kind tells which other member holds the value, and the rest
// keep their defaults. Reader fills it, parse hands the root to a test, and expect_shape and the
// tests walk it by key and position. Object fields stay in document order, so a repeated key is
// kept and a lookup finds its first value.
struct Json {
	enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
	bool boolean = false;
	long long number = 0;
	std::string text;
	std::vector<Json> items;
	std::vector<std::pair<std::string, Json>> fields;

	// An absent key gives a shared NUL value, so a chain such as w["totals"]["entries"].number
	// needs no checks and reads 0 or "" if a link is missing. has() tells an absent field from a
	// zero one. The reference points into this object, which must outlive it.
	const Json &operator[](const std::string &key) const
	{
		static const Json none;
		for (const auto &f : fields)
			if (f.first == key)
				return f.second;
		return none;
	}
	bool has(const std::string &key) const
	{
		for (const auto &f : fields)
			if (f.first == key)
				return true;
		return false;
	}
};

// A strict reader of one JSON text (RFC 8259), integers only for numbers.
struct Reader {
	// A reference, not a copy: the text must outlive the Reader.
	const std::string &in;
	// The next unread byte. A failed read does not put it back, so parse can say about where
	// reading stopped.
	size_t at = 0;

	void space()
	{
		while (at < in.size() &&
		       (in[at] == ' ' || in[at] == '\t' || in[at] == '\n' || in[at] == '\r'))
			at++;
	}
	// Leading whitespace is skipped even when c is not found, so the position may move on a false
	// return.
	bool take(char c)
	{
		space();
		if (at < in.size() && in[at] == c) {
			at++;
			return true;
		}
		return false;
	}
	// Unlike take, skips no whitespace and leaves the position alone on a mismatch, which lets
	// value() try true, false and null in turn.
	bool word(const char *w)
	{
		size_t n = strlen(w);
		if (in.compare(at, n, w) != 0)
			return false;
		at += n;
		return true;
	}
	// Appends one code point as one to four bytes. U+FFFD takes the three-byte branch: 0xe0 | 0xf,
	// then 0x80 | 0x3f, then 0x80 | 0x3d, which is EF BF BD.
	static void utf8(std::string &out, unsigned code)
	{
		if (code < 0x80) {
			out += static_cast<char>(code);
		} else if (code < 0x800) {
			out += static_cast<char>(0xc0 | code >> 6);
			out += static_cast<char>(0x80 | (code & 0x3f));
		} else if (code < 0x10000) {
			out += static_cast<char>(0xe0 | code >> 12);
			out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
			out += static_cast<char>(0x80 | (code & 0x3f));
		} else {
			out += static_cast<char>(0xf0 | code >> 18);
			out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
			out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
			out += static_cast<char>(0x80 | (code & 0x3f));
		}
	}
	bool hex4(unsigned &code)
	{
		if (at + 4 > in.size())
			return false;
		code = 0;
		for (int i = 0; i < 4; i++) {
			char c = in[at++];
			code <<= 4;
			if (c >= '0' && c <= '9')
				code |= static_cast<unsigned>(c - '0');
			else if (c >= 'a' && c <= 'f')
				code |= static_cast<unsigned>(c - 'a' + 10);
			else if (c >= 'A' && c <= 'F')
				code |= static_cast<unsigned>(c - 'A' + 10);
			else
				return false;
		}
		return true;
	}
	// Appends to out without clearing it, so callers pass an empty string. After a false return
	// out may hold part of the text.
	bool string(std::string &out)
	{
		if (!take('"'))
			return false;
		while (at < in.size()) {
			// Unsigned, since where char is signed a byte such as 0xff would be negative and be
			// refused below as a control byte.
			unsigned char c = static_cast<unsigned char>(in[at++]);
			if (c == '"')
				return true;
			if (c < 0x20)
				return false; // a raw control byte
			if (c != '\\') {
				out += static_cast<char>(c);
				continue;
			}
			if (at >= in.size())
				return false;
			char e = in[at++];
			const char *plain = "\"\\/bfnrt", *meant = "\"\\/\b\f\n\r\t";
			// The two strings run in parallel: the place of the escape letter in plain is the
			// place of its byte in meant. The test of e is needed because strchr also finds the
			// terminator, so a backslash before a NUL byte would pass as an escape.
			if (const char *p = e ? strchr(plain, e) : nullptr) {
				out += meant[p - plain];
			} else if (e == 'u') {
				unsigned code;
				if (!hex4(code))
					return false;
				if (code >= 0xd800 && code <= 0xdbff) {
					unsigned low;
					if (!word("\\u") || !hex4(low) || low < 0xdc00 ||
					    low > 0xdfff)
						return false;
					code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
				} else if (code >= 0xdc00 && code <= 0xdfff) {
					return false;
				}
				utf8(out, code);
			} else {
				return false;
			}
		}
		return false;
	}
	// Chooses by the first byte and recurses for members and items. v must be fresh, as null sets
	// nothing and relies on the default kind. Whitespace after the value is left to the caller.
	bool value(Json &v)
	{
		space();
		if (at >= in.size())
			return false;
		char c = in[at];
		if (c == '"') {
			v.kind = Json::STRING;
			return string(v.text);
		}
		if (c == '{') {
			v.kind = Json::OBJECT;
			at++;
			if (take('}'))
				return true;
			// A comma commits to another member, so a trailing one fails: string() then meets the
			// closing brace instead of a quote.
			do {
				std::pair<std::string, Json> f;
				if (!string(f.first) || !take(':') || !value(f.second))
					return false;
				v.fields.push_back(f);
			} while (take(','));
			return take('}');
		}
		if (c == '[') {
			v.kind = Json::ARRAY;
			at++;
			if (take(']'))
				return true;
			do {
				// The item is added first and read in place. The recursion grows only that item's
				// own vectors, so the reference to it stays valid.
				v.items.emplace_back();
				if (!value(v.items.back()))
					return false;
			} while (take(','));
			return take(']');
		}
		if (word("true") || word("false")) {
			v.kind = Json::BOOL;
			// The position is already past the word. Both words end in e, but the letter before it
			// is u in true and s in false.
			v.boolean = in[at - 1] == 'e' && in[at - 2] == 'u';
			return true;
		}
		if (word("null"))
			return true;
		size_t start = at;
		if (at < in.size() && in[at] == '-')
			at++;
		if (at >= in.size() || in[at] < '0' || in[at] > '9')
			return false;
		// A leading zero is refused, as in 01, while 0 alone passes.
		if (in[at] == '0' && at + 1 < in.size() && in[at + 1] >= '0' && in[at + 1] <= '9')
			return false;
		while (at < in.size() && in[at] >= '0' && in[at] <= '9')
			at++;
		v.kind = Json::NUMBER;
		// Only whole digits were consumed: of 1.5 this takes 1 and leaves .5, on which the caller
		// then fails.
		v.number = strtoll(in.c_str() + start, nullptr, 10);
		return true;
	}
};

// The whole text as one JSON value, or a test failure.
Json parse(const std::string &text)
{
	Reader r{text};
	Json v;
	bool ok = r.value(v);
	r.space();
	// The value must also end the text, so a second document or a stray line after the first
	// fails. The failure is not fatal: the test goes on with whatever was read.
	EXPECT_TRUE(ok && r.at == text.size()) << "not one JSON document at byte " << r.at << ":\n"
	                                       << text;
	return v;
}

// Gathers six bits a character and emits a byte whenever eight are there. For "bQ==", b is 27 and
// Q is 16: 27 << 6 | 16 = 1744, and 1744 >> 4 = 109, the letter m. The four bits left over are
// dropped.
std::string unbase64(const std::string &s)
{
	static const std::string digits =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string out;
	unsigned v = 0;
	int bits = 0;
	for (char c : s) {
		if (c == '=')
			break;
		v = v << 6 | static_cast<unsigned>(digits.find(c));
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			out += static_cast<char>(v >> bits & 0xff);
		}
	}
	return out;
}

class JsonTest : public ArchiveTest
{
      protected:
	// Two lists of a small tree, the second's name no UTF-8 and with a
	// carriage return, a quote and a backslash in it.
	void two_lists()
	{
		make_dir(at("t"));
		write_file(at("t/a"), "alpha");
		write_file(at("t/b"), std::string(3000, 'b'));
		write_file(at("m.000"), "t\nt/a\n");
		write_file(at(odd), "t/b\n");
		write_file(at("m"), "m.000\n" + odd + "\n");
	}
	// The byte 0xff occurs in no UTF-8 text, and the other three characters must be escaped in
	// JSON. It holds no newline, since m names its lists one to a line.
	const std::string odd = "m\xff\r\"\\.001";

	// The fields every archive has, and the totals adding up.
	void expect_shape(const Json &doc, const char *mode, size_t archives)
	{
		EXPECT_EQ(doc.kind, Json::OBJECT);
		EXPECT_EQ(doc["mode"].text, mode);
		EXPECT_EQ(doc["ok"].kind, Json::BOOL);
		ASSERT_EQ(doc["archives"].items.size(), archives);
		// The totals are summed again from the archives and compared with the document's own. Of
		// the statuses only these four count as failed; "not extracted" does not.
		long long entries = 0, bytes = 0, failed = 0;
		for (const Json &a : doc["archives"].items) {
			EXPECT_EQ(a["name"].kind, Json::STRING);
			EXPECT_EQ(a["list"].kind, Json::STRING);
			EXPECT_EQ(a["status"].kind, Json::STRING);
			entries += a["entries"].number;
			bytes += a["bytes"].number;
			std::string s = a["status"].text;
			failed += s == "failed" || s == "refused" || s == "missing" || s == "lost";
		}
		const Json &t = doc["totals"];
		EXPECT_EQ(t["archives"].number, static_cast<long long>(archives));
		EXPECT_EQ(t["entries"].number, entries);
		EXPECT_EQ(t["bytes"].number, bytes);
		EXPECT_EQ(t["failed"].number, failed);
	}
};

// The steps build on each other: the write makes the archives that the second run keeps, --verify
// checks and --extract reads.
TEST_F(JsonTest, PlanWriteVerifyAndExtractEachGiveOneDocument)
{
	two_lists();
	Outcome lines = archive({"--plan", "m"});
	ASSERT_EQ(lines.status, 0) << lines.err;

	Outcome plan = archive({"--plan", "--json", "m"});
	EXPECT_EQ(plan.status, 0) << plan.err;
	EXPECT_EQ(plan.err, "");
	Json p = parse(plan.out);
	expect_shape(p, "plan", 2);
	EXPECT_TRUE(p["ok"].boolean);
	const Json &first = p["archives"].items[0];
	EXPECT_EQ(first["name"].text, "m.000.cpio");
	EXPECT_EQ(first["list"].text, "m.000");
	EXPECT_FALSE(first.has("list_base64"));
	EXPECT_EQ(first["entries"].number, 2);
	EXPECT_EQ(first["status"].text, "planned");
	// The bytes the lines give.
	EXPECT_NE(lines.out.find("m.000.cpio: 2 entries, " + std::to_string(first["bytes"].number) +
	                         " bytes\n"),
	          std::string::npos)
	    << lines.out;

	// The name that is no UTF-8: U+FFFD for its stray byte, its exact
	// bytes in base64 beside it.
	const Json &second = p["archives"].items[1];
	// EF BF BD is U+FFFD in UTF-8. The carriage return, quote and backslash come back as
	// themselves once the escapes are read.
	EXPECT_EQ(second["list"].text, "m\xef\xbf\xbd\r\"\\.001");
	EXPECT_EQ(unbase64(second["list_base64"].text), odd);
	EXPECT_EQ(unbase64(second["name_base64"].text), odd + ".cpio");

	Outcome write = archive({"--json", "m"});
	EXPECT_EQ(write.status, 0) << write.err;
	Json w = parse(write.out);
	expect_shape(w, "write", 2);
	EXPECT_TRUE(w["ok"].boolean);
	for (const Json &a : w["archives"].items)
		EXPECT_EQ(a["status"].text, "written");
	// Two entries from m.000, t and t/a, and one from the other list.
	EXPECT_EQ(w["totals"]["entries"].number, 3);

	Outcome again = archive({"--json", "m"});
	Json k = parse(again.out);
	expect_shape(k, "write", 2);
	EXPECT_EQ(k["archives"].items[0]["status"].text, "kept");

	Outcome verify = archive({"--verify", "--json", "m"});
	EXPECT_EQ(verify.status, 0) << verify.err;
	Json v = parse(verify.out);
	expect_shape(v, "verify", 2);
	EXPECT_TRUE(v["ok"].boolean);
	EXPECT_EQ(v["archives"].items[1]["status"].text, "ok");
	EXPECT_EQ(v["archives"].items[1]["entries"].number, 1);
	EXPECT_EQ(v["totals"]["bytes"].number, w["totals"]["bytes"].number);

	Outcome extract = archive({"--extract=out", "--json", "m"});
	EXPECT_EQ(extract.status, 0) << extract.err;
	Json x = parse(extract.out);
	expect_shape(x, "extract", 2);
	EXPECT_EQ(x["archives"].items[0]["status"].text, "extracted");
	EXPECT_EQ(read_file(at("out/t/a")), "alpha");
}

// A failure is in the document too: an archive gone is missing, and the
// run is not ok.
TEST_F(JsonTest, MissingArchiveFailsTheDocument)
{
	two_lists();
	ASSERT_EQ(archive({"m"}).status, 0);
	ASSERT_EQ(unlink(at("m.000.cpio").c_str()), 0);
	Outcome verify = archive({"--verify", "--no-manifest", "--json", "m"});
	EXPECT_EQ(verify.status, 1);
	Json v = parse(verify.out);
	expect_shape(v, "verify", 2);
	EXPECT_FALSE(v["ok"].boolean);
	EXPECT_EQ(v["archives"].items[0]["status"].text, "missing");
	EXPECT_EQ(v["archives"].items[1]["status"].text, "ok");
	EXPECT_EQ(v["totals"]["failed"].number, 1);

	Outcome extract = archive({"--extract=out", "--json", "m"});
	EXPECT_EQ(extract.status, 1);
	Json x = parse(extract.out);
	expect_shape(x, "extract", 2);
	EXPECT_FALSE(x["ok"].boolean);
	// Without --keep-going the lost first archive keeps the intact second from being extracted
	// too.
	EXPECT_EQ(x["archives"].items[1]["status"].text, "not extracted");

	// With --keep-going the lost archive is "lost", the other extracted.
	Outcome going = archive({"--extract=out", "--keep-going", "--json", "m"});
	// Carrying on does not make the run a success: the exit status is still 1.
	EXPECT_EQ(going.status, 1);
	Json g = parse(going.out);
	expect_shape(g, "extract", 2);
	EXPECT_FALSE(g["ok"].boolean);
	EXPECT_EQ(g["archives"].items[0]["status"].text, "lost");
	EXPECT_EQ(g["archives"].items[1]["status"].text, "extracted");
}

// A plan that refuses a list says so in the document.
TEST_F(JsonTest, RefusedPlan)
{
	make_dir(at("t"));
	// t/gone is never made, so the list names a file that is not there.
	write_file(at("s.000"), "t\nt/gone\n");
	write_file(at("s"), "s.000\n");
	Outcome r = archive({"--plan", "--json", "s"});
	EXPECT_EQ(r.status, 1);
	Json d = parse(r.out);
	expect_shape(d, "plan", 1);
	EXPECT_FALSE(d["ok"].boolean);
	EXPECT_EQ(d["archives"].items[0]["status"].text, "refused");
}

// A plan refused for a list's size, for a medium it would overflow, or for
// a tree that is not there: the document says so, each refused archive
// "refused" and counted in "failed", the others "planned".
struct refused_plan {
	const char *name;
	// Put between --plan --json and the name of the set.
	std::vector<std::string> args;
	bool tree = true;                  // the tree is there
	std::vector<std::string> statuses; // of s.000.cpio and s.001.cpio
};
PRINTS_AS_NAME(refused_plan)

const refused_plan refused_plans[] = {
    {"ArchiveOverMaxSize", {"--max-size=5000"}, true, {"refused", "planned"}},
    {"MediumOverMaxSize", {"--stage=st", "--max-size=9000"}, true, {"refused", "planned"}},
    {"NoTree", {}, false, {"refused", "refused"}},
};

class RefusedPlans : public JsonTest, public testing::WithParamInterface<refused_plan>
{
};

// s.000 holds 6000 bytes of file data, over the 5000 of the first case before any header is
// counted, while s.001 holds one byte. Without the tree the lists are still written, so both name
// paths that do not exist.
TEST_P(RefusedPlans, SayRefused)
{
	const refused_plan &c = GetParam();
	if (c.tree) {
		make_dir(at("t"));
		write_file(at("t/a"), std::string(3000, 'a'));
		write_file(at("t/b"), std::string(3000, 'b'));
		write_file(at("t/c"), "c");
	}
	write_file(at("s.000"), "t\nt/a\nt/b\n");
	write_file(at("s.001"), "t/c\n");
	write_file(at("s"), "s.000\ns.001\n");
	std::vector<std::string> args = {"--plan", "--json"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	args.push_back("s");
	Outcome r = archive(args);
	EXPECT_EQ(r.status, 1) << r.err;
	Json d = parse(r.out);
	expect_shape(d, "plan", 2);
	EXPECT_FALSE(d["ok"].boolean);
	for (size_t i = 0; i < 2; i++)
		EXPECT_EQ(d["archives"].items[i]["status"].text, c.statuses[i]) << i;
}

// The case's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Json, RefusedPlans, testing::ValuesIn(refused_plans),
                         [](const auto &info) { return info.param.name; });

} // namespace

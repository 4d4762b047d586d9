// Random argument vectors built from option fragments, each run by the built
// tool in an empty folder. Whatever the vector, the run ends with status 0 or
// 1, never by a signal; a vector that the option parser refuses, a refused
// chunk size and a template too long leave no file behind; a failure is one
// report; a success leaves a master list that names lists that exist.
//
// Seeded: each shard prints its seed; LOTSPLIT_FUZZ_SEED=N replays a run,
// LOTSPLIT_FUZZ_RUNS sets the number of vectors per round, and
// LOTSPLIT_TEST_SEEDS the number of rounds (one a shard by default).
#include "harness.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <getopt.h>
#include <iostream>
#include <random>
#include <unistd.h>

namespace
{

const std::string BIN = LOTSPLIT_BIN;
const int SHARDS = 4;
const int RUNS_PER_SHARD = 800;

template <size_t N> const std::string &pick(std::mt19937_64 &rng, const std::string (&from)[N])
{
	return from[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

const std::string flag_options[] = {
    "-v",     "-s",        "-m",    "-vsm",      "-mv",   "-vv",     "--verbose",
    "--verb", "--v",       "--sym", "--symlink", "--s",   "--mount", "--mo",
    "--m",    "--verbose", "-sm",   "-ms",       "--mou", "--syml",  "--ve",
};
const std::string chunk_options[] = {"-c", "--chunk", "--ch", "--c", "-vc", "-smc"};
const std::string output_options[] = {"-o", "--output", "--out", "--o", "-vo", "-mso"};
const std::string unknown_options[] = {
    "-d",        "-x",          "-?",
    "-:",        "--bogus",     "--chunky",
    "--outputs", "--verbose=1", "--symlink=yes",
    "--mount=",  "---",         "--=",
    "-W",        "--o-",        "-c-",
};
const std::string numbers[] = {
    "1",
    "1",
    "2",
    "3",
    "12",
    "0",
    "00",
    "-0",
    "-1",
    "+4",
    "007",
    " 5",
    "\t2",
    "5abc",
    "abc",
    "",
    "0x10",
    "1e3",
    "1.5",
    "4095",
    "4096",
    "2147483648",
    "4294967296",
    "8796093022207",
    "8796093022208",
    "99999999999999999999",
    "-99999999999999999999",
    "- 1",
    "+",
    "-",
    "\xd9\xa3", // a digit, but not an ASCII one
};
const std::string templates[] = {
    "lists",
    "l",
    "",
    "nowhere/lists",
    ".",
    "-",
    "-c",
    "--",
    std::string(251, 'x'),
    std::string(252, 'x'),
    std::string(255, 'x'),
    std::string(256, 'x'),
    std::string(300, 'y'),
};
// The small tree lies beside the working folder, as tree/.
const std::string operands[] = {
    ".",
    "..",
    "../tree",
    "../tree/a",
    "../tree/big",
    "../tree/loop",
    "../tree/to-a",
    "../tree/new\nline",
    "missing",
    "",
    "/nonexistent/x",
    "tree",
};

std::vector<std::string> random_vector(std::mt19937_64 &rng)
{
	std::vector<std::string> args;
	int count = std::uniform_int_distribution<int>(0, 6)(rng);
	for (int i = 0; i < count; i++) {
		int kind = std::uniform_int_distribution<int>(0, 11)(rng);
		bool is_chunk = kind <= 3;
		switch (kind) {
		case 0: // -c or -o, with a value in one form or another
		case 1:
		case 2:
		case 3:
		case 4:
		case 5: {
			const std::string &opt =
			    is_chunk ? pick(rng, chunk_options) : pick(rng, output_options);
			const std::string &value =
			    is_chunk ? pick(rng, numbers) : pick(rng, templates);
			switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
			case 0: // joined: -c12, --chunk=12
				args.push_back(opt + (opt[1] == '-' ? "=" : "") + value);
				break;
			case 1: // alone: missing when last, else the next fragment is its value
				args.push_back(opt);
				break;
			default: // the next word
				args.push_back(opt);
				args.push_back(value);
			}
			break;
		}
		case 6:
		case 7:
			args.push_back(pick(rng, flag_options));
			break;
		case 8:
			args.push_back(pick(rng, unknown_options));
			break;
		case 9:
			args.push_back(std::uniform_int_distribution<int>(0, 3)(rng)
			                   ? pick(rng, operands)
			                   : "--");
			break;
		case 10:
			args.push_back(pick(rng, operands));
			break;
		default: // a stray number or an empty word
			args.push_back(std::uniform_int_distribution<int>(0, 1)(rng)
			                   ? pick(rng, numbers)
			                   : "");
		}
	}
	return args;
}

// What the tool must make of a vector before it touches a file: the option
// parser's verdict comes from the platform's own parser, run here on the same
// table; the chunk size is read as atoi reads it, and refused at 0, without
// digits, negative, or past the largest count whose bytes fit in 64 bits.
enum class Verdict { run, parser_refuses, chunk_invalid, chunk_out_of_range, template_too_long };

struct Expectation {
	Verdict verdict = Verdict::run;
	std::string templ = "cpio-list";
};

Verdict chunk_verdict(const char *arg)
{
	const char *p = arg;
	while (isspace(static_cast<unsigned char>(*p)))
		p++;
	bool negative = *p == '-';
	if (*p == '-' || *p == '+')
		p++;
	if (!isdigit(static_cast<unsigned char>(*p)))
		return Verdict::chunk_invalid;
	unsigned long long count = 0;
	bool too_big = false;
	for (; isdigit(static_cast<unsigned char>(*p)); p++) {
		if (!too_big)
			count = count * 10 + (*p - '0');
		too_big = too_big || count > (INT64_MAX >> 20);
	}
	if (negative || (count == 0 && !too_big))
		return Verdict::chunk_invalid;
	return too_big ? Verdict::chunk_out_of_range : Verdict::run;
}

Expectation expect_from(const std::vector<std::string> &args, bool strict_order)
{
	static const struct option table[] = {
	    {"output", required_argument, nullptr, 'o'}, {"chunk", required_argument, nullptr, 'c'},
	    {"symlink", no_argument, nullptr, 's'},      {"mount", no_argument, nullptr, 'm'},
	    {"verbose", no_argument, nullptr, 'v'},      {nullptr, 0, nullptr, 0},
	};
	std::vector<std::string> words = {BIN};
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(&w[0]);
	argv.push_back(nullptr);

	Expectation e;
	bool too_long = false;
	optind = 0; // starts the parser afresh
	opterr = 0;
	for (;;) {
		int index = 0;
		int c = getopt_long(static_cast<int>(words.size()), argv.data(),
		                    strict_order ? "+vsmo:c:" : "vsmo:c:", table, &index);
		if (c == -1)
			break;
		if (c == 'o') {
			too_long = strlen(optarg) > 255;
			if (!too_long)
				e.templ = optarg;
		} else if (c == 'c') {
			e.verdict = chunk_verdict(optarg);
			if (e.verdict != Verdict::run)
				return e;
		} else if (c != 'v' && c != 's' && c != 'm') {
			e.verdict = Verdict::parser_refuses;
			return e;
		}
	}
	if (too_long)
		e.verdict = Verdict::template_too_long;
	return e;
}

std::string shown(const std::vector<std::string> &args, bool strict_order)
{
	std::string s = strict_order ? "POSIXLY_CORRECT=1 lotsplit" : "lotsplit";
	for (const auto &a : args) {
		s += " \"";
		for (size_t i = 0; i < a.size(); i++) {
			size_t run = a.find_first_not_of(a[i], i) == std::string::npos
			                 ? a.size() - i
			                 : a.find_first_not_of(a[i], i) - i;
			if (run > 8) {
				s += std::string(1, a[i]) + "{" + std::to_string(run) + "}";
				i += run - 1;
			} else if (a[i] == '\n') {
				s += "\\n";
			} else if (a[i] == '\t') {
				s += "\\t";
			} else if (a[i] == '"' || a[i] == '\\') {
				s += std::string("\\") + a[i];
			} else {
				s += a[i];
			}
		}
		s += "\"";
	}
	return s;
}

bool is_list_of(const std::string &name, const std::string &templ)
{
	if (name.size() < templ.size() + 4 || name.compare(0, templ.size() + 1, templ + ".") != 0)
		return false;
	std::string number = name.substr(templ.size() + 1);
	return number.find_first_not_of("0123456789") == std::string::npos;
}

class Fuzz : public TreeTest, public testing::WithParamInterface<int>
{
      protected:
	void SetUp() override
	{
		TreeTest::SetUp();
		make_tree();
	}

	// Small enough to walk thousands of times; with -c 1 it takes several
	// lists, and with -s it holds a loop.
	void make_tree()
	{
		std::string tree = base + "/tree";
		make_dir(tree);
		make_dir(tree + "/a");
		make_file(tree + "/a/f1", 600000);
		make_file(tree + "/a/f2", 600000);
		make_file(tree + "/big", 3000000);
		make_file(tree + "/new\nline", 0);
		ASSERT_EQ(symlink("a", (tree + "/to-a").c_str()), 0);
		ASSERT_EQ(symlink("loop", (tree + "/loop").c_str()), 0);
		ASSERT_EQ(symlink("missing", (tree + "/dangling").c_str()), 0);
	}

	// A template that names a place outside the working folder (an operand
	// taken as the value of -o) may have written into the tree.
	void renew_tree()
	{
		nftw((base + "/tree").c_str(),
		     [](const char *path, const struct stat *, int, struct FTW *) {
			     return remove(path);
		     },
		     20, FTW_DEPTH | FTW_PHYS);
		make_tree();
	}

	void empty_work()
	{
		for (const auto &name : dir_names(work)) {
			std::string path = work + "/" + name;
			if (unlink(path.c_str()) != 0)
				rmdir(path.c_str());
		}
	}

	Expectation check(const std::vector<std::string> &args, bool strict_order);
};

Expectation Fuzz::check(const std::vector<std::string> &args, bool strict_order)
{
	Expectation e = expect_from(args, strict_order);
	Invocation inv;
	inv.args = args;
	inv.cwd = work;
	if (strict_order)
		inv.env = {"POSIXLY_CORRECT=1"};
	Outcome r = run_tool(inv);
	std::vector<std::string> left = dir_names(work);

	EXPECT_TRUE(r.status == 0 || r.status == 1)
	    << "status " << r.status << " (over 128: a signal)\n"
	    << r.err;
	bool inside = e.templ.find('/') == std::string::npos;
	if (inside) {
		EXPECT_EQ(dir_names(base), (std::vector<std::string>{"tree", "work"}))
		    << "nothing is written outside the working folder";
	}

	const char *refusal = nullptr;
	switch (e.verdict) {
	case Verdict::parser_refuses:
		EXPECT_EQ(r.out.rfind("usage: " + BIN + " ", 0), 0u) << r.out;
		EXPECT_EQ(r.err.rfind(BIN + ": ", 0), 0u) << r.err;
		EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one diagnostic line:\n" << r.err;
		refusal = "a refused option";
		break;
	case Verdict::chunk_invalid:
		EXPECT_EQ(r.err, "Incorrect chunk size: Invalid argument\n");
		refusal = "a refused chunk size";
		break;
	case Verdict::chunk_out_of_range:
		EXPECT_EQ(r.err, "Incorrect chunk size: Numerical result out of range\n");
		refusal = "a refused chunk size";
		break;
	case Verdict::template_too_long:
		EXPECT_EQ(r.err, "Create output file: File name too long\n");
		refusal = "a refused template";
		break;
	case Verdict::run:
		break;
	}
	if (refusal) {
		EXPECT_EQ(r.status, 1);
		if (e.verdict != Verdict::parser_refuses) {
			EXPECT_EQ(r.out, "");
		}
		EXPECT_EQ(left, std::vector<std::string>{}) << refusal << " leaves no file behind";
		return e;
	}

	// Past the options: only the master list and its numbered lists appear.
	for (const auto &name : left)
		EXPECT_TRUE(inside && (name == e.templ || is_list_of(name, e.templ)))
		    << "unexpected file " << name;
	if (r.status == 0) {
		EXPECT_EQ(r.err, "");
		EXPECT_FALSE(r.out.empty());
		EXPECT_EQ(r.out.back(), '\n');
		// The names in the order opened; a template may hold a newline.
		std::string master = read_file(work + "/" + e.templ), names;
		for (size_t i = 0; names.size() < master.size(); i++) {
			std::string name = list_name(e.templ, i);
			names += name + "\n";
			EXPECT_TRUE(exists(work + "/" + name)) << name;
		}
		EXPECT_FALSE(master.empty()) << "a run that walked names at least one list";
		EXPECT_EQ(master, names);
	} else {
		EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one failure report:\n" << r.err;
		bool known = false;
		for (const char *what : {"Create output file: ", "nftw: ", "Write output file: ",
		                         "Write standard output: "})
			known = known || r.err.rfind(what, 0) == 0;
		EXPECT_TRUE(known) << r.err;
		EXPECT_EQ(r.err.find(": Success"), std::string::npos) << r.err;
		EXPECT_EQ(r.out.find("usage: "), std::string::npos) << r.out;
	}
	return e;
}

unsigned long long env_number(const char *name, unsigned long long otherwise)
{
	const char *v = getenv(name);
	return v && *v ? strtoull(v, nullptr, 10) : otherwise;
}

TEST_P(Fuzz, RandomArgumentsEndInZeroOrOneAndRefusalsLeaveNothing)
{
	unsigned long long seed = env_number("LOTSPLIT_FUZZ_SEED", std::random_device()());
	int runs = static_cast<int>(env_number("LOTSPLIT_FUZZ_RUNS", RUNS_PER_SHARD));
	std::cout << "seed " << seed << ", shard " << GetParam() << " of " << SHARDS
	          << "; replay with LOTSPLIT_FUZZ_SEED=" << seed << std::endl;
	RecordProperty("seed", std::to_string(seed));
	bool strict_env = getenv("POSIXLY_CORRECT") != nullptr;

	// A stream of vectors a round: one a shard, more with LOTSPLIT_TEST_SEEDS.
	for (unsigned round :
	     shard_seeds(static_cast<unsigned>(GetParam() + 1), static_cast<unsigned>(SHARDS))) {
		std::seed_seq mix{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
		                  round - 1};
		std::mt19937_64 rng(mix);
		for (int i = 0; i < runs && !HasFailure(); i++) {
			std::vector<std::string> args = random_vector(rng);
			bool strict_order =
			    strict_env || std::uniform_int_distribution<int>(0, 7)(rng) == 0;
			SCOPED_TRACE("vector " + std::to_string(i) + " of round " +
			             std::to_string(round) + " of LOTSPLIT_FUZZ_SEED=" +
			             std::to_string(seed) + ": " + shown(args, strict_order));
			Expectation e = check(args, strict_order);
			empty_work();
			if (e.templ.find('/') != std::string::npos)
				renew_tree();
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Args, Fuzz, testing::Range(0, SHARDS));

} // namespace

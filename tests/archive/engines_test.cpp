// The engines without their servers: an engine that is not there, the words
// given to sbatch, the job script a task runs, and the manifest gathered
// from what the runs left. The engines against real servers are in
// engine_servers_test.cpp.
#include "archive/fixture.h"
#include "slurm.h"

#include <algorithm>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::vector<std::string> split_nul(const std::string &text)
{
	std::vector<std::string> words;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\0', at);
		words.push_back(text.substr(at, end - at));
		at = end + 1;
	}
	return words;
}

class EngineTest : public ArchiveTest
{
      protected:
	// Three lists of one file each, and the folder of stand-in programs.
	void make_set()
	{
		make_dir(at("tree"));
		for (const char *name : {"a", "b", "c"})
			write_file(at("tree/") + name, std::string(700000, *name));
		Outcome r = run({"-c", "1", "tree"});
		ASSERT_EQ(r.status, 0) << r.err;
		lists = split_lines(read_file(at("cpio-list")));
		ASSERT_EQ(lists.size(), 3u);
		bin = base + "/bin";
		make_dir(bin);
		tmp = base + "/tmp";
		make_dir(tmp);
	}

	void stand_in(const std::string &name, const std::string &script)
	{
		std::string path = bin + "/" + name;
		write_file(path, "#!/bin/sh\n" + script);
		ASSERT_EQ(chmod(path.c_str(), 0755), 0);
	}

	std::vector<std::string> env()
	{
		return {"PATH=" + bin + ":/usr/bin:/bin", "TMPDIR=" + tmp, "RECORD=" + base};
	}

	// A task as Slurm runs it: the job script sbatch kept, with the words
	// sbatch was given after it.
	std::vector<std::string> task_words()
	{
		auto words = split_nul(read_file(base + "/argv"));
		auto script = std::find_if(words.begin(), words.end(), [](const std::string &w) {
			return w.find("/lotsplit-archive-job.") != std::string::npos;
		});
		if (script == words.end()) {
			ADD_FAILURE() << "no job script among sbatch's words";
			return {};
		}
		std::vector<std::string> args = {base + "/script"};
		args.insert(args.end(), script + 1, words.end());
		return args;
	}

	std::vector<std::string> lists;
	std::string bin, tmp;
};

struct MissingEngine {
	const char *name;
	std::vector<std::string> args;
	const char *message;
};
PRINTS_AS_NAME(MissingEngine)

class EngineMissing : public EngineTest, public testing::WithParamInterface<MissingEngine>
{
};

TEST_P(EngineMissing, IsOneClearMessage)
{
	const MissingEngine &c = GetParam();
	make_set();
	write_file(at("hosts"), ":\n");
	write_file(at("no-logins"), "# none yet\n\n  \n");
	auto names = dir_names(work);
	Outcome r = archive(c.args, {"PATH=" + bin});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, std::string("lotsplit-archive: ") + c.message + "\n");
	EXPECT_EQ(dir_names(work), names);
	EXPECT_TRUE(dir_names(tmp).empty());
}

const MissingEngine missing_engines[] = {
    {"Parallel",
     {"--hosts=hosts"},
     "--hosts runs GNU parallel, and there is no 'parallel' on PATH"},
    {"Sbatch",
     {"--slurm"},
     "--slurm runs Slurm's sbatch and scontrol, and there is no 'sbatch' on PATH"},
    {"HostsFile", {"--hosts=no-hosts"}, "no-hosts: No such file or directory"},
    {"HostsFileOfNoLogin", {"--hosts=no-logins"}, "no-logins: names no ssh login"},
    {"HostsFileAFolder", {"--hosts=tree"}, "tree: not a file of ssh logins (not a regular file)"},
};
INSTANTIATE_TEST_SUITE_P(Engines, EngineMissing, testing::ValuesIn(missing_engines),
                         [](const auto &info) { return info.param.name; });

TEST_F(EngineTest, AnotherParallelIsNotTakenForGnuParallel)
{
	make_set();
	write_file(at("hosts"), ":\n");
	stand_in("parallel", "echo 'parallel from elsewhere'\n");
	Outcome r = archive({"--hosts=hosts"}, env());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "lotsplit-archive: " + bin +
	                     "/parallel is not GNU parallel, which --hosts needs\n");
	EXPECT_FALSE(exists(at("cpio-list.joblog")));
}

TEST_F(EngineTest, AWrongMasterListSubmitsNothing)
{
	make_set();
	stand_in("sbatch", "touch \"$RECORD/submitted\"\necho 1\n");
	Outcome r = archive({"--slurm", "--no-wait", "no-such-list"}, env());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "lotsplit-archive: no-such-list: No such file or directory\n");
	EXPECT_FALSE(exists(base + "/submitted"));
}

// The words sbatch gets, one by one, as a stand-in records them; the job
// script, kept as Slurm keeps it; and the job id it answers.
const char record_sbatch[] =
    "for word in \"$@\"; do printf '%s\\0' \"$word\"; done >\"$RECORD/argv\"\n"
    "for word in \"$@\"; do\n"
    "  case $word in */lotsplit-archive-job.*) cp \"$word\" \"$RECORD/script\";; esac\n"
    "done\n"
    "echo '4711;cluster'\n";

std::string real_path(const char *path)
{
	char *real = realpath(path, nullptr);
	std::string s = real ? real : path;
	free(real);
	return s;
}

TEST_F(EngineTest, SbatchGetsEveryNameAsOneWord)
{
	make_set();
	// A master list whose name a shell, or sbatch's file name pattern,
	// would take apart.
	const std::string master = "m %a $(touch pwned) 'q' ;";
	ASSERT_EQ(rename(at("cpio-list").c_str(), at(master).c_str()), 0);
	stand_in("sbatch", record_sbatch);
	Outcome r =
	    archive({"--slurm", "--no-wait", "-j", "2", "-L", "--compress=xz", "--max-size=2M",
	             master, "--", "--partition=a b", "--comment=$(touch pwned)"},
	            env());
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out,
	          "Submitted job array 4711 of 3 tasks; the output of task N is in " + master +
	              ".slurm-4711_N.out\n"
	              "When it has ended, gather the manifest with: lotsplit-archive --gather "
	              "--compress=xz -- 'm %a $(touch pwned) '\"'\"'q'\"'\"' ;'\n");
	auto words = split_nul(read_file(base + "/argv"));
	ASSERT_EQ(words.size(), 14u);
	std::string script = words[6];
	EXPECT_EQ(script.compare(0, tmp.size() + 22, tmp + "/lotsplit-archive-job."), 0) << script;
	EXPECT_EQ(words,
	          (std::vector<std::string>{
	              "--parsable", "--array=1-3%2", "--job-name=lotsplit-archive",
	              "--output=m %%a $(touch pwned) 'q' ;.slurm-%A_%a.out", "--partition=a b",
	              "--comment=$(touch pwned)", script, real_path(ARCHIVE_BIN), "0", "-L",
	              "--max-size=2000000", "--compress=xz", "--", master}))
	    << words.size();
	// sbatch has its copy; no job script is left behind.
	EXPECT_TRUE(dir_names(tmp).empty());
	EXPECT_FALSE(exists(at("pwned")));
}

// A stand-in for GNU parallel: it records its words and its input, and
// writes the joblog of three jobs, the second failed on host-b.
const char record_parallel[] =
    "if [ \"$1\" = --version ]; then echo 'GNU parallel 20221122'; exit 0; fi\n"
    "for word in \"$@\"; do printf '%s\\0' \"$word\"; done >\"$RECORD/argv\"\n"
    "cat >\"$RECORD/input\"\n"
    "for word in \"$@\"; do\n"
    "  case $word in --joblog=*) log=${word#--joblog=};; esac\n"
    "done\n"
    "{\n"
    "  printf "
    "'Seq\\tHost\\tStarttime\\tJobRuntime\\tSend\\tReceive\\tExitval\\tSignal\\tCommand\\n'\n"
    "  printf '1\\thost-a\\t1.0\\t0.1\\t0\\t0\\t0\\t0\\tx\\n'\n"
    "  printf '2\\thost-b\\t1.0\\t0.1\\t0\\t0\\t3\\t0\\tx\\n'\n"
    "  printf '3\\thost-a\\t1.0\\t0.1\\t0\\t0\\t0\\t9\\tx\\n'\n"
    "} >\"$log\"\n"
    "exit 2\n";

TEST_F(EngineTest, ParallelGetsNoNameInItsCommand)
{
	make_set();
	const std::string master = "m {} {= 1 =} $(touch pwned) ;";
	ASSERT_EQ(rename(at("cpio-list").c_str(), at(master).c_str()), 0);
	write_file(at("hosts"), "host-a\nhost-b\n");
	stand_in("parallel", record_parallel);
	std::vector<std::string> e = env();
	e.push_back("PWD=" + work);
	Outcome r = archive({"--hosts=hosts", "-j", "3", "-L", "--compress=lz4", "--", master}, e);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "lotsplit-archive: " + lists[0] +
	                     ": its job on host-a ended well, but no complete archive is here; is "
	                     "the folder shared?\n"
	                     "lotsplit-archive: " +
	                     lists[1] + ": failed on host-b (exit status 3)\n" +
	                     "lotsplit-archive: " + lists[2] + ": failed on host-a (signal 9)\n");
	EXPECT_EQ(
	    split_nul(read_file(base + "/argv")),
	    (std::vector<std::string>{"-0", "-q", "-N4", "--sshloginfile=./hosts",
	                              "--joblog=./" + master + ".joblog", "--jobs=3", "/bin/sh",
	                              "-c", "cd -- \"$1\" && shift && exec \"$@\"", "sh", "{1}",
	                              "{2}", "--only={3}", "-L", "--compress=lz4", "--", "{4}"}));
	std::vector<std::string> input;
	for (const char *n : {"1", "2", "3"})
		input.insert(input.end(), {work, real_path(ARCHIVE_BIN), n, master});
	EXPECT_EQ(split_nul(read_file(base + "/input")), input);
	// The gathered manifest names what is complete: nothing here.
	EXPECT_EQ(read_file(at(master + ".sha256")), "");
}

TEST_F(EngineTest, TheJobScriptArchivesTheListOfItsTask)
{
	make_set();
	stand_in("sbatch", record_sbatch);
	Outcome r = archive({"--slurm", "--no-wait"}, env());
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<std::string> args = task_words();
	ASSERT_FALSE(args.empty());
	Invocation task;
	task.program = "/bin/sh";
	task.args = args;
	task.cwd = work;
	task.env = {"SLURM_ARRAY_TASK_ID=2"};
	Outcome t = run_tool(task);
	EXPECT_EQ(t.status, 0) << t.err;
	EXPECT_EQ(t.out.compare(0, lists[1].size() + 7, lists[1] + ".cpio: "), 0) << t.out;
	EXPECT_TRUE(exists(at(lists[1] + ".cpio.sha256")));
	EXPECT_FALSE(exists(at(lists[0] + ".cpio")));
	EXPECT_FALSE(exists(at(lists[2] + ".cpio")));
}

// Tasks that outlive the submission leave the parity to the --gather that
// completes the set: the set's note records it, and the command said names it.
TEST_F(EngineTest, NoWaitLeavesTheParityToTheGather)
{
	make_set();
	stand_in("sbatch", record_sbatch);
	Outcome r = archive({"--slurm", "--no-wait", "--parity=1", "--max-size=2M"}, env());
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string gather = "lotsplit-archive --gather --parity=1 -- cpio-list";
	EXPECT_NE(r.out.find("When it has ended, gather the manifest with: " + gather + "\n"),
	          std::string::npos)
	    << r.out;
	EXPECT_EQ(read_file(at("cpio-list.parity")), "parity 1\nmax-size 2000000\n");
	const std::vector<std::string> args = task_words();
	ASSERT_FALSE(args.empty());
	for (size_t i = 0; i < lists.size(); i++) {
		Invocation task;
		task.program = "/bin/sh";
		task.args = args;
		task.cwd = work;
		task.env = {"SLURM_ARRAY_TASK_ID=" + std::to_string(i + 1)};
		Outcome t = run_tool(task);
		ASSERT_EQ(t.status, 0) << t.err;
	}
	Outcome g = archive({"--gather", "--", "cpio-list"});
	EXPECT_EQ(g.status, 0) << g.err;
	char parity[32];
	snprintf(parity, sizeof parity, "cpio-list.parity%03zu", lists.size() + 1);
	EXPECT_TRUE(exists(at(parity))) << g.out << g.err;
	Outcome v = archive({"--verify"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(split_lines(v.out).back(), "every medium of the 1 group is sound") << v.out;
}

TEST_F(EngineTest, EveryTaskIsNamedByTheStateSlurmGivesIt)
{
	make_set();
	stand_in("sbatch", "echo 4711\nexit 1\n");
	// A task that ended well (but wrote nowhere here), and two cancelled,
	// in one record of a range: one as it ran, one before it started, which
	// left no output file.
	write_file(at("cpio-list.slurm-4711_1.out"), "");
	write_file(at("cpio-list.slurm-4711_2.out"), "");
	stand_in("scontrol",
	         "[ \"$*\" = '-o show job 4711' ] || exit 1\n"
	         "echo 'JobId=4712 ArrayJobId=4711 ArrayTaskId=1 JobState=COMPLETED Reason=None "
	         "ExitCode=0:0 RunTime=00:00:01'\n"
	         "echo 'JobId=4711 ArrayJobId=4711 ArrayTaskId=2-3 JobState=CANCELLED Reason=None "
	         "ExitCode=0:0'\n");
	Outcome r = archive({"--slurm"}, env());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Submitted job array 4711 of 3 tasks; the output of task N is in "
	                 "cpio-list.slurm-4711_N.out\n");
	EXPECT_EQ(r.err, "lotsplit-archive: " + lists[0] +
	                     ": task 1 ended well, but no complete archive is here; is the folder "
	                     "shared? Its output is in cpio-list.slurm-4711_1.out\n"
	                     "lotsplit-archive: " +
	                     lists[1] +
	                     ": task 2 CANCELLED (exit code 0:0); its output is in "
	                     "cpio-list.slurm-4711_2.out\n"
	                     "lotsplit-archive: " +
	                     lists[2] + ": task 3 CANCELLED (exit code 0:0); it wrote no output\n");
	EXPECT_EQ(read_file(at("cpio-list.sha256")), "");
	EXPECT_TRUE(dir_names(tmp).empty());
}

TEST_F(EngineTest, AFailedSubmissionIsSbatchsOwnMessage)
{
	make_set();
	stand_in("sbatch",
	         "echo 'sbatch: error: Batch job submission failed: Invalid partition' >&2\n"
	         "exit 1\n");
	stand_in("scontrol", "exit 0\n");
	auto names = dir_names(work);
	Outcome r = archive({"--slurm"}, env());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "sbatch: error: Batch job submission failed: Invalid partition\n");
	EXPECT_EQ(dir_names(work), names);
	EXPECT_TRUE(dir_names(tmp).empty());
}

// --gather: the manifest of what the runs left, the lists not done named.
TEST_F(EngineTest, GatherNamesTheListsNotDoneAndWritesTheRest)
{
	make_set();
	Outcome r = archive({});
	ASSERT_EQ(r.status, 0) << r.err;
	std::string manifest = read_file(at("cpio-list.sha256"));
	ASSERT_EQ(split_lines(manifest).size(), 3u);
	std::string checksum = read_file(at(lists[1] + ".cpio.sha256"));
	ASSERT_EQ(unlink(at(lists[1] + ".cpio.sha256").c_str()), 0);
	ASSERT_EQ(unlink(at("cpio-list.sha256").c_str()), 0);

	r = archive({"--gather"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "lotsplit-archive: " + lists[1] + ": no complete archive yet\n");
	auto lines = split_lines(manifest);
	EXPECT_EQ(read_file(at("cpio-list.sha256")), lines[0] + "\n" + lines[2] + "\n");

	write_file(at(lists[1] + ".cpio.sha256"), checksum);
	r = archive({"--gather"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(at("cpio-list.sha256")), manifest);
}

TEST_F(EngineTest, GatherTakesAnArchiveOlderThanItsListForNotDone)
{
	make_set();
	Outcome r = archive({});
	ASSERT_EQ(r.status, 0) << r.err;
	auto lines = split_lines(read_file(at("cpio-list.sha256")));
	ASSERT_EQ(lines.size(), 3u);
	// A new walk writes the list again, after the archive of the old one.
	struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 60, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, at(lists[2]).c_str(), later, 0), 0);
	r = archive({"--gather"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "lotsplit-archive: " + lists[2] + ": no complete archive yet\n");
	EXPECT_EQ(read_file(at("cpio-list.sha256")), lines[0] + "\n" + lines[1] + "\n");
}

// A set longer than the cluster's MaxArraySize (3 here: tasks 1 and 2) goes
// as several arrays, each task archiving the list its array's offset and its
// index make, waited for by one job that depends on them all; the states of
// all tasks are read and named as one set.
TEST_F(EngineTest, ASetLongerThanMaxArraySizeGoesAsSeveralArrays)
{
	make_set();
	// Each call's words in a file of its own, and job ids 4711, 4712, ...
	stand_in("sbatch", "n=$(ls \"$RECORD\" | grep -c '^call')\n"
	                   "for word in \"$@\"; do printf '%s\\0' \"$word\"; done "
	                   ">\"$RECORD/call$n\"\n"
	                   "echo $((4711 + n))\n");
	stand_in("scontrol", "case $* in\n"
	                     "'show config') echo 'MaxArraySize            = 3';;\n"
	                     "'-o show job 4711') echo 'JobId=4711 ArrayJobId=4711 ArrayTaskId=1-2 "
	                     "JobState=COMPLETED Reason=None ExitCode=0:0';;\n"
	                     "'-o show job 4712') echo 'JobId=4712 ArrayJobId=4712 ArrayTaskId=1 "
	                     "JobState=CANCELLED Reason=None ExitCode=0:0';;\n"
	                     "*) exit 1;;\n"
	                     "esac\n");
	// The tasks' output files, where Slurm would have written them; the
	// cancelled task, which never ran, wrote none.
	write_file(at("cpio-list.slurm-4711_1.out"), "");
	write_file(at("cpio-list.slurm-4711_2.out"), "");
	Outcome r = archive({"--slurm"}, env());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Submitted job array 4711 of 2 tasks, lists 1 to 2; the output of task N "
	                 "is in cpio-list.slurm-4711_N.out\n"
	                 "Submitted job array 4712 of 1 task, lists 3 to 3; the output of task N "
	                 "is in cpio-list.slurm-4712_N.out\n");
	EXPECT_EQ(r.err, "lotsplit-archive: " + lists[0] +
	                     ": task 4711_1 ended well, but no complete archive is here; is the "
	                     "folder shared? Its output is in cpio-list.slurm-4711_1.out\n"
	                     "lotsplit-archive: " +
	                     lists[1] +
	                     ": task 4711_2 ended well, but no complete archive is here; is the "
	                     "folder shared? Its output is in cpio-list.slurm-4711_2.out\n"
	                     "lotsplit-archive: " +
	                     lists[2] +
	                     ": task 4712_1 CANCELLED (exit code 0:0); it wrote no output\n");
	auto first = split_nul(read_file(base + "/call0"));
	auto second = split_nul(read_file(base + "/call1"));
	auto waiter = split_nul(read_file(base + "/call2"));
	ASSERT_GE(first.size(), 7u);
	ASSERT_GE(second.size(), 7u);
	EXPECT_EQ(first[1], "--array=1-2");
	EXPECT_EQ(second[1], "--array=1-1");
	// Submitted without waiting, the offset after the program.
	EXPECT_EQ(std::count(first.begin(), first.end(), "--wait"), 0);
	EXPECT_EQ(first[first.size() - 3], "0");
	EXPECT_EQ(second[second.size() - 3], "2");
	EXPECT_EQ(std::count(waiter.begin(), waiter.end(), "--wait"), 1);
	EXPECT_EQ(std::count(waiter.begin(), waiter.end(), "--dependency=afterany:4711:4712"), 1);
	EXPECT_EQ(waiter.back(), "--wrap=true");
}

// The arrays of a set, and the MaxArraySize a cluster says.
TEST(SlurmArrays, SplitAtTheClustersMaxArraySize)
{
	auto parts_of = [](size_t lists, size_t most) {
		std::vector<std::pair<size_t, size_t>> got;
		for (const array_part &p : array_parts(lists, most))
			got.push_back({p.offset, p.count});
		return got;
	};
	using parts = std::vector<std::pair<size_t, size_t>>;
	EXPECT_EQ(parts_of(1, 1001), (parts{{0, 1}}));
	EXPECT_EQ(parts_of(1000, 1001), (parts{{0, 1000}}));
	EXPECT_EQ(parts_of(1001, 1001), (parts{{0, 1000}, {1000, 1}}));
	EXPECT_EQ(parts_of(4000, 1001),
	          (parts{{0, 1000}, {1000, 1000}, {2000, 1000}, {3000, 1000}}));
	EXPECT_EQ(parts_of(5, 3), (parts{{0, 2}, {2, 2}, {4, 1}}));
	EXPECT_EQ(parts_of(2, 2), (parts{{0, 1}, {1, 1}}));

	EXPECT_EQ(max_array_size_of(""), 1001u);
	EXPECT_EQ(max_array_size_of("MaxArraySize            = 40001\nMaxJobCount = 10000\n"),
	          40001u);
	EXPECT_EQ(max_array_size_of("AccountingStorageType = none\nMaxArraySize = 50\n"), 50u);
	EXPECT_EQ(max_array_size_of("MaxArraySize = (null)\n"), 1001u);
}

} // namespace

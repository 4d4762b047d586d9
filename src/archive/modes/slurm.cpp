// --slurm: the one-list mode run for every list of a set as one task of a
// Slurm job array per list (of several arrays, where the set is longer than
// one may be); the manifest is gathered here once the arrays have ended.
#include "slurm.h"

#include "engine_results.h"
#include "fd.h"
#include "report.h"
#include "set_files.h"
#include "spawn.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

// --slurm: the job script, the same for every set. Its words come as its
// arguments, never as text of the script: the program, the array's offset in
// the master list, the options of the one-list mode, "--" and the master
// list; the task's index and the offset make the list's line number.
static const char job_script[] =
    "#!/bin/sh\n"
    "# lotsplit-archive: one list of a set per task of the job array.\n"
    "program=$1\n"
    "offset=$2\n"
    "shift 2\n"
    "exec \"$program\" --only=\"$((offset + SLURM_ARRAY_TASK_ID))\" \"$@\"\n";

// The piece of text from `at` to the next `sep` (or the end), `at` moved
// past it; false once the text is used up.
static bool next_piece(const std::string &text, size_t &at, char sep, std::string &piece)
{
	if (at >= text.size())
		return false;
	size_t end = text.find(sep, at);
	piece = text.substr(at, end == std::string::npos ? end : end - at);
	at = end == std::string::npos ? text.size() : end + 1;
	return true;
}

std::vector<array_part> array_parts(size_t lists, size_t max_array_size)
{
	size_t most = max_array_size > 1 ? max_array_size - 1 : 1;
	std::vector<array_part> parts;
	for (size_t offset = 0; offset < lists; offset += most)
		parts.push_back({offset, std::min(most, lists - offset)});
	return parts;
}

size_t max_array_size_of(const std::string &config)
{
	size_t at = 0;
	std::string line;
	while (next_piece(config, at, '\n', line)) {
		if (line.compare(0, 12, "MaxArraySize") != 0)
			continue;
		size_t equals = line.find('=');
		if (equals == std::string::npos)
			continue;
		char *stop;
		errno = 0;
		unsigned long long n = strtoull(line.c_str() + equals + 1, &stop, 10);
		if (errno == 0 && stop != line.c_str() + equals + 1 && n > 0)
			return static_cast<size_t>(n);
	}
	return 1001;
}

// Each task's output beside the master list (and so beside the lists), in
// sbatch's file name pattern: %A the job, %a the task, %% a percent sign. A
// backslash turns the pattern off altogether, so a master list whose name
// holds one has its tasks' output in the current folder.
static std::string output_pattern(const std::string &master)
{
	if (master.find('\\') != std::string::npos)
		return "lotsplit-archive.slurm-%A_%a.out";
	std::string pattern;
	for (char c : master) {
		if (c == '%')
			pattern += '%';
		pattern += c;
	}
	return pattern + ".slurm-%A_%a.out";
}

static std::string task_output(const std::string &master, const std::string &job,
                               const std::string &task)
{
	std::string name = master.find('\\') != std::string::npos ? "lotsplit-archive" : master;
	return name + ".slurm-" + job + "_" + task + ".out";
}

// Where a task's output is, for a message: only a file that is there (a
// task cancelled before it started wrote none).
static std::string output_words(const std::string &output, bool capital)
{
	struct stat st;
	if (stat(output.c_str(), &st) == 0)
		return std::string(capital ? "Its" : "its") + " output is in " + output;
	return std::string(capital ? "It" : "it") + " wrote no output";
}

struct submission {
	const options *o;
	size_t tasks;
	std::string job;
	const array_part *part; // null: the only array of the set
};

// sbatch --parsable prints "JOB" or "JOB;CLUSTER" once the job is in.
static void job_submitted(const std::string &line, void *data)
{
	submission &s = *static_cast<submission *>(data);
	s.job = line.substr(0, line.find(';'));
	if (s.job.empty() || s.job.find_first_not_of("0123456789") != std::string::npos) {
		s.job.clear();
		return;
	}
	if (!s.part)
		say("Submitted job array %s of %zu %s; the output of task N is in %s\n",
		    s.job.c_str(), s.tasks, counted(s.tasks, "task", "tasks"),
		    task_output(s.o->master, s.job, "N").c_str());
	else
		say("Submitted job array %s of %zu %s, lists %zu to %zu; the output of task N "
		    "is in %s\n",
		    s.job.c_str(), s.tasks, counted(s.tasks, "task", "tasks"), s.part->offset + 1,
		    s.part->offset + s.part->count, task_output(s.o->master, s.job, "N").c_str());
}

struct task_state {
	std::string state; // JobState, empty when Slurm did not say
	std::string exit_code;
};

// The task ids of an array record: "3", "1-4", "1,3-5", perhaps "%N" after.
static void task_ids(const std::string &ids, std::vector<size_t> &out)
{
	std::string text = ids.substr(0, ids.find('%'));
	size_t at = 0;
	std::string part;
	while (next_piece(text, at, ',', part)) {
		char *end;
		unsigned long first = strtoul(part.c_str(), &end, 10), last = first;
		if (*end == '-')
			last = strtoul(end + 1, &end, 10);
		if (!*end && first >= 1 && last >= first)
			for (unsigned long id = first; id <= last && id - first < 10000000; id++)
				out.push_back(id);
	}
}

// What Slurm says of each task of the job, without accounting: scontrol has
// every task of an array that ended lately (MinJobAge), one line each.
static void read_task_states(const std::string &scontrol, const std::string &job, task_state *tasks,
                             size_t count)
{
	std::string out;
	if (run_reading({scontrol, "-o", "show", "job", job}, out) != 0)
		return;
	size_t at = 0;
	std::string line, field;
	while (next_piece(out, at, '\n', line)) {
		std::string ids, state, exit_code;
		size_t word = 0;
		while (next_piece(line, word, ' ', field)) {
			if (field.compare(0, 12, "ArrayTaskId=") == 0)
				ids = field.substr(12);
			else if (field.compare(0, 9, "JobState=") == 0)
				state = field.substr(9);
			else if (field.compare(0, 9, "ExitCode=") == 0)
				exit_code = field.substr(9);
		}
		std::vector<size_t> ids_found;
		task_ids(ids, ids_found);
		for (size_t id : ids_found) {
			if (id <= count)
				tasks[id - 1] = {state, exit_code};
		}
	}
}

// The job script in a file of its own for sbatch, which keeps a copy of it
// when the job is submitted.
static bool write_job_script(std::string &path)
{
	const char *tmp = getenv("TMPDIR");
	path = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/lotsplit-archive-job.XXXXXX";
	unique_fd fd(mkstemp(&path[0]));
	if (!fd) {
		report_errno(errno, "%s", path.c_str());
		return false;
	}
	bool ok =
	    write_all(fd.get(), job_script, sizeof job_script - 1) && fchmod(fd.get(), 0700) == 0;
	if (!ok)
		report_errno(errno, "%s", path.c_str());
	if (!close_checked(fd) && ok) {
		report_errno(errno, "%s", path.c_str());
		ok = false;
	}
	if (!ok)
		unlink(path.c_str());
	return ok;
}

// What the run needs, and what it submitted: the lists, the programs, the
// job script, the arrays and their job ids.
struct slurm_run {
	set_form form; // how the archives are written
	std::vector<std::string> lists;
	std::string sbatch, scontrol, self, script;
	std::vector<array_part> parts;
	bool several = false; // several arrays, and one job that waits for them
	std::vector<std::string> jobs;
	int status = 0;
};

// The lists and the programs, the set locked for the tasks, the job script
// written; false when the run cannot go on (reported).
static bool open_slurm(const options &o, slurm_run &r, set_lock &lock)
{
	if (!read_master(o.master, r.lists))
		return false;
	r.sbatch = find_program("sbatch");
	r.scontrol = find_program("scontrol");
	if (r.sbatch.empty() || (!o.no_wait && r.scontrol.empty())) {
		report("--slurm runs Slurm's sbatch and scontrol, and there is no '%s' on PATH",
		       r.sbatch.empty() ? "sbatch" : "scontrol");
		return false;
	}
	return lock_for_jobs(lock, o.master, r.lists) && own_path(r.self) &&
	       write_job_script(r.script);
}

// The arrays: one where the cluster allows it. A cluster that does not
// answer is sbatch's to say, not scontrol's.
static void plan_arrays(slurm_run &r)
{
	std::string config;
	size_t max_size = 1001;
	if (!r.scontrol.empty() &&
	    run_reading({"/bin/sh", "-c", "exec \"$0\" show config 2>/dev/null", r.scontrol},
	                config) == 0)
		max_size = max_array_size_of(config);
	r.parts = array_parts(r.lists.size(), max_size);
	// Several arrays are submitted without waiting, and waited for by one
	// job that depends on them all.
	r.several = r.parts.size() > 1;
}

// sbatch's words for one array.
static std::vector<std::string> array_words(const options &o, const slurm_run &r,
                                            const array_part &part)
{
	// -j N: no more than N tasks at once; one array after the other.
	std::string array = "--array=1-" + std::to_string(part.count);
	if (o.jobs > 0)
		array += "%" + std::to_string(o.jobs);
	std::vector<std::string> argv = {r.sbatch, "--parsable", array,
	                                 "--job-name=lotsplit-archive",
	                                 "--output=" + output_pattern(o.master)};
	if (!o.no_wait && !r.several)
		argv.push_back("--wait");
	if (o.jobs > 0 && !r.jobs.empty())
		argv.push_back("--dependency=afterany:" + r.jobs.back());
	// The options after "--" come after the companion's own, so that
	// they can change them.
	argv.insert(argv.end(), o.sbatch_args.begin(), o.sbatch_args.end());
	argv.push_back(r.script);
	argv.push_back(r.self);
	argv.push_back(std::to_string(part.offset));
	for (const auto &word : one_list_words(o, r.form))
		argv.push_back(word);
	argv.push_back("--");
	argv.push_back(o.master);
	return argv;
}

// Submits the arrays, and waits for them unless --no-wait; false when one
// was not submitted (said).
static bool submit_arrays(const options &o, slurm_run &r)
{
	for (const array_part &part : r.parts) {
		submission s{&o, part.count, "", r.several ? &part : nullptr};
		std::string out;
		r.status = run_reading(array_words(o, r, part), out, job_submitted, &s);
		if (s.job.empty()) {
			if (r.status == 0)
				report("%s submitted no job (it said '%s')", r.sbatch.c_str(),
				       out.c_str());
			return false;
		}
		r.jobs.push_back(s.job);
		if (r.several && r.status != 0)
			break;
	}
	if (r.several && r.status == 0 && !o.no_wait) {
		// Waits until every array has ended, however it ended.
		std::string after = "--dependency=afterany";
		for (const auto &job : r.jobs)
			after += ":" + job;
		std::vector<std::string> argv = {r.sbatch,
		                                 "--parsable",
		                                 "--wait",
		                                 after,
		                                 "--job-name=lotsplit-archive-wait",
		                                 "--output=/dev/null"};
		argv.insert(argv.end(), o.sbatch_args.begin(), o.sbatch_args.end());
		argv.push_back("--wrap=true");
		std::string out;
		r.status = run_reading(argv, out);
	}
	return true;
}

// --no-wait: how to gather the manifest once the arrays have ended.
static int say_gather(const options &o, const slurm_run &r)
{
	std::string gather = "lotsplit-archive --gather";
	if (r.form.compress != FILTER_NONE)
		gather += std::string(" --compress=") + filter_of(r.form.compress).word;
	if (r.form.format != FORMAT_NEWC)
		gather += std::string(" --format=") + format_word(r.form.format);
	if (o.parity)
		gather += " --parity=" + std::to_string(o.parity);
	say("When it has ended, gather the manifest with: %s -- %s\n", gather.c_str(),
	    shell_word(o.master).c_str());
	return r.status == 0 && !stdout_failed() ? 0 : 1;
}

// A list whose task failed, or that has no complete archive, named with its
// task; one of an array that was not submitted, as such.
static bool name_task(const options &o, const slurm_run &r, const std::vector<task_state> &tasks,
                      size_t i, bool complete)
{
	const task_state &t = tasks[i];
	const char *list = r.lists[i].c_str();
	size_t k = i / r.parts[0].count;
	if (k >= r.jobs.size()) {
		report("%s: not submitted", list);
		return true;
	}
	std::string task = std::to_string(i - r.parts[k].offset + 1);
	std::string output = task_output(o.master, r.jobs[k], task);
	std::string id = r.several ? r.jobs[k] + "_" + task : task;
	if (!t.state.empty() && t.state != "COMPLETED")
		report("%s: task %s %s (exit code %s); %s", list, id.c_str(), t.state.c_str(),
		       t.exit_code.c_str(), output_words(output, false).c_str());
	else if (!complete && t.state == "COMPLETED")
		report("%s: task %s ended well, but no complete archive is here; is the "
		       "folder shared? %s",
		       list, id.c_str(), output_words(output, true).c_str());
	else if (!complete)
		report("%s: task %s left no complete archive, and Slurm no longer says "
		       "how it ended; %s",
		       list, id.c_str(), output_words(output, false).c_str());
	else
		return false;
	return true;
}

int run_slurm(const options &o, const set_form &form)
{
	slurm_run r;
	r.form = form;
	set_lock lock;
	if (!open_slurm(o, r, lock))
		return 1;
	// The tasks may outlive this run (--no-wait, or a wait cut short): the
	// set's note tells the --gather that completes it to write the parity.
	if (o.parity && !record_parity_note(o.master, o.parity, o.max_size))
		return 1;
	plan_arrays(r);
	bool submitted = submit_arrays(o, r);
	unlink(r.script.c_str());
	if (!submitted)
		return 1;
	if (o.no_wait)
		return say_gather(o, r);
	std::vector<task_state> tasks(r.lists.size());
	for (size_t k = 0; k < r.jobs.size(); k++)
		read_task_states(r.scontrol, r.jobs[k], &tasks[r.parts[k].offset],
		                 r.parts[k].count);
	return engine_results(o, form, r.lists, r.sbatch, r.status, [&](size_t i, bool complete) {
		return name_task(o, r, tasks, i, complete);
	});
}

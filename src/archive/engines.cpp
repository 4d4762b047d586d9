// The engines: the one-list mode run for every list of a set by GNU parallel
// on ssh hosts, or by Slurm as one task of a job array per list. Neither
// engine is part of the companion: each is looked for on PATH when asked for,
// and given only argument vectors, so that no list name, path or option can
// change what a shell runs. Each run writes only what it owns (an archive and
// its checksum file); the manifest is gathered here once the engine is done.
#include "companion.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Where PATH has an executable `name`, or "" when nowhere.
static std::string find_program(const char *name)
{
	const char *path = getenv("PATH");
	std::string dirs = path && *path ? path : "/usr/bin:/bin";
	size_t at = 0;
	for (;;) {
		size_t end = dirs.find(':', at);
		std::string dir = dirs.substr(at, end == std::string::npos ? end : end - at);
		std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
		struct stat st;
		if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
		    access(full.c_str(), X_OK) == 0)
			return full;
		if (end == std::string::npos)
			return "";
		at = end + 1;
	}
}

// Starts argv[0], a full path, with standard input from `in` and standard
// output to `out` (-1: this process's own); standard error stays ours.
static pid_t start_program(const std::vector<std::string> &argv, int in, int out)
{
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		report_errno(errno, "%s", args[0]);
		return -1;
	}
	if (pid == 0) {
		if ((in >= 0 && dup2(in, 0) < 0) || (out >= 0 && dup2(out, 1) < 0)) {
			report_errno(errno, "%s", args[0]);
			_exit(127);
		}
		// This process ignores SIGPIPE to report a closed standard
		// output; the engine gets the default back.
		signal(SIGPIPE, SIG_DFL);
		execv(args[0], args.data());
		report_errno(errno, "%s", args[0]);
		_exit(127);
	}
	return pid;
}

// The exit status of a started program, or -1 when it ended by a signal or
// cannot be waited for (reported).
static int wait_program(pid_t pid, const std::string &name)
{
	int status;
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR) {
			report_errno(errno, "%s", name.c_str());
			return -1;
		}
	}
	if (WIFSIGNALED(status)) {
		report("%s: ended by signal %d", name.c_str(), WTERMSIG(status));
		return -1;
	}
	return WEXITSTATUS(status);
}

// Runs a program to its end and keeps its standard output. `first_line`,
// when given, is called once with the first line as soon as it is there
// (sbatch --wait names the job long before it ends).
static int run_reading(const std::vector<std::string> &argv, std::string &out,
                       void (*first_line)(const std::string &, void *) = nullptr,
                       void *data = nullptr)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		report_errno(errno, "%s", argv[0].c_str());
		return -1;
	}
	pid_t pid = start_program(argv, -1, fds[1]);
	close(fds[1]);
	if (pid < 0) {
		close(fds[0]);
		return -1;
	}
	bool told = false;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fds[0], buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			report_errno(errno, "%s", argv[0].c_str());
		if (n <= 0)
			break;
		out.append(buf, n);
		if (first_line && !told && out.find('\n') != std::string::npos) {
			told = true;
			first_line(out.substr(0, out.find('\n')), data);
		}
	}
	close(fds[0]);
	if (first_line && !told && !out.empty())
		first_line(out, data);
	return wait_program(pid, argv[0]);
}

// The path of this very program, run by every engine on every host: the
// companion must stand under the same path everywhere, as the tree and the
// lists do.
static bool own_path(std::string &path)
{
	char buf[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
	if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) {
		report_errno(n < 0 ? errno : ENAMETOOLONG, "/proc/self/exe");
		return false;
	}
	path.assign(buf, n);
	return true;
}

// The current folder under the name the user knows (PWD, when it is this
// folder), not only its physical path: on other hosts the shared folder is
// reached by the same name, which need not resolve the same way.
static bool current_folder(std::string &dir)
{
	struct stat here, named;
	const char *pwd = getenv("PWD");
	if (stat(".", &here) != 0) {
		report_errno(errno, "the current folder");
		return false;
	}
	if (pwd && pwd[0] == '/' && stat(pwd, &named) == 0 && named.st_dev == here.st_dev &&
	    named.st_ino == here.st_ino) {
		dir = pwd;
		return true;
	}
	char buf[PATH_MAX];
	if (!getcwd(buf, sizeof buf)) {
		report_errno(errno, "the current folder");
		return false;
	}
	dir = buf;
	return true;
}

static const char *filter_word(filter f)
{
	switch (f) {
	case FILTER_ZSTD:
		return "zstd";
	case FILTER_XZ:
		return "xz";
	case FILTER_GZIP:
		return "gzip";
	case FILTER_LZ4:
		return "lz4";
	case FILTER_NONE:
		break;
	}
	return "";
}

// The options every one-list run gets, so that each archive is the one a
// local run would make.
static std::vector<std::string> one_list_options(const options &o)
{
	std::vector<std::string> words;
	if (o.dereference)
		words.push_back("-L");
	if (o.max_size >= 0)
		words.push_back("--max-size=" + std::to_string(o.max_size));
	if (o.compress != FILTER_NONE)
		words.push_back(std::string("--compress=") + filter_word(o.compress));
	return words;
}

// A word as a POSIX shell reads it back, for the commands shown to the user.
static std::string shell_word(const std::string &word)
{
	if (!word.empty() &&
	    word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
	                           "0123456789@%+=:,./_-") == std::string::npos)
		return word;
	std::string quoted = "'";
	for (char c : word) {
		if (c == '\'')
			quoted += "'\\''";
		else
			quoted += c;
	}
	return quoted + "'";
}

// A name relative to the current folder that no engine can take for one of
// its own special names ("-", "..", a leading dash).
static std::string plain_path(const std::string &path)
{
	return path[0] == '/' ? path : "./" + path;
}

// --hosts: GNU parallel's joblog of the run, beside the master list; it
// names the host and the exit status of every list's job.
static std::string joblog_name(const std::string &master)
{
	return master + ".joblog";
}

struct job_record {
	bool seen = false;
	std::string host;
	int exit_value = 0;
	int signal_number = 0;
};

// The joblog's lines are "Seq Host Starttime JobRuntime Send Receive Exitval
// Signal Command", split by tabs; Seq is the job's place in the input, which
// is the list's line number. A command may hold a newline of a name, so
// only lines that start with a record count, and the last record of a job
// (after retries) is the one that stands.
static void read_joblog(const std::string &path, std::vector<job_record> &jobs)
{
	// No joblog: parallel ended before any job; the gather names them all.
	struct stat st;
	if (stat(path.c_str(), &st) != 0 && errno == ENOENT)
		return;
	line_reader r;
	if (!open_lines(r, path))
		return;
	std::string line;
	while (next_line(r, line)) {
		std::vector<std::string> fields;
		size_t at = 0;
		while (fields.size() < 8) {
			size_t tab = line.find('\t', at);
			if (tab == std::string::npos)
				break;
			fields.push_back(line.substr(at, tab - at));
			at = tab + 1;
		}
		if (fields.size() < 8)
			continue;
		char *end;
		errno = 0;
		unsigned long seq = strtoul(fields[0].c_str(), &end, 10);
		if (fields[0].empty() || *end || errno || seq == 0 || seq > jobs.size())
			continue;
		job_record &job = jobs[seq - 1];
		job.seen = true;
		job.host = fields[1];
		job.exit_value = atoi(fields[6].c_str());
		job.signal_number = atoi(fields[7].c_str());
	}
	close_lines(r);
}

// Is this the GNU parallel, and not another program of that name (moreutils
// has one) that would take our words for something else?
static bool is_gnu_parallel(const std::string &parallel)
{
	std::string out;
	int status = run_reading({parallel, "--version"}, out);
	if (status == 0 && out.compare(0, 12, "GNU parallel") == 0)
		return true;
	// It said why on standard error (an option in PARALLEL it does not
	// know, say).
	if (status > 0 && out.empty())
		report("%s --version: exit status %d", parallel.c_str(), status);
	else if (status >= 0)
		report("%s is not GNU parallel, which --hosts needs", parallel.c_str());
	return false;
}

// A file of ssh logins names at least one: parallel takes a file of none
// for this host alone, which is not what a user of --hosts meant.
static bool has_logins(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		report_errno(errno, "%s", path.c_str());
		return false;
	}
	if (!S_ISREG(st.st_mode)) {
		report("%s: not a file of ssh logins (not a regular file)", path.c_str());
		return false;
	}
	line_reader r;
	if (!open_lines(r, path))
		return false;
	bool found = false;
	std::string line;
	while (!found && next_line(r, line)) {
		size_t at = line.find_first_not_of(" \t");
		found = at != std::string::npos && line[at] != '#';
	}
	bool ok = r.err == 0;
	close_lines(r);
	if (ok && !found)
		report("%s: names no ssh login", path.c_str());
	return ok && found;
}

int run_hosts(const options &o)
{
	std::vector<std::string> lists;
	if (!read_master(o.master, lists))
		return 1;
	if (!has_logins(o.hosts_file))
		return 1;
	std::string parallel = find_program("parallel");
	if (parallel.empty()) {
		report("--hosts runs GNU parallel, and there is no 'parallel' on PATH");
		return 1;
	}
	std::string self, dir;
	if (!is_gnu_parallel(parallel) || !own_path(self) || !current_folder(dir))
		return 1;

	// Nothing of the user's goes into the command parallel is given, which
	// it would read for replacement strings ({}, {= perl =}, ...): the
	// folder, the program and the master list come in as input, four
	// NUL-ended words per job, and -q quotes each word for the remote
	// shell.
	std::string joblog = joblog_name(o.master);
	std::vector<std::string> argv = {parallel,
	                                 "-0",
	                                 "-q",
	                                 "-N4",
	                                 "--sshloginfile=" + plain_path(o.hosts_file),
	                                 "--joblog=" + plain_path(joblog)};
	if (o.jobs > 0)
		argv.push_back("--jobs=" + std::to_string(o.jobs));
	for (const char *word : {"/bin/sh", "-c", "cd -- \"$1\" && shift && exec \"$@\"", "sh",
	                         "{1}", "{2}", "--only={3}"})
		argv.push_back(word);
	for (const auto &word : one_list_options(o))
		argv.push_back(word);
	argv.push_back("--");
	argv.push_back("{4}");

	// A joblog of an earlier run must not speak for this one, should
	// parallel end before it writes its own.
	if (unlink(joblog.c_str()) != 0 && errno != ENOENT) {
		report_errno(errno, "%s", joblog.c_str());
		return 1;
	}
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		report_errno(errno, "%s", parallel.c_str());
		return 1;
	}
	pid_t pid = start_program(argv, fds[0], -1);
	close(fds[0]);
	if (pid < 0) {
		close(fds[1]);
		return 1;
	}
	for (size_t i = 0; i < lists.size(); i++) {
		std::string job =
		    dir + '\0' + self + '\0' + std::to_string(i + 1) + '\0' + o.master + '\0';
		// A parallel that stopped reading has ended; its status tells.
		if (!write_all(fds[1], job.data(), job.size()))
			break;
	}
	close(fds[1]);
	int status = wait_program(pid, parallel);

	std::vector<job_record> jobs(lists.size());
	read_joblog(joblog, jobs);
	std::vector<bool> complete;
	bool ok = gather_manifest(o, lists, &complete);
	bool named = false;
	for (size_t i = 0; i < lists.size(); i++) {
		const job_record &job = jobs[i];
		const char *list = lists[i].c_str();
		if (job.seen && job.signal_number != 0)
			report("%s: failed on %s (signal %d)", list, job.host.c_str(),
			       job.signal_number);
		else if (job.seen && job.exit_value != 0)
			report("%s: failed on %s (exit status %d)", list, job.host.c_str(),
			       job.exit_value);
		else if (job.seen && !complete[i])
			// A host that does not share this folder writes elsewhere.
			report("%s: its job on %s ended well, but no complete archive is "
			       "here; is the folder shared?",
			       list, job.host.c_str());
		else if (!complete[i])
			report("%s: no complete archive yet", list);
		else
			continue;
		named = true;
		ok = false;
	}
	if (status != 0 && !named) {
		if (status > 0)
			report("%s: exit status %d", parallel.c_str(), status);
		ok = false;
	}
	return ok && !stdout_failed() ? 0 : 1;
}

// --slurm: the job script, the same for every set. Its words come as its
// arguments, never as text of the script: the program, the options of the
// one-list mode, "--" and the master list; the task's index is the list's
// line number.
static const char job_script[] =
    "#!/bin/sh\n"
    "# lotsplit-archive: one list of a set per task of the job array.\n"
    "program=$1\n"
    "shift\n"
    "exec \"$program\" --only=\"$SLURM_ARRAY_TASK_ID\" \"$@\"\n";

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

struct submission {
	const options *o;
	size_t tasks;
	std::string job;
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
	say("Submitted job array %s of %zu tasks; the output of task N is in %s\n", s.job.c_str(),
	    s.tasks, task_output(s.o->master, s.job, "N").c_str());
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
	while (at < text.size()) {
		size_t comma = text.find(',', at);
		std::string part = text.substr(at, comma == std::string::npos ? comma : comma - at);
		char *end;
		unsigned long first = strtoul(part.c_str(), &end, 10), last = first;
		if (*end == '-')
			last = strtoul(end + 1, &end, 10);
		if (!*end && first >= 1 && last >= first)
			for (unsigned long id = first; id <= last && id - first < 10000000; id++)
				out.push_back(id);
		if (comma == std::string::npos)
			break;
		at = comma + 1;
	}
}

// What Slurm says of each task of the job, without accounting: scontrol has
// every task of an array that ended lately (MinJobAge), one line each.
static void read_task_states(const std::string &scontrol, const std::string &job,
                             std::vector<task_state> &tasks)
{
	std::string out;
	if (run_reading({scontrol, "-o", "show", "job", job}, out) != 0)
		return;
	size_t at = 0;
	while (at < out.size()) {
		size_t end = out.find('\n', at);
		std::string line = out.substr(at, end == std::string::npos ? end : end - at);
		at = end == std::string::npos ? out.size() : end + 1;
		std::string ids, state, exit_code;
		size_t word = 0;
		while (word < line.size()) {
			size_t space = line.find(' ', word);
			std::string field =
			    line.substr(word, space == std::string::npos ? space : space - word);
			word = space == std::string::npos ? line.size() : space + 1;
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
			if (id <= tasks.size())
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
	int fd = mkstemp(&path[0]);
	if (fd < 0) {
		report_errno(errno, "%s", path.c_str());
		return false;
	}
	bool ok = write_all(fd, job_script, sizeof job_script - 1) && fchmod(fd, 0700) == 0;
	if (!ok)
		report_errno(errno, "%s", path.c_str());
	if (close(fd) != 0 && ok) {
		report_errno(errno, "%s", path.c_str());
		ok = false;
	}
	if (!ok)
		unlink(path.c_str());
	return ok;
}

int run_slurm(const options &o)
{
	std::vector<std::string> lists;
	if (!read_master(o.master, lists))
		return 1;
	std::string sbatch = find_program("sbatch");
	std::string scontrol = find_program("scontrol");
	if (sbatch.empty() || (!o.no_wait && scontrol.empty())) {
		report("--slurm runs Slurm's sbatch and scontrol, and there is no '%s' on PATH",
		       sbatch.empty() ? "sbatch" : "scontrol");
		return 1;
	}
	std::string self, script;
	if (!own_path(self) || !write_job_script(script))
		return 1;

	// -j N: no more than N tasks at once. The options after "--" come
	// after the companion's own, so that they can change them.
	std::string array = "--array=1-" + std::to_string(lists.size());
	if (o.jobs > 0)
		array += "%" + std::to_string(o.jobs);
	std::vector<std::string> argv = {sbatch, "--parsable", array, "--job-name=lotsplit-archive",
	                                 "--output=" + output_pattern(o.master)};
	if (!o.no_wait)
		argv.push_back("--wait");
	argv.insert(argv.end(), o.sbatch_args.begin(), o.sbatch_args.end());
	argv.push_back(script);
	argv.push_back(self);
	for (const auto &word : one_list_options(o))
		argv.push_back(word);
	argv.push_back("--");
	argv.push_back(o.master);

	submission s{&o, lists.size(), ""};
	std::string out;
	int status = run_reading(argv, out, job_submitted, &s);
	unlink(script.c_str());
	if (s.job.empty()) {
		if (status == 0)
			report("%s submitted no job (it said '%s')", sbatch.c_str(), out.c_str());
		return 1;
	}
	if (o.no_wait) {
		std::string gather = "lotsplit-archive --gather";
		if (o.compress != FILTER_NONE)
			gather += std::string(" --compress=") + filter_word(o.compress);
		say("When it has ended, gather the manifest with: %s -- %s\n", gather.c_str(),
		    shell_word(o.master).c_str());
		return status == 0 && !stdout_failed() ? 0 : 1;
	}

	std::vector<task_state> tasks(lists.size());
	read_task_states(scontrol, s.job, tasks);
	std::vector<bool> complete;
	bool ok = gather_manifest(o, lists, &complete);
	bool named = false;
	for (size_t i = 0; i < lists.size(); i++) {
		const task_state &t = tasks[i];
		std::string id = std::to_string(i + 1);
		std::string output = task_output(o.master, s.job, id);
		if (!t.state.empty() && t.state != "COMPLETED")
			report("%s: task %s %s (exit code %s); its output is in %s",
			       lists[i].c_str(), id.c_str(), t.state.c_str(), t.exit_code.c_str(),
			       output.c_str());
		else if (!complete[i] && t.state == "COMPLETED")
			report("%s: task %s ended well, but no complete archive is here; is the "
			       "folder shared? Its output is in %s",
			       lists[i].c_str(), id.c_str(), output.c_str());
		else if (!complete[i])
			report("%s: task %s left no complete archive; its output is in %s",
			       lists[i].c_str(), id.c_str(), output.c_str());
		else
			continue;
		named = true;
		ok = false;
	}
	if (status != 0 && !named) {
		if (status > 0)
			report("%s: exit status %d", sbatch.c_str(), status);
		ok = false;
	}
	return ok && !stdout_failed() ? 0 : 1;
}

// --hosts: the one-list mode run for every list of a set by GNU parallel on
// ssh hosts. Each job writes only what it owns (an archive and its checksum
// file); the manifest is gathered here once parallel is done.
#include "hosts.h"

#include "engine_results.h"
#include "fd.h"
#include "lines.h"
#include "pending.h"
#include "report.h"
#include "set_files.h"
#include "spawn.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
static bool joblog_record(const std::string &line, size_t jobs, unsigned long &seq,
                          std::vector<std::string> &fields)
{
	fields.clear();
	size_t at = 0;
	while (fields.size() < 8) {
		size_t tab = line.find('\t', at);
		if (tab == std::string::npos)
			break;
		fields.push_back(line.substr(at, tab - at));
		at = tab + 1;
	}
	if (fields.size() < 8)
		return false;
	char *end;
	errno = 0;
	seq = strtoul(fields[0].c_str(), &end, 10);
	return !fields[0].empty() && !*end && !errno && seq != 0 && seq <= jobs;
}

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
	std::vector<std::string> fields;
	unsigned long seq;
	while (next_line(r, line)) {
		if (!joblog_record(line, jobs.size(), seq, fields))
			continue;
		job_record &job = jobs[seq - 1];
		job.seen = true;
		job.host = fields[1];
		job.exit_value = atoi(fields[6].c_str());
		job.signal_number = atoi(fields[7].c_str());
	}
}

// The joblog without the records of the jobs that ssh did not take to
// their host (exit value 255), so that parallel's --resume runs them again.
static bool forget_unreached(const std::string &path, size_t jobs)
{
	line_reader r;
	if (!open_lines(r, path))
		return false;
	std::string text, line;
	std::vector<std::string> fields;
	unsigned long seq;
	bool dropping = false;
	while (next_line(r, line)) {
		if (joblog_record(line, jobs, seq, fields))
			dropping = atoi(fields[6].c_str()) == 255;
		else if (line.compare(0, 4, "Seq\t") == 0)
			dropping = false;
		if (!dropping)
			text += line + '\n';
	}
	return r.err == 0 && replace_file(path, text);
}

// The login of a line of a file of ssh logins, as the joblog names its host:
// without its "jobs/"; empty for a comment or an empty line.
static std::string login_of(const std::string &line)
{
	size_t from = line.find_first_not_of(" \t");
	if (from == std::string::npos || line[from] == '#')
		return "";
	size_t to = line.find_last_not_of(" \t");
	std::string login = line.substr(from, to + 1 - from);
	size_t slash = login.find('/');
	if (slash != std::string::npos && slash > 0 &&
	    login.find_first_not_of("0123456789") == slash)
		login = login.substr(slash + 1);
	return login;
}

// The lines of the file of ssh logins whose host is not one of `dropped`.
static bool logins_left(const std::string &path, const std::vector<std::string> &dropped,
                        std::vector<std::string> &left)
{
	line_reader r;
	if (!open_lines(r, path))
		return false;
	left.clear();
	std::string line;
	while (next_line(r, line)) {
		std::string login = login_of(line);
		if (!login.empty() &&
		    std::find(dropped.begin(), dropped.end(), login) == dropped.end())
			left.push_back(line.substr(line.find_first_not_of(" \t")));
	}
	return r.err == 0;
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
	if (ok && !found)
		report("%s: names no ssh login", path.c_str());
	return ok && found;
}

// One pass of parallel over the lists, on the logins of the file, or on
// `logins` and resuming from the joblog; false when it cannot be started.
static bool run_parallel(const options &o, const set_form &form, const std::string &parallel,
                         const std::string &self, const std::string &dir,
                         const std::vector<std::string> &lists,
                         const std::vector<std::string> *logins, int &status)
{
	// Nothing of the user's goes into the command parallel is given, which
	// it would read for replacement strings ({}, {= perl =}, ...): the
	// folder, the program and the master list come in as input, four
	// NUL-ended words per job, and -q quotes each word for the remote
	// shell.
	std::string joblog = joblog_name(o.master);
	std::vector<std::string> argv = {parallel, "-0", "-q", "-N4"};
	if (logins) {
		for (const std::string &login : *logins)
			argv.push_back("--sshlogin=" + login);
		argv.push_back("--resume");
	} else {
		argv.push_back("--sshloginfile=" + plain_path(o.hosts_file));
	}
	argv.push_back("--joblog=" + plain_path(joblog));
	if (o.jobs > 0)
		argv.push_back("--jobs=" + std::to_string(o.jobs));
	for (const char *word : {"/bin/sh", "-c", "cd -- \"$1\" && shift && exec \"$@\"", "sh",
	                         "{1}", "{2}", "--only={3}"})
		argv.push_back(word);
	for (const auto &word : one_list_words(o, form))
		argv.push_back(word);
	argv.push_back("--");
	argv.push_back("{4}");

	unique_fd from, to;
	if (!make_pipe(from, to)) {
		report_errno(errno, "%s", parallel.c_str());
		return false;
	}
	pid_t pid = start_program(argv, from.get(), -1);
	from.reset();
	if (pid < 0)
		return false;
	for (size_t i = 0; i < lists.size(); i++) {
		std::string job =
		    dir + '\0' + self + '\0' + std::to_string(i + 1) + '\0' + o.master + '\0';
		// A parallel that stopped reading has ended; its status tells.
		if (!write_all(to.get(), job.data(), job.size()))
			break;
	}
	to.reset();
	status = wait_program(pid, parallel);
	return true;
}

// What the run needs of the machine: the lists, GNU parallel, the program
// and the folder its jobs start from.
struct hosts_run {
	set_form form; // how the archives are written
	std::vector<std::string> lists;
	std::string parallel, self, dir;
};

static bool open_hosts(const options &o, hosts_run &r)
{
	if (!read_master(o.master, r.lists))
		return false;
	if (!has_logins(o.hosts_file))
		return false;
	r.parallel = find_program("parallel");
	if (r.parallel.empty()) {
		report("--hosts runs GNU parallel, and there is no 'parallel' on PATH");
		return false;
	}
	return is_gnu_parallel(r.parallel) && own_path(r.self) && current_folder(r.dir);
}

// The passes of parallel over the lists. A host that ssh does not reach
// fails every job it is given at once (exit value 255): it is dropped, and
// its lists go to the hosts left through another pass of parallel, which
// runs only the jobs the joblog does not hold. False when parallel cannot
// be started; else `jobs` holds the joblog's last word on each list.
static bool run_passes(const options &o, const hosts_run &r, std::vector<job_record> &jobs,
                       int &status)
{
	std::string joblog = joblog_name(o.master);
	std::vector<std::string> dropped, left;
	for (bool again = false;; again = true) {
		if (!run_parallel(o, r.form, r.parallel, r.self, r.dir, r.lists,
		                  again ? &left : nullptr, status))
			return false;
		jobs.assign(r.lists.size(), job_record());
		read_joblog(joblog, jobs);
		std::vector<std::string> unreached;
		for (const job_record &job : jobs)
			if (job.seen && job.exit_value == 255 &&
			    std::find(unreached.begin(), unreached.end(), job.host) ==
			        unreached.end())
				unreached.push_back(job.host);
		if (unreached.empty())
			return true;
		std::vector<std::string> without = dropped;
		without.insert(without.end(), unreached.begin(), unreached.end());
		if (!logins_left(o.hosts_file, without, left) || left.empty())
			return true;
		for (const std::string &host : unreached)
			report("%s: ssh cannot reach it (exit status 255); dropped, its lists go "
			       "to the other hosts",
			       host.c_str());
		dropped = without;
		if (!forget_unreached(joblog, r.lists.size()))
			return true;
	}
}

// A list whose job failed, or that has no complete archive, named with its
// host.
static bool name_job(const job_record &job, const std::string &list, bool complete)
{
	if (job.seen && job.signal_number != 0)
		report("%s: failed on %s (signal %d)", list.c_str(), job.host.c_str(),
		       job.signal_number);
	else if (job.seen && job.exit_value != 0)
		report("%s: failed on %s (exit status %d)", list.c_str(), job.host.c_str(),
		       job.exit_value);
	else if (job.seen && !complete)
		// A host that does not share this folder writes elsewhere.
		report("%s: its job on %s ended well, but no complete archive is "
		       "here; is the folder shared?",
		       list.c_str(), job.host.c_str());
	else if (!complete)
		report("%s: no complete archive yet", list.c_str());
	else
		return false;
	return true;
}

int run_hosts(const options &o, const set_form &form)
{
	hosts_run r;
	r.form = form;
	if (!open_hosts(o, r))
		return 1;
	set_lock lock;
	if (!lock_for_jobs(lock, o.master, r.lists))
		return 1;
	// A joblog of an earlier run must not speak for this one, should
	// parallel end before it writes its own.
	std::string joblog = joblog_name(o.master);
	if (unlink(joblog.c_str()) != 0 && errno != ENOENT) {
		report_errno(errno, "%s", joblog.c_str());
		return 1;
	}
	std::vector<job_record> jobs;
	int status = 0;
	if (!run_passes(o, r, jobs, status))
		return 1;
	return engine_results(o, form, r.lists, r.parallel, status, [&](size_t i, bool complete) {
		return name_job(jobs[i], r.lists[i], complete);
	});
}

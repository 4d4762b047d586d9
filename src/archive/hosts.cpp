// --hosts: the one-list mode run for every list of a set by GNU parallel on
// ssh hosts. Each job writes only what it owns (an archive and its checksum
// file); the manifest is gathered here once parallel is done.
#include "hosts.h"

#include "fd.h"
#include "lines.h"
#include "manifest.h"
#include "report.h"
#include "set_files.h"
#include "set_lock.h"
#include "spawn.h"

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
	// The set to itself to clear what a killed run left, then shared with
	// its own jobs.
	set_lock lock;
	if (!lock_set(lock, o.master, true) || !remove_leftovers(lists, o.master) ||
	    !share_lock(lock))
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
	for (const auto &word : one_list_words(o))
		argv.push_back(word);
	argv.push_back("--");
	argv.push_back("{4}");

	// A joblog of an earlier run must not speak for this one, should
	// parallel end before it writes its own.
	if (unlink(joblog.c_str()) != 0 && errno != ENOENT) {
		report_errno(errno, "%s", joblog.c_str());
		return 1;
	}
	unique_fd from, to;
	if (!make_pipe(from, to)) {
		report_errno(errno, "%s", parallel.c_str());
		return 1;
	}
	pid_t pid = start_program(argv, from.get(), -1);
	from.reset();
	if (pid < 0)
		return 1;
	for (size_t i = 0; i < lists.size(); i++) {
		std::string job =
		    dir + '\0' + self + '\0' + std::to_string(i + 1) + '\0' + o.master + '\0';
		// A parallel that stopped reading has ended; its status tells.
		if (!write_all(to.get(), job.data(), job.size()))
			break;
	}
	to.reset();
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

// The engines against real servers on this machine: GNU parallel over a
// private sshd with two logins, and a one-node Slurm cluster with a munged of
// its own, on 127.0.0.1 only, each started once and stopped by its process
// ids. Under ctest a fixture starts them (--start=hosts|slurm), records them
// in a file of the folder --servers names, and stops them when all the cases
// have run (--stop=...); each case reads that record (--servers). Run by
// hand without --servers, the cases start the servers themselves. Without
// the packages a case is skipped with the reason; with CI set in the
// environment it fails instead.
#include "archive/fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The folder of the servers' records, from --servers; empty: none, the
// cases start the servers themselves.
std::string servers_dir;

std::string user_name()
{
	struct passwd *pw = getpwuid(getuid());
	return pw ? pw->pw_name : "root";
}

// A program on PATH or in the folders where daemons live.
std::string find_tool(const std::string &name)
{
	std::string dirs = getenv("PATH") ? getenv("PATH") : "";
	dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
	size_t at = 0;
	while (at <= dirs.size()) {
		size_t end = dirs.find(':', at);
		if (end == std::string::npos)
			end = dirs.size();
		std::string full = dirs.substr(at, end - at) + "/" + name;
		if (end > at && access(full.c_str(), X_OK) == 0)
			return full;
		at = end + 1;
	}
	return "";
}

// A port that nothing listens on now, on 127.0.0.1.
int free_port()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof addr;
	int port = -1;
	if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
	    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
		port = ntohs(addr.sin_port);
	close(fd);
	return port;
}

bool listens(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(port);
	bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
	close(fd);
	return ok;
}

pid_t start_daemon(const std::vector<std::string> &argv, const std::string &log,
                   const std::vector<std::string> &env = {})
{
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
		int null = open("/dev/null", O_RDONLY);
		if (fd < 0 || null < 0 || dup2(null, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
			_exit(127);
		// Out of the group of the one that starts it, which may be a
		// fixture's setup that ends while the server goes on.
		setsid();
		for (const auto &e : env)
			putenv(const_cast<char *>(e.c_str()));
		std::vector<char *> args;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	return pid;
}

// The state and start time of a process, from /proc: they tell one that has
// ended (gone, or a zombie nobody reaps) and one that took its number since.
bool process_stat(pid_t pid, char &state, unsigned long long &start)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	size_t paren = text.rfind(')');
	if (paren == std::string::npos)
		return false;
	std::istringstream fields(text.substr(paren + 1));
	std::string skipped;
	fields >> state; // the third field; the start time is the 22nd
	for (int i = 4; i < 22; i++)
		fields >> skipped;
	return bool(fields >> start);
}

unsigned long long start_time(pid_t pid)
{
	char state;
	unsigned long long start = 0;
	return process_stat(pid, state, start) ? start : 0;
}

// Whether the process that started at `start` still runs as pid.
bool still_running(pid_t pid, unsigned long long start)
{
	char state;
	unsigned long long now;
	return pid > 0 && process_stat(pid, state, now) && state != 'Z' && now == start;
}

// A server this process started, or one a fixture's setup started. One of
// its own that ended is left to be reaped by stop_daemon, so that its pid
// is never signalled once reaped.
bool alive(pid_t pid)
{
	if (pid <= 0)
		return false;
	siginfo_t info = {};
	if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
		return info.si_pid == 0;
	return errno == ECHILD && still_running(pid, start_time(pid));
}

void stop_daemon(pid_t &pid)
{
	if (pid <= 0)
		return;
	kill(pid, SIGTERM);
	for (int i = 0; i < 200; i++) {
		if (waitpid(pid, nullptr, WNOHANG) != 0) {
			pid = -1;
			return;
		}
		usleep(50000);
	}
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	pid = -1;
}

// Stops a server that another process started, by its pid, as long as it
// is still the process that was recorded.
void stop_recorded(pid_t pid, unsigned long long start)
{
	if (!still_running(pid, start))
		return;
	kill(pid, SIGTERM);
	for (int i = 0; i < 200 && still_running(pid, start); i++)
		usleep(50000);
	if (still_running(pid, start)) {
		kill(pid, SIGKILL);
		for (int i = 0; i < 100 && still_running(pid, start); i++)
			usleep(50000);
	}
}

// What a fixture's setup leaves for the cases and its cleanup: the settings
// as "key value" lines, the daemons as "daemon PID START" in the order they
// stop, and last "unavailable" with the reason after it, when there is one.
struct record {
	std::vector<std::pair<std::string, std::string>> settings;
	std::vector<std::pair<pid_t, unsigned long long>> daemons;
	std::string unavailable;
	std::string value(const std::string &key) const
	{
		for (const auto &kv : settings)
			if (kv.first == key)
				return kv.second;
		return "";
	}
};

std::string record_path(const std::string &engine)
{
	return servers_dir + "/" + engine + ".servers";
}

bool save_record(const std::string &engine, const record &r)
{
	std::string text;
	for (const auto &kv : r.settings)
		text += kv.first + " " + kv.second + "\n";
	for (const auto &d : r.daemons)
		text += "daemon " + std::to_string(d.first) + " " + std::to_string(d.second) + "\n";
	if (!r.unavailable.empty())
		text += "unavailable\n" + r.unavailable;
	std::string path = record_path(engine), tmp = path + ".tmp";
	std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
	f << text;
	f.close();
	if (!f.good() || rename(tmp.c_str(), path.c_str()) != 0) {
		fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
		return false;
	}
	return true;
}

bool load_record(const std::string &engine, record &r)
{
	std::ifstream f(record_path(engine), std::ios::binary);
	if (!f)
		return false;
	std::string line;
	while (std::getline(f, line)) {
		if (line == "unavailable") {
			r.unavailable.assign(std::istreambuf_iterator<char>(f),
			                     std::istreambuf_iterator<char>());
			break;
		}
		size_t space = line.find(' ');
		std::string key = line.substr(0, space);
		std::string value = space == std::string::npos ? "" : line.substr(space + 1);
		if (key == "daemon") {
			std::istringstream in(value);
			long pid = 0;
			unsigned long long start = 0;
			in >> pid >> start;
			r.daemons.push_back({static_cast<pid_t>(pid), start});
		} else {
			r.settings.push_back({key, value});
		}
	}
	return true;
}

// Up to half a minute for a server to come up, or longer for jobs that
// queue behind the other cases' jobs; readiness, not speed.
template <typename Ready>
bool wait_until(Ready ready, const std::vector<pid_t> &daemons, int seconds = 30)
{
	for (int i = 0; i < seconds * 10; i++) {
		if (ready())
			return true;
		for (pid_t pid : daemons)
			if (!alive(pid))
				return false;
		usleep(100000);
	}
	return false;
}

Outcome run_program(const std::string &program, std::vector<std::string> args,
                    std::vector<std::string> env = {}, const std::string &cwd = "")
{
	Invocation inv;
	inv.program = program;
	inv.args = std::move(args);
	inv.env = std::move(env);
	inv.cwd = cwd;
	return run_tool(inv);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	remove(path);
	return 0;
}

std::string private_folder(const char *what)
{
	std::string tpl = std::string("/tmp/lotsplit-") + what + "-XXXXXX";
	if (!mkdtemp(&tpl[0]))
		return "";
	// Daemons that check the folders of their files want them closed to
	// others' writes but open to look into.
	chmod(tpl.c_str(), 0755);
	return tpl;
}

// The folder's tail: what a server wrote, for the reason of a failure.
std::string tail_of(const std::string &path)
{
	std::string text = read_file(path);
	return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// One shared fixture for both engines: a tree whose names would break a
// careless shell, its lists, and a local run of the same set to compare with.
struct SetCase {
	const char *name;
	std::string master;
	std::vector<std::string> options; // for the one-list runs
	std::vector<std::string> sbatch;  // after "--", with --slurm
};
PRINTS_AS_NAME(SetCase)

const std::string odd_master = "set %a 'q' $(touch pwned) {} {= 1 =} ;";

const SetCase set_cases[] = {
    {"Plain", "cpio-list", {}, {}},
    {"OddNamesAndOptions",
     odd_master,
     {"-L", "--compress=zstd", "--max-size=1GiB"},
     {"--comment=$(touch pwned) 'x' {}"}},
    {"Pax", "cpio-list", {"--format=pax"}, {}},
    // The parity, written once the last job is done, as a local run writes it.
    {"Parity", "cpio-list", {"--compress=zstd", "--parity=2"}, {}},
};

// The failures and interruptions, each on one form of the set: the one
// whose names and options would break the most.
const SetCase &FAULT_CASE = set_cases[1];

// Bytes that differ from file to file and do not compress to nothing.
std::string some_bytes(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++) {
		seed = seed * 1103515245 + 12345;
		s[i] = static_cast<char>(seed >> 16);
	}
	return s;
}

class EngineTest : public ArchiveTest
{
      protected:
	// A tree of five files of 700,000 bytes, each in a list of its own
	// with lists of 1 MiB, and a symbolic link.
	void make_set(const std::string &master)
	{
		make_dir(at("tree"));
		const char *names[] = {"plain", "with space", "-dash", "$(touch pwned)", "q'uote"};
		unsigned seed = 1;
		for (const char *name : names)
			write_file(at("tree/") + name, some_bytes(700000, seed++));
		ASSERT_EQ(symlink("plain", at("tree/link").c_str()), 0);
		Outcome r = run({"-c", "1", "-o", master, "tree"});
		ASSERT_EQ(r.status, 0) << r.err;
		lists = split_lines(read_file(at(master)));
		ASSERT_GE(lists.size(), 5u);
		before = names_now();
	}

	std::set<std::string> names_now()
	{
		auto names = dir_names(work);
		return {names.begin(), names.end()};
	}

	// The files that came since make_set, but for the engine's own records
	// (the joblog, the tasks' output), with their bytes.
	std::map<std::string, std::string> set_files(const std::string &master)
	{
		std::map<std::string, std::string> files;
		for (const auto &name : names_now()) {
			if (before.count(name) || name == master + ".joblog" ||
			    name.find(".slurm-") != std::string::npos)
				continue;
			files[name] = read_file(at(name));
		}
		return files;
	}

	// A local run of the same set, kept to compare with, then taken away.
	void local_reference(const SetCase &c)
	{
		std::vector<std::string> args = c.options;
		args.push_back("--");
		args.push_back(c.master);
		Outcome r = archive(args);
		ASSERT_EQ(r.status, 0) << r.err;
		local_out = r.out;
		reference = set_files(c.master);
		ASSERT_FALSE(reference.empty());
		for (const auto &file : reference)
			ASSERT_EQ(unlink(at(file.first).c_str()), 0) << file.first;
	}

	// The set a local run made, but for one list that failed: neither its
	// archive nor its checksum, nor its line in the manifest.
	void drop_from_reference(const SetCase &c, size_t failed)
	{
		std::string archive = lists[failed] + suffix_of(c);
		std::string line = " " + archive + "\n";
		ASSERT_EQ(reference.erase(archive), 1u);
		ASSERT_EQ(reference.erase(archive + ".sha256"), 1u);
		ASSERT_EQ(reference.erase(archive + ".idx"), 1u);
		// The record names the list without its archive: only that it is
		// there is checked.
		ASSERT_EQ(reference.erase(c.master + std::string(".set")), 1u);
		std::string &manifest = reference[manifest_name(c.master)];
		size_t at = manifest.find(line);
		ASSERT_NE(at, std::string::npos);
		size_t start = manifest.rfind('\n', at);
		start = start == std::string::npos ? 0 : start + 1;
		manifest.erase(start, at + line.size() - start);
	}

	// In a set with a failed list, --verify rightly names that list's
	// missing archive and fails.
	void expect_same_set(const std::string &master, const std::vector<std::string> &options,
	                     bool whole = true)
	{
		auto files = set_files(master);
		if (!reference.count(master + ".set")) {
			EXPECT_EQ(files.erase(master + ".set"), 1u);
		}
		std::vector<std::string> got, want;
		for (const auto &f : files)
			got.push_back(f.first);
		for (const auto &f : reference)
			want.push_back(f.first);
		ASSERT_EQ(got, want);
		// pax holds access times, which the reads of another login move
		// (it may not read with O_NOATIME): its bytes are checked by
		// --verify --compare below instead.
		bool pax =
		    std::find(options.begin(), options.end(), "--format=pax") != options.end();
		for (const auto &f : reference)
			EXPECT_TRUE(pax || files[f.first] == f.second) << f.first << " differs";
		Outcome r = run_program("/usr/bin/sha256sum",
		                        {"--quiet", "-c", manifest_name(master)}, {}, work);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		// And the companion's own check of the set, against the tree too.
		std::vector<std::string> verify = {"--verify", "--compare"};
		if (std::find(options.begin(), options.end(), "-L") != options.end())
			verify.push_back("-L");
		verify.insert(verify.end(), {"--", master});
		r = archive(verify);
		EXPECT_EQ(r.status, whole ? 0 : 1) << r.out << r.err;
		EXPECT_FALSE(exists(at("pwned")));
		EXPECT_FALSE(exists(at("tree/pwned")));
	}

	std::string manifest_name(const std::string &master)
	{
		return master + ".sha256";
	}

	// What an interrupted run leaves behind: an archive never begun, one
	// whose checksum was not written yet, no manifest.
	void interrupt_as_a_kill_would(const std::string &master, const std::string &suffix)
	{
		std::string first = lists[0] + suffix;
		ASSERT_EQ(unlink(at(first).c_str()), 0);
		ASSERT_EQ(unlink(at(first + ".sha256").c_str()), 0);
		ASSERT_EQ(unlink(at(lists[2] + suffix + ".sha256").c_str()), 0);
		ASSERT_EQ(unlink(at(manifest_name(master)).c_str()), 0);
	}

	// The archive's suffix: the format's, then the filter's.
	static std::string suffix_of(const SetCase &c)
	{
		std::string format = ".cpio", filter;
		for (const auto &o : c.options) {
			if (o == "--compress=zstd")
				filter = ".zst";
			if (o == "--format=pax")
				format = ".tar";
		}
		return format + filter;
	}

	std::vector<std::string> lists;
	std::set<std::string> before;
	std::map<std::string, std::string> reference;
	std::string local_out;
};

// Without what a suite needs it is skipped, and fails where CI is set; a
// server that only root may run is skipped for anybody else, CI or not. No
// record of the servers where there should be one always fails.
#define NEED(server)                                                                               \
	do {                                                                                       \
		if (!(server).unavailable.empty()) {                                               \
			if ((server).no_record || (getenv("CI") && !(server).needs_root))          \
				FAIL() << (server).unavailable;                                    \
			GTEST_SKIP() << (server).unavailable;                                      \
		}                                                                                  \
	} while (0)

// The record a case reads, when it is missing: the setup did not run, or
// failed before it could write one.
std::string missing_record(const std::string &engine)
{
	return "no record of the servers in " + record_path(engine) +
	       ": the fixture's setup (archive_engine_tests --start=" + engine +
	       " --servers=" + servers_dir + ") has not run";
}

// ---------------------------------------------------------------- ssh ----

struct ssh_server {
	bool tried = false;
	std::string dir;
	std::string unavailable;
	bool needs_root = false;
	bool no_record = false;
	std::string hosts_file;
	std::string parallel_ssh; // PARALLEL_SSH=...
	std::vector<std::string> logins;
	pid_t pid = -1;
};
ssh_server sshd;

void start_sshd()
{
	ssh_server &s = sshd;
	std::string server = find_tool("sshd"), keygen = find_tool("ssh-keygen");
	if (server.empty() || keygen.empty() || find_tool("ssh").empty()) {
		s.unavailable = "no sshd, ssh or ssh-keygen (the package openssh-server)";
		return;
	}
	if (find_tool("parallel").empty()) {
		s.unavailable = "no GNU parallel (the package parallel)";
		return;
	}
	// An sshd of an ordinary user cannot take logins.
	if (getuid() != 0) {
		s.unavailable = "a private sshd takes logins only when started as root, and this "
		                "is not root";
		s.needs_root = true;
		return;
	}
	s.dir = private_folder("sshd");
	if (s.dir.empty()) {
		s.unavailable = std::string("a folder for sshd: ") + strerror(errno);
		return;
	}
	for (const char *key : {"host_key", "id"}) {
		Outcome r =
		    run_program(keygen, {"-q", "-t", "ed25519", "-N", "", "-f", s.dir + "/" + key});
		if (r.status != 0) {
			s.unavailable = "ssh-keygen: " + r.err;
			return;
		}
	}
	write_file(s.dir + "/authorized_keys", read_file(s.dir + "/id.pub"));
	// sshd's privilege separation wants its empty folder.
	if (getuid() == 0 && mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
		s.unavailable = std::string("/run/sshd: ") + strerror(errno);
		return;
	}
	int port = free_port();
	write_file(s.dir + "/sshd_config",
	           "ListenAddress 127.0.0.1:" + std::to_string(port) +
	               "\n"
	               "HostKey " +
	               s.dir + "/host_key\nAuthorizedKeysFile " + s.dir +
	               "/authorized_keys\nPidFile " + s.dir +
	               "/sshd.pid\n"
	               "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
	               "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
	               "PermitRootLogin prohibit-password\n"
	               // The cases share it, at once: no logins dropped for
	               // coming together.
	               "MaxStartups 200\nMaxSessions 200\n");
	write_file(s.dir + "/ssh_config",
	           "Host 127.0.0.1 localhost\n  Port " + std::to_string(port) +
	               "\n  IdentityFile " + s.dir +
	               "/id\n  IdentitiesOnly yes\n  UserKnownHostsFile " + s.dir +
	               "/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
	               "  StrictHostKeyChecking no\n  BatchMode yes\n  ConnectTimeout 20\n"
	               "  LogLevel ERROR\n"
	               "Host nowhere\n  HostName 127.0.0.1\n  Port " +
	               std::to_string(free_port()) + "\n");
	s.pid =
	    start_daemon({server, "-D", "-e", "-f", s.dir + "/sshd_config"}, s.dir + "/sshd.log");
	std::string user = user_name();
	s.logins = {user + "@127.0.0.1", user + "@localhost"};
	// Once sshd listens, a login that fails is a real refusal.
	if (!wait_until([&] { return listens(port); }, {s.pid})) {
		s.unavailable = "sshd does not listen on port " + std::to_string(port) + ": " +
		                tail_of(s.dir + "/sshd.log");
		return;
	}
	for (const auto &login : s.logins) {
		Outcome r =
		    run_program(find_tool("ssh"), {"-F", s.dir + "/ssh_config", login, "true"});
		if (r.status != 0) {
			s.unavailable = "sshd takes no login as " + login + ": " + r.err +
			                tail_of(s.dir + "/sshd.log");
			return;
		}
	}
	// One job at a time on each login, so that both get lists.
	s.hosts_file = s.dir + "/hosts";
	write_file(s.hosts_file, "1/" + s.logins[0] + "\n1/" + s.logins[1] + "\n");
	s.parallel_ssh = "PARALLEL_SSH=" + find_tool("ssh") + " -F " + s.dir + "/ssh_config";
}

void stop_sshd()
{
	stop_daemon(sshd.pid);
	if (!sshd.dir.empty())
		nftw(sshd.dir.c_str(), remove_entry, 20, FTW_DEPTH | FTW_PHYS);
}

record sshd_record()
{
	record r;
	r.settings = {{"dir", sshd.dir},
	              {"needs_root", sshd.needs_root ? "1" : "0"},
	              {"hosts_file", sshd.hosts_file},
	              {"parallel_ssh", sshd.parallel_ssh}};
	for (const auto &login : sshd.logins)
		r.settings.push_back({"login", login});
	if (sshd.pid > 0)
		r.daemons.push_back({sshd.pid, start_time(sshd.pid)});
	r.unavailable = sshd.unavailable;
	return r;
}

// The sshd of the cases, once a process: the one the fixture recorded, or
// one started here.
void need_sshd()
{
	if (sshd.tried)
		return;
	sshd.tried = true;
	if (servers_dir.empty()) {
		start_sshd();
		return;
	}
	record r;
	if (!load_record("hosts", r)) {
		sshd.unavailable = missing_record("hosts");
		sshd.no_record = true;
		return;
	}
	sshd.dir = r.value("dir");
	sshd.needs_root = r.value("needs_root") == "1";
	sshd.hosts_file = r.value("hosts_file");
	sshd.parallel_ssh = r.value("parallel_ssh");
	for (const auto &kv : r.settings)
		if (kv.first == "login")
			sshd.logins.push_back(kv.second);
	sshd.unavailable = r.unavailable;
	if (sshd.unavailable.empty() && (sshd.logins.size() != 2 || r.daemons.size() != 1)) {
		sshd.unavailable = record_path("hosts") + ": not a record of an sshd";
		sshd.no_record = true;
	}
}

class HostsEngine : public EngineTest
{
      protected:
	void SetUp() override
	{
		EngineTest::SetUp();
		need_sshd();
		NEED(sshd);
	}

	// parallel keeps files of its own in ~/.parallel: the test's folder.
	std::vector<std::string> parallel_env()
	{
		return {sshd.parallel_ssh, "HOME=" + base};
	}

	Outcome hosts(const SetCase &c)
	{
		std::vector<std::string> args = {"--hosts=" + sshd.hosts_file};
		args.insert(args.end(), c.options.begin(), c.options.end());
		args.push_back("--");
		args.push_back(c.master);
		return archive(args, parallel_env());
	}

	// The joblog's host of every job, by its line number.
	std::map<size_t, std::string> hosts_of_jobs(const std::string &master)
	{
		std::map<size_t, std::string> hosts;
		for (const auto &line : split_lines(read_file(at(master + ".joblog")))) {
			size_t tab = line.find('\t');
			if (tab == std::string::npos || line.compare(0, 3, "Seq") == 0)
				continue;
			size_t next = line.find('\t', tab + 1);
			hosts[std::stoul(line.substr(0, tab))] =
			    line.substr(tab + 1, next - tab - 1);
		}
		return hosts;
	}
};

// The same set as a local run, in each of the set's forms.
class HostsEngineSet : public HostsEngine, public testing::WithParamInterface<SetCase>
{
};

TEST_P(HostsEngineSet, MakesTheSetOfALocalRunOnBothHosts)
{
	const SetCase &c = GetParam();
	make_set(c.master);
	local_reference(c);
	Outcome r = hosts(c);
	// sshd's own account of the logins, should one have failed.
	EXPECT_EQ(r.status, 0) << r.err << tail_of(sshd.dir + "/sshd.log");
	EXPECT_EQ(r.err, "") << read_file(at(c.master + ".joblog"));
	expect_same_set(c.master, c.options);
	// Every list's line, as the remote runs printed it.
	auto sorted = [](std::string text) {
		auto lines = split_lines(text);
		std::sort(lines.begin(), lines.end());
		return lines;
	};
	EXPECT_EQ(sorted(r.out), sorted(local_out));
	auto jobs = hosts_of_jobs(c.master);
	ASSERT_EQ(jobs.size(), lists.size());
	std::set<std::string> used;
	for (const auto &job : jobs)
		used.insert(job.second);
	EXPECT_EQ(used, (std::set<std::string>{sshd.logins.begin(), sshd.logins.end()}))
	    << read_file(at(c.master + ".joblog"));
}

TEST_F(HostsEngine, NamesAFailedListWithItsHost)
{
	const SetCase &c = FAULT_CASE;
	make_set(c.master);
	local_reference(c);
	size_t failing = list_holding(lists, "tree/with space");
	ASSERT_EQ(unlink(at("tree/with space").c_str()), 0);
	drop_from_reference(c, failing);
	Outcome r = hosts(c);
	EXPECT_EQ(r.status, 1);
	std::string host = hosts_of_jobs(c.master)[failing + 1];
	EXPECT_NE(r.err.find(lists[failing] + ": failed on " + host + " (exit status 1)\n"),
	          std::string::npos)
	    << r.err;
	// The remote run's own message, passed on.
	EXPECT_NE(r.err.find("tree/with space"), std::string::npos) << r.err;
	for (size_t i = 0; i < lists.size(); i++) {
		if (i != failing) {
			EXPECT_EQ(r.err.find(lists[i] + ":"), std::string::npos) << r.err;
		}
	}
	expect_same_set(c.master, c.options, false);
}

TEST_F(HostsEngine, CompletesAnInterruptedRunWhenRunAgain)
{
	const SetCase &c = FAULT_CASE;
	make_set(c.master);
	local_reference(c);
	Outcome r = hosts(c);
	ASSERT_EQ(r.status, 0) << r.err;
	interrupt_as_a_kill_would(c.master, suffix_of(c));
	r = hosts(c);
	EXPECT_EQ(r.status, 0) << r.err;
	expect_same_set(c.master, c.options);
}

// A host that ssh does not reach is dropped, said once, and its lists go to
// the host that answers: the set is complete.
TEST_F(HostsEngine, DropsAHostThatSshDoesNotReach)
{
	const SetCase &c = FAULT_CASE;
	make_set(c.master);
	local_reference(c);
	std::string nowhere = user_name() + "@nowhere";
	std::string one_down = base + "/hosts-one-down";
	write_file(one_down, "1/" + sshd.logins[0] + "\n1/" + nowhere + "\n");
	std::vector<std::string> args = {"--hosts=" + one_down};
	args.insert(args.end(), c.options.begin(), c.options.end());
	args.push_back("--");
	args.push_back(c.master);
	Outcome r = archive(args, parallel_env());
	EXPECT_EQ(r.status, 0) << r.err;
	std::string said = "lotsplit-archive: " + nowhere +
	                   ": ssh cannot reach it (exit status 255); dropped, its lists go to "
	                   "the other hosts\n";
	EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find(said), r.err.rfind(said)) << r.err;
	expect_same_set(c.master, c.options);
	for (const auto &job : hosts_of_jobs(c.master))
		EXPECT_EQ(job.second, sshd.logins[0]) << job.first;
}

// A list whose job failed leaves the groups of plain archives that do not
// hold it their parity, as --gather writes it, and the groups that do are
// named; the rerun keeps that parity and writes the rest: the set of a
// local run.
TEST_F(HostsEngine, WritesTheParityOfTheGroupsWhoseArchivesAreThere)
{
	const SetCase c = {"PlainParity", "cpio-list", {"--max-size=4096", "--parity=2"}, {}};
	make_set(c.master);
	local_reference(c);
	// The last list's first medium taken by a folder: its job fails to
	// write it, and its plan still counts its media.
	const size_t failing = lists.size() - 1;
	std::string first = lists[failing] + ".cpio.part001";
	if (!reference.count(first))
		first = lists[failing] + ".cpio";
	size_t media = 0, own = 0;
	for (const auto &f : split_lines(reference.at(c.master + ".sha256")))
		if (f.find(".parity") == std::string::npos) {
			media++;
			own += f.find(" " + lists[failing] + ".cpio") != std::string::npos;
		}
	ASSERT_GT(own, 0u);
	std::vector<std::pair<size_t, size_t>> groups; // first and last medium
	for (const auto &line : split_lines(reference.at(c.master + ".set")))
		if (line.compare(0, 6, "group ") == 0) {
			std::istringstream in(line.substr(6));
			size_t from = 0, count = 0;
			in >> from >> count;
			groups.push_back({from, from + count - 1});
		}
	ASSERT_GE(groups.size(), 2u);
	ASSERT_EQ(mkdir(at(first).c_str(), 0755), 0);
	Outcome r = hosts(c);
	EXPECT_EQ(r.status, 1);
	std::string waits;
	std::vector<std::string> written;
	for (size_t g = 0; g < groups.size(); g++) {
		char name[32];
		if (groups[g].second > media - own) {
			waits += "lotsplit-archive: no parity written yet for group " +
			         std::to_string(g + 1) + " of " + std::to_string(groups.size()) +
			         " (media " + std::to_string(groups[g].first) + " to " +
			         std::to_string(groups[g].second) + "): it waits for " +
			         lists[failing] + "\n";
			continue;
		}
		for (size_t k = 1; k <= 2; k++) {
			snprintf(name, sizeof name, ".parity%03zu", media + g * 2 + k);
			written.push_back(c.master + name);
		}
	}
	ASSERT_FALSE(written.empty());
	EXPECT_NE(r.err.find(waits), std::string::npos) << r.err;
	for (const auto &name : written) {
		EXPECT_TRUE(read_file(at(name)) == reference.at(name)) << name;
	}
	struct stat made, now;
	ASSERT_EQ(stat(at(written[0]).c_str(), &made), 0);
	ASSERT_EQ(rmdir(at(first).c_str()), 0);
	r = hosts(c);
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(stat(at(written[0]).c_str(), &now), 0);
	EXPECT_EQ(now.st_ino, made.st_ino);
	expect_same_set(c.master, c.options);
}

// With no host left to take them, the lists are named with the host that
// failed them.
TEST_F(HostsEngine, NamesTheListsWhenNoHostIsReached)
{
	const SetCase &c = FAULT_CASE;
	make_set(c.master);
	std::string nowhere = user_name() + "@nowhere";
	std::string down = base + "/hosts-down";
	write_file(down, "1/" + nowhere + "\n");
	std::vector<std::string> args = {"--hosts=" + down};
	args.insert(args.end(), c.options.begin(), c.options.end());
	args.push_back("--");
	args.push_back(c.master);
	Outcome r = archive(args, parallel_env());
	EXPECT_EQ(r.status, 1);
	for (const auto &list : lists)
		EXPECT_NE(r.err.find(list + ": failed on " + nowhere + " (exit status 255)\n"),
		          std::string::npos)
		    << r.err;
	EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Sets, HostsEngineSet, testing::ValuesIn(set_cases),
                         [](const auto &info) { return info.param.name; });

// -------------------------------------------------------------- Slurm ----

struct slurm_cluster {
	bool tried = false;
	std::string dir;
	std::string unavailable;
	bool needs_root = false;
	bool no_record = false;
	std::string conf_env; // SLURM_CONF=...
	pid_t munged = -1, slurmctld = -1, slurmd = -1;
};
slurm_cluster slurm;

void start_slurm()
{
	slurm_cluster &s = slurm;
	std::string munged = find_tool("munged"), ctld = find_tool("slurmctld"),
	            slurmd = find_tool("slurmd");
	if (munged.empty()) {
		s.unavailable = "no munged (the package munge)";
		return;
	}
	if (ctld.empty() || slurmd.empty() || find_tool("sbatch").empty() ||
	    find_tool("sinfo").empty()) {
		s.unavailable = "no slurmctld, slurmd or sbatch (the package slurm-wlm)";
		return;
	}
	if (getuid() != 0) {
		s.unavailable = "a Slurm node runs its jobs as root, and this is not root";
		s.needs_root = true;
		return;
	}
	s.dir = private_folder("slurm");
	if (s.dir.empty()) {
		s.unavailable = std::string("a folder for Slurm: ") + strerror(errno);
		return;
	}
	std::string m = s.dir + "/munge";
	for (const char *sub : {"/munge", "/state", "/spool"})
		mkdir((s.dir + sub).c_str(), 0755);
	std::string key(1024, '\0');
	if (getrandom(&key[0], key.size(), 0) != static_cast<ssize_t>(key.size())) {
		s.unavailable = "no random bytes for munge's key";
		return;
	}
	write_file(m + "/key", key);
	chmod((m + "/key").c_str(), 0400);
	s.munged = start_daemon({munged, "-F", "--socket=" + m + "/socket",
	                         "--key-file=" + m + "/key", "--pid-file=" + m + "/pid",
	                         "--log-file=" + m + "/log", "--seed-file=" + m + "/seed"},
	                        s.dir + "/munged.out");
	struct stat st;
	if (!wait_until([&] { return stat((m + "/socket").c_str(), &st) == 0; }, {s.munged})) {
		s.unavailable = "munged does not start: " + tail_of(s.dir + "/munged.out");
		return;
	}
	std::string conf = s.dir + "/slurm.conf";
	std::string user = user_name();
	write_file(conf,
	           "ClusterName=lotsplit\n"
	           "SlurmctldHost=localhost(127.0.0.1)\n"
	           "SlurmctldPort=" +
	               std::to_string(free_port()) + "\nSlurmdPort=" + std::to_string(free_port()) +
	               "\nSlurmUser=" + user + "\nSlurmdUser=" + user +
	               "\n"
	               "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" +
	               m + "/socket\nStateSaveLocation=" + s.dir +
	               "/state\nSlurmdSpoolDir=" + s.dir + "/spool\nSlurmctldPidFile=" + s.dir +
	               "/slurmctld.pid\nSlurmdPidFile=" + s.dir +
	               "/slurmd.pid\n"
	               "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
	               "JobAcctGatherType=jobacct_gather/none\n"
	               "AccountingStorageType=accounting_storage/none\n"
	               "JobCompType=jobcomp/none\nSchedulerType=sched/builtin\n"
	               "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
	               "ReturnToService=2\nMpiDefault=none\n"
	               "SlurmdParameters=config_overrides\n"
	               "NodeName=localhost NodeAddr=127.0.0.1 CPUs=16 State=UNKNOWN\n"
	               "PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE "
	               "State=UP\n");
	s.conf_env = "SLURM_CONF=" + conf;
	s.slurmctld = start_daemon({ctld, "-D", "-f", conf}, s.dir + "/slurmctld.out");
	s.slurmd =
	    start_daemon({slurmd, "-D", "-N", "localhost", "-f", conf}, s.dir + "/slurmd.out");
	auto idle = [&] {
		return run_program(find_tool("sinfo"), {"-h", "-o", "%T"}, {s.conf_env}).out ==
		       "idle\n";
	};
	if (!wait_until(idle, {s.slurmctld, s.slurmd})) {
		s.unavailable =
		    "the Slurm node does not come up: " + tail_of(s.dir + "/slurmctld.out") +
		    tail_of(s.dir + "/slurmd.out");
		return;
	}
}

void stop_slurm()
{
	stop_daemon(slurm.slurmd);
	stop_daemon(slurm.slurmctld);
	stop_daemon(slurm.munged);
	if (!slurm.dir.empty())
		nftw(slurm.dir.c_str(), remove_entry, 20, FTW_DEPTH | FTW_PHYS);
}

record slurm_record()
{
	record r;
	r.settings = {{"dir", slurm.dir},
	              {"needs_root", slurm.needs_root ? "1" : "0"},
	              {"conf_env", slurm.conf_env}};
	for (pid_t pid : {slurm.slurmd, slurm.slurmctld, slurm.munged})
		if (pid > 0)
			r.daemons.push_back({pid, start_time(pid)});
	r.unavailable = slurm.unavailable;
	return r;
}

// The cluster of the cases, once a process: the one the fixture recorded,
// or one started here.
void need_slurm()
{
	if (slurm.tried)
		return;
	slurm.tried = true;
	if (servers_dir.empty()) {
		start_slurm();
		return;
	}
	record r;
	if (!load_record("slurm", r)) {
		slurm.unavailable = missing_record("slurm");
		slurm.no_record = true;
		return;
	}
	slurm.dir = r.value("dir");
	slurm.needs_root = r.value("needs_root") == "1";
	slurm.conf_env = r.value("conf_env");
	slurm.unavailable = r.unavailable;
	if (slurm.unavailable.empty() && r.daemons.size() != 3) {
		slurm.unavailable = record_path("slurm") + ": not a record of a Slurm cluster";
		slurm.no_record = true;
		return;
	}
	if (slurm.unavailable.empty())
		slurm.slurmctld = r.daemons[1].first;
}

class SlurmEngine : public EngineTest
{
      protected:
	void SetUp() override
	{
		EngineTest::SetUp();
		need_slurm();
		NEED(slurm);
	}

	Outcome submit(const SetCase &c, bool no_wait = false, std::vector<std::string> env = {})
	{
		std::vector<std::string> args = {"--slurm"};
		if (no_wait)
			args.push_back("--no-wait");
		args.insert(args.end(), c.options.begin(), c.options.end());
		args.push_back(c.master);
		args.push_back("--");
		args.insert(args.end(), c.sbatch.begin(), c.sbatch.end());
		env.push_back(slurm.conf_env);
		return archive(args, env);
	}

	// The job's number, from the first line: "Submitted job array J of ...".
	std::string job_of(const Outcome &r)
	{
		const std::string start = "Submitted job array ";
		if (r.out.compare(0, start.size(), start) != 0)
			return "";
		size_t end = r.out.find(' ', start.size());
		return r.out.substr(start.size(), end - start.size());
	}

	std::string output_of(const SetCase &c, const std::string &job, size_t task)
	{
		return c.master + ".slurm-" + job + "_" + std::to_string(task) + ".out";
	}
};

// The same set as a local run, in each of the set's forms.
class SlurmEngineSet : public SlurmEngine, public testing::WithParamInterface<SetCase>
{
};

TEST_P(SlurmEngineSet, MakesTheSetOfALocalRunWithATaskPerList)
{
	const SetCase &c = GetParam();
	make_set(c.master);
	local_reference(c);
	Outcome r = submit(c);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	std::string job = job_of(r);
	ASSERT_NE(job, "") << r.out;
	EXPECT_EQ(r.out, "Submitted job array " + job + " of " + std::to_string(lists.size()) +
	                     " tasks; the output of task N is in " + c.master + ".slurm-" + job +
	                     "_N.out\n");
	expect_same_set(c.master, c.options);
	// Each task's output beside the lists: its list's line of a local run.
	auto local_lines = split_lines(local_out);
	for (size_t i = 0; i < lists.size(); i++) {
		std::string out = read_file(at(output_of(c, job, i + 1)));
		auto lines = split_lines(out);
		ASSERT_EQ(lines.size(), 1u) << out;
		EXPECT_NE(std::find(local_lines.begin(), local_lines.end(), lines[0]),
		          local_lines.end())
		    << lines[0];
		EXPECT_EQ(lines[0].compare(0, lists[i].size() + suffix_of(c).size(),
		                           lists[i] + suffix_of(c)),
		          0)
		    << lines[0];
	}
}

TEST_F(SlurmEngine, NamesAFailedListWithItsTask)
{
	const SetCase &c = FAULT_CASE;
	make_set(c.master);
	local_reference(c);
	size_t failing = list_holding(lists, "tree/with space");
	ASSERT_EQ(unlink(at("tree/with space").c_str()), 0);
	drop_from_reference(c, failing);
	Outcome r = submit(c);
	EXPECT_EQ(r.status, 1);
	std::string job = job_of(r);
	std::string task = std::to_string(failing + 1);
	EXPECT_EQ(r.err, "lotsplit-archive: " + lists[failing] + ": task " + task +
	                     " FAILED (exit code 1:0); its output is in " +
	                     output_of(c, job, failing + 1) + "\n")
	    << r.err;
	EXPECT_NE(read_file(at(output_of(c, job, failing + 1))).find("tree/with space"),
	          std::string::npos);
	expect_same_set(c.master, c.options, false);
}

TEST_F(SlurmEngine, CompletesACancelledJobWhenRunAgain)
{
	const SetCase &c = FAULT_CASE;
	make_set(c.master);
	local_reference(c);
	// The task of "tree/with space" stops itself once it has the file open,
	// its archive begun, and notes its pid (the tasks have the environment
	// of the submission).
	std::string note = base + "/stopped";
	Outcome r = submit(
	    c, true,
	    {"LOTSPLIT_TEST_STOP_AT=data tree/with space", "LOTSPLIT_TEST_STOP_NOTE=" + note});
	ASSERT_EQ(r.status, 0) << r.err;
	std::string job = job_of(r);
	ASSERT_NE(job, "") << r.out;
	std::string gather = "lotsplit-archive --gather";
	if (suffix_of(c) == ".cpio.zst")
		gather += " --compress=zstd";
	if (suffix_of(c) == ".tar")
		gather += " --format=pax";
	EXPECT_NE(r.out.find("\nWhen it has ended, gather the manifest with: " + gather + " -- "),
	          std::string::npos)
	    << r.out;
	auto ended = [&] {
		Outcome q = run_program(find_tool("squeue"), {"-h", "-j", job}, {slurm.conf_env});
		return q.out.empty();
	};
	// Cancelled while that task is stopped in the middle of its archive.
	wait_until([&] { return !read_file(note).empty() || ended(); }, {slurm.slurmctld}, 240);
	ASSERT_NE(read_file(note), "") << "no task stopped where it was asked to";
	Outcome cancel = run_program(find_tool("scancel"), {job}, {slurm.conf_env});
	EXPECT_EQ(cancel.status, 0) << cancel.err;
	ASSERT_TRUE(wait_until(ended, {slurm.slurmctld}, 240));
	// A task killed in the middle of its archive leaves nothing named.
	for (const auto &name : dir_names(work))
		EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
	r = submit(c);
	EXPECT_EQ(r.status, 0) << r.err;
	expect_same_set(c.master, c.options);
}

// An array cancelled before any task ran (its dependency, a job that
// failed, can never be met): each list is named with its task's state, and
// with no output file, since none was written.
TEST_F(SlurmEngine, NamesTheStateOfACancelledTask)
{
	const SetCase &c = FAULT_CASE;
	make_set(c.master);
	Outcome failed = run_program(
	    find_tool("sbatch"), {"--parsable", "--wait", "--output=/dev/null", "--wrap=exit 1"},
	    {slurm.conf_env}, work);
	std::string dep = failed.out.substr(0, failed.out.find_first_of(";\n"));
	ASSERT_FALSE(dep.empty()) << failed.out << failed.err;
	std::vector<std::string> args = {"--slurm"};
	args.insert(args.end(), c.options.begin(), c.options.end());
	args.push_back(c.master);
	args.push_back("--");
	args.insert(args.end(), c.sbatch.begin(), c.sbatch.end());
	args.push_back("--dependency=afterok:" + dep);
	args.push_back("--kill-on-invalid-dep=yes");
	Outcome r = archive(args, {slurm.conf_env});
	EXPECT_EQ(r.status, 1);
	std::string job = job_of(r);
	ASSERT_NE(job, "") << r.out;
	for (size_t i = 0; i < lists.size(); i++) {
		std::string task = std::to_string(i + 1);
		EXPECT_NE(r.err.find(lists[i] + ": task " + task + " CANCELLED (exit code "),
		          std::string::npos)
		    << r.err;
		EXPECT_FALSE(exists(at(output_of(c, job, i + 1))));
	}
	EXPECT_EQ(r.err.find("its output is in"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("); it wrote no output\n"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Sets, SlurmEngineSet, testing::ValuesIn(set_cases),
                         [](const auto &info) { return info.param.name; });

} // namespace

namespace
{

// The servers a run of the cases started itself, stopped at its end.
class OwnServers : public testing::Environment
{
      public:
	void TearDown() override
	{
		stop_sshd();
		stop_slurm();
	}
};

// A fixture's setup: starts the engine's servers and records them. 0: they
// run; 77: they cannot here, said why (1 instead where CI is set, unless
// only root may run them).
int start_servers(const std::string &engine)
{
	// What an earlier run left, stopped first.
	record old;
	if (load_record(engine, old)) {
		for (const auto &d : old.daemons)
			stop_recorded(d.first, d.second);
		if (!old.value("dir").empty())
			nftw(old.value("dir").c_str(), remove_entry, 20, FTW_DEPTH | FTW_PHYS);
	}
	bool hosts = engine == "hosts";
	hosts ? start_sshd() : start_slurm();
	const std::string &unavailable = hosts ? sshd.unavailable : slurm.unavailable;
	bool needs_root = hosts ? sshd.needs_root : slurm.needs_root;
	if (!unavailable.empty()) {
		hosts ? stop_sshd() : stop_slurm();
		(hosts ? sshd.dir : slurm.dir).clear();
	}
	if (!save_record(engine, hosts ? sshd_record() : slurm_record())) {
		hosts ? stop_sshd() : stop_slurm();
		return 1;
	}
	if (unavailable.empty()) {
		printf("%s: started, recorded in %s\n", engine.c_str(),
		       record_path(engine).c_str());
		return 0;
	}
	fprintf(stderr, "%s: %s\n", engine.c_str(), unavailable.c_str());
	return getenv("CI") && !needs_root ? 1 : 77;
}

// A fixture's cleanup: stops the recorded servers by their pids.
int stop_servers(const std::string &engine)
{
	record r;
	if (!load_record(engine, r)) {
		printf("%s: no servers recorded in %s\n", engine.c_str(),
		       record_path(engine).c_str());
		return 0;
	}
	for (const auto &d : r.daemons)
		stop_recorded(d.first, d.second);
	std::string dir = r.value("dir");
	if (!dir.empty())
		nftw(dir.c_str(), remove_entry, 20, FTW_DEPTH | FTW_PHYS);
	if (unlink(record_path(engine).c_str()) != 0) {
		fprintf(stderr, "%s: %s\n", record_path(engine).c_str(), strerror(errno));
		return 1;
	}
	return 0;
}

} // namespace

// Beside gtest's own: --servers=DIR, and --start=ENGINE or --stop=ENGINE for
// a fixture's setup and cleanup (hosts or slurm).
// All skipped is a skipped run for ctest (77), not a passed one.
int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	std::string start, stop;
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		if (arg.compare(0, 10, "--servers=") == 0) {
			servers_dir = arg.substr(10);
		} else if (arg.compare(0, 8, "--start=") == 0) {
			start = arg.substr(8);
		} else if (arg.compare(0, 7, "--stop=") == 0) {
			stop = arg.substr(7);
		} else {
			fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
			return 2;
		}
	}
	std::string engine = start.empty() ? stop : start;
	if (!engine.empty()) {
		if ((engine != "hosts" && engine != "slurm") || servers_dir.empty() ||
		    (!start.empty() && !stop.empty())) {
			fprintf(stderr,
			        "%s: --start=hosts|slurm or --stop=hosts|slurm, with "
			        "--servers=DIR\n",
			        argv[0]);
			return 2;
		}
		return start.empty() ? stop_servers(engine) : start_servers(engine);
	}
	if (servers_dir.empty())
		testing::AddGlobalTestEnvironment(new OwnServers);
	int status = RUN_ALL_TESTS();
	const testing::UnitTest &u = *testing::UnitTest::GetInstance();
	if (status == 0 && u.successful_test_count() == 0 && u.skipped_test_count() > 0)
		return 77;
	return status;
}

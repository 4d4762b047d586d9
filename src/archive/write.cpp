// The writer: the plan of the whole set first, then each list into its
// archive through libarchive, up to -j lists at once, each archive's SHA-256
// taken from the bytes as they go to disk.
#include "companion.h"

#include <archive.h>
#include <archive_entry.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <inttypes.h>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

// Big enough that a large file goes by in few system calls, small enough to
// stay in the caches; the same size blocks the archive's writes.
static const size_t BLOCK = 1 << 20;

// --- Progress ----------------------------------------------------------------

// The status line of a run on a terminal: archives and bytes done out of the
// plan's total, the rate, and the time left, once a second.
struct progress {
	std::atomic<int64_t> bytes{0};
	std::atomic<size_t> archives{0};
	int64_t total_bytes = 0;
	size_t total_archives = 0;
	struct timespec start = {};
	std::mutex lock;
	std::condition_variable wake;
	bool stop = false;
};
static progress *live_progress; // while a status line is shown

static void progress_add(int64_t bytes)
{
	if (live_progress)
		live_progress->bytes += bytes;
}

static std::string human_bytes(double n)
{
	static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
	int u = 0;
	while (n >= 1024 && u < 5) {
		n /= 1024;
		u++;
	}
	char text[32];
	snprintf(text, sizeof text, u ? "%.1f %s" : "%.0f %s", n, units[u]);
	return text;
}

static void progress_update(progress &p)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	double secs = (now.tv_sec - p.start.tv_sec) + (now.tv_nsec - p.start.tv_nsec) / 1e9;
	int64_t done = p.bytes;
	double rate = secs > 0 ? done / secs : 0;
	std::string left = "?";
	if (rate > 0 && p.total_bytes >= done) {
		long s = static_cast<long>((p.total_bytes - done) / rate);
		char text[32];
		snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
		left = text;
	}
	char line[256];
	snprintf(line, sizeof line, "%zu of %zu archives, %s of %s, %s/s, %s left",
	         p.archives.load(), p.total_archives, human_bytes(done).c_str(),
	         human_bytes(p.total_bytes).c_str(), human_bytes(rate).c_str(), left.c_str());
	show_progress(line);
}

static void *progress_thread(void *arg)
{
	progress &p = *static_cast<progress *>(arg);
	std::unique_lock<std::mutex> hold(p.lock);
	while (!p.stop) {
		progress_update(p);
		p.wake.wait_for(hold, std::chrono::seconds(1));
	}
	return nullptr;
}

// Starts the status line when standard error is a terminal; gives whether.
static bool start_progress(progress &p, pthread_t &thread)
{
	if (!isatty(2))
		return false;
	clock_gettime(CLOCK_MONOTONIC, &p.start);
	live_progress = &p;
	int err = pthread_create(&thread, nullptr, progress_thread, &p);
	if (err) {
		live_progress = nullptr;
		report_errno(err, "no status line");
		return false;
	}
	return true;
}

static void stop_progress(progress &p, pthread_t thread)
{
	{
		std::lock_guard<std::mutex> hold(p.lock);
		p.stop = true;
	}
	p.wake.notify_all();
	pthread_join(thread, nullptr);
	live_progress = nullptr;
	show_progress("");
}

// --- One archive -------------------------------------------------------------

// Where libarchive's blocks go: the pending file, and the digest.
struct sink {
	int fd = -1;
	sha256_state sha;
	int64_t bytes = 0;
	int err = 0;
	bool discard = false; // a failed archive: its trailer goes nowhere
};

static la_ssize_t sink_write(struct archive *, void *data, const void *buf, size_t len)
{
	sink &s = *static_cast<sink *>(data);
	if (s.discard)
		return static_cast<la_ssize_t>(len);
	if (!write_all(s.fd, buf, len)) {
		s.err = errno;
		return -1;
	}
	sha256_add(s.sha, buf, len);
	s.bytes += static_cast<int64_t>(len);
	return static_cast<la_ssize_t>(len);
}

struct archive_job {
	const options *o = nullptr;
	std::string list;
	std::string name; // the archive
	struct archive *a = nullptr;
	struct archive_entry *entry = nullptr;
	sink out;
	char *buf = nullptr;
	std::set<std::pair<dev_t, ino_t>> linked;
	int64_t entries = 0;
};

// The failure of one entry, which fails its archive.
static void entry_failed(archive_job &j, const list_entry &e, const char *why)
{
	report("%s: line %zu: %s: %s; %s not written", j.list.c_str(), e.first_line, e.path.c_str(),
	       why, j.name.c_str());
}

static void entry_failed_errno(archive_job &j, const list_entry &e, int err)
{
	entry_failed(j, e, strerror(err));
}

// A failure of libarchive itself: the sink's own error when the disk refused
// the bytes, else libarchive's word.
static void archive_failed(archive_job &j, const list_entry *e)
{
	if (j.out.err) {
		report_errno(j.out.err, "%s", j.name.c_str());
		return;
	}
	const char *why = archive_error_string(j.a);
	if (!why)
		why = "libarchive failed";
	if (e)
		entry_failed(j, *e, why);
	else
		report("%s: %s; not written", j.name.c_str(), why);
}

// The data of a regular file: exactly the size its status gave, read in
// blocks; a file that is shorter or longer, or changed otherwise while it
// was read, fails.
static bool copy_file(archive_job &j, const list_entry &e, int fd, int64_t want)
{
	int64_t got = 0;
	for (;;) {
		// One byte more than is left, so the end of the file is seen
		// without another read, and growth too.
		int64_t left = want - got + 1;
		size_t ask = left < static_cast<int64_t>(BLOCK) ? static_cast<size_t>(left) : BLOCK;
		ssize_t n = read(fd, j.buf, ask);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			entry_failed_errno(j, e, errno);
			return false;
		}
		if (n == 0)
			break;
		if (got + n > want) {
			entry_failed(j, e, "file changed as we read it: it grew");
			return false;
		}
		la_ssize_t put = archive_write_data(j.a, j.buf, static_cast<size_t>(n));
		if (put != n) {
			archive_failed(j, &e);
			return false;
		}
		got += n;
		progress_add(n);
		if (got == want && static_cast<size_t>(n) < ask)
			break;
	}
	if (got < want) {
		char why[128];
		snprintf(why, sizeof why,
		         "file changed as we read it: %" PRId64 " bytes of %" PRId64, got, want);
		entry_failed(j, e, why);
		return false;
	}
	struct stat now;
	if (fstat(fd, &now) != 0) {
		entry_failed_errno(j, e, errno);
		return false;
	}
	if (now.st_dev != e.st.st_dev || now.st_ino != e.st.st_ino || now.st_size != e.st.st_size ||
	    now.st_mtim.tv_sec != e.st.st_mtim.tv_sec ||
	    now.st_mtim.tv_nsec != e.st.st_mtim.tv_nsec ||
	    now.st_ctim.tv_sec != e.st.st_ctim.tv_sec ||
	    now.st_ctim.tv_nsec != e.st.st_ctim.tv_nsec) {
		entry_failed(j, e, "file changed as we read it");
		return false;
	}
	return true;
}

static bool write_entry(archive_job &j, const list_entry &e)
{
	const struct stat &st = e.st;
	if (const char *why = newc_refusal(st)) {
		entry_failed(j, e, why);
		return false;
	}
	int64_t data = 0;
	int fd = -1;
	char target[PATH_MAX + 1];
	struct archive_entry *ent = j.entry;
	archive_entry_clear(ent);
	if (S_ISREG(st.st_mode)) {
		data = st.st_size;
		if (is_linked_file(st) && !j.linked.insert({st.st_dev, st.st_ino}).second)
			data = 0; // its data went with its first name in this archive
		if (data > 0) {
			// No blocking on something that took the file's place.
			int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
			if (!j.o->dereference)
				flags |= O_NOFOLLOW;
			fd = open(e.path.c_str(), flags);
			if (fd < 0) {
				entry_failed_errno(j, e, errno);
				return false;
			}
		}
	} else if (S_ISLNK(st.st_mode)) {
		ssize_t n = readlink(e.path.c_str(), target, sizeof target - 1);
		if (n < 0) {
			entry_failed_errno(j, e, errno);
			return false;
		}
		if (n != st.st_size) {
			entry_failed(j, e, "symbolic link changed as we read it");
			return false;
		}
		target[n] = 0;
		archive_entry_copy_symlink(ent, target);
		data = n;
	}
	archive_entry_copy_pathname(ent, e.path.c_str());
	archive_entry_set_mode(ent, st.st_mode);
	archive_entry_set_uid(ent, st.st_uid);
	archive_entry_set_gid(ent, st.st_gid);
	archive_entry_set_nlink(ent, static_cast<unsigned>(st.st_nlink));
	archive_entry_set_mtime(ent, st.st_mtime, 0);
	archive_entry_set_ino64(ent, newc_ino(st));
	archive_entry_set_devmajor(ent, major(st.st_dev));
	archive_entry_set_devminor(ent, minor(st.st_dev));
	if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
		archive_entry_set_rdevmajor(ent, major(st.st_rdev));
		archive_entry_set_rdevminor(ent, minor(st.st_rdev));
	}
	archive_entry_set_size(ent, data);
	bool ok = true;
	if (archive_write_header(j.a, ent) != ARCHIVE_OK) {
		archive_failed(j, &e);
		ok = false;
	}
	if (ok && fd >= 0)
		ok = copy_file(j, e, fd, data);
	if (fd >= 0)
		close(fd);
	progress_add(newc_entry_size(e.path.size(), data) - (fd >= 0 ? data : 0));
	j.entries++;
	return ok;
}

static bool set_filter(archive_job &j)
{
	int r = ARCHIVE_OK;
	switch (j.o->compress) {
	case FILTER_NONE:
		return true;
	case FILTER_ZSTD:
		r = archive_write_add_filter_zstd(j.a);
		break;
	case FILTER_XZ:
		r = archive_write_add_filter_xz(j.a);
		break;
	case FILTER_GZIP:
		r = archive_write_add_filter_gzip(j.a);
		break;
	case FILTER_LZ4:
		r = archive_write_add_filter_lz4(j.a);
		break;
	}
	if (r != ARCHIVE_OK) {
		report("%s: %s", j.name.c_str(), archive_error_string(j.a));
		return false;
	}
	return true;
}

// What one written archive was.
struct archive_result {
	bool ok = false;
	int64_t entries = 0;
	int64_t bytes = 0;
	std::string hex;
};

// Writes list into its archive, which stands complete under its final name
// with its checksum file beside it, or not at all.
static bool write_archive(const options &o, const std::string &list, archive_result &res)
{
	archive_job j;
	j.o = &o;
	j.list = list;
	j.name = archive_name(list, o.compress);
	res = archive_result();

	struct stat st;
	if (lstat(j.name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
		report("%s: something that is not a regular file is in the way; not written",
		       j.name.c_str());
		return false;
	}
	// A checksum file of an earlier archive would speak for this one.
	std::string sum_name = checksum_name(j.name);
	if (unlink(sum_name.c_str()) != 0 && errno != ENOENT) {
		report_errno(errno, "%s", sum_name.c_str());
		return false;
	}

	entry_reader r;
	if (!open_entries(r, list, o.dereference))
		return false;
	pending_file p;
	bool ok = create_pending(p, j.name);
	if (ok) {
		j.out.fd = p.fd;
		ok = sha256_begin(j.out.sha);
	}
	if (ok) {
		j.buf = static_cast<char *>(malloc(BLOCK));
		j.a = archive_write_new();
		j.entry = archive_entry_new();
		if (!j.buf || !j.a || !j.entry) {
			report_errno(ENOMEM, "%s", j.name.c_str());
			ok = false;
		}
	}
	if (ok && (archive_write_set_format_cpio_newc(j.a) != ARCHIVE_OK ||
	           archive_write_set_bytes_per_block(j.a, BLOCK) != ARCHIVE_OK ||
	           archive_write_set_bytes_in_last_block(
	               j.a, o.compress == FILTER_NONE ? NEWC_BLOCK : 1) != ARCHIVE_OK)) {
		archive_failed(j, nullptr);
		ok = false;
	}
	if (ok)
		ok = set_filter(j);
	if (ok && archive_write_open(j.a, &j.out, nullptr, sink_write, nullptr) != ARCHIVE_OK) {
		archive_failed(j, nullptr);
		ok = false;
	}
	list_entry e;
	while (ok && next_entry(r, e)) {
		if (e.err) {
			entry_failed_errno(j, e, e.err);
			ok = false;
			break;
		}
		ok = write_entry(j, e);
	}
	if (ok && r.lines.err)
		ok = false;
	close_entries(r);
	if (ok && archive_write_close(j.a) != ARCHIVE_OK) {
		archive_failed(j, nullptr);
		ok = false;
	}
	if (j.a) {
		j.out.discard = !ok;
		archive_write_free(j.a);
	}
	if (j.entry)
		archive_entry_free(j.entry);
	free(j.buf);
	std::string hex;
	if (j.out.sha.ctx)
		hex = sha256_end(j.out.sha);
	if (ok && o.max_size >= 0 && j.out.bytes > o.max_size) {
		report("%s: %" PRId64 " bytes, %" PRId64 " more than --max-size; not written",
		       j.name.c_str(), j.out.bytes, j.out.bytes - o.max_size);
		ok = false;
	}
	if (!ok) {
		discard_pending(p);
		return false;
	}
	if (!commit_pending(p))
		return false;
	if (!replace_file(sum_name, checksum_line(hex, j.name)))
		return false;
	res.ok = true;
	res.entries = j.entries;
	res.bytes = j.out.bytes;
	res.hex = hex;
	return true;
}

static void say_archive(const std::string &name, const archive_result &res)
{
	if (res.entries == 1)
		say("%s: 1 entry, %" PRId64 " bytes\n", name.c_str(), res.bytes);
	else
		say("%s: %" PRId64 " entries, %" PRId64 " bytes\n", name.c_str(), res.entries,
		    res.bytes);
}

// --- The set -----------------------------------------------------------------

// The state of one list in a run.
struct list_state {
	bool kept = false; // its archive of an earlier run matches its checksum
	int64_t kept_bytes = 0;
	list_plan plan;
	bool written = false;
};

struct set_run {
	const options *o = nullptr;
	std::vector<std::string> lists;
	std::vector<list_state> states;
	std::vector<size_t> todo; // the lists to write, in master-list order
	std::mutex manifest_lock;
	bool manifest_failed = false;
	bool update_manifest = true;
	bool whole_set = true; // every list of the master list, not --only's one
};

// An archive of an earlier run is kept when its checksum file matches it and
// it is not older than its list (a new walk makes new lists).
static bool still_good(const options &o, const std::string &list, int64_t &bytes)
{
	std::string name = archive_name(list, o.compress);
	struct stat ast, lst;
	if (lstat(name.c_str(), &ast) != 0 || !S_ISREG(ast.st_mode) ||
	    stat(list.c_str(), &lst) != 0)
		return false;
	if (ast.st_mtim.tv_sec < lst.st_mtim.tv_sec ||
	    (ast.st_mtim.tv_sec == lst.st_mtim.tv_sec && ast.st_mtim.tv_nsec < lst.st_mtim.tv_nsec))
		return false;
	std::string recorded, found;
	if (!read_checksum(name, recorded) || !sha256_file(name, found) || found != recorded)
		return false;
	bytes = ast.st_size;
	return true;
}

static void plan_one(size_t i, void *ctx)
{
	set_run &s = *static_cast<set_run *>(ctx);
	list_state &ls = s.states[i];
	if (still_good(*s.o, s.lists[i], ls.kept_bytes)) {
		ls.kept = true;
		return;
	}
	plan_list(*s.o, s.lists[i], ls.plan);
}

static void write_one(size_t k, void *ctx)
{
	set_run &s = *static_cast<set_run *>(ctx);
	size_t i = s.todo[k];
	archive_result res;
	if (!write_archive(*s.o, s.lists[i], res))
		return;
	s.states[i].written = true;
	if (live_progress)
		live_progress->archives++;
	say_archive(archive_name(s.lists[i], s.o->compress), res);
	if (!s.update_manifest)
		return;
	std::lock_guard<std::mutex> hold(s.manifest_lock);
	if (!update_manifest(*s.o, s.lists))
		s.manifest_failed = true;
}

// Plans every list of s (the kept ones aside) and says whether all can be
// written.
static bool plan_set(set_run &s, unsigned threads)
{
	s.states.assign(s.lists.size(), list_state());
	if (!run_pool(threads, s.lists.size(), plan_one, &s))
		return false;
	bool ok = true, too_large = false;
	for (size_t i = 0; i < s.lists.size(); i++) {
		const list_state &ls = s.states[i];
		if (ls.kept)
			continue;
		if (!ls.plan.ok) {
			ok = false;
			continue;
		}
		// A compressed archive is measured once it is written.
		if (s.o->max_size >= 0 && s.o->compress == FILTER_NONE &&
		    ls.plan.bytes > s.o->max_size) {
			report("%s: its archive would be %" PRId64 " bytes, %" PRId64
			       " more than --max-size=%" PRId64,
			       s.lists[i].c_str(), ls.plan.bytes, ls.plan.bytes - s.o->max_size,
			       s.o->max_size);
			ok = false;
			too_large = true;
		}
	}
	if (too_large && s.whole_set) {
		int64_t chunk = largest_chunk(*s.o, s.lists);
		if (chunk > 0)
			report("the largest lotsplit -c that would have fitted is -c %" PRId64
			       " (MiB of file data in each list)",
			       chunk);
		else if (chunk == 0)
			report("not even lotsplit -c 1 would have fitted: some entry alone "
			       "makes an archive larger than --max-size");
		else if (chunk == -1)
			report("any lotsplit -c would have fitted this walk; these lists were "
			       "split otherwise");
	}
	return ok;
}

static void say_plan(const set_run &s)
{
	int64_t total = 0;
	size_t archives = 0;
	for (size_t i = 0; i < s.lists.size(); i++) {
		const list_state &ls = s.states[i];
		std::string name = archive_name(s.lists[i], s.o->compress);
		if (ls.kept) {
			say("%s: kept from an earlier run, %" PRId64 " bytes\n", name.c_str(),
			    ls.kept_bytes);
			continue;
		}
		const char *what =
		    s.o->compress == FILTER_NONE ? "bytes" : "bytes before compression";
		if (ls.plan.entries == 1)
			say("%s: 1 entry, %" PRId64 " %s\n", name.c_str(), ls.plan.bytes, what);
		else
			say("%s: %" PRId64 " entries, %" PRId64 " %s\n", name.c_str(),
			    ls.plan.entries, ls.plan.bytes, what);
		total += ls.plan.bytes;
		archives++;
	}
	say("%zu archives to write, %" PRId64 " bytes\n", archives, total);
}

static int finish(set_run &s, size_t failed)
{
	if (failed)
		report("%zu of %zu archives failed", failed, s.lists.size());
	return failed || s.manifest_failed || stdout_failed() ? 1 : 0;
}

// Two lines of the master list naming one list would write one archive
// twice at once.
static bool each_once(const options &o, const std::vector<std::string> &lists)
{
	std::map<std::string, size_t> first;
	bool ok = true;
	for (size_t i = 0; i < lists.size(); i++) {
		auto found = first.emplace(lists[i], i + 1);
		if (!found.second) {
			report("%s: line %zu: %s: named again (first on line %zu)",
			       o.master.c_str(), i + 1, lists[i].c_str(), found.first->second);
			ok = false;
		}
	}
	return ok;
}

// Memory that runs out is a clear failure, not a crash: the archives being
// written are unnamed files, which vanish with the process.
static void out_of_memory()
{
	static const char text[] = "lotsplit-archive: out of memory; unfinished archives dropped\n";
	(void)write_all(2, text, sizeof text - 1);
	_exit(1);
}

int run_write(const options &o)
{
	std::set_new_handler(out_of_memory);
	set_run s;
	s.o = &o;
	if (!read_master(o.master, s.lists)) {
		report("nothing archived");
		return 1;
	}
	if (!each_once(o, s.lists)) {
		report("nothing archived");
		return 1;
	}
	unsigned threads = job_count(o);
	if (!plan_set(s, threads)) {
		report("nothing archived");
		return 1;
	}
	if (o.run == MODE_PLAN) {
		say_plan(s);
		return stdout_failed() ? 1 : 0;
	}
	for (size_t i = 0; i < s.lists.size(); i++) {
		if (s.states[i].kept)
			say("%s: kept from an earlier run, %" PRId64 " bytes\n",
			    archive_name(s.lists[i], o.compress).c_str(), s.states[i].kept_bytes);
		else
			s.todo.push_back(i);
	}
	progress p;
	p.total_archives = s.todo.size();
	for (size_t i : s.todo)
		p.total_bytes += s.states[i].plan.bytes;
	pthread_t status_line;
	bool showing = start_progress(p, status_line);
	bool started = run_pool(threads, s.todo.size(), write_one, &s);
	if (showing)
		stop_progress(p, status_line);
	if (!started)
		return 1;
	size_t failed = 0;
	for (size_t i : s.todo)
		if (!s.states[i].written)
			failed++;
	std::lock_guard<std::mutex> hold(s.manifest_lock);
	if (!update_manifest(o, s.lists))
		s.manifest_failed = true;
	return finish(s, failed);
}

// The list --only names: a line number of the master list, from 1, or the
// list's name as the master list spells it.
static bool find_only(const options &o, const std::vector<std::string> &lists, size_t &index)
{
	const std::string &want = o.only;
	if (!want.empty() && want.find_first_not_of("0123456789") == std::string::npos) {
		errno = 0;
		char *end;
		unsigned long long n = strtoull(want.c_str(), &end, 10);
		if (errno == 0 && n >= 1 && n <= lists.size()) {
			index = static_cast<size_t>(n - 1);
			return true;
		}
	}
	for (size_t i = 0; i < lists.size(); i++) {
		if (lists[i] == want) {
			index = i;
			return true;
		}
	}
	report("%s names no list '%s' (give a line number from 1 to %zu, or a list's name)",
	       o.master.c_str(), want.c_str(), lists.size());
	return false;
}

int run_only(const options &o)
{
	std::set_new_handler(out_of_memory);
	set_run s;
	s.o = &o;
	s.update_manifest = false;
	s.whole_set = false;
	std::vector<std::string> all;
	if (!read_master(o.master, all, false) || !each_once(o, all)) {
		report("nothing archived");
		return 1;
	}
	size_t index = 0;
	if (!find_only(o, all, index))
		return 1;
	s.lists.push_back(all[index]);
	if (!plan_set(s, 1)) {
		report("nothing archived");
		return 1;
	}
	std::string name = archive_name(s.lists[0], o.compress);
	if (s.states[0].kept) {
		say("%s: kept from an earlier run, %" PRId64 " bytes\n", name.c_str(),
		    s.states[0].kept_bytes);
		return stdout_failed() ? 1 : 0;
	}
	archive_result res;
	progress p;
	p.total_archives = 1;
	p.total_bytes = s.states[0].plan.bytes;
	pthread_t status_line;
	bool showing = start_progress(p, status_line);
	bool ok = write_archive(o, s.lists[0], res);
	if (showing)
		stop_progress(p, status_line);
	if (!ok)
		return 1;
	say_archive(name, res);
	return stdout_failed() ? 1 : 0;
}

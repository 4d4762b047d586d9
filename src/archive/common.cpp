// What every mode shares: the names of a set's files, reporting, the master
// list and the lists, checksums, files that appear whole, and the manifest.
#include "companion.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

const char *filter_suffix(filter f)
{
	switch (f) {
	case FILTER_ZSTD:
		return ".zst";
	case FILTER_XZ:
		return ".xz";
	case FILTER_GZIP:
		return ".gz";
	case FILTER_LZ4:
		return ".lz4";
	case FILTER_NONE:
		break;
	}
	return "";
}

// The list "boot" with FILTER_ZSTD gives boot.cpio.zst, whose checksum file is then
// boot.cpio.zst.sha256; with FILTER_NONE it is boot.cpio.
std::string archive_name(const std::string &list, filter f)
{
	return list + ".cpio" + filter_suffix(f);
}

std::string checksum_name(const std::string &archive)
{
	return archive + ".sha256";
}

std::string manifest_name(const std::string &master)
{
	return master + ".sha256";
}

namespace
{
// The workers of run_pool, and what they share.
struct pool {
	// Guards go and abandon. The count, work and ctx are set before the first thread starts and
	// never change after, so they are read without it.
	std::mutex lock;
	std::condition_variable start;
	bool go = false;
	bool abandon = false;
	std::atomic<size_t> next{0};
	size_t count = 0;
	void (*work)(size_t, void *) = nullptr;
	void *ctx = nullptr;
};
} // namespace

// Run by the started threads and by the calling thread alike. Nothing is worked on until
// run_pool() knows whether all threads could be started.
static void pool_loop(pool &p)
{
	{
		std::unique_lock<std::mutex> hold(p.lock);
		p.start.wait(hold, [&] { return p.go || p.abandon; });
		if (p.abandon)
			return;
	}
	for (;;) {
		// Hands each index out once. With a count of 3 and two workers, 0, 1 and 2 are worked on,
		// and each worker leaves on drawing 3 or 4.
		size_t i = p.next++;
		if (i >= p.count)
			return;
		p.work(i, p.ctx);
	}
}

static void *pool_thread(void *arg)
{
	pool_loop(*static_cast<pool *>(arg));
	return nullptr;
}

// Calls work(i, ctx) once for each i below count, in no fixed order and from several threads, so
// work must guard what it shares. False means that a thread could not be started and no work was
// done; a failure inside work has to be kept in ctx.
bool run_pool(unsigned threads, size_t count, void (*work)(size_t, void *), void *ctx)
{
	unsigned jobs = threads;
	pool p;
	p.count = count;
	p.work = work;
	p.ctx = ctx;
	// No more threads than items: -j 8 for 3 lists uses 3. For no items it is 1, the calling
	// thread, which finds nothing to do.
	if (threads > count)
		threads = count > 0 ? static_cast<unsigned>(count) : 1;
	std::vector<pthread_t> started;
	int err = 0;
	pthread_attr_t attr;
	err = pthread_attr_init(&attr);
	// The workers' own frames are small and their buffers on the heap; a
	// MiB leaves room for the thread-local storage glibc puts there too.
	if (!err)
		err = pthread_attr_setstacksize(&attr, 1 << 20);
	// Counts from 1 because the calling thread is a worker too: 4 threads means 3 started here.
	for (unsigned t = 1; t < threads && !err; t++) {
		pthread_t id;
		err = pthread_create(&id, &attr, pool_thread, &p);
		if (!err)
			started.push_back(id);
	}
	pthread_attr_destroy(&attr);
	{
		std::lock_guard<std::mutex> hold(p.lock);
		if (err)
			p.abandon = true;
		else
			p.go = true;
	}
	p.start.notify_all();
	if (err)
		report("cannot start %u threads (-j %u): %s; nothing done", threads - 1, jobs,
		       strerror(err));
	else
		pool_loop(p);
	// Needed after a failed start as well: the pool lives in this frame, so no thread may outlast
	// the call.
	for (pthread_t id : started)
		pthread_join(id, nullptr);
	return !err;
}

unsigned job_count(const options &o)
{
	if (o.jobs)
		return o.jobs;
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	return n > 0 ? static_cast<unsigned>(n) : 1;
}

bool open_lines(line_reader &r, const std::string &path)
{
	r.name = path;
	r.err = 0;
	r.file = fopen(path.c_str(), "re");
	if (!r.file) {
		r.err = errno;
		report_errno(r.err, "%s", path.c_str());
		return false;
	}
	return true;
}

// False both at the end of the file and on a read error; only r.err tells them apart, so callers
// must look at it after the loop. A last line without a newline is returned like the others.
bool next_line(line_reader &r, std::string &line)
{
	// Cleared so that an error left from an earlier call is not reported as this one's.
	errno = 0;
	ssize_t n = getline(&r.buf, &r.room, r.file);
	if (n < 0) {
		if (ferror(r.file)) {
			r.err = errno ? errno : EIO;
			report_errno(r.err, "%s", r.name.c_str());
		}
		return false;
	}
	if (n > 0 && r.buf[n - 1] == '\n')
		n--;
	line.assign(r.buf, n);
	return true;
}

void close_lines(line_reader &r)
{
	if (r.file)
		fclose(r.file);
	r.file = nullptr;
	free(r.buf);
	r.buf = nullptr;
	r.room = 0;
}

// Goes on after a bad line so that one run names them all. On false, lists may still be partly
// filled and must not be used. Without look, the lists need not exist: their names are taken as
// they stand.
bool read_master(const std::string &master, std::vector<std::string> &lists, bool look)
{
	struct stat st;
	if (stat(master.c_str(), &st) != 0) {
		report_errno(errno, "%s", master.c_str());
		return false;
	}
	if (!S_ISREG(st.st_mode)) {
		report("%s: not a master list (not a regular file)", master.c_str());
		return false;
	}
	line_reader r;
	if (!open_lines(r, master))
		return false;
	bool ok = true;
	std::string line;
	size_t number = 0;
	while (next_line(r, line)) {
		number++;
		if (line.empty()) {
			report("%s: line %zu: no list named", master.c_str(), number);
			ok = false;
			continue;
		}
		if (!look) {
			lists.push_back(line);
			continue;
		}
		if (stat(line.c_str(), &st) != 0) {
			report_errno(errno, "%s: line %zu: %s", master.c_str(), number,
			             line.c_str());
			ok = false;
		} else if (!S_ISREG(st.st_mode)) {
			report("%s: line %zu: %s: not a regular file", master.c_str(), number,
			       line.c_str());
			ok = false;
		}
		lists.push_back(line);
	}
	if (r.err)
		ok = false;
	close_lines(r);
	if (ok && lists.empty()) {
		report("%s: names no list", master.c_str());
		ok = false;
	}
	return ok;
}

// A state begun here must be given to sha256_end(), which frees it. After a failure there is
// nothing to free.
bool sha256_begin(sha256_state &s)
{
	s.ctx = EVP_MD_CTX_new();
	if (!s.ctx || EVP_DigestInit_ex(s.ctx, EVP_sha256(), nullptr) != 1) {
		report("SHA-256: cannot start a digest");
		EVP_MD_CTX_free(s.ctx);
		s.ctx = nullptr;
		return false;
	}
	return true;
}

void sha256_add(sha256_state &s, const void *data, size_t len)
{
	// Cannot fail for a digest that started.
	EVP_DigestUpdate(s.ctx, data, len);
}

std::string sha256_end(sha256_state &s)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	EVP_DigestFinal_ex(s.ctx, md, &len);
	EVP_MD_CTX_free(s.ctx);
	s.ctx = nullptr;
	static const char digits[] = "0123456789abcdef";
	std::string hex;
	for (unsigned int i = 0; i < len; i++) {
		// High half first: the byte 0xa7 becomes "a7", and the 32 bytes of a digest 64 digits.
		hex += digits[md[i] >> 4];
		hex += digits[md[i] & 15];
	}
	return hex;
}

bool sha256_file(const std::string &path, std::string &hex)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		report_errno(errno, "%s", path.c_str());
		return false;
	}
	sha256_state s;
	if (!sha256_begin(s)) {
		close(fd);
		return false;
	}
	// One buffer of 128 KiB per thread, so workers can hash files at the same time.
	static thread_local char buf[1 << 17];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			report_errno(errno, "%s", path.c_str());
			// Called only to free the digest; the result is dropped.
			sha256_end(s);
			close(fd);
			return false;
		}
		if (n == 0)
			break;
		sha256_add(s, buf, n);
	}
	close(fd);
	hex = sha256_end(s);
	return true;
}

// sha256sum marks a name holding a backslash or a newline with a leading
// backslash and escapes both; every other name stands as it is.
std::string checksum_line(const std::string &hex, const std::string &name)
{
	if (name.find_first_of("\\\n") == std::string::npos)
		return hex + "  " + name + "\n";
	std::string escaped;
	for (char c : name) {
		if (c == '\\')
			escaped += "\\\\";
		else if (c == '\n')
			escaped += "\\n";
		else
			escaped += c;
	}
	// The name a\b gives a line that starts with a backslash and ends in a\\b.
	return "\\" + hex + "  " + escaped + "\n";
}

// Says nothing on failure; the caller decides whether a missing or unfit checksum file is worth a
// report. hex is set only on success.
bool read_checksum(const std::string &archive, std::string &hex)
{
	int fd = open(checksum_name(archive).c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char buf[8192];
	ssize_t n;
	do
		n = read(fd, buf, sizeof buf);
	while (n < 0 && errno == EINTR);
	close(fd);
	if (n < 64)
		return false;
	std::string text(buf, n);
	// In an escaped line the digits start after the leading backslash.
	size_t at = text[0] == '\\' ? 1 : 0;
	std::string found = text.substr(at, 64);
	if (found.find_first_not_of("0123456789abcdef") != std::string::npos)
		return false;
	// Building the line anew and comparing the whole text checks the name, the spacing and the
	// final newline at once, and refuses anything that follows.
	if (text != checksum_line(found, archive))
		return false;
	hex = found;
	return true;
}

static std::string random_suffix()
{
	unsigned char bytes[8];
	size_t got = 0;
	while (got < sizeof bytes) {
		ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			break;
		got += n;
	}
	static const char digits[] = "0123456789abcdef";
	std::string s = ".tmp-";
	for (size_t i = 0; i < got; i++) {
		s += digits[bytes[i] >> 4];
		s += digits[bytes[i] & 15];
	}
	// Without randomness the process id still keeps two live runs apart.
	if (got < sizeof bytes)
		s += std::to_string(getpid());
	return s;
}

// "a/b/c" gives "a/b", "c" gives "." and "/c" gives "/".
static std::string folder_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	if (slash == 0)
		return "/";
	return path.substr(0, slash);
}

// The file is made in the folder of its final name, as neither a link nor a rename can cross file
// systems. An empty temp_path with an open fd means that it has no name yet. End with
// commit_pending() or discard_pending().
bool create_pending(pending_file &p, const std::string &final_path)
{
	p.final_path = final_path;
	p.temp_path.clear();
	p.fd = open(folder_of(final_path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
	if (p.fd >= 0)
		return true;
	int err = errno;
	// These say the file system cannot hold an unnamed file; anything else
	// is a real failure of the folder.
	if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) {
		report_errno(err, "%s", final_path.c_str());
		return false;
	}
	for (int tries = 0; tries < 10; tries++) {
		p.temp_path = final_path + random_suffix();
		p.fd = open(p.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		if (p.fd >= 0)
			return true;
		if (errno != EEXIST)
			break;
	}
	report_errno(errno, "%s", p.temp_path.c_str());
	p.temp_path.clear();
	return false;
}

// The order matters: the data is synced before the rename, so the final name never stands for
// contents not yet on disk. On failure the pending file is already discarded here, and an earlier
// file of that name is left as it was.
bool commit_pending(pending_file &p)
{
	bool ok = true;
	const char *name = p.final_path.c_str();
	if (fsync(p.fd) != 0) {
		report_errno(errno, "%s", name);
		ok = false;
	}
	// linkat() will not replace an existing file, so an unnamed file first gets a temporary name,
	// which rename() can then move over the old one.
	if (ok && p.temp_path.empty()) {
		std::string self = "/proc/self/fd/" + std::to_string(p.fd);
		for (int tries = 0; tries < 10; tries++) {
			p.temp_path = p.final_path + random_suffix();
			if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, p.temp_path.c_str(),
			           AT_SYMLINK_FOLLOW) == 0)
				break;
			int err = errno;
			// The name was not made by this run, so discard_pending() must not unlink it.
			p.temp_path.clear();
			if (err != EEXIST) {
				report_errno(err, "%s", name);
				ok = false;
				break;
			}
		}
		if (ok && p.temp_path.empty()) {
			report_errno(EEXIST, "%s", name);
			ok = false;
		}
	}
	if (close(p.fd) != 0 && ok) {
		report_errno(errno, "%s", name);
		ok = false;
	}
	p.fd = -1;
	struct stat st;
	// lstat() sees a symbolic link itself, which rename() would otherwise replace without a word.
	if (ok && lstat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
		report("%s: something that is not a regular file is in the way", name);
		ok = false;
	}
	if (ok && rename(p.temp_path.c_str(), name) != 0) {
		report_errno(errno, "%s", name);
		ok = false;
	}
	if (!ok) {
		discard_pending(p);
		return false;
	}
	p.temp_path.clear();
	// The rename itself must survive a crash as well as the data.
	int dir = open(folder_of(p.final_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir >= 0) {
		fsync(dir);
		close(dir);
	}
	return true;
}

// Can be called again without effect, since it resets both fields. An unnamed file is gone once it
// is closed.
void discard_pending(pending_file &p)
{
	if (p.fd >= 0)
		close(p.fd);
	p.fd = -1;
	if (!p.temp_path.empty())
		unlink(p.temp_path.c_str());
	p.temp_path.clear();
}

bool replace_file(const std::string &path, const std::string &text)
{
	pending_file p;
	if (!create_pending(p, path))
		return false;
	if (!write_all(p.fd, text.data(), text.size())) {
		report_errno(errno, "%s", path.c_str());
		discard_pending(p);
		return false;
	}
	return commit_pending(p);
}

// Equal times are not older, so an archive stamped at the same nanosecond as its list still counts
// as current.
static bool older(const struct stat &a, const struct stat &b)
{
	return a.st_mtim.tv_sec < b.st_mtim.tv_sec ||
	       (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec < b.st_mtim.tv_nsec);
}

// quiet: the lists without a complete archive are not named; with
// `complete`, which they are is kept for the caller to name.
static bool make_manifest(const options &o, const std::vector<std::string> &lists, bool quiet,
                          std::vector<bool> *complete)
{
	std::string text;
	bool all = true;
	if (complete)
		complete->assign(lists.size(), true);
	for (size_t i = 0; i < lists.size(); i++) {
		std::string archive = archive_name(lists[i], o.compress);
		std::string hex;
		struct stat st, list_st;
		// An archive older than its list is of an earlier walk, as the
		// writer judges it too.
		if (lstat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
		    stat(lists[i].c_str(), &list_st) != 0 || older(st, list_st) ||
		    !read_checksum(archive, hex)) {
			if (complete)
				(*complete)[i] = false;
			if (!quiet)
				report("%s: no complete archive yet", lists[i].c_str());
			all = false;
			continue;
		}
		text += checksum_line(hex, archive);
	}
	// Written even when some lists have no complete archive; the manifest then holds only those
	// that do.
	if (!replace_file(manifest_name(o.master), text))
		return false;
	// A quiet call without complete asks only whether the manifest was written. Otherwise one list
	// without an archive makes the result false.
	return all || (quiet && !complete);
}

bool gather_manifest(const options &o, const std::vector<std::string> &lists,
                     std::vector<bool> *complete)
{
	return make_manifest(o, lists, complete != nullptr, complete);
}

// True when the manifest was written.
bool update_manifest(const options &o, const std::vector<std::string> &lists)
{
	return make_manifest(o, lists, true, nullptr);
}

// An incomplete set still gets its manifest, but the status is 1.
int run_gather(const options &o)
{
	std::vector<std::string> lists;
	if (!read_master(o.master, lists))
		return 1;
	bool ok = gather_manifest(o, lists);
	return ok && !stdout_failed() ? 0 : 1;
}

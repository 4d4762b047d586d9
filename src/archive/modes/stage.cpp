// --stage: every medium of a set laid out in a folder of its own, and the
// README that tells what a medium is and how it checks and restores alone.
#include "stage.h"

#include "paths.h"

#include "beneath.h"
#include "checksum.h"
#include "fd.h"
#include "manifest.h"
#include "media.h"
#include "medium_files.h"
#include "pending.h"
#include "pieces.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"
#include "set_record.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

// --- Staging --------------------------------------------------------------------

namespace
{

// One file to lay out below a medium's folder: a file of the set, or text.
struct stage_file {
	std::string from;      // the set's file; "" for text
	std::string text;      // what a file of the medium's own holds (README, ...)
	std::string rel;       // below the medium's folder
	std::string hex;       // the SHA-256 it must have; "" when not checked
	bool optional = false; // left out when absent (an index, a record)
};

struct stage_count {
	unsigned linked = 0, copied = 0, written = 0, there = 0;
};

// A name of our own beside the final one, for a copy on its way.
std::string temp_name(const std::string &name)
{
	static std::mt19937_64 random{std::random_device{}()};
	char hex[17];
	snprintf(hex, sizeof hex, "%016" PRIx64, static_cast<uint64_t>(random()));
	std::string base = name.size() > 200 ? name.substr(0, 200) : name;
	return "." + base + ".stage-" + hex;
}

// Whether two open files hold the same bytes.
bool same_bytes(int a, int b, int64_t size)
{
	std::vector<char> x(1 << 17), y(1 << 17);
	for (int64_t at = 0; at < size;) {
		size_t want = static_cast<size_t>(std::min<int64_t>(size - at, 1 << 17));
		ssize_t n = pread_full(a, x.data(), want, at),
		        m = pread_full(b, y.data(), want, at);
		if (n != static_cast<ssize_t>(want) || m != n || memcmp(x.data(), y.data(), want))
			return false;
		at += n;
	}
	return true;
}

// What stands under the name: nothing (true, `there` false), the same file
// or the same bytes (true, `there` true), or something else, reported.
bool check_there(int parent, const std::string &name, const std::string &shown_path,
                 const struct stat *src_st, int src, const std::string &text, bool &there)
{
	there = false;
	struct stat st;
	if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
		if (errno == ENOENT)
			return true;
		report_errno(errno, "%s", shown_path.c_str());
		return false;
	}
	if (S_ISLNK(st.st_mode)) {
		report("%s: a symbolic link stands there; nothing is staged through it",
		       shown_path.c_str());
		return false;
	}
	if (!S_ISREG(st.st_mode)) {
		report("%s: something other than a file stands there; it is left as it is",
		       shown_path.c_str());
		return false;
	}
	if (src_st && st.st_dev == src_st->st_dev && st.st_ino == src_st->st_ino) {
		there = true;
		return true;
	}
	const int64_t size = src_st ? src_st->st_size : static_cast<int64_t>(text.size());
	bool same = false;
	if (st.st_size == size) {
		unique_fd fd(openat(parent, name.c_str(),
		                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
		if (fd && src_st) {
			same = same_bytes(fd.get(), src, size);
		} else if (fd) {
			std::string have(text.size(), '\0');
			same = pread_full(fd.get(), &have[0], have.size(), 0) ==
			           static_cast<ssize_t>(have.size()) &&
			       have == text;
		}
	}
	if (!same) {
		report("%s: a different file is there; it is left as it is, and this medium is "
		       "not staged",
		       shown_path.c_str());
		return false;
	}
	there = true;
	return true;
}

// Writes a copy (of src, or of text) under a temporary name in parent, and
// links it under its name once whole and flushed; the temporary name goes
// either way. A copy of a file of the set is checked against `hex`.
bool place_copy(int parent, const std::string &name, const std::string &shown_path, int src,
                const struct stat *src_st, const std::string &text, const std::string &hex)
{
	const std::string temp = temp_name(name);
	unique_fd out(openat(parent, temp.c_str(),
	                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
	if (!out) {
		report_errno(errno, "%s", shown_path.c_str());
		return false;
	}
	// The temporary name goes once the final one links the same file.
	struct temp_owner {
		int dir;
		const std::string &name;
		~temp_owner()
		{
			unlinkat(dir, name.c_str(), 0);
		}
	} owner{parent, temp};
	sha256 sha;
	if (!sha256_begin(sha))
		return false;
	if (src_st) {
		std::vector<char> buf(1 << 17);
		for (;;) {
			ssize_t n = read_some(src, buf.data(), buf.size());
			if (n < 0) {
				report_errno(errno, "%s", shown_path.c_str());
				return false;
			}
			if (n == 0)
				break;
			sha256_add(sha, buf.data(), static_cast<size_t>(n));
			if (!write_all(out.get(), buf.data(), static_cast<size_t>(n))) {
				report_errno(errno, "%s", shown_path.c_str());
				return false;
			}
		}
	} else if (!write_all(out.get(), text.data(), text.size())) {
		report_errno(errno, "%s", shown_path.c_str());
		return false;
	}
	const std::string got = sha256_end(sha);
	if (!hex.empty() && got != hex) {
		report("%s: its copy does not match its SHA-256 in the manifest; not staged",
		       shown_path.c_str());
		return false;
	}
	// A copy keeps the mode and times of the set's file.
	const mode_t mode = src_st ? src_st->st_mode & 0777 : 0644;
	struct timespec times[2] = {};
	if (src_st) {
		times[0] = src_st->st_atim;
		times[1] = src_st->st_mtim;
	}
	if (fchmod(out.get(), mode) != 0 || (src_st && futimens(out.get(), times) != 0) ||
	    fsync(out.get()) != 0 || !close_checked(out)) {
		report_errno(errno, "%s", shown_path.c_str());
		return false;
	}
	if (linkat(parent, temp.c_str(), parent, name.c_str(), 0) != 0) {
		if (errno == EEXIST)
			report("%s: a file appeared there while it was staged; it is left as it is",
			       shown_path.c_str());
		else
			report_errno(errno, "%s", shown_path.c_str());
		return false;
	}
	return true;
}

// Lays one file out below the medium's folder `medium`.
bool place(int medium, const std::string &shown_medium, const stage_file &f, stage_count &count)
{
	const std::string shown_path = shown_medium + "/" + f.rel;
	parent_walker w;
	w.root = medium;
	w.flags = O_RDONLY;
	w.create = true;
	w.mode = 0755;
	std::string name;
	int parent = walk_parent(w, f.rel, name);
	if (parent < 0) {
		if (errno == ELOOP)
			report(
			    "%s: a symbolic link stands on the way; nothing is staged through it",
			    shown_path.c_str());
		else
			report_errno(errno, "%s", shown_path.c_str());
		return false;
	}
	unique_fd src;
	struct stat st;
	if (!f.from.empty()) {
		src.reset(open(f.from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
		if (!src && errno == ENOENT && f.optional)
			return true;
		if (!src || fstat(src.get(), &st) != 0) {
			report_errno(errno, "%s", f.from.c_str());
			return false;
		}
		if (!S_ISREG(st.st_mode)) {
			report("%s: not a regular file; not staged", f.from.c_str());
			return false;
		}
	}
	const struct stat *sst = f.from.empty() ? nullptr : &st;
	bool there = false;
	if (!check_there(parent, name, shown_path, sst, src.get(), f.text, there))
		return false;
	if (there) {
		count.there++;
		return true;
	}
	if (sst && linkat(AT_FDCWD, f.from.c_str(), parent, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
		// The name linked must be the file opened, not what took its place.
		struct stat now;
		if (fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
		    now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
			unlinkat(parent, name.c_str(), 0);
			report("%s: changed while it was staged; not staged", f.from.c_str());
			return false;
		}
		count.linked++;
	} else if (sst && errno != EXDEV && errno != EPERM && errno != EMLINK &&
	           errno != EOPNOTSUPP && errno != EACCES) {
		report_errno(errno, "%s", shown_path.c_str());
		return false;
	} else {
		if (!place_copy(parent, name, shown_path, src.get(), sst, f.text, f.hex))
			return false;
		(sst ? count.copied : count.written)++;
	}
	if (fsync(parent) != 0 && errno != EINVAL) {
		report_errno(errno, "%s: its folder could not be flushed", shown_path.c_str());
		return false;
	}
	return true;
}

// A small file of the set whole; "" when it cannot be read (the staging
// then writes its own text, and says what fails).
std::string whole_file(const std::string &path)
{
	unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
	std::string text;
	char buf[1 << 16];
	ssize_t n;
	while (fd && (n = read_some(fd.get(), buf, sizeof buf)) > 0)
		text.append(buf, static_cast<size_t>(n));
	return text;
}

struct stage_medium {
	std::string file, hex, archive;
	unsigned piece = 0, pieces = 0, first = 0;
};

// Opens (making it when missing) a folder below dir, never through a link.
unique_fd open_folder(int dir, const std::string &name, const std::string &shown_path)
{
	if (mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
		report_errno(errno, "%s", shown_path.c_str());
		return unique_fd();
	}
	unique_fd fd(open_beneath(dir, name, O_RDONLY | O_DIRECTORY));
	if (!fd && errno == ELOOP)
		report("%s: a symbolic link stands there; nothing is staged through it",
		       shown_path.c_str());
	else if (!fd)
		report_errno(errno, "%s", shown_path.c_str());
	return fd;
}

} // namespace

int run_stage(const options &o, const set_view &v)
{
	if (!v.complete) {
		report("nothing staged");
		return 1;
	}
	const std::string &master = v.master;
	const std::vector<set_archive> &set = v.archives;
	// The lists where the set was opened, from the current folder.
	std::vector<std::string> lists;
	std::unordered_map<std::string, std::string> list_path;
	for (const set_archive &a : set)
		list_path[a.list] = a.list_file;
	auto path_of = [&](const std::string &l) {
		auto p = list_path.find(l);
		return p == list_path.end() ? from_folder(dir_name(master), l) : p->second;
	};
	for (const std::string &l : v.lists)
		lists.push_back(path_of(l));
	std::vector<stage_medium> media;
	for (const medium &n : media_of(set)) {
		const set_archive &a = set[n.archive];
		stage_medium m;
		m.file = a.files[n.file].name;
		m.hex = a.files[n.file].hex;
		m.archive = a.archive;
		m.piece = a.pieces ? static_cast<unsigned>(n.file + 1) : 0;
		m.pieces = a.pieces;
		m.first = static_cast<unsigned>(media.size() + 1 - n.file);
		media.push_back(m);
	}
	// Every name must have a place below a medium's folder before any is
	// made: the lists' (an archive lies beside its list), then the
	// archives' as the manifest gives them.
	bool ok = true;
	for (const std::string &l : lists) {
		std::string rel;
		if (!place_of(master, l, rel)) {
			report("%s: not below the master list's folder %s, so it has no place on a "
			       "medium",
			       l.c_str(), dir_name(master).c_str());
			ok = false;
		}
	}
	std::vector<std::string> places(media.size());
	for (size_t k = 0; k < media.size() && ok; k++)
		if (!place_of(master, media[k].file, places[k])) {
			report("%s: not below the master list's folder %s, so it has no place on a "
			       "medium",
			       media[k].file.c_str(), dir_name(master).c_str());
			ok = false;
		}
	unsigned from = 1, to = static_cast<unsigned>(media.size());
	if (!o.only.empty()) {
		char *end;
		errno = 0;
		unsigned long n = strtoul(o.only.c_str(), &end, 10);
		if (o.only[0] < '0' || o.only[0] > '9' || *end || errno || n == 0) {
			report("--only=%s: with --stage, --only takes a medium's number, from 1",
			       o.only.c_str());
			ok = false;
		} else if (n > media.size()) {
			report("--only=%s: the set has %zu %s", o.only.c_str(), media.size(),
			       counted(media.size(), "medium", "media"));
			ok = false;
		}
		from = to = static_cast<unsigned>(n);
	}
	if (!ok || media.empty()) {
		if (media.empty())
			report("%s: the set has no archive", master.c_str());
		report("nothing staged");
		return 1;
	}
	int err = make_parents(o.stage_dir);
	if (err || (mkdir(o.stage_dir.c_str(), 0755) != 0 && errno != EEXIST)) {
		report_errno(err ? err : errno, "%s", o.stage_dir.c_str());
		report("nothing staged");
		return 1;
	}
	unique_fd dir(open(o.stage_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!dir) {
		report_errno(errno, "%s", o.stage_dir.c_str());
		report("nothing staged");
		return 1;
	}
	// The master list and the record name the lists from the master list's
	// folder; where the set's own do so already, they are linked.
	set_record record = v.record;
	const bool has_record = v.spec.has_record;
	for (record_list &l : record.lists)
		l.name = list_on_medium(master, path_of(l.name));
	const std::string master_text = master_on_medium(master, lists);
	const std::string record_text_now = has_record ? record_text(record) : "";
	const bool master_same = whole_file(master) == master_text;
	const bool record_same = has_record && whole_file(record_name(master)) == record_text_now;
	unsigned staged = 0;
	for (unsigned n = from; n <= to; n++) {
		const stage_medium &m = media[n - 1];
		const std::string folder = medium_folder(n);
		const std::string shown_medium = o.stage_dir + "/" + folder;
		unique_fd fd = open_folder(dir.get(), folder, shown_medium);
		if (!fd) {
			ok = false;
			continue;
		}
		std::string arel;
		place_of(master, m.archive, arel);
		const std::string index = index_name(m.archive);
		struct stat st;
		const bool has_index = stat(index.c_str(), &st) == 0;
		readme_facts f = set_facts(master, v.spec.format, v.spec.compress, media.size(),
		                           lists.size(), has_record);
		f.number = n;
		f.file = places[n - 1];
		f.archive = arel;
		f.index = has_index ? index_name(arel) : "";
		f.piece = m.piece;
		f.pieces = m.pieces;
		f.first_medium = m.first;
		// The checksum file names its archive by its file name; one of a set
		// written before names it otherwise, and the medium has its own.
		const std::string sum_text =
		    m.hex.empty() ? "" : archive_checksum_line(m.hex, m.file);
		const bool sum_same =
		    m.hex.empty() || whole_file(checksum_name(m.file)) == sum_text;
		std::vector<stage_file> files = {
		    {m.file, "", f.file, m.hex, false},
		    sum_same ? stage_file{checksum_name(m.file), "", f.file + ".sha256", "", false}
		             : stage_file{"", sum_text, f.file + ".sha256", "", false},
		    {index, "", index_name(arel), "", true},
		    master_same ? stage_file{master, "", f.master, "", false}
		                : stage_file{"", master_text, f.master, "", false},
		    {manifest_name(master), "", f.manifest, "", false},
		    record_same || !has_record
		        ? stage_file{record_name(master), "", base_name(record_name(master)), "",
		                     true}
		        : stage_file{"", record_text_now, base_name(record_name(master)), "",
		                     false},
		    // Last: a medium with its README is whole.
		    {"", medium_readme(f), "README", "", false},
		};
		stage_count count, readme;
		bool whole = true;
		for (const stage_file &sf : files)
			if (!place(fd.get(), shown_medium, sf,
			           sf.rel == "README" ? readme : count)) {
				whole = false;
				break;
			}
		if (!whole) {
			ok = false;
			continue;
		}
		if (fsync(fd.get()) != 0 && errno != EINVAL) {
			report_errno(errno, "%s: could not be flushed", shown_medium.c_str());
			ok = false;
			continue;
		}
		std::string how;
		auto part = [&how](unsigned k, const char *what) {
			if (k)
				how += (how.empty() ? "" : ", ") + std::to_string(k) + " " + what;
		};
		part(count.linked, "linked");
		part(count.copied, "copied");
		part(count.written, "written");
		part(count.there, "already there");
		say("%s: medium %u of %zu, %s (%s)\n", shown_medium.c_str(), n, media.size(),
		    f.file.c_str(), how.c_str());
		staged++;
	}
	if (!ok && staged == 0)
		report("nothing staged");
	if (fsync(dir.get()) != 0 && errno != EINVAL) {
		report_errno(errno, "%s: could not be flushed", o.stage_dir.c_str());
		ok = false;
	}
	return ok && !stdout_failed() ? 0 : 1;
}

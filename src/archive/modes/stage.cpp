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
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <dirent.h>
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

// Whether entry is a copy on its way to `name` (temp_name's form), left by
// a run that was killed.
bool stale_copy_of(const std::string &name, const char *entry)
{
	const std::string base = name.size() > 200 ? name.substr(0, 200) : name;
	const std::string start = "." + base + ".stage-";
	const size_t len = strlen(entry);
	if (len != start.size() + 16 || start.compare(0, start.size(), entry, start.size()) != 0)
		return false;
	for (size_t i = start.size(); i < len; i++)
		if (!isxdigit(static_cast<unsigned char>(entry[i])) || isupper(entry[i]))
			return false;
	return true;
}

// Removes the copies on their way to `name` in parent that a killed run
// left, regular files only; false, reported, when one cannot be.
bool remove_stale_copies(int parent, const std::string &name, const std::string &shown_path)
{
	int fd = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
	if (!dir) {
		report_errno(errno, "%s: its folder cannot be read", shown_path.c_str());
		if (fd >= 0)
			close(fd);
		return false;
	}
	bool ok = true;
	errno = 0;
	while (struct dirent *e = readdir(dir)) {
		struct stat st;
		if (stale_copy_of(name, e->d_name) &&
		    fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
		    S_ISREG(st.st_mode) && unlinkat(parent, e->d_name, 0) != 0 && errno != ENOENT) {
			report_errno(errno, "%s: its copy of a killed run (%s) cannot be removed",
			             shown_path.c_str(), e->d_name);
			ok = false;
		}
		errno = 0;
	}
	if (errno != 0) {
		report_errno(errno, "%s: its folder cannot be read", shown_path.c_str());
		ok = false;
	}
	closedir(dir);
	return ok;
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
	if (!remove_stale_copies(parent, name, shown_path))
		return false;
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
	size_t list = 0; // its archive's place in the master list
	std::string file, hex, archive;
	unsigned piece = 0, pieces = 0, first = 0;
	std::string parity_index; // of a parity medium: its indexes' parity; "" else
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

// What the staging lays out: the lists from the current folder, every
// medium in order with its file's place below a medium's folder, and the
// media to stage (all, or the one of --only).
struct stage_plan {
	std::vector<std::string> lists;
	std::unordered_map<std::string, std::string> list_path; // by the set's name of it
	std::vector<stage_medium> media; // the data media, then the parity media
	size_t data = 0;
	std::vector<std::string> places;
	unsigned from = 1, to = 0;
};

// A list where the set was opened, from the current folder.
std::string path_of(const stage_plan &p, const std::string &master, const std::string &l)
{
	auto found = p.list_path.find(l);
	return found == p.list_path.end() ? from_folder(dir_name(master), l) : found->second;
}

void gather_media(const set_view &v, stage_plan &p)
{
	const std::vector<set_archive> &set = v.archives;
	for (const set_archive &a : set)
		p.list_path[a.list] = a.list_file;
	for (const std::string &l : v.lists)
		p.lists.push_back(path_of(p, v.master, l));
	for (const medium &n : media_of(set)) {
		const set_archive &a = set[n.archive];
		stage_medium m;
		m.list = n.archive;
		m.file = a.files[n.file].name;
		m.hex = a.files[n.file].hex;
		m.archive = a.archive;
		m.piece = a.pieces ? static_cast<unsigned>(n.file + 1) : 0;
		m.pieces = a.pieces;
		m.first = static_cast<unsigned>(p.media.size() + 1 - n.file);
		p.media.push_back(m);
	}
	p.data = p.media.size();
	// The parity media after them, numbered on, each a medium of its own.
	const record_parity &rp = v.record.parity;
	for (size_t i = 0; i < rp.parity.size() && i < v.parity.size(); i++) {
		stage_medium m;
		m.file = m.archive = v.parity[i].name;
		m.hex = rp.parity[i].sha256;
		m.parity_index = v.parity[i].index;
		m.first = static_cast<unsigned>(p.media.size() + 1);
		p.media.push_back(m);
	}
}

// Every name must have a place below a medium's folder before any is made:
// the lists' (an archive lies beside its list), then the archives' as the
// manifest gives them.
bool check_places(const std::string &master, stage_plan &p)
{
	bool ok = true;
	for (const std::string &l : p.lists) {
		std::string rel;
		if (!place_of(master, l, rel)) {
			report("%s: not below the master list's folder %s, so it has no place on a "
			       "medium",
			       l.c_str(), dir_name(master).c_str());
			ok = false;
		}
	}
	p.places.assign(p.media.size(), "");
	for (size_t k = 0; k < p.media.size() && ok; k++)
		if (!place_of(master, p.media[k].file, p.places[k])) {
			report("%s: not below the master list's folder %s, so it has no place on a "
			       "medium",
			       p.media[k].file.c_str(), dir_name(master).c_str());
			ok = false;
		}
	return ok;
}

// The media to stage: all, or the one --only numbers.
bool media_to_stage(const options &o, stage_plan &p)
{
	p.from = 1;
	p.to = static_cast<unsigned>(p.media.size());
	if (o.only.empty())
		return true;
	bool ok = true;
	char *end;
	errno = 0;
	unsigned long n = strtoul(o.only.c_str(), &end, 10);
	if (o.only[0] < '0' || o.only[0] > '9' || *end || errno || n == 0) {
		report("--only=%s: with --stage, --only takes a medium's number, from 1",
		       o.only.c_str());
		ok = false;
	} else if (n > p.media.size()) {
		report("--only=%s: the set has %zu %s", o.only.c_str(), p.media.size(),
		       counted(p.media.size(), "medium", "media"));
		ok = false;
	}
	p.from = p.to = static_cast<unsigned>(n);
	return ok;
}

// The plan, or false when nothing can be staged (said).
bool plan_stage(const options &o, const set_view &v, stage_plan &p)
{
	gather_media(v, p);
	bool ok = check_places(v.master, p);
	if (!media_to_stage(o, p))
		ok = false;
	if (!ok || p.media.empty()) {
		if (p.media.empty())
			report("%s: the set has no archive", v.master.c_str());
		report("nothing staged");
		return false;
	}
	return true;
}

// The folder the media go in, made when missing; closed when it cannot be
// had (said).
unique_fd open_stage_dir(const options &o)
{
	int err = make_parents(o.stage_dir);
	if (err || (mkdir(o.stage_dir.c_str(), 0755) != 0 && errno != EEXIST)) {
		report_errno(err ? err : errno, "%s", o.stage_dir.c_str());
		report("nothing staged");
		return unique_fd();
	}
	unique_fd dir(open(o.stage_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!dir) {
		report_errno(errno, "%s", o.stage_dir.c_str());
		report("nothing staged");
	}
	return dir;
}

// The master list and the record as a medium holds them, naming the lists
// from the master list's folder; where the set's own do so already, they
// are linked.
struct stage_texts {
	bool has_record = false;
	std::string master, record;
	bool master_same = false, record_same = false;
};

stage_texts texts_of(const set_view &v, const stage_plan &p)
{
	const std::string &master = v.master;
	set_record record = v.record;
	stage_texts t;
	t.has_record = v.form.has_record;
	for (record_list &l : record.lists)
		l.name = list_on_medium(master, path_of(p, master, l.name));
	t.master = master_on_medium(master, p.lists);
	t.record = t.has_record ? record_text(record) : "";
	t.master_same = whole_file(master) == t.master;
	t.record_same = t.has_record && whole_file(record_name(master)) == t.record;
	return t;
}

// What medium n holds, in the order they are laid out, the README last;
// `f` what its README says.
std::vector<stage_file> medium_contents(const set_view &v, const stage_plan &p,
                                        const stage_texts &t, unsigned n, readme_facts &f)
{
	const std::string &master = v.master;
	const stage_medium &m = p.media[n - 1];
	std::string arel;
	place_of(master, m.archive, arel);
	const bool parity = !m.parity_index.empty();
	const std::string index = parity ? m.parity_index : index_name(m.archive);
	struct stat st;
	const bool has_index = parity || stat(index.c_str(), &st) == 0;
	f = set_facts(master, v.form.format, v.form.compress, p.media.size(), p.lists.size(),
	              t.has_record);
	parity_facts(f, n, p.data, v.record.parity.m);
	f.number = n;
	f.file = p.places[n - 1];
	f.archive = arel;
	std::string irel = index_name(arel);
	if (parity)
		place_of(master, index, irel);
	f.index = has_index ? irel : "";
	f.piece = m.piece;
	f.pieces = m.pieces;
	f.first_medium = m.first;
	// The checksum file names its archive by its file name; one of a set
	// written before names it otherwise, and the medium has its own.
	const std::string sum_text = m.hex.empty() ? "" : archive_checksum_line(m.hex, m.file);
	const bool sum_same = m.hex.empty() || whole_file(checksum_name(m.file)) == sum_text;
	return {
	    {m.file, "", f.file, m.hex, false},
	    sum_same ? stage_file{checksum_name(m.file), "", f.file + ".sha256", "", false}
	             : stage_file{"", sum_text, f.file + ".sha256", "", false},
	    {index, "", irel, "", !parity},
	    t.master_same ? stage_file{master, "", f.master, "", false}
	                  : stage_file{"", t.master, f.master, "", false},
	    {manifest_name(master), "", f.manifest, "", false},
	    t.record_same || !t.has_record
	        ? stage_file{record_name(master), "", base_name(record_name(master)), "", true}
	        : stage_file{"", t.record, base_name(record_name(master)), "", false},
	    // Last: a medium with its README is whole.
	    {"", medium_readme(f), "README", "", false},
	};
}

// The bytes of a file a medium holds: of the set's file, or of its text.
int64_t bytes_of(const stage_file &f)
{
	if (f.from.empty())
		return static_cast<int64_t>(f.text.size());
	struct stat st;
	return stat(f.from.c_str(), &st) == 0 ? st.st_size : 0;
}

// The archives of the set as --stage sees them: each whole, its index but
// for the lines of its pieces, so that the media can be laid out again as
// a writing with another --max-size would cut them.
std::vector<staged_archive> archives_of(const stage_plan &p)
{
	std::vector<staged_archive> out;
	for (size_t k = 0; k < p.data;) {
		const stage_medium &m = p.media[k];
		const size_t count = m.pieces ? m.pieces : 1;
		staged_archive a;
		a.list = m.list;
		a.archive = m.archive;
		int64_t first = 0;
		for (size_t j = k; j < k + count && j < p.media.size(); j++) {
			struct stat st;
			const int64_t size =
			    stat(p.media[j].file.c_str(), &st) == 0 ? st.st_size : 0;
			if (j == k)
				first = size;
			a.bytes += size;
		}
		struct stat st;
		if (stat(index_name(m.archive).c_str(), &st) == 0)
			a.index = st.st_size - (m.pieces ? index_piece_bytes(a.bytes, first) : 0);
		out.push_back(a);
		k += count;
	}
	return out;
}

// With --max-size, every medium to stage must hold no more, all it holds
// counted; else nothing is staged, and the --max-size to write the set
// with so that every medium fits is named.
bool media_fit(const options &o, const set_view &v, const stage_plan &p, const stage_texts &t)
{
	if (o.max_size < 0)
		return true;
	bool ok = true;
	for (unsigned n = p.from; n <= p.to; n++) {
		readme_facts f;
		int64_t total = 0;
		for (const stage_file &sf : medium_contents(v, p, t, n, f))
			total += bytes_of(sf);
		if (total > o.max_size) {
			report("%s/%s: medium %u would hold %" PRId64 " bytes, %" PRId64
			       " more than --max-size=%" PRId64,
			       o.stage_dir.c_str(), medium_folder(n).c_str(), n, total,
			       total - o.max_size, o.max_size);
			ok = false;
		}
	}
	if (ok)
		return true;
	const int64_t size =
	    writing_size_for(o, v.form, p.lists, archives_of(p), o.max_size, v.record.parity.m);
	if (size > 0)
		report("every medium fits once the set is written with --max-size=%" PRId64, size);
	else
		report("no --max-size for writing makes every medium fit --max-size=%" PRId64,
		       o.max_size);
	report("nothing staged");
	return false;
}

// How a medium's files came to be there: "2 linked, 1 written".
std::string how_placed(const stage_count &count)
{
	std::string how;
	auto part = [&how](unsigned k, const char *what) {
		if (k)
			how += (how.empty() ? "" : ", ") + std::to_string(k) + " " + what;
	};
	part(count.linked, "linked");
	part(count.copied, "copied");
	part(count.written, "written");
	part(count.there, "already there");
	return how;
}

// Lays medium n out in its folder below dir, and says so; false when it is
// not staged whole (said).
bool stage_one(const options &o, const set_view &v, const stage_plan &p, const stage_texts &t,
               int dir, unsigned n)
{
	const std::string folder = medium_folder(n);
	const std::string shown_medium = o.stage_dir + "/" + folder;
	unique_fd fd = open_folder(dir, folder, shown_medium);
	if (!fd)
		return false;
	readme_facts f;
	std::vector<stage_file> files = medium_contents(v, p, t, n, f);
	stage_count count, readme;
	for (const stage_file &sf : files)
		if (!place(fd.get(), shown_medium, sf, sf.rel == "README" ? readme : count))
			return false;
	if (fsync(fd.get()) != 0 && errno != EINVAL) {
		report_errno(errno, "%s: could not be flushed", shown_medium.c_str());
		return false;
	}
	say("%s: medium %u of %zu, %s (%s)\n", shown_medium.c_str(), n, p.media.size(),
	    f.file.c_str(), how_placed(count).c_str());
	return true;
}

} // namespace

int run_stage(const options &o, const set_view &v)
{
	if (!v.complete) {
		report("nothing staged");
		return 1;
	}
	stage_plan p;
	if (!plan_stage(o, v, p))
		return 1;
	const stage_texts texts = texts_of(v, p);
	if (!media_fit(o, v, p, texts))
		return 1;
	unique_fd dir = open_stage_dir(o);
	if (!dir)
		return 1;
	bool ok = true;
	unsigned staged = 0;
	for (unsigned n = p.from; n <= p.to; n++) {
		if (stage_one(o, v, p, texts, dir.get(), n))
			staged++;
		else
			ok = false;
	}
	if (!ok && staged == 0)
		report("nothing staged");
	if (fsync(dir.get()) != 0 && errno != EINVAL) {
		report_errno(errno, "%s: could not be flushed", o.stage_dir.c_str());
		ok = false;
	}
	return ok && !stdout_failed() ? 0 : 1;
}

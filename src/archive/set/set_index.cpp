// Writing and reading the index beside an archive.
#include "set_index.h"

#include "fault.h"
#include "fd.h"
#include "filters.h"
#include "lines.h"
#include "owner_names.h"
#include "report.h"
#include "zstd_frames.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zstd.h>

namespace
{

// The first line of each version: the writer writes the last, the reader
// reads both.
const char HEADER_1[] = "lotsplit-archive index 1";
const char HEADER[] = "lotsplit-archive index 2";

const char HEX[] = "0123456789abcdef";

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::string &in)
{
	std::string out;
	size_t i = 0;
	for (; i + 2 < in.size(); i += 3) {
		uint32_t v = static_cast<unsigned char>(in[i]) << 16 |
		             static_cast<unsigned char>(in[i + 1]) << 8 |
		             static_cast<unsigned char>(in[i + 2]);
		for (int k = 3; k >= 0; k--)
			out += B64[(v >> (6 * k)) & 63];
	}
	if (i < in.size()) {
		uint32_t v = static_cast<unsigned char>(in[i]) << 16;
		if (i + 1 < in.size())
			v |= static_cast<unsigned char>(in[i + 1]) << 8;
		out += B64[(v >> 18) & 63];
		out += B64[(v >> 12) & 63];
		out += i + 1 < in.size() ? B64[(v >> 6) & 63] : '=';
		out += '=';
	}
	return out.empty() ? "=" : out;
}

// The frames must follow each other from the stream's first byte, in the
// file as in the stream, each within what a frame may be, and hold every
// entry; the pieces must follow each other and hold the whole file, and so
// every entry of an archive not compressed. Where the index has no frames
// (other filters, sets written before frames) the entries are not checked
// against the compressed file.
bool check_layout(const set_index &x, int64_t entries_end, const std::string &path, fault &why)
{
	int64_t end = 0, packed_end = 0;
	for (size_t i = 0; i < x.frames.size(); i++) {
		const index_frame &f = x.frames[i];
		std::string frame = "frame " + std::to_string(i + 1);
		if (f.offset != end || f.packed_offset != packed_end) {
			why = fault_of(path, frame + " does not start where the one before ends");
			return false;
		}
		if (f.size < 0 || f.packed_size <= 0 || uint64_t(f.size) > frames_max_size ||
		    uint64_t(f.packed_size) > ZSTD_compressBound(size_t(f.size))) {
			why = fault_of(path, frame + " is larger than a frame may be");
			return false;
		}
		if (f.size > INT64_MAX - end || f.packed_size > INT64_MAX - packed_end) {
			why = fault_of(path, frame + " ends past the largest offset");
			return false;
		}
		end += f.size;
		packed_end += f.packed_size;
	}
	if (!x.frames.empty() && x.filter != "zstd") {
		why = fault_of(path,
		               "it has zstd frames for an archive of filter '" + x.filter + "'");
		return false;
	}
	if (!x.frames.empty() && entries_end > end) {
		why = fault_of(path, "its frames end at byte " + std::to_string(end) +
		                         " of the stream, before its entries do");
		return false;
	}
	int64_t pieces_end = 0;
	for (size_t i = 0; i < x.pieces.size(); i++) {
		const index_piece &p = x.pieces[i];
		if (p.number != i + 1 || p.offset != pieces_end || p.size <= 0 ||
		    p.size > INT64_MAX - pieces_end) {
			why = fault_of(path, "piece " + std::to_string(i + 1) + " is out of order");
			return false;
		}
		pieces_end += p.size;
	}
	if (!x.frames.empty() && !x.pieces.empty() && pieces_end != packed_end) {
		why = fault_of(path, "its pieces hold " + std::to_string(pieces_end) +
		                         " bytes and its frames " + std::to_string(packed_end));
		return false;
	}
	if (x.filter == "none" && !x.pieces.empty() && entries_end > pieces_end) {
		why = fault_of(path, "its pieces end at byte " + std::to_string(pieces_end) +
		                         ", before its entries do");
		return false;
	}
	return true;
}

} // namespace

std::vector<frame_info> index_frame_table(const set_index &x)
{
	std::vector<frame_info> t;
	t.reserve(x.frames.size());
	for (const index_frame &f : x.frames)
		t.push_back({uint64_t(f.offset), uint64_t(f.size), uint64_t(f.packed_offset),
		             uint64_t(f.packed_size)});
	return t;
}

std::vector<frame_info> archive_frame_table(const std::string &archive)
{
	const std::string zst = filter_of(FILTER_ZSTD).suffix;
	if (archive.size() < zst.size() ||
	    archive.compare(archive.size() - zst.size(), zst.size(), zst) != 0)
		return {};
	set_index x;
	fault why;
	if (!read_index(index_name(archive), x, why, false) || x.filter != "zstd")
		return {};
	return index_frame_table(x);
}

std::string index_name(const std::string &archive)
{
	return archive + ".idx";
}

std::string escape_name(const std::string &name)
{
	std::string out;
	for (char c : name) {
		if (c == '\\')
			out += "\\\\";
		else if (c == '\n')
			out += "\\n";
		else
			out += c;
	}
	return out;
}

// Written in pieces of some size, not a system call a line.
static void flush_some(index_writer &w)
{
	if (w.text.size() >= (1 << 16) && !w.failed) {
		if (!write_all(w.file.fd.get(), w.text.data(), w.text.size())) {
			report_errno(errno, "%s", w.file.final_path.c_str());
			w.failed = true;
		}
		sha256_add(w.digest, w.text.data(), w.text.size());
		w.text.clear();
	}
}

static void put(index_writer &w, const std::string &line)
{
	w.text += line;
	w.text += '\n';
	flush_some(w);
}

std::string index_head(const std::string &list, const std::string &list_sha256,
                       const std::string &format, const std::string &filter)
{
	return std::string(HEADER) + "\nlist " + list_sha256 + " " + escape_name(list) +
	       "\nformat " + format + "\nfilter " +
	       (filter.empty() ? std::string("none") : filter) + "\nblock " +
	       std::to_string(index_block_size) + "\n";
}

bool index_begin(index_writer &w, const std::string &path, const std::string &list,
                 const std::string &list_sha256, const std::string &format,
                 const std::string &filter)
{
	if (!create_pending(w.file, path) || !sha256_begin(w.digest))
		return false;
	w.text = index_head(list, list_sha256, format, filter);
	return !w.failed;
}

char index_kind_of(mode_t type)
{
	switch (type & S_IFMT) {
	case S_IFREG:
		return 'f';
	case S_IFDIR:
		return 'd';
	case S_IFLNK:
		return 'l';
	case S_IFCHR:
		return 'c';
	case S_IFBLK:
		return 'b';
	case S_IFIFO:
		return 'p';
	case S_IFSOCK:
		return 's';
	}
	return '?';
}

// What the index says of an entry.
index_entry index_of(format_kind fmt, const list_entry &e, const char *target,
                     const std::string *first, int64_t stored)
{
	const struct stat &st = e.st;
	index_entry x;
	x.name = e.path;
	x.stored = stored;
	x.kind = index_kind_of(st.st_mode);
	x.mode = st.st_mode & 07777;
	x.uid = st.st_uid;
	x.gid = st.st_gid;
	if (format_keeps_extras(fmt)) {
		x.uname = user_name(st.st_uid);
		x.gname = group_name(st.st_gid);
		x.atime = st.st_atim;
		x.has_atime = true;
		x.xattrs = e.extras.xattrs;
		x.acl_access = e.extras.acl_access;
		x.acl_default = e.extras.acl_default;
		if (e.extras.sparse)
			x.holes_data = e.extras.data;
	}
	// The tree's times whole, whatever the format holds: a rerun keeps the
	// archive only while the tree still says the same.
	x.mtime = st.st_mtim;
	x.ctime = st.st_ctim;
	x.size = S_ISREG(st.st_mode) ? st.st_size : 0;
	x.dev = st.st_dev;
	x.ino = st.st_ino;
	x.nlink = st.st_nlink;
	x.rdev_major = major(st.st_rdev);
	x.rdev_minor = minor(st.st_rdev);
	if (target)
		x.target = target;
	if (first)
		x.first = *first;
	return x;
}

// Numbers into a line without printf, which costs more than the rest of
// an entry's line.
template <typename T> void add_number(std::string &line, T n)
{
	char text[24];
	auto end = std::to_chars(text, text + sizeof text, n).ptr;
	line.append(text, static_cast<size_t>(end - text));
	line += ' ';
}

void add_time(std::string &line, const struct timespec &t)
{
	char text[32];
	char *end = std::to_chars(text, text + 20, static_cast<long long>(t.tv_sec)).ptr;
	*end++ = '.';
	char ns[9];
	long n = t.tv_nsec;
	for (int i = 8; i >= 0; i--, n /= 10)
		ns[i] = static_cast<char>('0' + n % 10);
	memcpy(end, ns, sizeof ns);
	line.append(text, static_cast<size_t>(end + sizeof ns - text));
	line += ' ';
}

void index_text(std::string &out, const index_entry &e)
{
	auto put = [&out](const std::string &line) {
		out += line;
		out += '\n';
	};
	std::string head = "e ";
	add_number(head, e.header);
	add_number(head, e.data);
	add_number(head, e.stored);
	head += e.kind;
	head += ' ';
	char mode[16];
	auto mend = std::to_chars(mode, mode + sizeof mode, static_cast<unsigned>(e.mode), 8).ptr;
	head.append(mode, static_cast<size_t>(mend - mode));
	head += ' ';
	add_number(head, e.uid);
	add_number(head, e.gid);
	add_time(head, e.mtime);
	if (e.has_atime)
		add_time(head, e.atime);
	else
		head += "- ";
	add_time(head, e.ctime);
	add_number(head, e.size);
	add_number(head, e.dev);
	add_number(head, e.ino);
	add_number(head, e.nlink);
	head += std::to_string(e.rdev_major) + "," + std::to_string(e.rdev_minor) + " ";
	head += e.sha256.empty() ? "-" : e.sha256;
	head += ' ';
	put(head + escape_name(e.name));
	if (!e.uname.empty())
		put("u " + escape_name(e.uname));
	if (!e.gname.empty())
		put("g " + escape_name(e.gname));
	if (e.kind == 'l')
		put("l " + escape_name(e.target));
	if (!e.first.empty())
		put("h " + escape_name(e.first));
	for (const xattr &x : e.xattrs)
		put("x " + base64(x.name) + " " + base64(x.value));
	if (!e.acl_access.empty())
		put("a " + base64(e.acl_access));
	if (!e.acl_default.empty())
		put("d " + base64(e.acl_default));
	for (const extent &s : e.holes_data)
		put("s " + std::to_string(s.offset) + " " + std::to_string(s.length));
	for (const block_digest &b : e.blocks) {
		char line[2 + 64 + 1] = {'b', ' '};
		for (size_t i = 0; i < b.size(); i++) {
			line[2 + 2 * i] = HEX[b[i] >> 4];
			line[3 + 2 * i] = HEX[b[i] & 15];
		}
		line[66] = '\n';
		out.append(line, sizeof line);
	}
}

int64_t index_blocks(int64_t size, int64_t block_size)
{
	return size <= 0 || block_size <= 0 ? 0 : (size - 1) / block_size + 1;
}

struct timespec archived_mtime(const set_index &x, const index_entry &e)
{
	if (x.format == "newc")
		return {e.mtime.tv_sec, 0};
	return e.mtime;
}

void index_add(index_writer &w, const index_entry &e)
{
	index_text(w.text, e);
	flush_some(w);
}

void index_add_frame(index_writer &w, const index_frame &f)
{
	put(w, "z " + std::to_string(f.offset) + " " + std::to_string(f.size) + " " +
	           std::to_string(f.packed_offset) + " " + std::to_string(f.packed_size));
}

void index_add_piece(index_writer &w, const index_piece &p)
{
	put(w, "p " + std::to_string(p.number) + " " + std::to_string(p.offset) + " " +
	           std::to_string(p.size));
}

bool index_commit(index_writer &w, std::string &hex)
{
	if (w.failed)
		return false;
	sha256_add(w.digest, w.text.data(), w.text.size());
	hex = sha256_end(w.digest);
	w.text += "sha256 " + hex + "\n";
	if (!write_all(w.file.fd.get(), w.text.data(), w.text.size())) {
		report_errno(errno, "%s", w.file.final_path.c_str());
		return false;
	}
	w.text.clear();
	return commit_pending(w.file);
}

namespace
{

using text_view = std::string_view;

// A number that is the whole of its text, in the index's own spelling:
// digits, a minus for a signed one, nothing around them.
template <typename T> bool whole_number(text_view text, T &v, int base = 10)
{
	if (text.empty())
		return false;
	auto r = std::from_chars(text.data(), text.data() + text.size(), v, base);
	return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool time_of(text_view text, struct timespec &t)
{
	size_t dot = text.find('.');
	long long s;
	long n;
	if (dot == text_view::npos || text.size() - dot - 1 != 9 ||
	    !whole_number(text.substr(0, dot), s) || text[dot + 1] == '-' ||
	    !whole_number(text.substr(dot + 1), n))
		return false;
	t.tv_sec = static_cast<time_t>(s);
	t.tv_nsec = n;
	return true;
}

bool unescape_text(text_view text, std::string &name)
{
	name.clear();
	name.reserve(text.size());
	for (size_t i = 0; i < text.size(); i++) {
		// Most names have no backslash: their runs go in at once.
		size_t slash = text.find('\\', i);
		if (slash == text_view::npos) {
			name.append(text.data() + i, text.size() - i);
			return true;
		}
		name.append(text.data() + i, slash - i);
		i = slash + 1;
		if (i == text.size())
			return false;
		if (text[i] == 'n')
			name += '\n';
		else if (text[i] == '\\')
			name += '\\';
		else
			return false;
	}
	return true;
}

int base64_value(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '+')
		return 62;
	if (c == '/')
		return 63;
	return -1;
}

bool unbase64_text(text_view in, std::string &out)
{
	out.clear();
	if (in == "=")
		return true;
	if (in.size() % 4)
		return false;
	for (size_t i = 0; i < in.size(); i += 4) {
		uint32_t v = 0;
		int pad = 0;
		for (int k = 0; k < 4; k++) {
			char c = in[i + k];
			int d = c == '=' ? 0 : base64_value(c);
			if (c == '=')
				pad++;
			else if (d < 0 || pad)
				return false;
			v = v << 6 | static_cast<uint32_t>(d);
		}
		out += static_cast<char>(v >> 16);
		if (pad < 2)
			out += static_cast<char>(v >> 8);
		if (pad < 1)
			out += static_cast<char>(v);
	}
	return true;
}

// The first `count` - 1 fields of a line apart by single spaces, and the
// rest as the last.
bool split_fields(text_view line, size_t count, text_view *out)
{
	size_t at = 0;
	for (size_t k = 0; k + 1 < count; k++) {
		size_t space = line.find(' ', at);
		if (space == text_view::npos)
			return false;
		out[k] = line.substr(at, space - at);
		at = space + 1;
	}
	out[count - 1] = line.substr(at);
	return true;
}

// Numbers apart by single spaces, the whole of the text.
template <typename T> bool numbers_of(text_view text, std::initializer_list<T *> into)
{
	size_t k = 0, n = into.size();
	for (T *v : into) {
		size_t end = ++k == n ? text.size() : text.find(' ');
		if (end == text_view::npos || !whole_number(text.substr(0, end), *v))
			return false;
		text.remove_prefix(k == n ? end : end + 1);
	}
	return true;
}

bool entry_line(text_view line, index_entry &e, int version)
{
	// Version 2 has CTIME after ATIME: the fields after it are read as
	// version 1's, one further on.
	text_view f[18];
	if (!split_fields(line, version >= 2 ? 18 : 17, f))
		return false;
	if (version >= 2) {
		if (!time_of(f[10], e.ctime))
			return false;
		std::copy(f + 11, f + 18, f + 10);
	}
	unsigned mode = 0;
	e.kind = f[4].size() == 1 ? f[4][0] : '?';
	e.has_atime = f[9] != "-";
	size_t comma = f[14].find(',');
	if (comma == text_view::npos || !whole_number(f[1], e.header) ||
	    !whole_number(f[2], e.data) || !whole_number(f[3], e.stored) ||
	    !whole_number(f[5], mode, 8) || mode > 07777 || !whole_number(f[6], e.uid) ||
	    !whole_number(f[7], e.gid) || !time_of(f[8], e.mtime) ||
	    (e.has_atime && !time_of(f[9], e.atime)) || !whole_number(f[10], e.size) ||
	    !whole_number(f[11], e.dev) || !whole_number(f[12], e.ino) ||
	    !whole_number(f[13], e.nlink) || !whole_number(f[14].substr(0, comma), e.rdev_major) ||
	    !whole_number(f[14].substr(comma + 1), e.rdev_minor) || !unescape_text(f[16], e.name) ||
	    text_view("fdlcbps").find(e.kind) == text_view::npos)
		return false;
	e.mode = static_cast<mode_t>(mode);
	if (f[15] != "-")
		e.sha256.assign(f[15].data(), f[15].size());
	return e.header >= 0 && e.data >= e.header && e.stored >= 0 &&
	       e.stored <= INT64_MAX - e.data;
}

bool hex_digest(text_view text, block_digest &b)
{
	if (text.size() != 2 * b.size())
		return false;
	for (size_t i = 0; i < text.size(); i++) {
		const char *d = static_cast<const char *>(memchr(HEX, text[i], 16));
		if (!d)
			return false;
		unsigned v = static_cast<unsigned>(d - HEX);
		b[i / 2] = static_cast<unsigned char>(i % 2 ? b[i / 2] | v : v << 4);
	}
	return true;
}

// A line that says more of the entry before it (u g l h x a d s), or a
// frame; false for any other.
bool detail_line(text_view line, index_entry *last, set_index &x)
{
	char what = line[0];
	text_view rest = line.substr(2);
	if (what == 'z') {
		index_frame z;
		if (!numbers_of<int64_t>(rest,
		                         {&z.offset, &z.size, &z.packed_offset, &z.packed_size}))
			return false;
		x.frames.push_back(z);
		return true;
	}
	if (!last)
		return false;
	switch (what) {
	case 'u':
		return unescape_text(rest, last->uname);
	case 'g':
		return unescape_text(rest, last->gname);
	case 'l':
		return unescape_text(rest, last->target);
	case 'h':
		return unescape_text(rest, last->first);
	case 'x': {
		xattr a;
		size_t space = rest.find(' ');
		if (space == text_view::npos || !unbase64_text(rest.substr(0, space), a.name) ||
		    !unbase64_text(rest.substr(space + 1), a.value))
			return false;
		last->xattrs.push_back(std::move(a));
		return true;
	}
	case 'a':
		return unbase64_text(rest, last->acl_access);
	case 'd':
		return unbase64_text(rest, last->acl_default);
	case 's': {
		extent s;
		if (!numbers_of<int64_t>(rest, {&s.offset, &s.length}) || s.offset < 0 ||
		    s.length < 0 || s.length > INT64_MAX - s.offset)
			return false;
		last->holes_data.push_back(s);
		return true;
	}
	}
	return false;
}

bool starts(text_view line, text_view with)
{
	return line.compare(0, with.size(), with) == 0;
}

} // namespace

bool block_digest_of(const std::string &hex, block_digest &b)
{
	return hex_digest(hex, b);
}

bool unescape_name(const std::string &text, std::string &name)
{
	return unescape_text(text, name);
}

namespace
{

// An index being read: a large block at a time, parsed in place line by
// line, the digest taken of the lines done at each block's end. A line
// longer than the buffer grows it.
struct index_reader {
	index_reader(const std::string &p, int f, set_index &into, bool keep)
	    : path(p), fd(f), x(into), entries(keep)
	{
	}
	const std::string &path;
	int fd;
	set_index &x;
	bool entries; // kept, or only checked
	sha256 digest;
	std::vector<char> buf = std::vector<char>(size_t(1) << 20);
	size_t have = 0, at = 0, hashed = 0;
	off_t offset = 0; // read at its own, so that readers may share a file
	bool eof = false;
	size_t number_of = 0;
	bool ended = false; // its checksum line was read
	index_entry *last = nullptr;
	index_entry scratch;
	int64_t entries_end = 0; // of the last entry's data in the stream
	int64_t next_header = 0; // the least the next entry's header may be
	size_t budget = 0;       // what the entries may take
	size_t kept = 0;         // what they take so far
	int64_t blocks_due = 0;  // the b lines the last entry's size gives
	int64_t blocks_seen = 0; // and those read so far
};

bool refused(index_reader &r, fault &why, const std::string &cause)
{
	why = fault_of(r.path, cause);
	return false;
}

bool not_a_line(index_reader &r, fault &why)
{
	return refused(r, why, "line " + std::to_string(r.number_of) + " is not an index line");
}

// The next line, in `line`: 1, or 0 at the end, or -1 with why.
int next_index_line(index_reader &r, text_view &line, fault &why)
{
	for (;;) {
		const char *from = r.buf.data() + r.at;
		const char *nl = static_cast<const char *>(memchr(from, '\n', r.have - r.at));
		if (nl) {
			line = text_view(from, static_cast<size_t>(nl - from));
			r.number_of++;
			r.at = static_cast<size_t>(nl - r.buf.data()) + 1;
			return 1;
		}
		if (r.eof) {
			if (r.at == r.have)
				return 0;
			refused(r, why,
			        "line " + std::to_string(r.number_of + 1) + " is cut short");
			return -1;
		}
		if (!r.ended)
			sha256_add(r.digest, r.buf.data() + r.hashed, r.at - r.hashed);
		memmove(r.buf.data(), r.buf.data() + r.at, r.have - r.at);
		r.have -= r.at;
		r.at = r.hashed = 0;
		if (r.have == r.buf.size()) {
			// No line of an index is near this long: an attribute's
			// value, escaped, is the longest.
			if (r.buf.size() >= (size_t(1) << 26)) {
				refused(r, why,
				        "line " + std::to_string(r.number_of + 1) +
				            " is longer than any index line");
				return -1;
			}
			r.buf.resize(r.buf.size() * 2);
		}
		ssize_t n;
		do
			n = pread(r.fd, r.buf.data() + r.have, r.buf.size() - r.have, r.offset);
		while (n < 0 && errno == EINTR);
		if (n < 0) {
			why = fault_errno(errno, r.path);
			return -1;
		}
		r.offset += n;
		r.eof = n == 0;
		r.have += static_cast<size_t>(n);
	}
}

// The last entry's block lines, all there: one per block of its size.
bool blocks_done(index_reader &r, fault &why)
{
	if (r.blocks_seen == r.blocks_due)
		return true;
	return refused(r, why,
	               "line " + std::to_string(r.number_of) + ": entry " +
	                   escape_name(r.last->name) + " has " + std::to_string(r.blocks_seen) +
	                   " block lines where its size gives " + std::to_string(r.blocks_due));
}

// A block's line: after every other line of an entry with data, no more of
// them than its size gives.
bool take_block(index_reader &r, text_view line, fault &why)
{
	block_digest b;
	if (r.x.version < 2 || !hex_digest(line.substr(2), b))
		return not_a_line(r, why);
	if (!r.last || r.blocks_seen >= r.blocks_due)
		return refused(r, why,
		               "line " + std::to_string(r.number_of) +
		                   " is a block line where none belongs");
	r.blocks_seen++;
	if (!r.entries)
		return true;
	r.kept += sizeof b;
	if (r.kept > r.budget / 2)
		return refused(r, why,
		               "line " + std::to_string(r.number_of) + ": more entries than the " +
		                   std::to_string(r.budget >> 21) +
		                   " MiB this run may keep of an index");
	r.last->blocks.push_back(b);
	return true;
}

// An entry's line, its offsets after the one before.
bool take_entry(index_reader &r, text_view line, fault &why)
{
	if (!blocks_done(r, why))
		return false;
	if (r.x.version >= 2 && r.x.block_size == 0)
		return refused(
		    r, why, "line " + std::to_string(r.number_of) + ": its head has no block line");
	index_entry *e = &r.scratch;
	if (r.entries) {
		r.x.entries.emplace_back();
		e = &r.x.entries.back();
	} else {
		r.scratch = index_entry();
	}
	if (!entry_line(line, *e, r.x.version))
		return not_a_line(r, why);
	r.kept += sizeof(index_entry) + line.size();
	if (r.entries && r.kept > r.budget / 2)
		return refused(r, why,
		               "line " + std::to_string(r.number_of) + ": more entries than the " +
		                   std::to_string(r.budget >> 21) +
		                   " MiB this run may keep of an index");
	// Each header after the one before, its data after it.
	if (e->header < r.next_header || e->data < e->header || e->stored < 0)
		return refused(r, why, "its offsets do not fit the archive");
	r.next_header = e->header < INT64_MAX ? e->header + 1 : INT64_MAX;
	r.entries_end = std::max(r.entries_end, e->data + e->stored);
	r.last = e;
	r.blocks_seen = 0;
	r.blocks_due = e->sha256.empty() ? 0 : index_blocks(e->size, r.x.block_size);
	return true;
}

// One line of the index, of whatever kind, in its place.
bool take_index_line(index_reader &r, text_view line, const char *from, fault &why)
{
	set_index &x = r.x;
	if (r.ended)
		return refused(r, why, "something follows its checksum");
	// Whatever follows an entry's lines ends them.
	if ((starts(line, "sha256 ") || starts(line, "z ") || starts(line, "p ")) &&
	    !blocks_done(r, why))
		return false;
	if (starts(line, "sha256 ")) {
		sha256_add(r.digest, r.buf.data() + r.hashed,
		           static_cast<size_t>(from - r.buf.data()) - r.hashed);
		x.sha256.assign(line.data() + 7, line.size() - 7);
		if (sha256_end(r.digest) != x.sha256)
			return refused(r, why, "it does not match its own checksum");
		r.ended = true;
		return true;
	}
	if (r.number_of == 1) {
		x.version = line == HEADER ? 2 : line == HEADER_1 ? 1 : 0;
		return x.version || not_a_line(r, why);
	}
	if (starts(line, "e "))
		return take_entry(r, line, why);
	if (starts(line, "b "))
		return take_block(r, line, why);
	if (line.size() > 2 && line[1] == ' ' &&
	    text_view("ughlxadsz").find(line[0]) != text_view::npos) {
		// The block lines are an entry's last.
		if (r.blocks_seen > 0 && line[0] != 'z')
			return not_a_line(r, why);
		return detail_line(line, r.last, x) || not_a_line(r, why);
	}
	if (starts(line, "block ")) {
		// Stated once, before the entries; a power of two a reader can
		// hold a block of.
		int64_t size = 0;
		if (x.version < 2 || x.block_size || r.last ||
		    !whole_number(line.substr(6), size) || size < 4096 || size > (1 << 30) ||
		    (size & (size - 1)))
			return not_a_line(r, why);
		x.block_size = size;
		return true;
	}
	if (starts(line, "list ")) {
		text_view f[3];
		if (!split_fields(line, 3, f) || !unescape_text(f[2], x.list))
			return not_a_line(r, why);
		x.list_sha256.assign(f[1].data(), f[1].size());
	} else if (starts(line, "format ")) {
		x.format.assign(line.data() + 7, line.size() - 7);
	} else if (starts(line, "filter ")) {
		x.filter.assign(line.data() + 7, line.size() - 7);
	} else if (starts(line, "p ")) {
		index_piece p;
		uint64_t number = 0;
		text_view rest = line.substr(2);
		size_t space = rest.find(' ');
		if (space == text_view::npos || !whole_number(rest.substr(0, space), number) ||
		    number > UINT_MAX ||
		    !numbers_of<int64_t>(rest.substr(space + 1), {&p.offset, &p.size}))
			return not_a_line(r, why);
		p.number = static_cast<unsigned>(number);
		x.pieces.push_back(p);
	} else {
		return not_a_line(r, why);
	}
	return true;
}

} // namespace

bool read_index(const std::string &path, set_index &x, fault &why, bool entries)
{
	x = set_index();
	why = fault();
	unique_fd fd;
	if (!open_regular(path, fd, why))
		return false;
	return read_index_fd(path, fd.get(), x, why, entries);
}

bool read_index_fd(const std::string &path, int fd, set_index &x, fault &why, bool entries)
{
	x = set_index();
	why = fault();
	index_reader r(path, fd, x, entries);
	r.budget = memory_budget();
	if (!sha256_begin(r.digest)) {
		why = fault_of(path, "no digest");
		return false;
	}
	// Room for the entries at once, by the shortest line an entry of a
	// tree has with its owners' lines: growing a vector of them a step at a
	// time costs more than reading them. Only what is used is touched.
	// That room is bounded by what the run may keep, and so is what the
	// entries take as they come, whatever the index holds.
	struct stat st;
	if (entries && fstat(fd, &st) == 0 && st.st_size > 0)
		x.entries.reserve(static_cast<size_t>(
		    std::min<off_t>({st.st_size / 128 + 16, 1 << 24,
		                     static_cast<off_t>(r.budget / 2 / sizeof(index_entry))})));
	for (;;) {
		text_view line;
		int got = next_index_line(r, line, why);
		if (got < 0)
			return false;
		if (got == 0)
			break;
		if (!take_index_line(r, line, line.data(), why))
			return false;
	}
	if (!r.ended) {
		why = fault_of(path, "it ends before its checksum");
		return false;
	}
	return check_layout(x, r.entries_end, path, why);
}

bool index_summary(const std::string &path, std::string &list_sha256, std::string &sha256)
{
	unique_fd fd;
	std::string why;
	struct stat st;
	if (!open_regular(path, fd, why) || fstat(fd.get(), &st) != 0)
		return false;
	char head[256], tail[72];
	if (st.st_size < static_cast<off_t>(sizeof tail) ||
	    pread_full(fd.get(), tail, sizeof tail, st.st_size - static_cast<off_t>(sizeof tail)) !=
	        static_cast<ssize_t>(sizeof tail))
		return false;
	ssize_t n = pread_full(fd.get(), head, sizeof head, 0);
	if (n <= 0)
		return false;
	std::string text(head, static_cast<size_t>(n));
	size_t list = text.find("\nlist ");
	if (list == std::string::npos || text.size() < list + 6 + 64 ||
	    std::string(tail, 7) != "sha256 " || tail[71] != '\n')
		return false;
	list_sha256 = text.substr(list + 6, 64);
	sha256.assign(tail + 7, 64);
	return true;
}

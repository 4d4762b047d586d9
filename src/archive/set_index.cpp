// Writing and reading the index beside an archive.
#include "set_index.h"

#include "fd.h"
#include "lines.h"
#include "report.h"
#include "zstd_frames.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <zstd.h>

namespace
{

// Writes an index as lines of text, each opened by a word or letter that tells its kind, and reads
// it back with checks. A writer calls index_begin first, then adds entries, frames and pieces, and
// calls index_commit last; their lines gather in the index_writer, which also carries the running
// SHA-256 and a lasting failure flag. The last line holds the digest of every line before it.
// read_index recomputes that digest, parses the lines and has check_layout compare the offsets,
// while index_summary reads only the two ends of the file.
const char HEADER[] = "lotsplit-archive index 1";

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns three bytes into four characters of six bits each, and pads one or two leftover bytes:
// "ab" becomes "YWI=" and "a" becomes "YQ==". Empty input gives a lone "=", so that the field on
// the line is never empty.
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

// Takes the lone "=" back as an empty string. When it returns false, `out` may hold the part
// decoded so far.
bool unbase64(const std::string &in, std::string &out)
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
			// strchr also finds the terminating NUL of B64, so a NUL in the text needs its own
			// test below. After a '=' the group may hold nothing but '='.
			const char *p = c == '=' ? nullptr : strchr(B64, c);
			if (c == '=') {
				pad++;
			} else if (!p || !c || pad) {
				return false;
			}
			v = v << 6 | (p ? static_cast<uint32_t>(p - B64) : 0);
		}
		// Each '=' stands for one byte less: "YWI=" has one, so two bytes are added.
		out += static_cast<char>(v >> 16);
		if (pad < 2)
			out += static_cast<char>(v >> 8);
		if (pad < 1)
			out += static_cast<char>(v);
	}
	return true;
}

bool parse_time(const std::string &text, struct timespec &t)
{
	char *end;
	errno = 0;
	long long s = strtoll(text.c_str(), &end, 10);
	if (errno || *end != '.')
		return false;
	const char *ns = end + 1;
	long n = strtol(ns, &end, 10);
	// Exactly nine digits are required, as add_time writes them; "5.5" would otherwise pass as 5
	// nanoseconds instead of half a second.
	if (*end || end - ns != 9 || n < 0)
		return false;
	t.tv_sec = static_cast<time_t>(s);
	t.tv_nsec = n;
	return true;
}

// The fields of a line: the first `count` apart by spaces, the rest as one.
bool fields(const std::string &line, size_t count, std::vector<std::string> &out)
{
	out.clear();
	size_t at = 0;
	while (out.size() + 1 < count) {
		size_t space = line.find(' ', at);
		if (space == std::string::npos)
			return false;
		out.push_back(line.substr(at, space - at));
		at = space + 1;
	}
	// The last field keeps its spaces, which is why names stand last on their lines: "list HASH my
	// list" split in three ends with "my list".
	out.push_back(line.substr(at));
	return true;
}

// strtoll reports overflow only through errno, hence the reset before it. Empty text needs its own
// test, because there `*end` is already the terminator.
bool number(const std::string &text, int64_t &v)
{
	char *end;
	errno = 0;
	long long n = strtoll(text.c_str(), &end, 10);
	if (text.empty() || *end || errno)
		return false;
	v = n;
	return true;
}

bool unsigned_number(const std::string &text, uint64_t &v)
{
	char *end;
	errno = 0;
	unsigned long long n = strtoull(text.c_str(), &end, 10);
	// strtoull accepts a minus sign and wraps, so "-1" would become the largest value.
	if (text.empty() || *end || errno || text[0] == '-')
		return false;
	v = n;
	return true;
}

// The frames must follow each other from the stream's first byte, in the
// file as in the stream, each within what a frame may be, and hold every
// entry; the pieces must follow each other and hold the whole file, and so
// every entry of an archive not compressed. Where the index has no frames
// (other filters, sets written before frames) the entries are not checked
// against the compressed file.
bool check_layout(const set_index &x, int64_t entries_end, std::string &why)
{
	int64_t end = 0, packed_end = 0;
	for (size_t i = 0; i < x.frames.size(); i++) {
		const index_frame &f = x.frames[i];
		std::string frame = "frame " + std::to_string(i + 1);
		// Running totals of both sizes give the only offsets allowed: after a frame of 100 bytes
		// packed into 40, the next must start at 100 in the stream and 40 in the file.
		if (f.offset != end || f.packed_offset != packed_end) {
			why = frame + " does not start where the one before ends";
			return false;
		}
		// A frame may hold nothing, but it still takes packed bytes. The upper bound is the most
		// zstd can need for that many bytes.
		if (f.size < 0 || f.packed_size <= 0 || uint64_t(f.size) > frames_max_size ||
		    uint64_t(f.packed_size) > ZSTD_compressBound(size_t(f.size))) {
			why = frame + " is larger than a frame may be";
			return false;
		}
		// Tested by subtraction, because the sum itself could overflow.
		if (f.size > INT64_MAX - end || f.packed_size > INT64_MAX - packed_end) {
			why = frame + " ends past the largest offset";
			return false;
		}
		end += f.size;
		packed_end += f.packed_size;
	}
	if (!x.frames.empty() && x.filter != "zstd") {
		why = "it has zstd frames for an archive of filter '" + x.filter + "'";
		return false;
	}
	if (!x.frames.empty() && entries_end > end) {
		why = "its frames end at byte " + std::to_string(end) +
		      " of the stream, before its entries do";
		return false;
	}
	int64_t pieces_end = 0;
	for (size_t i = 0; i < x.pieces.size(); i++) {
		const index_piece &p = x.pieces[i];
		if (p.number != i + 1 || p.offset != pieces_end || p.size <= 0 ||
		    p.size > INT64_MAX - pieces_end) {
			why = "piece " + std::to_string(i + 1) + " is out of order";
			return false;
		}
		pieces_end += p.size;
	}
	// Pieces are cut from the file as stored, so their total is compared with the packed size, not
	// with the stream's.
	if (!x.frames.empty() && !x.pieces.empty() && pieces_end != packed_end) {
		why = "its pieces hold " + std::to_string(pieces_end) + " bytes and its frames " +
		      std::to_string(packed_end);
		return false;
	}
	// Without a filter the stream and the file are the same bytes, so the entries' end can be held
	// directly against the pieces.
	if (x.filter == "none" && !x.pieces.empty() && entries_end > pieces_end) {
		why = "its pieces end at byte " + std::to_string(pieces_end) +
		      ", before its entries do";
		return false;
	}
	return true;
}

} // namespace

// The casts keep every value of an index that read_index accepted, since check_layout refuses
// negative sizes and any offset that is not the running total.
std::vector<frame_info> index_frame_table(const set_index &x)
{
	std::vector<frame_info> t;
	t.reserve(x.frames.size());
	for (const index_frame &f : x.frames)
		t.push_back({uint64_t(f.offset), uint64_t(f.size), uint64_t(f.packed_offset),
		             uint64_t(f.packed_size)});
	return t;
}

std::string index_name(const std::string &archive)
{
	return archive + ".idx";
}

// A raw newline would end the index line early. The backslash is doubled so that a name holding a
// real backslash and an "n" comes back unchanged.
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

// Only the two escapes that escape_name makes are accepted; any other, or a backslash at the very
// end, fails.
bool unescape_name(const std::string &text, std::string &name)
{
	name.clear();
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] != '\\') {
			name += text[i];
			continue;
		}
		if (++i == text.size())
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

static void put(index_writer &w, const std::string &line)
{
	w.text += line;
	w.text += '\n';
	// Written in pieces of some size, not a system call a line.
	if (w.text.size() >= (1 << 16) && !w.failed) {
		// A failure is reported once and remembered in the writer; index_begin and index_commit
		// are where the caller learns of it.
		if (!write_all(w.file.fd.get(), w.text.data(), w.text.size())) {
			report_errno(errno, "%s", w.file.final_path.c_str());
			w.failed = true;
		}
		// The digest must take the text before it is cleared, in the same order as the file.
		sha256_add(w.digest, w.text.data(), w.text.size());
		w.text.clear();
	}
}

bool index_begin(index_writer &w, const std::string &path, const std::string &list,
                 const std::string &list_sha256, const std::string &format,
                 const std::string &filter)
{
	if (!create_pending(w.file, path) || !sha256_begin(w.digest))
		return false;
	put(w, HEADER);
	put(w, "list " + list_sha256 + " " + escape_name(list));
	put(w, "format " + format);
	// check_layout compares with the word "none", so an empty filter is written out as that.
	put(w, "filter " + (filter.empty() ? std::string("none") : filter));
	return !w.failed;
}

// Numbers into a line without printf, which costs more than the rest of
// an entry's line.
template <typename T> void add_number(std::string &line, T n)
{
	// The longest 64-bit number takes 20 characters, sign included.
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
	// Filled from the last digit backwards, which keeps the leading zeros: 5 nanoseconds become
	// "000000005".
	for (int i = 8; i >= 0; i--, n /= 10)
		ns[i] = static_cast<char>('0' + n % 10);
	memcpy(end, ns, sizeof ns);
	line.append(text, static_cast<size_t>(end + sizeof ns - text));
	line += ' ';
}

// Writes one "e" line of 17 fields, which read_index takes by position, so both must change
// together. The lines after it, for owners, links, attributes and extents, belong to the latest
// "e" line.
void index_add(index_writer &w, const index_entry &e)
{
	std::string head = "e ";
	add_number(head, e.header);
	add_number(head, e.data);
	add_number(head, e.stored);
	head += e.kind;
	head += ' ';
	// The mode is in octal, as read_index parses it: decimal 420 is written "644".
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
	// A missing access time was written as "-", not left out, so that the fields after it keep
	// their places.
	add_number(head, e.size);
	add_number(head, e.dev);
	add_number(head, e.ino);
	add_number(head, e.nlink);
	head += std::to_string(e.rdev_major) + "," + std::to_string(e.rdev_minor) + " ";
	head += e.sha256.empty() ? "-" : e.sha256;
	head += ' ';
	put(w, head + escape_name(e.name));
	if (!e.uname.empty())
		put(w, "u " + escape_name(e.uname));
	if (!e.gname.empty())
		put(w, "g " + escape_name(e.gname));
	if (e.kind == 'l')
		put(w, "l " + escape_name(e.target));
	if (!e.first.empty())
		put(w, "h " + escape_name(e.first));
	// Attribute names and values may hold any bytes. Base64 has no space or newline, so one space
	// is enough to part them.
	for (const xattr &x : e.xattrs)
		put(w, "x " + base64(x.name) + " " + base64(x.value));
	if (!e.acl_access.empty())
		put(w, "a " + base64(e.acl_access));
	if (!e.acl_default.empty())
		put(w, "d " + base64(e.acl_default));
	for (const extent &s : e.holes_data)
		put(w, "s " + std::to_string(s.offset) + " " + std::to_string(s.length));
}

// A frame line belongs to no entry, and read_index accepts it even before the first one.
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
	// Hashes what put had not yet flushed, before the checksum line joins the text, as that line
	// is not part of its own digest. `hex` is thus not the SHA-256 of the whole file.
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

// With `entries` false the entry lines are still parsed and checked, but not kept. On failure `x`
// may be partly filled and `why` says what was wrong.
bool read_index(const std::string &path, set_index &x, std::string &why, bool entries)
{
	x = set_index();
	file_owner f(fopen(path.c_str(), "re"));
	if (!f) {
		why = strerror(errno);
		return false;
	}
	sha256 digest;
	if (!sha256_begin(digest)) {
		why = "no digest";
		return false;
	}
	// getline's buffer, however it grows.
	struct line_buffer {
		char *p = nullptr;
		size_t room = 0;
		~line_buffer()
		{
			free(p);
		}
	} lb;
	std::vector<std::string> f_;
	size_t number_of = 0;
	bool ended = false;
	// The entry that the following lines fill in; null until there is one. It points into
	// x.entries, whose growth moves the elements, so it is set anew after each push_back.
	index_entry *last = nullptr;
	index_entry scratch;
	int64_t entries_end = 0; // of the last entry's data in the stream
	for (;;) {
		ssize_t n = getline(&lb.p, &lb.room, f.get());
		if (n < 0)
			break;
		const char *buf = lb.p;
		number_of++;
		std::string line(buf, static_cast<size_t>(n));
		// Each line is written with its newline, so one without it means the file was cut off.
		if (line.empty() || line.back() != '\n') {
			why = "line " + std::to_string(number_of) + " is cut short";
			return false;
		}
		line.pop_back();
		if (ended) {
			why = "something follows its checksum";
			return false;
		}
		if (line.compare(0, 7, "sha256 ") == 0) {
			x.sha256 = line.substr(7);
			if (sha256_end(digest) != x.sha256) {
				why = "it does not match its own checksum";
				return false;
			}
			ended = true;
			continue;
		}
		// The raw bytes are hashed, newline included, as put hashed them. The checksum line never
		// gets here.
		sha256_add(digest, buf, static_cast<size_t>(n));
		bool ok = true;
		if (number_of == 1) {
			ok = line == HEADER;
		} else if (line.compare(0, 5, "list ") == 0 && fields(line, 3, f_)) {
			x.list_sha256 = f_[1];
			ok = unescape_name(f_[2], x.list);
		} else if (line.compare(0, 7, "format ") == 0) {
			x.format = line.substr(7);
		} else if (line.compare(0, 7, "filter ") == 0) {
			x.filter = line.substr(7);
		} else if (line.compare(0, 2, "e ") == 0 && fields(line, 17, f_)) {
			index_entry e;
			unsigned long mode = strtoul(f_[5].c_str(), nullptr, 8);
			// A kind that is not one character becomes '?', which the list of known kinds below
			// refuses.
			e.kind = f_[4].size() == 1 ? f_[4][0] : '?';
			e.mode = static_cast<mode_t>(mode);
			e.has_atime = f_[9] != "-";
			unsigned maj = 0, min = 0;
			ok = number(f_[1], e.header) && number(f_[2], e.data) &&
			     number(f_[3], e.stored) && number(f_[6], e.uid) &&
			     number(f_[7], e.gid) && parse_time(f_[8], e.mtime) &&
			     (!e.has_atime || parse_time(f_[9], e.atime)) &&
			     number(f_[10], e.size) && unsigned_number(f_[11], e.dev) &&
			     unsigned_number(f_[12], e.ino) && unsigned_number(f_[13], e.nlink) &&
			     sscanf(f_[14].c_str(), "%u,%u", &maj, &min) == 2 &&
			     unescape_name(f_[16], e.name) && strchr("fdlcbps", e.kind);
			e.rdev_major = maj;
			e.rdev_minor = min;
			if (f_[15] != "-")
				e.sha256 = f_[15];
			// The last test keeps data + stored from overflowing when the end is worked out: data
			// at 200 with 1000 bytes stored ends at 1200.
			ok = ok && e.header >= 0 && e.data >= e.header && e.stored >= 0 &&
			     e.stored <= INT64_MAX - e.data;
			if (ok)
				entries_end = std::max(entries_end, e.data + e.stored);
			if (entries) {
				x.entries.push_back(std::move(e));
				last = &x.entries.back();
			} else {
				// The scratch entry gives the lines that follow somewhere to be parsed into, so
				// faults in them are still found.
				scratch = std::move(e);
				last = &scratch;
			}
		} else if (line.size() > 2 && line[1] == ' ' && strchr("ughlxadsz", line[0]) &&
		           (line[0] == 'z' || last)) {
			std::string rest = line.substr(2), value;
			switch (line[0]) {
			case 'u':
				ok = unescape_name(rest, last->uname);
				break;
			case 'g':
				ok = unescape_name(rest, last->gname);
				break;
			case 'l':
				ok = unescape_name(rest, last->target);
				break;
			case 'h':
				ok = unescape_name(rest, last->first);
				break;
			case 'x': {
				xattr a;
				size_t space = rest.find(' ');
				ok = space != std::string::npos &&
				     unbase64(rest.substr(0, space), a.name) &&
				     unbase64(rest.substr(space + 1), a.value);
				last->xattrs.push_back(a);
				break;
			}
			case 'a':
				ok = unbase64(rest, last->acl_access);
				break;
			case 'd':
				ok = unbase64(rest, last->acl_default);
				break;
			case 's': {
				extent s;
				ok = sscanf(rest.c_str(), "%" SCNd64 " %" SCNd64, &s.offset,
				            &s.length) == 2;
				last->holes_data.push_back(s);
				break;
			}
			case 'z': {
				index_frame z;
				ok = sscanf(rest.c_str(),
				            "%" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64,
				            &z.offset, &z.size, &z.packed_offset,
				            &z.packed_size) == 4;
				x.frames.push_back(z);
				break;
			}
			}
		} else if (line.compare(0, 2, "p ") == 0) {
			index_piece p;
			ok = sscanf(line.c_str() + 2, "%u %" SCNd64 " %" SCNd64, &p.number,
			            &p.offset, &p.size) == 3;
			x.pieces.push_back(p);
		} else {
			ok = false;
		}
		if (!ok) {
			why = "line " + std::to_string(number_of) + " is not an index line";
			return false;
		}
	}
	// getline returns -1 both at the end and on a read error; only ferror tells them apart.
	if (ferror(f.get())) {
		why = strerror(errno);
		return false;
	}
	// Catches a file cut off exactly between two lines, and an empty one.
	if (!ended) {
		why = "it ends before its checksum";
		return false;
	}
	// Left until last, because it needs all frames, pieces and the furthest end of an entry.
	return check_layout(x, entries_end, why);
}

// Checks only the form of the two ends and computes no digest, so its cost does not grow with the
// index; read_index does the full check.
bool index_summary(const std::string &path, std::string &list_sha256, std::string &sha256)
{
	unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	struct stat st;
	if (!fd || fstat(fd.get(), &st) != 0)
		return false;
	// The tail is exactly the checksum line: 7 characters of "sha256 ", 64 of hex and a newline.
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
	// The header line has 24 characters, so the match is at 24 and the list's checksum runs from
	// 30 to 93, well within the 256 bytes read.
	if (list == std::string::npos || text.size() < list + 6 + 64 ||
	    std::string(tail, 7) != "sha256 " || tail[71] != '\n')
		return false;
	list_sha256 = text.substr(list + 6, 64);
	sha256.assign(tail + 7, 64);
	return true;
}

// Writing and reading the set's record.
#include "set_record.h"

#include "checksum.h"
#include "fd.h"
#include "lines.h"
#include "pending.h"
#include "report.h"
#include "set_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{

// Turns a set_record into lines of text and back, closed by a SHA-256 line over every byte before
// it. Reading checks the size and that checksum before it parses a line, so a cut or altered
// record is refused as a whole. Parity lines then go one by one through parity_line, which relies
// on their order, and parity_whole checks them against each other at the end. The writer and the
// reader must change together, since a keyword the reader does not know fails the whole record.
const char HEADER[] = "lotsplit-archive set 1";
// A set with parity media: a tool that reads only version 1 refuses it.
const char HEADER_PARITY[] = "lotsplit-archive set 2";

// An empty digest is written as a dash so that its field stays in place; hex_of turns the dash
// back into an empty string and refuses an empty word.
std::string hex_or_dash(const std::string &hex)
{
	return hex.empty() ? "-" : hex;
}

// The words of a line after its keyword, apart by single spaces.
std::vector<std::string> words_of(const std::string &line, size_t from)
{
	std::vector<std::string> words;
	size_t at = from;
	for (;;) {
		size_t end = line.find(' ', at);
		// Two spaces in a row, or one at the end, give an empty word, which number_of and hex_of
		// both refuse.
		words.push_back(line.substr(at, end == std::string::npos ? end : end - at));
		if (end == std::string::npos)
			return words;
		at = end + 1;
	}
}

bool number_of(const std::string &word, uint64_t &n)
{
	// Nineteen digits are at most 9999999999999999999, below 2^64, so strtoull cannot overflow;
	// signs and blanks are refused too.
	if (word.empty() || word.size() > 19 || word.find_first_not_of("0123456789") != word.npos)
		return false;
	n = strtoull(word.c_str(), nullptr, 10);
	return true;
}

bool hex_of(const std::string &word, std::string &hex)
{
	if (word == "-") {
		hex.clear();
		return true;
	}
	if (word.size() != 64 || word.find_first_not_of("0123456789abcdef") != word.npos)
		return false;
	hex = word;
	return true;
}

// One parity line (after the list lines) into r.parity.
bool parity_line(const std::string &line, record_parity &p)
{
	uint64_t a = 0, b = 0, c = 0, d = 0;
	if (line.compare(0, 7, "parity ") == 0) {
		auto w = words_of(line, 7);
		// A nonzero p.m means a parity line was already read, so a second one is refused. The
		// bound of 254 leaves room for one data medium in a group of 255.
		if (w.size() != 2 || !number_of(w[0], a) || !number_of(w[1], b) || a < 1 ||
		    a > 254 || p.m)
			return false;
		p.m = static_cast<unsigned>(a);
		return true;
	}
	if (!p.m)
		return false;
	if (line.compare(0, 7, "medium ") == 0) {
		auto w = words_of(line, 7);
		record_medium m;
		// Media must come numbered 1, 2, 3 without a gap, as their place in p.media is their
		// number less one. The last test needs m.index_sha256 already filled by hex_of: an index
		// digest is there exactly when the index length is not 0.
		if (w.size() != 5 || !number_of(w[0], a) || !number_of(w[1], b) ||
		    !number_of(w[2], c) || a != p.media.size() + 1 || !hex_of(w[3], m.sha256) ||
		    !hex_of(w[4], m.index_sha256) || m.index_sha256.empty() != (c == 0))
			return false;
		m.length = static_cast<int64_t>(b);
		m.index_length = static_cast<int64_t>(c);
		p.media.push_back(m);
		return true;
	}
	if (line.compare(0, 6, "group ") == 0) {
		auto w = words_of(line, 6);
		record_group g;
		if (w.size() != 4 || !number_of(w[0], a) || !number_of(w[1], b) ||
		    !number_of(w[2], c) || !number_of(w[3], d) || b < 1)
			return false;
		g.first = a;
		g.count = b;
		g.length = static_cast<int64_t>(c);
		g.index_length = static_cast<int64_t>(d);
		p.groups.push_back(g);
		return true;
	}
	if (line.compare(0, 8, "pmedium ") == 0) {
		auto w = words_of(line, 8);
		record_parity_medium m;
		if (w.size() != 5 || !number_of(w[0], a) || !number_of(w[1], b) ||
		    !number_of(w[2], c) || !hex_of(w[3], m.sha256) || !hex_of(w[4], m.index_sha256))
			return false;
		m.number = a;
		m.group = b;
		m.row = static_cast<unsigned>(c);
		p.parity.push_back(m);
		return true;
	}
	return false;
}

// The parity lines agree with themselves: the groups follow each other over
// every data medium, each with its M parity media numbered in order after
// them, and each length is the longest of its group's.
bool parity_whole(const record_parity &p)
{
	size_t next = 1;
	for (const record_group &g : p.groups) {
		// The first test keeps g.first at 1 or more, and the last keeps the group within p.media,
		// so the loop below cannot index outside it.
		if (g.first != next || g.count + p.m > 255 ||
		    g.first - 1 + g.count > p.media.size())
			return false;
		int64_t longest = 0, index_longest = 0;
		for (size_t n = g.first; n < g.first + g.count; n++) {
			longest = std::max(longest, p.media[n - 1].length);
			index_longest = std::max(index_longest, p.media[n - 1].index_length);
		}
		if (g.length != longest || g.index_length != index_longest)
			return false;
		next += g.count;
	}
	if (next != p.media.size() + 1 || p.parity.size() != p.groups.size() * p.m)
		return false;
	// With 5 data media, groups of 3 and 2 and p.m = 2, next goes 1, 4, 6 and four parity media
	// are due: numbers 6 to 9, groups 1, 1, 2, 2, rows 0, 1, 0, 1.
	for (size_t i = 0; i < p.parity.size(); i++)
		if (p.parity[i].number != p.media.size() + 1 + i ||
		    p.parity[i].group != i / p.m + 1 || p.parity[i].row != i % p.m)
			return false;
	return true;
}

} // namespace

std::string record_name(const std::string &master)
{
	return master + ".set";
}

std::string record_text(const set_record &r)
{
	std::string text = std::string(r.parity.m ? HEADER_PARITY : HEADER) + "\n";
	text += std::string("format ") + format_word(r.format) + "\n";
	const char *word = filter_of(r.compress).word;
	// A filter with an empty word is written as "none", which read_record maps back to
	// FILTER_NONE.
	text += std::string("filter ") + (*word ? word : "none") + "\n";
	text += std::string("dereference ") + (r.dereference ? "yes" : "no") + "\n";
	// The name comes last because the reader takes all that follows the fourth space as the name,
	// so spaces in it do no harm.
	for (const record_list &l : r.lists)
		text += "list " + (l.sha256.empty() ? "-" : l.sha256) + " " +
		        std::to_string(l.pieces) + " " +
		        (l.index_sha256.empty() ? "-" : l.index_sha256) + " " +
		        escape_name(l.name) + "\n";
	const record_parity &p = r.parity;
	if (p.m) {
		text +=
		    "parity " + std::to_string(p.m) + " " + std::to_string(p.groups.size()) + "\n";
		for (size_t i = 0; i < p.media.size(); i++)
			text += "medium " + std::to_string(i + 1) + " " +
			        std::to_string(p.media[i].length) + " " +
			        std::to_string(p.media[i].index_length) + " " +
			        hex_or_dash(p.media[i].sha256) + " " +
			        hex_or_dash(p.media[i].index_sha256) + "\n";
		for (const record_group &g : p.groups)
			text += "group " + std::to_string(g.first) + " " + std::to_string(g.count) +
			        " " + std::to_string(g.length) + " " +
			        std::to_string(g.index_length) + "\n";
		for (const record_parity_medium &m : p.parity)
			text += "pmedium " + std::to_string(m.number) + " " +
			        std::to_string(m.group) + " " + std::to_string(m.row) + " " +
			        hex_or_dash(m.sha256) + " " + hex_or_dash(m.index_sha256) + "\n";
	}
	sha256 digest;
	if (!sha256_begin(digest))
		return "";
	sha256_add(digest, text.data(), text.size());
	text += "sha256 " + sha256_end(digest) + "\n";
	return text;
}

bool write_record(const std::string &master, const set_record &r)
{
	std::string text = record_text(r);
	// Empty text means that the digest could not be started; the record file is then left as it
	// was.
	return text.size() > 0 && replace_file(record_name(master), text);
}

bool read_record(const std::string &master, set_record &r, fault &why)
{
	// On failure r may hold the lines parsed so far, so a caller may use it only after true.
	// resolve_form looks for ENOENT in why.err to tell a set without a record from one whose
	// record cannot be read.
	r = set_record();
	why = fault();
	std::string path = record_name(master);
	unique_fd fd;
	if (!open_regular(path, fd, why))
		return false;
	// A line or two for each list: no record of a set comes near this.
	const off_t largest = off_t(1) << 28;
	struct stat st;
	if (fstat(fd.get(), &st) != 0) {
		why = fault_errno(errno, path);
		return false;
	}
	// The lower limit wins: with a memory budget of 400 MiB a record may have 100 MiB, not the
	// fixed 256.
	if (st.st_size > largest || static_cast<size_t>(st.st_size) > memory_budget() / 4) {
		why = fault_of(path, "it is larger than any set's record (" +
		                         std::to_string(st.st_size) + " bytes)");
		return false;
	}
	std::string text;
	char buf[1 << 16];
	for (;;) {
		ssize_t n = read_some(fd.get(), buf, sizeof buf);
		if (n < 0) {
			why = fault_errno(errno, path);
			return false;
		}
		if (n == 0)
			break;
		// The file may have grown since fstat, so the limit is checked again before each append.
		if (text.size() + static_cast<size_t>(n) > static_cast<size_t>(largest)) {
			why = fault_of(path, "it is larger than any set's record");
			return false;
		}
		text.append(buf, static_cast<size_t>(n));
	}
	size_t last = text.rfind("sha256 ");
	// A list's name may hold "sha256 " too, so the last match must also stand at the start of a
	// line; in a file cut short it may lie inside a name.
	if (last == std::string::npos || text.empty() || text.back() != '\n' ||
	    (last > 0 && text[last - 1] != '\n')) {
		why = fault_of(path, "it ends before its checksum");
		return false;
	}
	sha256 digest;
	if (!sha256_begin(digest)) {
		why = fault_of(path, "no digest");
		return false;
	}
	sha256_add(digest, text.data(), last);
	// The 8 bytes taken off are the 7 of "sha256 " and the final newline: a closing line of 72
	// bytes leaves 64 digits. The newline tested above keeps the length from going below zero.
	if (text.substr(last + 7, text.size() - last - 8) != sha256_end(digest)) {
		why = fault_of(path, "it does not match its own checksum");
		return false;
	}
	size_t at = 0, number = 0;
	bool version2 = false;
	while (at < last) {
		// The checksum line starts at last, right after a newline, so each line before it has its
		// end and find cannot fail here.
		size_t end = text.find('\n', at);
		std::string line = text.substr(at, end - at);
		at = end + 1;
		number++;
		bool ok = true;
		if (number == 1) {
			version2 = line == HEADER_PARITY;
			ok = line == HEADER || version2;
		} else if (version2 && (r.parity.m || line.compare(0, 7, "parity ") == 0)) {
			ok = parity_line(line, r.parity);
		} else if (line.compare(0, 7, "format ") == 0) {
			ok = format_by_word(line.substr(7), r.format);
		} else if (line.compare(0, 7, "filter ") == 0) {
			std::string word = line.substr(7);
			ok = word == "none" ? (r.compress = FILTER_NONE, true)
			                    : filter_by_word(word.c_str(), r.compress);
		} else if (line.compare(0, 12, "dereference ") == 0) {
			r.dereference = line.substr(12) == "yes";
		} else if (line.compare(0, 5, "list ") == 0) {
			record_list l;
			// For "list - 3 - a b" the spaces are found at b = 6, c = 8 and d = 10, and the name
			// is "a b", from 11 on. A space not found carries npos through to d, which fails the
			// line.
			size_t a = 5, b = line.find(' ', a),
			       c = b == std::string::npos ? b : line.find(' ', b + 1),
			       d = c == std::string::npos ? c : line.find(' ', c + 1);
			ok = d != std::string::npos;
			if (ok) {
				l.sha256 = line.substr(a, b - a);
				l.pieces = static_cast<unsigned>(
				    strtoul(line.c_str() + b + 1, nullptr, 10));
				l.index_sha256 = line.substr(c + 1, d - c - 1);
				ok = unescape_name(line.substr(d + 1), l.name);
				if (l.sha256 == "-")
					l.sha256.clear();
				if (l.index_sha256 == "-")
					l.index_sha256.clear();
				r.lists.push_back(l);
			}
		} else {
			ok = false;
		}
		if (!ok) {
			why = fault_of(path,
			               "line " + std::to_string(number) + " is not a record line");
			return false;
		}
	}
	// A version 2 header without a parity line is refused first, so parity_whole never divides by
	// a zero p.m.
	if (version2 && (!r.parity.m || !parity_whole(r.parity))) {
		why = fault_of(path, "its parity lines do not describe whole groups");
		return false;
	}
	return true;
}

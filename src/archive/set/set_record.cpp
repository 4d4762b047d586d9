// Writing and reading the set's record.
#include "set_record.h"

#include "checksum.h"
#include "fd.h"
#include "lines.h"
#include "pending.h"
#include "report.h"
#include "set_index.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{

const char HEADER[] = "lotsplit-archive set 1";

} // namespace

std::string record_name(const std::string &master)
{
	return master + ".set";
}

std::string record_text(const set_record &r)
{
	std::string text = std::string(HEADER) + "\n";
	text += std::string("format ") + format_word(r.format) + "\n";
	const char *word = filter_of(r.compress).word;
	text += std::string("filter ") + (*word ? word : "none") + "\n";
	text += std::string("dereference ") + (r.dereference ? "yes" : "no") + "\n";
	for (const record_list &l : r.lists)
		text += "list " + (l.sha256.empty() ? "-" : l.sha256) + " " +
		        std::to_string(l.pieces) + " " +
		        (l.index_sha256.empty() ? "-" : l.index_sha256) + " " +
		        escape_name(l.name) + "\n";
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
	return text.size() > 0 && replace_file(record_name(master), text);
}

bool read_record(const std::string &master, set_record &r, fault &why)
{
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
		if (text.size() + static_cast<size_t>(n) > static_cast<size_t>(largest)) {
			why = fault_of(path, "it is larger than any set's record");
			return false;
		}
		text.append(buf, static_cast<size_t>(n));
	}
	size_t last = text.rfind("sha256 ");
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
	if (text.substr(last + 7, text.size() - last - 8) != sha256_end(digest)) {
		why = fault_of(path, "it does not match its own checksum");
		return false;
	}
	size_t at = 0, number = 0;
	while (at < last) {
		size_t end = text.find('\n', at);
		std::string line = text.substr(at, end - at);
		at = end + 1;
		number++;
		bool ok = true;
		if (number == 1) {
			ok = line == HEADER;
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
	return true;
}

// --json: the result of a run as one JSON document on standard output, in
// place of its lines, for the scripts that drive the companion.
#ifndef LOTSPLIT_ARCHIVE_JSON_H
#define LOTSPLIT_ARCHIVE_JSON_H

#include <cstdint>
#include <string>
#include <vector>

// One archive of the set as the document gives it.
struct json_archive {
	std::string name; // the archive
	std::string list;
	int64_t entries = -1; // -1: not known, left out
	int64_t bytes = -1;   // -1: not known, left out
	unsigned pieces = 0;  // cut into so many pieces; 0: whole, left out
	const char *status = "";
	bool failed = false; // counted in the totals' "failed"
};

// A JSON string of the bytes: UTF-8 as it is, a control byte, the quote and
// the backslash escaped, and each byte that is not part of a character of
// UTF-8 as U+FFFD. `exact` says whether that lost nothing.
std::string json_string(const std::string &bytes, bool &exact);

// The bytes in base64 (RFC 4648, with padding).
std::string base64(const std::string &bytes);

// The document: {"mode": MODE, "ok": OK, "archives": [...], "totals": {...}}.
std::string json_document(const char *mode, const std::vector<json_archive> &archives, bool ok);

// Writes it on standard output, as say() does a line, without escaping it.
void say_json(const char *mode, const std::vector<json_archive> &archives, bool ok);

#endif

// The JSON document of a run, written by hand: a handful of fields, every
// string escaped here.
#include "json.h"

#include "report.h"

#include <cinttypes>
#include <cstdio>

// Builds the JSON text piece by piece in one string, from the escaping of single bytes up to the
// whole document, which say_json hands on for output. A name passes through json_string, whose
// `exact` decides whether its base64 form is added beside it, so that a script can still recover
// the bytes of a name that is not UTF-8. Counts that are not known are left out both of their
// archive and of the totals.
std::string json_string(const std::string &bytes, bool &exact)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
	const size_t n = bytes.size();
	std::string s = "\"";
	exact = true;
	for (size_t i = 0; i < n;) {
		unsigned char c = p[i];
		size_t len = utf8_char(p + i, n - i);
		if (len == 0) {
			s += "\\ufffd";
			exact = false;
			// Only one byte is passed over, so a good character right after a bad byte is still
			// found.
			i++;
		} else if (c == '"' || c == '\\') {
			s += '\\';
			s += static_cast<char>(c);
			i++;
		} else if (c < 0x20 || c == 0x7f) {
			char escape[8];
			snprintf(escape, sizeof escape, "\\u%04x", c);
			s += escape;
			i++;
		} else {
			s.append(bytes, i, len);
			i += len;
		}
	}
	return s + "\"";
}

std::string base64(const std::string &bytes)
{
	static const char digits[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string s;
	for (size_t i = 0; i < bytes.size(); i += 3) {
		// Three bytes make 24 bits, cut into four digits of 6 bits. The single byte "M" (0x4d)
		// gives v = 0x4d0000, the digits 19 and 16, then two pads: "TQ==". The cast keeps bytes
		// from 0x80 up from being sign-extended over the others.
		unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
		if (i + 1 < bytes.size())
			v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
		if (i + 2 < bytes.size())
			v |= static_cast<unsigned char>(bytes[i + 2]);
		s += digits[v >> 18 & 63];
		s += digits[v >> 12 & 63];
		s += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
		s += i + 2 < bytes.size() ? digits[v & 63] : '=';
	}
	return s;
}

// "key": "value", and "key_base64" beside it when the value is no UTF-8.
static std::string name_fields(const char *key, const std::string &value)
{
	bool exact;
	std::string s = std::string("\"") + key + "\": " + json_string(value, exact);
	if (!exact)
		s += std::string(", \"") + key + "_base64\": \"" + base64(value) + "\"";
	return s;
}

std::string json_document(const char *mode, const std::vector<json_archive> &archives, bool ok)
{
	int64_t entries = 0, bytes = 0;
	size_t failed = 0;
	// `mode`, like each archive's status below, goes in unescaped, so it must hold no quote,
	// backslash or control byte.
	std::string s = std::string("{\"mode\": \"") + mode +
	                "\", \"ok\": " + (ok ? "true" : "false") + ", \"archives\": [";
	for (size_t i = 0; i < archives.size(); i++) {
		const json_archive &a = archives[i];
		s += i ? ",\n  {" : "\n  {";
		s += name_fields("name", a.name) + ", " + name_fields("list", a.list);
		// Zero is a known count and is written; only a negative one is left out. The totals may
		// therefore cover fewer archives than the "archives" count beside them.
		if (a.entries >= 0) {
			s += ", \"entries\": " + std::to_string(a.entries);
			entries += a.entries;
		}
		if (a.bytes >= 0) {
			s += ", \"bytes\": " + std::to_string(a.bytes);
			bytes += a.bytes;
		}
		if (a.pieces)
			s += ", \"pieces\": " + std::to_string(a.pieces);
		s += std::string(", \"status\": \"") + a.status + "\"}";
		if (a.failed)
			failed++;
	}
	s += archives.empty() ? "]" : "\n]";
	s += ", \"totals\": {\"archives\": " + std::to_string(archives.size()) +
	     ", \"entries\": " + std::to_string(entries) + ", \"bytes\": " + std::to_string(bytes) +
	     ", \"failed\": " + std::to_string(failed) + "}}\n";
	return s;
}

void say_json(const char *mode, const std::vector<json_archive> &archives, bool ok)
{
	say_document(json_document(mode, archives, ok));
}

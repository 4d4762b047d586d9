// The one place that writes messages, so that they come out whole.
#include "report.h"

#include "fd.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

static std::mutex report_lock;
static bool stdout_broken;
static bool progress_shown; // a status line stands on the terminal
static bool lines_dropped;  // a document takes their place

// The text of a format, however long the names in it.
static std::string formatted(const char *fmt, va_list ap)
{
	char small[1024];
	va_list again;
	va_copy(again, ap);
	int n = vsnprintf(small, sizeof small, fmt, ap);
	std::string text;
	if (n >= static_cast<int>(sizeof small)) {
		text.resize(static_cast<size_t>(n) + 1);
		vsnprintf(&text[0], text.size(), fmt, again);
		text.resize(static_cast<size_t>(n));
	} else if (n > 0) {
		text.assign(small, static_cast<size_t>(n));
	}
	va_end(again);
	return text;
}

static void write_reports(const std::vector<std::string> &lines)
{
	std::string text;
	for (const std::string &line : lines)
		text += "lotsplit-archive: " + shown(line) + '\n';
	if (text.empty())
		return;
	// A report takes the place of the status line, which comes back with
	// its next update. Nowhere left to report a failure to report.
	std::lock_guard<std::mutex> hold(report_lock);
	if (progress_shown)
		(void)write_all(2, "\r\033[K", 4);
	progress_shown = false;
	(void)write_all(2, text.data(), text.size());
}

static thread_local fault_list *held;

holding_faults::holding_faults(fault_list &into) : before(held)
{
	held = &into;
}

holding_faults::~holding_faults()
{
	held = before;
}

fault_list *held_faults()
{
	return held;
}

void report_fault(const fault &f)
{
	if (held) {
		held->push_back(f);
		return;
	}
	write_reports({fault_words(f)});
}

void report_faults(const fault_list &faults)
{
	if (held) {
		held->insert(held->end(), faults.begin(), faults.end());
		return;
	}
	std::vector<std::string> lines;
	for (const fault &f : faults)
		lines.push_back(fault_words(f));
	write_reports(lines);
}

static void vreport(int err, const char *fmt, va_list ap)
{
	// A task that hands its faults back keeps its reports as faults.
	report_fault(fault_errno(err, "", formatted(fmt, ap)));
}

void show_progress(const char *line)
{
	std::lock_guard<std::mutex> hold(report_lock);
	std::string text = "\r\033[K";
	text += line;
	(void)write_all(2, text.data(), text.size());
	progress_shown = *line != 0;
}

void report(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vreport(0, fmt, ap);
	va_end(ap);
}

void report_errno(int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vreport(err, fmt, ap);
	va_end(ap);
}

// Standard output, written at once; a failure said once.
static void say_text(const std::string &text)
{
	std::unique_lock<std::mutex> hold(report_lock);
	if (stdout_broken)
		return;
	// The text may go to the terminal the status line stands on.
	if (progress_shown)
		(void)write_all(2, "\r\033[K", 4);
	progress_shown = false;
	if (!write_all(1, text.data(), text.size())) {
		int err = errno;
		stdout_broken = true;
		hold.unlock();
		report_errno(err, "Write standard output");
	}
}

void drop_lines()
{
	lines_dropped = true;
}

void say_document(const std::string &text)
{
	say_text(text);
}

void say(const char *fmt, ...)
{
	if (lines_dropped)
		return;
	va_list ap;
	va_start(ap, fmt);
	std::string line = formatted(fmt, ap);
	va_end(ap);
	// Every line ends in its one newline; whatever else is in it is shown.
	if (!line.empty() && line.back() == '\n')
		line.pop_back();
	line = shown(line) + '\n';
	say_text(line);
}

// Whether the environment names a locale of UTF-8, as the terminal then
// shows it: the first of LC_ALL, LC_CTYPE and LANG that is set.
static bool utf8_locale()
{
	static const bool utf8 = [] {
		const char *value = nullptr;
		for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
			value = getenv(name);
			if (value && *value)
				break;
		}
		if (!value)
			return false;
		std::string v;
		for (const char *p = value; *p; p++)
			v += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
		return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
	}();
	return utf8;
}

// The length of the UTF-8 character at p, of at most n bytes; 0 when none
// starts there (a stray byte, one cut short, overlong, a surrogate, beyond
// U+10FFFF).
size_t utf8_char(const unsigned char *p, size_t n)
{
	unsigned c = p[0];
	size_t len;
	unsigned min, code;
	if (c < 0x80)
		return 1;
	if (c >= 0xc2 && c <= 0xdf)
		len = 2, min = 0x80, code = c & 0x1f;
	else if (c >= 0xe0 && c <= 0xef)
		len = 3, min = 0x800, code = c & 0x0f;
	else if (c >= 0xf0 && c <= 0xf4)
		len = 4, min = 0x10000, code = c & 0x07;
	else
		return 0;
	if (n < len)
		return 0;
	for (size_t i = 1; i < len; i++) {
		if ((p[i] & 0xc0) != 0x80)
			return 0;
		code = code << 6 | (p[i] & 0x3f);
	}
	if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
		return 0;
	return len;
}

// The same, of a character a terminal shows as one: not a control of C1
// (U+0080 to U+009F).
static size_t utf8_length(const unsigned char *p, size_t n)
{
	size_t len = utf8_char(p, n);
	return len == 2 && p[0] == 0xc2 && p[1] < 0xa0 ? 0 : len;
}

// A name as a terminal may show it: a control byte, the backslash and a
// byte the locale does not show as part of a character come as C's escapes
// (\n, \r, \t, \\, else three octal digits: \033), every other byte as it is.
std::string shown(const std::string &name)
{
	const bool utf8 = utf8_locale();
	const unsigned char *p = reinterpret_cast<const unsigned char *>(name.data());
	const size_t n = name.size();
	std::string s;
	s.reserve(n);
	for (size_t i = 0; i < n;) {
		unsigned char c = p[i];
		if (c >= 0x20 && c < 0x7f && c != '\\') {
			s += static_cast<char>(c);
			i++;
			continue;
		}
		if (c >= 0x80 && utf8) {
			if (size_t len = utf8_length(p + i, n - i)) {
				s.append(name, i, len);
				i += len;
				continue;
			}
		}
		switch (c) {
		case '\n':
			s += "\\n";
			break;
		case '\r':
			s += "\\r";
			break;
		case '\t':
			s += "\\t";
			break;
		case '\\':
			s += "\\\\";
			break;
		default: {
			char octal[5];
			snprintf(octal, sizeof octal, "\\%03o", c);
			s += octal;
		}
		}
		i++;
	}
	return s;
}

bool stdout_failed()
{
	std::lock_guard<std::mutex> hold(report_lock);
	return stdout_broken;
}

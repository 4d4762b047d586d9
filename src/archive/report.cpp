// The one place that writes messages, so that they come out whole.
#include "report.h"

#include "fd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

static std::mutex report_lock;
static bool stdout_broken;
static bool progress_shown; // a status line stands on the terminal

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

static thread_local std::string *captured;

void capture_reports(std::string *into)
{
	captured = into;
}

void release_reports(const std::string &text)
{
	if (text.empty())
		return;
	std::lock_guard<std::mutex> hold(report_lock);
	if (progress_shown)
		(void)write_all(2, "\r\033[K", 4);
	progress_shown = false;
	(void)write_all(2, text.data(), text.size());
}

static void vreport(int err, const char *fmt, va_list ap)
{
	std::string text = "lotsplit-archive: " + formatted(fmt, ap);
	if (err)
		text += std::string(": ") + strerror(err);
	text += '\n';
	if (captured) {
		*captured += text;
		return;
	}
	std::lock_guard<std::mutex> hold(report_lock);
	// A report takes the place of the status line, which comes back with
	// its next update. Nowhere left to report a failure to report.
	if (progress_shown)
		(void)write_all(2, "\r\033[K", 4);
	progress_shown = false;
	(void)write_all(2, text.data(), text.size());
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

void say(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string line = formatted(fmt, ap);
	va_end(ap);
	std::unique_lock<std::mutex> hold(report_lock);
	if (stdout_broken)
		return;
	// The line may go to the terminal the status line stands on.
	if (progress_shown)
		(void)write_all(2, "\r\033[K", 4);
	progress_shown = false;
	if (!write_all(1, line.data(), line.size())) {
		int err = errno;
		stdout_broken = true;
		hold.unlock();
		report_errno(err, "Write standard output");
	}
}

// A newline in a name would end the message's line.
std::string shown(const std::string &name)
{
	std::string s;
	for (char c : name) {
		if (c == '\n')
			s += "\\n";
		else
			s += c;
	}
	return s;
}

bool stdout_failed()
{
	std::lock_guard<std::mutex> hold(report_lock);
	return stdout_broken;
}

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

static void vreport(int err, const char *fmt, va_list ap)
{
	char text[8192];
	int n = snprintf(text, sizeof text, "lotsplit-archive: ");
	n += vsnprintf(text + n, sizeof text - n, fmt, ap);
	if (n > static_cast<int>(sizeof text) - 1)
		n = sizeof text - 1;
	if (err)
		n += snprintf(text + n, sizeof text - n, ": %s", strerror(err));
	if (n > static_cast<int>(sizeof text) - 2)
		n = sizeof text - 2;
	text[n++] = '\n';
	std::lock_guard<std::mutex> hold(report_lock);
	// A report takes the place of the status line, which comes back with
	// its next update. Nowhere left to report a failure to report.
	if (progress_shown)
		(void)write_all(2, "\r\033[K", 4);
	progress_shown = false;
	(void)write_all(2, text, n);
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
	char text[8192];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	std::string line = n < static_cast<int>(sizeof text) ? std::string(text, n) : std::string();
	if (line.empty() && n > 0) {
		line.resize(n + 1);
		va_start(ap, fmt);
		vsnprintf(&line[0], n + 1, fmt, ap);
		va_end(ap);
		line.resize(n);
	}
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

// Reporting: every message of the companion goes through here, so that
// worker threads never interleave a line, a status line on the terminal
// gives way to a report, and a name in a message never breaks its line.
#ifndef LOTSPLIT_ARCHIVE_REPORT_H
#define LOTSPLIT_ARCHIVE_REPORT_H

#include <string>

// "lotsplit-archive: TEXT\n" on standard error. report_errno adds ": " and
// the description of err.
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_errno(int err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// While `into` is set (nullptr ends it), this thread's reports are kept
// there instead, to be written later in their turn by release_reports,
// whole.
void capture_reports(std::string *into);
void release_reports(const std::string &text);

// One line on standard output, written at once. A failure is reported once,
// as "Write standard output: ...", and makes stdout_failed() true.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool stdout_failed();

// The one status line on a terminal's standard error, in place of the last
// one; an empty line clears it. Reports take its place.
void show_progress(const char *line);

// A name as a message shows it: a newline in it shows as \n, so that it
// stays on its line.
std::string shown(const std::string &name);

#endif

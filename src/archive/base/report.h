// Reporting: every message of the companion goes through here, so that
// worker threads never interleave a line, a status line on the terminal
// gives way to a report, and no name in a message reaches the terminal raw.
#ifndef LOTSPLIT_ARCHIVE_REPORT_H
#define LOTSPLIT_ARCHIVE_REPORT_H

#include "fault.h"

#include <cstddef>
#include <string>

// "lotsplit-archive: TEXT\n" on standard error, TEXT as shown() shows it.
// report_errno adds ": " and the description of err.
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_errno(int err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Reports a fault once, as one line: "lotsplit-archive: " and its words
// (fault_words), as shown() shows them.
void report_fault(const fault &f);

// Every fault of the list, in order, written at once so that no other
// report comes between them.
void report_faults(const fault_list &faults);

// While one stands, the reports of this thread (report(), report_errno(),
// report_fault()) are kept in `into` as faults, to be handed back by the
// task and reported by its mode in their turn. They nest.
struct holding_faults {
	explicit holding_faults(fault_list &into);
	~holding_faults();
	holding_faults(const holding_faults &) = delete;
	holding_faults &operator=(const holding_faults &) = delete;

      private:
	fault_list *before;
};
// The list this thread's reports are kept in, or nullptr.
fault_list *held_faults();

// The length of the UTF-8 character at p, of at most n bytes; 0 when none
// starts there (a stray byte, one cut short, overlong, a surrogate, beyond
// U+10FFFF).
size_t utf8_char(const unsigned char *p, size_t n);

// One line on standard output, written at once, as shown() shows it but for
// its closing newline. A failure is reported once,
// as "Write standard output: ...", and makes stdout_failed() true.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool stdout_failed();

// From now on say() writes nothing: a document takes the place of the
// lines (--json), written whole by say_document, as it is.
void drop_lines();
void say_document(const std::string &text);

// The noun for a count of n: "1 archive", "2 archives".
inline const char *counted(size_t n, const char *one, const char *many)
{
	return n == 1 ? one : many;
}

// The one status line on a terminal's standard error, in place of the last
// one; an empty line clears it. Reports take its place.
void show_progress(const char *line);

// Text as a message shows it, so that every name in it stays on its line
// and sends nothing to the terminal: a control byte, the backslash, and a
// byte that is not part of a character of UTF-8 that the terminal shows
// (where LC_ALL, LC_CTYPE or LANG names a UTF-8 locale; else any byte from
// 0x80) as C's escapes, \n, \r, \t, \\ and three octal digits for the
// others (\033); every other byte, the space included, as it is. report()
// and say() show their whole text so; call it only for text going elsewhere.
std::string shown(const std::string &name);

#endif

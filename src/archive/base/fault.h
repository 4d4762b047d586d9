// A fault: what a unit below the modes hands back when something fails,
// instead of printing it or passing its words up as text. It travels up to
// the mode (or the dispatcher), which reports it once (report_fault, in
// report.h), as one line: the program's name, the file it concerns at most
// once, then the cause and the system's description of its error number.
#ifndef LOTSPLIT_ARCHIVE_FAULT_H
#define LOTSPLIT_ARCHIVE_FAULT_H

#include <iosfwd>
#include <string>
#include <vector>

struct archive;

struct fault {
	int err = 0;       // the error number, or 0
	std::string file;  // the file it concerns, or ""
	std::string cause; // what failed, in words (or libarchive's own)
};

// The faults of one task, in the order they came.
using fault_list = std::vector<fault>;

// Whether f holds a fault at all.
inline bool faulty(const fault &f)
{
	return f.err != 0 || !f.file.empty() || !f.cause.empty();
}

// One from errno (or err), of a file, with what failed ("" for the error
// number alone).
fault fault_errno(int err, const std::string &file = "", const std::string &cause = "");
// One in words, of a file.
fault fault_of(const std::string &file, const std::string &cause);
// One from libarchive's last error on `a`, of a file; `otherwise` where
// libarchive gives no words.
fault fault_archive(struct archive *a, const std::string &file,
                    const char *otherwise = "it cannot be read");

// f with `what` before its cause ("WHAT: CAUSE"), the file it names kept:
// so that a caller says what it was doing when f came.
fault fault_context(fault f, const std::string &what);
// f as the cause of a fault of `file`: "FILE: WHAT: F'S WORDS", f's own
// file left out when it is the same.
fault fault_within(const fault &f, const std::string &file, const std::string &what = "");
// f with what follows from it after its words ("F'S WORDS; AFTER").
fault fault_then(const fault &f, const std::string &after);

// The fault's words as its one line shows them, without the program's name:
// "FILE: CAUSE: DESCRIPTION", the file left out when the cause already
// starts with it.
std::string fault_words(const fault &f);
// The cause and the error's description, without the file.
std::string fault_cause(const fault &f);

// For the tests' messages.
std::ostream &operator<<(std::ostream &out, const fault &f);

#endif

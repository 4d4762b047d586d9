// Faults: made where a thing fails, reported once where the mode decides.
#include "fault.h"

#include <archive.h>
#include <cerrno>
#include <cstring>
#include <ostream>

// Whether text starts with the file's name as a fault's line names it.
static bool names_file(const std::string &text, const std::string &file)
{
	// For the file "a.tar", "a.tar: gone" counts as naming it, but "a.tar.xz: gone" does not, as
	// the two bytes after the name must be ": ".
	return text.size() > file.size() && text.compare(0, file.size(), file) == 0 &&
	       text.compare(file.size(), 2, ": ") == 0;
}

fault fault_errno(int err, const std::string &file, const std::string &cause)
{
	return fault{err, file, cause};
}

fault fault_of(const std::string &file, const std::string &cause)
{
	return fault{0, file, cause};
}

fault fault_archive(struct archive *a, const std::string &file, const char *otherwise)
{
	// libarchive may hold no text for the error, so both null and "" fall back to `otherwise`; err
	// stays 0, and fault_cause then adds no system description to these words.
	const char *text = a ? archive_error_string(a) : nullptr;
	return fault{0, file, text && *text ? text : otherwise};
}

fault fault_context(fault f, const std::string &what)
{
	std::string cause = fault_cause(f);
	// fault_cause has already put the number's description into the text, so err is cleared or the
	// description would show twice.
	f.err = 0;
	f.cause = cause.empty() ? what : what + ": " + cause;
	return f;
}

fault fault_within(const fault &f, const std::string &file, const std::string &what)
{
	// The number ends up as words here too: the result carries err 0, and the file of f stays in
	// the words only where it differs from `file`.
	std::string words = f.file == file ? fault_cause(f) : fault_words(f);
	// A report held as a fault names its file in its words.
	if (f.file.empty() && names_file(words, file))
		words.erase(0, file.size() + 2);
	if (!what.empty())
		words = words.empty() ? what : what + ": " + words;
	return fault{0, file, words};
}

fault fault_then(const fault &f, const std::string &after)
{
	std::string cause = fault_cause(f);
	return fault{0, f.file, cause.empty() ? after : cause + "; " + after};
}

std::string fault_cause(const fault &f)
{
	std::string text = f.cause;
	// With err ENOENT, a cause "open" gives "open: No such file or directory", and an empty cause
	// gives the description alone.
	if (f.err)
		text += (text.empty() ? "" : ": ") + std::string(strerror(f.err));
	return text;
}

std::string fault_words(const fault &f)
{
	std::string cause = fault_cause(f);
	if (f.file.empty() || cause == f.file || names_file(cause, f.file))
		return cause;
	return cause.empty() ? f.file : f.file + ": " + cause;
}

std::ostream &operator<<(std::ostream &out, const fault &f)
{
	return out << fault_words(f);
}

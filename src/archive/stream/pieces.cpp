// Cutting an archive's stream into pieces as it is written.
#include "pieces.h"

#include "report.h"
#include "test_hooks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

std::string piece_name(const std::string &archive, unsigned number)
{
	char suffix[32];
	snprintf(suffix, sizeof suffix, ".part%03u", number);
	return archive + suffix;
}

std::string without_piece(const std::string &name)
{
	// The number piece_name gives: three digits or more.
	size_t at = name.rfind(".part");
	if (at == std::string::npos || name.size() - at < 8 ||
	    name.find_first_not_of("0123456789", at + 5) != std::string::npos)
		return name;
	return name.substr(0, at);
}

// --- Writing ------------------------------------------------------------------

namespace
{

// The file being written, committed under its name.
bool commit_file(piece_writer &w)
{
	std::string name = w.file.final_path;
	std::string hex = sha256_end(w.sha);
	if (!commit_pending(w.file)) {
		w.failed = true;
		return false;
	}
	w.names.push_back(name);
	w.hex.push_back(hex);
	w.sizes.push_back(w.in_file);
	test_stop_at("piece", name);
	return true;
}

bool start_file(piece_writer &w, const std::string &name)
{
	w.in_file = 0;
	if (!create_pending(w.file, name) || !sha256_begin(w.sha)) {
		w.failed = true;
		return false;
	}
	return true;
}

} // namespace

bool pieces_begin(piece_writer &w, const std::string &archive, int64_t cut)
{
	w.archive = archive;
	w.cut = cut;
	return start_file(w, cut < 0 ? archive : piece_name(archive, 1));
}

bool pieces_write(piece_writer &w, const void *data, size_t len)
{
	const char *p = static_cast<const char *>(data);
	while (len > 0) {
		// A full piece is committed only once more comes, so that a
		// stream that ends there ends in it.
		if (w.cut >= 0 && w.in_file == w.cut &&
		    (!commit_file(w) ||
		     !start_file(w,
		                 piece_name(w.archive, static_cast<unsigned>(w.names.size() + 1)))))
			return false;
		size_t n = len;
		if (w.cut >= 0 && static_cast<int64_t>(n) > w.cut - w.in_file)
			n = static_cast<size_t>(w.cut - w.in_file);
		if (!write_all(w.file.fd.get(), p, n)) {
			report_errno(errno, "%s", w.file.final_path.c_str());
			w.failed = true;
			return false;
		}
		sha256_add(w.sha, p, n);
		w.in_file += static_cast<int64_t>(n);
		w.bytes += static_cast<int64_t>(n);
		p += n;
		len -= n;
	}
	return true;
}

bool pieces_end(piece_writer &w)
{
	// Never cut after all: the archive whole, under its own name.
	if (w.names.empty())
		w.file.final_path = w.archive;
	if (!commit_file(w))
		return false;
	w.done = true;
	return true;
}

piece_writer::~piece_writer()
{
	if (done)
		return;
	discard_pending(file);
	for (const std::string &name : names)
		unlink(name.c_str());
}

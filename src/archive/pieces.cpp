// Cutting an archive's stream into pieces as it is written, and reading the
// pieces back as one stream.
#include "pieces.h"

#include "report.h"
#include "test_hooks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The number is padded to at least three digits, so piece 1 of "a.tar" is "a.tar.part001", and
// piece 1000 becomes ".part1000" rather than being cut short.
std::string piece_name(const std::string &archive, unsigned number)
{
	char suffix[32];
	snprintf(suffix, sizeof suffix, ".part%03u", number);
	return archive + suffix;
}

// --- Writing ------------------------------------------------------------------

namespace
{

// The file being written, committed under its name.
bool commit_file(piece_writer &w)
{
	// The name and digest are taken before the commit, so what is recorded below does not depend
	// on the state commit_pending leaves in w.file.
	std::string name = w.file.final_path;
	std::string hex = sha256_end(w.sha);
	if (!commit_pending(w.file)) {
		w.failed = true;
		return false;
	}
	// names, hex and sizes grow together, so one index describes one file. A name enters only
	// after its commit succeeded, which lets the destructor unlink exactly what this writer put in
	// place.
	w.names.push_back(name);
	w.hex.push_back(hex);
	w.sizes.push_back(w.in_file);
	test_stop_at("piece", name);
	return true;
}

bool start_file(piece_writer &w, const std::string &name)
{
	// in_file starts again with each file, while w.bytes keeps counting over the whole stream.
	w.in_file = 0;
	if (!create_pending(w.file, name) || !sha256_begin(w.sha)) {
		w.failed = true;
		return false;
	}
	return true;
}

} // namespace

// A negative cut means one file under the archive's own name. Otherwise the first file is begun as
// piece 1 even though the stream may turn out to fit in it; pieces_end settles that.
bool pieces_begin(piece_writer &w, const std::string &archive, int64_t cut)
{
	w.archive = archive;
	w.cut = cut;
	return start_file(w, cut < 0 ? archive : piece_name(archive, 1));
}

// Splits the data across as many files as it needs. With a cut of 100 and 60 bytes in the file,
// 140 more bytes go as 40, a commit, then 100; that second piece stays pending although full.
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
		// Hashed only after the write succeeded, and from the same bytes, so the digest describes
		// what went into this file.
		sha256_add(w.sha, p, n);
		w.in_file += static_cast<int64_t>(n);
		w.bytes += static_cast<int64_t>(n);
		p += n;
		len -= n;
	}
	return true;
}

// With a cut of 100, a stream of exactly 100 bytes has committed nothing yet and ends under the
// plain archive name; 101 bytes end as .part001 and .part002.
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

// Unless pieces_end succeeded, the pending file and every committed piece are removed, so an
// abandoned archive leaves no partial set behind.
piece_writer::~piece_writer()
{
	if (done)
		return;
	discard_pending(file);
	for (const std::string &name : names)
		unlink(name.c_str());
}

// --- Reading ------------------------------------------------------------------

namespace
{

bool open_file(piece_reader &r)
{
	r.fd.reset(open(r.files[r.at].name.c_str(), O_RDONLY | O_CLOEXEC));
	if (!r.fd)
		return false;
	return !r.hash || sha256_begin(r.sha);
}

// The end of the file being read: its digest kept, the next one opened.
// False with errno set when the next cannot be opened.
bool next_file(piece_reader &r)
{
	// Digests are added in file order, so found[i] belongs to files[i].
	if (r.hash)
		r.found.push_back(sha256_end(r.sha));
	r.fd.reset();
	// After the last file the descriptor stays empty and at equals the number of files, which
	// pieces_read takes as the end of the stream.
	if (++r.at == r.files.size())
		return true;
	return open_file(r);
}

} // namespace

// Opens every file once up front, so all that cannot be opened are reported before any reading.
// Only the first descriptor is kept; the others close at the end of their turn.
bool pieces_open(piece_reader &r, const std::vector<stream_file> &files, bool hash)
{
	r.files = files;
	r.hash = hash;
	r.at = 0;
	r.found.clear();
	bool ok = !files.empty();
	for (size_t i = 0; i < files.size(); i++) {
		unique_fd fd(open(files[i].name.c_str(), O_RDONLY | O_CLOEXEC));
		if (!fd) {
			report_errno(errno, "%s", files[i].name.c_str());
			ok = false;
		} else if (i == 0) {
			r.fd = std::move(fd);
		}
	}
	if (!ok) {
		r.fd.reset();
		return false;
	}
	return !hash || sha256_begin(r.sha);
}

la_ssize_t pieces_read(struct archive *a, void *ctx, const void **block)
{
	piece_reader &r = *static_cast<piece_reader *>(ctx);
	while (r.fd) {
		ssize_t n = read_some(r.fd.get(), r.buf.data(), r.buf.size());
		if (n < 0) {
			int err = errno;
			archive_set_error(a, err, "%s: %s", r.files[r.at].name.c_str(),
			                  strerror(err));
			return -1;
		}
		if (n > 0) {
			if (r.hash)
				sha256_add(r.sha, r.buf.data(), static_cast<size_t>(n));
			*block = r.buf.data();
			return n;
		}
		// next_file has already moved r.at on, so the message names the file that would not open.
		if (!next_file(r)) {
			int err = errno;
			archive_set_error(a, err, "%s: %s", r.files[r.at].name.c_str(),
			                  strerror(err));
			return -1;
		}
	}
	return 0;
}

// Reads whatever the archive reader left unread, since a digest must cover its file to the last
// byte, then compares the digests.
bool pieces_finish(piece_reader &r)
{
	bool ok = true;
	while (r.at < r.files.size()) {
		if (!r.fd && !open_file(r)) {
			report_errno(errno, "%s", r.files[r.at].name.c_str());
			ok = false;
			break;
		}
		ssize_t n = read_some(r.fd.get(), r.buf.data(), r.buf.size());
		if (n < 0) {
			report_errno(errno, "%s", r.files[r.at].name.c_str());
			ok = false;
			break;
		}
		if (n > 0) {
			if (r.hash)
				sha256_add(r.sha, r.buf.data(), static_cast<size_t>(n));
			continue;
		}
		if (r.hash)
			r.found.push_back(sha256_end(r.sha));
		r.fd.reset();
		r.at++;
	}
	// After an early break found is shorter than files, so only files read to their end are
	// compared; without hashing it is empty.
	for (size_t i = 0; i < r.found.size(); i++) {
		const stream_file &f = r.files[i];
		if (!f.hex.empty() && r.found[i] != f.hex) {
			report("%s: SHA-256 %s does not match the manifest's %s", f.name.c_str(),
			       r.found[i].c_str(), f.hex.c_str());
			ok = false;
		}
	}
	return ok;
}

// The reader keeps calling pieces_read with the address of in, so in must outlive it.
archive_reader pieces_archive(piece_reader &in, const std::vector<stream_file> &files,
                              const std::string &name)
{
	if (!pieces_open(in, files, false))
		return nullptr;
	return open_archive_reader(&in, pieces_read, name);
}

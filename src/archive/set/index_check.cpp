// An archive's entry checked against its index.
#include "index_check.h"

#include "checksum.h"

#include <algorithm>
#include <archive_entry.h>
#include <utility>
#include <vector>

bool recorded_index(const set_archive &s, set_index &x, fault &why)
{
	if (s.index_rebuilt ? !read_index_fd(s.index, s.index_rebuilt->get(), x, why)
	                    : !read_index(s.index, x, why))
		return false;
	if (!s.index_sha256.empty() && s.index_sha256 != x.sha256) {
		why = fault_of(s.index, "its SHA-256 does not match the set's record");
		return false;
	}
	return true;
}

// Adds n zeros to the digest: a hole of a sparse file, as the file reads.
static void add_zeros(sha256 &digest, std::vector<char> &buf, int64_t n)
{
	std::fill(buf.begin(), buf.end(), 0);
	while (n > 0) {
		size_t k =
		    static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
		sha256_add(digest, buf.data(), k);
		n -= static_cast<int64_t>(k);
	}
}

// Adds the stored bytes [at, at + n) of the stream to the digest.
static bool add_stored(sha256 &digest, archive_stream &st, std::vector<char> &buf, int64_t at,
                       int64_t n, fault &why)
{
	for (int64_t end = at + n; at < end;) {
		size_t ask = static_cast<size_t>(std::min<int64_t>(end - at, buf.size()));
		ssize_t got = read_at(st, at, buf.data(), ask, why);
		if (got <= 0) {
			if (got == 0)
				why = fault_of("", "the archive ends inside its data");
			return false;
		}
		sha256_add(digest, buf.data(), static_cast<size_t>(got));
		at += got;
	}
	return true;
}

bool data_matches(archive_stream &st, const index_entry &e, fault &why)
{
	// Only a file's data is hashed: a symbolic link's target in newc is
	// counted as data but checked as the header is, by libarchive.
	if (e.stored == 0 || e.kind != 'f')
		return true;
	if (e.sha256.empty()) {
		why = fault_of("", "its index gives its data no SHA-256");
		return false;
	}
	sha256 digest;
	if (!sha256_begin(digest)) {
		why = fault_of("", "cannot hash");
		return false;
	}
	std::vector<char> buf(1 << 17);
	if (e.holes_data.empty()) {
		if (!add_stored(digest, st, buf, e.data, e.stored, why))
			return false;
	} else {
		// The index's digest is of the file as it reads, holes and all;
		// a sparse file's extents are stored one after the other.
		int64_t at = 0, stored = 0;
		for (const extent &x : e.holes_data) {
			if (x.offset < at || x.length < 0 || x.offset + x.length > e.size ||
			    stored + x.length > e.stored) {
				why = fault_of(
				    "", "its index's map of its holes does not fit its size");
				return false;
			}
			add_zeros(digest, buf, x.offset - at);
			if (!add_stored(digest, st, buf, e.data + stored, x.length, why))
				return false;
			at = x.offset + x.length;
			stored += x.length;
		}
		add_zeros(digest, buf, e.size - at);
	}
	std::string hex = sha256_end(digest);
	if (hex != e.sha256) {
		why = fault_of("", "its data's SHA-256 " + hex + " does not match its index's " +
		                       e.sha256);
		return false;
	}
	return true;
}

void give_numbers(struct archive_entry *a, const index_entry &e)
{
	if (e.kind == 'd')
		return;
	if (e.kind == 'f' && e.nlink > 1) {
		archive_entry_set_dev(a, static_cast<dev_t>(e.dev));
		archive_entry_set_ino64(a, static_cast<la_int64_t>(e.ino));
	}
	archive_entry_set_nlink(a, static_cast<unsigned>(e.nlink));
}

// SHA-256 and the checksum lines that carry it: fed as the bytes go by, so
// that nothing is read twice, and written and read as sha256sum does.
#ifndef LOTSPLIT_ARCHIVE_CHECKSUM_H
#define LOTSPLIT_ARCHIVE_CHECKSUM_H

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;
struct md_ctx_free {
	void operator()(struct evp_md_ctx_st *ctx) const;
};

// A digest being taken; it owns its context.
struct sha256 {
	std::unique_ptr<struct evp_md_ctx_st, md_ctx_free> ctx;
};
// Reports a failure to start.
bool sha256_begin(sha256 &s);
void sha256_add(sha256 &s, const void *data, size_t len);
// 64 lower-case hex digits; the digest is done.
std::string sha256_end(sha256 &s);
// A digest of SHA-256's 32 bytes in lower-case hex.
std::string sha256_hex(const unsigned char *md);
// The same as its 32 bytes, into md.
void sha256_end_bytes(sha256 &s, unsigned char *md);

// The SHA-256 of a whole file; reports a failure.
bool sha256_file(const std::string &path, std::string &hex);

// A checksum line: "HEX  NAME\n", or "\HEX  NAME\n" with a backslash or a
// newline of NAME escaped, as sha256sum writes it.
std::string checksum_line(const std::string &hex, const std::string &name);
// One such line without its newline; a "*" for the second space (binary
// mode) and upper-case digits are taken too; false when it is none.
bool parse_checksum_line(const std::string &line, std::string &hex, std::string &name);
// The longest checksum line: a name of PATH_MAX bytes, every byte escaped.
const size_t CHECKSUM_LINE_MAX = 2 * 4096 + 80;
// A checksum file of one line that names `named` by its file name (or, as
// sets written before did, by `named` itself); false when absent or not such
// a line (not reported: an absent checksum is an archive not done).
bool read_checksum_file(const std::string &file, const std::string &named, std::string &hex);

#endif

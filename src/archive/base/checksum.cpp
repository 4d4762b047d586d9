// SHA-256 through libcrypto, and sha256sum's lines.
#include "checksum.h"

#include "fd.h"
#include "report.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <vector>

void md_ctx_free::operator()(struct evp_md_ctx_st *ctx) const
{
	EVP_MD_CTX_free(ctx);
}

// The algorithm fetched once, and a digest's context used again, for the
// digest of every entry's data is taken too.
static const EVP_MD *sha256_md()
{
	static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
	return md;
}

bool sha256_begin(sha256 &s)
{
	if (!s.ctx)
		s.ctx.reset(EVP_MD_CTX_new());
	if (!s.ctx || !sha256_md() || EVP_DigestInit_ex2(s.ctx.get(), sha256_md(), nullptr) != 1) {
		report("SHA-256: cannot start a digest");
		s.ctx.reset();
		return false;
	}
	return true;
}

void sha256_add(sha256 &s, const void *data, size_t len)
{
	// Cannot fail for a digest that started.
	EVP_DigestUpdate(s.ctx.get(), data, len);
}

void sha256_end_bytes(sha256 &s, unsigned char *md)
{
	unsigned int len = 0;
	EVP_DigestFinal_ex(s.ctx.get(), md, &len);
}

std::string sha256_end(sha256 &s)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	EVP_DigestFinal_ex(s.ctx.get(), md, &len);
	return sha256_hex(md);
}

std::string sha256_hex(const unsigned char *md)
{
	static const char digits[] = "0123456789abcdef";
	std::string hex;
	for (unsigned int i = 0; i < 32; i++) {
		hex += digits[md[i] >> 4];
		hex += digits[md[i] & 15];
	}
	return hex;
}

bool sha256_file(const std::string &path, std::string &hex)
{
	unique_fd fd;
	std::string why;
	if (!open_regular(path, fd, why)) {
		report("%s: %s", path.c_str(), why.c_str());
		return false;
	}
	sha256 s;
	if (!sha256_begin(s))
		return false;
	std::vector<char> buf(1 << 17);
	for (;;) {
		ssize_t n = read_some(fd.get(), buf.data(), buf.size());
		if (n < 0) {
			report_errno(errno, "%s", path.c_str());
			return false;
		}
		if (n == 0)
			break;
		sha256_add(s, buf.data(), static_cast<size_t>(n));
	}
	hex = sha256_end(s);
	return true;
}

// sha256sum marks a name holding a backslash or a newline with a leading
// backslash and escapes both; every other name stands as it is.
std::string checksum_line(const std::string &hex, const std::string &name)
{
	if (name.find_first_of("\\\n") == std::string::npos)
		return hex + "  " + name + "\n";
	std::string escaped;
	for (char c : name) {
		if (c == '\\')
			escaped += "\\\\";
		else if (c == '\n')
			escaped += "\\n";
		else
			escaped += c;
	}
	return "\\" + hex + "  " + escaped + "\n";
}

bool parse_checksum_line(const std::string &line, std::string &hex, std::string &name)
{
	size_t at = 0;
	bool escaped = !line.empty() && line[0] == '\\';
	if (escaped)
		at = 1;
	if (line.size() < at + 66)
		return false;
	hex = line.substr(at, 64);
	if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
		return false;
	for (char &c : hex)
		if (c >= 'A' && c <= 'F')
			c = static_cast<char>(c - 'A' + 'a');
	if (line[at + 64] != ' ' || (line[at + 65] != ' ' && line[at + 65] != '*'))
		return false;
	std::string rest = line.substr(at + 66);
	if (!escaped) {
		name = rest;
		return !name.empty();
	}
	name.clear();
	for (size_t i = 0; i < rest.size(); i++) {
		if (rest[i] != '\\') {
			name += rest[i];
			continue;
		}
		if (++i == rest.size())
			return false;
		if (rest[i] == 'n')
			name += '\n';
		else if (rest[i] == '\\')
			name += '\\';
		else
			return false;
	}
	return !name.empty();
}

bool read_checksum_file(const std::string &file, const std::string &named, std::string &hex)
{
	unique_fd fd;
	std::string why;
	if (!open_regular(file, fd, why))
		return false;
	// One line of a name of at most PATH_MAX, escaped.
	std::vector<char> buf(CHECKSUM_LINE_MAX);
	ssize_t n = pread_full(fd.get(), buf.data(), buf.size(), 0);
	if (n <= 0 || static_cast<size_t>(n) == buf.size() || buf[n - 1] != '\n')
		return false;
	std::string text(buf.data(), static_cast<size_t>(n) - 1);
	std::string name;
	if (text.find('\n') != std::string::npos || !parse_checksum_line(text, hex, name))
		return false;
	// By its file name, or in a set written before, by its path from the
	// folder of the run.
	size_t slash = named.rfind('/');
	return name == named || (slash != std::string::npos && name == named.substr(slash + 1));
}

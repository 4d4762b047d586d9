// The pax format's headers, made here: libarchive's pax writer keeps one
// value for a mode's group bits and an ACL's group entry, spells attribute
// names URL-encoded, writes a time before 1970 with a fraction a second
// early and no access time of 0, and says hdrcharset on every entry.
#include "pax.h"

#include "entries.h"
#include "owner_names.h"

#include <cstring>
#include <sys/sysmacros.h>

static int64_t digits(int64_t n)
{
	int64_t d = 1;
	while (n >= 10) {
		n /= 10;
		d++;
	}
	return d;
}

namespace
{

// "LEN key=value\n", LEN counting itself.
void add_record(std::string &out, const std::string &key, const std::string &value)
{
	int64_t body = static_cast<int64_t>(key.size() + value.size()) + 3;
	int64_t len = body + digits(body);
	if (digits(len) > digits(body))
		len++;
	out += std::to_string(len);
	out += ' ';
	out += key;
	out += '=';
	out += value;
	out += '\n';
}

// A time as POSIX spells it: its value in seconds, a fraction of them to
// the nanosecond, so that -1.5 is one and a half seconds before 1970.
std::string time_text(struct timespec t)
{
	int64_t sec = t.tv_sec, nsec = t.tv_nsec;
	std::string s;
	if (sec < 0 && nsec > 0) {
		s = "-";
		sec = -sec - 1;
		nsec = 1000000000 - nsec;
	}
	s += std::to_string(sec);
	if (nsec > 0) {
		char frac[24];
		snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nsec));
		size_t end = strlen(frac);
		while (frac[end - 1] == '0')
			end--;
		s.append(frac, end);
	}
	return s;
}

bool ascii(const std::string &s)
{
	for (unsigned char c : s)
		if (c >= 0x80)
			return false;
	return true;
}

bool valid_utf8(const std::string &s)
{
	size_t i = 0, n = s.size();
	while (i < n) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		size_t more;
		uint32_t cp;
		if (c < 0x80) {
			i++;
			continue;
		} else if ((c & 0xe0) == 0xc0) {
			more = 1;
			cp = c & 0x1f;
		} else if ((c & 0xf0) == 0xe0) {
			more = 2;
			cp = c & 0x0f;
		} else if ((c & 0xf8) == 0xf0) {
			more = 3;
			cp = c & 0x07;
		} else {
			return false;
		}
		for (size_t k = 1; k <= more; k++) {
			if (i + k >= n)
				return false;
			unsigned char d = static_cast<unsigned char>(s[i + k]);
			if ((d & 0xc0) != 0x80)
				return false;
			cp = cp << 6 | (d & 0x3f);
		}
		static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
		if (cp < least[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
			return false;
		i += more + 1;
	}
	return true;
}

// An attribute's name in its record's keyword, as GNU tar spells it: '%'
// and '=' escaped, every other byte as it is.
std::string xattr_keyword(const std::string &name)
{
	std::string k = "SCHILY.xattr.";
	for (char c : name) {
		if (c == '%')
			k += "%25";
		else if (c == '=')
			k += "%3D";
		else
			k += c;
	}
	return k;
}

// An ACL in the kernel's form as the text of a SCHILY.acl record, in the
// kernel's order, named users and groups by number.
bool acl_text(const std::string &kernel, std::string &text)
{
	auto get32 = [&](size_t at) {
		const unsigned char *p =
		    reinterpret_cast<const unsigned char *>(kernel.data()) + at;
		return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 |
		                             static_cast<uint32_t>(p[3]) << 24);
	};
	if (kernel.size() < 4 || (kernel.size() - 4) % 8 != 0 || get32(0) != 2)
		return false;
	text.clear();
	for (size_t at = 4; at < kernel.size(); at += 8) {
		uint32_t word = get32(at);
		uint16_t tag = static_cast<uint16_t>(word & 0xffff);
		uint16_t perm = static_cast<uint16_t>(word >> 16);
		const char *kind;
		bool named = false;
		switch (tag) {
		case 0x01:
			kind = "user";
			break;
		case 0x02:
			kind = "user";
			named = true;
			break;
		case 0x04:
			kind = "group";
			break;
		case 0x08:
			kind = "group";
			named = true;
			break;
		case 0x10:
			kind = "mask";
			break;
		case 0x20:
			kind = "other";
			break;
		default:
			return false;
		}
		if (!text.empty())
			text += ',';
		text += kind;
		text += ':';
		if (named)
			text += std::to_string(get32(at + 4));
		text += ':';
		text += perm & 4 ? 'r' : '-';
		text += perm & 2 ? 'w' : '-';
		text += perm & 1 ? 'x' : '-';
	}
	return true;
}

// A number into a ustar field of `width` bytes: octal digits, then a space
// and a NUL where they fit (width - 2 digits; 11 for the 12-byte fields).
void put_octal(char *field, size_t width, uint64_t n)
{
	size_t ndigits = width == 12 ? 11 : width - 2;
	for (size_t i = ndigits; i-- > 0;) {
		field[i] = static_cast<char>('0' + (n & 7));
		n >>= 3;
	}
	field[ndigits] = ' ';
	if (ndigits + 1 < width)
		field[ndigits + 1] = 0;
}

bool fits_octal(uint64_t n, size_t width)
{
	size_t ndigits = width == 12 ? 11 : width - 2;
	return n < (uint64_t(1) << (3 * ndigits));
}

void put_text(char *field, size_t width, const std::string &s)
{
	memcpy(field, s.data(), std::min(width, s.size()));
}

struct ustar_fields {
	std::string name, prefix, linkname, uname, gname;
	uint64_t mode = 0, uid = 0, gid = 0, size = 0, mtime = 0, devmajor = 0, devminor = 0;
	char type = '0';
};

void ustar_block(const ustar_fields &f, std::string &out)
{
	char h[512];
	memset(h, 0, sizeof h);
	put_text(h, 100, f.name);
	put_octal(h + 100, 8, f.mode);
	put_octal(h + 108, 8, f.uid);
	put_octal(h + 116, 8, f.gid);
	put_octal(h + 124, 12, f.size);
	put_octal(h + 136, 12, f.mtime);
	memset(h + 148, ' ', 8);
	h[156] = f.type;
	put_text(h + 157, 100, f.linkname);
	memcpy(h + 257,
	       "ustar\0"
	       "00",
	       8);
	put_text(h + 265, 32, f.uname);
	put_text(h + 297, 32, f.gname);
	put_octal(h + 329, 8, f.devmajor);
	put_octal(h + 337, 8, f.devminor);
	put_text(h + 345, 155, f.prefix);
	unsigned sum = 0;
	for (unsigned char c : h)
		sum += c;
	put_octal(h + 148, 8, sum);
	// The checksum's field ends in a NUL, then a space.
	h[154] = 0;
	h[155] = ' ';
	out.append(h, sizeof h);
}

// The path into ustar's name and prefix, split at a slash; false when it
// cannot be.
bool split_path(const std::string &path, std::string &name, std::string &prefix)
{
	if (path.size() <= 100) {
		name = path;
		prefix.clear();
		return true;
	}
	for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
		if (at > 155)
			break;
		size_t rest = path.size() - at - 1;
		if (at > 0 && rest > 0 && rest <= 100) {
			prefix = path.substr(0, at);
			name = path.substr(at + 1);
			return true;
		}
	}
	name = path.substr(0, 100);
	prefix.clear();
	return false;
}

char type_of(const struct stat &st, bool link)
{
	if (link)
		return '1';
	switch (st.st_mode & S_IFMT) {
	case S_IFLNK:
		return '2';
	case S_IFCHR:
		return '3';
	case S_IFBLK:
		return '4';
	case S_IFDIR:
		return '5';
	case S_IFIFO:
		return '6';
	default:
		return '0';
	}
}

std::string base_of(const std::string &path, std::string &dir)
{
	std::string p = path;
	while (p.size() > 1 && p.back() == '/')
		p.pop_back();
	size_t slash = p.rfind('/');
	if (slash == std::string::npos) {
		dir.clear();
		return p;
	}
	dir = p.substr(0, slash);
	return p.substr(slash + 1);
}

} // namespace

// The owner in the ustar fields, and in records where a field cannot hold
// it: a number too large, a name too long or not ASCII.
static void owner_fields(const struct stat &st, ustar_fields &f, std::string &records,
                         bool &names_ok)
{
	f.uid = st.st_uid;
	f.gid = st.st_gid;
	if (!fits_octal(f.uid, 8)) {
		add_record(records, "uid", std::to_string(f.uid));
		f.uid = 0;
	}
	if (!fits_octal(f.gid, 8)) {
		add_record(records, "gid", std::to_string(f.gid));
		f.gid = 0;
	}
	f.uname = user_name(st.st_uid);
	f.gname = group_name(st.st_gid);
	for (std::string *n : {&f.uname, &f.gname}) {
		if (n->size() > 32 || !ascii(*n)) {
			names_ok = names_ok && valid_utf8(*n);
			add_record(records, n == &f.uname ? "uname" : "gname", *n);
			n->clear();
		}
	}
}

// What pax keeps beyond the status: the ACLs and the extended attributes;
// false when an ACL cannot be written as text.
static bool extras_records(const entry_extras &x, std::string &records)
{
	std::string text;
	if (!x.acl_access.empty()) {
		if (!acl_text(x.acl_access, text))
			return false;
		add_record(records, "SCHILY.acl.access", text);
	}
	if (!x.acl_default.empty()) {
		if (!acl_text(x.acl_default, text))
			return false;
		add_record(records, "SCHILY.acl.default", text);
	}
	for (const xattr &a : x.xattrs)
		add_record(records, xattr_keyword(a.name), a.value);
	return true;
}

bool pax_header(const list_entry &e, const char *target, const std::string *first, std::string &out)
{
	const struct stat &st = e.st;
	const entry_extras &x = e.extras;
	const bool sparse = x.sparse && !first && S_ISREG(st.st_mode);
	std::string records, charset;
	ustar_fields f;
	f.type = type_of(st, first != nullptr);
	std::string path = e.path;
	if (S_ISDIR(st.st_mode) && (path.empty() || path.back() != '/'))
		path += '/';
	std::string dir, base = base_of(path, dir);
	std::string shown = path;
	if (sparse)
		shown = (dir.empty() ? "" : dir + "/") + "GNUSparseFile.0/" + base;
	bool names_ok = valid_utf8(path);
	if (!split_path(shown, f.name, f.prefix) || !ascii(shown)) {
		if (!sparse)
			add_record(records, "path", path);
	}
	std::string link = first ? *first : target ? std::string(target) : std::string();
	if (!link.empty()) {
		names_ok = names_ok && valid_utf8(link);
		f.linkname = link.substr(0, 100);
		if (link.size() > 100 || !ascii(link))
			add_record(records, "linkpath", link);
	}
	f.mode = st.st_mode & 07777;
	owner_fields(st, f, records, names_ok);
	add_record(records, "atime", time_text(st.st_atim));
	add_record(records, "mtime", time_text(st.st_mtim));
	f.mtime = st.st_mtim.tv_sec > 0 && fits_octal(static_cast<uint64_t>(st.st_mtim.tv_sec), 12)
	              ? static_cast<uint64_t>(st.st_mtim.tv_sec)
	              : 0;
	uint64_t size = 0;
	if (S_ISREG(st.st_mode) && !first) {
		size = static_cast<uint64_t>(st.st_size);
		if (sparse) {
			size = static_cast<uint64_t>(pax_sparse_map_bytes(x.data, st.st_size));
			for (const extent &d : x.data)
				size += static_cast<uint64_t>(d.length);
		}
	}
	if (!fits_octal(size, 12))
		add_record(records, "size", std::to_string(size));
	else
		f.size = size;
	if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
		f.devmajor = major(st.st_rdev);
		f.devminor = minor(st.st_rdev);
		if (!fits_octal(f.devmajor, 8) || !fits_octal(f.devminor, 8)) {
			add_record(records, "SCHILY.devmajor", std::to_string(f.devmajor));
			add_record(records, "SCHILY.devminor", std::to_string(f.devminor));
			f.devmajor = f.devminor = 0;
		}
	}
	if (sparse) {
		add_record(records, "GNU.sparse.major", "1");
		add_record(records, "GNU.sparse.minor", "0");
		add_record(records, "GNU.sparse.name", e.path);
		add_record(records, "GNU.sparse.realsize", std::to_string(st.st_size));
	}
	if (!first && !extras_records(x, records))
		return false;
	// Names that are not UTF-8 are read as the bytes they are.
	if (!names_ok)
		add_record(charset, "hdrcharset", "BINARY");
	records.insert(0, charset);
	out.clear();
	ustar_fields h = f;
	h.type = 'x';
	h.linkname.clear();
	h.size = records.size();
	h.prefix.clear();
	h.name = ((dir.empty() ? "" : dir + "/") + "PaxHeader/" + base).substr(0, 99);
	h.devmajor = h.devminor = 0;
	ustar_block(h, out);
	out += records;
	out.append(static_cast<size_t>(pax_data_bytes(static_cast<int64_t>(records.size()))) -
	               records.size(),
	           '\0');
	ustar_block(f, out);
	return true;
}

int64_t pax_sparse_map_bytes(const std::vector<extent> &data, int64_t size)
{
	int64_t pieces = static_cast<int64_t>(data.size());
	int64_t text = 0;
	for (const extent &x : data)
		text += digits(x.offset) + 1 + digits(x.length) + 1;
	if (data.empty() || data.back().offset + data.back().length < size) {
		pieces++;
		text += digits(size) + 1 + 1 + 1;
	}
	text += digits(pieces) + 1;
	return pax_data_bytes(text);
}

std::string pax_sparse_map(const std::vector<extent> &data, int64_t size)
{
	std::vector<extent> pieces = data;
	if (data.empty() || data.back().offset + data.back().length < size)
		pieces.push_back({size, 0});
	std::string map = std::to_string(pieces.size()) + "\n";
	for (const extent &x : pieces)
		map += std::to_string(x.offset) + "\n" + std::to_string(x.length) + "\n";
	map.resize(static_cast<size_t>(pax_data_bytes(static_cast<int64_t>(map.size()))), '\0');
	return map;
}

int64_t pax_data_bytes(int64_t stored)
{
	return (stored + PAX_BLOCK - 1) / PAX_BLOCK * PAX_BLOCK;
}

int64_t pax_archive_bytes(int64_t entries)
{
	int64_t with_end = entries + 2 * PAX_BLOCK;
	return (with_end + PAX_RECORD - 1) / PAX_RECORD * PAX_RECORD;
}

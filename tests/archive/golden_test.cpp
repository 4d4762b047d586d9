// The sets under tests/golden, made by an earlier release (tests/golden/README
// says which): this build must read them as that release did, write the
// same sets again byte for byte from the same tree, and parse and write each
// of their text files again through the library's own functions.
//
// What depends on the machine, found by making every set twice as root and
// once as an ordinary user, in trees of their own, and comparing:
//   - a newc header: c_ino (the tree's inode numbers), c_uid and c_gid (the
//     user that made the tree), c_devmajor and c_devminor (the file system);
//   - a pax header: uid, gid, uname and gname (the user), and so its
//     checksum; pax holds no inode or device numbers;
//   - an index's e line: UID, GID, DEV and INO, its u and g lines, and, since
//     the compressed bytes follow the headers, a z line's PACKED_OFFSET and
//     PACKED_SIZE; its last line, the SHA-256 of all that;
//   - the compressed bytes of a .zst archive, which hold those headers;
//   - a checksum file's and the manifest's SHA-256, of such archives; the
//     record's INDEX_SHA256 and its last line;
//   - the lists' order: lotsplit lists a folder's entries in readdir's order,
//     which on ext4 follows a hash of the file system's own.
// Everything else, the README of a medium and the lists' and record's list
// SHA-256 with it, is the same on every machine: the tree's bytes, modes and
// times are fixed by tree.sh, its access times too, set after the walk
// (which reads the folders) and kept by the writer's O_NOATIME.
#include "archive/restore.h"
#include "checksum.h"
#include "fd.h"
#include "newc.h"
#include "set_index.h"
#include "set_record.h"
#include "zstd_frames.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <zstd.h>

namespace
{

const std::string golden = GOLDEN_DIR;

std::string digest_of(const std::string &bytes)
{
	sha256 s;
	if (!sha256_begin(s))
		return "";
	sha256_add(s, bytes.data(), bytes.size());
	return sha256_end(s);
}

bool ends_with(const std::string &s, const std::string &end)
{
	return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The regular files below dir, by their paths relative to it, sorted.
std::vector<std::string> files_below(const std::string &dir, const std::string &rel = "")
{
	std::vector<std::string> out;
	std::string path = rel.empty() ? dir : dir + "/" + rel;
	for (const auto &name : dir_names(path)) {
		std::string r = rel.empty() ? name : rel + "/" + name;
		struct stat st;
		if (lstat((dir + "/" + r).c_str(), &st) != 0)
			continue;
		if (S_ISDIR(st.st_mode)) {
			for (const auto &f : files_below(dir, r))
				out.push_back(f);
		} else {
			out.push_back(r);
		}
	}
	std::sort(out.begin(), out.end());
	return out;
}

// A value replaced by the order in which it first came, so that the
// names of one file still share a number, and only they.
struct numbering {
	std::map<std::string, size_t> seen;
	size_t of(const std::string &value)
	{
		auto it = seen.emplace(value, seen.size() + 1).first;
		return it->second;
	}
};

// The numberings of a set, shared by its archives and indexes: a file's
// names may stand in several archives.
struct set_numbers {
	numbering newc_ino, newc_dev, index_ino, index_dev;
};

std::string hex8(size_t n)
{
	char buf[16];
	snprintf(buf, sizeof buf, "%08zX", n);
	return buf;
}

// The first `count` fields of a line, apart by single spaces, and the rest
// as the last: a name with spaces in it stays one.
std::vector<std::string> fields_of(const std::string &line, size_t count)
{
	std::vector<std::string> f;
	size_t at = 0;
	for (size_t i = 0; i < count; i++) {
		size_t space = line.find(' ', at);
		if (space == std::string::npos)
			break;
		f.push_back(line.substr(at, space - at));
		at = space + 1;
	}
	f.push_back(line.substr(at));
	return f;
}

std::string joined(const std::vector<std::string> &fields)
{
	std::string out;
	for (const auto &f : fields)
		out += (out.empty() ? "" : " ") + f;
	return out;
}

// A newc stream, every header's c_ino and c_devmajor/c_devminor numbered in
// the order they came (the tree's inode and the file system's device) and
// c_uid and c_gid zeroed (the user that made the tree).
std::string newc_normal(std::string s, set_numbers &n)
{
	size_t at = 0;
	for (;;) {
		if (at + NEWC_HEADER > s.size() || s.compare(at, 6, "070701") != 0) {
			ADD_FAILURE() << "no newc header at byte " << at;
			return s;
		}
		auto field = [&](int i) { return s.substr(at + 6 + 8 * i, 8); };
		auto set = [&](int i, const std::string &v) { s.replace(at + 6 + 8 * i, 8, v); };
		size_t filesize = std::stoul(field(6), nullptr, 16);
		size_t namesize = std::stoul(field(11), nullptr, 16);
		std::string name = s.substr(at + NEWC_HEADER, namesize ? namesize - 1 : 0);
		std::string dev = field(7) + field(8);
		set(0, hex8(n.newc_ino.of(dev + field(0))));
		set(7, hex8(n.newc_dev.of(dev)));
		set(8, "00000000");
		set(2, "00000000");
		set(3, "00000000");
		at = (at + NEWC_HEADER + namesize + 3) / 4 * 4;
		at = (at + filesize + 3) / 4 * 4;
		if (name == "TRAILER!!!")
			return s;
	}
}

// A pax stream, every header's uid, gid, uname and gname blanked (the user
// that made the tree) and so its checksum. An owner that ustar's fields
// cannot hold would stand in the extended header and change its length: such
// a machine cannot make these sets again, and says so.
std::string pax_normal(std::string s)
{
	size_t at = 0;
	while (at + 512 <= s.size()) {
		size_t used = s.find_first_not_of('\0', at);
		if (used == std::string::npos || used >= at + 512)
			break;
		char type = s[at + 156];
		uint64_t size = strtoull(s.substr(at + 124, 12).c_str(), nullptr, 8);
		if (type == 'x' || type == 'g') {
			std::string records = s.substr(at + 512, size);
			for (const char *key : {" uid=", " gid=", " uname=", " gname="})
				EXPECT_EQ(records.find(key), std::string::npos)
				    << "the extended header at byte " << at << " holds" << key
				    << ": this machine's owner does not fit ustar's fields";
		}
		for (auto f :
		     {std::make_pair(108, 8), std::make_pair(116, 8), std::make_pair(148, 8),
		      std::make_pair(265, 32), std::make_pair(297, 32)})
			s.replace(at + f.first, f.second, f.second, '*');
		at += 512 + (size + 511) / 512 * 512;
	}
	return s;
}

bool unzstd(const std::string &in, std::string &out)
{
	ZSTD_DCtx *d = ZSTD_createDCtx();
	if (!d)
		return false;
	ZSTD_inBuffer ib = {in.data(), in.size(), 0};
	std::vector<char> buf(1 << 17);
	size_t r;
	ZSTD_outBuffer ob;
	do {
		ob = {buf.data(), buf.size(), 0};
		r = ZSTD_decompressStream(d, &ob, &ib);
		if (ZSTD_isError(r))
			break;
		out.append(buf.data(), ob.pos);
	} while (ib.pos < ib.size || ob.pos == ob.size);
	ZSTD_freeDCtx(d);
	return !ZSTD_isError(r) && r == 0;
}

// An index with an e line's UID and GID blanked and its DEV and INO
// numbered in order, its u and g lines blanked (all of the machine and
// user, as in the archive), a z line's PACKED_OFFSET and PACKED_SIZE
// blanked (the compressed bytes hold those headers), and its last line, the
// SHA-256 of all that, checked and blanked.
//
// The goldens' indexes are of version 1, and this build writes version 2:
// one of version 2 is made version 1's after its own parts are checked. Its
// block line must give 1 MiB; an e line's CTIME (the tree's change time,
// of the machine and the moment tree.sh ran) must be a time, and goes; the
// b lines must be as many as the entry's size gives, each the SHA-256 of
// its block of the tree's file where `folder` holds the tree (a file of one
// block: its data's), and go; newc's MTIME is the tree's to the nanosecond,
// of which version 1 gave the seconds the archive holds.
std::string index_normal(const std::string &text, set_numbers &n, const std::string &folder)
{
	std::string out, before;
	const bool v2 = text.compare(0, 25, "lotsplit-archive index 2\n") == 0;
	const bool newc = text.find("\nformat newc\n") != std::string::npos;
	std::string data;   // of the last e line with data: its SHA-256
	std::string file;   // the tree's file, where there
	int64_t blocks = 0; // the b lines its size gives
	int64_t seen = 0;   // and those read
	auto blocks_end = [&] {
		EXPECT_EQ(seen, blocks) << "the block lines of " << file;
		blocks = seen = 0;
	};
	for (const auto &line : split_lines(text)) {
		std::string l = line;
		if (v2 && l.compare(0, 2, "b ") == 0) {
			std::string want = blocks == 1 ? data : "";
			if (blocks > 1 && exists(file))
				want = digest_of(read_file(file).substr(
				    static_cast<size_t>(seen * index_block_size),
				    index_block_size));
			if (!want.empty()) {
				EXPECT_EQ(l.substr(2), want)
				    << "block " << seen + 1 << " of " << file;
			}
			seen++;
			before += line + "\n";
			continue;
		}
		if (v2 && l == "block 1048576") {
			before += line + "\n";
			continue;
		}
		if (v2 && (l.compare(0, 2, "e ") == 0 || l.compare(0, 2, "z ") == 0 ||
		           l.compare(0, 2, "p ") == 0 || l.compare(0, 7, "sha256 ") == 0))
			blocks_end();
		if (v2 && l == "lotsplit-archive index 2")
			l = "lotsplit-archive index 1";
		if (v2 && l.compare(0, 2, "e ") == 0) {
			std::vector<std::string> f = fields_of(l, 17);
			if (f.size() == 18) {
				struct timespec t;
				EXPECT_EQ(sscanf(f[10].c_str(), "%ld.%9ld", &t.tv_sec, &t.tv_nsec),
				          2)
				    << l;
				f.erase(f.begin() + 10);
				// newc holds the seconds of the tree's MTIME, which
				// version 1 gave alone.
				if (newc)
					f[8] = f[8].substr(0, f[8].find('.')) + ".000000000";
				data = f[15];
				file = folder + "/" + f[16];
				blocks = data == "-" ? 0 : index_blocks(std::stoll(f[10]));
				l = joined(f);
			}
		}
		if (l.compare(0, 2, "e ") == 0) {
			std::vector<std::string> f = fields_of(l, 16);
			if (f.size() != 17) {
				ADD_FAILURE() << "an e line of " << f.size() << " fields: " << l;
			} else {
				f[12] = "ino" + std::to_string(n.index_ino.of(f[11] + " " + f[12]));
				f[11] = "dev" + std::to_string(n.index_dev.of(f[11]));
				f[6] = f[7] = "*";
				l = joined(f);
			}
		} else if (l.compare(0, 2, "u ") == 0 || l.compare(0, 2, "g ") == 0) {
			l = l.substr(0, 2) + "*";
		} else if (l.compare(0, 2, "z ") == 0) {
			std::vector<std::string> f = fields_of(l, 4);
			if (f.size() == 5)
				f[3] = f[4] = "*";
			l = joined(f);
		} else if (l.compare(0, 7, "sha256 ") == 0) {
			EXPECT_EQ(l.substr(7), digest_of(before)) << "the index's own SHA-256";
			l = "sha256 *";
		}
		before += line + "\n";
		out += l + "\n";
	}
	return out;
}

// Checksum lines with their SHA-256 checked against the file each names
// (where it is there: a medium holds one piece of the manifest's) and
// blanked.
std::string checksums_normal(const std::string &text, const std::string &folder)
{
	std::string out;
	for (const auto &line : split_lines(text)) {
		std::string hex, name, found;
		if (!parse_checksum_line(line, hex, name)) {
			ADD_FAILURE() << folder << ": not a checksum line: " << line;
			out += line + "\n";
			continue;
		}
		if (exists(folder + "/" + name)) {
			EXPECT_TRUE(sha256_file(folder + "/" + name, found));
			EXPECT_EQ(hex, found) << folder << "/" << name;
		}
		out += checksum_line(std::string(64, '*'), name);
	}
	return out;
}

// The set's record with each list's INDEX_SHA256 checked against the
// indexes beside it and blanked, and its last line checked and blanked.
std::string record_normal(const std::string &text, const std::string &folder)
{
	std::set<std::string> indexes;
	for (const auto &f : files_below(folder)) {
		std::string list_sha256, sha;
		if (ends_with(f, ".idx") && index_summary(folder + "/" + f, list_sha256, sha))
			indexes.insert(sha);
	}
	std::string out, before;
	for (const auto &line : split_lines(text)) {
		std::string l = line;
		if (l.compare(0, 5, "list ") == 0) {
			std::vector<std::string> f = fields_of(l, 4);
			if (f.size() == 5) {
				EXPECT_EQ(indexes.count(f[3]), 1u) << folder << ": " << l;
				f[3] = "*";
			}
			l = joined(f);
		} else if (l.compare(0, 7, "sha256 ") == 0) {
			EXPECT_EQ(l.substr(7), digest_of(before)) << "the record's own SHA-256";
			l = "sha256 *";
		}
		before += line + "\n";
		out += l + "\n";
	}
	return out;
}

// A file of a set, its machine's fields made the same for every machine.
std::string normal(const std::string &name, const std::string &bytes, const std::string &folder,
                   set_numbers &n)
{
	if (ends_with(name, ".idx"))
		return index_normal(bytes, n, folder);
	if (ends_with(name, ".sha256"))
		return checksums_normal(bytes, folder);
	if (ends_with(name, ".set"))
		return record_normal(bytes, folder);
	if (ends_with(name, ".cpio"))
		return newc_normal(bytes, n);
	if (ends_with(name, ".tar"))
		return pax_normal(bytes);
	if (ends_with(name, ".zst")) {
		std::string plain;
		EXPECT_TRUE(unzstd(bytes, plain)) << folder << "/" << name;
		return normal(name.substr(0, name.size() - 4), plain, folder, n);
	}
	return bytes; // the lists, the master list, a README
}

// Text compared as text, with its diff; an archive by its first byte that
// differs, not dumped whole.
void expect_same_bytes(const std::string &want, const std::string &got, const std::string &what)
{
	if (want.find('\0') == std::string::npos && got.find('\0') == std::string::npos) {
		EXPECT_EQ(want, got) << what;
		return;
	}
	if (want == got)
		return;
	size_t at = 0;
	while (at < want.size() && at < got.size() && want[at] == got[at])
		at++;
	ADD_FAILURE() << what << ": " << want.size() << " bytes against " << got.size()
	              << ", first differing at byte " << at;
}

// Where a piece's name has its number: ARCHIVE.partNNN.
size_t piece_suffix(const std::string &name)
{
	size_t part = name.rfind(".part");
	if (part == std::string::npos || part + 5 == name.size())
		return std::string::npos;
	for (size_t i = part + 5; i < name.size(); i++)
		if (name[i] < '0' || name[i] > '9')
			return std::string::npos;
	return part;
}

// Every file of the set in `want` is in `got` with the same bytes, but the
// machine's fields; and `got` holds no other. The pieces of an archive are
// compared as their stream, joined, and each by its size; on a medium,
// where a piece stands alone, with the piece in `pieces_from` (the set's).
void expect_same_set(const std::string &want, const std::string &got,
                     const std::string &pieces_from_want = "",
                     const std::string &pieces_from_got = "")
{
	std::vector<std::string> names = files_below(want), found;
	for (const auto &f : files_below(got))
		if (f.compare(0, 5, "data/") != 0 && f.compare(0, 6, "media/") != 0)
			found.push_back(f);
	ASSERT_EQ(names, found) << got;
	set_numbers nw, ng;
	std::map<std::string, std::vector<std::string>> pieces;
	for (const auto &name : names) {
		std::string w = read_file(want + "/" + name), g = read_file(got + "/" + name);
		size_t part = piece_suffix(name);
		if (part != std::string::npos && pieces_from_want.empty()) {
			pieces[name.substr(0, part)].push_back(name);
		} else if (part != std::string::npos) {
			expect_same_bytes(read_file(pieces_from_want + "/" + name), w,
			                  want + "/" + name);
			expect_same_bytes(read_file(pieces_from_got + "/" + name), g,
			                  got + "/" + name);
		} else {
			expect_same_bytes(normal(name, w, want, nw), normal(name, g, got, ng),
			                  want + "/" + name + " against " + got + "/" + name);
		}
	}
	for (const auto &p : pieces) {
		std::string w, g;
		for (const auto &name : p.second) {
			std::string pw = read_file(want + "/" + name),
			            pg = read_file(got + "/" + name);
			EXPECT_EQ(pw.size(), pg.size()) << name;
			w += pw;
			g += pg;
		}
		expect_same_bytes(normal(p.first, w, want, nw), normal(p.first, g, got, ng),
		                  "the pieces of " + p.first);
	}
}

// Every path below root (symbolic links too) with its modification time:
// to the nanosecond, or in whole seconds as newc holds it.
std::map<std::string, std::string> mtimes(const std::string &root, bool nanoseconds)
{
	std::map<std::string, std::string> out;
	std::vector<std::string> todo = {""};
	while (!todo.empty()) {
		std::string rel = todo.back();
		todo.pop_back();
		std::string path = rel.empty() ? root : root + "/" + rel;
		struct stat st;
		if (lstat(path.c_str(), &st) != 0) {
			out[rel] = "cannot lstat";
			continue;
		}
		out[rel] = std::to_string(st.st_mtim.tv_sec) + "." +
		           std::to_string(nanoseconds ? st.st_mtim.tv_nsec : 0);
		if (S_ISDIR(st.st_mode))
			for (const auto &name : dir_names(path))
				todo.push_back(rel.empty() ? name : rel + "/" + name);
	}
	return out;
}

const char *small_newc_listing =
    "drwxr-x--- 0/0               0 2017-07-14 15:40 data/\n"
    "lrwxrwxrwx 0/0               0 2017-07-14 10:40 data/dangling -> nowhere\n"
    "-rw------- 0/0               0 2017-07-14 06:40 data/empty\n"
    "drwxr-x--- 0/0               0 2017-07-14 13:40 data/empty dir/\n"
    "-rw-r--r-- 0/0               6 2017-07-14 02:40 data/hello.txt\n"
    "drwxr-xr-x 0/0               0 2017-07-14 14:40 data/links/\n"
    "-rw-r--r-- 0/0              10 2017-07-14 08:40 data/links/first\n"
    "lrwxrwxrwx 0/0               0 2017-07-14 09:40 data/links/to-hello -> ../hello.txt\n"
    "hrw-r--r-- 0/0               0 2017-07-14 08:40 data/links/second link to data/links/first\n"
    "drwxr-xr-x 0/0               0 2017-07-14 12:40 data/docs/\n"
    "-rwxr-xr-x 0/0              19 2017-07-14 04:40 data/docs/run.sh\n"
    "-rw-r--r-- 0/0              32 2017-07-14 03:40 data/docs/a note.txt\n"
    "drwx------ 0/0               0 2017-07-14 11:40 data/docs/deep/\n"
    "-rw-r--r-- 0/0             640 2017-07-14 05:40 data/docs/deep/data\n"
    "-rw-r--r-- 0/0            7500 2017-07-14 07:40 data/big\n";

const char *frames_listing =
    "drwxr-xr-x root/root         0 2020-09-13 17:26 data/\n"
    "drwxr-xr-x root/root         0 2020-09-13 16:26 data/sub/\n"
    "lrwxrwxrwx root/root         0 2020-09-13 15:26 data/sub/link -> large\n"
    "-rw-r--r-- root/root   9437184 2020-09-13 13:26 data/sub/large\n"
    "-rw-r--r-- root/root         6 2020-09-13 12:26 data/sub/a-again\n"
    "-rw-r--r-- root/root         5 2020-09-13 14:26 data/z\n"
    "hrw-r--r-- root/root         0 2020-09-13 12:26 data/a link to data/sub/a-again\n";

const char *small_found = "cpio-list.000.cpio: data/links/first\n"
                          "cpio-list.000.cpio: data/links/to-hello\n"
                          "cpio-list.000.cpio: data/links/second\n";

struct GoldenCase {
	const char *name;
	const char *tree;                 // of tree.sh
	std::vector<std::string> options; // lotsplit-archive's, to write it
	const char *verified;             // --verify's output
	std::string listing;              // --list's, in UTC
	const char *pattern;              // for --find
	std::string found;                // its output
	const char *extracted;            // --extract's output
	bool nanoseconds;                 // the format's times
};
PRINTS_AS_NAME(GoldenCase)

const GoldenCase golden_cases[] = {
    {"newc",
     "small",
     {},
     "cpio-list.000.cpio: OK, 15 entries\n",
     small_newc_listing,
     "*/links/*",
     small_found,
     "cpio-list.000.cpio: 15 entries extracted\n",
     false},
    {"pax",
     "small",
     {"--format=pax"},
     "cpio-list.000.tar: OK, 15 entries\n",
     replace_all(small_newc_listing, " 0/0      ", " root/root"),
     "*/links/*",
     replace_all(small_found, ".cpio", ".tar"),
     "cpio-list.000.tar: 15 entries extracted\n",
     true},
    {"zstd",
     "frames",
     {"--format=pax", "--compress=zstd"},
     "cpio-list.000.tar.zst: OK, 3 entries\n"
     "cpio-list.001.tar.zst: OK, 1 entry\n"
     "cpio-list.002.tar.zst: OK, 3 entries\n",
     frames_listing,
     "*/a*",
     "cpio-list.002.tar.zst: data/sub/a-again\n"
     "cpio-list.002.tar.zst: data/a\n",
     "cpio-list.000.tar.zst: 3 entries extracted\n"
     "cpio-list.001.tar.zst: 1 entry extracted\n"
     "cpio-list.002.tar.zst: 3 entries extracted\n",
     true},
    {"pieces",
     "small",
     {"--max-size=4096"},
     "cpio-list.000.cpio: OK, 15 entries in 3 pieces\n",
     small_newc_listing,
     "*/links/*",
     small_found,
     "cpio-list.000.cpio: 15 entries extracted from 3 pieces\n",
     false},
    // The second version of pax, its headers made by the companion.
    {"pax-2",
     "small",
     {"--format=pax"},
     "cpio-list.000.tar: OK, 15 entries\n",
     replace_all(small_newc_listing, " 0/0      ", " root/root"),
     "*/links/*",
     replace_all(small_found, ".cpio", ".tar"),
     "cpio-list.000.tar: 15 entries extracted\n",
     true},
    {"zstd-2",
     "frames",
     {"--format=pax", "--compress=zstd"},
     "cpio-list.000.tar.zst: OK, 3 entries\n"
     "cpio-list.001.tar.zst: OK, 1 entry\n"
     "cpio-list.002.tar.zst: OK, 3 entries\n",
     frames_listing,
     "*/a*",
     "cpio-list.002.tar.zst: data/sub/a-again\n"
     "cpio-list.002.tar.zst: data/a\n",
     "cpio-list.000.tar.zst: 3 entries extracted\n"
     "cpio-list.001.tar.zst: 1 entry extracted\n"
     "cpio-list.002.tar.zst: 3 entries extracted\n",
     true},
};

class Golden : public ArchiveTest, public testing::WithParamInterface<GoldenCase>
{
      protected:
	// Read-only folders of the trees go too.
	void TearDown() override
	{
		shell("/", "chmod -R u+w " + sh_word(base) + " 2>/dev/null");
		ArchiveTest::TearDown();
	}
	// tree.sh with these words, in the work folder.
	void tree(const std::string &words)
	{
		Outcome r = shell(work, "sh " + sh_word(golden + "/tree.sh") + " " + words);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	// A folder of the goldens copied into the work folder.
	void copy_golden(const std::string &from, const std::string &to)
	{
		Outcome r = shell(work, "mkdir -p " + sh_word(to) + " && cp -R " +
		                            sh_word(golden + "/" + from) + "/. " + sh_word(to));
		ASSERT_EQ(r.status, 0) << r.err;
	}
	// The tree as tree.sh makes it, in `folder`/data, its times set.
	void expected_tree(const std::string &name, const std::string &folder)
	{
		make_dir(at(folder));
		tree(name + " " + sh_word(folder + "/data"));
		tree("times " + name + " " + sh_word(folder + "/data"));
	}
	// The tree restored in `out`/data as the case's tree is.
	void expect_restored(const GoldenCase &c, const std::string &out)
	{
		expected_tree(c.tree, "expect");
		EXPECT_EQ(snapshot(at(out + "/data")), snapshot(at("expect/data")));
		EXPECT_EQ(mtimes(at(out + "/data"), c.nanoseconds),
		          mtimes(at("expect/data"), c.nanoseconds));
	}
	// The case's set written afresh in the work folder: the tree, lotsplit's
	// walk of it, lotsplit-archive.
	void write_set(const GoldenCase &c)
	{
		tree(std::string(c.tree) + " data");
		Outcome walk = run({"-c", "1", "data"});
		ASSERT_EQ(walk.status, 0) << walk.err;
		// The walk lists a folder in readdir's order, which differs from file
		// system to file system: its lines are the golden lists' in some
		// order, and the golden lists take their place, so that the
		// archives hold the entries in their order.
		std::vector<std::string> lines, golden_lines;
		for (const auto &list : read_lists(work))
			for (const auto &line : split_lines(list))
				lines.push_back(line);
		for (const auto &list : read_lists(golden + "/" + c.name))
			for (const auto &line : split_lines(list))
				golden_lines.push_back(line);
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(lines.front(), "data");
		std::sort(lines.begin(), lines.end());
		std::sort(golden_lines.begin(), golden_lines.end());
		EXPECT_EQ(lines, golden_lines);
		for (const auto &list : split_lines(read_file(at("cpio-list"))))
			ASSERT_EQ(unlink(at(list).c_str()), 0) << list;
		std::string master = golden + "/" + c.name + "/cpio-list";
		write_file(at("cpio-list"), read_file(master));
		for (const auto &list : split_lines(read_file(master)))
			write_file(at(list), read_file(golden + "/" + c.name + "/" + list));
		// After the walk, which set the folders' access times.
		tree(std::string("times ") + c.tree + " data");
		Outcome r = archive(c.options);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
	}
};

// The golden set, copied, read by this build: verified, listed, searched and
// restored as it was made.
TEST_P(Golden, Read)
{
	const GoldenCase &c = GetParam();
	copy_golden(c.name, at("set"));
	const std::string set = at("set");
	auto in_set = [&](std::vector<std::string> args) {
		Invocation inv;
		inv.program = ARCHIVE_BIN;
		inv.args = std::move(args);
		inv.cwd = set;
		inv.env = {"TZ=UTC"};
		return run_tool(inv);
	};
	Outcome r = in_set({"--verify"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, c.verified);
	EXPECT_EQ(r.err, "");
	r = in_set({"--list"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, c.listing);
	r = in_set({"--find=" + std::string(c.pattern)});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, c.found);
	r = in_set({"--extract=" + at("out")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, c.extracted);
	EXPECT_EQ(r.err, "");
	expect_restored(c, "out");
	// Reading wrote nothing into the set.
	expect_same_set(golden + "/" + c.name, set);
}

// The same tree written by this build makes the golden set again, byte for
// byte but the machine's fields: the sets of each format's version that this
// build writes (pax/ and zstd/ hold the first version of pax, read only).
class GoldenWritten : public Golden
{
};

TEST_P(GoldenWritten, Write)
{
	const GoldenCase &c = GetParam();
	write_set(c);
	expect_same_set(golden + "/" + c.name, work);
}

INSTANTIATE_TEST_SUITE_P(Sets, Golden, testing::ValuesIn(golden_cases),
                         [](const testing::TestParamInfo<GoldenCase> &i) {
	                         std::string name = i.param.name;
	                         std::replace(name.begin(), name.end(), '-', '_');
	                         return name;
                         });

const GoldenCase written_cases[] = {golden_cases[0], golden_cases[3], golden_cases[4],
                                    golden_cases[5]};

INSTANTIATE_TEST_SUITE_P(Sets, GoldenWritten, testing::ValuesIn(written_cases),
                         [](const testing::TestParamInfo<GoldenCase> &i) {
	                         std::string name = i.param.name;
	                         std::replace(name.begin(), name.end(), '-', '_');
	                         return name;
                         });

const GoldenCase &pieces_case = golden_cases[3];

// Each medium of the golden staged set verifies alone in its folder, and
// the media copied into one folder restore the tree.
TEST_F(Golden, ReadStaged)
{
	std::string all = at("all");
	for (unsigned m = 1; m <= 3; m++) {
		std::string medium = "00" + std::to_string(m);
		copy_golden("stage/" + medium, at(medium));
		copy_golden("stage/" + medium, all);
		Invocation inv;
		inv.program = ARCHIVE_BIN;
		inv.args = {"--verify", "--only=" + std::to_string(m), "cpio-list"};
		inv.cwd = at(medium);
		Outcome r = run_tool(inv);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out,
		          "cpio-list.000.cpio.part00" + std::to_string(m) + ": OK, piece " +
		              std::to_string(m) +
		              " of 3 of cpio-list.000.cpio (its checksum: a piece is read as an "
		              "archive only with the others)\n");
		EXPECT_EQ(r.err, "");
	}
	Invocation inv;
	inv.program = ARCHIVE_BIN;
	inv.args = {"--extract=" + at("out"), "cpio-list"};
	inv.cwd = all;
	Outcome r = run_tool(inv);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, pieces_case.extracted);
	expect_restored(pieces_case, "out");
}

// The set in pieces written afresh and staged makes the golden media again.
TEST_F(Golden, WriteStaged)
{
	write_set(pieces_case);
	Outcome r = archive({"--stage=media"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "media/001: medium 1 of 3, cpio-list.000.cpio.part001 (6 linked)\n"
	                 "media/002: medium 2 of 3, cpio-list.000.cpio.part002 (6 linked)\n"
	                 "media/003: medium 3 of 3, cpio-list.000.cpio.part003 (6 linked)\n");
	EXPECT_EQ(dir_names(at("media")), dir_names(golden + "/stage"));
	for (const auto &medium : dir_names(golden + "/stage"))
		expect_same_set(golden + "/stage/" + medium, at("media/" + medium),
		                golden + "/pieces", work);
}

// --- The text files, parsed and written again by the library ----------------

// Every golden file whose name ends so, by its path below the goldens.
std::vector<std::string> golden_files(const std::string &end)
{
	std::vector<std::string> out;
	for (const auto &f : files_below(golden))
		if (ends_with(f, end))
			out.push_back(f);
	return out;
}

class GoldenText : public ArchiveTest
{
};

// The golden index of version 1 as the writer writes it again, in version
// 2: its head's version, a block line after the filter's, a CTIME after
// each ATIME (0, which version 1 does not keep) and, after the lines of
// each entry with data, one b line for each block its size gives.
std::string as_version_2(const std::string &text, const block_digest &b)
{
	std::string hex, out;
	for (unsigned char c : b) {
		const char digits[] = "0123456789abcdef";
		hex += digits[c >> 4];
		hex += digits[c & 15];
	}
	int64_t blocks = 0;
	for (const auto &line : split_lines(text)) {
		if (line.compare(0, 2, "e ") == 0 || line.compare(0, 2, "z ") == 0 ||
		    line.compare(0, 2, "p ") == 0 || line.compare(0, 7, "sha256 ") == 0) {
			for (; blocks > 0; blocks--)
				out += "b " + hex + "\n";
		}
		if (line.compare(0, 7, "sha256 ") == 0)
			break;
		if (line == "lotsplit-archive index 1") {
			out += "lotsplit-archive index 2\n";
		} else if (line.compare(0, 7, "filter ") == 0) {
			out += line + "\nblock 1048576\n";
		} else if (line.compare(0, 2, "e ") == 0) {
			std::vector<std::string> f = fields_of(line, 16);
			blocks = f[15] == "-" ? 0 : index_blocks(std::stoll(f[10]));
			f.insert(f.begin() + 10, "0.000000000");
			out += joined(f) + "\n";
		} else {
			out += line + "\n";
		}
	}
	return out + "sha256 " + digest_of(out) + "\n";
}

// An index read and written again through the index writer: version 1's
// entries written in version 2, the same bytes but for what version 2
// adds, and read back the same.
TEST_F(GoldenText, IndexWrittenAgain)
{
	std::vector<std::string> indexes = golden_files(".idx");
	ASSERT_EQ(indexes.size(), 13u);
	block_digest some;
	some.fill(0x5a);
	for (const auto &f : indexes) {
		set_index x;
		fault why;
		std::string hex;
		ASSERT_TRUE(read_index(golden + "/" + f, x, why)) << f << ": " << why;
		EXPECT_EQ(x.version, 1) << f;
		EXPECT_EQ(x.block_size, 0) << f;
		index_writer w;
		ASSERT_TRUE(
		    index_begin(w, at("again.idx"), x.list, x.list_sha256, x.format, x.filter))
		    << f;
		for (auto &e : x.entries) {
			EXPECT_TRUE(e.blocks.empty()) << f;
			EXPECT_EQ(e.ctime.tv_sec, 0) << f;
			if (!e.sha256.empty())
				e.blocks.assign(static_cast<size_t>(index_blocks(e.size)), some);
			index_add(w, e);
		}
		for (const auto &z : x.frames)
			index_add_frame(w, z);
		for (const auto &p : x.pieces)
			index_add_piece(w, p);
		ASSERT_TRUE(index_commit(w, hex)) << f;
		std::string want = as_version_2(read_file(golden + "/" + f), some);
		EXPECT_EQ(read_file(at("again.idx")), want) << f;
		EXPECT_EQ("sha256 " + hex + "\n", want.substr(want.size() - 72)) << f;
		set_index y;
		ASSERT_TRUE(read_index(at("again.idx"), y, why)) << f << ": " << why;
		EXPECT_EQ(y.version, 2) << f;
		ASSERT_EQ(y.entries.size(), x.entries.size()) << f;
		for (size_t i = 0; i < x.entries.size(); i++) {
			std::string a, b;
			index_text(a, x.entries[i]);
			index_text(b, y.entries[i]);
			EXPECT_EQ(a, b) << f;
		}
		std::string list_sha256, sha;
		ASSERT_TRUE(index_summary(golden + "/" + f, list_sha256, sha)) << f;
		EXPECT_EQ(list_sha256, x.list_sha256) << f;
		EXPECT_EQ(sha, x.sha256) << f;
		// The list the index names is the list beside it, as archived (a
		// medium holds none).
		std::string list = golden + "/" + dir_of(f) + "/" + x.list, list_hex;
		if (exists(list)) {
			ASSERT_TRUE(sha256_file(list, list_hex)) << f;
			EXPECT_EQ(list_hex, x.list_sha256) << f;
		}
	}
}

// A set's record read and written again: the same bytes.
TEST_F(GoldenText, RecordWrittenAgain)
{
	std::vector<std::string> records = golden_files(".set");
	ASSERT_EQ(records.size(), 9u);
	for (const auto &f : records) {
		set_record r;
		fault why;
		std::string master = golden + "/" + f.substr(0, f.size() - 4);
		ASSERT_TRUE(read_record(master, r, why)) << f << ": " << why;
		EXPECT_EQ(record_text(r), read_file(golden + "/" + f)) << f;
	}
}

// Every checksum line (the archives', the pieces', the manifests') parsed and
// written again: the same bytes, and the SHA-256 of the file it names.
TEST_F(GoldenText, ChecksumLinesWrittenAgain)
{
	std::vector<std::string> files = golden_files(".sha256");
	ASSERT_EQ(files.size(), 24u);
	for (const auto &f : files) {
		std::string again;
		for (const auto &line : split_lines(read_file(golden + "/" + f))) {
			std::string hex, name, found;
			ASSERT_TRUE(parse_checksum_line(line, hex, name)) << f << ": " << line;
			again += checksum_line(hex, name);
			std::string named = golden + "/" + dir_of(f) + "/" + name;
			if (exists(named)) {
				ASSERT_TRUE(sha256_file(named, found));
				EXPECT_EQ(hex, found) << f << ": " << name;
			}
		}
		EXPECT_EQ(again, read_file(golden + "/" + f)) << f;
	}
}

bool append_sink(void *ctx, const void *data, size_t len)
{
	static_cast<std::string *>(ctx)->append(static_cast<const char *>(data), len);
	return true;
}

// A zstd archive's frames: the table rebuilt from the file is its index's,
// and its stream compressed again by the frame writer is the same bytes.
TEST_F(GoldenText, FramesWrittenAgain)
{
	std::vector<std::string> archives = golden_files(".zst");
	ASSERT_EQ(archives.size(), 6u);
	for (const auto &f : archives) {
		set_index x;
		fault why;
		fault err;
		ASSERT_TRUE(read_index(golden + "/" + f + ".idx", x, why)) << f << ": " << why;
		unique_fd fd(open((golden + "/" + f).c_str(), O_RDONLY | O_CLOEXEC));
		ASSERT_TRUE(fd) << f;
		std::vector<frame_info> table;
		ASSERT_TRUE(frames_scan(fd.get(), table, err)) << f << ": " << err;
		EXPECT_EQ(table, index_frame_table(x)) << f;
		std::string bytes = read_file(golden + "/" + f), plain, again;
		ASSERT_TRUE(unzstd(bytes, plain)) << f;
		frame_writer w;
		ASSERT_TRUE(frames_start(w, frame_options(), append_sink, &again)) << w.err;
		ASSERT_TRUE(frames_add(w, plain.data(), plain.size())) << w.err;
		ASSERT_TRUE(frames_finish(w)) << w.err;
		EXPECT_EQ(frames_table(w), table) << f;
		EXPECT_TRUE(again == bytes) << f << ": compressed again into other bytes";
	}
}

} // namespace

// The index beside each archive (ARCHIVE.idx): for every entry its name,
// where its header and data stand in the archive's stream, what the tree
// said of it (kind, mode, owners, times, size, device, inode and link
// count) and the SHA-256 of its data; then the zstd frames and the pieces
// the stream was cut into; and last the SHA-256 of everything before that
// line. It lets a set relink the names of one file across archives, find
// and restore one entry without reading its archive whole, and be browsed
// without reading its archives' data.
//
// One line a record, its fields apart by single spaces, a name last and
// escaped as sha256sum escapes one (a backslash and a newline), so that the
// file reads with any text tool:
//
//   lotsplit-archive index 2
//   list SHA256 NAME                 the list, as archived
//   format newc|pax
//   filter none|zstd|xz|gzip|lz4
//   block 1048576                    the size of the blocks of the b lines
//   e HEADER DATA STORED KIND MODE UID GID MTIME ATIME CTIME SIZE DEV INO NLINK RDEV SHA256 NAME
//   u NAME / g NAME                  the entry's owner and group by name
//   l TARGET                         a symbolic link's target
//   h NAME                           an earlier name of the same file here
//   x NAME VALUE                     an extended attribute, VALUE in base64
//   a ACL / d ACL                    access, default ACL, the kernel's form in base64
//   s OFFSET LENGTH                  where a sparse file holds data
//   b SHA256                         a block of its data, the entry's last lines
//   z OFFSET SIZE PACKED_OFFSET PACKED_SIZE   a zstd frame
//   p NUMBER OFFSET SIZE             a piece of the stream, in its final form
//   sha256 HEX
//
// KIND is one of f d l c b p s; MODE is octal, at most 07777; times are
// SECONDS.NANOSECONDS, the tree's (newc holds MTIME's seconds alone), and
// ATIME is - when not kept; RDEV is MAJOR,MINOR;
// SHA256 is - for an entry without data here. Numbers are digits alone (a
// minus where they may be negative), a field is never empty, and a line with
// any field otherwise is refused by its number. An entry with a SHA256 has
// one b line for each block of its SIZE, no more, no fewer.
//
// Version 1, still read, has no block line, no CTIME and no b lines, and
// its MTIME is what the archive holds (whole seconds in newc).
//
// With zstd (zstd_frames.h) a z line follows the entries for every frame, in
// order: the frame holds bytes [OFFSET, OFFSET + SIZE) of the uncompressed
// stream and is bytes [PACKED_OFFSET, PACKED_OFFSET + PACKED_SIZE) of the
// compressed one, counted in the whole stream when it is cut into pieces.
// An entry's frame is the one that holds its HEADER (or DATA), at that offset
// less the frame's OFFSET. A p line is a piece, numbered from 1, bytes
// [OFFSET, OFFSET + SIZE) of the file's stream. read_index refuses frames
// that do not follow each other from byte 0 in both streams, a frame larger
// than frames_max_size (or packed larger than zstd's bound for its size),
// frames that end before the entries' data does, and pieces out of order or
// holding other than the frames' bytes, and entries whose headers do not
// come each after the one before, or whose data comes before its header.
// zstd archives written before the
// frames have no z lines.
#ifndef LOTSPLIT_ARCHIVE_SET_INDEX_H
#define LOTSPLIT_ARCHIVE_SET_INDEX_H

#include "attrs.h"
#include "checksum.h"
#include "entries.h"
#include "fault.h"
#include "format.h"
#include "pending.h"
#include "zstd_frames.h"

#include <array>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// The SHA-256 of one block of an entry's data, in bytes.
using block_digest = std::array<unsigned char, 32>;

// Every index since version 2 gives, for each entry with data, the SHA-256
// of each block of this many bytes of its data as it reads (holes and all),
// the last block shorter: so a reader at any offset checks what it serves.
constexpr int64_t index_block_size = 1 << 20;

struct index_entry {
	std::string name;
	int64_t header = 0; // offsets in the uncompressed stream
	int64_t data = 0;
	int64_t stored = 0; // bytes of data there
	char kind = 'f';
	mode_t mode = 0; // the permission bits
	int64_t uid = 0, gid = 0;
	std::string uname, gname;
	struct timespec mtime = {}, atime = {};
	bool has_atime = false;
	int64_t size = 0;
	uint64_t dev = 0, ino = 0, nlink = 1;
	uint32_t rdev_major = 0, rdev_minor = 0;
	std::string sha256; // "" for none
	std::string target; // a link's
	std::string first;  // an earlier name of the file in this archive
	std::vector<xattr> xattrs;
	std::string acl_access, acl_default;
	std::vector<extent> holes_data;   // of a sparse file
	struct timespec ctime = {};       // what the tree said; version 2 on
	std::vector<block_digest> blocks; // empty in an index of version 1
};

struct index_frame {
	int64_t offset, size, packed_offset, packed_size;
};

struct index_piece {
	unsigned number;
	int64_t offset, size;
};

struct set_index {
	std::string list, list_sha256;
	std::string format, filter;
	int version = 1;
	int64_t block_size = 0; // 0: version 1, without block digests
	std::vector<index_entry> entries;
	std::vector<index_frame> frames;
	std::vector<index_piece> pieces;
	std::string sha256; // of the index itself, from its last line
};

// The index's frames as the frame reader takes them (frames_read), for a
// read of any range of the archive's stream; empty without z lines.
std::vector<frame_info> index_frame_table(const set_index &x);

// For a reader of a zstd archive whole: the frames its index gives, read
// for them alone; empty when the archive is not zstd's, or its index is not
// there or not whole (it is read through libarchive's filter then).
std::vector<frame_info> archive_frame_table(const std::string &archive);

// The index's letter of a kind of file (its S_IFMT bits, which libarchive's
// AE_IF* are too), '?' for none.
char index_kind_of(mode_t type);

// The name of an archive's index.
std::string index_name(const std::string &archive);

// What the index says of an entry of a list, its offsets and data's SHA-256
// left to the writer.
index_entry index_of(format_kind fmt, const list_entry &e, const char *target,
                     const std::string *first, int64_t stored);

// The lines of an entry, appended to out; the first lines of an index, and
// its size with every line but the entries', frames and pieces: what the
// plan needs to size an index exactly.
void index_text(std::string &out, const index_entry &e);
// The block lines of an entry of `size` bytes with data: one a block, the
// last shorter.
int64_t index_blocks(int64_t size, int64_t block_size = index_block_size);
// A block's digest from its 64 lower-case hex digits; false for other text.
bool block_digest_of(const std::string &hex, block_digest &b);
// The modification time the archive holds of an entry, as its index gives
// it: the index keeps the tree's to the nanosecond, newc whole seconds.
struct timespec archived_mtime(const set_index &x, const index_entry &e);
std::string index_head(const std::string &list, const std::string &list_sha256,
                       const std::string &format, const std::string &filter);
constexpr int64_t index_tail_bytes = 7 + 64 + 1; // "sha256 HEX\n"

// Written as the archive is: entry after entry, to a pending file, with its
// digest taken on the way.
struct index_writer {
	pending_file file;
	sha256 digest;
	std::string text; // not written yet
	bool failed = false;
};
bool index_begin(index_writer &w, const std::string &path, const std::string &list,
                 const std::string &list_sha256, const std::string &format,
                 const std::string &filter);
void index_add(index_writer &w, const index_entry &e);
void index_add_frame(index_writer &w, const index_frame &f);
void index_add_piece(index_writer &w, const index_piece &p);
// Its last line, flushed and renamed into place; the index's SHA-256 in hex.
bool index_commit(index_writer &w, std::string &hex);

// Reads and checks an index; false when it is absent or does not match its
// own checksum, the fault (of the index's file) in `why`, not reported: the
// caller says what follows. Without `entries`, the entries are only checked,
// not kept.
bool read_index(const std::string &path, set_index &x, fault &why, bool entries = true);
// The same of an index open at `fd` (one rebuilt in memory), named `path`;
// read from its start at its own offset, so that several may read one fd.
bool read_index_fd(const std::string &path, int fd, set_index &x, fault &why, bool entries = true);

// The list's SHA-256 and the index's own, from its second and last lines,
// unchecked: for the set's record, which names what each index must hold.
bool index_summary(const std::string &path, std::string &list_sha256, std::string &sha256);

// The escaping of names in the index, for the other readers of its lines.
std::string escape_name(const std::string &name);
bool unescape_name(const std::string &text, std::string &name);

#endif

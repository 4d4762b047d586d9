// The table of a mounted set, built from the entries of its indexes.
#include "mount_tree.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace
{

// The parent goes into the hash, so that one component under many folders, such as "src", spreads
// over the slots. grow_slots, add_name and tree_lookup must all use this same function, or names
// already placed are no longer found.
size_t hash_of(uint32_t parent, std::string_view text)
{
	return std::hash<std::string_view>()(text) ^ (size_t(parent) * 0x9e3779b97f4a7c15ULL);
}

// Returns an offset and not a pointer, because the pool moves as it grows. For the same reason
// text must not be a view of the pool itself.
uint64_t put_text(mount_tree &t, std::string_view text)
{
	uint64_t at = t.pool.size();
	t.pool.insert(t.pool.end(), text.begin(), text.end());
	return at;
}

// Copied byte by byte, as numbers stand in the pool between texts at whatever offset comes, with
// no alignment. The byte order is the machine's own, and get_u32 reads it back the same way.
void put_u32(mount_tree &t, uint32_t v)
{
	char b[4];
	memcpy(b, &v, 4);
	t.pool.insert(t.pool.end(), b, b + 4);
}

uint32_t get_u32(const mount_tree &t, uint64_t at)
{
	uint32_t v;
	memcpy(&v, t.pool.data() + at, 4);
	return v;
}

// A length of four bytes, then the text without a terminator: "abc" takes 7 bytes. tree_target and
// tree_xattr rely on this layout.
void put_sized(mount_tree &t, std::string_view text)
{
	put_u32(t, static_cast<uint32_t>(text.size()));
	put_text(t, text);
}

// A slot holds a name's number plus one, so that 0 can mean empty. The size starts at 1024 and
// doubles, which keeps it a power of two, as masking with size - 1 needs. Names are placed again
// without comparing them, since they are already distinct.
void grow_slots(mount_tree &t)
{
	std::vector<uint32_t> slots(t.slots.empty() ? 1024 : t.slots.size() * 2, 0);
	size_t mask = slots.size() - 1;
	for (uint32_t s : t.slots) {
		if (!s)
			continue;
		const tree_name &n = t.names[s - 1];
		size_t k = hash_of(n.parent, tree_text(t, n.text, n.length)) & mask;
		while (slots[k])
			k = (k + 1) & mask;
		slots[k] = s;
	}
	t.slots.swap(slots);
}

// Does not look for the name first: the caller must have found it missing under this parent, or
// the table would hold it twice.
uint32_t add_name(mount_tree &t, uint32_t parent, std::string_view component, uint32_t inode)
{
	// At most half the slots are in use, so a probe always meets an empty one and ends. With 1024
	// slots, 512 names fit and the next one doubles the table; an empty table grows here on its
	// first name.
	if ((t.used + 1) * 2 > t.slots.size())
		grow_slots(t);
	uint32_t number = static_cast<uint32_t>(t.names.size());
	tree_name n;
	n.parent = parent;
	n.inode = inode;
	n.text = put_text(t, component);
	n.length = static_cast<uint32_t>(component.size());
	t.names.push_back(n);
	size_t mask = t.slots.size() - 1;
	size_t k = hash_of(parent, component) & mask;
	while (t.slots[k])
		k = (k + 1) & mask;
	t.slots[k] = number + 1;
	t.used++;
	return number;
}

// Appends to the inodes, so a reference into them taken before the call may no longer hold;
// callers keep the number returned instead. Without TREE_HAS_ENTRY, the folder can still take the
// attributes of an entry that comes later.
uint32_t default_folder(mount_tree &t)
{
	tree_inode i;
	i.mode = S_IFDIR | 0755;
	i.uid = t.default_uid;
	i.gid = t.default_gid;
	i.mtime = i.atime = t.default_time.tv_sec;
	i.mtime_ns = i.atime_ns = static_cast<uint32_t>(t.default_time.tv_nsec);
	i.nlink = 2;
	t.inodes.push_back(i);
	return static_cast<uint32_t>(t.inodes.size() - 1);
}

mode_t kind_bits(char kind)
{
	switch (kind) {
	case 'd':
		return S_IFDIR;
	case 'l':
		return S_IFLNK;
	case 'c':
		return S_IFCHR;
	case 'b':
		return S_IFBLK;
	case 'p':
		return S_IFIFO;
	case 's':
		return S_IFSOCK;
	// A kind not listed, as well as 'f', becomes a regular file.
	default:
		return S_IFREG;
	}
}

// Caps instead of cutting off the high bits: 4294967296 would otherwise turn into 0, which as an
// owner is root. A negative id cast to unsigned ends at the cap too.
uint32_t clamp32(uint64_t v)
{
	return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// The value of each byte as a hex digit, 0x100 for one that is not.
struct hex_table {
	int16_t v[256];
	constexpr hex_table() : v()
	{
		for (int c = 0; c < 256; c++)
			v[c] = c >= '0' && c <= '9'   ? int16_t(c - '0')
			       : c >= 'a' && c <= 'f' ? int16_t(c - 'a' + 10)
			       : c >= 'A' && c <= 'F' ? int16_t(c - 'A' + 10)
			                              : int16_t(0x100);
	}
	constexpr int operator[](unsigned char c) const
	{
		return v[c];
	}
};
constexpr hex_table hex_values;

// What the entry says of its file, the name and data aside.
void take_attributes(mount_tree &t, tree_inode &i, const index_entry &e)
{
	// The type comes from the kind alone; of the mode just the permission, set-id and sticky bits
	// are taken.
	i.mode = static_cast<uint32_t>(kind_bits(e.kind) | (e.mode & 07777));
	i.uid = clamp32(static_cast<uint64_t>(e.uid));
	i.gid = clamp32(static_cast<uint64_t>(e.gid));
	i.mtime = e.mtime.tv_sec;
	i.mtime_ns = static_cast<uint32_t>(e.mtime.tv_nsec);
	i.atime = e.has_atime ? e.atime.tv_sec : e.mtime.tv_sec;
	i.atime_ns = static_cast<uint32_t>(e.has_atime ? e.atime.tv_nsec : e.mtime.tv_nsec);
	// A symbolic link's size is the length of its target, as lstat gives it. Folders, devices,
	// pipes and sockets count as 0, whatever the entry says.
	i.size = e.kind == 'l' ? static_cast<int64_t>(e.target.size()) : e.kind == 'f' ? e.size : 0;
	i.nlink = std::max<uint32_t>(1, clamp32(e.nlink));
	i.rdev_major = e.rdev_major;
	i.rdev_minor = e.rdev_minor;
	i.flags = TREE_HAS_ENTRY | (e.has_atime ? TREE_HAS_ATIME : 0);
	if (e.kind == 'l') {
		i.target = t.pool.size();
		put_sized(t, e.target);
	}
	// The ACLs are served as extended attributes, so they join a copy of the list. The pairs are
	// then written one after another, and the inode keeps just the offset of the first and their
	// count.
	std::vector<xattr> all = e.xattrs;
	if (!e.acl_access.empty())
		all.push_back({ACL_ACCESS_XATTR, e.acl_access});
	if (!e.acl_default.empty())
		all.push_back({ACL_DEFAULT_XATTR, e.acl_default});
	if (!all.empty()) {
		i.xattrs = t.pool.size();
		i.xattr_count = static_cast<uint32_t>(all.size());
		for (const xattr &x : all) {
			put_sized(t, x.name);
			put_sized(t, x.value);
		}
	}
}

// An owner name's number in the table, taken once.
uint32_t owner_name(mount_tree &t, const std::string &name)
{
	if (t.owner_names.empty()) {
		t.owner_names.push_back("");
		t.owner_of.emplace("", 0);
	}
	// The number offered is the next free one. A name already known keeps its old number and
	// nothing is appended, so the map and the vector stay in step.
	auto got = t.owner_of.emplace(name, static_cast<uint32_t>(t.owner_names.size()));
	if (got.second)
		t.owner_names.push_back(name);
	return got.first->second;
}

void add_source(mount_tree &t, tree_inode &i, const index_entry &e, uint32_t archive,
                uint64_t number, uint32_t name)
{
	// An entry with neither stored bytes nor a digest, such as a hard link's header without data,
	// is no place to read from. An empty file with a digest still gets a source.
	if (e.kind != 'f' || (e.stored <= 0 && e.sha256.empty()))
		return;
	tree_source s;
	s.archive = archive;
	s.data = e.data;
	s.stored = e.stored;
	s.number = number;
	s.header = e.header;
	s.entry_name = name;
	s.uname = owner_name(t, e.uname);
	s.gname = owner_name(t, e.gname);
	// Numbered in 32 bits, as the rest of the table: past that, the file
	// is checked whole.
	if (!e.blocks.empty() && t.blocks.size() + e.blocks.size() < UINT32_MAX) {
		s.blocks = static_cast<uint32_t>(t.blocks.size());
		s.block_count = static_cast<uint32_t>(e.blocks.size());
		t.blocks.insert(t.blocks.end(), e.blocks.begin(), e.blocks.end());
	}
	if (e.sha256.size() == 64) {
		// By a table and one test at the end: a digest's digits are
		// random, and a test a digit costs more than the rest of an entry.
		const unsigned char *hex = reinterpret_cast<const unsigned char *>(e.sha256.data());
		// Gathers the bits of all 64 digits. Valid ones are at most 15, so their OR stays below
		// 16, while a single bad one sets 0x100. The digits '3' and 'f' give the byte 0x3f.
		int bad = 0;
		for (size_t k = 0; k < 32; k++) {
			int hi = hex_values[hex[2 * k]], lo = hex_values[hex[2 * k + 1]];
			bad |= hi | lo;
			s.sha[k] = static_cast<unsigned char>(hi << 4 | lo);
		}
		// When this is false the bytes in sha mean nothing and must not be compared with.
		s.has_sha = bad < 16;
	}
	uint32_t number_of = static_cast<uint32_t>(t.sources.size());
	t.sources.push_back(s);
	// Appended to the file's copies: the first archive's is tried first.
	if (i.source == tree_none) {
		i.source = number_of;
	} else {
		uint32_t k = i.source;
		while (t.sources[k].next != tree_none)
			k = t.sources[k].next;
		t.sources[k].next = number_of;
	}
	// The holes are taken from the first copy that lists some; later copies of the same file leave
	// them as they are.
	if (i.extent_count == 0 && !e.holes_data.empty()) {
		i.extents = static_cast<uint32_t>(t.extents.size());
		i.extent_count = static_cast<uint32_t>(e.holes_data.size());
		t.extents.insert(t.extents.end(), e.holes_data.begin(), e.holes_data.end());
	}
}

// The components of a name, or false for one refused.
bool split_name(const std::string &name, std::vector<std::string_view> &parts, std::string &why)
{
	parts.clear();
	std::string_view s(name);
	while (!s.empty() && s.front() == '/')
		s.remove_prefix(1);
	while (s.size() >= 2 && s.substr(0, 2) == "./")
		s.remove_prefix(2);
	if (s == ".")
		s = {};
	// One trailing slash is dropped, as archives often write folders as "a/".
	if (!s.empty() && s.back() == '/')
		s.remove_suffix(1);
	while (!s.empty()) {
		size_t slash = s.find('/');
		std::string_view c = s.substr(0, slash);
		if (c.empty() || c == "." || c == "..") {
			why = "a name with an empty, '.' or '..' component is not served";
			return false;
		}
		parts.push_back(c);
		if (slash == std::string_view::npos)
			break;
		s.remove_prefix(slash + 1);
	}
	return true;
}

// The inode a path names, or tree_none.
uint32_t inode_of(const mount_tree &t, const std::string &path)
{
	std::vector<std::string_view> parts;
	std::string why;
	if (!split_name(path, parts, why))
		return tree_none;
	uint32_t at = 0;
	for (std::string_view c : parts) {
		uint32_t n = tree_lookup(t, at, c);
		if (n == tree_none)
			return tree_none;
		at = t.names[n].inode;
	}
	return at;
}

} // namespace

// Drops whatever the table held and makes the root, which must come first: inode 0 is where
// lookups start, and name 0 is where the walks up in tree_path and tree_is_name stop. The root's
// name gets no slot, so no lookup finds it.
void tree_begin(mount_tree &t, uint32_t uid, uint32_t gid, struct timespec time)
{
	t = mount_tree();
	t.default_uid = uid;
	t.default_gid = gid;
	t.default_time = time;
	default_folder(t);
	tree_name root;
	t.names.push_back(root);
}

// Gives the number of the name, not of its inode. The hash just picks where to start; parent and
// text are both compared. Probing may stop at the first empty slot because names are never taken
// out of the table.
uint32_t tree_lookup(const mount_tree &t, uint32_t parent, std::string_view component)
{
	if (t.slots.empty())
		return tree_none;
	size_t mask = t.slots.size() - 1;
	for (size_t k = hash_of(parent, component) & mask; t.slots[k]; k = (k + 1) & mask) {
		const tree_name &n = t.names[t.slots[k] - 1];
		if (n.parent == parent && tree_text(t, n.text, n.length) == component)
			return t.slots[k] - 1;
	}
	return tree_none;
}

namespace
{

// The folder of a name's last component, made of defaults where no entry
// named it yet; false with `why` when one on the way is not a folder. An
// index holds a folder's entries one after another: the folder of the entry
// before is most often this one's, found without a lookup of each of its
// components. A folder stays one once in the table.
bool folder_of(mount_tree &t, const std::vector<std::string_view> &parts, uint32_t &folder,
               std::string &why)
{
	// Stays 0, the root, for a name of one component or none.
	folder = 0;
	std::string_view path;
	// The text from the first component up to the slash before the last one. For "./a/b/c" the
	// first starts at 2 and the last at 6, so the length is 6 - 1 - 2 = 3: "a/b". A leading "./"
	// or "/" thus makes no difference to the comparison.
	if (parts.size() >= 2)
		path = std::string_view(
		    parts.front().data(),
		    static_cast<size_t>(parts.back().data() - 1 - parts.front().data()));
	bool known = parts.size() >= 2 && t.last_folder_inode != tree_none && path == t.last_folder;
	if (known)
		folder = t.last_folder_inode;
	// Once one folder is missing, all below it are missing too, so the refusal below cannot come
	// after a folder was made here: a refused name leaves none behind.
	for (size_t k = 0; !known && k + 1 < parts.size(); k++) {
		uint32_t n = tree_lookup(t, folder, parts[k]);
		if (n == tree_none) {
			uint32_t i = default_folder(t);
			t.inodes[i].name = add_name(t, folder, parts[k], i);
			folder = i;
			continue;
		}
		folder = t.names[n].inode;
		if (!S_ISDIR(t.inodes[folder].mode)) {
			why = "a folder on its way is not a folder";
			return false;
		}
	}
	if (parts.size() >= 2 && !known) {
		// Copied, since path points into the entry's name, which need not live until the next
		// call.
		t.last_folder.assign(path.data(), path.size());
		t.last_folder_inode = folder;
	}
	return true;
}

// The root of the walk itself, as "." or "/".
bool add_root(mount_tree &t, const index_entry &e, std::string &why)
{
	if (e.kind != 'd') {
		why = "the root of the set is not a folder";
		return false;
	}
	// The flag tells a root named by an entry from the one tree_begin made; the first entry for it
	// sets the flag, a second is refused.
	if (t.inodes[0].flags & TREE_HAS_ENTRY) {
		why = "named twice";
		return false;
	}
	take_attributes(t, t.inodes[0], e);
	return true;
}

// A folder's entry: a new folder, or the attributes of one on the way of an
// earlier name.
bool add_folder(mount_tree &t, const index_entry &e, uint32_t folder, std::string_view last,
                uint32_t there, std::string &why)
{
	if (there == tree_none) {
		uint32_t i = default_folder(t);
		take_attributes(t, t.inodes[i], e);
		t.inodes[i].name = add_name(t, folder, last, i);
		return true;
	}
	// If "a/b" came before "a", folder "a" already stands with defaults. Its entry fills in the
	// attributes in place, so the inode number and the names below it keep.
	tree_inode &i = t.inodes[t.names[there].inode];
	if (!S_ISDIR(i.mode) || (i.flags & TREE_HAS_ENTRY)) {
		why = "named twice";
		return false;
	}
	take_attributes(t, i, e);
	return true;
}

// Any other entry, under a name not yet taken: another name of a file
// already in the table, or a new file.
void add_file(mount_tree &t, const index_entry &e, uint32_t archive, uint64_t number,
              bool by_numbers, uint32_t folder, std::string_view last)
{
	uint32_t same = tree_none;
	// The name of an earlier entry is tried first, then the device and inode numbers. If the name
	// leads nowhere or to something other than a regular file, the entry becomes a file of its own
	// unless the numbers match.
	if (!e.first.empty()) {
		same = inode_of(t, e.first);
		if (same != tree_none && !S_ISREG(t.inodes[same].mode))
			same = tree_none;
	}
	auto key = std::make_pair(e.dev, e.ino);
	// Numbers join names just where the caller vouches for them and the entry claims several
	// links. The map spans archives, so names of one file held in different archives meet in one
	// inode.
	bool linkable = by_numbers && e.kind == 'f' && e.nlink > 1;
	if (same == tree_none && linkable) {
		auto f = t.linked.find(key);
		if (f != t.linked.end())
			same = f->second;
	}
	if (same != tree_none) {
		uint32_t name = add_name(t, folder, last, same);
		// The first entry's mode, owner and times stand; a further name adds its source and, if
		// larger, its size.
		tree_inode &i = t.inodes[same];
		add_source(t, i, e, archive, number, name);
		// A name without the data may come first (a header of size 0).
		if (e.size > i.size)
			i.size = e.size;
		return;
	}
	t.inodes.emplace_back();
	uint32_t i = static_cast<uint32_t>(t.inodes.size() - 1);
	take_attributes(t, t.inodes[i], e);
	t.inodes[i].name = add_name(t, folder, last, i);
	add_source(t, t.inodes[i], e, archive, number, t.inodes[i].name);
	if (linkable)
		t.linked.emplace(key, i);
}

// tree_add, false with the reason in why.
bool add_entry(mount_tree &t, const index_entry &e, uint32_t archive, uint64_t number,
               bool by_numbers, std::string &why)
{
	// Borrowed from the table so that its memory is reused from entry to entry. The views in it
	// hold just as long as e.name.
	std::vector<std::string_view> &parts = t.parts;
	if (!split_name(e.name, parts, why))
		return false;
	// The table's numbers are 32 bits wide and its pool is addressed by 64.
	if (t.inodes.size() >= tree_none - 1 || t.names.size() >= tree_none - 1) {
		why = "too many entries for one mount";
		return false;
	}
	uint32_t folder = 0;
	// Runs before the test for the root, where it has nothing to walk and succeeds.
	if (!folder_of(t, parts, folder, why))
		return false;
	if (parts.empty())
		return add_root(t, e, why);
	std::string_view last = parts.back();
	uint32_t there = tree_lookup(t, folder, last);
	if (e.kind == 'd')
		return add_folder(t, e, folder, last, there, why);
	if (there != tree_none) {
		why = S_ISDIR(t.inodes[t.names[there].inode].mode)
		          ? "named as a folder too, by the entries below it"
		          : "named twice";
		return false;
	}
	add_file(t, e, archive, number, by_numbers, folder, last);
	return true;
}

} // namespace

bool tree_add(mount_tree &t, const index_entry &e, uint32_t archive, uint64_t number,
              bool by_numbers, fault &why)
{
	std::string cause;
	if (add_entry(t, e, archive, number, by_numbers, cause))
		return true;
	why = fault_of(e.name, cause);
	return false;
}

// To be called once, after the last tree_add: names added later would be missing from the children
// lists built here, and what finds the other names of a file is dropped.
void tree_finish(mount_tree &t)
{
	t.linked = {};
	t.owner_of = {};
	t.parts = {};
	t.last_folder = {};
	t.last_folder_inode = tree_none;
	// Built by appending: what the vectors hold beyond their entries goes.
	t.pool.shrink_to_fit();
	t.inodes.shrink_to_fit();
	t.names.shrink_to_fit();
	t.sources.shrink_to_fit();
	t.extents.shrink_to_fit();
	t.blocks.shrink_to_fit();
	// The children of all folders share one array, filled in two passes: count them per parent,
	// then place them. Name 0, the root's, is skipped, as it is nobody's child.
	std::vector<uint32_t> count(t.inodes.size(), 0);
	for (size_t n = 1; n < t.names.size(); n++)
		count[t.names[n].parent]++;
	uint32_t at = 0;
	for (size_t i = 0; i < t.inodes.size(); i++) {
		// Counts of 2, 0 and 3 give starts 0, 2 and 2, and 5 in all. child_count goes back to 0
		// because the next loop uses it as the place to write, which leaves it at the right count.
		t.inodes[i].children = at;
		t.inodes[i].child_count = 0;
		at += count[i];
	}
	t.children.assign(at, 0);
	for (uint32_t n = 1; n < t.names.size(); n++) {
		tree_inode &p = t.inodes[t.names[n].parent];
		t.children[p.children + p.child_count++] = n;
	}
	for (tree_inode &i : t.inodes) {
		if (!S_ISDIR(i.mode))
			continue;
		auto b = t.children.begin() + i.children;
		// Sorted by bytes, so the order does not depend on the locale or on the order of the
		// archives.
		std::sort(b, b + i.child_count, [&](uint32_t x, uint32_t y) {
			return tree_name_text(t, x) < tree_name_text(t, y);
		});
		// A folder without an entry has no archived link count, so it gets the usual one: 2, plus
		// one for the ".." of each subfolder. Three subfolders and five files give 5.
		if (!(i.flags & TREE_HAS_ENTRY)) {
			uint32_t folders = 0;
			for (uint32_t k = 0; k < i.child_count; k++)
				if (S_ISDIR(
				        t.inodes[t.names[t.children[i.children + k]].inode].mode))
					folders++;
			i.nlink = 2 + folders;
		}
	}
}

// The view points into the pool and holds until the pool next grows or shrinks.
std::string_view tree_text(const mount_tree &t, uint64_t at, uint32_t length)
{
	return std::string_view(t.pool.data() + at, length);
}

std::string_view tree_target(const mount_tree &t, const tree_inode &i)
{
	if (!S_ISLNK(i.mode))
		return {};
	return tree_text(t, i.target + 4, get_u32(t, i.target));
}

// k must be below the inode's xattr_count; nothing here stops at the last pair. Pairs have no
// fixed size, so the k-th is reached by stepping over those before it.
void tree_xattr(const mount_tree &t, const tree_inode &i, uint32_t k, std::string_view &name,
                std::string_view &value)
{
	uint64_t at = i.xattrs;
	for (uint32_t n = 0;; n++) {
		uint32_t nl = get_u32(t, at);
		uint32_t vl = get_u32(t, at + 4 + nl);
		if (n == k) {
			name = tree_text(t, at + 4, nl);
			value = tree_text(t, at + 8 + nl, vl);
			return;
		}
		// Two lengths of 4 bytes and both texts: a name of 6 and a value of 3 put the next pair 17
		// bytes on. The sum is made in 64 bits so that it cannot wrap.
		at += 8 + uint64_t(nl) + vl;
	}
}

// Follows the name stored in the inode, which for a file of several names is the first one added.
// The guard ends the walk after as many steps as there are names.
std::string tree_path(const mount_tree &t, uint32_t inode)
{
	std::vector<std::string_view> parts;
	uint32_t n = t.inodes[inode].name;
	for (size_t guard = 0; n != 0 && guard < t.names.size(); guard++) {
		parts.push_back(tree_name_text(t, n));
		n = t.inodes[t.names[n].parent].name;
	}
	std::string path;
	for (auto p = parts.rbegin(); p != parts.rend(); ++p)
		path += (path.empty() ? "" : "/") + std::string(*p);
	return path.empty() ? "." : path;
}

// Compares from the last component up to the root, for this one name and not for the inode, which
// may have others. All of it has to match: against the name "a/b", an archived "b" fails, since
// "a" is still left at the end. Differences that split_name removes, such as a leading "./", do
// not count.
bool tree_is_name(const mount_tree &t, uint32_t name, const std::string &archived)
{
	std::vector<std::string_view> parts;
	std::string why;
	if (!split_name(archived, parts, why))
		return false;
	uint32_t n = name;
	for (size_t k = parts.size(); k-- > 0;) {
		if (n == 0 || n >= t.names.size() || tree_name_text(t, n) != parts[k])
			return false;
		n = t.inodes[t.names[n].parent].name;
	}
	return n == 0;
}

// Counts what the vectors have reserved and not what they use, so it falls once tree_finish has
// shrunk them.
size_t tree_bytes(const mount_tree &t)
{
	return t.pool.capacity() + t.inodes.capacity() * sizeof(tree_inode) +
	       t.names.capacity() * sizeof(tree_name) + t.children.capacity() * 4 +
	       t.sources.capacity() * sizeof(tree_source) + t.extents.capacity() * sizeof(extent) +
	       t.blocks.capacity() * sizeof(block_digest) + t.slots.capacity() * 4;
}

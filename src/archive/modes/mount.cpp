// --mount: the set's tree through FUSE's low-level interface, inode numbers
// being the table's (plus one, FUSE's root being 1).
#define FUSE_USE_VERSION 312
#include "mount.h"

#include "mount_set.h"

#include "archive_io.h"
#include "archive_stream.h"
#include "checksum.h"
#include "fault.h"
#include "media.h"
#include "pieces.h"
#include "pool.h"
#include "report.h"
#include "set_files.h"
#include "set_index.h"
#include "set_record.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fuse_lowlevel.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>

namespace
{

struct fuse_state {
	mount_set *set;
	mount_reader reader;
	// The handles of open files. The kernel sends a file's release after
	// its close returns, so one may still be open when the session ends:
	// the state owns them all.
	std::mutex handles_lock;
	std::unordered_map<read_handle *, std::unique_ptr<read_handle>> handles;
};

fuse_state &state_of(fuse_req_t req)
{
	return *static_cast<fuse_state *>(fuse_req_userdata(req));
}

const double forever = 86400.0; // the tree never changes while mounted

// The table's inode of FUSE's number, or tree_none.
uint32_t inode_of(const mount_tree &t, fuse_ino_t ino)
{
	if (ino == 0 || ino > t.inodes.size())
		return tree_none;
	return static_cast<uint32_t>(ino - 1);
}

void fill_stat(const mount_tree &t, uint32_t inode, struct stat &st)
{
	const tree_inode &i = t.inodes[inode];
	memset(&st, 0, sizeof st);
	st.st_ino = inode + 1;
	st.st_mode = i.mode;
	st.st_nlink = i.nlink;
	st.st_uid = i.uid;
	st.st_gid = i.gid;
	st.st_size = i.size;
	st.st_rdev = makedev(i.rdev_major, i.rdev_minor);
	st.st_blksize = 4096;
	int64_t stored = i.size;
	if (i.extent_count) {
		stored = 0;
		for (uint32_t k = 0; k < i.extent_count; k++)
			stored += t.extents[i.extents + k].length;
	}
	st.st_blocks = (stored + 511) / 512;
	st.st_mtim.tv_sec = i.mtime;
	st.st_mtim.tv_nsec = i.mtime_ns;
	st.st_atim.tv_sec = i.atime;
	st.st_atim.tv_nsec = i.atime_ns;
	st.st_ctim = st.st_mtim;
}

void op_init(void *, struct fuse_conn_info *conn)
{
	// A checked file's bytes go from the archive's file to the kernel
	// without a copy here.
	if (conn->capable & FUSE_CAP_SPLICE_WRITE)
		conn->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
	// Every listing carries its entries' attributes, which the kernel
	// keeps as long as a lookup's: ls -l, find -ls and du then cost a
	// request or a few a folder, not a lookup an entry. Never the plain
	// listing the kernel would otherwise switch to after the first.
	if (conn->capable & FUSE_CAP_READDIRPLUS) {
		conn->want |= FUSE_CAP_READDIRPLUS;
		conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
	}
	// A link's target is asked once, as its attributes are.
	if (conn->capable & FUSE_CAP_CACHE_SYMLINKS)
		conn->want |= FUSE_CAP_CACHE_SYMLINKS;
}

// The table's inode of FUSE's number; tree_none, with ENOENT sent, when it
// names nothing.
uint32_t known_inode(fuse_req_t req, const mount_tree &t, fuse_ino_t ino)
{
	uint32_t i = inode_of(t, ino);
	if (i == tree_none)
		fuse_reply_err(req, ENOENT);
	return i;
}

// The same for a folder; ENOTDIR sent for anything else.
uint32_t folder_inode(fuse_req_t req, const mount_tree &t, fuse_ino_t ino)
{
	uint32_t d = known_inode(req, t, ino);
	if (d != tree_none && !S_ISDIR(t.inodes[d].mode)) {
		fuse_reply_err(req, ENOTDIR);
		return tree_none;
	}
	return d;
}

// An attribute's value or the list of names, as getxattr and listxattr
// answer: its length when asked with no room, ERANGE when the room is short.
void reply_xattr_bytes(fuse_req_t req, const char *data, size_t len, size_t size)
{
	if (size == 0)
		fuse_reply_xattr(req, len);
	else if (size < len)
		fuse_reply_err(req, ERANGE);
	else
		fuse_reply_buf(req, data, len);
}

// What a lookup answers of a name of `inode`, and a listing with attributes
// gives of each entry.
void fill_entry(const mount_tree &t, uint32_t inode, struct fuse_entry_param &e)
{
	memset(&e, 0, sizeof e);
	e.ino = inode + 1;
	e.attr_timeout = forever;
	e.entry_timeout = forever;
	fill_stat(t, inode, e.attr);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	const mount_tree &t = state_of(req).set->tree;
	uint32_t p = folder_inode(req, t, parent);
	if (p == tree_none)
		return;
	uint32_t n = tree_lookup(t, p, name);
	struct fuse_entry_param e;
	if (n == tree_none) {
		// No inode, kept as long: the kernel remembers that the name is
		// not there, and asks no more.
		memset(&e, 0, sizeof e);
		e.entry_timeout = forever;
		fuse_reply_entry(req, &e);
		return;
	}
	fill_entry(t, t.names[n].inode, e);
	fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
	const mount_tree &t = state_of(req).set->tree;
	uint32_t i = known_inode(req, t, ino);
	if (i == tree_none)
		return;
	struct stat st;
	fill_stat(t, i, st);
	fuse_reply_attr(req, &st, forever);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino)
{
	const mount_tree &t = state_of(req).set->tree;
	uint32_t i = inode_of(t, ino);
	if (i == tree_none || !S_ISLNK(t.inodes[i].mode)) {
		fuse_reply_err(req, EINVAL);
		return;
	}
	fuse_reply_readlink(req, std::string(tree_target(t, t.inodes[i])).c_str());
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	const mount_tree &t = state_of(req).set->tree;
	uint32_t i = folder_inode(req, t, ino);
	if (i == tree_none)
		return;
	if ((fi->flags & O_ACCMODE) != O_RDONLY) {
		fuse_reply_err(req, EROFS);
		return;
	}
	fi->cache_readdir = 1;
	fi->keep_cache = 1;
	fuse_reply_open(req, fi);
}

// The names of a folder from `off` on: 0 ".", 1 "..", then its names in
// order; with `plus`, each with its attributes.
void list_folder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus)
{
	const mount_tree &t = state_of(req).set->tree;
	uint32_t d = folder_inode(req, t, ino);
	if (d == tree_none)
		return;
	const tree_inode &i = t.inodes[d];
	std::vector<char> buf(size);
	size_t used = 0;
	std::string name;
	for (off_t k = std::max<off_t>(off, 0); k < off_t(i.child_count) + 2; k++) {
		uint32_t target;
		if (k == 0) {
			name = ".";
			target = d;
		} else if (k == 1) {
			name = "..";
			target = d == 0 ? 0 : t.names[i.name].parent;
		} else {
			uint32_t n = t.children[i.children + static_cast<uint32_t>(k - 2)];
			name.assign(tree_name_text(t, n));
			target = t.names[n].inode;
		}
		size_t need;
		if (plus) {
			struct fuse_entry_param e;
			fill_entry(t, target, e);
			need = fuse_add_direntry_plus(req, buf.data() + used, size - used,
			                              name.c_str(), &e, k + 1);
		} else {
			struct stat st;
			memset(&st, 0, sizeof st);
			st.st_ino = target + 1;
			st.st_mode = t.inodes[target].mode;
			need = fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(),
			                         &st, k + 1);
		}
		if (need > size - used)
			break;
		used += need;
	}
	fuse_reply_buf(req, buf.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
	list_folder(req, ino, size, off, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
	list_folder(req, ino, size, off, true);
}

void drop_handle(fuse_state &s, read_handle *h)
{
	std::lock_guard<std::mutex> hold(s.handles_lock);
	s.handles.erase(h);
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	const mount_tree &t = state_of(req).set->tree;
	uint32_t i = known_inode(req, t, ino);
	if (i == tree_none)
		return;
	if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) {
		fuse_reply_err(req, EROFS);
		return;
	}
	if (S_ISDIR(t.inodes[i].mode)) {
		fuse_reply_err(req, EISDIR);
		return;
	}
	fuse_state &s = state_of(req);
	auto h = std::make_unique<read_handle>();
	read_handle *handle = h.get();
	{
		std::lock_guard<std::mutex> hold(s.handles_lock);
		s.handles.emplace(handle, std::move(h));
	}
	fi->fh = reinterpret_cast<uint64_t>(handle);
	fi->keep_cache = 1;
	// An open the caller gave up on gets no release.
	if (fuse_reply_open(req, fi) != 0)
		drop_handle(s, handle);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
	fuse_state &s = state_of(req);
	uint32_t i = inode_of(s.set->tree, ino);
	read_handle *h = reinterpret_cast<read_handle *>(fi->fh);
	if (i == tree_none || !h) {
		fuse_reply_err(req, EBADF);
		return;
	}
	const tree_inode &in = s.set->tree.inodes[i];
	if (off >= in.size) {
		fuse_reply_buf(req, nullptr, 0);
		return;
	}
	size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), in.size - off));
	int fd;
	int64_t at;
	if (mount_locate(s.reader, i, off, size, fd, at)) {
		struct fuse_bufvec bv = FUSE_BUFVEC_INIT(size);
		bv.buf[0].flags =
		    static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
		bv.buf[0].fd = fd;
		bv.buf[0].pos = at;
		fuse_reply_data(req, &bv, FUSE_BUF_SPLICE_MOVE);
		return;
	}
	// One buffer a thread, never cleared: every byte sent is read first.
	static thread_local std::unique_ptr<char[]> buf;
	static thread_local size_t room;
	if (room < size) {
		buf.reset(new char[size]);
		room = size;
	}
	ssize_t n = mount_read(s.reader, i, *h, buf.get(), size, off);
	if (n < 0)
		fuse_reply_err(req, static_cast<int>(-n));
	else
		fuse_reply_buf(req, buf.get(), static_cast<size_t>(n));
}

void op_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi)
{
	drop_handle(state_of(req), reinterpret_cast<read_handle *>(fi->fh));
	fuse_reply_err(req, 0);
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size)
{
	const mount_tree &t = state_of(req).set->tree;
	uint32_t i = known_inode(req, t, ino);
	if (i == tree_none)
		return;
	const tree_inode &in = t.inodes[i];
	for (uint32_t k = 0; k < in.xattr_count; k++) {
		std::string_view n, v;
		tree_xattr(t, in, k, n, v);
		if (n != name)
			continue;
		reply_xattr_bytes(req, v.data(), v.size(), size);
		return;
	}
	fuse_reply_err(req, ENODATA);
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
	const mount_tree &t = state_of(req).set->tree;
	uint32_t i = known_inode(req, t, ino);
	if (i == tree_none)
		return;
	const tree_inode &in = t.inodes[i];
	std::string names;
	for (uint32_t k = 0; k < in.xattr_count; k++) {
		std::string_view n, v;
		tree_xattr(t, in, k, n, v);
		names.append(n.data(), n.size());
		names += '\0';
	}
	reply_xattr_bytes(req, names.data(), names.size(), size);
}

void op_statfs(fuse_req_t req, fuse_ino_t)
{
	const mount_set &s = *state_of(req).set;
	struct statvfs st;
	memset(&st, 0, sizeof st);
	st.f_bsize = 4096;
	st.f_frsize = 4096;
	st.f_blocks = (s.bytes + 4095) / 4096;
	st.f_files = s.tree.inodes.size();
	st.f_namemax = 255;
	st.f_flag = ST_RDONLY;
	fuse_reply_statfs(req, &st);
}

// Every change is refused: the set is read-only.
void refuse(fuse_req_t req)
{
	fuse_reply_err(req, EROFS);
}
void op_setattr(fuse_req_t req, fuse_ino_t, struct stat *, int, struct fuse_file_info *)
{
	refuse(req);
}
void op_mknod(fuse_req_t req, fuse_ino_t, const char *, mode_t, dev_t)
{
	refuse(req);
}
void op_mkdir(fuse_req_t req, fuse_ino_t, const char *, mode_t)
{
	refuse(req);
}
void op_unlink(fuse_req_t req, fuse_ino_t, const char *)
{
	refuse(req);
}
void op_symlink(fuse_req_t req, const char *, fuse_ino_t, const char *)
{
	refuse(req);
}
void op_rename(fuse_req_t req, fuse_ino_t, const char *, fuse_ino_t, const char *, unsigned)
{
	refuse(req);
}
void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char *)
{
	refuse(req);
}
void op_write(fuse_req_t req, fuse_ino_t, const char *, size_t, off_t, struct fuse_file_info *)
{
	refuse(req);
}
void op_setxattr(fuse_req_t req, fuse_ino_t, const char *, const char *, size_t, int)
{
	refuse(req);
}
void op_create(fuse_req_t req, fuse_ino_t, const char *, mode_t, struct fuse_file_info *)
{
	refuse(req);
}
void op_fallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, struct fuse_file_info *)
{
	refuse(req);
}

struct session_free {
	void operator()(struct fuse_session *se) const
	{
		fuse_session_destroy(se);
	}
};
struct loop_free {
	void operator()(struct fuse_loop_config *c) const
	{
		fuse_loop_cfg_destroy(c);
	}
};

// The first --mount-option that would let the archives' set-user-ID files
// or devices act as such (suid, dev, alone or in a comma list), or "".
std::string unsafe_option(const std::vector<std::string> &options)
{
	for (const std::string &opt : options) {
		size_t from = 0;
		while (from <= opt.size()) {
			size_t comma = std::min(opt.find(',', from), opt.size());
			std::string word = opt.substr(from, comma - from);
			if (word == "suid" || word == "dev")
				return word;
			from = comma + 1;
		}
	}
	return "";
}

} // namespace

int run_mount(const options &o, const set_view &v)
{
	// An archive is anyone's to make: its set-user-ID files and devices
	// never act as such here.
	std::string unsafe = unsafe_option(o.mount_options);
	if (!unsafe.empty()) {
		report("--mount-option=%s: refused; a set is always mounted nosuid,nodev",
		       unsafe.c_str());
		return 1;
	}
	mount_set set;
	if (!load_mount_set(o, v, set))
		return 1;
	fuse_state state;
	state.set = &set;
	reader_begin(state.reader, set.tree, set.archives);

	struct fuse_lowlevel_ops ops;
	memset(&ops, 0, sizeof ops);
	ops.init = op_init;
	ops.lookup = op_lookup;
	ops.getattr = op_getattr;
	ops.readlink = op_readlink;
	ops.opendir = op_opendir;
	ops.readdir = op_readdir;
	ops.readdirplus = op_readdirplus;
	ops.open = op_open;
	ops.read = op_read;
	ops.release = op_release;
	// A set that holds no attribute has none to give: told so once, the
	// kernel answers every later ask itself, and ls -l, which asks two or
	// three for each entry, asks nothing here. Their list is still given,
	// empty.
	if (std::any_of(set.tree.inodes.begin(), set.tree.inodes.end(),
	                [](const tree_inode &i) { return i.xattr_count != 0; }))
		ops.getxattr = op_getxattr;
	ops.listxattr = op_listxattr;
	ops.statfs = op_statfs;
	ops.setattr = op_setattr;
	ops.mknod = op_mknod;
	ops.mkdir = op_mkdir;
	ops.unlink = op_unlink;
	ops.rmdir = op_unlink;
	ops.symlink = op_symlink;
	ops.rename = op_rename;
	ops.link = op_link;
	ops.write = op_write;
	ops.setxattr = op_setxattr;
	ops.removexattr = op_unlink;
	ops.create = op_create;
	ops.fallocate = op_fallocate;

	// The file system's own options, then the user's, and nosuid,nodev
	// last, so that none of the user's undoes them.
	std::string opts =
	    "ro,default_permissions,fsname=lotsplit-archive,subtype=lotsplit-archive";
	for (const std::string &opt : o.mount_options)
		opts += "," + opt;
	opts += ",nosuid,nodev";
	std::vector<std::string> words = {"lotsplit-archive", "-o", opts};
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(&w[0]);
	struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
	std::unique_ptr<struct fuse_session, session_free> se(
	    fuse_session_new(&args, &ops, sizeof ops, &state));
	fuse_opt_free_args(&args);
	if (!se) {
		report("%s: FUSE refused the options given", o.mount_point.c_str());
		return 1;
	}
	if (fuse_set_signal_handlers(se.get()) != 0) {
		report("%s: the signals cannot be caught", o.mount_point.c_str());
		return 1;
	}
	// An ordinary user's mount goes through fusermount3 (libfuse runs it).
	if (fuse_session_mount(se.get(), o.mount_point.c_str()) != 0) {
		fuse_remove_signal_handlers(se.get());
		report("%s: cannot be mounted", o.mount_point.c_str());
		return 1;
	}
	say("%s: %zu %s of %zu %s, mounted read-only", o.mount_point.c_str(), set.entries,
	    counted(set.entries, "entry", "entries"), set.archives.size(),
	    counted(set.archives.size(), "archive", "archives"));
	// Several threads serve the requests; one, when their setting cannot
	// be had.
	std::unique_ptr<struct fuse_loop_config, loop_free> loop(fuse_loop_cfg_create());
	// Each holds at most a frame and a block being read, beyond what the
	// reader keeps for the mount: so their number bounds the rest.
	if (loop)
		fuse_loop_cfg_set_max_threads(loop.get(), mount_threads);
	int r = loop ? fuse_session_loop_mt(se.get(), loop.get()) : fuse_session_loop(se.get());
	fuse_session_unmount(se.get());
	fuse_remove_signal_handlers(se.get());
	// A signal that ended the loop is given as its number: a clean end.
	if (r != 0 && r != SIGINT && r != SIGTERM && r != SIGHUP) {
		report("%s: the file system stopped: %s", o.mount_point.c_str(),
		       strerror(r < 0 ? -r : r));
		return 1;
	}
	return 0;
}

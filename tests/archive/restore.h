// What the tests of verifying and restoring share: a tree of every kind of
// entry spread over several lists, sets of archives made by the companion or
// by GNU cpio, archives made entry by entry with libarchive, and a record of
// a tree to compare a restored one with.
#ifndef LOTSPLIT_TESTS_ARCHIVE_RESTORE_H
#define LOTSPLIT_TESTS_ARCHIVE_RESTORE_H

#include "archive/cpio_check.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Bytes that differ from file to file and from block to block.
inline std::string pattern(const std::string &seed, size_t size)
{
	uint32_t x = 2166136261u;
	for (char c : seed)
		x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
	std::string s(size, '\0');
	for (size_t i = 0; i < size; i++) {
		x = x * 1103515245u + 12345u;
		s[i] = static_cast<char>(x >> 16);
	}
	return s;
}

// One byte of a file changed in place (its bit 0x20 flipped), as damage on
// a medium would.
inline void flip_byte(const std::string &path, off_t at)
{
	int fd = open(path.c_str(), O_RDWR);
	ASSERT_GE(fd, 0) << path;
	char c;
	EXPECT_EQ(pread(fd, &c, 1, at), 1) << path;
	c ^= 0x20;
	EXPECT_EQ(pwrite(fd, &c, 1, at), 1) << path;
	close(fd);
}

// The lines of an index (its form at the top of set_index.h) of one kind
// ("e" for an entry, "z" for a frame), each split at its spaces (a name
// with a space in it too).
inline std::vector<std::vector<std::string>> index_lines(const std::string &index,
                                                         const std::string &kind)
{
	std::vector<std::vector<std::string>> out;
	for (const auto &line : split_lines(read_file(index))) {
		if (line.compare(0, kind.size() + 1, kind + " ") != 0)
			continue;
		std::vector<std::string> fields;
		std::istringstream in(line);
		for (std::string f; in >> f;)
			fields.push_back(f);
		out.push_back(fields);
	}
	return out;
}

// How the tool's lines count entries: "1 entry", "2 entries".
inline std::string entries_text(size_t n)
{
	return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

inline void set_mtime(const std::string &path, time_t when)
{
	struct timespec t[2] = {{when, 0}, {when, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A tree below root of every kind of entry: files empty and full, odd names,
// symbolic links, a FIFO, files of several names within one list and across
// lists, a read-only directory whose files go into different lists, old
// times on everything; as root also devices, other owners and a set-user-ID
// file. Files of 600 KiB and more take a list each with lotsplit -c 1.
inline void make_tree(const std::string &root, bool newline_name, bool root_user = geteuid() == 0)
{
	make_dir(root);
	for (const char *d : {"/sub", "/sub/deep", "/hard", "/other", "/ro"})
		make_dir(root + d);
	write_file(root + "/plain", pattern("plain", 600 * 1024));
	write_file(root + "/empty", "");
	write_file(root + "/ spaced name", "spaces\n");
	write_file(root + "/-dash", "dash\n");
	write_file(root + "/bad\xff byte", "not UTF-8\n");
	if (newline_name)
		write_file(root + "/new\nline", "newline\n");
	write_file(root + "/sub/deep/small", pattern("small", 5000));
	write_file(root + "/hard/one", pattern("one", 700 * 1024));
	EXPECT_EQ(link((root + "/hard/one").c_str(), (root + "/hard/two").c_str()), 0);
	EXPECT_EQ(link((root + "/hard/one").c_str(), (root + "/other/three").c_str()), 0);
	write_file(root + "/sub/pair1", "two names in one list\n");
	EXPECT_EQ(link((root + "/sub/pair1").c_str(), (root + "/sub/pair2").c_str()), 0);
	write_file(root + "/ro/a", pattern("ro/a", 650 * 1024));
	write_file(root + "/ro/b", pattern("ro/b", 650 * 1024));
	EXPECT_EQ(symlink("plain", (root + "/link").c_str()), 0);
	EXPECT_EQ(symlink("../nowhere/at/all", (root + "/sub/dangling").c_str()), 0);
	EXPECT_EQ(symlink("/etc", (root + "/abslink").c_str()), 0);
	EXPECT_EQ(mkfifo((root + "/fifo").c_str(), 0640), 0);
	chmod((root + "/sub/deep/small").c_str(), 0600);
	chmod((root + "/-dash").c_str(), 0444);
	if (root_user) {
		EXPECT_EQ(mknod((root + "/null").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
		EXPECT_EQ(mknod((root + "/loop").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
		EXPECT_EQ(lchown((root + "/ spaced name").c_str(), 1234, 5678), 0);
		EXPECT_EQ(lchown((root + "/link").c_str(), 4321, 8765), 0);
		EXPECT_EQ(lchown((root + "/sub/deep").c_str(), 99, 98), 0);
		write_file(root + "/setuid", "#!/bin/sh\n");
		chmod((root + "/setuid").c_str(), 04755);
	}
	// Times: files first, then the directories, deepest first, since
	// making their entries changed them.
	time_t when = 1500000000;
	for (const char *f : {"/plain", "/empty", "/ spaced name", "/-dash", "/sub/deep/small",
	                      "/hard/one", "/sub/pair1", "/ro/a", "/ro/b", "/link", "/fifo"})
		set_mtime(root + f, when += 86400 + 17);
	for (const char *d : {"/sub/deep", "/sub", "/hard", "/other", "/ro", ""})
		set_mtime(root + d, when += 3600 + 1);
	chmod((root + "/ro").c_str(), 0555);
	chmod((root + "/sub").c_str(), 0750);
}

// Every entry below root, by its path below root: kind, mode, owner, size,
// modification time (seconds: what newc holds), device, link target, link
// count, the other names of its inode within root, and its bytes.
inline std::map<std::string, std::string> snapshot(const std::string &root)
{
	std::map<std::string, std::string> entries;
	std::map<std::pair<dev_t, ino_t>, std::string> first_name;
	std::vector<std::string> todo = {""};
	while (!todo.empty()) {
		std::string rel = todo.back();
		todo.pop_back();
		std::string path = rel.empty() ? root : root + "/" + rel;
		struct stat st;
		if (lstat(path.c_str(), &st) != 0) {
			entries[rel] = "cannot lstat";
			continue;
		}
		std::ostringstream d;
		d << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid;
		if (!S_ISDIR(st.st_mode))
			d << " size " << st.st_size << " links " << st.st_nlink;
		if (!S_ISLNK(st.st_mode))
			d << " mtime " << st.st_mtime;
		if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
			d << " dev " << major(st.st_rdev) << "," << minor(st.st_rdev);
		if (S_ISLNK(st.st_mode)) {
			char target[4096];
			ssize_t n = readlink(path.c_str(), target, sizeof target);
			d << " -> " << std::string(target, n > 0 ? n : 0);
		}
		if (S_ISREG(st.st_mode)) {
			std::string bytes = read_file(path);
			d << " data " << std::hash<std::string>()(bytes) << "/" << bytes.size();
			if (st.st_nlink > 1) {
				auto key = std::make_pair(st.st_dev, st.st_ino);
				if (!first_name.count(key) || rel < first_name[key])
					first_name[key] = rel;
			}
		}
		entries[rel] = d.str();
		if (S_ISDIR(st.st_mode))
			for (const auto &name : dir_names(path))
				todo.push_back(rel.empty() ? name : rel + "/" + name);
	}
	// Names of one inode say which name they share it with.
	for (auto &kv : entries) {
		std::string path = kv.first.empty() ? root : root + "/" + kv.first;
		struct stat st;
		if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
			kv.second +=
			    " inode of " + first_name[std::make_pair(st.st_dev, st.st_ino)];
	}
	return entries;
}

// A command of the shell in dir, as another user.
inline Outcome shell_as(const std::string &dir, const std::string &command, uid_t uid)
{
	Invocation inv;
	inv.program = "/bin/sh";
	inv.args = {"-c", command};
	inv.cwd = dir;
	inv.uid = uid;
	return run_tool(inv);
}

// GNU cpio's archive of every list of the master list, and the manifest
// sha256sum makes of them.
inline const char *gnu_cpio_set =
    "set -e; while IFS= read -r l; do cpio -o -H newc --quiet < \"$l\" > \"$l.cpio\"; "
    "done < cpio-list; sed 's/$/.cpio/' cpio-list | xargs -d '\\n' sha256sum > "
    "cpio-list.sha256";

// One entry of an archive made in a test.
struct made_entry {
	std::string name;
	mode_t mode; // kind and permissions
	std::string data;
	std::string link; // a symbolic link's target
	int64_t ino = 0;
	unsigned nlink = 1;
};

// A newc archive of exactly these entries, in this order, as libarchive
// writes them: what no list could make (hostile names, names in another
// order).
inline void make_archive(const std::string &path, const std::vector<made_entry> &entries)
{
	struct archive *a = archive_write_new();
	ASSERT_NE(a, nullptr);
	ASSERT_EQ(archive_write_set_format_cpio_newc(a), ARCHIVE_OK);
	ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << path;
	int64_t ino = 100;
	for (const auto &m : entries) {
		struct archive_entry *e = archive_entry_new();
		archive_entry_copy_pathname(e, m.name.c_str());
		archive_entry_set_mode(e, m.mode);
		archive_entry_set_size(e, m.data.size());
		archive_entry_set_ino64(e, m.ino ? m.ino : ino++);
		archive_entry_set_nlink(e, m.nlink);
		archive_entry_set_mtime(e, 1600000000, 0);
		archive_entry_set_uid(e, geteuid());
		archive_entry_set_gid(e, getegid());
		if (!m.link.empty())
			archive_entry_copy_symlink(e, m.link.c_str());
		ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
		if (!m.data.empty()) {
			ASSERT_EQ(archive_write_data(a, m.data.data(), m.data.size()),
			          static_cast<la_ssize_t>(m.data.size()));
		}
		archive_entry_free(e);
	}
	ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
	archive_write_free(a);
}

// The sets a tree is archived into, and the fixture that makes them.
enum set_kind { OWN, OWN_ZSTD, GNU, GNU_NO_MANIFEST };

struct SetCase {
	const char *name;
	set_kind kind;
};
inline void PrintTo(const SetCase &c, std::ostream *os)
{
	*os << c.name;
}

class RestoreTest : public ArchiveTest
{
      protected:
	// Read-only directories of the tree, and of its copies, go too.
	void TearDown() override
	{
		shell("/", "chmod -R u+w " + sh_word(base) + " 2>/dev/null");
		ArchiveTest::TearDown();
	}
	// The tree, its lists (-c 1: a list for each large file), and the set.
	void make_set(set_kind kind)
	{
		make_tree(at("data"), kind == OWN || kind == OWN_ZSTD);
		ASSERT_EQ(run({"-c", "1", "data"}).status, 0);
		lists = split_lines(read_file(at("cpio-list")));
		ASSERT_GE(lists.size(), 6u);
		if (kind == GNU || kind == GNU_NO_MANIFEST) {
			Outcome r = shell(work, gnu_cpio_set);
			ASSERT_EQ(r.status, 0) << r.err;
			if (kind == GNU_NO_MANIFEST)
				unlink(at("cpio-list.sha256").c_str());
		} else {
			std::vector<std::string> args;
			if (kind == OWN_ZSTD)
				args.push_back("--compress=zstd");
			Outcome r = archive(args);
			ASSERT_EQ(r.status, 0) << r.err;
		}
	}
	std::vector<std::string> options(set_kind kind, std::vector<std::string> args)
	{
		if (kind == GNU_NO_MANIFEST)
			args.push_back("--no-manifest");
		return args;
	}
	std::string archive_of(size_t i, set_kind kind = OWN)
	{
		return lists.at(i) + ".cpio" + (kind == OWN_ZSTD ? ".zst" : "");
	}
	// The entries of a list: its lines, but the two of the newline name.
	size_t entries_of(const std::string &list)
	{
		std::string text = read_file(at(list));
		return split_lines(text).size() -
		       (text.find("data/new\nline\n") != std::string::npos ? 1 : 0);
	}
	std::vector<std::string> lists;
};

#endif

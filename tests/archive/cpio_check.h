// What the writer's tests share: the shell and the real cpio run in the work
// folder, and a tree described entry by entry, to compare a tree restored by
// cpio with the one that was archived.
#ifndef LOTSPLIT_TESTS_ARCHIVE_CPIO_CHECK_H
#define LOTSPLIT_TESTS_ARCHIVE_CPIO_CHECK_H

#include "archive/fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ftw.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

// A command of the shell in dir, with its output.
inline Outcome shell(const std::string &dir, const std::string &script)
{
	Invocation inv;
	inv.program = "/bin/sh";
	inv.args = {"-c", script};
	inv.cwd = dir;
	return run_tool(inv);
}

// Whether a program is on the PATH.
inline bool have(const std::string &program)
{
	return shell("/", "command -v '" + program + "' >/dev/null").status == 0;
}

// Skips the test without the program, or fails it where CI must run it.
#define NEED(program)                                                                              \
	do {                                                                                       \
		if (!have(program)) {                                                              \
			if (getenv("CI"))                                                          \
				FAIL()                                                             \
				    << program << " is not installed, but CI must run this test";  \
			GTEST_SKIP() << program << " is not installed, and this test drives it";   \
		}                                                                                  \
	} while (0)

// A word with every byte but letters and digits escaped, so that a name
// with a newline or a byte that is not UTF-8 stays one word on one line.
inline std::string sh_word(const std::string &text)
{
	std::string out = "'";
	for (char c : text) {
		if (c == '\'')
			out += "'\\''";
		else
			out += c;
	}
	return out + "'";
}

// A shell in `work` to run the companion under a limit on processes. Root
// is not bound by such a limit, so as root the shell runs as an ordinary
// user (65534), the work folder made its own, on a copy of the companion in
// `base` that the user can reach. `bin` is the companion it is to run.
inline void limited_shell(const std::string &work, const std::string &base, Invocation &inv,
                          std::string &bin)
{
	inv.program = "/bin/sh";
	inv.cwd = work;
	// The leak checker of a sanitized build needs a thread of its own at
	// exit, which the limit does not allow.
	inv.env = {"ASAN_OPTIONS=detect_leaks=0"};
	bin = ARCHIVE_BIN;
	if (geteuid() == 0) {
		inv.uid = 65534;
		bin = base + "/lotsplit-archive";
		ASSERT_EQ(shell(work, "cp " + sh_word(ARCHIVE_BIN) + " " + sh_word(bin)).status, 0);
		ASSERT_EQ(shell(work, "chown -R 65534:65534 .").status, 0);
	}
}

// The lists of the tree `data` (lotsplit -c 1 -o small/set) and the
// companion with `args` on them, on a disk of 1 MiB: a tmpfs mounted on
// small, in a mount namespace of the test's own (unshare -m; -rm for an
// ordinary user). Its standard output, then "status N", then what small
// holds, one a line, in r.out. Skipped (IsSkipped()) where no namespace can
// mount a tmpfs.
inline void on_small_disk(const std::string &work, const std::string &args, Outcome &r)
{
	const std::string unshare = geteuid() == 0 ? "unshare -m" : "unshare -rm";
	if (shell(work, unshare + " sh -c 'mount -t tmpfs none .'").status != 0)
		GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here (" << unshare
		             << ")";
	// The tmpfs is gone with its namespace; the folder stays for the next.
	if (mkdir((work + "/small").c_str(), 0755) != 0) {
		ASSERT_EQ(errno, EEXIST) << work << "/small";
	}
	std::string script = "mount -t tmpfs -o size=1m none small && " + sh_word(LOTSPLIT_BIN) +
	                     " -c 1 -o small/set data >/dev/null && " + sh_word(ARCHIVE_BIN) + " " +
	                     args + " small/set; echo \"status $?\"; ls -A small";
	r = shell(work, unshare + " sh -c " + sh_word(script));
}

// Every entry below root by its path relative to root's parent: its kind,
// mode, size, modification time (not of directories, which extraction
// touches, nor of links, which GNU cpio does not set), owner, its data or link target, and which
// entries share a file.
inline std::map<std::string, std::string> describe_tree(const std::string &root)
{
	static std::map<std::string, std::string> *out;
	static std::string parent;
	static std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> *links;
	std::map<std::string, std::string> result;
	std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> names;
	out = &result;
	links = &names;
	parent = root.substr(0, root.rfind('/') + 1);
	auto visit = [](const char *path, const struct stat *st, int, struct FTW *) {
		std::string rel = std::string(path).substr(parent.size());
		std::string d = std::to_string(st->st_mode) + " " + std::to_string(st->st_uid) +
		                ":" + std::to_string(st->st_gid);
		if (!S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode))
			d += " t" + std::to_string(st->st_mtime);
		if (S_ISREG(st->st_mode)) {
			d += " " + std::to_string(st->st_size) + " bytes";
			if (st->st_size <= (1 << 24)) {
				// The data by a digest of it, so a difference prints short.
				uint64_t h = 14695981039346656037ULL;
				for (unsigned char c : read_file(path))
					h = (h ^ c) * 1099511628211ULL;
				d += " data " + std::to_string(h);
			}
			if (st->st_nlink > 1)
				(*links)[std::make_pair(st->st_dev, st->st_ino)].push_back(rel);
		} else if (S_ISLNK(st->st_mode)) {
			char target[4096];
			ssize_t n = readlink(path, target, sizeof target);
			d += " -> " + std::string(target, n > 0 ? n : 0);
		} else if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)) {
			d += " dev " + std::to_string(st->st_rdev);
		}
		(*out)[rel] = d;
		return 0;
	};
	nftw(root.c_str(), visit, 16, FTW_PHYS);
	// The names of one file, in an order of their own, not the walk's.
	for (auto &group : names) {
		std::sort(group.second.begin(), group.second.end());
		std::string all;
		for (const auto &name : group.second)
			all += " =" + name;
		for (const auto &name : group.second)
			result[name] += all;
	}
	return result;
}

#endif

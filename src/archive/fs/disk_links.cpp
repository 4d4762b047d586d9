// Further names of the files this extraction made.
#include "disk_links.h"

#include "archive_io.h"
#include "beneath.h"
#include "disk_names.h"
#include "entry_names.h"

#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace
{

// One more name for a new file (written unnamed on fd, or as `part` in
// parent), put over what stands at last in `at` by a rename.
int add_name(int fd, int parent, const std::string &part, int at, const std::string &last)
{
	std::string step = part_name(last);
	unlinkat(at, step.c_str(), 0);
	int r = part.empty() ? link_unnamed(fd, at, step)
	                     : linkat(parent, part.c_str(), at, step.c_str(), 0);
	if (r == 0 && renameat(at, step.c_str(), at, last.c_str()) == 0)
		return 0;
	int err = errno;
	unlinkat(at, step.c_str(), 0);
	return err;
}

} // namespace

made_file *made_earlier(disk_writer &d, struct archive_entry *e)
{
	link_key key = archived_key(e);
	std::lock_guard<std::mutex> hold(d.lock);
	auto found = d.links.find(key);
	return found == d.links.end() ? nullptr : &found->second;
}

made_file *made_node(disk_writer &d, struct archive_entry *e, mode_t kind)
{
	const char *other = archive_entry_hardlink(e);
	if (!other) {
		// A name of a link or node made from another archive, by the
		// numbers the indexes give both.
		if (!kind || !archived_linked(e))
			return nullptr;
		std::lock_guard<std::mutex> hold(d.lock);
		auto found = d.links.find(archived_key(e));
		if (found == d.links.end() || found->second.kind != kind)
			return nullptr;
		return &found->second;
	}
	std::string name;
	if (clean_name(other, false, name))
		return nullptr;
	std::lock_guard<std::mutex> hold(d.lock);
	auto found = d.nodes.find(name);
	if (found == d.nodes.end() || (kind && found->second.kind != kind))
		return nullptr;
	return &found->second;
}

void note_node(disk_writer &d, struct archive_entry *e, int parent, const std::string &last,
               const std::string &name)
{
	struct stat st;
	if (!archived_linked(e) || fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
		return;
	made_file m;
	m.path = name;
	m.dev = st.st_dev;
	m.ino = st.st_ino;
	m.kind = st.st_mode & S_IFMT;
	std::lock_guard<std::mutex> hold(d.lock);
	// Its names in later archives find it by its numbers.
	d.links.emplace(archived_key(e), m);
	d.nodes[name] = std::move(m);
}

// A further name of a file this extraction made: a link to it, once it is
// sure that what stands under the first name is still that file.
disk_result link_name(disk_writer &d, made_file &m, int parent, const std::string &last,
                      const std::string &name, bool replace, const char *aname)
{
	std::string folder, first;
	split_name(m.path, folder, first);
	unique_fd from(open_beneath(d.root.get(), folder, O_PATH | O_DIRECTORY));
	struct stat st;
	if (!from || fstatat(from.get(), first.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
	    (st.st_mode & S_IFMT) != m.kind || st.st_dev != m.dev || st.st_ino != m.ino) {
		std::string why = "a name of " + m.path + ", which is no longer the file " +
		                  "this extraction made";
		return entry_failed(d, aname, name, 0, why.c_str());
	}
	int err = 0;
	if (!replace) {
		if (linkat(from.get(), first.c_str(), parent, last.c_str(), 0) != 0)
			err = errno;
	} else {
		std::string part = part_name(last);
		unlinkat(parent, part.c_str(), 0);
		if (linkat(from.get(), first.c_str(), parent, part.c_str(), 0) != 0 ||
		    renameat(parent, part.c_str(), parent, last.c_str()) != 0) {
			err = errno;
			unlinkat(parent, part.c_str(), 0);
		}
	}
	if (err)
		return make_failed(d, parent, last, name, err, aname);
	note_made(d, name);
	if (m.awaiting)
		m.names.push_back(name);
	// A link or node linked from another archive's: the further names of
	// this archive find it by this name.
	if (m.kind != S_IFREG) {
		made_file named = m;
		named.path = name;
		std::lock_guard<std::mutex> hold(d.lock);
		d.nodes.emplace(name, std::move(named));
	}
	return DISK_DONE;
}

// The data of a file of several names came with a later name: a whole new
// file takes the place of every earlier name, one after the other, each
// replaced at once by a rename.
disk_result fill_names(disk_writer &d, made_file &m, int fd, int parent, const std::string &part,
                       struct stat &now, const char *aname)
{
	disk_result result = DISK_DONE;
	for (const std::string &earlier : m.names) {
		std::string folder, last;
		split_name(earlier, folder, last);
		unique_fd at(open_beneath(d.root.get(), folder, O_PATH | O_DIRECTORY));
		struct stat st;
		if (!at || fstatat(at.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
		    !S_ISREG(st.st_mode) || st.st_dev != m.dev || st.st_ino != m.ino) {
			result = entry_failed(d, aname, earlier, 0,
			                      "no longer the file this extraction made; its data "
			                      "is not written");
			continue;
		}
		if (int err = add_name(fd, parent, part, at.get(), last))
			return entry_failed(d, aname, earlier, err);
	}
	m.dev = now.st_dev;
	m.ino = now.st_ino;
	m.awaiting = false;
	m.names.clear();
	return result;
}

void note_linked(disk_writer &d, struct archive_entry *e, made_file *earlier,
                 const std::string &name, const struct stat &st)
{
	if (earlier) {
		earlier->path = name;
		return;
	}
	made_file m;
	m.path = name;
	m.dev = st.st_dev;
	m.ino = st.st_ino;
	m.awaiting = archive_entry_size(e) == 0;
	if (m.awaiting)
		m.names.push_back(name);
	std::lock_guard<std::mutex> hold(d.lock);
	d.links.emplace(archived_key(e), std::move(m));
}

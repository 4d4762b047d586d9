// One list into its archive: the writer opened in the set's format and
// filter, every entry written, the archive cut into pieces where asked, its
// index and checksum files written last.
#include "write_archive.h"

#include "checksum.h"
#include "entries.h"
#include "format.h"
#include "pending.h"
#include "pieces.h"
#include "report.h"
#include "set_index.h"
#include "test_hooks.h"
#include "write_entry.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

// Big enough that a large file goes by in few system calls, small enough to
// stay in the caches.
static const size_t READ_BLOCK = 1 << 20;

static bool open_writer(archive_job &j)
{
	j.a.reset(archive_write_new());
	j.entry.reset(archive_entry_new());
	if (!j.a || !j.entry) {
		report_errno(ENOMEM, "%s", j.name.c_str());
		return false;
	}
	if (!format_set_writer(j.form.format, j.a.get(), j.form.compress != FILTER_NONE)) {
		archive_failed(j, nullptr);
		return false;
	}
	if (framed(j.form)) {
		frame_options fo;
		fo.threads = j.filter_threads;
		// The tests compare the bytes of a given number of threads.
		if (const char *forced = test_hook("LOTSPLIT_TEST_FRAME_THREADS"))
			fo.threads = static_cast<unsigned>(std::strtoul(forced, nullptr, 10));
		j.z.out = &j.out;
		bool started = frames_start(j.z.frames, fo, frame_sink_take, &j.out);
		// Threads that cannot start: compressed here, the same bytes.
		if (!started && fo.threads > 1 && j.z.frames.error == EAGAIN) {
			fo.threads = 1;
			started = frames_start(j.z.frames, fo, frame_sink_take, &j.out);
		}
		if (!started) {
			report("%s: %s", j.name.c_str(), j.z.frames.err.c_str());
			return false;
		}
	} else if (!add_write_filter(j.a.get(), j.form.compress) ||
	           !set_filter_threads(j.a.get(), j.form.compress, j.filter_threads)) {
		report("%s: %s", j.name.c_str(), archive_error_string(j.a.get()));
		return false;
	}
	int opened = framed(j.form)
	                 ? archive_write_open(j.a.get(), &j.z, nullptr, framed_write, nullptr)
	                 : archive_write_open(j.a.get(), &j.out, nullptr, sink_write, nullptr);
	if (opened != ARCHIVE_OK || !format_begin(j.form.format, j.a.get())) {
		archive_failed(j, nullptr);
		return false;
	}
	return true;
}

// Every entry of the list into the open writer, and its end.
static bool write_entries(archive_job &j)
{
	entry_reader r;
	if (!open_entries(r, j.list, j.root))
		return false;
	r.regular = j.regular;
	list_entry e;
	while (next_entry(r, e)) {
		if (!e.refused.empty()) {
			entry_failed(j, e, e.refused.c_str());
			return false;
		}
		if (e.err) {
			entry_failed_errno(j, e, e.err);
			return false;
		}
		// The plan has named what the format leaves out (of an entry
		// whose status is read, write_entry asks).
		if (!e.status_unread && format_skip(j.form.format, e.st))
			continue;
		if (!write_entry(j, e))
			return false;
	}
	if (r.lines.err || !write_entries_end(j))
		return false;
	if (!format_end(j.form.format, j.a.get()) || archive_write_close(j.a.get()) != ARCHIVE_OK) {
		archive_failed(j, nullptr);
		return false;
	}
	if (framed(j.form)) {
		if (!frames_finish(j.z.frames)) {
			archive_failed(j, nullptr);
			return false;
		}
		// Every frame in the index, before the pieces: where each entry's
		// bytes are compressed.
		for (const frame_info &f : frames_table(j.z.frames))
			index_add_frame(j.index, {static_cast<int64_t>(f.offset),
			                          static_cast<int64_t>(f.size),
			                          static_cast<int64_t>(f.packed_offset),
			                          static_cast<int64_t>(f.packed_size)});
	}
	return true;
}

// Removes a file of an earlier run; false (reported) when something is there
// that cannot be removed.
static bool remove_earlier(const std::string &name, bool &was_there)
{
	was_there = unlink(name.c_str()) == 0;
	if (!was_there && errno != ENOENT) {
		report_errno(errno, "%s", name.c_str());
		return false;
	}
	return true;
}

// The checksum files of an earlier archive would speak for this one, and its
// pieces, or an earlier archive whole, are not of it.
static bool remove_earlier_archive(const std::string &name)
{
	bool there;
	if (!remove_earlier(checksum_name(name), there))
		return false;
	for (unsigned n = 1;; n++) {
		std::string piece = piece_name(name, n);
		bool sum_there, piece_there;
		if (!remove_earlier(checksum_name(piece), sum_there) ||
		    !remove_earlier(piece, piece_there))
			return false;
		if (!sum_there && !piece_there)
			return true;
	}
}

bool remove_other_filters(const std::string &list, const set_form &form)
{
	for (const filter_info &f : every_filter) {
		if (f.id == form.compress)
			continue;
		std::string name = archive_name(list, form.format, f.id);
		bool there;
		// Its checksum files first: what they name is done.
		if (!remove_earlier_archive(name) || !remove_earlier(name, there) ||
		    !remove_earlier(index_name(name), there))
			return false;
	}
	return true;
}

// Writes list into its archive, which stands complete under its final name
// with its checksum file beside it, or not at all. With a `cut` of 1 or
// more, its stream is cut into pieces of that many bytes. Its compressor
// runs on `filter_threads` threads.
bool write_archive(const options &o, const set_form &form, const set_root &root,
                   const std::string &list, int64_t cut, unsigned filter_threads, bool own_sink,
                   const std::vector<bool> *regular, archive_result &res)
{
	test_stop_at("write", list);
	std::string name = archive_name(list, form.format, form.compress);
	struct stat st;
	if (lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
		report("%s: something that is not a regular file is in the way; not written",
		       name.c_str());
		return false;
	}
	if (!remove_earlier_archive(name))
		return false;

	// The list as it is archived, which its index and the set's record keep.
	if (!sha256_file(list, res.list_sha256))
		return false;
	archive_job j{
	    o, form, root, list, name,          {}, {}, {}, {}, std::vector<char>(READ_BLOCK), {},
	    0, {},   {},   {},   filter_threads};
	j.regular = regular;
	if (!pieces_begin(j.out.w, name, cut) ||
	    !index_begin(j.index, index_name(name), list, res.list_sha256, format_word(form.format),
	                 filter_of(form.compress).word))
		return false;
	if (filter_threads > 1 || own_sink)
		sink_start(j.out);
	bool ok = open_writer(j) && write_entries(j);
	// A failed archive's end goes nowhere, and what was written of it goes.
	j.out.discard = !ok;
	j.a.reset();
	sink_finish(j.out.thread);
	if (!ok || j.out.failed)
		return false;
	const piece_writer &w = j.out.w;
	if (cut < 0 && o.max_size >= 0 && w.bytes > o.max_size) {
		report("%s: %" PRId64 " bytes, %" PRId64 " more than --max-size; not written",
		       name.c_str(), w.bytes, w.bytes - o.max_size);
		return false;
	}
	if (!pieces_end(j.out.w))
		return false;
	// Cut into pieces: the archive is not kept whole too.
	if (w.names.size() > 1) {
		bool there;
		if (!remove_earlier(name, there))
			return false;
		int64_t offset = 0;
		for (size_t k = 0; k < w.names.size(); k++) {
			index_add_piece(j.index,
			                {static_cast<unsigned>(k + 1), offset, w.sizes[k]});
			offset += w.sizes[k];
		}
		res.pieces = static_cast<unsigned>(w.names.size());
	}
	if (!index_commit(j.index, res.index_sha256))
		return false;
	// The checksum files last, in order: they are the record that the
	// archive is done.
	for (size_t k = 0; k < w.names.size(); k++)
		if (!replace_file(checksum_name(w.names[k]),
		                  archive_checksum_line(w.hex[k], w.names[k])))
			return false;
	res.entries = j.entries;
	res.unread_folders = j.unread_folders;
	res.bytes = w.bytes;
	res.files.names = w.names;
	res.files.hex = w.hex;
	res.files.sizes = w.sizes;
	res.files.pieces = res.pieces;
	return true;
}

// "in 4 pieces of at most 100000000 bytes", or nothing for an archive whole.
std::string pieces_text(unsigned pieces, int64_t size)
{
	if (!pieces)
		return "";
	return " in " + std::to_string(pieces) + " pieces of at most " + std::to_string(size) +
	       " bytes";
}

void say_archive(const options &o, const std::string &name, const archive_result &res)
{
	std::string cut = pieces_text(res.pieces, o.max_size);
	if (res.entries == 1)
		say("%s: 1 entry, %" PRId64 " bytes%s\n", name.c_str(), res.bytes, cut.c_str());
	else
		say("%s: %" PRId64 " entries, %" PRId64 " bytes%s\n", name.c_str(), res.entries,
		    res.bytes, cut.c_str());
}

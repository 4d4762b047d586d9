// The parity media: made, checked and rebuilt in a window of stripes, each
// stripe of every row read, coded and hashed once.
#include "parity.h"

#include "checksum.h"
#include "erasure.h"
#include "fd.h"
#include "lines.h"
#include "media.h"
#include "paths.h"
#include "pending.h"
#include "pool.h"
#include "report.h"
#include "set_files.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>

std::vector<parity_group> parity_groups(size_t media, unsigned m)
{
	std::vector<parity_group> groups;
	if (!media || m < 1 || m > PARITY_MAX)
		return groups;
	size_t most = 255 - m, count = (media + most - 1) / most;
	size_t first = 1;
	for (size_t g = 0; g < count; g++) {
		size_t n = media / count + (g < media % count ? 1 : 0);
		groups.push_back({first, n});
		first += n;
	}
	return groups;
}

namespace
{

// One row of a stripe set as it is read or written.
struct row_io {
	int fd = -1;        // -1: a row of zeros (no index)
	int64_t length = 0; // its bytes; past them, zeros
	sha256 digest;      // of its bytes, as they go by
	std::string name;   // for its faults
	bool hash = true;   // false: a row read and coded, its SHA-256 not taken
	// An output that is not written but compared with input `against`, as
	// it is read; `differs` once a byte is not the same.
	int against = -1;
	bool differs = false;
};

// The most the stripes of one stripe set hold in memory, whatever the
// group's count of media: a window of stripes of every row.
const size_t STRIPES_BUDGET = size_t(256) << 20;
// The fewest stripes of each row the window holds: the rows are read that
// far apart, and the stripes behind them coded and written meanwhile.
const size_t STRIPES_WINDOW_MIN = 4;

// What the threads of run_stripes share, under `lock`. Stripe i of every
// row is in slot i % window; the slot is free again once every input row
// has read (and hashed) its stripe i, the stripe is coded, and every
// output row has hashed it and written it (or compared it).
struct stripe_run {
	std::mutex lock;
	std::condition_variable changed;
	int64_t stripes = 0, done = 0; // the stripes before `done` are finished
	size_t window = 0;
	std::vector<int64_t> next;    // per row (inputs, then outputs): its next stripe
	std::vector<char> busy;       // per row: a thread is at its next stripe
	std::vector<size_t> read;     // per slot: the code's inputs read
	std::vector<char> coded;      // per slot: 0 not yet, 1 being coded, 2 coded
	std::vector<char> written;    // per slot and output: 0 not yet, 1 being, 2 written
	std::vector<size_t> finished; // per slot: the steps done with it
	fault failed;                 // the first fault: every thread then stops
};

// Runs the code over a stripe set of `length` bytes: the rows `in` read,
// the rows `out` written (code, or else rebuild, says which), the SHA-256
// of every row taken but of the rows marked not to. The code takes the
// first rows of `in`; the rows after them are only read and hashed. Each
// row is read and hashed (an output: hashed) by one thread at a time, in
// order, while the others do the other rows, code the stripes all inputs
// have read and write the stripes coded, in any order: the hashing, the
// bulk of the work, goes on every thread at once and none waits for the
// slowest of a batch. The stripe is at most ERASURE_STRIPE, less where a
// group's many rows would hold more than STRIPES_BUDGET in a window of
// STRIPES_WINDOW_MIN stripes.
bool run_stripes(std::vector<row_io> &in, std::vector<row_io> &out, int64_t length,
                 const erasure_code *code, const erasure_rebuild *rebuild, unsigned threads)
{
	if (length <= 0)
		return true;
	const size_t ni = in.size(), no = out.size(), rows = ni + no;
	const size_t kc = static_cast<size_t>(code ? code->k : rebuild->k);
	size_t fit = STRIPES_BUDGET / (STRIPES_WINDOW_MIN * rows);
	fit -= fit % 4096;
	const size_t whole = (static_cast<size_t>(length) + 4095) / 4096 * 4096;
	const int64_t stripe = static_cast<int64_t>(
	    std::min(whole, std::max<size_t>(4096, std::min(ERASURE_STRIPE, fit))));
	stripe_run s;
	s.stripes = (length + stripe - 1) / stripe;
	s.window = std::max<size_t>(1, STRIPES_BUDGET / (rows * static_cast<size_t>(stripe)));
	s.window = std::min<size_t>(std::min<size_t>(s.window, 2 * std::max(1u, threads) + 2),
	                            static_cast<size_t>(s.stripes));
	s.next.assign(rows, 0);
	s.busy.assign(rows, 0);
	s.read.assign(s.window, 0);
	s.coded.assign(s.window, 0);
	s.written.assign(s.window * no, 0);
	s.finished.assign(s.window, 0);
	// The steps of a stripe: each input's read, each output's write, and
	// the hashing of each output hashed.
	const size_t steps =
	    rows + static_cast<size_t>(std::count_if(out.begin(), out.end(),
	                                             [](const row_io &r) { return r.hash; }));
	std::vector<std::unique_ptr<unsigned char[]>> bufs;
	for (size_t i = 0; i < s.window * rows; i++) {
		bufs.emplace_back(new (std::nothrow) unsigned char[stripe]);
		if (!bufs.back()) {
			report("no memory for the parity's stripes");
			return false;
		}
	}
	auto buf = [&](size_t slot, size_t r) { return bufs[slot * rows + r].get(); };
	// Stripe i's bytes of row r: of the stripe, and of the row's own.
	auto span = [&](const row_io &row, int64_t i, size_t &len) {
		const int64_t off = i * stripe;
		len = static_cast<size_t>(std::min(stripe, length - off));
		return static_cast<size_t>(std::max<int64_t>(
		    0, std::min<int64_t>(static_cast<int64_t>(len), row.length - off)));
	};
	// Reads (and hashes) input r's stripe i, or hashes output r's.
	auto take_row = [&](size_t r, int64_t i) {
		row_io &row = r < ni ? in[r] : out[r - ni];
		size_t len;
		const size_t have = span(row, i, len);
		unsigned char *p = buf(static_cast<size_t>(i) % s.window, r);
		if (r < ni && have > 0) {
			ssize_t got = pread_full(row.fd, p, have, i * stripe);
			if (got < 0 || static_cast<size_t>(got) != have)
				return got < 0 ? fault_errno(errno, row.name)
				               : fault_of(row.name, "it ends before its length");
		}
		if (r < ni)
			std::fill(p + have, p + len, 0);
		if (row.hash && have > 0)
			sha256_add(row.digest, p, have);
		return fault();
	};
	// Writes output o's stripe i, or compares it.
	auto write_row = [&](size_t o, int64_t i) {
		row_io &row = out[o];
		size_t len;
		const size_t have = span(row, i, len);
		const size_t slot = static_cast<size_t>(i) % s.window;
		unsigned char *p = buf(slot, ni + o);
		if (row.against >= 0) {
			if (std::memcmp(p, buf(slot, static_cast<size_t>(row.against)), len) != 0)
				row.differs = true;
		} else if (have > 0) {
			const off_t off = i * stripe;
			if (!pwrite_all(row.fd, p, have, off))
				return fault_errno(errno, row.name);
			// Its writeback started now, so that the fsync before the
			// rename does not wait for the whole row; a file system that
			// cannot leaves it to that fsync.
			if (sync_file_range(row.fd, off, static_cast<off_t>(have),
			                    SYNC_FILE_RANGE_WRITE) != 0 &&
			    errno != EINVAL && errno != ENOSYS && errno != ESPIPE)
				return fault_errno(errno, row.name);
		}
		return fault();
	};
	auto code_one = [&](int64_t i) {
		const size_t slot = static_cast<size_t>(i) % s.window;
		const size_t len = static_cast<size_t>(std::min(stripe, length - i * stripe));
		std::vector<unsigned char *> ins(kc), outs(no);
		for (size_t r = 0; r < kc; r++)
			ins[r] = buf(slot, r);
		for (size_t r = 0; r < no; r++)
			outs[r] = buf(slot, ni + r);
		if (code)
			erasure_encode(*code, len, ins.data(), outs.data());
		else
			erasure_apply(*rebuild, len, ins.data(), outs.data());
	};
	auto worker = [&](size_t) {
		std::unique_lock<std::mutex> hold(s.lock);
		for (;;) {
			if (faulty(s.failed) || s.done == s.stripes)
				return;
			const int64_t end =
			    std::min(s.done + static_cast<int64_t>(s.window), s.stripes);
			// The oldest work first: the outputs' hashing, their writes, the
			// code, then the reads.
			size_t row = rows, writing = no;
			int64_t at = -1;
			bool coding = false;
			for (size_t r = ni; r < rows && row == rows; r++)
				if (out[r - ni].hash && !s.busy[r] && s.next[r] < end &&
				    s.coded[static_cast<size_t>(s.next[r]) % s.window] == 2)
					row = r;
			for (int64_t i = s.done; row == rows && at < 0 && i < end; i++) {
				const size_t slot = static_cast<size_t>(i) % s.window;
				if (s.coded[slot] != 2)
					continue;
				for (size_t o = 0; o < no && at < 0; o++)
					if (!s.written[slot * no + o] &&
					    (out[o].against < 0 ||
					     s.next[static_cast<size_t>(out[o].against)] > i)) {
						writing = o;
						at = i;
					}
			}
			for (int64_t i = s.done; no && row == rows && at < 0 && i < end; i++) {
				const size_t slot = static_cast<size_t>(i) % s.window;
				if (!s.coded[slot] && s.read[slot] == kc) {
					coding = true;
					at = i;
				}
			}
			// The input furthest behind, so that the rows keep together.
			const bool output = row < rows || at >= 0;
			for (size_t r = 0; r < ni && !output; r++)
				if (!s.busy[r] && s.next[r] < end &&
				    (row == rows || s.next[r] < s.next[row]))
					row = r;
			if (row == rows && at < 0) {
				s.changed.wait(hold);
				continue;
			}
			// What the task makes ready beyond what this thread takes next:
			// a thread woken for each, all of them for a stripe freed.
			bool many = false;
			fault f;
			if (at >= 0) {
				const size_t slot = static_cast<size_t>(at) % s.window;
				(coding ? s.coded[slot] : s.written[slot * no + writing]) = 1;
				hold.unlock();
				if (coding)
					code_one(at);
				else
					f = write_row(writing, at);
				hold.lock();
				if (coding) {
					s.coded[slot] = 2;
					many = true;
				} else {
					s.written[slot * no + writing] = 2;
					s.finished[slot]++;
				}
			} else {
				const int64_t i = s.next[row];
				const size_t slot = static_cast<size_t>(i) % s.window;
				s.busy[row] = 1;
				hold.unlock();
				f = take_row(row, i);
				hold.lock();
				s.busy[row] = 0;
				s.next[row]++;
				s.finished[slot]++;
				if (row < kc)
					s.read[slot]++;
			}
			if (faulty(f)) {
				if (!faulty(s.failed))
					s.failed = f;
				s.changed.notify_all();
				return;
			}
			while (s.done < s.stripes &&
			       s.finished[static_cast<size_t>(s.done) % s.window] == steps) {
				const size_t slot = static_cast<size_t>(s.done) % s.window;
				s.read[slot] = 0;
				s.coded[slot] = 0;
				std::fill(s.written.begin() +
				              static_cast<std::ptrdiff_t>(slot * no),
				          s.written.begin() +
				              static_cast<std::ptrdiff_t>((slot + 1) * no),
				          0);
				s.finished[slot] = 0;
				s.done++;
				many = true;
			}
			if (many)
				s.changed.notify_all();
			else
				s.changed.notify_one();
		}
	};
	const size_t workers =
	    std::min<size_t>(std::max(1u, threads), static_cast<size_t>(s.stripes) * (rows + 1));
	if (!run_pool(static_cast<unsigned>(workers), workers, worker))
		return false;
	if (faulty(s.failed)) {
		report_fault(s.failed);
		return false;
	}
	return true;
}

// The data media of the set, in order, each with the index it carries into
// the second stripe set: an archive's index goes with its first file alone.
std::vector<parity_row> data_rows(const set_view &v)
{
	std::vector<parity_row> rows;
	for (const set_archive &a : v.archives)
		for (size_t f = 0; f < a.files.size(); f++) {
			parity_row row;
			row.name = a.files[f].name;
			row.sha256 = a.files[f].hex;
			// The record's SHA-256 of the index is its own last line's.
			if (f == 0 && !a.index_sha256.empty())
				row.index = a.index;
			rows.push_back(row);
		}
	return rows;
}

// The SHA-256 of a whole file and its length; the state it is in.
medium_state hash_whole(const std::string &name, int64_t length, const std::string &hex,
                        std::string &why, int64_t *found_length = nullptr)
{
	unique_fd fd;
	fault f;
	if (!open_regular(name, fd, f)) {
		why = fault_words(f);
		return f.err == ENOENT ? MEDIUM_MISSING : MEDIUM_DAMAGED;
	}
	struct stat st;
	if (fstat(fd.get(), &st) != 0) {
		why = fault_words(fault_errno(errno, name));
		return MEDIUM_DAMAGED;
	}
	if (found_length)
		*found_length = st.st_size;
	else if (st.st_size != length) {
		why = name + ": " + std::to_string(st.st_size) + " bytes, not " +
		      std::to_string(length);
		return MEDIUM_DAMAGED;
	}
	sha256 digest;
	if (!sha256_begin(digest)) {
		why = name + ": no digest";
		return MEDIUM_DAMAGED;
	}
	std::unique_ptr<unsigned char[]> buf(new unsigned char[ERASURE_STRIPE]);
	for (;;) {
		ssize_t n = read_some(fd.get(), buf.get(), ERASURE_STRIPE);
		if (n < 0) {
			why = fault_words(fault_errno(errno, name));
			return MEDIUM_DAMAGED;
		}
		if (n == 0)
			break;
		sha256_add(digest, buf.get(), static_cast<size_t>(n));
	}
	if (sha256_end(digest) != hex) {
		why = name + ": its SHA-256 is not the one it must have";
		return MEDIUM_DAMAGED;
	}
	return MEDIUM_SOUND;
}

// An index whole by its own last line, that line the one the record gives;
// its file's SHA-256 and length.
bool index_file(const std::string &path, const std::string &recorded, std::string &hex,
                int64_t &length)
{
	std::string text;
	fault f;
	unique_fd fd;
	if (!open_regular(path, fd, f)) {
		report_fault(f);
		return false;
	}
	char buf[1 << 16];
	for (;;) {
		ssize_t n = read_some(fd.get(), buf, sizeof buf);
		if (n < 0) {
			report_errno(errno, "%s", path.c_str());
			return false;
		}
		if (n == 0)
			break;
		text.append(buf, static_cast<size_t>(n));
	}
	size_t last = text.rfind("sha256 ");
	sha256 whole, before;
	if (!sha256_begin(whole) || !sha256_begin(before))
		return false;
	sha256_add(whole, text.data(), text.size());
	hex = sha256_end(whole);
	length = static_cast<int64_t>(text.size());
	if (last != std::string::npos)
		sha256_add(before, text.data(), last);
	if (last == std::string::npos || text.size() != last + 72 ||
	    text.compare(last + 7, 64, recorded) != 0 || sha256_end(before) != recorded) {
		report("%s: it does not match its own checksum and the set's record: no parity "
		       "is made",
		       path.c_str());
		return false;
	}
	return true;
}

// A file there at its length, its bytes not read.
medium_state by_length(const std::string &name, int64_t length, std::string &why)
{
	struct stat st;
	if (stat(name.c_str(), &st) != 0) {
		why = fault_words(fault_errno(errno, name));
		return errno == ENOENT ? MEDIUM_MISSING : MEDIUM_DAMAGED;
	}
	if (!S_ISREG(st.st_mode) || st.st_size != length) {
		why = name + ": " + std::to_string(st.st_size) + " bytes, not " +
		      std::to_string(length);
		return MEDIUM_DAMAGED;
	}
	return MEDIUM_SOUND;
}

bool open_rows(std::vector<row_io> &rows, const std::vector<std::string> &names,
               const std::vector<int64_t> &lengths, std::vector<unique_fd> &fds)
{
	for (size_t i = 0; i < names.size(); i++) {
		row_io r;
		r.name = names[i];
		r.length = lengths[i];
		if (!sha256_begin(r.digest)) {
			report("%s: no digest", names[i].c_str());
			return false;
		}
		if (!names[i].empty() && r.length > 0) {
			fds.emplace_back();
			fault f;
			if (!open_regular(names[i], fds.back(), f)) {
				report_fault(f);
				return false;
			}
			r.fd = fds.back().get();
		}
		rows.push_back(std::move(r));
	}
	return true;
}

bool start_outputs(std::vector<row_io> &rows, std::vector<std::unique_ptr<pending_file>> &files,
                   const std::vector<std::string> &names, const std::vector<int64_t> &lengths)
{
	for (size_t i = 0; i < names.size(); i++) {
		files.emplace_back(new pending_file);
		if (make_parents(names[i]) != 0) {
			report_errno(errno, "%s", dir_name(names[i]).c_str());
			return false;
		}
		if (!create_pending(*files.back(), names[i]))
			return false;
		row_io r;
		r.fd = files.back()->fd.get();
		r.name = names[i];
		r.length = lengths[i];
		if (!sha256_begin(r.digest)) {
			report("%s: no digest", names[i].c_str());
			return false;
		}
		rows.push_back(std::move(r));
	}
	return true;
}

// Rows this run has checked already (it wrote or kept them, hashing every
// byte): they are read for the code alone.
bool unhashed(std::vector<row_io> &rows)
{
	for (row_io &r : rows)
		r.hash = false;
	return true;
}

bool write_sum(const std::string &name, const std::string &hex)
{
	return replace_file(checksum_name(name), checksum_line(hex, base_name(name)));
}

// Whether the parity media of a group whose record fits these very media
// are kept: as strict as for an archive kept, each parity medium and its
// indexes' parity read whole and the SHA-256 the set's record gives it, its
// checksum file saying the same; and none of the group's media (nor their
// indexes) written since it. Why one is written again is said.
bool group_parity_kept(const std::string &master, const std::vector<parity_row> &rows,
                       const record_group &rg, const record_parity_medium *pm, unsigned m,
                       unsigned threads)
{
	std::vector<std::string> why(m);
	std::vector<struct timespec> made(m);
	std::vector<char> there(m, 0); // not vector<bool>: threads set its elements
	if (!run_pool(threads, m, [&](size_t r) {
		    std::string name = parity_file_name(master, pm[r].number), hex, words;
		    struct stat st;
		    if (stat(name.c_str(), &st) != 0 ||
		        !read_checksum_file(checksum_name(name), name, hex))
			    return; // not there whole: written again as one never written
		    there[r] = 1;
		    made[r] = st.st_mtim;
		    if (hex != pm[r].sha256)
			    why[r] = "its checksum file is not the set's record's";
		    else if (hash_whole(name, rg.length, pm[r].sha256, words) != MEDIUM_SOUND)
			    why[r] = "it does not match the set's record";
		    else {
			    const std::string index = parity_index_name(master, pm[r].number);
			    medium_state state =
			        hash_whole(index, rg.index_length, pm[r].index_sha256, words);
			    if (state != MEDIUM_SOUND)
				    why[r] = "its indexes' parity (" + index +
				             (state == MEDIUM_MISSING
				                  ? ") is missing"
				                  : ") does not match the set's record");
		    }
	    }))
		return false;
	bool kept = true;
	for (unsigned r = 0; r < m; r++) {
		if (!there[r]) {
			kept = false;
			continue;
		}
		// A medium of the group newer than the parity was written again
		// since it was made.
		for (size_t n = rg.first; why[r].empty() && n < rg.first + rg.count; n++)
			for (const std::string &file : {rows[n - 1].name, rows[n - 1].index}) {
				struct stat st;
				if (!file.empty() && stat(file.c_str(), &st) == 0 &&
				    (st.st_mtim.tv_sec > made[r].tv_sec ||
				     (st.st_mtim.tv_sec == made[r].tv_sec &&
				      st.st_mtim.tv_nsec > made[r].tv_nsec))) {
					why[r] = "medium " + std::to_string(n) + " of its group (" +
					         rows[n - 1].name + ") was written since";
					break;
				}
			}
		if (!why[r].empty()) {
			report("%s: written again: %s",
			       parity_file_name(master, pm[r].number).c_str(), why[r].c_str());
			kept = false;
		}
	}
	return kept;
}

// Rebuilds the index of row r of a group into a file in memory, from k of
// the group's other indexes and their parity as rebuild_group's second
// stripe set does: each read hashed, one found damaged taken for lost and
// the read made again; the one rebuilt checked against the record's
// SHA-256. False, quiet, when the group has lost more indexes than its
// parity media; reported when the one rebuilt does not match.
bool index_in_memory(parity_group_state &gs, unsigned m, size_t r, unsigned threads, unique_fd &out)
{
	const int k = static_cast<int>(gs.rows.size() - m);
	erasure_code code;
	if (!erasure_make(code, k, static_cast<int>(m)))
		return false;
	const parity_row &want = gs.rows[r];
	for (;;) {
		std::vector<bool> present;
		size_t lost = 0;
		for (const parity_row &row : gs.rows) {
			present.push_back(row.index_state == MEDIUM_SOUND);
			lost += !present.back();
		}
		erasure_rebuild plan;
		if (lost > m || !erasure_plan(code, present, plan))
			return false;
		size_t l = static_cast<size_t>(
		    std::find(plan.lost.begin(), plan.lost.end(), static_cast<int>(r)) -
		    plan.lost.begin());
		if (l == plan.lost.size())
			return false;
		erasure_rebuild one = erasure_row(plan, l);
		std::vector<std::string> names;
		std::vector<int64_t> lengths;
		for (int from : one.from) {
			names.push_back(gs.rows[from].index);
			lengths.push_back(gs.rows[from].index_length);
		}
		unique_fd mem(memfd_create("lotsplit-index", MFD_CLOEXEC));
		if (!mem) {
			report_errno(errno, "%s: no file in memory to rebuild it in",
			             want.index.c_str());
			return false;
		}
		std::vector<row_io> in, made(1);
		std::vector<unique_fd> fds;
		made[0].fd = mem.get();
		made[0].length = want.index_length;
		made[0].name = want.index;
		if (!sha256_begin(made[0].digest) || !open_rows(in, names, lengths, fds) ||
		    !run_stripes(in, made, gs.index_length, nullptr, &one, threads))
			return false;
		bool again = false;
		for (size_t i = 0; i < in.size(); i++) {
			parity_row &row = gs.rows[one.from[i]];
			if (!row.index.empty() && sha256_end(in[i].digest) != row.index_sha256) {
				row.index_state = MEDIUM_DAMAGED;
				again = true;
			}
		}
		if (again)
			continue;
		if (sha256_end(made[0].digest) != want.index_sha256) {
			report("%s: rebuilt, it does not match its SHA-256; it is not used",
			       want.index.c_str());
			return false;
		}
		out = std::move(mem);
		return true;
	}
}

// Codes the parity of every group of `media` (the set's data media, in
// order) whose media are all there; with `waiting`, a group with one not
// there ("" for its name) is recorded without parity and named there (from
// 1), else there must be none. `old` is the parity the record gave before:
// a group of it made of these very media is kept. The manifest and the
// record are written last.
bool code_parity(const std::string &master, const set_record &record,
                 const std::vector<parity_input> &media, unsigned m, unsigned threads, bool checked,
                 const record_parity &old, std::vector<size_t> *waiting)
{
	std::vector<parity_row> rows;
	for (const parity_input &d : media) {
		parity_row row;
		row.name = d.name;
		row.sha256 = d.sha256;
		row.index = d.index;
		rows.push_back(row);
	}
	if (rows.empty() || m < 1 || m > PARITY_MAX)
		return false;
	const std::vector<parity_group> groups = parity_groups(rows.size(), m);
	std::vector<bool> ready(groups.size(), true);
	for (size_t g = 0; g < groups.size(); g++)
		for (size_t n = groups[g].first; n < groups[g].first + groups[g].count; n++)
			if (rows[n - 1].name.empty())
				ready[g] = false;
	if (std::find(ready.begin(), ready.end(), true) == ready.end()) {
		// Nothing to code yet: the record and the manifest stay as they are.
		for (size_t g = 0; waiting && g < groups.size(); g++)
			waiting->push_back(g + 1);
		return waiting != nullptr;
	}
	if (!waiting && std::find(ready.begin(), ready.end(), false) != ready.end())
		return false;
	// Each data medium of a group to code read once here for its length;
	// its SHA-256 is taken as the parity reads it, and its index checked
	// against the record. A group left waiting is recorded as nothing yet.
	record_parity p;
	p.m = m;
	p.media.assign(rows.size(), record_medium());
	for (size_t g = 0; g < groups.size(); g++)
		for (size_t n = groups[g].first; ready[g] && n < groups[g].first + groups[g].count;
		     n++) {
			parity_row &r = rows[n - 1];
			if (r.sha256.empty()) {
				report("%s: no SHA-256 in the manifest: no parity is made",
				       r.name.c_str());
				return false;
			}
			struct stat st;
			if (stat(r.name.c_str(), &st) != 0) {
				report_errno(errno, "%s", r.name.c_str());
				return false;
			}
			r.length = st.st_size;
			if (!media[n - 1].index_recorded.empty() &&
			    !index_file(r.index, media[n - 1].index_recorded, r.index_sha256,
			                r.index_length))
				return false;
			p.media[n - 1] = {r.length, r.index_length, r.sha256, r.index_sha256};
		}
	size_t number = rows.size() + 1;
	for (const parity_group &g : groups) {
		record_group rg{g.first, g.count, 0, 0};
		for (size_t n = g.first; n < g.first + g.count; n++) {
			rg.length = std::max(rg.length, rows[n - 1].length);
			rg.index_length = std::max(rg.index_length, rows[n - 1].index_length);
		}
		size_t group = p.groups.size() + 1;
		p.groups.push_back(rg);
		for (unsigned r = 0; r < m; r++)
			p.parity.push_back({number + (group - 1) * m + r, group, r, "", ""});
	}
	const std::string manifest = manifest_name(master);
	std::string folder = dir_name(manifest);
	for (size_t g = 0; g < p.groups.size(); g++) {
		const record_group &rg = p.groups[g];
		if (!ready[g]) {
			waiting->push_back(g + 1);
			continue;
		}
		// A group whose parity the record gives for these media stays.
		bool kept = old.m == m && old.media.size() == p.media.size() &&
		            g < old.groups.size() && old.groups[g].first == rg.first &&
		            old.groups[g].count == rg.count;
		for (size_t n = rg.first; kept && n < rg.first + rg.count; n++)
			kept = old.media[n - 1].sha256 == p.media[n - 1].sha256 &&
			       old.media[n - 1].index_sha256 == p.media[n - 1].index_sha256;
		if (kept && !group_parity_kept(master, rows, rg, &old.parity[g * m], m, threads))
			kept = false;
		if (kept) {
			for (unsigned r = 0; r < m; r++)
				p.parity[g * m + r] = old.parity[g * m + r];
			continue;
		}
		std::vector<std::string> in_names, out_names, in_index, out_index;
		std::vector<int64_t> in_lengths, out_lengths, in_index_lengths, out_index_lengths;
		for (size_t n = rg.first; n < rg.first + rg.count; n++) {
			in_names.push_back(rows[n - 1].name);
			in_lengths.push_back(rows[n - 1].length);
			in_index.push_back(rows[n - 1].index);
			in_index_lengths.push_back(rows[n - 1].index_length);
		}
		for (unsigned r = 0; r < m; r++) {
			size_t pn = p.parity[g * m + r].number;
			out_names.push_back(parity_file_name(master, pn));
			out_index.push_back(parity_index_name(master, pn));
			out_lengths.push_back(rg.length);
			out_index_lengths.push_back(rg.index_length);
		}
		erasure_code code;
		if (!erasure_make(code, static_cast<int>(rg.count), static_cast<int>(m)))
			return false;
		for (int set = 0; set < 2; set++) {
			std::vector<row_io> in, out;
			std::vector<unique_fd> fds;
			std::vector<std::unique_ptr<pending_file>> files;
			const auto &names = set ? out_index : out_names;
			if (!open_rows(in, set ? in_index : in_names,
			               set ? in_index_lengths : in_lengths, fds) ||
			    !start_outputs(out, files, names,
			                   set ? out_index_lengths : out_lengths) ||
			    !(checked && !set ? unhashed(in) : true) ||
			    !run_stripes(in, out, set ? rg.index_length : rg.length, &code, nullptr,
			                 threads))
				return false;
			for (size_t r = 0; r < in.size(); r++) {
				const std::string &want = set ? rows[rg.first - 1 + r].index_sha256
				                              : rows[rg.first - 1 + r].sha256;
				if (in[r].fd >= 0 && in[r].hash &&
				    sha256_end(in[r].digest) != want) {
					report("%s: its SHA-256 is not the %s's: no parity is made",
					       in[r].name.c_str(), set ? "record" : "manifest");
					return false;
				}
			}
			for (unsigned r = 0; r < m; r++) {
				std::string hex = sha256_end(out[r].digest);
				(set ? p.parity[g * m + r].index_sha256
				     : p.parity[g * m + r].sha256) = hex;
				if (!commit_pending(*files[r]) ||
				    (!set && !write_sum(names[r], hex)))
					return false;
			}
		}
	}
	// The data media there, and the parity media made, as the manifest
	// names them.
	std::string text;
	for (const parity_row &r : rows)
		if (!r.name.empty())
			text += checksum_line(r.sha256, relative_to(r.name, folder));
	for (const record_parity_medium &pm : p.parity)
		if (!pm.sha256.empty())
			text += checksum_line(
			    pm.sha256, relative_to(parity_file_name(master, pm.number), folder));
	set_record with = record;
	with.parity = p;
	return replace_file(manifest, text) && write_record(master, with);
}

} // namespace

bool make_parity(const set_view &v, unsigned m, unsigned threads, bool checked,
                 const record_parity *old)
{
	if (!v.complete || !v.names_ok) {
		report("%s: the set is not complete: no parity is made", v.master.c_str());
		return false;
	}
	std::vector<parity_input> media;
	for (const set_archive &a : v.archives)
		for (size_t f = 0; f < a.files.size(); f++) {
			// An archive's index goes with its first file alone.
			const bool index = f == 0 && !a.index_sha256.empty();
			media.push_back({a.files[f].name, a.files[f].hex, index ? a.index : "",
			                 index ? a.index_sha256 : ""});
		}
	return code_parity(v.master, v.record, media, m, threads, checked,
	                   old ? *old : v.record.parity, nullptr);
}

bool make_ready_parity(const std::string &master, const set_record &record,
                       const std::vector<parity_input> &media, unsigned m, unsigned threads,
                       const record_parity &old, std::vector<size_t> &waiting)
{
	waiting.clear();
	return code_parity(master, record, media, m, threads, false, old, &waiting);
}

bool check_parity(const set_view &v, unsigned threads, parity_state &state, bool hash,
                  const std::vector<bool> *groups)
{
	const record_parity &p = v.record.parity;
	state = parity_state();
	state.m = p.m;
	std::vector<parity_row> rows = data_rows(v);
	if (!p.m)
		return false;
	// The record of a set still gathered: a group waits for its archives.
	for (size_t g = 0; g < p.groups.size(); g++)
		if (p.parity.size() > g * p.m && p.parity[g * p.m].sha256.empty()) {
			report(
			    "%s: group %zu of %zu has no parity yet: --gather writes it once its "
			    "archives are all there",
			    record_name(v.master).c_str(), g + 1, p.groups.size());
			return false;
		}
	if (rows.size() != p.media.size() || v.parity.size() != p.parity.size()) {
		report("%s: its parity is of %zu data media, and the set has %zu",
		       record_name(v.master).c_str(), p.media.size(), rows.size());
		return false;
	}
	bool ok = true;
	for (size_t i = 0; i < rows.size(); i++) {
		if (rows[i].sha256 != p.media[i].sha256) {
			report(
			    "%s: the parity was made of another file (the SHA-256 the set's record "
			    "gives it is not the manifest's)",
			    rows[i].name.c_str());
			ok = false;
		}
		rows[i].length = p.media[i].length;
		rows[i].index_length = p.media[i].index_length;
		rows[i].index_sha256 = p.media[i].index_sha256;
		if (rows[i].index.empty() != (rows[i].index_length == 0)) {
			report("%s: the set's record and its parity disagree on its index",
			       rows[i].name.c_str());
			ok = false;
		}
	}
	for (size_t i = 0; i < p.parity.size(); i++)
		if (!v.parity[i].hex.empty() && v.parity[i].hex != p.parity[i].sha256) {
			report("%s: the manifest and the set's record give it different SHA-256s",
			       v.parity[i].name.c_str());
			ok = false;
		}
	if (!ok)
		return false;
	for (size_t g = 0; g < p.groups.size(); g++) {
		const record_group &rg = p.groups[g];
		parity_group_state gs;
		gs.group = g + 1;
		gs.first = rg.first;
		gs.length = rg.length;
		gs.index_length = rg.index_length;
		for (size_t n = rg.first; n < rg.first + rg.count; n++) {
			gs.numbers.push_back(n);
			gs.rows.push_back(rows[n - 1]);
		}
		for (unsigned r = 0; r < p.m; r++) {
			const record_parity_medium &pm = p.parity[g * p.m + r];
			parity_row row;
			row.name = v.parity[g * p.m + r].name;
			row.index = v.parity[g * p.m + r].index;
			row.sha256 = pm.sha256;
			row.index_sha256 = pm.index_sha256;
			row.length = rg.length;
			row.index_length = rg.index_length;
			gs.numbers.push_back(pm.number);
			gs.rows.push_back(row);
		}
		state.groups.push_back(gs);
	}
	std::vector<parity_row *> all;
	for (auto &gs : state.groups)
		if (!groups || (gs.group <= groups->size() && (*groups)[gs.group - 1]))
			for (auto &row : gs.rows)
				all.push_back(&row);
	if (!run_pool(threads, all.size(), [&](size_t i) {
		    parity_row &row = *all[i];
		    row.state = hash ? hash_whole(row.name, row.length, row.sha256, row.why)
		                     : by_length(row.name, row.length, row.why);
		    if (!row.index.empty()) {
			    std::string why;
			    row.index_state = hash ? hash_whole(row.index, row.index_length,
			                                        row.index_sha256, why)
			                           : by_length(row.index, row.index_length, why);
			    if (row.why.empty())
				    row.why = why;
		    }
	    }))
		return false;
	for (auto &gs : state.groups)
		for (auto &row : gs.rows) {
			gs.lost += row.state != MEDIUM_SOUND;
			gs.index_lost += row.index_state != MEDIUM_SOUND;
		}
	return true;
}

bool rebuild_group(const set_view &v, parity_state &state, size_t group, const std::string &into,
                   unsigned threads, size_t &rebuilt)
{
	parity_group_state &gs = state.groups.at(group - 1);
	const int k = static_cast<int>(gs.rows.size() - state.m), m = static_cast<int>(state.m);
	erasure_code code;
	if (!erasure_make(code, k, m))
		return false;
	auto target = [&](const std::string &name) {
		return into.empty() ? name
		                    : from_folder(into, relative_to(name, dir_name(v.master)));
	};
	bool ok = true;
	for (int set = 0; set < 2; set++) {
		// Each pass reads every row there once: k of them rebuild the lost
		// ones, the others are only hashed; a row that turns out damaged
		// is taken for lost, and the pass is made again without it. The
		// media's first pass is quick: it hashes the rebuilt rows alone,
		// and rebuilds the rows there beyond the k too, to compare them
		// with their bytes. A damaged row read changes every rebuilt row
		// or one compared (unless at least M + 1 rows are damaged at the
		// same bytes, each exactly as the code would have it), so where
		// all rebuilt rows are their SHA-256 and every row compared is the
		// same, the rows read are sound; else the full pass names which.
		bool quick = set == 0;
		for (;;) {
			std::vector<bool> present;
			std::string lost_names;
			size_t lost = 0;
			for (const parity_row &row : gs.rows) {
				bool here = (set ? row.index_state : row.state) == MEDIUM_SOUND;
				present.push_back(here);
				if (!here) {
					lost++;
					lost_names += (lost_names.empty() ? "" : ", ") +
					              (set ? row.index : row.name);
				}
			}
			if (lost > static_cast<size_t>(m)) {
				report(
				    "group %zu of %zu: %zu %s lost (%s), more than its %d parity "
				    "media: they cannot be rebuilt",
				    gs.group, state.groups.size(), lost, set ? "indexes" : "media",
				    lost_names.c_str(), m);
				ok = false;
				break;
			}
			std::vector<bool> planned = present;
			for (int r = 0, seen = 0; quick && r < k + m; r++)
				if (planned[r] && ++seen > k)
					planned[r] = false;
			erasure_rebuild rebuild;
			if (!erasure_plan(code, planned, rebuild))
				return false;
			std::vector<int> read = rebuild.from;
			for (int r = 0; r < k + m; r++)
				if (present[r] &&
				    std::find(read.begin(), read.end(), r) == read.end())
					read.push_back(r);
			std::vector<std::string> in_names, out_names;
			std::vector<int64_t> in_lengths, out_lengths;
			for (int r : read) {
				const parity_row &row = gs.rows[r];
				in_names.push_back(set ? row.index : row.name);
				in_lengths.push_back(set ? row.index_length : row.length);
			}
			for (int r : rebuild.lost)
				if (!present[r]) {
					const parity_row &row = gs.rows[r];
					out_names.push_back(target(set ? row.index : row.name));
					out_lengths.push_back(set ? row.index_length : row.length);
				}
			std::vector<row_io> in, made, out;
			std::vector<unique_fd> fds;
			std::vector<std::unique_ptr<pending_file>> files;
			if (!open_rows(in, in_names, in_lengths, fds) ||
			    !(quick ? unhashed(in) : true) ||
			    !start_outputs(made, files, out_names, out_lengths))
				return false;
			// The outputs in the rebuild's order: each lost row's file, or
			// the row there it is compared with.
			std::vector<size_t> file_of;
			size_t next_file = 0;
			for (int r : rebuild.lost) {
				if (!present[r]) {
					file_of.push_back(next_file);
					out.push_back(std::move(made[next_file++]));
					continue;
				}
				row_io row;
				row.length = set ? gs.rows[r].index_length : gs.rows[r].length;
				row.name = set ? gs.rows[r].index : gs.rows[r].name;
				row.hash = false;
				row.against = static_cast<int>(
				    std::find(read.begin(), read.end(), r) - read.begin());
				out.push_back(std::move(row));
				file_of.push_back(SIZE_MAX);
			}
			if (!run_stripes(in, out, set ? gs.index_length : gs.length, nullptr,
			                 &rebuild, threads))
				return false;
			std::vector<std::string> got(out.size());
			for (size_t l = 0; l < out.size(); l++)
				if (file_of[l] != SIZE_MAX)
					got[l] = sha256_end(out[l].digest);
			bool again = false;
			for (size_t l = 0; quick && l < out.size(); l++) {
				const parity_row &row = gs.rows[rebuild.lost[l]];
				if (file_of[l] == SIZE_MAX ? out[l].differs : got[l] != row.sha256)
					again = true;
			}
			for (size_t i = 0; !quick && i < read.size(); i++) {
				parity_row &row = gs.rows[read[i]];
				if (set ? row.index.empty() : false)
					continue;
				if (sha256_end(in[i].digest) !=
				    (set ? row.index_sha256 : row.sha256)) {
					(set ? row.index_state : row.state) = MEDIUM_DAMAGED;
					again = true;
				}
			}
			quick = false;
			if (again) {
				for (auto &f : files)
					discard_pending(*f);
				continue;
			}
			for (size_t l = 0; l < out.size(); l++) {
				if (file_of[l] == SIZE_MAX)
					continue;
				const size_t f = file_of[l];
				const parity_row &row = gs.rows[rebuild.lost[l]];
				const std::string &want = set ? row.index_sha256 : row.sha256;
				if (got[l] != want) {
					report(
					    "%s: rebuilt, it does not match its SHA-256; it is not "
					    "put in place",
					    out_names[f].c_str());
					discard_pending(*files[f]);
					ok = false;
					continue;
				}
				if (!commit_pending(*files[f]) ||
				    (!set && !write_sum(out_names[f], want)))
					return false;
				rebuilt++;
				say("%s: rebuilt (medium %zu)\n", out_names[f].c_str(),
				    gs.numbers[rebuild.lost[l]]);
			}
			break;
		}
	}
	return ok;
}

bool say_parity_state(const parity_state &state)
{
	const size_t groups = state.groups.size();
	std::string last;
	bool sound = true, rebuildable = true;
	for (const parity_group_state &gs : state.groups) {
		const size_t k = gs.rows.size() - state.m;
		std::string of =
		    "group " + std::to_string(gs.group) + " of " + std::to_string(groups);
		size_t ok = 0;
		for (size_t r = 0; r < gs.rows.size(); r++) {
			const parity_row &row = gs.rows[r];
			const char *what = r < k ? "medium" : "parity medium";
			if (row.state == MEDIUM_SOUND && row.index_state == MEDIUM_SOUND) {
				ok++;
				continue;
			}
			if (row.state == MEDIUM_MISSING)
				say("%s: %s %zu (%s): missing\n", of.c_str(), what, gs.numbers[r],
				    row.name.c_str());
			else if (row.state == MEDIUM_DAMAGED)
				say("%s: %s %zu (%s): damaged: %s\n", of.c_str(), what,
				    gs.numbers[r], row.name.c_str(), row.why.c_str());
			else
				say("%s: %s %zu (%s): its index %s is %s\n", of.c_str(), what,
				    gs.numbers[r], row.name.c_str(), row.index.c_str(),
				    row.index_state == MEDIUM_MISSING ? "missing" : "damaged");
		}
		auto span = [](const char *one, const char *many, size_t first, size_t last) {
			return first == last ? std::string(one) + " " + std::to_string(first)
			                     : std::string(many) + " " + std::to_string(first) +
			                           " to " + std::to_string(last);
		};
		say("%s: %s and %s: %zu of %zu sound\n", of.c_str(),
		    span("medium", "media", gs.first, gs.first + k - 1).c_str(),
		    span("parity medium", "parity media", gs.numbers[k], gs.numbers.back()).c_str(),
		    ok, gs.rows.size());
		size_t lost = std::max(gs.lost, gs.index_lost);
		if (!lost)
			continue;
		sound = false;
		std::string part =
		    std::to_string(lost) + (lost == 1 ? " medium" : " media") + " lost in " + of;
		if (lost <= state.m)
			part += ", rebuildable from its " + std::to_string(state.m) +
			        (state.m == 1 ? " parity medium" : " parity media");
		else {
			part += ", more than its " + std::to_string(state.m) +
			        (state.m == 1 ? " parity medium" : " parity media") +
			        ": not rebuildable";
			rebuildable = false;
		}
		last += (last.empty() ? "" : "; ") + part;
	}
	if (sound)
		say("every medium of the %zu %s is sound\n", groups,
		    groups == 1 ? "group" : "groups");
	else
		say("%s%s\n", last.c_str(),
		    rebuildable ? "" : "; the other groups can still be repaired");
	return sound;
}

int verify_parity_medium(const set_view &v, const std::string &only)
{
	const record_parity &p = v.record.parity;
	if (only.empty() || only.find_first_not_of("0123456789") != std::string::npos ||
	    only.size() > 18)
		return -1;
	size_t number = std::stoull(only);
	if (number <= p.media.size() || number > p.media.size() + p.parity.size() ||
	    v.parity.size() != p.parity.size())
		return -1;
	const size_t i = number - p.media.size() - 1;
	const record_parity_medium &pm = p.parity[i];
	const record_group &g = p.groups.at(pm.group - 1);
	std::string why;
	medium_state file = hash_whole(v.parity[i].name, g.length, pm.sha256, why);
	if (file == MEDIUM_SOUND && !v.parity[i].hex.empty() && v.parity[i].hex != pm.sha256) {
		file = MEDIUM_DAMAGED;
		why = v.parity[i].name + ": the manifest and the set's record give it different "
		                         "SHA-256s";
	}
	if (file == MEDIUM_SOUND)
		file = hash_whole(v.parity[i].index, g.index_length, pm.index_sha256, why);
	if (file != MEDIUM_SOUND) {
		report("%s", why.c_str());
		return 1;
	}
	say("%s: OK, parity medium %zu of group %zu of %zu\n", v.parity[i].name.c_str(), number,
	    pm.group, p.groups.size());
	return stdout_failed() ? 1 : 0;
}

void rebuild_on_the_fly(set_view &v, unsigned threads, const std::vector<bool> *archives, bool hash)
{
	const record_parity &p = v.record.parity;
	std::vector<medium> media = media_of(v.archives);
	// The groups that hold a medium of the archives asked for.
	std::vector<bool> groups(p.groups.size(), !archives);
	for (size_t g = 0; archives && g < p.groups.size(); g++)
		for (size_t n = p.groups[g].first; n < p.groups[g].first + p.groups[g].count; n++)
			if (n <= media.size() && media[n - 1].archive < archives->size() &&
			    (*archives)[media[n - 1].archive])
				groups[g] = true;
	parity_state state;
	// Hashed: a medium damaged in place is lost as one not there is; else
	// only one not there or not at its length.
	if (!p.m || std::none_of(groups.begin(), groups.end(), [](bool g) { return g; }) ||
	    !check_parity(v, threads, state, hash, &groups))
		return;
	for (const parity_group_state &gs : state.groups) {
		if (!groups[gs.group - 1])
			continue;
		const size_t k = gs.rows.size() - state.m;
		std::vector<bool> present;
		for (const parity_row &row : gs.rows)
			present.push_back(row.state == MEDIUM_SOUND);
		erasure_code code;
		erasure_rebuild rebuild;
		if (!gs.lost ||
		    !erasure_make(code, static_cast<int>(k), static_cast<int>(state.m)) ||
		    !erasure_plan(code, present, rebuild))
			continue;
		for (size_t l = 0; l < rebuild.lost.size(); l++) {
			const size_t r = static_cast<size_t>(rebuild.lost[l]);
			if (r >= k)
				continue;
			auto how = std::make_shared<rebuilt_from>();
			for (int from : rebuild.from) {
				how->from.push_back(gs.rows[from].name);
				how->lengths.push_back(gs.rows[from].length);
			}
			how->length = gs.rows[r].length;
			how->row = erasure_row(rebuild, l);
			const medium &m = media.at(gs.numbers[r] - 1);
			v.archives[m.archive].files[m.file].rebuilt = how;
			say("%s: %s, read rebuilt from group %zu of %zu\n", gs.rows[r].name.c_str(),
			    gs.rows[r].state == MEDIUM_MISSING ? "missing" : "damaged", gs.group,
			    state.groups.size());
		}
	}
	// Hashed, each index lost or damaged is known too: rebuilt in memory,
	// and read in place of its file.
	for (size_t g = 0; hash && g < state.groups.size(); g++) {
		const parity_group_state &gs = state.groups[g];
		if (!groups[gs.group - 1])
			continue;
		for (size_t r = 0; r < gs.rows.size() - state.m; r++) {
			if (gs.rows[r].index.empty() || gs.rows[r].index_state == MEDIUM_SOUND)
				continue;
			const size_t a = media.at(gs.numbers[r] - 1).archive;
			std::shared_ptr<const unique_fd> index;
			if (rebuild_index(v, state, a, threads, index))
				v.archives[a].index_rebuilt = index;
		}
	}
}

bool rebuild_index(const set_view &v, parity_state &state, size_t archive, unsigned threads,
                   std::shared_ptr<const unique_fd> &index)
{
	index.reset();
	size_t number = 1; // the archive's first medium, which carries its index
	for (size_t a = 0; a < archive && a < v.archives.size(); a++)
		number += v.archives[a].files.size();
	for (parity_group_state &gs : state.groups) {
		const size_t k = gs.rows.size() - state.m;
		if (number < gs.first || number >= gs.first + k)
			continue;
		const size_t r = number - gs.first;
		parity_row &row = gs.rows[r];
		if (row.index.empty())
			return false;
		// Found wanting by its reader, whatever its length.
		if (row.index_state == MEDIUM_SOUND)
			row.index_state = MEDIUM_DAMAGED;
		const bool missing = row.index_state == MEDIUM_MISSING;
		unique_fd fd;
		if (!index_in_memory(gs, state.m, r, threads, fd))
			return false;
		index = std::make_shared<const unique_fd>(std::move(fd));
		say("%s: %s, rebuilt in memory from group %zu of %zu\n", row.index.c_str(),
		    missing ? "missing" : "damaged", gs.group, state.groups.size());
		return true;
	}
	return false;
}

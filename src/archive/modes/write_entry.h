// One entry of a list into its archive, and the state of the archive being
// written that its entries share.
#ifndef LOTSPLIT_ARCHIVE_WRITE_ENTRY_H
#define LOTSPLIT_ARCHIVE_WRITE_ENTRY_H

#include "archive_io.h"
#include "block_hash.h"
#include "checksum.h"
#include "entries.h"
#include "options.h"
#include "set_index.h"
#include "set_root.h"
#include "write_sink.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct archive_job {
	const options &o;
	const set_form &form;
	const set_root &root;
	std::string list;
	std::string name; // the archive
	archive_writer a;
	entry_owner entry;
	sink out;
	framed_out z; // zstd's frames, when framed
	std::vector<char> buf;
	first_names firsts;
	int64_t entries = 0;
	index_writer index;
	sha256 data_sha;             // of the entry being written, for the index
	block_hasher blocks;         // and of its blocks, when it has more than one
	unsigned filter_threads = 1; // the compressor's
	int64_t unread_folders = 0;  // listed without their contents, named
	// More buffers of a file's data: the reader reads into one while the
	// blocks' hasher hashes the others.
	std::vector<char> other_bufs[block_hash_depth]{};
	size_t turn = 0;                            // the buffer read into last, 0 for buf
	const std::vector<bool> *regular = nullptr; // the plan's regular files, by line
	// The data digests of small files, where the archive's bytes have a
	// thread of their own (a core to spare): taken on the hasher's thread,
	// each file's bytes copied into a batch handed to it whole, and the
	// index's entries held, in order, until their digests come.
	block_hasher small{};
	bool small_begun = false;
	std::vector<char> batches[block_hash_depth + 1]{};
	size_t batch = 0, batch_used = 0; // the batch being filled
	std::vector<size_t> batch_ends{}; // of each file in it
	struct held_entry {
		index_entry x;
		bool awaits = false; // its digest
	};
	std::deque<held_entry> held{};
	std::vector<block_digest> digests{}; // come, for the first held that await one
	size_t digest_at = 0;
};

// The failure of one entry, which fails its archive (with its reason, or
// the error number's); and the archive's own failure, after entry e (or
// none).
void entry_failed(archive_job &j, const list_entry &e, const char *why);
void entry_failed_errno(archive_job &j, const list_entry &e, int err);
void archive_failed(archive_job &j, const list_entry *e);

// Writes e's header and data; false when the archive failed (reported).
bool write_entry(archive_job &j, list_entry &e);

// Once every entry is written: the entries held for their digests into the
// index; false when one did not come (reported).
bool write_entries_end(archive_job &j);

#endif

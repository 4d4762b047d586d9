// The SHA-256 of each block of a stream of bytes, a file's data as it reads:
// taken on a thread of its own while the caller does the rest (its whole
// digest, its copy), a few handings of bytes behind it, so that the bytes
// are hashed twice in the time of once. A block may also end early, where
// the caller says, so that one hasher takes the digests of a stream of
// files. Where the thread cannot start, on the caller's, the same digests.
#ifndef LOTSPLIT_ARCHIVE_BLOCK_HASH_H
#define LOTSPLIT_ARCHIVE_BLOCK_HASH_H

#include "checksum.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <vector>

// How many handings of bytes the thread may be behind the caller: its
// caller keeps one buffer more than that, and reuses each once the thread
// is done with it. More than one, so that a thread that waits for a core a
// while catches up rather than holding the caller: --verify, with three
// threads hashing one archive's bytes, was held by a depth of 3 on a busy
// machine, not by one of 8.
constexpr size_t block_hash_depth = 8;

struct block_hasher {
	std::mutex lock;
	std::condition_variable posted, done;
	struct handed {
		const char *p;
		size_t n;
		std::vector<size_t> ends; // where blocks end early, counted from p
	};
	handed queue[block_hash_depth]; // the bytes to hash, in order from `first`
	size_t first = 0, pending = 0;  // pending counts the one being hashed
	bool closing = false;
	pthread_t id{};
	bool started = false, tried = false;
	int64_t block_size = 0;
	sha256 digest; // of the block being filled
	int64_t filled = 0;
	std::vector<std::array<unsigned char, 32>> out;

	block_hasher() = default;
	block_hasher(const block_hasher &) = delete;
	block_hasher &operator=(const block_hasher &) = delete;
	~block_hasher();
};

// A stream's start: its blocks of block_size bytes. With `threaded`, the
// thread is started the first time (a stream of one block is better hashed
// by its caller: its whole digest is its block's).
void block_hash_begin(block_hasher &h, int64_t block_size, bool threaded);
// The stream's next bytes. With the thread, they are handed to it once it is
// less than block_hash_depth handings behind: these must stay as they are
// for block_hash_depth more calls, or until block_hash_wait.
void block_hash_add(block_hasher &h, const void *p, size_t n);
// The same, where a block ends early (the block so far its last bytes)
// after each of `ends`, counted from p, in order and at most n: a stream of
// several files, each file's blocks ending with it, so that the thread goes
// on from one file to the next without its caller waiting at each end.
void block_hash_add(block_hasher &h, const void *p, size_t n, const std::vector<size_t> &ends);
// Moves the digests of the blocks hashed so far to the end of out, in order,
// without waiting for the rest.
void block_hash_take(block_hasher &h, std::vector<std::array<unsigned char, 32>> &out);
// Until the thread is done with what it was handed.
void block_hash_wait(block_hasher &h);
// The stream's end: the digest of each of its blocks, the last shorter.
void block_hash_end(block_hasher &h, std::vector<std::array<unsigned char, 32>> &out);
// Whether the bytes go to the thread (and so must stay a while).
bool block_hash_threaded(const block_hasher &h);

#endif

// The digests of a stream's blocks, on a thread of their own.
#include "block_hash.h"

#include <algorithm>

namespace
{

// The block being filled ends: its digest into out.
void block_close(block_hasher &h, std::vector<std::array<unsigned char, 32>> &out)
{
	out.emplace_back();
	sha256_end_bytes(h.digest, out.back().data());
	// With filled at 0, the next byte to arrive starts a new digest.
	h.filled = 0;
}

// Bytes into the digests: each block's taken, into out, once it is full.
void blocks_add(block_hasher &h, const char *p, size_t n,
                std::vector<std::array<unsigned char, 32>> &out)
{
	while (n > 0) {
		// A digest starts only when there is a byte for it, so a stream that ends exactly on a
		// block's edge yields no empty block.
		if (h.filled == 0)
			sha256_begin(h.digest);
		// With blocks of 10, 7 bytes filled and 5 to add, k is 3: that block closes, and the other
		// 2 bytes open the next.
		size_t k = static_cast<size_t>(
		    std::min<int64_t>(static_cast<int64_t>(n), h.block_size - h.filled));
		sha256_add(h.digest, p, k);
		h.filled += static_cast<int64_t>(k);
		p += k;
		n -= k;
		if (h.filled == h.block_size)
			block_close(h, out);
	}
}

// The same, a block ending after each of `ends` (where it has bytes).
void blocks_add(block_hasher &h, const char *p, size_t n, const std::vector<size_t> &ends,
                std::vector<std::array<unsigned char, 32>> &out)
{
	size_t at = 0;
	for (size_t end : ends) {
		// The ends must ascend, or end - at would wrap around. With blocks of 4, 10 bytes and an
		// end at 6, the blocks are of 4, 2 and 4 bytes.
		blocks_add(h, p + at, end - at, out);
		if (h.filled > 0)
			block_close(h, out);
		at = end;
	}
	blocks_add(h, p + at, n - at, out);
}

void *hasher_loop(void *arg)
{
	block_hasher &h = *static_cast<block_hasher *>(arg);
	std::vector<std::array<unsigned char, 32>> fresh;
	std::unique_lock<std::mutex> hold(h.lock);
	for (;;) {
		// Closing counts only once nothing is pending, so the queue is emptied before the thread
		// leaves.
		h.posted.wait(hold, [&h] { return h.pending > 0 || h.closing; });
		if (h.pending == 0)
			return nullptr;
		// The slot stays counted in pending while its bytes are hashed without the lock, so the
		// caller can neither refill it nor take the thread for idle.
		block_hasher::handed next = std::move(h.queue[h.first]);
		hold.unlock();
		blocks_add(h, next.p, next.n, next.ends, fresh);
		hold.lock();
		// Taken by the caller's block_hash_take as the stream goes on.
		h.out.insert(h.out.end(), fresh.begin(), fresh.end());
		fresh.clear();
		h.first = (h.first + 1) % block_hash_depth;
		h.pending--;
		h.done.notify_one();
	}
}

} // namespace

block_hasher::~block_hasher()
{
	if (!started)
		return;
	{
		std::lock_guard<std::mutex> hold(lock);
		closing = true;
	}
	posted.notify_one();
	pthread_join(id, nullptr);
}

void block_hash_wait(block_hasher &h)
{
	if (!h.started)
		return;
	std::unique_lock<std::mutex> hold(h.lock);
	h.done.wait(hold, [&h] { return h.pending == 0; });
}

void block_hash_begin(block_hasher &h, int64_t block_size, bool threaded)
{
	// The thread uses block_size, filled and the digest without the lock, so it must be idle
	// before they change.
	block_hash_wait(h);
	h.block_size = block_size;
	h.filled = 0;
	h.out.clear();
	// A thread is tried for once per hasher; after a failure, started stays false and the caller
	// hashes.
	if (!threaded || h.tried)
		return;
	h.tried = true;
	pthread_attr_t attr;
	if (pthread_attr_init(&attr) != 0)
		return;
	pthread_attr_setstacksize(&attr, 1 << 18);
	h.started = pthread_create(&h.id, &attr, hasher_loop, &h) == 0;
	pthread_attr_destroy(&attr);
}

void block_hash_add(block_hasher &h, const void *p, size_t n, const std::vector<size_t> &ends)
{
	if (!h.started) {
		blocks_add(h, static_cast<const char *>(p), n, ends, h.out);
		return;
	}
	{
		std::unique_lock<std::mutex> hold(h.lock);
		h.done.wait(hold, [&h] { return h.pending < block_hash_depth; });
		// The ring wraps: with first at 6 and 3 pending, the next slot is 9 % 8 = 1.
		block_hasher::handed &next = h.queue[(h.first + h.pending) % block_hash_depth];
		next.p = static_cast<const char *>(p);
		next.n = n;
		next.ends = ends;
		h.pending++;
	}
	h.posted.notify_one();
}

void block_hash_add(block_hasher &h, const void *p, size_t n)
{
	static const std::vector<size_t> none;
	block_hash_add(h, p, n, none);
}

void block_hash_take(block_hasher &h, std::vector<std::array<unsigned char, 32>> &out)
{
	std::unique_lock<std::mutex> hold(h.lock, std::defer_lock);
	if (h.started)
		hold.lock();
	out.insert(out.end(), h.out.begin(), h.out.end());
	h.out.clear();
}

void block_hash_end(block_hasher &h, std::vector<std::array<unsigned char, 32>> &out)
{
	block_hash_wait(h);
	if (h.filled > 0)
		block_close(h, h.out);
	// The swap replaces what out held, where block_hash_take appends; digests taken earlier are
	// not given again.
	out.swap(h.out);
	h.out.clear();
}

bool block_hash_threaded(const block_hasher &h)
{
	return h.started;
}

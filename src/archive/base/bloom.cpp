// Four bits a name, from one 64-bit hash split in two.
#include "bloom.h"

static const uint64_t FILTER_BITS = uint64_t(1) << 25;

uint64_t name_hash(const std::string &name)
{
	// FNV-1a, then a finalizer, so that every bit depends on every byte.
	uint64_t h = 14695981039346656037ULL;
	for (unsigned char c : name)
		h = (h ^ c) * 1099511628211ULL;
	h ^= h >> 33;
	h *= 0xff51afd7ed558ccdULL;
	h ^= h >> 33;
	h *= 0xc4ceb9fe1a85ec53ULL;
	h ^= h >> 33;
	return h;
}

bool bloom_add(bloom &b, uint64_t h)
{
	if (b.bits.empty())
		b.bits.assign(FILTER_BITS / 64, 0);
	uint64_t step = (h >> 32 | h << 32) | 1;
	bool all = true;
	for (uint64_t i = 0; i < 4; i++) {
		uint64_t bit = (h + i * step) & (FILTER_BITS - 1);
		uint64_t &word = b.bits[bit / 64];
		uint64_t one = uint64_t(1) << (bit % 64);
		if (!(word & one))
			all = false;
		word |= one;
	}
	return all;
}

bool bloom_has(const bloom &b, uint64_t h)
{
	if (b.bits.empty())
		return false;
	uint64_t step = (h >> 32 | h << 32) | 1;
	for (uint64_t i = 0; i < 4; i++) {
		uint64_t bit = (h + i * step) & (FILTER_BITS - 1);
		if (!(b.bits[bit / 64] & (uint64_t(1) << (bit % 64))))
			return false;
	}
	return true;
}

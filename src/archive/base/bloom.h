// A Bloom filter of a fixed 4 MiB over names: it says of a name whether it
// may have been added before, and never wrongly that it was not. With a
// million names, about one in five thousand is a false alarm.
#ifndef LOTSPLIT_ARCHIVE_BLOOM_H
#define LOTSPLIT_ARCHIVE_BLOOM_H

#include <cstdint>
#include <string>
#include <vector>

struct bloom {
	std::vector<uint64_t> bits; // allocated at the first name
};

// A 64-bit hash of a name, every bit depending on every byte.
uint64_t name_hash(const std::string &name);

// Adds the hash; true when it may have been added before.
bool bloom_add(bloom &b, uint64_t h);
// Whether the hash may have been added.
bool bloom_has(const bloom &b, uint64_t h);

#endif

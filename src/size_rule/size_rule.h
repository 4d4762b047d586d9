// The size rule, the one function lotsplit splits its walk by and
// lotsplit-archive re-runs to find the largest -c that fits a medium: an
// entry whose size, counted into the current list, would bring it past the
// maximum starts the next list. An entry that brings the list exactly to the
// maximum stays; one larger than the maximum stands in a list of its own.
#ifndef LOTSPLIT_SIZE_RULE_H
#define LOTSPLIT_SIZE_RULE_H

#include <cstdint>

// Written as a difference, so that huge limits cannot overflow.
inline bool starts_new_list(int64_t counted, int64_t size, int64_t max)
{
	return size > max - counted;
}

#endif

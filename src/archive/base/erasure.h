// The erasure code of the parity media: Reed-Solomon over GF(2^8) through
// ISA-L, with the systematic Cauchy matrix (the identity over the rows
// 1/(i xor j)). Byte x of parity row p depends on byte x of every data row
// alone, so the code runs over stripes of any length and gives the same
// bytes; ERASURE_STRIPE is the length the callers read and write at a time.
#ifndef LOTSPLIT_ARCHIVE_ERASURE_H
#define LOTSPLIT_ARCHIVE_ERASURE_H

#include <cstddef>
#include <vector>

// The stripe: 1 MiB of each medium at a time (ec_encode_data takes an int).
const size_t ERASURE_STRIPE = 1 << 20;
// The most rows (data and parity) of one group: the Cauchy rows' i xor j
// must stay a nonzero byte.
const int ERASURE_ROWS_MAX = 255;

// The code of one group: k data rows and m parity rows.
struct erasure_code {
	int k = 0, m = 0;
	std::vector<unsigned char> matrix; // (k + m) x k, row by row
	std::vector<unsigned char> tables; // ec_init_tables of the m parity rows
};

// The code of k data and m parity rows; false when k < 1, m < 1 or
// k + m > ERASURE_ROWS_MAX.
bool erasure_make(erasure_code &code, int k, int m);

// The m parity rows of `len` bytes of each of the k data rows.
void erasure_encode(const erasure_code &code, size_t len, unsigned char *const *data,
                    unsigned char *const *parity);

// How to rebuild the lost rows of a group from k of its others.
struct erasure_rebuild {
	int k = 0;
	std::vector<int> from;             // the k rows read, in order (data rows first)
	std::vector<int> lost;             // the rows rebuilt, in order
	std::vector<unsigned char> tables; // ec_init_tables of the rebuilding rows
};

// The rebuilding of the rows not `present` (k + m flags; rows 0 to k-1 the
// data, k to k+m-1 the parity) from the first k that are. false when fewer
// than k are present or the rows do not invert (never, for a Cauchy matrix).
bool erasure_plan(const erasure_code &code, const std::vector<bool> &present,
                  erasure_rebuild &rebuild);

// The rebuilding of lost row l alone (rebuild.lost[l]).
erasure_rebuild erasure_row(const erasure_rebuild &rebuild, size_t l);

// The lost rows (rebuild.lost, in order) of `len` bytes from the rows read
// (rebuild.from, in order).
void erasure_apply(const erasure_rebuild &rebuild, size_t len, unsigned char *const *from,
                   unsigned char *const *lost);

#endif

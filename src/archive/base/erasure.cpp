/*
 * Rebuilds lost rows of a k + m erasure code over GF(2^8) with ISA-L. A code holds a matrix of k
 * data rows and m parity rows, and the multiplication tables made from the parity rows. Encoding
 * runs those tables over the data; a plan inverts the rows that survive and makes tables of the
 * same layout for the lost ones. Both then go through one striped loop, so rebuilding is encoding
 * with other coefficients.
 */
#include "erasure.h"

#include <cstddef>
#include <isa-l/erasure_code.h>

bool erasure_make(erasure_code &code, int k, int m)
{
	if (k < 1 || m < 1 || k + m > ERASURE_ROWS_MAX)
		return false;
	code.k = k;
	code.m = m;
	// The first k rows are the identity and the rest a Cauchy matrix, so any k rows can be
	// inverted.
	code.matrix.assign(static_cast<size_t>(k + m) * k, 0);
	gf_gen_cauchy1_matrix(code.matrix.data(), k + m, k);
	code.tables.assign(static_cast<size_t>(32) * k * m, 0);
	// Only parity rows need tables: with k = 4 and m = 2, they start at byte 16 of 24 and take 32
	// * 4 * 2 = 256 bytes.
	ec_init_tables(k, m, code.matrix.data() + static_cast<size_t>(k) * k, code.tables.data());
	return true;
}

// ec_encode_data over stripes that fit its int length.
static void encode_stripes(int k, int rows, const unsigned char *tables, size_t len,
                           unsigned char *const *in, unsigned char *const *out)
{
	std::vector<unsigned char *> ins(k), outs(rows);
	for (size_t at = 0; at < len; at += ERASURE_STRIPE) {
		size_t n = len - at < ERASURE_STRIPE ? len - at : ERASURE_STRIPE;
		for (int r = 0; r < k; r++)
			ins[r] = in[r] + at;
		for (int r = 0; r < rows; r++)
			outs[r] = out[r] + at;
		ec_encode_data(static_cast<int>(n), k, rows, const_cast<unsigned char *>(tables),
		               ins.data(), outs.data());
	}
}

void erasure_encode(const erasure_code &code, size_t len, unsigned char *const *data,
                    unsigned char *const *parity)
{
	encode_stripes(code.k, code.m, code.tables.data(), len, data, parity);
}

bool erasure_plan(const erasure_code &code, const std::vector<bool> &present,
                  erasure_rebuild &rebuild)
{
	const int k = code.k, rows = code.k + code.m;
	if (static_cast<int>(present.size()) != rows)
		return false;
	rebuild = erasure_rebuild();
	rebuild.k = k;
	for (int r = 0; r < rows; r++) {
		// The first k rows present are read, and a further one is in neither list. With k = 4, m =
		// 2 and row 1 missing, from is 0, 2, 3, 4 and lost is 1.
		if (present[r] && static_cast<int>(rebuild.from.size()) < k)
			rebuild.from.push_back(r);
		else if (!present[r])
			rebuild.lost.push_back(r);
	}
	if (static_cast<int>(rebuild.from.size()) < k)
		return false;
	if (rebuild.lost.empty())
		return true;
	// The k rows read, inverted: their inverse times what was read is the data.
	std::vector<unsigned char> read(static_cast<size_t>(k) * k), inverse(read.size());
	for (int i = 0; i < k; i++)
		for (int j = 0; j < k; j++)
			read[i * k + j] = code.matrix[static_cast<size_t>(rebuild.from[i]) * k + j];
	if (gf_invert_matrix(read.data(), inverse.data(), k) != 0)
		return false;
	// A lost data row is its row of the inverse; a lost parity row is its
	// encode row times the inverse.
	std::vector<unsigned char> rebuilding(rebuild.lost.size() * k);
	for (size_t l = 0; l < rebuild.lost.size(); l++) {
		int row = rebuild.lost[l];
		for (int j = 0; j < k; j++) {
			unsigned char v = 0;
			if (row < k)
				v = inverse[static_cast<size_t>(row) * k + j];
			else
				for (int t = 0; t < k; t++)
					v ^= gf_mul(code.matrix[static_cast<size_t>(row) * k + t],
					            inverse[static_cast<size_t>(t) * k + j]);
			rebuilding[l * k + j] = v;
		}
	}
	rebuild.tables.assign(static_cast<size_t>(32) * k * rebuild.lost.size(), 0);
	ec_init_tables(k, static_cast<int>(rebuild.lost.size()), rebuilding.data(),
	               rebuild.tables.data());
	return true;
}

void erasure_apply(const erasure_rebuild &rebuild, size_t len, unsigned char *const *from,
                   unsigned char *const *lost)
{
	if (rebuild.lost.empty())
		return;
	// The buffers must stand in the order of rebuild.from and rebuild.lost, not by row number.
	encode_stripes(rebuild.k, static_cast<int>(rebuild.lost.size()), rebuild.tables.data(), len,
	               from, lost);
}

erasure_rebuild erasure_row(const erasure_rebuild &rebuild, size_t l)
{
	// ec_init_tables lays out 32 bytes per coefficient, row after row.
	erasure_rebuild one;
	one.k = rebuild.k;
	one.from = rebuild.from;
	// An l past the lost rows throws here, before the tables are sliced.
	one.lost = {rebuild.lost.at(l)};
	const size_t row = static_cast<size_t>(32) * rebuild.k;
	one.tables.assign(rebuild.tables.begin() + static_cast<std::ptrdiff_t>(l * row),
	                  rebuild.tables.begin() + static_cast<std::ptrdiff_t>((l + 1) * row));
	return one;
}

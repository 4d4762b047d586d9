// The parity's erasure code: every choice of up to m lost rows of k + m is
// rebuilt byte for byte from the others, data and parity rows alike, over
// lengths that cross a stripe and that do not fill one.
#include "erasure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

using rows = std::vector<std::vector<unsigned char>>;

// Bytes that differ from row to row and from offset to offset.
rows data_rows(int k, size_t len)
{
	rows data(k, std::vector<unsigned char>(len));
	uint32_t x = 2463534242u;
	for (auto &row : data)
		for (auto &b : row) {
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			b = static_cast<unsigned char>(x);
		}
	return data;
}

std::vector<unsigned char *> pointers(rows &r)
{
	std::vector<unsigned char *> p;
	for (auto &row : r)
		p.push_back(row.data());
	return p;
}

// Every set of up to m rows of k + m, as flags of the rows present.
void each_loss(int rows_in_all, int most, std::vector<int> &lost, int from,
               std::vector<std::vector<int>> &out)
{
	if (!lost.empty())
		out.push_back(lost);
	if (static_cast<int>(lost.size()) == most)
		return;
	for (int r = from; r < rows_in_all; r++) {
		lost.push_back(r);
		each_loss(rows_in_all, most, lost, r + 1, out);
		lost.pop_back();
	}
}

struct shape {
	int k, m;
	size_t len;
};

TEST(Erasure, EveryLossOfUpToMRowsIsRebuiltExactly)
{
	const shape shapes[] = {
	    {1, 1, 7}, {3, 2, 1000}, {5, 3, ERASURE_STRIPE + 13}, {16, 2, 4096}, {4, 4, 513},
	};
	for (const auto &s : shapes) {
		SCOPED_TRACE("k " + std::to_string(s.k) + " m " + std::to_string(s.m));
		erasure_code code;
		ASSERT_TRUE(erasure_make(code, s.k, s.m));
		rows all = data_rows(s.k, s.len);
		rows parity(s.m, std::vector<unsigned char>(s.len, 0xAA));
		auto dp = pointers(all), pp = pointers(parity);
		erasure_encode(code, s.len, dp.data(), pp.data());
		all.insert(all.end(), parity.begin(), parity.end());

		std::vector<std::vector<int>> losses;
		std::vector<int> lost;
		each_loss(s.k + s.m, s.m, lost, 0, losses);
		for (const auto &l : losses) {
			std::vector<bool> present(s.k + s.m, true);
			std::string named;
			for (int r : l) {
				present[r] = false;
				named += " " + std::to_string(r);
			}
			SCOPED_TRACE("lost" + named);
			erasure_rebuild rebuild;
			ASSERT_TRUE(erasure_plan(code, present, rebuild));
			ASSERT_EQ(rebuild.lost, l);
			std::vector<unsigned char *> from;
			for (int r : rebuild.from)
				from.push_back(all[r].data());
			rows out(l.size(), std::vector<unsigned char>(s.len, 0x55));
			auto op = pointers(out);
			erasure_apply(rebuild, s.len, from.data(), op.data());
			for (size_t i = 0; i < l.size(); i++)
				ASSERT_TRUE(out[i] == all[l[i]]) << "row " << l[i];
		}
	}
}

TEST(Erasure, TheParityRowsAreTheCauchyRows)
{
	// One data row of 1 at byte 0 and 0 elsewhere: parity row p's byte is
	// the matrix's entry (k + p, j), 1/((k + p) xor j).
	erasure_code code;
	ASSERT_TRUE(erasure_make(code, 3, 2));
	for (int j = 0; j < 3; j++) {
		rows data(3, std::vector<unsigned char>(1, 0));
		data[j][0] = 1;
		rows parity(2, std::vector<unsigned char>(1));
		auto dp = pointers(data), pp = pointers(parity);
		erasure_encode(code, 1, dp.data(), pp.data());
		for (int p = 0; p < 2; p++) {
			// The inverse of (3 + p) xor j times it is 1 in GF(2^8), 0x11d.
			unsigned a = static_cast<unsigned>((3 + p) ^ j), b = parity[p][0], prod = 0;
			for (int bit = 0; bit < 8; bit++)
				if (b & (1u << bit))
					prod ^= a << bit;
			for (int bit = 15; bit >= 8; bit--)
				if (prod & (1u << bit))
					prod ^= 0x11du << (bit - 8);
			EXPECT_EQ(prod, 1u) << "row " << 3 + p << " column " << j;
		}
	}
}

TEST(Erasure, RefusesWhatItCannotDo)
{
	erasure_code code;
	EXPECT_FALSE(erasure_make(code, 0, 2));
	EXPECT_FALSE(erasure_make(code, 3, 0));
	EXPECT_FALSE(erasure_make(code, 254, 2));
	EXPECT_TRUE(erasure_make(code, 253, 2));
	ASSERT_TRUE(erasure_make(code, 3, 2));
	erasure_rebuild rebuild;
	EXPECT_FALSE(erasure_plan(code, {false, false, true, false, true}, rebuild));
	EXPECT_FALSE(erasure_plan(code, {true, true, true}, rebuild));
	ASSERT_TRUE(erasure_plan(code, {true, true, true, true, true}, rebuild));
	EXPECT_TRUE(rebuild.lost.empty());
}

} // namespace

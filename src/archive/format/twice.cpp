// Paths named twice: a Bloom filter first, the paths themselves only for
// its candidates.
#include "twice.h"

#include "bloom.h"
#include "lines.h"
#include "report.h"

#include <algorithm>
#include <map>

// A list may hold millions of paths, so they are not kept. A Bloom filter of
// a fixed 4 MiB takes every path's 64-bit hash; a hash the filter may have
// seen before is a candidate (8 bytes each). Only when there are candidates
// is the list read again, without a status read: first to count how often
// each candidate's hash occurs, then, only for hashes that occur twice, to
// compare the paths themselves. So memory is the filter, the candidates
// (a few hundred in a million paths; they grow past several million) and
// the paths that really are named twice; a false alarm costs a reading,
// never a wrong report.

static bool has(const std::vector<uint64_t> &sorted, uint64_t h)
{
	return std::binary_search(sorted.begin(), sorted.end(), h);
}

// Reads the list again, its lines joined where the first reading joined
// them, and gives each path with its first line to visit.
template <typename visit_fn>
static bool reread(const std::string &list, const std::vector<std::pair<size_t, size_t>> &joins,
                   visit_fn visit)
{
	line_reader r;
	if (!open_lines(r, list))
		return false;
	size_t number = 0, next_join = 0;
	std::string line, path;
	while (next_line(r, line)) {
		number++;
		size_t at = number;
		path = line;
		if (next_join < joins.size() && joins[next_join].first == number) {
			while (number < joins[next_join].second && next_line(r, line)) {
				number++;
				path += '\n';
				path += line;
			}
			next_join++;
		}
		visit(path, at);
	}
	bool ok = r.err == 0;
	return ok;
}

// Says whether the list names no path twice, reporting each that it does.
static bool find_twice(const std::string &list, seen_paths &f,
                       const std::vector<std::pair<size_t, size_t>> &joins)
{
	std::vector<uint64_t> &cand = f.candidates;
	std::sort(cand.begin(), cand.end());
	cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
	std::vector<uint8_t> count(cand.size(), 0);
	bool ok = reread(list, joins, [&](const std::string &path, size_t) {
		uint64_t h = name_hash(path);
		auto it = std::lower_bound(cand.begin(), cand.end(), h);
		if (it != cand.end() && *it == h && count[it - cand.begin()] < 2)
			count[it - cand.begin()]++;
	});
	std::vector<uint64_t> twice;
	for (size_t i = 0; i < cand.size(); i++)
		if (count[i] >= 2)
			twice.push_back(cand[i]);
	if (!ok || twice.empty())
		return ok;
	std::map<std::string, size_t> first;
	bool unique = true;
	ok = reread(list, joins, [&](const std::string &path, size_t at) {
		if (!has(twice, name_hash(path)))
			return;
		auto found = first.emplace(path, at);
		if (!found.second) {
			report("%s: line %zu: %s: named again (first on line %zu)", list.c_str(),
			       at, path.c_str(), found.first->second);
			unique = false;
		}
	});
	return ok && unique;
}

void seen_add(seen_paths &s, const std::string &path, size_t first_line, size_t last_line)
{
	uint64_t h = name_hash(path);
	if (bloom_add(s.filter, h))
		s.candidates.push_back(h);
	if (last_line > first_line)
		s.joins.emplace_back(first_line, last_line);
}

bool seen_once(seen_paths &s, const std::string &list)
{
	return s.candidates.empty() || find_twice(list, s, s.joins);
}

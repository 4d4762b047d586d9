// The verbose listing: a line per walked entry and a summary per finished
// list, through the ordinary buffered standard output so that it costs no
// system call of its own per entry.
#include "run_state.h"

#include <cinttypes>
#include <cstdio>
#include <ftw.h>

static const char *label(int tflag)
{
	switch (tflag) {
	case FTW_F:
		return "f";
	case FTW_D:
		return "d";
	case FTW_DNR:
		return "dnr";
	case FTW_NS:
		return "ns";
	case FTW_SL:
		return "sl";
	case FTW_DP:
		return "dp";
	case FTW_SLN:
		return "sln";
	default:
		return "???";
	}
}

void print_entry(const char *fpath, int64_t size, int tflag)
{
	printf("%-3s %7" PRId64 "   %-40s\n", label(tflag), size, fpath);
}

void print_chunk_summary()
{
	printf("---- %d  %" PRId64 " B  ----------------------------------------\n", chunk, f_size);
}

void print_total()
{
	char digits[40];
	printf("---- %s B  ----------------------------------------\n", decimal(g_size, digits));
}

// printf has no conversion for a 128-bit count.
const char *decimal(total_bytes value, char (&buf)[40])
{
	char *p = buf + sizeof buf;
	*--p = '\0';
	do {
		*--p = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value);
	return p;
}

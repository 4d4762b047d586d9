// The run state's one home, and the one way a run ends in failure.
#include "run_state.h"

#include <cstdio>
#include <cstdlib>

int verbose = 0;
char output_template[256] = "cpio-list";
int64_t MAX_CHUNK_SIZE = 4000000000;
total_bytes g_size = 0;
int64_t f_size = 0;
int chunk = 0;
int output = -1;
int outlist = -1;
off_t output_bytes = 0;
off_t outlist_bytes = 0;

void fail(const char *what)
{
	perror(what);
	exit(1);
}

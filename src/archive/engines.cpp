// Not built yet.
#include "companion.h"

int run_hosts(const options &)
{
	report("this mode is not built yet");
	return 1;
}

int run_slurm(const options &)
{
	report("this mode is not built yet");
	return 1;
}

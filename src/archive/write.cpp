// Not built yet.
#include "companion.h"

int run_write(const options &)
{
	report("this mode is not built yet");
	return 1;
}

int run_only(const options &)
{
	report("this mode is not built yet");
	return 1;
}

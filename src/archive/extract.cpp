// Not built yet.
#include "companion.h"

int run_extract(const options &)
{
	report("this mode is not built yet");
	return 1;
}

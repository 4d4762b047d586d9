// Not built yet.
#include "companion.h"

int run_verify(const options &)
{
	report("this mode is not built yet");
	return 1;
}

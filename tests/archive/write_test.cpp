// Tests of the companion's write mode.
#include "archive/fixture.h"

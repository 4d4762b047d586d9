// Tests of the companion's engines mode.
#include "archive/fixture.h"

// Tests of the companion's extract mode.
#include "archive/fixture.h"

// Tests of the companion's verify mode.
#include "archive/fixture.h"

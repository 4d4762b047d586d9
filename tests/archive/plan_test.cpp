// Tests of the companion's plan mode.
#include "archive/fixture.h"

// The plan: every listed path looked at once, and the exact size of every
// archive, before anything is written.
#include "companion.h"

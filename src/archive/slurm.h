// --slurm: every list of a set archived by the one-list mode as a Slurm job
// array.
#ifndef LOTSPLIT_ARCHIVE_SLURM_H
#define LOTSPLIT_ARCHIVE_SLURM_H

#include "options.h"

int run_slurm(const options &o);

#endif

// The command line, read once into the options.
#ifndef LOTSPLIT_ARCHIVE_PARSE_OPTIONS_H
#define LOTSPLIT_ARCHIVE_PARSE_OPTIONS_H

#include "options.h"

// Reads the command line into o. False when the run ends here (help,
// version, or a wrong command line, said on standard error with the
// usage), with the exit status in `status`.
bool parse_options(int argc, char *argv[], options &o, int &status);

#endif

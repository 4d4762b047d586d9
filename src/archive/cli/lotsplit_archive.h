// lotsplit-archive's entry point: the command line read, and the mode it
// asks for run.
#ifndef LOTSPLIT_ARCHIVE_LOTSPLIT_ARCHIVE_H
#define LOTSPLIT_ARCHIVE_LOTSPLIT_ARCHIVE_H

int lotsplit_archive_main(int argc, char *argv[]);

#endif

/*
 * Hands the command line on and exits with its status.
 */
#include "lotsplit_archive.h"

int main(int argc, char *argv[])
{
	return lotsplit_archive_main(argc, argv);
}

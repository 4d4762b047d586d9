/*
 * Runs lotsplit_main, which returns only 0, since failures exit inside it.
 */
#include "run_state.h"

int main(int argc, char *argv[])
{
	return lotsplit_main(argc, argv);
}

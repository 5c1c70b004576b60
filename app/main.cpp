/*
 * Hands the arguments to runUpdater, whose result becomes the exit code.
 */
#include "app/updaterapp.h"

int main(int argc, char **argv)
{
    return runUpdater(argc, argv);
}

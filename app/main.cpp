/*
 * Passes the command line to runTambrel and exits with its result.
 */
#include "startup.h"

int main(int argc, char *argv[])
{
    return runTambrel(argc, argv);
}

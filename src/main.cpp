/*
 * Passes the command line to updaterMain and exits with its return value.
 */
#include "updatermain.h"

int main(int argc, char* argv[])
{
    return updaterMain(argc, argv);
}

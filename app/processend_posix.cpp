/*
 * Ends the process through std::_Exit, so unwritten stdio buffers may be lost.
 */
#include "processend.h"

#include <cstdlib>

void endProcessNow(int status)
{
    std::_Exit(status);
}

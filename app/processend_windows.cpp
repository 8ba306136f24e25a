#include "processend.h"

#include <windows.h>

void endProcessNow(int status)
{
    // _Exit ends in ExitProcess, which still runs every DLL's detach code (Qt's
    // static destructors among them) after the other threads were cut off
    // wherever they stood.
    TerminateProcess(GetCurrentProcess(), UINT(status));
    // TerminateProcess returns only on failure; nothing is left to do then.
    for (;;)
        Sleep(INFINITE);
}

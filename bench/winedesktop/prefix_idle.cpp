// Waits for ever, so that Wine's services in the prefix stay up between the
// programs bench_winedesktop starts, as Windows' own services do.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    Sleep(INFINITE);
    return 0;
}

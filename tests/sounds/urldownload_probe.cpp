// Runs one download in a process of its own, so that a test can kill it
// in the middle of a transfer.
#include "urldownload.h"

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    initUrlDownload();
    return downloadUrlToFile(argv[1], argv[2]);
}

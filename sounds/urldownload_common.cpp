// The defaults, shared by both layers of the URL download so that they never
// disagree.
#include "urldownload.h"

UrlDownloadLimits defaultUrlDownloadLimits()
{
    return {10000, 1, 30, 5, qint64(64) * 1024 * 1024};
}

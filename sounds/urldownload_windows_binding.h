#pragma once

#include "urldownload.h"

#include <QString>

#include <windows.h>

namespace urlmondownload {

// How one binding ended.
struct Hop
{
    int status = UrlDownloadTransferFailed;
    // On a redirect, to be followed with another binding.
    bool redirected = false;
    // Where to, as the server put it (relative, perhaps); empty when it did not say.
    QString target;
};

// One binding of url to a stream, run to its end on this thread, the body
// going to file. redirectsLeft: how many more redirects urlmon may follow by
// itself (negative: any number).
Hop bindHop(const QString &url, HANDLE file, const UrlDownloadLimits &limits, long redirectsLeft);

} // namespace urlmondownload

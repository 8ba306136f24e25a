#pragma once

#include "urldownload.h"

#include <QString>

#include <windows.h>

namespace urlmondownload {

// Fetches url into file, following its redirects within the limits; the
// status of the download.
int followRedirects(const QString &url, HANDLE file, const UrlDownloadLimits &limits);

} // namespace urlmondownload

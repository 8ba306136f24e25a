#pragma once

#include <QtGlobal>

// Our blocking URL download: one URL into one file.
//
// The bytes go to a temporary file in the destination's folder, which is
// renamed onto the destination only after a complete transfer with a 2xx
// status; on any failure nothing is left at the destination and the temporary
// file is removed. A process killed during a transfer never leaves a partial
// file under the destination's name. Nothing is logged or shown.

// Status of one download; 0 is success.
enum UrlDownloadStatus : int
{
    UrlDownloadOk = 0,
    UrlDownloadBadArgument,         // null or empty URL or path
    UrlDownloadFileError,           // the destination could not be created or written
    UrlDownloadConnectFailed,       // no connection to the host
    UrlDownloadTimedOut,            // connect time-out or stalled transfer
    UrlDownloadHttpError,           // the final response was not 2xx
    UrlDownloadTooManyRedirects,    // more redirects than allowed (loops included)
    UrlDownloadUnsupportedProtocol, // a scheme other than http or https, redirects included
    UrlDownloadTooLarge,            // the body exceeds the size cap
    UrlDownloadTransferFailed,      // any other network or protocol failure
};

// What any one server may cost a download.
struct UrlDownloadLimits
{
    long connectTimeoutMs;
    long lowSpeedBytesPerSecond; // give up when the average stays below this...
    long lowSpeedSeconds;        // ...for this long
    long maxRedirects;
    qint64 maxBytes;
};

// The limits of downloadUrlToFile(url, path): 10 s to connect, give up below
// 1 byte/s over 30 s, 5 redirects, 64 MiB.
UrlDownloadLimits defaultUrlDownloadLimits();

// Prepares the process for downloads: on Linux initialises libcurl and
// ignores SIGPIPE (transfers run without signals, so a peer closing its socket
// must not end the process); on Windows, where each download sets up what it
// uses (urlmon, COM) itself, nothing. Call once from main before any download
// starts, while the process has a single thread.
void initUrlDownload();

// Fetches url (http or https) into the file at path, both NUL-terminated
// UTF-8, with the default limits. Blocks until the transfer is over. Safe to
// call from several threads at once for different paths.
int downloadUrlToFile(const char *url, const char *path);

// The same with chosen limits.
int downloadUrlToFile(const char *url, const char *path, const UrlDownloadLimits &limits);

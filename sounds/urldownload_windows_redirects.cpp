// Redirects are ours to follow, one binding a hop: Wine's wininet follows a
// redirect loop for ever in a thread of its own, long after the binding that
// asked for it has been aborted (1169 requests in 3 s).
#include "urldownload_windows_redirects.h"

#include "urldownload_windows_binding.h"
#include "urldownload_windows_http.h"

#include <QUrl>

namespace urlmondownload {

int followRedirects(const QString &url, HANDLE file, const UrlDownloadLimits &limits)
{
    QString current = url;
    for (long hops = 0;; ++hops) {
        const long redirectsLeft = limits.maxRedirects < 0 ? -1 : limits.maxRedirects - hops;
        // A body that came with a redirect is not the resource.
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        if (!SetEndOfFile(file))
            return UrlDownloadFileError;
        const Hop hop = bindHop(current, file, limits, redirectsLeft);
        if (!hop.redirected)
            return hop.status;
        // As libcurl: a redirect without a Location is the final answer.
        if (hop.target.isEmpty())
            return UrlDownloadHttpError;
        if (redirectsLeft == 0)
            return UrlDownloadTooManyRedirects;
        const QUrl next = QUrl(current).resolved(QUrl(hop.target));
        if (!isHttpScheme(next.scheme()))
            return UrlDownloadUnsupportedProtocol;
        current = next.toString(QUrl::FullyEncoded);
    }
}

} // namespace urlmondownload

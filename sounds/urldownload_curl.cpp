#include "urldownload.h"

#include <QSaveFile>
#include <QString>

#include <curl/curl.h>

#include <csignal>

namespace {

struct Sink
{
    QSaveFile *file;
    qint64 received;
    qint64 maxBytes;
    bool tooLarge;
    bool writeFailed;
};

// libcurl's write callback. Returning anything but the full size aborts the
// transfer, which is how the size cap holds for a body without Content-Length.
size_t writeBody(char *data, size_t size, size_t count, void *userData)
{
    auto *sink = static_cast<Sink *>(userData);
    const qint64 bytes = static_cast<qint64>(size * count);
    if (bytes > sink->maxBytes - sink->received) {
        sink->tooLarge = true;
        return 0;
    }
    if (sink->file->write(data, bytes) != bytes) {
        sink->writeFailed = true;
        return 0;
    }
    sink->received += bytes;
    return static_cast<size_t>(bytes);
}

int statusOf(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return UrlDownloadConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
        return UrlDownloadTimedOut;
    case CURLE_HTTP_RETURNED_ERROR:
        return UrlDownloadHttpError;
    case CURLE_TOO_MANY_REDIRECTS:
        return UrlDownloadTooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return UrlDownloadUnsupportedProtocol;
    case CURLE_FILESIZE_EXCEEDED:
        return UrlDownloadTooLarge;
    default:
        return UrlDownloadTransferFailed;
    }
}

int transfer(CURL *curl, const char *url, Sink *sink, const UrlDownloadLimits &limits)
{
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // Unlimited by default in libcurl, so a redirect loop would never end.
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maxRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    // Refuses an announced oversized body before it arrives; writeBody
    // catches the ones that announce no length.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);

    const CURLcode code = curl_easy_perform(curl);
    if (sink->tooLarge)
        return UrlDownloadTooLarge;
    if (sink->writeFailed)
        return UrlDownloadFileError;
    if (code != CURLE_OK)
        return statusOf(code);
    // FAILONERROR only catches 4xx and 5xx; a final 3xx without a Location,
    // or anything else that is not 2xx, is not the resource either.
    long httpStatus = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpStatus);
    if (httpStatus < 200 || httpStatus > 299)
        return UrlDownloadHttpError;
    return UrlDownloadOk;
}

} // namespace

void initUrlDownload()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

int downloadUrlToFile(const char *url, const char *path)
{
    return downloadUrlToFile(url, path, defaultUrlDownloadLimits());
}

int downloadUrlToFile(const char *url, const char *path, const UrlDownloadLimits &limits)
{
    if (!url || !path || !*url || !*path)
        return UrlDownloadBadArgument;

    // Not committed means removed: the destination only ever receives a
    // complete body, and an abandoned temporary file goes with the object.
    QSaveFile file(QString::fromUtf8(path));
    if (!file.open(QIODevice::WriteOnly))
        return UrlDownloadFileError;

    CURL *curl = curl_easy_init();
    if (!curl)
        return UrlDownloadTransferFailed;
    Sink sink{&file, 0, limits.maxBytes, false, false};
    const int status = transfer(curl, url, &sink, limits);
    curl_easy_cleanup(curl);

    if (status != UrlDownloadOk) {
        file.cancelWriting();
        return status;
    }
    return file.commit() ? UrlDownloadOk : UrlDownloadFileError;
}

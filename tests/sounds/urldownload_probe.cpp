// Runs one download in a process of its own, so that a test can kill it in
// the middle of a transfer, or run it under Wine from the Windows build.
//
//   urldownload-probe URL PATH [CONNECT_MS LOW_BYTES LOW_SECONDS REDIRECTS MAX_BYTES STAY_MS]
//
// Without the limits it uses the default ones. Prints "<status> <elapsed ms>",
// stays STAY_MS longer, so that a test can see nothing of the download go on,
// and exits with the status.
#include "urldownload.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <cstdio>

int main(int argc, char **argv)
{
    // Qt reads the command line as UTF-16 on Windows, where argv is in the
    // ANSI code page.
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3 && arguments.size() != 9)
        return 2;
    UrlDownloadLimits limits = defaultUrlDownloadLimits();
    unsigned long stayMs = 0;
    if (arguments.size() == 9) {
        limits.connectTimeoutMs = arguments[3].toLong();
        limits.lowSpeedBytesPerSecond = arguments[4].toLong();
        limits.lowSpeedSeconds = arguments[5].toLong();
        limits.maxRedirects = arguments[6].toLong();
        limits.maxBytes = arguments[7].toLongLong();
        stayMs = arguments[8].toULong();
    }

    initUrlDownload();
    QElapsedTimer clock;
    clock.start();
    const int status = downloadUrlToFile(arguments[1].toUtf8().constData(),
                                         arguments[2].toUtf8().constData(), limits);
    std::printf("%d %lld\n", status, static_cast<long long>(clock.elapsed()));
    std::fflush(stdout);
    QThread::msleep(stayMs);
    return status;
}

// The cases of both tests of the URL download, tst_urldownload over libcurl
// in its own process and tst_urldownload_wine over urlmon under Wine: what
// each behaviour of the hostile loopback server must come to, whichever
// layer makes the download.
#pragma once

#include "testfiles.h"
#include "urldownload.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace urldownloadcases {

// Short enough to keep the stalled case quick. libcurl averages the speed
// over the last few seconds, so the stalled body's first bytes would keep a
// limit of 1 byte/s satisfied for a while; 1000 bytes/s is not.
const UrlDownloadLimits limits{2000, 1000, 2, 5, 1024 * 1024};

inline QString soundPath()
{
    return QStringLiteral("Files/DownLoad/sound.bin");
}

// The files the cases fetch, written below root; false when that failed.
inline bool writeServedFiles(const QString &root)
{
    using testfiles::randomBytes;
    using testfiles::writeFile;
    const QDir dir(root);
    const int cap = int(limits.maxBytes);
    return writeFile(dir.filePath(soundPath()), randomBytes(300000, 1)) &&
           writeFile(dir.filePath(QStringLiteral("files/empty.bin")), {}) &&
           writeFile(dir.filePath(QStringLiteral("files/cap.bin")), randomBytes(cap, 2)) &&
           writeFile(dir.filePath(QStringLiteral("files/over.bin")), randomBytes(cap + 1, 3));
}

inline QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// A loopback port that accepts no more connections: its queue is full, so a
// connection to it neither succeeds nor fails until the client gives up.
class FullBacklog
{
public:
    FullBacklog()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Linux queues one connection more than the backlog.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) ||
            ::listen(listener_, 0) ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length))
            return;
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (filler_ >= 0 &&
            ::connect(filler_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~FullBacklog()
    {
        for (const int descriptor : {filler_, listener_})
            if (descriptor >= 0)
                ::close(descriptor);
    }
    FullBacklog(const FullBacklog &) = delete;
    FullBacklog &operator=(const FullBacklog &) = delete;

    // 0 when it could not be set up.
    quint16 port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    quint16 port_ = 0;
};

// Columns url, destination (relative to a fresh folder), status and
// servedFile (what must arrive, below root; empty: nothing), and a row a case.
inline void fetchRows(const QString &base, const QString &root, const QString &refusedUrl,
                      const QString &unansweredUrl)
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("servedFile");

    const QString sound = soundPath();
    const QString soundAsFileUrl = QUrl::fromLocalFile(QDir(root).filePath(sound)).toString();
    const QString mp3 = QStringLiteral("101.mp3");

    QTest::newRow("file") << base + "/" + sound << mp3 << int(UrlDownloadOk) << sound;
    QTest::newRow("empty file") << base + "/files/empty.bin" << mp3 << int(UrlDownloadOk)
                                << QStringLiteral("files/empty.bin");
    QTest::newRow("exactly the size cap")
        << base + "/files/cap.bin" << mp3 << int(UrlDownloadOk) << QStringLiteral("files/cap.bin");
    QTest::newRow("Chinese path") << base + "/" + sound << QStringLiteral("音效/小号 101.mp3")
                                  << int(UrlDownloadOk) << sound;
    QTest::newRow("five redirects")
        << base + "/_hostile/chain/5/" + sound << mp3 << int(UrlDownloadOk) << sound;

    QTest::newRow("404") << base + "/files/missing.bin" << mp3 << int(UrlDownloadHttpError)
                         << QString();
    QTest::newRow("500") << base + "/_hostile/status/500" << mp3 << int(UrlDownloadHttpError)
                         << QString();
    QTest::newRow("302 without Location")
        << base + "/_hostile/status/302" << mp3 << int(UrlDownloadHttpError) << QString();
    QTest::newRow("connection refused")
        << refusedUrl << mp3 << int(UrlDownloadConnectFailed) << QString();
    QTest::newRow("connection never answered")
        << unansweredUrl << mp3 << int(UrlDownloadTimedOut) << QString();
    QTest::newRow("stalled body") << base + "/_hostile/stall" << mp3 << int(UrlDownloadTimedOut)
                                  << QString();
    QTest::newRow("truncated body")
        << base + "/_hostile/truncated" << mp3 << int(UrlDownloadTransferFailed) << QString();
    QTest::newRow("six redirects") << base + "/_hostile/chain/6/" + sound << mp3
                                   << int(UrlDownloadTooManyRedirects) << QString();
    QTest::newRow("redirect loop")
        << base + "/_hostile/loop" << mp3 << int(UrlDownloadTooManyRedirects) << QString();
    QTest::newRow("redirect to file://")
        << base + "/_hostile/redirect?to=" + QUrl::toPercentEncoding(soundAsFileUrl) << mp3
        << int(UrlDownloadUnsupportedProtocol) << QString();
    QTest::newRow("file:// URL") << soundAsFileUrl << mp3 << int(UrlDownloadUnsupportedProtocol)
                                 << QString();
    QTest::newRow("oversized body with Content-Length")
        << base + "/files/over.bin" << mp3 << int(UrlDownloadTooLarge) << QString();
    QTest::newRow("oversized body without Content-Length")
        << base + "/_hostile/endless" << mp3 << int(UrlDownloadTooLarge) << QString();
    // Bytes that are not HTTP would be an HTTP/0.9 answer, which neither
    // layer takes.
    QTest::newRow("garbage instead of HTTP")
        << base + "/_hostile/garbage" << mp3 << int(UrlDownloadUnsupportedProtocol) << QString();
}

const char plainText[] = "not a folder";

// Columns destination ("%1" is a fresh folder that makeUnusableFolder has
// given a file "plain" and a folder "folder") and status.
inline void unusableDestinationRows()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("status");

    QTest::newRow("missing folder") << "%1/absent/101.mp3" << int(UrlDownloadFileError);
    QTest::newRow("folder is a file") << "%1/plain/101.mp3" << int(UrlDownloadFileError);
    QTest::newRow("destination is a folder") << "%1/folder" << int(UrlDownloadFileError);
    // Not even root may create files here, nor Wine for root.
    QTest::newRow("unwritable folder") << "/proc/tambrel-101.mp3" << int(UrlDownloadFileError);
    QTest::newRow("empty path") << "" << int(UrlDownloadBadArgument);
}

// Fills the fresh folder of unusableDestinationRows; false when that failed.
inline bool makeUnusableFolder(const QString &folder)
{
    return testfiles::writeFile(QDir(folder).filePath(QStringLiteral("plain")), plainText) &&
           QDir(folder).mkdir(QStringLiteral("folder"));
}

const char previousSound[] = "the sound that was there";

// Columns url, status and replaced (whether the download takes the place of
// previousSound, the file that was there).
inline void existingDestinationRows(const QString &base)
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("replaced");

    QTest::newRow("good download") << base + "/" + soundPath() << int(UrlDownloadOk) << true;
    QTest::newRow("404") << base + "/files/missing.bin" << int(UrlDownloadHttpError) << false;
    QTest::newRow("stalled body") << base + "/_hostile/stall" << int(UrlDownloadTimedOut) << false;
    QTest::newRow("oversized body")
        << base + "/_hostile/endless" << int(UrlDownloadTooLarge) << false;
}

// What the cases must come to, each after a download that returned `got`:
// the row's status and what is left on disk. Each reads the row's
// expectations itself; call it last, as a failed check returns from it only.

// A fetchRows case whose download to path took elapsedMs; root holds the
// served files.
inline void checkFetched(int got, qint64 elapsedMs, const QString &path, const QString &root)
{
    QFETCH(int, status);
    QFETCH(QString, servedFile);
    QCOMPARE(got, status);
    // No server may hold a download much past the stall limit.
    QVERIFY2(elapsedMs < limits.lowSpeedSeconds * 1000 + 3000,
             qPrintable(QString::number(elapsedMs)));

    const QString folder = QFileInfo(path).path();
    if (servedFile.isEmpty()) {
        QCOMPARE(entriesOf(folder), QStringList());
    } else {
        QCOMPARE(entriesOf(folder), QStringList(QFileInfo(path).fileName()));
        QVERIFY(testfiles::readFile(path) == testfiles::readFile(QDir(root).filePath(servedFile)));
    }
}

// An unusableDestinationRows case in folder, which held `before`, while the
// server answered requestsMade requests.
inline void checkUnusableDestination(int got, const QString &folder, const QStringList &before,
                                     const QString &path, int requestsMade)
{
    QFETCH(int, status);
    QCOMPARE(got, status);
    QCOMPARE(entriesOf(folder), before);
    QCOMPARE(testfiles::readFile(QDir(folder).filePath(QStringLiteral("plain"))),
             QByteArray(plainText));
    QVERIFY(!QFileInfo(path).isFile());
    // A destination that cannot be written is found before anything is fetched.
    QCOMPARE(requestsMade, 0);
}

// An existingDestinationRows case whose path held previousSound.
inline void checkExistingDestination(int got, const QString &path, const QString &root)
{
    QFETCH(int, status);
    QFETCH(bool, replaced);
    QCOMPARE(got, status);
    QCOMPARE(entriesOf(QFileInfo(path).path()), QStringList(QFileInfo(path).fileName()));
    QCOMPARE(testfiles::readFile(path), replaced
                                            ? testfiles::readFile(QDir(root).filePath(soundPath()))
                                            : QByteArray(previousSound));
}

// A redirect loop, while the server answered requestsMade requests: the first
// request and one a redirect allowed.
inline void checkRedirectLoop(int got, int requestsMade)
{
    QCOMPARE(got, int(UrlDownloadTooManyRedirects));
    QCOMPARE(requestsMade, int(limits.maxRedirects) + 1);
}

} // namespace urldownloadcases

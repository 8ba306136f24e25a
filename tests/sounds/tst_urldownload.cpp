#include "httpserver.h"
#include "testfiles.h"
#include "urldownload.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

namespace {

// Short enough to keep the stalled case quick. libcurl averages the speed
// over the last few seconds, so the stalled body's first bytes would keep a
// limit of 1 byte/s satisfied for a while; 1000 bytes/s is not.
const UrlDownloadLimits testLimits{2000, 1000, 2, 5, 1024 * 1024};

using testfiles::randomBytes;
using testfiles::readFile;
using testfiles::writeFile;

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

} // namespace

class TestUrlDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fetch_data();
    void fetch();
    void unusableDestination_data();
    void unusableDestination();
    void killedTransferLeavesNoFile();

private:
    QTemporaryDir served;
    std::unique_ptr<TestHttpServer> server;
    QString refusedUrl;
};

void TestUrlDownload::initTestCase()
{
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
    initUrlDownload();

    QVERIFY(served.isValid());
    const int cap = int(testLimits.maxBytes);
    QVERIFY(writeFile(served.filePath("Files/DownLoad/sound.bin"), randomBytes(300000, 1)));
    QVERIFY(writeFile(served.filePath("files/empty.bin"), {}));
    QVERIFY(writeFile(served.filePath("files/cap.bin"), randomBytes(cap, 2)));
    QVERIFY(writeFile(served.filePath("files/over.bin"), randomBytes(cap + 1, 3)));

    server = std::make_unique<TestHttpServer>(served.path());
    QVERIFY2(server->start(), qPrintable(server->errorString()));

    // A port that was just free and has nobody listening.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    refusedUrl = QStringLiteral("http://127.0.0.1:%1/files/cap.bin").arg(probe.serverPort());
    probe.close();
}

void TestUrlDownload::fetch_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("destination"); // relative to a fresh folder
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("servedFile"); // what must arrive; empty: nothing

    const QString base = server->baseUrl();
    const QString sound = QStringLiteral("Files/DownLoad/sound.bin");
    const QString soundAsFileUrl = QUrl::fromLocalFile(served.filePath(sound)).toString();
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
    // libcurl takes bytes that are not HTTP for HTTP/0.9, which it refuses.
    QTest::newRow("garbage instead of HTTP")
        << base + "/_hostile/garbage" << mp3 << int(UrlDownloadUnsupportedProtocol) << QString();
}

void TestUrlDownload::fetch()
{
    QFETCH(QString, url);
    QFETCH(QString, destination);
    QFETCH(int, status);
    QFETCH(QString, servedFile);

    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath(destination);
    const QString folder = QFileInfo(path).path();
    QVERIFY(QDir().mkpath(folder));

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(downloadUrlToFile(url.toUtf8().constData(), path.toUtf8().constData(), testLimits),
             status);
    // No server may hold a download much past the stall limit.
    QVERIFY2(clock.elapsed() < testLimits.lowSpeedSeconds * 1000 + 3000,
             qPrintable(QString::number(clock.elapsed())));

    if (servedFile.isEmpty()) {
        QCOMPARE(entriesOf(folder), QStringList());
    } else {
        QCOMPARE(entriesOf(folder), QStringList(QFileInfo(path).fileName()));
        QVERIFY(readFile(path) == readFile(served.filePath(servedFile)));
    }
}

void TestUrlDownload::unusableDestination_data()
{
    QTest::addColumn<QString>("destination"); // "%1" is a fresh folder
    QTest::addColumn<int>("status");

    QTest::newRow("missing folder") << "%1/absent/101.mp3" << int(UrlDownloadFileError);
    QTest::newRow("folder is a file") << "%1/plain/101.mp3" << int(UrlDownloadFileError);
    QTest::newRow("destination is a folder") << "%1/folder" << int(UrlDownloadFileError);
#ifdef Q_OS_LINUX
    // Not even root may create files here.
    QTest::newRow("unwritable folder") << "/proc/tambrel-101.mp3" << int(UrlDownloadFileError);
#endif
    QTest::newRow("empty path") << "" << int(UrlDownloadBadArgument);
}

void TestUrlDownload::unusableDestination()
{
    QFETCH(QString, destination);
    QFETCH(int, status);

    QTemporaryDir target;
    QVERIFY(target.isValid());
    QVERIFY(writeFile(target.filePath("plain"), "not a folder"));
    QVERIFY(QDir(target.path()).mkdir("folder"));
    const QString path = QString(destination).replace(QLatin1String("%1"), target.path());
    const QStringList before = entriesOf(target.path());
    const int requests = server->requests().size();

    const QString url = server->baseUrl() + "/files/cap.bin";
    QCOMPARE(downloadUrlToFile(url.toUtf8().constData(), path.toUtf8().constData(), testLimits),
             status);

    QCOMPARE(entriesOf(target.path()), before);
    QCOMPARE(readFile(target.filePath("plain")), QByteArray("not a folder"));
    QVERIFY(!QFileInfo(path).isFile());
    // A destination that cannot be written is found before anything is fetched.
    QCOMPARE(server->requests().size(), requests);
}

void TestUrlDownload::killedTransferLeavesNoFile()
{
    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath("101.mp3");
    const int requests = server->requests().size();

    QProcess probe;
    probe.start(QStringLiteral(URLDOWNLOAD_PROBE), {server->baseUrl() + "/_hostile/stall", path});
    QVERIFY(probe.waitForStarted());
    // The stalled response has sent part of its body by the time it is logged
    // and the probe holds it; give the bytes a moment to reach the disk.
    QTRY_VERIFY_WITH_TIMEOUT(server->requests().size() > requests, 10000);
    QTest::qWait(300);
    QCOMPARE(probe.state(), QProcess::Running);
    probe.kill();
    QVERIFY(probe.waitForFinished());

    QVERIFY(!QFileInfo::exists(path));
}

QTEST_GUILESS_MAIN(TestUrlDownload)
#include "tst_urldownload.moc"

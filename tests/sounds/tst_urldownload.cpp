#include "httpserver.h"
#include "testfiles.h"
#include "urldownload.h"
#include "urldownloadcases.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const UrlDownloadLimits testLimits = urldownloadcases::limits;

using testfiles::readFile;
using testfiles::writeFile;
using urldownloadcases::entriesOf;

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
    void existingDestination_data();
    void existingDestination();
    void redirectLoopEndsWithTheCall();
    void killedTransferLeavesNoFile();

private:
    QTemporaryDir served;
    std::unique_ptr<TestHttpServer> server;
    urldownloadcases::FullBacklog unanswered;
    QString refusedUrl;
};

void TestUrlDownload::initTestCase()
{
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
    initUrlDownload();

    QVERIFY(served.isValid());
    QVERIFY(urldownloadcases::writeServedFiles(served.path()));
    QVERIFY(unanswered.port());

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
    urldownloadcases::fetchRows(
        server->baseUrl(), served.path(), refusedUrl,
        QStringLiteral("http://127.0.0.1:%1/files/cap.bin").arg(unanswered.port()));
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
    urldownloadcases::unusableDestinationRows();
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

void TestUrlDownload::existingDestination_data()
{
    urldownloadcases::existingDestinationRows(server->baseUrl());
}

void TestUrlDownload::existingDestination()
{
    QFETCH(QString, url);
    QFETCH(int, status);
    QFETCH(bool, replaced);

    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath("101.mp3");
    QVERIFY(writeFile(path, "the sound that was there"));

    QCOMPARE(downloadUrlToFile(url.toUtf8().constData(), path.toUtf8().constData(), testLimits),
             status);

    QCOMPARE(entriesOf(target.path()), QStringList("101.mp3"));
    QCOMPARE(readFile(path), replaced ? readFile(served.filePath(urldownloadcases::soundPath()))
                                      : QByteArray("the sound that was there"));
}

void TestUrlDownload::redirectLoopEndsWithTheCall()
{
    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath("101.mp3");
    const int requests = server->requests().size();

    const QString url = server->baseUrl() + "/_hostile/loop";
    QCOMPARE(downloadUrlToFile(url.toUtf8().constData(), path.toUtf8().constData(), testLimits),
             int(UrlDownloadTooManyRedirects));
    QTest::qWait(1000);

    // The first request and one a redirect allowed, and nothing after.
    QCOMPARE(server->requests().size() - requests, int(testLimits.maxRedirects) + 1);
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

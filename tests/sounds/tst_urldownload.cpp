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

int download(const QString &url, const QString &path)
{
    return downloadUrlToFile(url.toUtf8().constData(), path.toUtf8().constData(), testLimits);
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

    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath(destination);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));

    QElapsedTimer clock;
    clock.start();
    const int status = download(url, path);
    urldownloadcases::checkFetched(status, clock.elapsed(), path, served.path());
}

void TestUrlDownload::unusableDestination_data()
{
    urldownloadcases::unusableDestinationRows();
}

void TestUrlDownload::unusableDestination()
{
    QFETCH(QString, destination);

    QTemporaryDir target;
    QVERIFY(target.isValid());
    QVERIFY(urldownloadcases::makeUnusableFolder(target.path()));
    const QString path = QString(destination).replace(QLatin1String("%1"), target.path());
    const QStringList before = urldownloadcases::entriesOf(target.path());
    const int requests = server->requests().size();

    const int status = download(server->baseUrl() + "/files/cap.bin", path);
    urldownloadcases::checkUnusableDestination(status, target.path(), before, path,
                                               server->requests().size() - requests);
}

void TestUrlDownload::existingDestination_data()
{
    urldownloadcases::existingDestinationRows(server->baseUrl());
}

void TestUrlDownload::existingDestination()
{
    QFETCH(QString, url);

    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath("101.mp3");
    QVERIFY(testfiles::writeFile(path, urldownloadcases::previousSound));

    urldownloadcases::checkExistingDestination(download(url, path), path, served.path());
}

void TestUrlDownload::redirectLoopEndsWithTheCall()
{
    QTemporaryDir target;
    QVERIFY(target.isValid());
    const int requests = server->requests().size();

    const int status = download(server->baseUrl() + "/_hostile/loop", target.filePath("101.mp3"));
    // Nothing may follow the call.
    QTest::qWait(1000);
    urldownloadcases::checkRedirectLoop(status, server->requests().size() - requests);
}

void TestUrlDownload::killedTransferLeavesNoFile()
{
    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath("101.mp3");
    const int requests = server->requests().size();

    QProcess probe;
    // The probe passes no limits, so its download runs under the default ones and not under
    // testLimits.
    probe.start(QStringLiteral(URLDOWNLOAD_PROBE), {server->baseUrl() + "/_hostile/stall", path});
    QVERIFY(probe.waitForStarted());
    // The stalled response has sent part of its body by the time it is logged
    // and the probe holds it; give the bytes a moment to reach the disk.
    QTRY_VERIFY_WITH_TIMEOUT(server->requests().size() > requests, 10000);
    QTest::qWait(300);
    // If the probe had already given up, the kill would prove nothing about a transfer in
    // progress.
    QCOMPARE(probe.state(), QProcess::Running);
    // kill() sends SIGKILL on Unix, so no cleanup code in the probe gets to run.
    probe.kill();
    QVERIFY(probe.waitForFinished());

    QVERIFY(!QFileInfo::exists(path));
}

QTEST_GUILESS_MAIN(TestUrlDownload)
#include "tst_urldownload.moc"

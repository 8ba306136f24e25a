// The Windows build's URL download under Wine, against the hostile loopback
// server: urldownload-probe.exe makes each download in a process of its own,
// and the cases of tst_urldownload say what each must come to.
#include "httpserver.h"
#include "testfiles.h"
#include "urldownload.h"
#include "urldownloadcases.h"
#include "wineprogram.h"

#include <QDir>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const UrlDownloadLimits testLimits = urldownloadcases::limits;

// Wine's drive Z: is the root of the file system.
QString windowsPath(const QString &path)
{
    if (path.isEmpty())
        return path;
    return QStringLiteral("Z:") + QString(path).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

} // namespace

class TestUrlDownloadWine : public QObject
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
    struct Result
    {
        int status = -1;
        qint64 elapsedMs = -1;
    };
    // One download by the probe with the test's limits; it stays stayMs after.
    Result download(const QString &url, const QString &path, int stayMs = 0);

    QString launcher;
    WineProgram wine;
    QTemporaryDir served;
    std::unique_ptr<TestHttpServer> server;
    urldownloadcases::FullBacklog unanswered;
    QString refusedUrl;
};

TestUrlDownloadWine::Result TestUrlDownloadWine::download(const QString &url, const QString &path,
                                                          int stayMs)
{
    const QStringList arguments{url,
                                windowsPath(path),
                                QString::number(testLimits.connectTimeoutMs),
                                QString::number(testLimits.lowSpeedBytesPerSecond),
                                QString::number(testLimits.lowSpeedSeconds),
                                QString::number(testLimits.maxRedirects),
                                QString::number(testLimits.maxBytes),
                                QString::number(stayMs)};
    Result result;
    if (!wine.start(launcher, arguments) || !wine.waitForEnd(60000))
        return result;
    // "<status> <elapsed ms>"; Wine may print its own lines after it.
    const QStringList words =
        wine.output().section(QLatin1Char('\n'), 0, 0).split(QLatin1Char(' '));
    bool statusOk = false;
    bool elapsedOk = false;
    if (words.size() == 2) {
        result.status = words[0].toInt(&statusOk);
        result.elapsedMs = words[1].toLongLong(&elapsedOk);
    }
    if (!statusOk || !elapsedOk || result.status != wine.exitCode())
        return {};
    return result;
}

void TestUrlDownloadWine::initTestCase()
{
    launcher = WineProgram::windowsBuild() + QStringLiteral("/tests/sounds/urldownload-probe-wine");
    const QString missing = WineProgram::missing(launcher);
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
    // Wine decodes the command line by the locale: the Chinese path is UTF-8.
    qputenv("LC_ALL", "C.UTF-8");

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

    QVERIFY2(wine.boot(), "wineboot failed");
}

void TestUrlDownloadWine::fetch_data()
{
    urldownloadcases::fetchRows(
        server->baseUrl(), served.path(), refusedUrl,
        QStringLiteral("http://127.0.0.1:%1/files/cap.bin").arg(unanswered.port()));
}

void TestUrlDownloadWine::fetch()
{
    QFETCH(QString, url);
    QFETCH(QString, destination);

    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath(destination);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));

    const Result result = download(url, path);
    QVERIFY2(result.status >= 0, qPrintable(wine.output()));
    urldownloadcases::checkFetched(result.status, result.elapsedMs, path, served.path());
}

void TestUrlDownloadWine::unusableDestination_data()
{
    urldownloadcases::unusableDestinationRows();
}

void TestUrlDownloadWine::unusableDestination()
{
    QFETCH(QString, destination);

    QTemporaryDir target;
    QVERIFY(target.isValid());
    QVERIFY(urldownloadcases::makeUnusableFolder(target.path()));
    const QString path = QString(destination).replace(QLatin1String("%1"), target.path());
    const QStringList before = urldownloadcases::entriesOf(target.path());
    const int requests = server->requests().size();

    const Result result = download(server->baseUrl() + "/files/cap.bin", path);
    QVERIFY2(result.status >= 0, qPrintable(wine.output()));
    urldownloadcases::checkUnusableDestination(result.status, target.path(), before, path,
                                               server->requests().size() - requests);
}

void TestUrlDownloadWine::existingDestination_data()
{
    urldownloadcases::existingDestinationRows(server->baseUrl());
}

void TestUrlDownloadWine::existingDestination()
{
    QFETCH(QString, url);

    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath("101.mp3");
    QVERIFY(testfiles::writeFile(path, urldownloadcases::previousSound));

    const Result result = download(url, path);
    QVERIFY2(result.status >= 0, qPrintable(wine.output()));
    urldownloadcases::checkExistingDestination(result.status, path, served.path());
}

void TestUrlDownloadWine::redirectLoopEndsWithTheCall()
{
    QTemporaryDir target;
    QVERIFY(target.isValid());
    const int requests = server->requests().size();

    // The probe stays on after the call, and nothing may follow it.
    const Result result =
        download(server->baseUrl() + "/_hostile/loop", target.filePath("101.mp3"), 1500);
    urldownloadcases::checkRedirectLoop(result.status, server->requests().size() - requests);
}

void TestUrlDownloadWine::killedTransferLeavesNoFile()
{
    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath("101.mp3");
    const int requests = server->requests().size();

    QVERIFY(wine.start(launcher, {server->baseUrl() + "/_hostile/stall", windowsPath(path)}));
    // As in tst_urldownload: the stalled body's first bytes have been taken
    // by the time the request is logged and a moment has passed.
    QTRY_VERIFY_WITH_TIMEOUT(server->requests().size() > requests, 30000);
    QTest::qWait(300);
    QVERIFY(!wine.waitForEnd(0));
    wine.kill();

    QVERIFY(!QFileInfo::exists(path));
}

QTEST_GUILESS_MAIN(TestUrlDownloadWine)
#include "tst_urldownload_wine.moc"

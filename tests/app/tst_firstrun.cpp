/*
 * Runs the built program as a process of its own in a temporary folder, its mirrors pointed at a
 * loopback server, and judges it from outside: by the pixels of its window, the files it leaves,
 * the requests served and its exit status. The tests share the folder and the server's list of
 * requests, and they depend on their order: the second needs the sounds that the first one
 * fetched, and the third removes them to get a first run again.
 */
#include "desktop.h"
#include "httpserver.h"
#include "soundcatalogue.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

// The real executable's first run against a loopback mirror, the run after
// it, and a first run cut short by closing the window.
class TestFirstRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void firstRunFetchesEverySound();
    void laterRunRequestsNothing();
    void closingMidDownloadLeavesNoPartialFile();

private:
    void start();
    void closeAndExpectStatusZero();
    // Red "n/80" pixels where the waiting page shows its count.
    int progressPixels();
    // Files in the sound folder that differ from what the mirror serves.
    QStringList filesUnlike(bool allPresent);

    QTemporaryDir root;
    QString appDir;
    QString tree;
    QScopedPointer<TestHttpServer> mirror;
    QString deadOrigin;
    QProcess program;
    desktop::Window mainWindow;
};

void TestFirstRun::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "needs an X server (xvfb-run)");
    QVERIFY(desktop::startWindowManager());

    tree = root.filePath(QStringLiteral("mirror"));
    // The tool fills the tree that the server hands out; filesUnlike() compares the downloads with
    // the same tree.
    QCOMPARE(QProcess::execute(QStringLiteral(DEMO_SOUNDS_TOOL), {tree}), 0);
    mirror.reset(new TestHttpServer(tree));
    QVERIFY2(mirror->start(), qPrintable(mirror->errorString()));

    // A name outside ASCII, so that every path the program builds from its own folder is tried
    // with one.
    appDir = root.filePath(QStringLiteral("音效板"));
    QVERIFY(QDir().mkpath(appDir));
    QVERIFY(QFile::copy(QStringLiteral(TAMBREL_EXECUTABLE), appDir + QStringLiteral("/tambrel")));
    QVERIFY(QFile::setPermissions(appDir + QStringLiteral("/tambrel"),
                                  QFile::ReadOwner | QFile::ExeOwner));

    // Listening on a free port tells its number; the socket closes when this function returns, so
    // connections to deadOrigin are then refused instead of waiting.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    deadOrigin = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
}

// A failed check returns before the window is closed; the process must not live on into the next
// test, which starts the same QProcess.
void TestFirstRun::cleanup()
{
    if (program.state() != QProcess::NotRunning) {
        program.kill();
        program.waitForFinished();
    }
}

void TestFirstRun::start()
{
    QProcessEnvironment environment = desktop::programEnvironment();
    // All four mirrors are one server, so its list holds the request whichever of them the program
    // picks.
    for (const char *host : {"A", "B", "C", "D"})
        environment.insert(QStringLiteral("TAMBREL_MIRROR_") + host, mirror->baseUrl());
    environment.insert(QStringLiteral("TAMBREL_PAGE_ORIGIN"), deadOrigin);
    // No sound is played here; a server that is not there answers at once.
    environment.insert(QStringLiteral("PULSE_SERVER"),
                       QStringLiteral("unix:") + root.filePath(QStringLiteral("no-pulse")));
    program.setProcessEnvironment(environment);
    program.start(appDir + QStringLiteral("/tambrel"), QStringList());
    QVERIFY(program.waitForStarted());

    // Knows the main window by its size and, as a side effect, keeps it in mainWindow for the
    // grabs and the closing; polled, since the window may appear well after the process has
    // started.
    const auto findMainWindow = [this] {
        for (const desktop::Window &window : desktop::windowsOf(program.processId())) {
            if (window.size == QSize(765, 410)) {
                mainWindow = window;
                return true;
            }
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(findMainWindow(), 20000);
}

void TestFirstRun::closeAndExpectStatusZero()
{
    QVERIFY(desktop::closeWindow(mainWindow));
    QVERIFY(program.waitForFinished(15000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

int TestFirstRun::progressPixels()
{
    const QImage shot = desktop::grab(mainWindow);
    int red = 0;
    // The rectangle of label_2 in the form: x from 270 to 510, y from 160 to 320. The bounds of
    // the image are checked too, so an empty grab counts 0.
    for (int y = 160; y < 321 && y < shot.height(); ++y) {
        for (int x = 270; x < 511 && x < shot.width(); ++x) {
            const QColor colour = shot.pixelColor(x, y);
            red += colour.red() > 220 && colour.green() < 60 && colour.blue() < 60;
        }
    }
    return red;
}

// Compares byte for byte, so a file cut short is listed. With allPresent false, a sound that was
// not fetched is passed over and only the files that exist must be whole.
QStringList TestFirstRun::filesUnlike(bool allPresent)
{
    QStringList unlike;
    for (const SoundEntry &entry : soundCatalogue()) {
        QFile local(appDir + entry.localPath());
        if (!local.open(QIODevice::ReadOnly)) {
            if (allPresent)
                unlike << entry.localPath() + QStringLiteral(" missing");
            continue;
        }
        QFile served(tree + QLatin1String(entry.remotePath));
        if (!served.open(QIODevice::ReadOnly) || local.readAll() != served.readAll())
            unlike << entry.localPath();
    }
    return unlike;
}

void TestFirstRun::firstRunFetchesEverySound()
{
    QElapsedTimer clock;
    clock.start();
    start();
    QVERIFY(QFileInfo(appDir + QStringLiteral("/mp3")).isDir());

    // The waiting page counts: its number changes while it shows.
    QTRY_VERIFY_WITH_TIMEOUT(progressPixels() > 200, 10000);
    const QImage early = desktop::grab(mainWindow);
    // Six ticks of 500 ms, enough for the count to move on.
    QTest::qWait(3000);
    QVERIFY(progressPixels() > 200);
    QVERIFY(desktop::grab(mainWindow) != early);

    // After 80 ticks of 500 ms the sound page takes its place.
    QTRY_VERIFY_WITH_TIMEOUT(progressPixels() == 0, 60000);
    // 80 ticks take 40 s; 2 s are allowed for timing, and a page that came sooner would mean ticks
    // run too fast.
    QVERIFY2(clock.elapsed() > 38000, qPrintable(QString::number(clock.elapsed())));
    // The page changes with the last tick, when workers may still be writing; hence the polling.
    QTRY_COMPARE_WITH_TIMEOUT(filesUnlike(true), QStringList(), 20000);
    // One request a sound: a repeated one would show here.
    QCOMPARE(mirror->requests().size(), 80);
    closeAndExpectStatusZero();
}

void TestFirstRun::laterRunRequestsNothing()
{
    const QStringList before = mirror->requests();
    start();
    QTest::qWait(2000);
    QCOMPARE(progressPixels(), 0);
    closeAndExpectStatusZero();
    QCOMPARE(mirror->requests(), before);
}

void TestFirstRun::closingMidDownloadLeavesNoPartialFile()
{
    QVERIFY(QDir(appDir + QStringLiteral("/mp3")).removeRecursively());
    start();
    // At 500 ms a tick, 12 s start at most about 24 of the 80 downloads, so the window closes in
    // the middle of the run.
    QTest::qWait(12000);
    closeAndExpectStatusZero();
    QCOMPARE(filesUnlike(false), QStringList());
    // The folder was created, so the next start runs no download.
    QVERIFY(QFileInfo(appDir + QStringLiteral("/mp3")).isDir());
}

QTEST_MAIN(TestFirstRun)
#include "tst_firstrun.moc"

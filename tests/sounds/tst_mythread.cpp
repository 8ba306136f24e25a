#include "fileserver.h"
#include "mythread.h"
#include "testfiles.h"
#include "urldownload.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

namespace {

using testfiles::randomBytes;
using testfiles::readFile;
using testfiles::writeFile;

// Every file below folder, temporary ones included.
QStringList filesUnder(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

const QString remotePath = QStringLiteral("/Files/DownLoad/sound1/201711/9406.mp3");

} // namespace

// The worker over the real URL download, with its shipped limits.
class TestMyThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void run_data();
    void run();
    void workersRunSideBySide();

private:
    QTemporaryDir served;
    std::unique_ptr<LoopbackFileServer> server;
};

void TestMyThread::initTestCase()
{
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
    initUrlDownload();

    QVERIFY(served.isValid());
    QVERIFY(writeFile(served.path() + remotePath, randomBytes(200000, 7)));
    for (int i = 0; i < 16; ++i)
        QVERIFY(writeFile(served.filePath(QStringLiteral("many/%1.wav").arg(i)),
                          randomBytes(50000 + i, quint32(100 + i))));

    server = std::make_unique<LoopbackFileServer>(served.path());
    QVERIFY(server->listen());
}

void TestMyThread::run_data()
{
    QTest::addColumn<QString>("destination"); // below a fresh folder
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("arrives");

    // How each failure of the download itself is met is tst_urldownload's
    // to show; here one stands for them all.
    const QString base = server->baseUrl();
    QTest::newRow("file") << "mp3/101.mp3" << base + remotePath << true;
    QTest::newRow("Chinese path") << "音效 文件夹/小号.mp3" << base + remotePath << true;
    QTest::newRow("failed download")
        << "mp3/101.mp3" << base + "/files/download/missing.wav" << false;
    // run() leaves out the parent folder for names that start with "absent/", so here the URL is
    // good and the destination is what fails.
    QTest::newRow("missing folder") << "absent/101.mp3" << base + remotePath << false;
}

void TestMyThread::run()
{
    QFETCH(QString, destination);
    QFETCH(QString, url);
    QFETCH(bool, arrives);

    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath(destination);
    if (!destination.startsWith(QLatin1String("absent/")))
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));

    MyThread worker(path, url, nullptr);
    // The spy must be connected before start(). It records directly in the emitting thread, so no
    // event loop has to run here before the count is read.
    QSignalSpy finished(&worker, &QThread::finished);
    worker.start();
    QVERIFY(worker.wait(60000));
    QCOMPARE(finished.count(), 1);

    if (arrives) {
        QCOMPARE(filesUnder(target.path()), QStringList(path));
        QVERIFY(readFile(path) == readFile(served.path() + remotePath));
    } else {
        // A failure must leave neither a partial file nor a temporary one, hidden files included.
        QCOMPARE(filesUnder(target.path()), QStringList());
    }
}

void TestMyThread::workersRunSideBySide()
{
    QTemporaryDir target;
    QVERIFY(target.isValid());
    std::vector<std::unique_ptr<MyThread>> workers;
    for (int i = 0; i < 16; ++i) {
        const QString name = QStringLiteral("many/%1.wav").arg(i);
        workers.push_back(std::make_unique<MyThread>(target.filePath(QString::number(i)),
                                                     server->baseUrl() + "/" + name, nullptr));
    }
    // Starting and waiting are separate loops; waiting inside the first would run the workers one
    // after another.
    for (auto &worker : workers)
        worker->start();
    for (auto &worker : workers)
        QVERIFY(worker->wait(60000));
    for (int i = 0; i < 16; ++i)
        QVERIFY(readFile(target.filePath(QString::number(i))) ==
                readFile(served.filePath(QStringLiteral("many/%1.wav").arg(i))));
}

QTEST_GUILESS_MAIN(TestMyThread)
#include "tst_mythread.moc"

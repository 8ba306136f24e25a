#include "bassrecorder.h"
#include "downloadrecorder.h"
#include "soundcatalogue.h"
#include "widgetprobe.h"

#include <QDir>
#include <QElapsedTimer>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QtTest>

// The first run, tick by tick: one worker per tick in catalogue order, the
// count on the waiting page, and the sound page after the 80th.
class TestDownloadFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstRun();
    void laterRunStartsNothing();
};

static QString soundFolder()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/mp3");
}

// Waits for the workers without running the event loop, so that the window's
// own timer cannot tick in between.
static bool waitForCalls(int count)
{
    QElapsedTimer clock;
    clock.start();
    while (downloadrecorder::calls().size() < count) {
        if (clock.hasExpired(5000))
            return false;
        QThread::msleep(1);
    }
    return true;
}

void TestDownloadFlow::initTestCase()
{
    qputenv("TAMBREL_MIRROR_A", "http://a.mirror.test");
    QVERIFY(QDir(soundFolder()).removeRecursively());
    bassrecorder::reset();
}

void TestDownloadFlow::firstRun()
{
    Widget window;
    QVERIFY(window.needsDownload);
    QVERIFY(QDir(soundFolder()).exists());
    Ui::Widget *ui = WidgetProbe::ui(window);
    QCOMPARE(ui->stackedWidget->currentIndex(), 0);
    QCOMPARE(ui->label_2->text(), QString());
    QTimer *timer = WidgetProbe::downloadTimer(window);
    QVERIFY(!timer->isActive());

    window.startDownloads();
    QVERIFY(timer->isActive());
    QVERIFY(!timer->isSingleShot());
    QCOMPARE(timer->interval(), 500);
    QCOMPARE(WidgetProbe::downloadQueue(window).size(), 80);
    QVERIFY(downloadrecorder::calls().isEmpty()); // nothing before the first tick

    const QString appDir = WidgetProbe::appDir(window);
    for (int tick = 1; tick <= 80; ++tick) {
        const SoundEntry &entry = soundCatalogue()[tick - 1];
        WidgetProbe::downloadTick(window);
        QVERIFY2(waitForCalls(tick), qPrintable(QStringLiteral("tick %1").arg(tick)));
        QCOMPARE(downloadrecorder::calls().at(tick - 1),
                 qMakePair(downloadUrl(entry), appDir + entry.localPath()));
        QCOMPARE(ui->label_2->text(), QStringLiteral("%1/80").arg(tick));
        QCOMPARE(timer->isActive(), tick < 80);
        QCOMPARE(ui->stackedWidget->currentIndex(), tick < 80 ? 0 : 1);
    }
    QVERIFY(downloadrecorder::calls().first().first.startsWith(
        QLatin1String("http://a.mirror.test/Files/DownLoad/sound1/201711/9406.mp3")));

    // The timer is stopped for good: no 81st worker.
    QTest::qWait(1200);
    QCOMPARE(downloadrecorder::calls().size(), 80);
}

void TestDownloadFlow::laterRunStartsNothing()
{
    const int before = downloadrecorder::calls().size();
    Widget window;
    QVERIFY(!window.needsDownload);
    QCOMPARE(WidgetProbe::ui(window)->stackedWidget->currentIndex(), 1);
    QVERIFY(WidgetProbe::downloadQueue(window).isEmpty());
    QTest::qWait(700);
    QVERIFY(!WidgetProbe::downloadTimer(window)->isActive());
    QCOMPARE(downloadrecorder::calls().size(), before);
}

QTEST_MAIN(TestDownloadFlow)
#include "tst_downloadflow.moc"

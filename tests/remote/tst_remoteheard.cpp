#include "busclient.h"
#include "fakeportal.h"
#include "pulseserver.h"
#include "remotecontrol.h"
#include "soundwriter.h"
#include "widget.h"

#include <QDBusConnection>
#include <QDir>
#include <QtTest>

#include <cmath>
#include <memory>

// The board with the real audio library, driven over the session bus and by a
// fake desktop's global shortcuts, heard at a null sink's monitor.
class TestRemoteHeard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void methodsAreHeard();
    void shortcutIsHeard();

private:
    // Level of what devA received in the last `ms` milliseconds.
    double recentLevel(int ms);

    std::unique_ptr<PulseServer> server_;
    std::unique_ptr<MonitorRecorder> recorder_;
    std::unique_ptr<FakePortal> portal_;
    std::unique_ptr<Widget> window_;
    std::unique_ptr<BusClient> client_;
};

double TestRemoteHeard::recentLevel(int ms)
{
    const QVector<float> samples = recorder_->samples();
    const int count = std::min(int(samples.size()), MonitorRecorder::rate * ms / 1000);
    double sum = 0;
    for (int i = samples.size() - count; i < samples.size(); ++i)
        sum += double(samples[i]) * samples[i];
    return count > 0 ? std::sqrt(sum / count) : 0;
}

void TestRemoteHeard::initTestCase()
{
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under dbus-run-session");
    // Long tones, so that silence can only come from a pause or a stop.
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/mp3");
    QVERIFY(QDir().mkpath(folder));
    for (const int number : {101, 102, 420})
        QVERIFY(soundwriter::writeTone(
            QFile::encodeName(folder + QStringLiteral("/%1.mp3").arg(number)).toStdString(),
            soundwriter::kWav, 44100, 2, 30, 300 + number));

    server_ = std::make_unique<PulseServer>();
    if (!server_->start())
        QSKIP(qPrintable(QStringLiteral("No PulseAudio server could be started: ") +
                         server_->errorString()));
    recorder_ = std::make_unique<MonitorRecorder>(QStringLiteral("devA"));
    QVERIFY(recorder_->start());

    // The desktop's portal is there before the board starts, as in a session.
    portal_ = std::make_unique<FakePortal>();
    QVERIFY(portal_->start());
    window_ = std::make_unique<Widget>();
    window_->show();
    exposeBoard(window_.get(), QDBusConnection::sessionBus());
    client_ = std::make_unique<BusClient>();
    QCOMPARE(client_->waitForOwner(), QDBusConnection::sessionBus().baseService());
}

void TestRemoteHeard::methodsAreHeard()
{
    const auto call = [this](const QString &method, const QVariantList &arguments = {}) {
        const QDBusMessage reply = client_->call(method, arguments);
        return reply.type() == QDBusMessage::ReplyMessage;
    };
    const auto heard = [this] { return recentLevel(200) > 0.1; };
    const auto silent = [this] { return recentLevel(200) < 0.005; };

    QTRY_VERIFY(silent());
    QVERIFY(call(QStringLiteral("Play"), {101u}));
    QTRY_VERIFY(heard());
    QVERIFY(call(QStringLiteral("PauseResume")));
    QTRY_VERIFY(silent());
    QTest::qWait(300);
    QVERIFY(silent());
    QVERIFY(call(QStringLiteral("PauseResume")));
    QTRY_VERIFY(heard());
    QVERIFY(call(QStringLiteral("Stop")));
    QTRY_VERIFY(silent());

    // Stop ends the latest sound only; StopAll ends both.
    QVERIFY(call(QStringLiteral("Play"), {101u}));
    QVERIFY(call(QStringLiteral("Play"), {420u}));
    QTRY_VERIFY(heard());
    QVERIFY(call(QStringLiteral("Stop")));
    QTest::qWait(300);
    QVERIFY(heard());
    QVERIFY(call(QStringLiteral("Play"), {420u}));
    QVERIFY(call(QStringLiteral("StopAll")));
    QTRY_VERIFY(silent());

    // An unknown sound is refused and plays nothing.
    QVERIFY(!call(QStringLiteral("Play"), {121u}));
    QTest::qWait(300);
    QVERIFY(silent());
}

void TestRemoteHeard::shortcutIsHeard()
{
    QTRY_COMPARE(portal_->calls.size(), 4);
    QCOMPARE(portal_->calls.last(), QStringLiteral("BindShortcuts"));
    QTRY_VERIFY(recentLevel(200) < 0.005);
    portal_->activate(QStringLiteral("play-102"));
    QTRY_VERIFY(recentLevel(200) > 0.1);
    portal_->activate(QStringLiteral("stop-all"));
    QTRY_VERIFY(recentLevel(200) < 0.005);
}

QTEST_MAIN(TestRemoteHeard)
#include "tst_remoteheard.moc"

/*
 * Plays real sounds through the window and measures what comes out, with the commands arriving by
 * D-Bus, curl, OSC or a fake portal. initTestCase() builds one chain for all tests: sound server,
 * recorder, portal, window, then the two remote controls. pressFromOutside() sends a command by
 * the chosen transport, and recentLevel() tells from the recorder's latest samples whether sound
 * is playing. As the window is shared, a test first waits for silence and leaves silence behind.
 */
#include "busclient.h"
#include "controlserver.h"
#include "fakeportal.h"
#include "pulseserver.h"
#include "remotecontrol.h"
#include "soundwriter.h"
#include "widget.h"

#include <osc/OscOutboundPacketStream.h>

#include <QDBusConnection>
#include <QDir>
#include <QTcpServer>
#include <QUdpSocket>
#include <QtTest>

#include <cmath>
#include <memory>

// The board with the real audio library, driven over the session bus, by
// curl and OSC datagrams on the loopback control and by a fake desktop's
// global shortcuts, heard at a null sink's monitor.
class TestRemoteHeard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void actionsAreHeard_data();
    void actionsAreHeard();
    void shortcutIsHeard();

private:
    // Level of what devA received in the last `ms` milliseconds.
    double recentLevel(int ms);
    // Does `action` ("play-101", "stop", …) from outside; false when refused.
    bool pressFromOutside(const QString &transport, const QString &action);

    // Destroyed from the bottom up: the control server goes before the window it points to, and
    // the sound server goes last, after its users.
    std::unique_ptr<PulseServer> server_;
    std::unique_ptr<MonitorRecorder> recorder_;
    std::unique_ptr<FakePortal> portal_;
    std::unique_ptr<Widget> window_;
    std::unique_ptr<BusClient> client_;
    std::unique_ptr<ControlServer> control_;
    quint16 controlPort_ = 0;
};

// Root mean square of the newest samples. For 200 ms that is a fifth of MonitorRecorder::rate, or
// fewer if less has been recorded. With no samples it returns 0, which reads as silence.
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
    // The three sounds the tests play. The data is WAV although the names end in .mp3, so playing
    // them relies on the audio library going by content. The last argument differs per file: 401,
    // 402 and 720.
    for (const int number : {101, 102, 420})
        QVERIFY(soundwriter::writeTone(
            QFile::encodeName(folder + QStringLiteral("/%1.mp3").arg(number)).toStdString(),
            soundwriter::kWav, 44100, 2, 30, 300 + number));

    server_ = std::make_unique<PulseServer>();
    // A skip here skips every test of the class, so a machine without PulseAudio reports no
    // failure.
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
    // The board is exposed on this process's own session connection, so the owner of its name must
    // be that connection and not another running instance.
    QCOMPARE(client_->waitForOwner(), QDBusConnection::sessionBus().baseService());

    // Listening without a port number lets the system pick a free one. The probe must be closed
    // before the control server can take that port.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    controlPort_ = probe.serverPort();
    probe.close();
    control_ = std::make_unique<ControlServer>(window_.get());
    QVERIFY(control_->listen(controlPort_));
}

bool TestRemoteHeard::pressFromOutside(const QString &transport, const QString &action)
{
    const bool isSound = action.startsWith(QLatin1String("play-"));
    // Drops "play-", so "play-101" gives "101". For the other actions the result is meaningless
    // and isn't used.
    const QString number = action.mid(5);
    if (transport == QLatin1String("D-Bus")) {
        const QString method = isSound                           ? QStringLiteral("Play")
                               : action == QLatin1String("stop") ? QStringLiteral("Stop")
                               : action == QLatin1String("stop-all")
                                   ? QStringLiteral("StopAll")
                                   : QStringLiteral("PauseResume");
        const QVariantList arguments = isSound ? QVariantList{number.toUInt()} : QVariantList{};
        // A refusal comes back as an error message, which has another type than a reply.
        return client_->call(method, arguments).type() == QDBusMessage::ReplyMessage;
    }
    if (transport == QLatin1String("curl")) {
        const QString path = isSound ? QStringLiteral("play/") + number : action;
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                    QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("-X"),
                    QStringLiteral("POST"),
                    QStringLiteral("http://127.0.0.1:%1/%2").arg(controlPort_).arg(path)});
        // curl throws the body away and prints the status code, so success means exactly 204. A
        // curl that can't be started or takes over five seconds counts as refused.
        return curl.waitForFinished(5000) && curl.readAllStandardOutput() == "204";
    }
    // OSC pads strings to multiples of four bytes. The longest packet here is for pause-resume: 24
    // bytes of address and 4 of type tags, 28 in all. A play takes 16 + 4 + 4 = 24.
    char buffer[64];
    osc::OutboundPacketStream packet(buffer, sizeof buffer);
    const QByteArray address = "/tambrel/" + (isSound ? QByteArray("play") : action.toLatin1());
    packet << osc::BeginMessage(address.constData());
    if (isSound)
        packet << number.toInt();
    packet << osc::EndMessage;
    QUdpSocket socket;
    // True means the whole datagram was sent, not that the board accepted it.
    return socket.writeDatagram(packet.Data(), qint64(packet.Size()), QHostAddress::LocalHost,
                                controlPort_) == qint64(packet.Size());
}

void TestRemoteHeard::actionsAreHeard_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("D-Bus") << QStringLiteral("D-Bus");
    QTest::newRow("curl") << QStringLiteral("curl");
    QTest::newRow("OSC") << QStringLiteral("OSC");
}

void TestRemoteHeard::actionsAreHeard()
{
    QFETCH(QString, transport);
    const auto press = [&](const char *action) {
        return pressFromOutside(transport, QLatin1String(action));
    };
    // The two limits lie far apart, and a level between them is neither heard nor silent. After a
    // press the last 200 ms still hold older sound, so changes are awaited with QTRY_VERIFY.
    const auto heard = [this] { return recentLevel(200) > 0.1; };
    const auto silent = [this] { return recentLevel(200) < 0.005; };

    QTRY_VERIFY(silent());
    QVERIFY(press("play-101"));
    QTRY_VERIFY(heard());
    QVERIFY(press("pause-resume"));
    QTRY_VERIFY(silent());
    // Longer than the 200 ms that are measured, so the second check rests on newer samples and
    // shows that the pause lasts.
    QTest::qWait(300);
    QVERIFY(silent());
    QVERIFY(press("pause-resume"));
    QTRY_VERIFY(heard());
    QVERIFY(press("stop"));
    QTRY_VERIFY(silent());

    // Stop ends the latest sound only; stop-all ends both.
    QVERIFY(press("play-101"));
    QVERIFY(press("play-420"));
    QTRY_VERIFY(heard());
    QVERIFY(press("stop"));
    // Waits until 420 has left the measured stretch; what is still heard then comes from 101.
    QTest::qWait(300);
    QVERIFY(heard());
    // Started again so that stop-all has two sounds to end.
    QVERIFY(press("play-420"));
    QVERIFY(press("stop-all"));
    QTRY_VERIFY(silent());

    // An unknown sound is refused (OSC has no answer) and plays nothing.
    QCOMPARE(press("play-121"), transport == QLatin1String("OSC"));
    QTest::qWait(300);
    QVERIFY(silent());
}

void TestRemoteHeard::shortcutIsHeard()
{
    // The test doesn't start the shortcuts itself; the board does so during the setup. The four
    // calls are complete when the last one is the binding.
    QTRY_COMPARE(portal_->calls.size(), 4);
    QCOMPARE(portal_->calls.last(), QStringLiteral("BindShortcuts"));
    // Waits for silence first, or sound left from an earlier test could pass for the shortcut's.
    QTRY_VERIFY(recentLevel(200) < 0.005);
    portal_->activate(QStringLiteral("play-102"));
    QTRY_VERIFY(recentLevel(200) > 0.1);
    portal_->activate(QStringLiteral("stop-all"));
    QTRY_VERIFY(recentLevel(200) < 0.005);
}

QTEST_MAIN(TestRemoteHeard)
#include "tst_remoteheard.moc"

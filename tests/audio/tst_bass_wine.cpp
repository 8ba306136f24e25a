// The Windows build of the audio library under Wine, whose audio driver plays
// into a private PulseAudio server with two null sinks: bassremote.exe makes
// the calls, sent over a loopback connection, and what reaches each sink is
// recorded here, as tst_bass does for the Linux build.
#include "monitorsignal.h"
#include "pulseserver.h"
#include "soundwriter.h"
#include "wineprogram.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

#include <cmath>
#include <memory>

using namespace monitorsignal;

namespace {

// The Wine process that runs bassremote.exe; empty when there is none.
QString remotePid()
{
    // Qt also lists directories here that are not processes; they have no command line naming the
    // program, so they drop out in the check below.
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // The kernel puts null bytes between the arguments. A QByteArray keeps them as ordinary
        // data, so the search covers the whole command line and not just the first argument.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("bassremote.exe"))
            return pid;
    }
    return {};
}

// Threads and descriptors of that process; -1 when there is none.
QPair<int, int> remoteResources()
{
    // The process is looked up once, so that both counts belong to the same one.
    const QString pid = remotePid();
    if (pid.isEmpty())
        return {-1, -1};
    const auto count = [&pid](const char *what) {
        // Under /proc, "task" has a directory for each thread and "fd" a link for each open
        // descriptor. QDir::System is needed because links to sockets and pipes lead to no file or
        // directory, and QDir would leave them out.
        return QDir(QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(what)))
            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
            .size();
    };
    return {count("task"), count("fd")};
}

// Stops every thread of that process for `ms`, as a busy system may: its
// stream runs dry at the server.
bool stallRemote(int ms)
{
    // An empty pid becomes 0, and kill(0, ...) would signal the whole process group of this test,
    // so anything not above 0 must be turned away first.
    const pid_t pid = remotePid().toInt();
    if (pid <= 0 || kill(pid, SIGSTOP) != 0)
        return false;
    // No return may come between the two signals: a process left stopped would answer nothing, and
    // the calls after it would wait out their 20 s.
    QThread::msleep(ms);
    return kill(pid, SIGCONT) == 0;
}

} // namespace

// The cases share one server, one Wine process and one initialised library, and Qt Test runs them
// in the order declared here. A case that changes sinks, the default sink or the server must
// therefore leave both sinks loaded and devA as the default for those after it.
class TestBassWine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void deviceList();
    void formats_data();
    void formats();
    void noHandleIsHarmless();
    void pauseAndResume();
    void exclusive();
    void moveContinuesOnOtherEndpoint();
    void eightySoundsAtOnce();
    void stallLosesNoSound_data();
    void stallLosesNoSound();
    void lostEndpointPlaysOnDefault();
    void defaultDeviceFollowsServerDefault();
    void serverRestart();
    void restartsLeakNothing();

private:
    // Sends one call to bassremote and returns its answer.
    QByteArray call(const QByteArray &line);
    QByteArray call(const QByteArray &name, const QList<QByteArray> &arguments);
    // A tone file in the test folder, and its path as the Windows program sees it.
    QString tone(const QString &name, double frequency, double seconds, int rate = 44100,
                 int channels = 1, int format = soundwriter::kWav);
    static QByteArray windowsPath(const QString &path);
    uint create(const QString &path);
    // Kills the server, starts it again and waits until the library's stream
    // is on it; milliseconds from the server accepting, -1 after 5 s.
    double restartServer();
    // Where `name` is in the library's device list; -1 if it is not.
    int deviceNamed(const QString &name) const;

    // Null until initTestCase() has found the Windows build. Declared before wine_, so it is
    // destroyed after it.
    std::unique_ptr<PulseServer> server_;
    WineProgram wine_;
    QTcpServer listener_;
    // Owned by listener_, as sockets from nextPendingConnection() are. Null until bassremote has
    // connected, which call() and cleanupTestCase() check.
    QTcpSocket *remote_ = nullptr;
    QTemporaryDir dir_;
    // The device names as the library listed them right after its start. The index is the number
    // that the "device" call takes; entry 0 is the default device.
    QStringList devices_;
    // What create() handed out during the running case, for cleanup() to stop.
    QVector<uint> made_;
};

// The answer is matched to its request by order alone, so each line sent must get exactly one line
// back. With no connection or no answer in time the result is empty, which fails the comparisons
// with "1" or "0" in the cases.
QByteArray TestBassWine::call(const QByteArray &line)
{
    if (!remote_)
        return {};
    remote_->write(line + '\n');
    QElapsedTimer timer;
    timer.start();
    // One read may bring only part of a line, hence the loop. waitForReadyRead() also sends what
    // write() has buffered, so this works without an event loop.
    while (!remote_->canReadLine() && timer.elapsed() < 20000)
        remote_->waitForReadyRead(100);
    return remote_->readLine().trimmed();
}

// Builds a line such as "play", tab, "7", tab, "1". Tabs and line ends separate the parts, so an
// argument may contain neither.
QByteArray TestBassWine::call(const QByteArray &name, const QList<QByteArray> &arguments)
{
    return call(name + '\t' + arguments.join('\t'));
}

// The content follows `format` alone; the extension in `name` has no influence on it. An empty
// result means that the file could not be written.
QString TestBassWine::tone(const QString &name, double frequency, double seconds, int rate,
                           int channels, int format)
{
    const QString path = dir_.filePath(name);
    // Lets `name` contain a folder that is not there yet, as one row of formats_data() does.
    QDir().mkpath(QFileInfo(path).path());
    if (!soundwriter::writeTone(QFile::encodeName(path).toStdString(), format, rate, channels,
                                seconds, frequency, 0.5))
        return {};
    return path;
}

// Wine's drive Z: is the root of the file system.
QByteArray TestBassWine::windowsPath(const QString &path)
{
    // For example, /tmp/t/wave.wav becomes Z:\tmp\t\wave.wav. The copy is there because replace()
    // changes the string it is called on, and UTF-8 carries names outside ASCII.
    return (QStringLiteral("Z:") + QString(path).replace(QLatin1Char('/'), QLatin1Char('\\')))
        .toUtf8();
}

uint TestBassWine::create(const QString &path)
{
    // toUInt() gives 0 for an empty or unreadable answer, the same value as a refused file, so
    // callers have one value to check. A 0 in made_ does no harm: stopping it just answers "0".
    const uint handle = call("create", {windowsPath(path)}).toUInt();
    made_.append(handle);
    return handle;
}

double TestBassWine::restartServer()
{
    server_->kill(AudioServer::Part::Everything);
    if (!server_->start())
        return -1;
    // Wine's stream on the new server: the backend has opened its output again.
    const auto since = [this] {
        return std::chrono::duration<double, std::milli>(AudioServer::Clock::now() -
                                                         server_->acceptedAt())
            .count();
    };
    // The short list has one line for each playback stream and is empty without any, so the first
    // text means that a stream has arrived. The result includes the time pactl takes and up to one
    // 20 ms pause. Nothing else may be playing on the server meanwhile, or it would be taken for
    // the library's stream.
    while (since() < 5000) {
        if (!server_
                 ->pactlOutput({QStringLiteral("list"), QStringLiteral("short"),
                                QStringLiteral("sink-inputs")})
                 .trimmed()
                 .isEmpty())
            return since();
        QTest::qWait(20);
    }
    return -1;
}

int TestBassWine::deviceNamed(const QString &name) const
{
    // Entry 0, the default device, is passed over, so a result above 0 is a particular endpoint.
    // The name may be just a part of the listed one.
    for (int i = 1; i < devices_.size(); ++i)
        if (devices_[i].contains(name))
            return i;
    return -1;
}

void TestBassWine::initTestCase()
{
    const QString launcher =
        WineProgram::windowsBuild() + QStringLiteral("/tests/audio/bassremote-wine");
    // A skip in initTestCase() skips all cases: a machine without the Windows build or without
    // PulseAudio reports no failure.
    const QString missing = WineProgram::missing(launcher);
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    QVERIFY(dir_.isValid());
    server_ = std::make_unique<PulseServer>();
    if (!server_->start())
        QSKIP(qPrintable(QStringLiteral("No PulseAudio server could be started: ") +
                         server_->errorString()));
    // From here on the needed programs are known to be there, so trouble is a failure and no
    // longer a skip.
    QVERIFY2(wine_.boot(), "wineboot failed");
    // Must come before the program starts: the system picks a free port here, and bassremote is
    // given it as its argument.
    QVERIFY(listener_.listen(QHostAddress::LocalHost));
    QVERIFY(wine_.start(launcher, {QString::number(listener_.serverPort())}));
    QVERIFY2(listener_.waitForNewConnection(60000), qPrintable(wine_.output()));
    remote_ = listener_.nextPendingConnection();
    QCOMPARE(call("init", {"-1", "44100"}), QByteArray("1"));
    // An empty answer would still make a list of one empty name; deviceList() catches that by
    // asking for three entries.
    devices_ = QString::fromUtf8(call("devices")).split(QLatin1Char('\t'));
}

// Runs after each case and each data row, also after a failed one, so that a long sound does not
// run on into the next recording. The answers are ignored, since a sound may have ended by itself.
void TestBassWine::cleanup()
{
    for (const uint handle : qAsConst(made_))
        call("stop", {QByteArray::number(handle)});
    made_.clear();
}

void TestBassWine::cleanupTestCase()
{
    // Qt Test calls this even when initTestCase() skipped or failed, and then there may be no
    // connection.
    if (remote_)
        remote_->write("quit\n");
    wine_.kill();
}

void TestBassWine::deviceList()
{
    // The default entry and the two sinks make three.
    QVERIFY2(devices_.size() >= 3, qPrintable(devices_.join(QLatin1Char('|'))));
    QCOMPARE(devices_.value(0), QStringLiteral("默认输出设备"));
    QVERIFY2(deviceNamed(QStringLiteral("DeviceA")) > 0 &&
                 deviceNamed(QStringLiteral("DeviceB")) > 0,
             qPrintable(devices_.join(QLatin1Char('|'))));
}

// Each row has its own frequency, so a sound left over from another row cannot pass for the
// expected one.
void TestBassWine::formats_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("frequency");
    QTest::addColumn<double>("seconds");

    QTest::newRow("WAV") << tone(QStringLiteral("wave.wav"), 500, 0.5) << 500.0 << 0.5;
    // tone() falls back to WAV content here, so this row passes only if the library goes by the
    // content and not by the extension.
    QTest::newRow("WAV named .mp3") << tone(QStringLiteral("wave.mp3"), 600, 0.5) << 600.0 << 0.5;
    QTest::newRow("MP3") << tone(QStringLiteral("plain.mp3"), 700, 0.5, 44100, 2, soundwriter::kMp3)
                         << 700.0 << 0.5;
    QTest::newRow("22.05 kHz MP3")
        << tone(QStringLiteral("low.mp3"), 800, 1.0, 22050, 1, soundwriter::kMp3) << 800.0 << 1.0;
    QTest::newRow("stereo 48 kHz WAV")
        << tone(QStringLiteral("stereo.wav"), 1200, 0.5, 48000, 2) << 1200.0 << 0.5;
    // Tries a path with Chinese characters and a space through windowsPath() and the connection.
    // The content is WAV here too.
    QTest::newRow("Chinese folder")
        << tone(QStringLiteral("音效/掌声 一.mp3"), 900, 0.5) << 900.0 << 0.5;
}

void TestBassWine::formats()
{
    QFETCH(QString, path);
    QFETCH(double, frequency);
    QFETCH(double, seconds);
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    // The recorder is already running, so positions are counted from this sample; mid(start) cuts
    // off what came before.
    const int start = a.count();
    const uint h = create(path);
    QVERIFY(h != 0);
    QCOMPARE(call("play", {QByteArray::number(h), "1"}), QByteArray("1"));
    // The extra 400 ms leave room for the delay before the sound reaches the sink and for its end.
    QTest::qWait(int(seconds * 1000) + 400);
    const QVector<float> s = a.samples().mid(start);
    const Sounding heard = sounding(s);
    QVERIFY2(std::abs(heard.seconds - seconds) < 0.06,
             qPrintable(QStringLiteral("sounded %1 s").arg(heard.seconds)));
    // Looks at 3200 samples around the middle of what was heard, away from the start and end of
    // the sound. The times are in seconds, hence the factor.
    const int mid = int((heard.first + heard.last) / 2 * MonitorRecorder::rate);
    QVERIFY(toneLevel(s, mid - 1600, mid + 1600, frequency) > 0.3);
}

void TestBassWine::noHandleIsHarmless()
{
    // 0 is what a failed create answers; the other number did not come from create().
    for (const QByteArray &handle : {QByteArray("0"), QByteArray("3735928559")}) {
        QCOMPARE(call("play", {handle, "1"}), QByteArray("0"));
        QCOMPARE(call("pause", {handle}), QByteArray("0"));
        QCOMPARE(call("stop", {handle}), QByteArray("0"));
        QCOMPARE(call("device", {handle, "1"}), QByteArray("0"));
    }
    QCOMPARE(call("create", {"Z:\\no\\such\\file.mp3"}), QByteArray("0"));
    // Device numbers run from 0 to size() - 1, so size() is the first one that does not exist:
    // with three entries, 3.
    QCOMPARE(
        call("device", {QByteArray::number(create(tone(QStringLiteral("short.wav"), 440, 0.05))),
                        QByteArray::number(devices_.size())}),
        QByteArray("0"));
}

void TestBassWine::pauseAndResume()
{
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const int start = a.count();
    const QByteArray h = QByteArray::number(create(tone(QStringLiteral("pause.wav"), 440, 0.6)));
    QCOMPARE(call("play", {h, "1"}), QByteArray("1"));
    QTest::qWait(200);
    QCOMPARE(call("pause", {h}), QByteArray("1"));
    QTest::qWait(400);
    // "0" goes on from where the sound was paused, while "1" starts it from the beginning.
    QCOMPARE(call("play", {h, "0"}), QByteArray("1"));
    QTest::qWait(800);
    const Sounding heard = sounding(a.samples().mid(start));
    // 0.2 s before the pause and 0.4 s after it make 0.6 s. Starting over would give about 0.8 s.
    // The pause itself shows up as the longest gap, near 0.4 s.
    QVERIFY2(std::abs(heard.seconds - 0.6) < 0.06, qPrintable(QString::number(heard.seconds)));
    QVERIFY2(heard.longestGap > 0.3 && heard.longestGap < 0.55,
             qPrintable(QString::number(heard.longestGap)));
}

// The board's exclusive play: the earlier sound stops, the new one plays.
void TestBassWine::exclusive()
{
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const int start = a.count();
    const QByteArray first =
        QByteArray::number(create(tone(QStringLiteral("first.wav"), 440, 2.0)));
    const QByteArray second =
        QByteArray::number(create(tone(QStringLiteral("second.wav"), 660, 0.5)));
    QCOMPARE(call("play", {first, "1"}), QByteArray("1"));
    QTest::qWait(500);
    // Taken before the stop is sent, so it marks the latest point up to which the first sound may
    // play undisturbed.
    const int stoppedAt = a.count() - start;
    QCOMPARE(call("stop", {first}), QByteArray("1"));
    QCOMPARE(call("play", {second, "1"}), QByteArray("1"));
    QTest::qWait(900);
    const QVector<float> s = a.samples().mid(start);
    // Allows 50 ms for sound already on its way. The first file lasts 2 s and the recording about
    // 1.4 s, so without the stop its 440 Hz would be found up to the end.
    const int after = stoppedAt + MonitorRecorder::rate / 20;
    QVERIFY(toneLevel(s, after, after + 4000, 660) > 0.3);
    QVERIFY(toneLevel(s, after, s.size(), 440) < 0.02);
}

void TestBassWine::moveContinuesOnOtherEndpoint()
{
    const int deviceA = deviceNamed(QStringLiteral("DeviceA"));
    const int deviceB = deviceNamed(QStringLiteral("DeviceB"));
    QVERIFY(deviceA > 0 && deviceB > 0);
    MonitorRecorder a(QStringLiteral("devA")), b(QStringLiteral("devB"));
    QVERIFY(a.start() && b.start());
    const int startA = a.count(), startB = b.count();
    const QByteArray h = QByteArray::number(create(tone(QStringLiteral("move.wav"), 440, 1.0)));
    QCOMPARE(call("play", {h, "1"}), QByteArray("1"));
    QTest::qWait(400);
    // The place of the move in A's recording, in seconds.
    const double movedAt = double(a.count() - startA) / MonitorRecorder::rate;
    QCOMPARE(call("device", {h, QByteArray::number(deviceB)}), QByteArray("1"));
    QTest::qWait(1200);
    // The recorders count their samples separately, so only lengths are compared between them.
    // With a move at 0.4 s, A should have about 0.4 s and B about 0.6 s; a restart on B would
    // bring the sum to about 1.4 s.
    const Sounding onA = sounding(a.samples().mid(startA));
    const Sounding onB = sounding(b.samples().mid(startB));
    // Heard once: what A played and what B played add up to the sound.
    QVERIFY2(onA.last > movedAt - 0.05 && onA.last < movedAt + 0.06 &&
                 std::abs(onA.seconds + onB.seconds - 1.0) < 0.08,
             qPrintable(QStringLiteral("A %1 s to %2, B %3 s, moved at %4")
                            .arg(onA.seconds)
                            .arg(onA.last)
                            .arg(onB.seconds)
                            .arg(movedAt)));
}

void TestBassWine::eightySoundsAtOnce()
{
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const int start = a.count();
    const QString path = tone(QStringLiteral("eighty.wav"), 440, 1.0);
    QList<QByteArray> handles;
    // All handles are made before the first play, so that opening files does not spread the
    // starts. The same file gets a handle for each sound.
    for (int i = 0; i < 80; ++i) {
        handles.append(QByteArray::number(create(path)));
        QVERIFY(handles.last() != "0");
    }
    for (const QByteArray &h : qAsConst(handles))
        QCOMPARE(call("play", {h, "1"}), QByteArray("1"));
    QTest::qWait(1500);
    const Sounding heard = sounding(a.samples().mid(start));
    // The sounds start one call after another, so together they may last somewhat longer than the
    // 1 s of a single one.
    QVERIFY2(heard.seconds > 0.9 && heard.seconds < 1.4,
             qPrintable(QString::number(heard.seconds)));
}

void TestBassWine::stallLosesNoSound_data()
{
    QTest::addColumn<bool>("midSound");
    QTest::newRow("quiet") << false;
    QTest::newRow("mid-sound") << true;
}

// A stream that ran dry is started over at the next silence: neither the
// sound playing through the stall nor the next one loses any of itself.
void TestBassWine::stallLosesNoSound()
{
    QFETCH(bool, midSound);
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const int start = a.count();
    if (midSound) {
        QCOMPARE(
            call("play",
                 {QByteArray::number(create(tone(QStringLiteral("through.wav"), 440, 1.0))), "1"}),
            QByteArray("1"));
        QTest::qWait(300);
    }
    QVERIFY(stallRemote(80));
    // The 1 s sound has played for about 0.3 s before the stall, so 1 s more is enough for the
    // rest and the silence after it. In the quiet row the wait only gives the library time to
    // start its stream over.
    QTest::qWait(midSound ? 1000 : 300);
    const Sounding through = sounding(a.samples().mid(start));
    const int next = a.count();
    QCOMPARE(
        call("play", {QByteArray::number(create(tone(QStringLiteral("next.wav"), 660, 0.5))), "1"}),
        QByteArray("1"));
    QTest::qWait(900);
    const Sounding after = sounding(a.samples().mid(next));
    // The quiet row has nothing to measure here. A gap is allowed because of the stall, but the
    // sounding parts must still add up to 1 s: the sound may be held up, not cut.
    if (midSound)
        QVERIFY2(std::abs(through.seconds - 1.0) < 0.06 && through.longestGap < 0.2,
                 qPrintable(QStringLiteral("sounded %1 s, gap %2 s")
                                .arg(through.seconds)
                                .arg(through.longestGap)));
    // This sound starts after the stall is over, so practically no gap is accepted.
    QVERIFY2(std::abs(after.seconds - 0.5) < 0.06 && after.longestGap < 0.01,
             qPrintable(QStringLiteral("the next sounded %1 s, gap %2 s")
                            .arg(after.seconds)
                            .arg(after.longestGap)));
}

void TestBassWine::lostEndpointPlaysOnDefault()
{
    const int deviceB = deviceNamed(QStringLiteral("DeviceB"));
    QVERIFY(deviceB > 0);
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const QByteArray h = QByteArray::number(create(tone(QStringLiteral("lost.wav"), 440, 2.0)));
    QCOMPARE(call("play", {h, "1"}), QByteArray("1"));
    QCOMPARE(call("device", {h, QByteArray::number(deviceB)}), QByteArray("1"));
    QTest::qWait(400);
    QVERIFY(server_->unloadSink(QStringLiteral("devB")));
    // Counted from after the sink is gone, so only what moved over to A is measured. About 1.6 s
    // of the sound are left then, more than the 1 s recorded; the bound of 0.5 s leaves the rest
    // for the switch.
    const int start = a.count();
    QTest::qWait(1000);
    const Sounding onA = sounding(a.samples().mid(start));
    // Done before the result is checked, because a failed QVERIFY2 returns at once and the later
    // cases need devB.
    QVERIFY(server_->loadSink(QStringLiteral("devB"), QStringLiteral("DeviceB")));
    QVERIFY2(onA.seconds > 0.5, qPrintable(QString::number(onA.seconds)));
}

void TestBassWine::defaultDeviceFollowsServerDefault()
{
    QVERIFY(server_->pactl({QStringLiteral("set-default-sink"), QStringLiteral("devB")}));
    MonitorRecorder a(QStringLiteral("devA")), b(QStringLiteral("devB"));
    QVERIFY(a.start() && b.start());
    // Within the backend's second of looking at the endpoints again.
    QTest::qWait(1200);
    const int startA = a.count(), startB = b.count();
    // The sound is not given a device, so it has to follow the default.
    QCOMPARE(call("play",
                  {QByteArray::number(create(tone(QStringLiteral("follow.wav"), 440, 0.3))), "1"}),
             QByteArray("1"));
    QTest::qWait(600);
    const double onA = sounding(a.samples().mid(startA)).seconds;
    const double onB = sounding(b.samples().mid(startB)).seconds;
    // The default is put back, and the library given time to notice, before the check that may
    // leave the function.
    QVERIFY(server_->pactl({QStringLiteral("set-default-sink"), QStringLiteral("devA")}));
    QTest::qWait(1200);
    QVERIFY2(onB > 0.25 && onA == 0.0,
             qPrintable(QStringLiteral("A %1 s, B %2 s").arg(onA).arg(onB)));
}

// The goal is sound again within 1 s of the server accepting: the figure
// printed is when the library's stream is back on it. The first sound heard
// comes later by the recorder's own start on the new server; this bound only
// catches a library that never comes back.
void TestBassWine::serverRestart()
{
    const double back = restartServer();
    QVERIFY2(back >= 0, "the library's stream was not back within 5 s");
    qInfo("server accepting -> the library's stream on it: %.0f ms", back);
    // Made only now, so that it records from the new server.
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const QString path = tone(QStringLiteral("after.wav"), 440, 0.2);
    double heardAfter = -1;
    // Each pass plays a new 0.2 s sound and listens for 150 ms, until one is heard or 5 s have
    // gone by since the server accepted.
    while (
        heardAfter < 0 &&
        std::chrono::duration<double>(AudioServer::Clock::now() - server_->acceptedAt()).count() <
            5) {
        const int start = a.count();
        const auto played = AudioServer::Clock::now();
        QCOMPARE(call("play", {QByteArray::number(create(path)), "1"}), QByteArray("1"));
        QTest::qWait(150);
        // The time kept is that of the play call, not of the hearing: a sound played at 0.60 s and
        // found at 0.75 s counts as 0.60 s.
        if (sounding(a.samples().mid(start)).seconds > 0.02)
            heardAfter = std::chrono::duration<double>(played - server_->acceptedAt()).count();
    }
    QVERIFY2(heardAfter >= 0, "no sound within 5 s of the server accepting again");
    qInfo("server accepting -> first sound played at devA: %.0f ms", heardAfter * 1000);
}

void TestBassWine::restartsLeakNothing()
{
    // One restart comes before the first count, so that anything set up once at the first
    // reconnection is not taken for a leak.
    QVERIFY(restartServer() >= 0);
    const QPair<int, int> before = remoteResources();
    // Without the process both counts would be -1 and the comparison at the end would pass.
    QVERIFY(before.first > 0);
    for (int restart = 0; restart < 5; ++restart)
        QVERIFY(restartServer() >= 0);
    const QPair<int, int> after = remoteResources();
    // One thread or descriptor lost per restart would add five, well above the margins of 1 and 2.
    QVERIFY2(after.first <= before.first + 1 && after.second <= before.second + 2,
             qPrintable(QStringLiteral("threads %1 -> %2, descriptors %3 -> %4")
                            .arg(before.first)
                            .arg(after.first)
                            .arg(before.second)
                            .arg(after.second)));
}

// Gives the test an event loop, which qWait() runs, without needing a display.
QTEST_GUILESS_MAIN(TestBassWine)
#include "tst_bass_wine.moc"

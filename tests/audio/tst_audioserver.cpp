// The audio library through a desktop's audio life, against a real server
// (TAMBREL_TEST_AUDIO_SERVER: pulseaudio or pipewire) with two null sinks,
// checked by recording what reaches each sink. BASS_Init succeeds once per
// process, so the program started before its server is a run of its own
// (TAMBREL_TEST_START_LATE=1).
#include "audioserver.h"
#include "bass.h"
#include "pulseserver.h"
#include "soundwriter.h"
#include "timing.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <cmath>
#include <memory>
#include <sched.h>
#include <unistd.h>

// What happens to a sound in its middle.
enum class Change
{
    Moved,
    PausedAndResumed,
    VolumeLowered
};

Q_DECLARE_METATYPE(AudioServer::Part)
Q_DECLARE_METATYPE(Change)

namespace {

using Clock = AudioServer::Clock;

// Longest wait for a sound once the server accepts again. The library's goal
// is 1 s (bench_recovery measures it); this bound only catches a library
// that never comes back.
constexpr int kRecoveryBoundMs = 5000;

bool writeTone(const QString &path, double frequency, double seconds, double amplitude = 0.5)
{
    return soundwriter::writeTone(QFile::encodeName(path).toStdString(), soundwriter::kWav, 44100,
                                  1, seconds, frequency, amplitude);
}

// Recordings are judged in 5 ms windows.
constexpr int windowFor(int rate)
{
    return rate / 200;
}
constexpr int kWindow = windowFor(MonitorRecorder::rate);

bool loud(const QVector<float> &s, int from, int window = kWindow)
{
    double sum = 0;
    for (int i = from; i < from + window; ++i)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / window) > 0.02;
}

// Seconds of sound in a recording, in 5 ms windows.
double soundSeconds(const QVector<float> &s, int rate = MonitorRecorder::rate)
{
    const int window = windowFor(rate);
    int windows = 0;
    for (int at = 0; at + window <= s.size(); at += window)
        windows += loud(s, at, window);
    return double(windows) * window / rate;
}

// Amplitude of `frequency` over a recording (Goertzel).
double toneLevel(const QVector<float> &s, double frequency, int rate = MonitorRecorder::rate)
{
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0;
    for (const float value : s) {
        const double s0 = value + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return s.isEmpty() ? 0 : 2 * std::sqrt(std::max(power, 0.0)) / s.size();
}

// Notes when sound first reaches a recorder from a given sample on, dated by
// its arrival here rather than by its place in the recording.
class SoundWatch
{
public:
    explicit SoundWatch(MonitorRecorder &recorder) : recorder_(recorder), next_(recorder.count()) {}

    // Reads what has arrived; true once sound has been heard.
    bool poll()
    {
        if (heard_)
            return true;
        const QVector<float> s = recorder_.samples();
        for (; next_ + kWindow <= s.size(); next_ += kWindow) {
            if (loud(s, next_)) {
                heard_ = true;
                heardAt_ = Clock::now();
                return true;
            }
        }
        return false;
    }
    Clock::time_point heardAt() const { return heardAt_; }

private:
    MonitorRecorder &recorder_;
    int next_;
    bool heard_ = false;
    Clock::time_point heardAt_;
};

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Whether each of the board's streams is corked, by `pactl list sink-inputs`.
QVector<bool> boardStreamsCorked(AudioServer &server)
{
    QVector<bool> corked;
    const QStringList inputs =
        server.pactlOutput({QStringLiteral("list"), QStringLiteral("sink-inputs")})
            .split(QStringLiteral("Sink Input #"), Qt::SkipEmptyParts);
    for (const QString &input : inputs)
        if (input.contains(QStringLiteral("application.name = \"Tambrel\"")))
            corked.append(input.contains(QStringLiteral("Corked: yes")));
    return corked;
}

int entries(const char *folder)
{
    return QDir(QString::fromLatin1(folder))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
        .size();
}

int openDescriptors()
{
    return entries("/proc/self/fd");
}

int threads()
{
    return entries("/proc/self/task");
}

HSTREAM play(const QString &path, DWORD device = 0)
{
    const QByteArray bytes = QFile::encodeName(path);
    const HSTREAM handle = BASS_StreamCreateFile(FALSE, bytes.constData(), 0, 0, 0);
    if (handle && device)
        BASS_ChannelSetDevice(handle, device);
    BASS_ChannelPlay(handle, TRUE);
    return handle;
}

// The sinks this server's playing streams are on, to tell a library that
// never came back from one that plays on the wrong sink.
QString whereStreamsPlay(AudioServer &server)
{
    QHash<QString, QString> sinkNames;
    const auto rows = [&server](const char *what) {
        return server
            .pactlOutput(
                {QStringLiteral("list"), QStringLiteral("short"), QString::fromLatin1(what)})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    for (const QString &row : rows("sinks")) {
        const QStringList fields = row.split(QLatin1Char('\t'));
        if (fields.size() > 1)
            sinkNames.insert(fields[0], fields[1]);
    }
    QStringList sinks;
    for (const QString &row : rows("sink-inputs")) {
        const QStringList fields = row.split(QLatin1Char('\t'));
        if (fields.size() > 1)
            sinks.append(sinkNames.value(fields[1], fields[1]));
    }
    return sinks.isEmpty() ? QStringLiteral("none") : sinks.join(QStringLiteral(", "));
}

QString skipReason(const AudioServer &server)
{
    return server.name() + QStringLiteral(" tests skipped: ") + server.missingProgram() +
           QStringLiteral(" is not installed");
}

// Clicks `sound` every 100 ms from now until a sound reaches devA's monitor;
// milliseconds from the server accepting connections to that sound, or -1
// after kRecoveryBoundMs. Also counts the clicks that made no stream.
double clickUntilHeard(const AudioServer &server, const QString &sound, int *refused = nullptr)
{
    MonitorRecorder recorder(QStringLiteral("devA"));
    if (!recorder.start())
        return -1;
    SoundWatch watch(recorder);
    QElapsedTimer sinceClick;
    sinceClick.start();
    bool first = true;
    while (msBetween(server.acceptedAt(), Clock::now()) < kRecoveryBoundMs) {
        if (first || sinceClick.elapsed() >= 100) {
            first = false;
            sinceClick.restart();
            const HSTREAM h = play(sound);
            if (!h && refused)
                ++*refused;
        }
        if (watch.poll())
            return msBetween(server.acceptedAt(), watch.heardAt());
        QTest::qWait(5);
    }
    return -1;
}

} // namespace

class TestAudioServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void playsOnDefaultSink();
    void audioThreadRunsRealtime();
    void stopMakesWayForTheNextSound();
    void movesToSecondSink();
    void stoppedSoundsFallSilent();
    void streamsCorkAfterAQuietSpell();
    void changeMidSoundKeepsItWhole_data();
    void changeMidSoundKeepsItWhole();
    void removedSinkSendsSoundsToDefault();
    void returningSinkTakesItsDeviceBack();
    void clicksDuringOutageHoldNothing();
    void soundsAgainAfterRestart_data();
    void soundsAgainAfterRestart();
    void restartsLeakNothing();

private:
    QString tone(const QString &name, double frequency, double seconds, double amplitude = 0.5);
    void restartAndHear(AudioServer::Part part);

    std::unique_ptr<AudioServer> server_;
    QTemporaryDir dir_;
};

QString TestAudioServer::tone(const QString &name, double frequency, double seconds,
                              double amplitude)
{
    const QString path = dir_.filePath(name);
    if (!QFile::exists(path) && !writeTone(path, frequency, seconds, amplitude))
        return QString();
    return path;
}

void TestAudioServer::initTestCase()
{
    QVERIFY(dir_.isValid());
    server_ = AudioServer::fromEnvironment();
    QVERIFY2(server_, "TAMBREL_TEST_AUDIO_SERVER names no known server");
    if (!server_->missingProgram().isEmpty())
        QSKIP(qPrintable(skipReason(*server_)));
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    QVERIFY(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    BASS_DEVICEINFO info{};
    QVERIFY(BASS_GetDeviceInfo(2, &info));
    QCOMPARE(QString::fromUtf8(info.driver), QStringLiteral("devB"));
    QCOMPARE(QString::fromUtf8(info.name), QStringLiteral("DeviceB"));
    QVERIFY(!BASS_GetDeviceInfo(3, &info));
}

void TestAudioServer::cleanup()
{
    // A failed check may leave the server down; the next test needs it.
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
}

void TestAudioServer::playsOnDefaultSink()
{
    MonitorRecorder a(QStringLiteral("devA")), b(QStringLiteral("devB"));
    QVERIFY(a.start() && b.start());
    const int startA = a.count(), startB = b.count();
    QVERIFY(play(tone(QStringLiteral("default.wav"), 440, 0.4)));
    QTest::qWait(800);
    const double heard = soundSeconds(a.samples().mid(startA));
    QVERIFY2(std::abs(heard - 0.4) < 0.03, qPrintable(QStringLiteral("%1 s on devA").arg(heard)));
    QCOMPARE(soundSeconds(b.samples().mid(startB)), 0.0);
}

void TestAudioServer::audioThreadRunsRealtime()
{
    // The thread that feeds the server, as named by the library.
    int policy = -1;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "tambrel-audio")
            policy = sched_getscheduler(task.toInt()) & ~SCHED_RESET_ON_FORK;
    }
    QVERIFY2(policy >= 0, "no thread named tambrel-audio");
    if (policy != SCHED_FIFO && geteuid() != 0)
        QSKIP("this user may not run threads in real time, and no RealtimeKit answered");
    QCOMPARE(policy, int(SCHED_FIFO));
}

namespace {

// Why a sound is not whole, and whether the ramp beside it broke too: then
// the server missed a cycle for every client or the recording lost samples,
// and the sound tells nothing about the board.
struct Gap
{
    QString why;
    bool rampBroke = false;
};

// The first gap in a sound recorded by `monitor` from frame `from` on, heard
// in `s` from `first` to `last` (5 ms windows), told by the ramp beside it.
Gap gapIn(RampedMonitor &monitor, int from, const QVector<float> &s, int first, int last)
{
    const int rate = monitor.rate(), window = windowFor(rate);
    const auto ms = [rate](int frames) {
        return QString::number(1000.0 * frames / rate, 'f', 1) + QStringLiteral(" ms");
    };
    // The sound from its first sample to its last, the stopped one being quieter.
    int onset = -1, end = -1;
    for (int i = first; i < last + window; ++i) {
        if (std::fabs(s[i]) > 0.05f) {
            onset = onset < 0 ? i : onset;
            end = i;
        }
    }
    if (onset < 0)
        return {QStringLiteral("nothing of it loud enough to read")};
    for (const RampedMonitor::RampBreak &gap : monitor.rampBreaks(from + first)) {
        if (gap.frame > from + last + window)
            break;
        const QString at = ms(gap.frame - from - onset) + QStringLiteral(" into it, ");
        const QString skipped = gap.skipped < 0 ? QStringLiteral("?") : ms(gap.skipped);
        if (gap.silent == 0)
            return {at + QStringLiteral("the recording lost %1 (the ramp beside the sound "
                                        "jumped)")
                             .arg(skipped),
                    true};
        return {at + QStringLiteral("the sink played nothing of any client for %1, the ramp "
                                    "beside the sound neither, which then went on %2 further "
                                    "on (the server missed a cycle)")
                         .arg(ms(gap.silent), skipped),
                true};
    }
    // The recording ran on, so silence inside the sound is silence the sink
    // played: the server ran out of the board's samples.
    int silent = 0, longest = 0, longestEnd = 0;
    for (int i = onset; i <= end; ++i) {
        silent = std::fabs(s[i]) < 1e-3f ? silent + 1 : 0;
        if (silent > longest) {
            longest = silent;
            longestEnd = i + 1;
        }
    }
    if (longest >= rate / 1000)
        return {ms(longestEnd - longest - onset) +
                QStringLiteral(" into it, an underrun: the sink played %1 of silence while "
                               "the ramp beside it went on")
                    .arg(ms(longest))};
    return {QStringLiteral("no gap in it: the sink played it for %1").arg(ms(end + 1 - onset))};
}

} // namespace

void TestAudioServer::stopMakesWayForTheNextSound()
{
    // As a click with "stop the previous sound" does, on this server: the
    // next sound is heard whole and without a gap, and nothing of the stopped
    // one beneath it. The stopped sound is too quiet to count as sound. The
    // ramp recorded beside it tells what a gap was. A round in which the ramp
    // broke too is played again: this machine has stalled a real-time thread
    // for up to 9 ms, and the server then misses a cycle for every client.
    RampedMonitor a(*server_, QStringLiteral("devA"), dir_.path());
    QVERIFY(a.start());
    const int rate = a.rate(), window = windowFor(rate);
    const QString quiet = tone(QStringLiteral("stopped.wav"), 3000, 2.0, 0.015);
    const QString next = tone(QStringLiteral("next.wav"), 440, 0.1);
    for (int round = 0, replays = 0; round < 3; ++round) {
        const HSTREAM stopped = play(quiet);
        QVERIFY(stopped);
        QTest::qWait(300);
        const int from = a.count();
        QVERIFY(BASS_ChannelStop(stopped));
        QVERIFY(play(next));
        QTest::qWait(400);
        const QVector<float> s = a.played(from);
        int first = -1, last = -1;
        for (int at = 0; at + window <= s.size(); at += window) {
            if (loud(s, at, window)) {
                first = first < 0 ? at : first;
                last = at;
            }
        }
        QVERIFY2(first >= 0, qPrintable(QStringLiteral("round %1: nothing heard").arg(round)));
        const double span = double(last + window - first) / rate;
        const double heard = soundSeconds(s, rate);
        const bool whole = std::abs(heard - 0.1) < 0.01 && heard == span;
        const Gap gap = whole ? Gap{} : gapIn(a, from, s, first, last);
        const QString why =
            QStringLiteral("round %1: %2 s heard over %3 s; %4").arg(round).arg(heard).arg(span);
        if (gap.rampBroke && replays < 3) {
            qWarning("%s; played again", qPrintable(why.arg(gap.why)));
            ++replays;
            --round;
            continue;
        }
        TAMBREL_VERIFY_TIMING(whole, qPrintable(why.arg(gap.why)));
        const double beneath = toneLevel(s.mid(first, last - first), 3000, rate);
        QVERIFY2(beneath < 0.004, qPrintable(QStringLiteral("round %1: the stopped sound went on "
                                                            "beneath the next (%2)")
                                                 .arg(round)
                                                 .arg(beneath)));
    }
}

void TestAudioServer::movesToSecondSink()
{
    MonitorRecorder a(QStringLiteral("devA")), b(QStringLiteral("devB"));
    QVERIFY(a.start() && b.start());
    const int startB = b.count();
    const HSTREAM h = play(tone(QStringLiteral("move.wav"), 440, 1.2));
    QVERIFY(h);
    SoundWatch onA(a);
    QTRY_VERIFY_WITH_TIMEOUT(onA.poll(), 1000);
    QTest::qWait(200);
    QVERIFY(BASS_ChannelSetDevice(h, 2));
    QTest::qWait(250);
    const int settledA = a.count();
    QTest::qWait(500);
    QVERIFY2(soundSeconds(a.samples().mid(settledA)) == 0.0, "the sound stayed on devA");
    QVERIFY2(soundSeconds(b.samples().mid(startB)) > 0.4, "the sound did not reach devB");
    BASS_ChannelStop(h);
}

// Several sounds stopped at once, as "stop all" does, each on a stream of its
// own fed far ahead: none goes on.
void TestAudioServer::stoppedSoundsFallSilent()
{
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    QVector<HSTREAM> handles;
    for (const double frequency : {440.0, 550.0, 660.0}) {
        handles.append(play(tone(QStringLiteral("stopall%1.wav").arg(frequency), frequency, 1.5)));
        QVERIFY(handles.last());
    }
    SoundWatch onA(a);
    QTRY_VERIFY_WITH_TIMEOUT(onA.poll(), 1000);
    QTest::qWait(200);
    for (const HSTREAM handle : handles)
        QVERIFY(BASS_ChannelStop(handle));
    // What the sink itself had taken still comes out.
    const int after = a.count() + MonitorRecorder::rate / 20;
    QTest::qWait(600);
    const double tail = soundSeconds(a.samples().mid(after));
    QVERIFY2(tail == 0.0, qPrintable(QStringLiteral("%1 s heard after the stop").arg(tail)));
}

// A stream that has just played stays ready for the next click through a few
// quiet seconds, then is corked, so that the sink may suspend and PipeWire's
// graph goes back to its own pace.
void TestAudioServer::streamsCorkAfterAQuietSpell()
{
    const auto allCorked = [this] {
        const QVector<bool> corked = boardStreamsCorked(*server_);
        return !corked.isEmpty() && !corked.contains(false);
    };
    QTRY_VERIFY_WITH_TIMEOUT(allCorked(), 8000);
    QVERIFY(play(tone(QStringLiteral("spell.wav"), 440, 0.1)));
    QTest::qWait(1500);
    QVERIFY(!allCorked());
    QTRY_VERIFY_WITH_TIMEOUT(allCorked(), 8000);
}

void TestAudioServer::changeMidSoundKeepsItWhole_data()
{
    QTest::addColumn<Change>("change");
    QTest::newRow("moved") << Change::Moved;
    QTest::newRow("paused and resumed") << Change::PausedAndResumed;
    QTest::newRow("volume lowered") << Change::VolumeLowered;
}

// A sound is fed far ahead of what is heard; a change in its middle takes
// back what was queued, and the sound goes on from the sample it had reached:
// nothing is lost or heard twice.
void TestAudioServer::changeMidSoundKeepsItWhole()
{
    QFETCH(Change, change);
    MonitorRecorder a(QStringLiteral("devA")), b(QStringLiteral("devB"));
    QVERIFY(a.start() && b.start());
    const int startA = a.count();
    const int startB = b.count();
    const HSTREAM h = play(tone(QStringLiteral("whole.wav"), 440, 1.0));
    QVERIFY(h);
    SoundWatch onA(a);
    QTRY_VERIFY_WITH_TIMEOUT(onA.poll(), 1000);
    QTest::qWait(300);
    switch (change) {
    case Change::Moved:
        QVERIFY(BASS_ChannelSetDevice(h, 2));
        break;
    case Change::PausedAndResumed:
        QVERIFY(BASS_ChannelPause(h));
        QTest::qWait(300);
        QVERIFY(BASS_ChannelPlay(h, FALSE));
        break;
    case Change::VolumeLowered:
        QVERIFY(BASS_SetVolume(0.8f));
        break;
    }
    QTest::qWait(1200);
    BASS_SetVolume(1.0f);
    const double heard =
        soundSeconds(a.samples().mid(startA)) + soundSeconds(b.samples().mid(startB));
    // Each edge of the sound on each sink may count a 5 ms window either way.
    QVERIFY2(std::abs(heard - 1.0) <= 0.02 + 1e-9,
             qPrintable(QStringLiteral("%1 s heard of a 1 s sound").arg(heard)));
}

void TestAudioServer::removedSinkSendsSoundsToDefault()
{
    MonitorRecorder a(QStringLiteral("devA")), b(QStringLiteral("devB"));
    QVERIFY(a.start() && b.start());
    const QString long_ = tone(QStringLiteral("removed.wav"), 440, 2.0);
    const HSTREAM playing = play(long_, 2);
    SoundWatch onB(b);
    QTRY_VERIFY_WITH_TIMEOUT(onB.poll(), 1000);
    const int removedAt = a.count();
    QVERIFY(server_->unloadSink(QStringLiteral("devB")));
    // The server moves the playing sound to its default sink.
    QTest::qWait(800);
    QVERIFY2(soundSeconds(a.samples().mid(removedAt)) > 0.3,
             "the playing sound did not go on on devA");
    BASS_ChannelStop(playing);
    QTest::qWait(200);
    // Later sounds on the removed sink's device play on the default one.
    const int later = a.count();
    const HSTREAM next = play(tone(QStringLiteral("later.wav"), 660, 0.3), 2);
    QVERIFY(next);
    QTest::qWait(700);
    const double heard = soundSeconds(a.samples().mid(later));
    QVERIFY2(std::abs(heard - 0.3) < 0.05,
             qPrintable(QStringLiteral("%1 s on devA of a 0.3 s sound").arg(heard)));
    QVERIFY(server_->loadSink(QStringLiteral("devB"), QStringLiteral("DeviceB")));
}

void TestAudioServer::returningSinkTakesItsDeviceBack()
{
    MonitorRecorder a(QStringLiteral("devA")), b(QStringLiteral("devB"));
    QVERIFY(a.start() && b.start());
    const HSTREAM playing = play(tone(QStringLiteral("returning.wav"), 440, 3.0), 2);
    SoundWatch onB(b);
    QTRY_VERIFY_WITH_TIMEOUT(onB.poll(), 1000);
    QVERIFY(server_->unloadSink(QStringLiteral("devB")));
    QTest::qWait(300);
    QVERIFY(server_->loadSink(QStringLiteral("devB"), QStringLiteral("DeviceB")));
    MonitorRecorder back(QStringLiteral("devB"));
    QVERIFY(back.start());
    QTest::qWait(300);
    const int settledA = a.count(), settledB = back.count();
    QTest::qWait(600);
    QVERIFY2(soundSeconds(back.samples().mid(settledB)) > 0.4,
             "the sound did not go back to devB when it returned");
    QCOMPARE(soundSeconds(a.samples().mid(settledA)), 0.0);
    BASS_ChannelStop(playing);

    // The server must not take that move for where all of the board's
    // streams belong: after a restart the default device plays on devA.
    QTest::qWait(1500); // WirePlumber stores what it remembers after a second
    server_->kill(AudioServer::Part::Everything);
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    const double ms =
        clickUntilHeard(*server_, tone(QStringLiteral("default-again.wav"), 660, 0.2));
    QVERIFY2(ms >= 0,
             qPrintable(QStringLiteral("device 0 was not heard on devA; streams play on: %1")
                            .arg(whereStreamsPlay(*server_))));
}

void TestAudioServer::clicksDuringOutageHoldNothing()
{
    const QString click = tone(QStringLiteral("outage-click.wav"), 440, 0.1);
    server_->kill(AudioServer::Part::PulseService);
    QTest::qWait(300); // the library notices
    const int before = openDescriptors();
    int refused = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 50; ++i) {
        const HSTREAM h = play(click);
        refused += h == 0;
        QTest::qWait(10);
    }
    QVERIFY2(clock.elapsed() < 3000, "calls waited for the server");
    // Each click has ended by the time the library keeps during the outage.
    QTest::qWait(500);
    QTRY_VERIFY2_WITH_TIMEOUT(openDescriptors() == before,
                              qPrintable(QStringLiteral("%1 descriptors before the outage, %2 "
                                                        "after 50 clicks in it")
                                             .arg(before)
                                             .arg(openDescriptors())),
                              2000);
    QCOMPARE(refused, 0);
}

void TestAudioServer::soundsAgainAfterRestart_data()
{
    QTest::addColumn<AudioServer::Part>("part");
    if (server_->kind() == AudioServer::Kind::PipeWire) {
        QTest::newRow("pipewire-pulse killed") << AudioServer::Part::PulseService;
        QTest::newRow("whole stack killed") << AudioServer::Part::Everything;
    } else {
        QTest::newRow("pulseaudio killed") << AudioServer::Part::PulseService;
    }
}

void TestAudioServer::soundsAgainAfterRestart()
{
    QFETCH(AudioServer::Part, part);
    // A sound clicked during the outage keeps time; it is over by the time
    // the server is back, and must not be played then from its start.
    const QString during = tone(QStringLiteral("during.wav"), 440, 0.3);
    server_->kill(part);
    QVERIFY(!server_->accepting());
    QTest::qWait(100);
    QElapsedTimer clock;
    clock.start();
    const HSTREAM clicked = play(during);
    QVERIFY2(clock.elapsed() < 200, "a click during the outage waited");
    QVERIFY2(clicked, "no stream made during the outage");
    QTest::qWait(600);
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));

    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const int from = a.count();
    const double ms = clickUntilHeard(*server_, tone(QStringLiteral("after.wav"), 880, 0.2));
    QVERIFY2(ms >= 0, qPrintable(QStringLiteral("no sound within %1 ms of %2 accepting again; "
                                                "streams play on: %3")
                                     .arg(kRecoveryBoundMs)
                                     .arg(server_->name())
                                     .arg(whereStreamsPlay(*server_))));
    qInfo("server accepting -> first clicked sound at devA: %.0f ms", ms);
    QTest::qWait(300);
    const double replayed = toneLevel(a.samples().mid(from), 440);
    QVERIFY2(replayed < 0.01, qPrintable(QStringLiteral("the sound clicked during the outage "
                                                        "was played afterwards (%1)")
                                             .arg(replayed)));
}

void TestAudioServer::restartAndHear(AudioServer::Part part)
{
    server_->kill(part);
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    const double ms = clickUntilHeard(*server_, tone(QStringLiteral("again.wav"), 660, 0.05));
    QVERIFY2(ms >= 0, qPrintable(QStringLiteral("no sound within %1 ms of %2 accepting again; "
                                                "streams play on: %3")
                                     .arg(kRecoveryBoundMs)
                                     .arg(server_->name())
                                     .arg(whereStreamsPlay(*server_))));
}

void TestAudioServer::restartsLeakNothing()
{
    // The service only: a whole PipeWire stack killed over and over in quick
    // succession sometimes leaves a pipewire-pulse that answers no client
    // (bench_recovery shows it); soundsAgainAfterRestart covers that restart.
    restartAndHear(AudioServer::Part::PulseService);
    if (QTest::currentTestFailed())
        return;
    QTest::qWait(300); // the last click ends
    const int threadsAfterOne = threads();
    const int descriptorsAfterOne = openDescriptors();
    for (int restart = 1; restart < 20; ++restart) {
        restartAndHear(AudioServer::Part::PulseService);
        if (QTest::currentTestFailed())
            return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(threads(), threadsAfterOne, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), descriptorsAfterOne, 3000);
}

// A program started before its server.
class TestAudioServerLate : public QObject
{
    Q_OBJECT

private slots:
    void soundOnceServerIsUp();

private:
    QTemporaryDir dir_;
};

void TestAudioServerLate::soundOnceServerIsUp()
{
    QVERIFY(dir_.isValid());
    std::unique_ptr<AudioServer> server = AudioServer::fromEnvironment();
    QVERIFY2(server, "TAMBREL_TEST_AUDIO_SERVER names no known server");
    if (!server->missingProgram().isEmpty())
        QSKIP(qPrintable(skipReason(*server)));
    QVERIFY2(server->prepare(), qPrintable(server->errorString()));
    QVERIFY(!server->accepting());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!BASS_Init(-1, 44100, 0, nullptr, nullptr));
    QVERIFY2(clock.elapsed() < 8000, "BASS_Init must give up on its own");
    BASS_DEVICEINFO info{};
    QVERIFY(!BASS_GetDeviceInfo(0, &info));

    QVERIFY2(server->start(), qPrintable(server->errorString()));
    const QString sound = dir_.filePath(QStringLiteral("late.wav"));
    QVERIFY(writeTone(sound, 440, 0.2));
    int refused = 0;
    const double ms = clickUntilHeard(*server, sound, &refused);
    QVERIFY2(ms >= 0, qPrintable(QStringLiteral("no sound within %1 ms of %2 accepting (%3 clicks "
                                                "made no stream)")
                                     .arg(kRecoveryBoundMs)
                                     .arg(server->name())
                                     .arg(refused)));
    qInfo("server accepting -> first clicked sound at devA: %.0f ms", ms);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIntValue("TAMBREL_TEST_START_LATE")) {
        TestAudioServerLate test;
        return QTest::qExec(&test, argc, argv);
    }
    TestAudioServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_audioserver.moc"

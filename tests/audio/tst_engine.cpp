// The engine behind the audio library over a fake sound service: what plays
// where, frame by frame, when the service goes away and comes back.
#include "bass.h"
#include "fakebackend.h"
#include "soundwriter.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int kRate = 44100;
// Shorter than what stream creation decodes at once, so every frame is in the
// ring from the start and no decoder thread timing enters the test.
constexpr int kRampFrames = 4000;

// Frame i of the ramp sound; distinct for every i, exact in a float WAV.
float rampAt(int i)
{
    return 0.5f * static_cast<float>(i + 1) / kRampFrames;
}

enum class Before
{
    Playing,
    Paused,
    Stopped,
    MovedDuringOutage,
    StartedDuringOutage,
    EndedDuringOutage
};

enum class Back
{
    SameSinks,
    SinkMissing,
    DefaultChanged
};

// What happens to a sound on a solo lane once it has played a while.
enum class Solo
{
    Nothing,
    PausedAndResumed,
    Moved,
    MovedOnAtOnce,
    VolumeHalved,
    Stopped,
    StoppedInItsLastQueuedFrames,
    Outage
};

} // namespace

Q_DECLARE_METATYPE(Before)
Q_DECLARE_METATYPE(Back)
Q_DECLARE_METATYPE(Solo)

class TestEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void outage_data();
    void outage();
    void returningSinkTakesItsStreamBack();
    void everyCallDuringOutage();
    void stopDropsWhatASilencedOutputQueued_data();
    void stopDropsWhatASilencedOutputQueued();
    void soloLaneTakesBackItsQueue_data();
    void soloLaneTakesBackItsQueue();

private:
    HSTREAM createRamp();
    // Frames of `sink` from time `from` on match the ramp, scaled by `gain`,
    // from `position`: `frames` of them, or all to its end and silence after.
    void verifyRamp(const std::string &sink, size_t from, int position, int frames = -1,
                    float gain = 1.0f);
    // Nothing reached `sink` from time `from` on.
    void verifySilent(const std::string &sink, size_t from);

    QTemporaryDir dir_;
    QByteArray rampPath_;
    QVector<HSTREAM> streams_;
};

void TestEngine::initTestCase()
{
    QVERIFY(dir_.isValid());
    rampPath_ = QFile::encodeName(dir_.filePath(QStringLiteral("ramp.wav")));
    QVERIFY(soundwriter::writeSound(
        rampPath_.toStdString(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 1, kRampFrames,
        [](long frame, int) { return rampAt(static_cast<int>(frame)); }));

    FakeBackend::instance().setSinks({{"DeviceA", "devA"}, {"DeviceB", "devB"}}, "devA");
    QVERIFY(BASS_Init(-1, kRate, 0, nullptr, nullptr));
}

void TestEngine::init()
{
    FakeBackend &service = FakeBackend::instance();
    service.reconnect();
    service.removeSink("devB");
    service.addSink("devB");
    service.setDefaultSink("devA");
    service.dropped.clear();
}

void TestEngine::cleanup()
{
    for (HSTREAM handle : streams_)
        BASS_ChannelStop(handle);
    streams_.clear();
    BASS_SetVolume(1.0f);
    FakeBackend::instance().setSoloLanes(0, 0);
}

HSTREAM TestEngine::createRamp()
{
    const HSTREAM handle = BASS_StreamCreateFile(FALSE, rampPath_.constData(), 0, 0, 0);
    streams_.append(handle);
    return handle;
}

void TestEngine::verifyRamp(const std::string &sink, size_t from, int position, int count,
                            float gain)
{
    const std::vector<float> heard = FakeBackend::instance().heard(sink);
    const size_t frames = count < 0 ? kRampFrames - position : count;
    QVERIFY2(heard.size() >= 2 * (from + frames), sink.c_str());
    for (size_t i = 0; i < frames; ++i) {
        const float expected = gain * rampAt(position + static_cast<int>(i));
        if (heard[2 * (from + i)] != expected || heard[2 * (from + i) + 1] != expected)
            QFAIL(qPrintable(QStringLiteral("%1: time %2 holds %3, expected ramp frame %4 (%5)")
                                 .arg(QString::fromStdString(sink))
                                 .arg(from + i)
                                 .arg(heard[2 * (from + i)])
                                 .arg(position + i)
                                 .arg(expected)));
    }
    for (size_t i = 2 * (from + frames); count < 0 && i < heard.size(); ++i)
        QCOMPARE(heard[i], 0.0f);
}

void TestEngine::verifySilent(const std::string &sink, size_t from)
{
    const std::vector<float> heard = FakeBackend::instance().heard(sink);
    for (size_t i = 2 * from; i < heard.size(); ++i)
        if (heard[i] != 0.0f)
            QFAIL(qPrintable(QStringLiteral("%1 sounds at time %2")
                                 .arg(QString::fromStdString(sink))
                                 .arg(i / 2)));
}

void TestEngine::outage_data()
{
    QTest::addColumn<Before>("before");
    QTest::addColumn<int>("device");
    QTest::addColumn<Back>("back");
    QTest::addColumn<QString>("heardOn"); // empty: nowhere
    QTest::addColumn<int>("position");    // ramp frame heard first once it sounds again

    // Played 1000 frames, then 500 frames of outage: it goes on at 1500.
    QTest::newRow("playing, same sinks")
        << Before::Playing << 0 << Back::SameSinks << "devA" << 1500;
    QTest::newRow("playing on the default, default changed")
        << Before::Playing << 0 << Back::DefaultChanged << "devB" << 1500;
    QTest::newRow("playing on device 2, same sinks")
        << Before::Playing << 2 << Back::SameSinks << "devB" << 1500;
    QTest::newRow("playing on device 2, its sink missing")
        << Before::Playing << 2 << Back::SinkMissing << "devA" << 1500;
    QTest::newRow("playing on device 1, default changed")
        << Before::Playing << 1 << Back::DefaultChanged << "devA" << 1500;
    // Resumed after the outage from where it was paused.
    QTest::newRow("paused, same sinks") << Before::Paused << 0 << Back::SameSinks << "devA" << 1000;
    QTest::newRow("paused on device 2, its sink missing")
        << Before::Paused << 2 << Back::SinkMissing << "devA" << 1000;
    QTest::newRow("stopped") << Before::Stopped << 0 << Back::SameSinks << "" << 0;
    // Moved to device 2 while the service was away; the old output renders
    // one more frame before the new one takes the stream over.
    QTest::newRow("moved during outage, same sinks")
        << Before::MovedDuringOutage << 0 << Back::SameSinks << "devB" << 1501;
    QTest::newRow("moved during outage, its sink missing")
        << Before::MovedDuringOutage << 0 << Back::SinkMissing << "devA" << 1501;
    // Clicked during the outage: not heard from its start afterwards.
    QTest::newRow("started during outage")
        << Before::StartedDuringOutage << 0 << Back::SameSinks << "devA" << 500;
    QTest::newRow("started during outage, default changed")
        << Before::StartedDuringOutage << 0 << Back::DefaultChanged << "devB" << 500;
    QTest::newRow("end passed during outage")
        << Before::EndedDuringOutage << 0 << Back::SameSinks << "" << 0;
}

void TestEngine::outage()
{
    QFETCH(Before, before);
    QFETCH(int, device);
    QFETCH(Back, back);
    QFETCH(QString, heardOn);
    QFETCH(int, position);
    FakeBackend &service = FakeBackend::instance();

    HSTREAM handle = 0;
    if (before != Before::StartedDuringOutage) {
        handle = createRamp();
        QVERIFY(handle);
        QVERIFY(BASS_ChannelSetDevice(handle, DWORD(device)));
        QVERIFY(BASS_ChannelPlay(handle, TRUE));
        service.advance(1000);
    }
    if (before == Before::Paused)
        QVERIFY(BASS_ChannelPause(handle));
    if (before == Before::Stopped)
        QVERIFY(BASS_ChannelStop(handle));

    service.disconnect();
    if (before == Before::StartedDuringOutage) {
        handle = createRamp();
        QVERIFY(handle);
        QVERIFY(BASS_ChannelPlay(handle, TRUE));
    }
    if (before == Before::MovedDuringOutage) {
        QVERIFY(BASS_ChannelSetDevice(handle, 2));
        service.advance(1);
        service.advance(499);
    } else {
        service.advance(before == Before::EndedDuringOutage ? kRampFrames : 500);
    }
    if (back == Back::SinkMissing)
        service.removeSink("devB");
    if (back == Back::DefaultChanged)
        service.setDefaultSink("devB");
    service.reconnect();

    size_t from = service.now();
    if (before == Before::Paused) {
        service.advance(100);
        verifySilent("devA", from);
        verifySilent("devB", from);
        from = service.now();
        QVERIFY(BASS_ChannelPlay(handle, FALSE));
    }
    service.advance(kRampFrames);

    for (const char *sink : {"devA", "devB"}) {
        if (heardOn == QLatin1String(sink))
            verifyRamp(sink, from, position);
        else
            verifySilent(sink, from);
    }
    if (heardOn.isEmpty())
        QVERIFY(!BASS_ChannelPlay(handle, FALSE));
}

void TestEngine::returningSinkTakesItsStreamBack()
{
    FakeBackend &service = FakeBackend::instance();
    const HSTREAM handle = createRamp();
    QVERIFY(BASS_ChannelSetDevice(handle, 2));
    QVERIFY(BASS_ChannelPlay(handle, TRUE));
    service.disconnect();
    service.removeSink("devB");
    service.reconnect();
    const size_t from = service.now();
    service.advance(1000);
    QCOMPARE(service.sinkOf(2), std::string("devA"));

    service.addSink("devB");
    QCOMPARE(service.sinkOf(2), std::string("devB"));
    service.advance(kRampFrames);
    const std::vector<float> onDefault = service.heard("devA");
    for (int i = 0; i < 1000; ++i)
        QCOMPARE(onDefault[2 * (from + i)], rampAt(i));
    verifySilent("devA", from + 1000);
    verifyRamp("devB", from + 1000, 1000);
}

void TestEngine::everyCallDuringOutage()
{
    FakeBackend &service = FakeBackend::instance();
    const HSTREAM before = createRamp();
    QVERIFY(BASS_ChannelPlay(before, TRUE));
    service.disconnect();

    // The device list stays what it was.
    BASS_DEVICEINFO info{};
    QVERIFY(BASS_GetDeviceInfo(2, &info));
    QCOMPARE(QByteArray(info.driver), QByteArray("devB"));
    QVERIFY(!BASS_GetDeviceInfo(3, &info));
    QVERIFY(BASS_SetVolume(0.5f));

    const HSTREAM during = createRamp();
    QVERIFY(during);
    QVERIFY(during != before);
    QVERIFY(BASS_ChannelPlay(during, TRUE));
    QVERIFY(BASS_ChannelPause(during));
    QVERIFY(BASS_ChannelPlay(during, FALSE));
    QVERIFY(BASS_ChannelSetDevice(during, 1));
    QVERIFY(BASS_ChannelStop(before));
    QVERIFY(!BASS_ChannelStop(before));
    QCOMPARE(BASS_StreamCreateFile(FALSE, "/nonexistent/sound.mp3", 0, 0, 0), HSTREAM(0));
    QVERIFY(!BASS_ChannelPlay(0, TRUE));
    QVERIFY(!BASS_ChannelSetDevice(during, 3));

    // Everything played out into the silence has ended.
    service.advance(kRampFrames);
    QVERIFY(!BASS_ChannelPlay(during, FALSE));
    QVERIFY(BASS_SetVolume(1.0f));
    service.reconnect();
    const size_t from = service.now();
    service.advance(1000);
    verifySilent("devA", from);
    verifySilent("devB", from);
}

enum class Stop
{
    OnlySound,
    BesideAnother,
    OnAnotherDevice,
    Paused,
    PausedThenStopped,
    AfterItsEnd
};
Q_DECLARE_METATYPE(Stop)

void TestEngine::stopDropsWhatASilencedOutputQueued_data()
{
    QTest::addColumn<Stop>("stop");
    QTest::addColumn<std::vector<int>>("dropped"); // devices whose queue goes
    QTest::newRow("the only sound") << Stop::OnlySound << std::vector<int>{0};
    QTest::newRow("beside another") << Stop::BesideAnother << std::vector<int>{};
    QTest::newRow("another plays elsewhere") << Stop::OnAnotherDevice << std::vector<int>{0};
    // Resuming goes on from where the sound was: nothing of it may be lost.
    QTest::newRow("paused") << Stop::Paused << std::vector<int>{};
    QTest::newRow("stopped while paused") << Stop::PausedThenStopped << std::vector<int>{};
    QTest::newRow("after its end") << Stop::AfterItsEnd << std::vector<int>{};
}

// The real service drops the queue with a flush; the fake records the call.
void TestEngine::stopDropsWhatASilencedOutputQueued()
{
    QFETCH(Stop, stop);
    QFETCH(std::vector<int>, dropped);
    FakeBackend &service = FakeBackend::instance();
    const HSTREAM sound = createRamp();
    const HSTREAM other = createRamp();
    QVERIFY(BASS_ChannelPlay(sound, TRUE));
    if (stop == Stop::BesideAnother)
        QVERIFY(BASS_ChannelPlay(other, TRUE));
    if (stop == Stop::OnAnotherDevice) {
        QVERIFY(BASS_ChannelSetDevice(other, 2));
        QVERIFY(BASS_ChannelPlay(other, TRUE));
    }
    service.advance(stop == Stop::AfterItsEnd ? kRampFrames : 1000);
    switch (stop) {
    case Stop::Paused:
        QVERIFY(BASS_ChannelPause(sound));
        break;
    case Stop::PausedThenStopped:
        QVERIFY(BASS_ChannelPause(sound));
        QVERIFY(BASS_ChannelStop(sound));
        break;
    case Stop::AfterItsEnd:
        QVERIFY(!BASS_ChannelStop(sound));
        break;
    default:
        QVERIFY(BASS_ChannelStop(sound));
    }
    QCOMPARE(service.dropped, dropped);
}

void TestEngine::soloLaneTakesBackItsQueue_data()
{
    QTest::addColumn<Solo>("solo");
    QTest::addColumn<QString>("heardOn"); // after the change; empty: nowhere
    QTest::addColumn<int>("position");    // ramp frame heard first then
    QTest::addColumn<float>("gain");

    // The lane is 300 frames ahead when the change comes at time 1000.
    QTest::newRow("played through") << Solo::Nothing << "devA" << 1000 << 1.0f;
    QTest::newRow("paused, resumed") << Solo::PausedAndResumed << "devA" << 1000 << 1.0f;
    // Moved at time 1000, straight to the new device.
    QTest::newRow("moved") << Solo::Moved << "devB" << 1000 << 1.0f;
    // To DeviceA's row (the default's sink) and on to devB before anything
    // played it there: devA's second output takes no part of it.
    QTest::newRow("moved on at once") << Solo::MovedOnAtOnce << "devB" << 1000 << 1.0f;
    QTest::newRow("volume halved") << Solo::VolumeHalved << "devA" << 1000 << 0.125f;
    QTest::newRow("stopped") << Solo::Stopped << "" << 0 << 1.0f;
    // At 3800 all of it is in the lane's queue, yet it still plays.
    QTest::newRow("stopped in its last queued frames")
        << Solo::StoppedInItsLastQueuedFrames << "" << 0 << 1.0f;
    // What the lane had queued went with the connection: 300 frames ahead.
    QTest::newRow("outage") << Solo::Outage << "devA" << 1800 << 1.0f;
}

// A sound on a solo lane is fed far ahead; any change to it is heard at once
// and the sound goes on from the frame it had reached.
void TestEngine::soloLaneTakesBackItsQueue()
{
    QFETCH(Solo, solo);
    QFETCH(QString, heardOn);
    QFETCH(int, position);
    QFETCH(float, gain);
    FakeBackend &service = FakeBackend::instance();
    service.setSoloLanes(2, 300);
    const size_t start = service.now();

    const HSTREAM handle = createRamp();
    QVERIFY(BASS_ChannelPlay(handle, TRUE));
    service.advance(1000);
    verifyRamp("devA", start, 0, 1000);
    size_t from = service.now();
    switch (solo) {
    case Solo::Nothing:
        break;
    case Solo::PausedAndResumed:
        QVERIFY(BASS_ChannelPause(handle));
        service.advance(100);
        verifySilent("devA", from);
        from = service.now();
        QVERIFY(BASS_ChannelPlay(handle, FALSE));
        break;
    case Solo::Moved:
        QVERIFY(BASS_ChannelSetDevice(handle, 2));
        break;
    case Solo::MovedOnAtOnce:
        QVERIFY(BASS_ChannelSetDevice(handle, 1));
        QVERIFY(BASS_ChannelSetDevice(handle, 2));
        break;
    case Solo::VolumeHalved:
        QVERIFY(BASS_SetVolume(0.5f));
        break;
    case Solo::Stopped:
        QVERIFY(BASS_ChannelStop(handle));
        break;
    case Solo::StoppedInItsLastQueuedFrames:
        service.advance(2800);
        verifyRamp("devA", from, 1000, 2800);
        from = service.now();
        QVERIFY(BASS_ChannelStop(handle));
        break;
    case Solo::Outage:
        service.disconnect();
        service.advance(500);
        service.reconnect();
        from = service.now();
        break;
    }
    service.advance(kRampFrames);

    for (const char *sink : {"devA", "devB"}) {
        if (heardOn == QLatin1String(sink))
            verifyRamp(sink, from, position, -1, gain);
        else
            verifySilent(sink, from);
    }
    // Once its lane has played out the silence after it too, it has ended.
    service.advance(1000);
    QVERIFY(!BASS_ChannelPlay(handle, FALSE));
}

QTEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"

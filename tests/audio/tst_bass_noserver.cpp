// The audio library when no sound server answers: silent, quick and safe.
#include "bass.h"
#include "soundwriter.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

class TestBassNoServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everythingIsHarmless();

private:
    QTemporaryDir dir_;
};

void TestBassNoServer::initTestCase()
{
    QVERIFY(dir_.isValid());
    // A socket path where nothing listens.
    qputenv("PULSE_SERVER", "unix:" + QFile::encodeName(dir_.filePath(QStringLiteral("none"))));
    qputenv("PULSE_RUNTIME_PATH", QFile::encodeName(dir_.path()));
}

void TestBassNoServer::everythingIsHarmless()
{
    // A valid sound, so that only the missing server can make creation fail.
    const QByteArray path = QFile::encodeName(dir_.filePath(QStringLiteral("ok.wav")));
    QVERIFY(soundwriter::writeSound(path.toStdString(), soundwriter::kWav, 44100, 1, 441,
                                    [](long, int) { return 0.0f; }));

    QElapsedTimer clock;
    clock.start();
    QVERIFY(!BASS_Init(-1, 44100, 0, nullptr, nullptr));
    QVERIFY(!BASS_Init(-1, 44100, 0, nullptr, nullptr));
    QVERIFY2(clock.elapsed() < 8000, "BASS_Init must give up on its own");

    BASS_DEVICEINFO device{};
    QVERIFY(!BASS_GetDeviceInfo(0, &device));
    QVERIFY(BASS_SetVolume(0.5f));
    const HSTREAM h = BASS_StreamCreateFile(FALSE, path.constData(), 0, 0, 0);
    QCOMPARE(h, HSTREAM(0));
    QVERIFY(!BASS_ChannelPlay(h, TRUE));
    QVERIFY(!BASS_ChannelPlay(h, FALSE));
    QVERIFY(!BASS_ChannelPause(h));
    QVERIFY(!BASS_ChannelStop(h));
    QVERIFY(!BASS_ChannelSetDevice(h, 0));
}

QTEST_GUILESS_MAIN(TestBassNoServer)
#include "tst_bass_noserver.moc"

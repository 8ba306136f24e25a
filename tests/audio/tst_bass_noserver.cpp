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
    // A valid sound, so that only the missing server can make it silent.
    const QByteArray path = QFile::encodeName(dir_.filePath(QStringLiteral("ok.wav")));
    QVERIFY(soundwriter::writeSound(path.toStdString(), soundwriter::kWav, 44100, 1, 441,
                                    [](long, int) { return 0.0f; }));

    QElapsedTimer clock;
    clock.start();
    QVERIFY(!BASS_Init(-1, 44100, 0, nullptr, nullptr));
    QVERIFY(!BASS_Init(-1, 44100, 0, nullptr, nullptr));
    QVERIFY2(clock.elapsed() < 8000, "BASS_Init must give up on its own");

    // No device is listed, but the library is open: sounds play into the
    // silence until a server comes, and release their files as they end.
    BASS_DEVICEINFO device{};
    QVERIFY(!BASS_GetDeviceInfo(0, &device));
    QVERIFY(BASS_SetVolume(0.5f));
    QVERIFY(!BASS_ChannelSetDevice(0, 0));
    QVERIFY(!BASS_ChannelPlay(0, TRUE));
    const int descriptors = QDir(QStringLiteral("/proc/self/fd")).count();
    for (int click = 0; click < 50; ++click) {
        const HSTREAM h = BASS_StreamCreateFile(FALSE, path.constData(), 0, 0, 0);
        QVERIFY(h);
        QVERIFY(BASS_ChannelPlay(h, TRUE));
        QVERIFY(!BASS_ChannelSetDevice(h, 1));
    }
    QTRY_COMPARE_WITH_TIMEOUT(QDir(QStringLiteral("/proc/self/fd")).count(), descriptors, 5000);
}

QTEST_GUILESS_MAIN(TestBassNoServer)
#include "tst_bass_noserver.moc"

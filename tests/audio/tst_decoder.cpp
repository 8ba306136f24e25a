// The decoder behind BASS_StreamCreateFile, without a sound server: every
// frame of a file comes out once, in order, whatever block sizes the caller
// asks for and however the file's bytes are read.
#include "decode/decoder.h"
#include "soundwriter.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <vector>

using tambrel::audio::ByteSource;
using tambrel::audio::Decoder;

namespace {

// Frame i, channel c of the test signal: distinct per frame and channel, and
// exact in 16-bit PCM.
float sampleAt(int i, int c)
{
    return static_cast<float>(((i * 7 + c * 1000) % 20000) - 10000) / 32768.0f;
}

bool writeWav(const QString &path, int rate, int channels, int frames)
{
    return soundwriter::writeSound(QFile::encodeName(path).toStdString(), soundwriter::kWav, rate,
                                   channels, frames, sampleAt);
}

std::unique_ptr<Decoder> openDecoder(const QString &path)
{
    return Decoder::open(ByteSource::openFile(QFile::encodeName(path).constData(), 0, 0), 44100);
}

// Everything the decoder gives, asked for in blocks of `block` frames.
std::vector<float> decodeAll(Decoder &decoder, size_t block)
{
    std::vector<float> all;
    std::vector<float> buffer(2 * block);
    size_t got;
    while ((got = decoder.read(buffer.data(), block)) > 0) {
        all.insert(all.end(), buffer.begin(), buffer.begin() + 2 * got);
        if (got < block)
            break;
    }
    return all;
}

} // namespace

class TestDecoder : public QObject
{
    Q_OBJECT

private slots:
    void deliversEveryFrameOnce_data();
    void deliversEveryFrameOnce();
    void resamplesToTheOutputRate();
    void rewindStartsOver();

private:
    QTemporaryDir dir_;
};

void TestDecoder::deliversEveryFrameOnce_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("block");
    QTest::addColumn<bool>("fromMemory");
    // 3 s of stereo is 529 kB: many of the file reader's windows, crossed at
    // odd places by blocks that are not a power of two.
    QTest::newRow("stereo, large blocks") << 2 << 132300 << 12288 << false;
    QTest::newRow("stereo, odd blocks") << 2 << 132300 << 777 << false;
    QTest::newRow("stereo, block larger than the file") << 2 << 5000 << 40000 << false;
    QTest::newRow("mono goes to both sides") << 1 << 132300 << 4095 << false;
    QTest::newRow("six channels fold into stereo") << 6 << 30000 << 2048 << false;
    QTest::newRow("one frame at a time") << 2 << 3000 << 1 << false;
    QTest::newRow("memory block") << 2 << 132300 << 12288 << true;
}

void TestDecoder::deliversEveryFrameOnce()
{
    QFETCH(int, channels);
    QFETCH(int, frames);
    QFETCH(int, block);
    QFETCH(bool, fromMemory);
    const QString path = dir_.filePath(QStringLiteral("tone-%1-%2.mp3").arg(channels).arg(frames));
    QVERIFY(writeWav(path, 44100, channels, frames));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();

    auto decoder =
        fromMemory
            ? Decoder::open(ByteSource::fromMemory(bytes.constData(), size_t(bytes.size())), 44100)
            : openDecoder(path);
    QVERIFY(decoder);
    const std::vector<float> all = decodeAll(*decoder, size_t(block));
    QCOMPARE(all.size(), size_t(2 * frames));
    // Six channels are 5.1 in WAVE order: centre and surrounds join at -3 dB,
    // the LFE (channel 3) is left out.
    const float minus3dB = std::sqrt(0.5f);
    for (int i = 0; i < frames; ++i) {
        float left = sampleAt(i, 0);
        float right = channels == 1 ? left : sampleAt(i, 1);
        if (channels == 6) {
            left += minus3dB * (sampleAt(i, 2) + sampleAt(i, 4));
            right += minus3dB * (sampleAt(i, 2) + sampleAt(i, 5));
        }
        if (std::abs(all[2 * i] - left) > 1e-6f || std::abs(all[2 * i + 1] - right) > 1e-6f)
            QFAIL(qPrintable(QStringLiteral("frame %1 differs").arg(i)));
    }
    QCOMPARE(decoder->read(std::vector<float>(2).data(), 1), size_t(0));
}

void TestDecoder::resamplesToTheOutputRate()
{
    const QString path = dir_.filePath(QStringLiteral("low.wav"));
    QVERIFY(writeWav(path, 8000, 1, 8000));
    auto decoder = openDecoder(path);
    QVERIFY(decoder);
    const size_t frames = decodeAll(*decoder, 1000).size() / 2;
    QVERIFY2(frames >= 44090 && frames <= 44110, qPrintable(QString::number(frames)));
}

void TestDecoder::rewindStartsOver()
{
    const QString path = dir_.filePath(QStringLiteral("again.wav"));
    QVERIFY(writeWav(path, 44100, 2, 50000));
    auto decoder = openDecoder(path);
    QVERIFY(decoder);
    const std::vector<float> first = decodeAll(*decoder, 3000);
    QVERIFY(decoder->rewind());
    QVERIFY(decodeAll(*decoder, 5000) == first);
}

QTEST_GUILESS_MAIN(TestDecoder)
#include "tst_decoder.moc"

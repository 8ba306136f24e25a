// Every class of sound file a user meets, made by real encoders, decodes as
// the reference decoder (ffmpeg) decodes it: same length, same waveform, same
// level, surround folded into stereo with the same matrix.
#include "decode/decoder.h"
#include "encodedcorpus.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

using encodedcorpus::Length;
using tambrel::audio::ByteSource;
using tambrel::audio::Decoder;

Q_DECLARE_METATYPE(encodedcorpus::File)

namespace {

// Everything the decoder gives at the file's own rate, as interleaved stereo.
std::vector<float> decodeAll(Decoder &decoder)
{
    std::vector<float> all;
    // read() counts frames while the buffer counts floats, hence two floats per frame. A short
    // block does not end the loop, only a return of 0 does.
    std::vector<float> block(2 * 4096);
    size_t got;
    while ((got = decoder.read(block.data(), 4096)) > 0)
        all.insert(all.end(), block.begin(), block.begin() + 2 * got);
    return all;
}

// Channel `c` of interleaved frames.
std::vector<double> channel(const std::vector<float> &samples, int channels, int c)
{
    std::vector<double> out(samples.size() / channels);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = samples[i * channels + c];
    return out;
}

// Normalised correlation of a[i] with b[i + lag] over the frames both have.
double correlation(const std::vector<std::vector<double>> &a,
                   const std::vector<std::vector<double>> &b, long lag, long from = 0,
                   long count = -1)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t c = 0; c < a.size(); ++c) {
        // Keeps i + lag from going negative: at lag -100 the sum starts at a[100] against b[0].
        const long first = std::max({from, -lag, 0L});
        long last = std::min<long>(long(a[c].size()), long(b[c].size()) - lag);
        if (count >= 0)
            last = std::min(last, from + count);
        for (long i = first; i < last; ++i) {
            ab += a[c][i] * b[c][i + lag];
            aa += a[c][i] * a[c][i];
            bb += b[c][i + lag] * b[c][i + lag];
        }
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

double rms(const std::vector<double> &samples)
{
    double sum = 0;
    for (double s : samples)
        sum += s * s;
    return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

} // namespace

class TestDecoderReference : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void decodesAsTheReference_data();
    void decodesAsTheReference();

private:
    QTemporaryDir dir_;
    QVector<encodedcorpus::File> corpus_;
};

void TestDecoderReference::initTestCase()
{
    QVERIFY(dir_.isValid());
    QString error;
    // The Windows build under Wine reads a corpus that the Linux side made.
    const QString made = qEnvironmentVariable("TAMBREL_TEST_CORPUS");
    if (!made.isEmpty()) {
        corpus_ = encodedcorpus::load(made, &error);
        if (corpus_.isEmpty())
            QSKIP(qPrintable(error + QStringLiteral(" (scripts/test-windows makes it)")));
        return;
    }
    const QStringList missing = encodedcorpus::missingTools();
    if (!missing.isEmpty())
        QSKIP(qPrintable(QStringLiteral("Encoders missing (scripts/setup installs them): ") +
                         missing.join(QStringLiteral(", "))));
    // With TAMBREL_TEST_CORPUS_SAVE the corpus is kept there for that build.
    const QString keep = qEnvironmentVariable("TAMBREL_TEST_CORPUS_SAVE");
    corpus_ = encodedcorpus::make(keep.isEmpty() ? dir_.path() : keep, &error);
    QVERIFY2(!corpus_.isEmpty(), qPrintable(error));
    if (!keep.isEmpty())
        QVERIFY2(encodedcorpus::save(corpus_, keep, &error), qPrintable(error));
}

void TestDecoderReference::decodesAsTheReference_data()
{
    QTest::addColumn<encodedcorpus::File>("file");
    for (const encodedcorpus::File &file : qAsConst(corpus_))
        QTest::newRow(qPrintable(file.name)) << file;
}

void TestDecoderReference::decodesAsTheReference()
{
    QFETCH(encodedcorpus::File, file);
    QString error;
    const std::vector<float> reference = encodedcorpus::referenceDecode(file, &error);
    QVERIFY2(!reference.empty(), qPrintable(error));
    const int referenceChannels = encodedcorpus::referenceChannels(file);

    auto decoder = Decoder::open(
        ByteSource::openFile(QFile::encodeName(file.path).constData(), 0, 0), unsigned(file.rate));
    QVERIFY(decoder);
    const std::vector<float> ours = decodeAll(*decoder);

    // Mono comes out on both sides; the reference keeps it mono.
    std::vector<std::vector<double>> a, b;
    for (int c = 0; c < referenceChannels; ++c) {
        a.push_back(channel(ours, 2, c));
        b.push_back(channel(reference, referenceChannels, c));
    }
    if (referenceChannels == 1)
        QVERIFY(channel(ours, 2, 1) == a[0]);

    const long frames = long(a[0].size());
    const long referenceFrames = long(b[0].size());
    const QByteArray lengths =
        QStringLiteral("ours %1 frames, reference %2").arg(frames).arg(referenceFrames).toUtf8();
    switch (file.length) {
    case Length::Exact:
        QVERIFY2(frames == referenceFrames, lengths.constData());
        break;
    case Length::WithinMpegFrame: {
        const long frameSamples = file.layer3 && file.rate < 32000 ? 576 : 1152;
        QVERIFY2(std::abs(frames - referenceFrames) <= frameSamples, lengths.constData());
        break;
    }
    case Length::SourceFrames:
        QVERIFY2(frames == file.sourceFrames && referenceFrames >= frames, lengths.constData());
        break;
    }

    // The best lag over a stretch in the middle, then the whole overlap.
    const long stretch = std::min<long>(frames / 2, file.rate / 2);
    long bestLag = 0;
    double best = -2;
    for (long lag = -2048; lag <= 2048; ++lag) {
        const double r = correlation(a, b, lag, frames / 4, stretch);
        if (r > best) {
            best = r;
            bestLag = lag;
        }
    }
    const double r = correlation(a, b, bestLag);
    QVERIFY2(r >= 0.99, qPrintable(QStringLiteral("correlation %1 at lag %2").arg(r).arg(bestLag)));

    // Level per channel, over the frames both decoders have, within 1 %.
    for (int c = 0; c < referenceChannels; ++c) {
        const long first = std::max(0L, -bestLag);
        const long last = std::min(frames, referenceFrames - bestLag);
        QVERIFY(last - first > file.rate / 2);
        const std::vector<double> ourPart(a[c].begin() + first, a[c].begin() + last);
        const std::vector<double> theirPart(b[c].begin() + first + bestLag,
                                            b[c].begin() + last + bestLag);
        const double ratio = rms(ourPart) / rms(theirPart);
        QVERIFY2(
            std::abs(ratio - 1) <= 0.01,
            qPrintable(QStringLiteral("channel %1 level %2 of the reference's").arg(c).arg(ratio)));
    }
}

QTEST_GUILESS_MAIN(TestDecoderReference)
#include "tst_decoder_reference.moc"

// The layout probe over small files written here byte by byte: where the sound
// starts, what reads it and which header repairs it needs, and the speaker of
// each channel.
#include "decode/layoutprobe.h"

#include <QtTest>

#include <sndfile.h>

using tambrel::audio::ByteSource;
using tambrel::audio::Kind;
using tambrel::audio::Layout;

// Lets a Layout be a column of a data table; it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Layout)

namespace {

QByteArray le16(unsigned value)
{
    QByteArray bytes(2, '\0');
    qToLittleEndian<quint16>(static_cast<quint16>(value), bytes.data());
    return bytes;
}

QByteArray le32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<quint32>(value, bytes.data());
    return bytes;
}

// MPEG-1 layer III frames at 128 kbit/s and 44.1 kHz, 417 bytes each.
constexpr int kFrameBytes = 417;
// 144 * 128000 / 44100 is 417.96, cut to 417 as the padding bit in the third byte is clear. The
// rest of each frame is zeros.
QByteArray mpegFrames(int count)
{
    QByteArray frame(kFrameBytes, '\0');
    frame[0] = '\xff';
    frame[1] = '\xfb';
    frame[2] = '\x90';
    return frame.repeated(count);
}

// An ID3v2.4 tag whose header announces `body` bytes; they follow as zeros,
// with a footer when `footer`.
QByteArray id3(int body, bool footer = false)
{
    // The length is given because the literal holds a zero byte, which would otherwise end it.
    QByteArray tag("ID3\x04\x00", 5);
    tag += char(footer ? 0x10 : 0);
    // The size is stored as four groups of seven bits, highest first, with the top bit of each
    // byte clear: 1000 becomes 00 00 07 68. It leaves out the ten header bytes and the footer.
    for (int shift = 21; shift >= 0; shift -= 7)
        tag += char((body >> shift) & 0x7f);
    tag += QByteArray(body, '\0');
    if (footer)
        tag += QByteArray("3DI\x04\x00\x10\x00\x00\x00\x00", 10);
    return tag;
}

// The declared size is separate from the body so that rows can write a wrong one. An odd body gets
// a padding byte that no size counts: "abc" takes 8 + 3 + 1 = 12 bytes.
QByteArray chunk(const char *id, const QByteArray &body, quint32 declaredSize)
{
    QByteArray bytes = QByteArray(id, 4) + le32(declaredSize) + body;
    if (body.size() % 2)
        bytes += '\0';
    return bytes;
}

QByteArray chunk(const char *id, const QByteArray &body)
{
    return chunk(id, body, static_cast<quint32>(body.size()));
}

// A 16-byte fmt chunk at 44.1 kHz.
QByteArray fmt(unsigned tag, unsigned channels, unsigned blockAlign, unsigned bits)
{
    return chunk("fmt ", le16(tag) + le16(channels) + le32(44100) + le32(44100 * blockAlign) +
                             le16(blockAlign) + le16(bits));
}

// A 40-byte WAVE_FORMAT_EXTENSIBLE fmt chunk with speaker `mask`; the
// sub-format GUID starts with `subformat`.
QByteArray fmtExtensible(unsigned subformat, unsigned channels, unsigned blockAlign, quint32 mask)
{
    // With its header this chunk takes 48 bytes, so the samples of a data chunk right behind it
    // start at 12 + 48 + 8 = 68. Sample width is fixed at 16 bits, whatever the sub-format.
    return chunk("fmt ",
                 le16(0xfffe) + le16(channels) + le32(44100) + le32(44100 * blockAlign) +
                     le16(blockAlign) + le16(16) + le16(22) + le16(16) + le32(mask) +
                     le16(subformat) +
                     QByteArray("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14));
}

QByteArray wav(const QByteArray &chunks)
{
    // The RIFF size counts "WAVE" and the chunks as they really are, so it stays right even in
    // rows whose data chunk declares a wrong size.
    return "RIFF" + le32(static_cast<quint32>(4 + chunks.size())) + "WAVE" + chunks;
}

Layout mpeg(qint64 begin, qint64 length)
{
    Layout layout;
    layout.kind = Kind::Mpeg;
    layout.begin = begin;
    layout.length = length;
    return layout;
}

// libsndfile reads the whole file.
Layout container(qint64 length, qint64 maxPadding = 0, qint64 sampleCount = 0)
{
    // The start and the data size fields keep their defaults; a row that expects a header repair
    // wraps the result in repaired().
    Layout layout;
    layout.kind = Kind::Container;
    layout.length = length;
    layout.maxPadding = maxPadding;
    layout.sampleCount = sampleCount;
    return layout;
}

// `at` is the file offset of the data chunk's size field and `size` the byte count that belongs
// there.
Layout repaired(Layout layout, qint64 at, quint32 size)
{
    layout.dataSizeAt = at;
    layout.dataSize = size;
    return layout;
}

// The probe's result is compared as this text, so a failure shows every field listed here at once.
// A field added to Layout goes unchecked until it is added here too. The names are indexed by the
// value of Kind and must follow its order.
QString describe(const Layout &layout)
{
    static const char *const kinds[] = {"unknown", "container", "mpeg"};
    return QStringLiteral("%1 begin %2 length %3, data size at %4 := %5, samples %6, padding %7")
        .arg(QLatin1String(kinds[static_cast<int>(layout.kind)]))
        .arg(layout.begin)
        .arg(layout.length)
        .arg(layout.dataSizeAt)
        .arg(layout.dataSize)
        .arg(layout.sampleCount)
        .arg(layout.maxPadding);
}

} // namespace

class TestLayoutProbe : public QObject
{
    Q_OBJECT

private slots:
    void findsTheSound_data();
    void findsTheSound();
    void speakerMap_data();
    void speakerMap();
};

void TestLayoutProbe::findsTheSound_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Layout>("expected");

    // A lone frame counts only where the sound is expected to start: at 0 or
    // behind tags.
    const QByteArray two = mpegFrames(2);
    QTest::newRow("a lone frame at 0") << mpegFrames(1) << mpeg(0, 417);
    QTest::newRow("two frames at 0") << two << mpeg(0, 834);
    // Even at 0, a lone frame must reach the end of the data to count.
    QTest::newRow("a frame at 0, then junk") << mpegFrames(1) + "junkjunk" << Layout{};
    QTest::newRow("junk, then two frames to the end") << "xyz" + two << mpeg(3, 834);
    QTest::newRow("junk, then one frame") << "xyz" + mpegFrames(1) << Layout{};
    // Two frames behind junk are accepted only when they run to the end; three are enough even
    // with something after them.
    QTest::newRow("junk, two frames, junk") << "xyz" + two + "tail" << Layout{};
    // The length runs to the end of the data, tail included: 3 * 417 + 4 = 1255.
    QTest::newRow("junk, three frames, junk") << "xyz" + mpegFrames(3) + "tail" << mpeg(3, 1255);
    QTest::newRow("ID3 then zeros") << id3(100) + QByteArray(2000, '\0') << Layout{};
    QTest::newRow("ID3 then a lone frame") << id3(100) + mpegFrames(1) << mpeg(110, 417);
    // Tags are skipped one after another: 10 + 20 and 10 + 30 bytes put the frame at 70.
    QTest::newRow("two ID3 tags then a lone frame")
        << id3(20) + id3(30) + mpegFrames(1) << mpeg(70, 417);
    QTest::newRow("ID3 with a footer then a lone frame")
        << id3(20, true) + mpegFrames(1) << mpeg(40, 417);
    // Only the tag's header is kept. It announces 1000 bytes where 834 follow, and the frames
    // among them are not taken for the sound.
    QTest::newRow("ID3 longer than the data") << id3(1000).left(10) + two << Layout{};

    // PCM, 16-bit stereo: the data size field is at 40, the samples at 44.
    const QByteArray pcm = fmt(0x0001, 2, 4, 16);
    const QByteArray samples(400, '\x11');
    // The padding expected in these WAV rows is eight blocks: 8 * 4 = 32 here, 64 for blocks of 8
    // bytes and 2048 for blocks of 256.
    QTest::newRow("WAV, sizes right") << wav(pcm + chunk("data", samples)) << container(444, 32);
    QTest::newRow("WAV data size 0")
        << wav(pcm + chunk("data", samples, 0)) << repaired(container(444, 32), 40, 400);
    QTest::newRow("WAV data size 0xFFFFFFFF")
        << wav(pcm + chunk("data", samples, 0xffffffff)) << repaired(container(444, 32), 40, 400);
    QTest::newRow("WAV data size past the end")
        << wav(pcm + chunk("data", samples, 1000)) << repaired(container(444, 32), 40, 400);
    // 402 bytes follow the header, but the repaired size counts whole 4-byte frames only, hence
    // 400. The length still covers the whole file.
    QTest::newRow("WAV data size 0, cut inside a frame")
        << wav(pcm + chunk("data", samples + "ab", 0)) << repaired(container(446, 32), 40, 400);
    // The LIST chunk takes 12 bytes with its padding byte, which moves the size field from 40 to
    // 52. Missing that byte would put the search for the next chunk off by one.
    QTest::newRow("WAV data size 0 behind an odd-sized chunk")
        << wav(pcm + chunk("LIST", "abc") + chunk("data", samples, 0))
        << repaired(container(456, 32), 52, 400);
    QTest::newRow("WAV without a data chunk") << wav(pcm) << container(36);

    // The fact chunk counts the samples of a compressed format only.
    const QByteArray fact = chunk("fact", le32(1000));
    const QByteArray adpcm(512, '\x22');
    // 12 + 24 + 12 + 8 + 512 = 568 bytes, and the 1000 from the fact chunk becomes the sample
    // count.
    QTest::newRow("fact trims IMA ADPCM")
        << wav(fmt(0x0011, 1, 256, 4) + fact + chunk("data", adpcm)) << container(568, 2048, 1000);
    QTest::newRow("fact of PCM ignored")
        << wav(pcm + fact + chunk("data", samples)) << container(456, 32);
    QTest::newRow("fact of float ignored")
        << wav(fmt(0x0003, 2, 8, 32) + fact + chunk("data", samples)) << container(456, 64);

    // The sub-format stands behind the speaker mask.
    const quint32 mask51 = 0x3f;
    QTest::newRow("extensible ADPCM, 5.1 mask, fact trims")
        << wav(fmtExtensible(0x0011, 6, 1536, mask51) + fact + chunk("data", adpcm))
        << container(592, 8 * 1536, 1000);
    // The mask 0x55 equals the MP3 format tag. Taking the mask for the sub-format would make this
    // PCM file pass for MPEG audio.
    QTest::newRow("extensible PCM, mask whose low bits read as MP3")
        << wav(fmtExtensible(0x0001, 4, 8, 0x55) + fact + chunk("data", samples))
        << container(480, 64);
    QTest::newRow("extensible MP3, 5.1 mask")
        << wav(fmtExtensible(0x0055, 6, 1, mask51) + chunk("data", two)) << mpeg(68, 834);

    // MPEG audio in a WAV: the data chunk is searched, its size left alone.
    QTest::newRow("MP3 in WAV, junk before the frames")
        << wav(fmt(0x0055, 2, 1, 0) + chunk("data", "xyz" + two)) << mpeg(47, 834);
    // A declared size of 0 does not hide the frames: they are found up to the end of the file, and
    // no repair is expected.
    QTest::newRow("MPEG in WAV, data size 0")
        << wav(fmt(0x0050, 2, 1, 0) + chunk("data", two, 0)) << mpeg(44, 834);

    QTest::newRow("FLAC") << "fLaC" + QByteArray(60, '\0') << container(64);
    // Too short for even a four-byte signature, so the result is the default layout.
    QTest::newRow("two bytes") << QByteArray("RI") << Layout{};
}

void TestLayoutProbe::findsTheSound()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Layout, expected);
    auto source = ByteSource::fromMemory(bytes.constData(), static_cast<size_t>(bytes.size()));
    QVERIFY(source);
    QCOMPARE(describe(tambrel::audio::probeLayout(*source)), describe(expected));
}

void TestLayoutProbe::speakerMap_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<QVector<int>>("fileMap");
    QTest::addColumn<QVector<int>>("expected");

    // The WAVE order begins with 5.1: FL FR FC LFE BL BR.
    const QVector<int> waveOrder = {SF_CHANNEL_MAP_FRONT_LEFT,   SF_CHANNEL_MAP_FRONT_RIGHT,
                                    SF_CHANNEL_MAP_FRONT_CENTER, SF_CHANNEL_MAP_LFE,
                                    SF_CHANNEL_MAP_REAR_LEFT,    SF_CHANNEL_MAP_REAR_RIGHT};
    // Differs from the WAVE order in its last two speakers only, which shows whether the file's
    // map or the default was used.
    const QVector<int> sides51 = {SF_CHANNEL_MAP_FRONT_LEFT,   SF_CHANNEL_MAP_FRONT_RIGHT,
                                  SF_CHANNEL_MAP_FRONT_CENTER, SF_CHANNEL_MAP_LFE,
                                  SF_CHANNEL_MAP_SIDE_LEFT,    SF_CHANNEL_MAP_SIDE_RIGHT};
    QTest::newRow("the file's own map") << 6 << sides51 << sides51;
    QTest::newRow("no map") << 6 << QVector<int>{} << waveOrder;
    // One unknown position discards the whole map, not just that entry: the result has FRONT_LEFT
    // where the file said LEFT, which is a different constant in libsndfile.
    QTest::newRow("an unknown position") << 4
                                         << QVector<int>{SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,
                                                         SF_CHANNEL_MAP_INVALID, SF_CHANNEL_MAP_LFE}
                                         << waveOrder.mid(0, 4);
    // Ambisonic components are not speakers, so the default order stands in for them.
    QTest::newRow("ambisonics") << 4
                                << QVector<int>{SF_CHANNEL_MAP_AMBISONIC_B_W,
                                                SF_CHANNEL_MAP_AMBISONIC_B_X,
                                                SF_CHANNEL_MAP_AMBISONIC_B_Y,
                                                SF_CHANNEL_MAP_AMBISONIC_B_Z}
                                << waveOrder.mid(0, 4);
    // A short map is replaced as a whole, not filled up for the third channel.
    QTest::newRow("a map short of the channels")
        << 3 << QVector<int>{SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT} << waveOrder.mid(0, 3);
}

void TestLayoutProbe::speakerMap()
{
    QFETCH(int, channels);
    QFETCH(QVector<int>, fileMap);
    QFETCH(QVector<int>, expected);
    const std::vector<int> map = tambrel::audio::speakerMap(
        std::vector<int>(fileMap.begin(), fileMap.end()), static_cast<size_t>(channels));
    QCOMPARE(QVector<int>(map.begin(), map.end()), expected);
}

QTEST_GUILESS_MAIN(TestLayoutProbe)
#include "tst_layoutprobe.moc"

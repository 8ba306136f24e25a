/*
 * Builds a set of MP3, MP2 and WAV files with external encoders and pairs each with a reference
 * decode by ffmpeg. make() synthesises source WAVs, derives the other files from them and
 * describes each in a File. referenceDecode() then yields the expected samples, either by running
 * ffmpeg or from a saved copy. save() stores those samples and a tab-separated list beside the
 * files, and load() reads the list back, so that a loaded corpus needs no tools. Failures come
 * back as an empty result or false, with the reason in `*error`.
 */
#include "encodedcorpus.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cstring>

namespace encodedcorpus {

namespace {

// The programs make() runs. One that is added there belongs here too, or missingTools() will not
// report its absence.
const QStringList kTools = {QStringLiteral("sox"), QStringLiteral("lame"),
                            QStringLiteral("twolame"), QStringLiteral("ffmpeg")};

// Runs one tool to its end, for up to 60 seconds. On failure `*error` holds the command line, ": "
// and what the tool wrote to standard error, which is empty when the program could not be started.
// A tool still running at the limit is killed when `process` is destroyed.
bool run(const QString &program, const QStringList &arguments, QString *error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) +
                 QStringLiteral(": ") + QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

// A file that cannot be opened looks the same as an empty one, so callers have to treat empty as
// failure.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held; a short write counts as failure.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Lowest byte first whatever the host's byte order: 50 becomes 32 00 00 00 in hexadecimal.
QByteArray littleEndian32(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(value >> (8 * i));
    return bytes;
}

// An APEv2 tag (header, one title item, footer), as taggers append it.
QByteArray apeTag()
{
    const QByteArray value("Tone");
    // Value length, item flags, key, a zero byte that ends the key, then the value without an end
    // mark: 4 + 4 + 5 + 1 + 4 = 18 bytes.
    QByteArray item = littleEndian32(quint32(value.size())) + littleEndian32(0) + "Title" +
                      QByteArray(1, '\0') + value;
    // Header and footer share this 32-byte layout and differ only in their flags. The size field
    // counts the items and the footer but not the header, here 18 + 32 = 50, although the whole
    // tag takes 82 bytes.
    const auto frame = [&](quint32 flags) {
        return "APETAGEX" + littleEndian32(2000) + littleEndian32(quint32(item.size() + 32)) +
               littleEndian32(1) + littleEndian32(flags) + QByteArray(8, '\0');
    };
    return frame(0xa0000000u) + item + frame(0x80000000u);
}

// Bytes that look like nothing, the same on every run.
QByteArray junk(int size)
{
    QByteArray bytes(size, '\0');
    quint32 state = 2024;
    for (char &c : bytes) {
        // Unsigned arithmetic wraps at 32 bits, which this generator relies on. The top byte is
        // taken because the low bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        c = char(state >> 24);
    }
    return bytes;
}

// A sweep per channel, so that a lag, a swapped or a lost channel shows; the
// fifth of six channels is a low LFE tone.
QStringList sweeps(int rate, int channels, double seconds)
{
    QStringList arguments = {QStringLiteral("-n"), QStringLiteral("-r"),      QString::number(rate),
                             QStringLiteral("-c"), QString::number(channels), QStringLiteral("-b"),
                             QStringLiteral("16")};
    // synth takes one type and frequency pair per channel, in channel order, so the loop below has
    // to add exactly one pair each time.
    QStringList synth = {QStringLiteral("synth"), QString::number(seconds)};
    // A fifth of the rate stays well under the half that a file can carry: 8820 Hz at 44100, 1600
    // Hz at 8000.
    const int top = rate / 5;
    for (int c = 0; c < channels; ++c) {
        // Even channels rise and odd ones fall, each with its own low end: at 44100 Hz channel 0
        // runs 100 to 8820 and channel 1 runs 8820 to 137. Index 3 of six gets a steady 60 Hz
        // instead, as a sweep would not suit a low-frequency channel.
        if (channels == 6 && c == 3)
            synth << QStringLiteral("sine") << QStringLiteral("60");
        else if (c % 2 == 0)
            synth << QStringLiteral("sine") << QStringLiteral("%1-%2").arg(100 + 37 * c).arg(top);
        else
            synth << QStringLiteral("sine") << QStringLiteral("%1-%2").arg(top).arg(100 + 37 * c);
    }
    // "OUT" marks where the output path goes. What stands before it describes the output format
    // and what follows is the effect chain, so callers replace it in place.
    return arguments << QStringLiteral("OUT") << synth << QStringLiteral("vol")
                     << QStringLiteral("0.4");
}

} // namespace

QStringList missingTools()
{
    QStringList missing;
    for (const QString &tool : kTools) {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            missing << tool;
    }
    return missing;
}

// Writes everything into `folder`, which must already exist, and returns the whole corpus or
// nothing. The order of the steps matters, since later files are made from earlier ones:
// id3v23.mp3, for example, needs both cbr.mp3 and cover.png.
QVector<File> make(const QString &folder, QString *error)
{
    const QDir dir(folder);
    const auto at = [&](const QString &name) { return dir.filePath(name); };
    const auto sox = [&](const QString &out, int rate, int channels, double seconds,
                         const QStringList &outputOptions = {}) {
        QStringList arguments = sweeps(rate, channels, seconds);
        const int index = arguments.indexOf(QStringLiteral("OUT"));
        arguments[index] = at(out);
        // Inserting at a fixed index from last to first keeps the options in order: "-b", "24"
        // ends up as -b 24 just before the path. It comes after the -b 16 from sweeps() and so
        // overrides it.
        for (int i = outputOptions.size(); i-- > 0;)
            arguments.insert(index, outputOptions[i]);
        return run(QStringLiteral("sox"), arguments, error);
    };
    const auto lame = [&](const QString &in, const QString &out, const QStringList &options) {
        return run(QStringLiteral("lame"),
                   QStringList{QStringLiteral("--quiet")} << options << at(in) << at(out), error);
    };
    // -y lets a second run overwrite files in the same folder, and -nostdin keeps ffmpeg from
    // waiting for an answer on its input.
    const auto ffmpeg = [&](const QStringList &arguments) {
        return run(QStringLiteral("ffmpeg"),
                   QStringList{QStringLiteral("-v"), QStringLiteral("error"),
                               QStringLiteral("-nostdin"), QStringLiteral("-y")}
                       << arguments,
                   error);
    };
    const auto transcode = [&](const QString &in, const QString &out, const QString &codec) {
        return ffmpeg({QStringLiteral("-i"), at(in), QStringLiteral("-c:a"), codec, at(out)});
    };
    // Takes the audio from the first input and the picture from the second and copies both without
    // encoding again, so the MPEG frames stay those of `in` and only the tag is new.
    const auto tagged = [&](const QString &in, const QString &out, int version) {
        return ffmpeg({QStringLiteral("-i"), at(in), QStringLiteral("-i"), at("cover.png"),
                       QStringLiteral("-map"), QStringLiteral("0"), QStringLiteral("-map"),
                       QStringLiteral("1"), QStringLiteral("-c"), QStringLiteral("copy"),
                       QStringLiteral("-id3v2_version"), QString::number(version),
                       QStringLiteral("-metadata"), QStringLiteral("title=Tone"),
                       QStringLiteral("-metadata:s:v"), QStringLiteral("comment=Cover (front)"),
                       at(out)});
    };
    // Writes `before`, then `in` without its last `cutFromEnd` bytes, then `after`.
    const auto edit = [&](const QString &in, const QString &out, const QByteArray &before,
                          int cutFromEnd, const QByteArray &after) {
        const QByteArray bytes = readAll(at(in));
        // With nothing to cut this still rejects an empty `in`, and so also one that could not be
        // read.
        if (bytes.size() <= cutFromEnd ||
            !writeAll(at(out), before + bytes.left(bytes.size() - cutFromEnd) + after)) {
            *error = QStringLiteral("cannot derive ") + out;
            return false;
        }
        return true;
    };
    // The 32-bit field `after` the WAV's "data" id replaced by `value`.
    const auto dataSize = [&](const QString &in, const QString &out, quint32 value) {
        QByteArray bytes = readAll(at(in));
        // Finds the first "data" in the file. The four bytes after the id are the chunk's size, so
        // only they change and the file keeps its length.
        const int data = bytes.indexOf("data");
        if (data < 0 || !writeAll(at(out), bytes.replace(data + 4, 4, littleEndian32(value)))) {
            *error = QStringLiteral("cannot derive ") + out;
            return false;
        }
        return true;
    };

    // Sources: 2 s sweeps at the rates the encoders are used at.
    const bool sources =
        sox("s44.wav", 44100, 2, 2) && sox("m44.wav", 44100, 1, 2) && sox("s48.wav", 48000, 2, 2) &&
        sox("m32.wav", 32000, 1, 2) && sox("m22.wav", 22050, 1, 2) && sox("m16.wav", 16000, 1, 2) &&
        sox("m11.wav", 11025, 1, 2) && sox("m8.wav", 8000, 1, 2) &&
        sox("gsm.wav", 8000, 1, 1.3, {QStringLiteral("-e"), QStringLiteral("gsm-full-rate")}) &&
        sox("six.wav", 44100, 6, 2) &&
        sox("six-plain.wav", 44100, 6, 2, {QStringLiteral("-t"), QStringLiteral("wavpcm")}) &&
        sox("s44-24.wav", 44100, 2, 2, {QStringLiteral("-b"), QStringLiteral("24")}) &&
        ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("nullsrc=s=320x320,geq=random(1)*255:random(2)*255:random(3)*255"),
                QStringLiteral("-frames:v"), QStringLiteral("1"), at("cover.png")});
    // The chain above stops at its first failure, so `*error` describes that one. Its last step
    // draws one frame of noise: noise hardly compresses, which makes the picture large, and
    // without the limit of one frame the endless source would run into the time limit.
    if (!sources)
        return {};

    QVector<File> files;
    bool ok = true;
    // Records one file and whether it was made. `made` is worked out before the call, so the
    // remaining files are still attempted after a failure, and `*error` then describes the latest
    // one.
    const auto add = [&](bool made, const QString &name, const QString &path, int rate,
                         int channels, Length length, const QString &referencePath = QString(),
                         long sourceFrames = 0) {
        ok = ok && made;
        File file;
        file.name = name;
        file.path = at(path);
        // Without a reference path the file is its own reference: ffmpeg decodes the very same
        // bytes.
        file.referencePath = at(referencePath.isEmpty() ? path : referencePath);
        file.rate = rate;
        file.channels = channels;
        // True for layer III in either container; layer2.mp2 and mpeg-l2.wav stay false.
        file.layer3 = path.endsWith(QLatin1String(".mp3")) || path == QLatin1String("mpeg-l3.wav");
        file.length = length;
        file.sourceFrames = sourceFrames;
        files << file;
    };
    const Length mpeg = Length::WithinMpegFrame;
    add(lame("s44.wav", "cbr.mp3", {"-b", "128"}), "mp3 CBR 128k 44.1 kHz", "cbr.mp3", 44100, 2,
        mpeg);
    add(lame("s48.wav", "vbr.mp3", {"-V", "2"}), "mp3 VBR 48 kHz", "vbr.mp3", 48000, 2, mpeg);
    add(lame("m32.wav", "abr.mp3", {"--abr", "96"}), "mp3 ABR 32 kHz mono", "abr.mp3", 32000, 1,
        mpeg);
    add(lame("m22.wav", "mpeg2-22.mp3", {"-b", "64"}), "mp3 MPEG-2 22.05 kHz", "mpeg2-22.mp3",
        22050, 1, mpeg);
    add(lame("m16.wav", "mpeg2-16.mp3", {"-b", "48"}), "mp3 MPEG-2 16 kHz", "mpeg2-16.mp3", 16000,
        1, mpeg);
    add(lame("m11.wav", "mpeg25-11.mp3", {"-b", "32"}), "mp3 MPEG-2.5 11.025 kHz", "mpeg25-11.mp3",
        11025, 1, mpeg);
    add(lame("m8.wav", "mpeg25-8.mp3", {"-b", "24"}), "mp3 MPEG-2.5 8 kHz", "mpeg25-8.mp3", 8000, 1,
        mpeg);
    add(lame("s44.wav", "id3v1.mp3", {"-b", "128", "--id3v1-only", "--tt", "Tone"}), "mp3 ID3v1",
        "id3v1.mp3", 44100, 2, mpeg);
    // Both tagged files need the plain MP3 made above and keep its rate and channels.
    add(tagged("cbr.mp3", "id3v23.mp3", 3), "mp3 ID3v2.3 with large picture", "id3v23.mp3", 44100,
        2, mpeg);
    add(tagged("vbr.mp3", "id3v24.mp3", 4), "mp3 ID3v2.4 with large picture", "id3v24.mp3", 48000,
        2, mpeg);
    add(edit("cbr.mp3", "ape.mp3", QByteArray(), 0, apeTag()), "mp3 APEv2", "ape.mp3", 44100, 2,
        mpeg);
    add(run("twolame", {"--quiet", "-b", "192", at("s44.wav"), at("layer2.mp2")}, error),
        "mp2 layer II (twolame)", "layer2.mp2", 44100, 2, mpeg);
    // The reference is the clean cbr.mp3, so the bytes put in front must add nothing to the
    // decoded sound. The same holds for the junk below.
    add(edit("cbr.mp3", "zeros.mp3", QByteArray(4096, '\0'), 0, QByteArray()),
        "mp3 after 4096 zero bytes", "zeros.mp3", 44100, 2, mpeg, "cbr.mp3");
    add(edit("cbr.mp3", "junk.mp3", junk(1000), 0, QByteArray()), "mp3 after 1000 junk bytes",
        "junk.mp3", 44100, 2, mpeg, "cbr.mp3");
    // Losing 100 bytes damages the end of the stream. The reference is the cut file itself, so
    // what counts is how ffmpeg decodes it, not what vbr.mp3 held.
    add(edit("vbr.mp3", "cut.mp3", QByteArray(), 100, QByteArray()), "mp3 last frame cut",
        "cut.mp3", 48000, 2, mpeg);
    add(transcode("s44.wav", "mpeg-l3.wav", "libmp3lame"), "wav holding MPEG layer III (0x0055)",
        "mpeg-l3.wav", 44100, 2, mpeg);
    add(transcode("s44.wav", "mpeg-l2.wav", "mp2"), "wav holding MPEG layer II (0x0050)",
        "mpeg-l2.wav", 44100, 2, mpeg);
    add(transcode("m8.wav", "u8.wav", "pcm_u8"), "wav 8-bit", "u8.wav", 8000, 1, Length::Exact);
    // The source WAVs are corpus files as well; `true` is enough because reaching this point means
    // they were made.
    add(true, "wav 16-bit stereo", "s44.wav", 44100, 2, Length::Exact);
    add(true, "wav 16-bit mono", "m44.wav", 44100, 1, Length::Exact);
    add(true, "wav 24-bit extensible", "s44-24.wav", 44100, 2, Length::Exact);
    add(transcode("s48.wav", "s32.wav", "pcm_s32le"), "wav 32-bit", "s32.wav", 48000, 2,
        Length::Exact);
    add(transcode("s44.wav", "f32.wav", "pcm_f32le"), "wav float", "f32.wav", 44100, 2,
        Length::Exact);
    add(transcode("m22.wav", "mulaw.wav", "pcm_mulaw"), "wav mu-law", "mulaw.wav", 22050, 1,
        Length::Exact);
    add(transcode("m8.wav", "alaw.wav", "pcm_alaw"), "wav A-law", "alaw.wav", 8000, 1,
        Length::Exact);
    // ADPCM is stored in blocks of fixed size, so a decoder can give more samples than went in.
    // The true length is therefore noted: 2 s at 22050 Hz is 44100 frames, and 88200 for the next
    // file, counted per channel.
    add(run("sox", {at("m22.wav"), "-e", "ima-adpcm", at("ima.wav")}, error), "wav IMA ADPCM",
        "ima.wav", 22050, 1, Length::SourceFrames, QString(), 44100);
    add(run("sox", {at("s44.wav"), "-e", "ms-adpcm", at("msadpcm.wav")}, error), "wav MS ADPCM",
        "msadpcm.wav", 44100, 2, Length::SourceFrames, QString(), 88200);
    // 1.3 s at 8000 Hz is 10400 frames. GSM in WAV holds 320 samples a block, so this is 32.5
    // blocks and the last one is only half filled.
    add(true, "wav GSM 6.10", "gsm.wav", 8000, 1, Length::SourceFrames, QString(), 10400);
    // Three false sizes over the same samples, 2 s × 44100 × 4 = 352800 bytes. The reference is
    // the untouched s44.wav, so the expected sound is all of it whatever the header says.
    add(dataSize("s44.wav", "size0.wav", 0), "wav data size 0", "size0.wav", 44100, 2,
        Length::Exact, "s44.wav");
    add(dataSize("s44.wav", "sizeff.wav", 0xffffffffu), "wav data size 0xFFFFFFFF", "sizeff.wav",
        44100, 2, Length::Exact, "s44.wav");
    add(dataSize("s44.wav", "sizelong.wav", 50000000), "wav data size past the end", "sizelong.wav",
        44100, 2, Length::Exact, "s44.wav");
    add(true, "wav 5.1 extensible", "six.wav", 44100, 6, Length::Exact);
    add(true, "wav 5.1 without channel mask", "six-plain.wav", 44100, 6, Length::Exact);
    // A partial corpus is never returned, though the files already made stay in the folder.
    if (!ok)
        return {};
    return files;
}

// Mono and stereo stay as they are; six channels are mixed down to two. Samples under test must
// have this channel count to be comparable.
int referenceChannels(const File &file)
{
    return file.channels > 2 ? 2 : file.channels;
}

// Raw 32-bit floats, little-endian and interleaved, go to standard output with no header. No rate
// is given, so the file's own rate is kept.
QStringList referenceArguments(const File &file)
{
    return {
        QStringLiteral("-v"),    QStringLiteral("error"), QStringLiteral("-nostdin"),
        QStringLiteral("-i"),    file.referencePath,      QStringLiteral("-f"),
        QStringLiteral("f32le"), QStringLiteral("-ac"),   QString::number(referenceChannels(file)),
        QStringLiteral("pipe:1")};
}

namespace {

constexpr const char *kList = "corpus.tsv";

std::vector<float> samplesOf(const QByteArray &bytes)
{
    // Only whole floats are kept: 10 bytes give 2 samples and the last 2 bytes are dropped. The
    // bytes are copied as they are, which fits f32le on a little-endian host.
    std::vector<float> samples(static_cast<size_t>(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

} // namespace

std::vector<float> referenceDecode(const File &file, QString *error)
{
    // Set by load(), so a corpus read from disk is decoded without ffmpeg.
    if (!file.savedReference.isEmpty()) {
        QFile saved(file.savedReference);
        if (!saved.open(QIODevice::ReadOnly)) {
            *error = saved.errorString();
            return {};
        }
        return samplesOf(saved.readAll());
    }
    QProcess process;
    process.start(QStringLiteral("ffmpeg"), referenceArguments(file));
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        *error = QString::fromLocal8Bit(process.readAllStandardError());
        return {};
    }
    return samplesOf(process.readAllStandardOutput());
}

// Stores one reference per file, named by its position, such as reference-0.f32, and then the
// list. The corpus files themselves are not copied, so `folder` should be the one make() filled.
bool save(const QVector<File> &corpus, const QString &folder, QString *error)
{
    const QDir dir(folder);
    QByteArray list;
    for (int i = 0; i < corpus.size(); ++i) {
        const File &file = corpus[i];
        const std::vector<float> reference = referenceDecode(file, error);
        const QString saved = QStringLiteral("reference-%1.f32").arg(i);
        QFile out(dir.filePath(saved));
        if (reference.empty() || !out.open(QIODevice::WriteOnly) ||
            out.write(reinterpret_cast<const char *>(reference.data()),
                      qint64(reference.size() * sizeof(float))) !=
                qint64(reference.size() * sizeof(float))) {
            // Keeps the message from referenceDecode() when there is one. `*error` should
            // therefore be empty on entry, or an old text would hide the cause of a failed write.
            if (error->isEmpty())
                *error = out.errorString();
            return false;
        }
        // load() reads these nine fields by position, so a change of order or number has to be
        // made in both places. Paths are relative, which lets the folder be moved, and a tab
        // inside a field would shift those after it.
        const QStringList fields = {file.name,
                                    dir.relativeFilePath(file.path),
                                    dir.relativeFilePath(file.referencePath),
                                    QString::number(file.rate),
                                    QString::number(file.channels),
                                    QString::number(int(file.layer3)),
                                    QString::number(int(file.length)),
                                    QString::number(file.sourceFrames),
                                    saved};
        list += fields.join(QLatin1Char('\t')).toUtf8() + '\n';
    }
    // Written last, so a save that fails on a reference writes no list.
    QFile out(dir.filePath(QString::fromLatin1(kList)));
    if (!out.open(QIODevice::WriteOnly) || out.write(list) != list.size()) {
        *error = out.errorString();
        return false;
    }
    return true;
}

QVector<File> load(const QString &folder, QString *error)
{
    const QDir dir(folder);
    QFile in(dir.filePath(QString::fromLatin1(kList)));
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("no corpus in %1: %2").arg(folder, in.errorString());
        return {};
    }
    QVector<File> corpus;
    for (const QByteArray &line : in.readAll().split('\n')) {
        const QStringList fields = QString::fromUtf8(line).split(QLatin1Char('\t'));
        // The newline after the last entry leaves an empty piece with one field, which is dropped
        // here. Any other line without exactly nine fields is skipped silently too.
        if (fields.size() != 9)
            continue;
        File file;
        file.name = fields[0];
        file.path = dir.filePath(fields[1]);
        file.referencePath = dir.filePath(fields[2]);
        file.rate = fields[3].toInt();
        file.channels = fields[4].toInt();
        file.layer3 = fields[5].toInt() != 0;
        // The list holds the number of the enumerator, so reordering Length changes the meaning of
        // lists already saved.
        file.length = Length(fields[6].toInt());
        file.sourceFrames = fields[7].toLong();
        file.savedReference = dir.filePath(fields[8]);
        corpus.append(file);
    }
    // A list without a single usable line counts as an error, so that a test cannot pass by
    // checking nothing.
    if (corpus.isEmpty())
        *error = QStringLiteral("an empty corpus in %1").arg(folder);
    return corpus;
}

} // namespace encodedcorpus

// Decoding speed over the encoder-made corpus of the decoder tests: (1) whole
// files decoded in-process to the 44.1 kHz stereo the engine plays, beside
// ffmpeg decoding the same file on the command line to /dev/null; (2) stream
// creation (open + the first 4096 frames, as BASS_StreamCreateFile does) for
// the files that need a search, a container walk or a downmix, beside a plain
// MP3, and for bad files. Needs sox, lame, twolame and ffmpeg.
#include "decode/decoder.h"
#include "encodedcorpus.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using tambrel::audio::ByteSource;
using tambrel::audio::Decoder;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds with their fraction kept: 1500 microseconds come back as 1.5. The steady clock
// doesn't jump when the system time is set.
double since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's samples keep their order. An even count takes the upper
// middle: of 200 samples, index 100. Failed runs enter as -1 and sort first, so of three samples
// one failure still leaves a real time, while two make the median -1.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::unique_ptr<Decoder> open(const QString &path)
{
    return Decoder::open(ByteSource::openFile(QFile::encodeName(path).constData(), 0, 0), 44100);
}

// Milliseconds to decode the whole file; negative when it does not open.
double decodeWhole(const QString &path, size_t *frames)
{
    // Static, so allocating and zeroing the 8192 floats (4096 stereo frames) happens on the first
    // call, before the clock starts.
    static std::vector<float> block(2 * 4096);
    const auto start = Clock::now();
    auto decoder = open(path);
    if (!decoder)
        return -1;
    size_t total = 0, got;
    while ((got = decoder->read(block.data(), 4096)) > 0)
        total += got;
    *frames = total;
    // Evaluated before the decoder is destroyed, so opening counts in the time and closing
    // doesn't.
    return since(start);
}

// Wall time of a complete ffmpeg run, process start included; negative when it fails or takes over
// 60 s.
double referenceWhole(const encodedcorpus::File &file)
{
    // The same job as ours: stereo at 44.1 kHz.
    QStringList arguments = encodedcorpus::referenceArguments(file);
    // Relies on the list holding "-ac" followed by its value, which is overwritten here.
    arguments[arguments.indexOf(QStringLiteral("-ac")) + 1] = QStringLiteral("2");
    // Both inserts go just before the last argument, the output: "... OUT" becomes "... -ar OUT",
    // then "... -ar 44100 OUT". The output therefore stays last for the replacement below.
    arguments.insert(arguments.size() - 1, QStringLiteral("-ar"));
    arguments.insert(arguments.size() - 1, QStringLiteral("44100"));
    arguments.last() = QStringLiteral("/dev/null");
    // /dev/null already exists, and without -y ffmpeg wouldn't overwrite it unasked.
    arguments.prepend(QStringLiteral("-y"));
    const auto start = Clock::now();
    QProcess process;
    process.start(QStringLiteral("ffmpeg"), arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return -1;
    return since(start);
}

// A file that doesn't open still yields its time, so for the bad files this measures how long the
// refusal takes.
double createStream(const QString &path)
{
    static std::vector<float> block(2 * 4096);
    const auto start = Clock::now();
    auto decoder = open(path);
    if (decoder)
        decoder->read(block.data(), 4096);
    return since(start);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList missing = encodedcorpus::missingTools();
    if (!missing.isEmpty()) {
        std::printf("encoders missing: %s\n", qPrintable(missing.join(QStringLiteral(", "))));
        return 1;
    }
    QTemporaryDir dir;
    QString error;
    const QVector<encodedcorpus::File> corpus = encodedcorpus::make(dir.path(), &error);
    if (corpus.isEmpty()) {
        std::printf("cannot make the corpus: %s\n", qPrintable(error));
        return 1;
    }

    std::printf("(1) whole-file decode to 44.1 kHz stereo, median ms: ours in-process vs ffmpeg "
                "command line\n");
    std::printf("%-40s %9s %9s %9s %10s\n", "class", "ours", "ffmpeg", "ours/ff", "ours xRT");
    QString worst;
    double worstRatio = 0;
    bool allFaster = true;
    for (const encodedcorpus::File &file : corpus) {
        std::vector<double> ours, theirs;
        size_t frames = 0;
        for (int i = 0; i < 7; ++i)
            ours.push_back(decodeWhole(file.path, &frames));
        for (int i = 0; i < 3; ++i)
            theirs.push_back(referenceWhole(file));
        const double ourMs = median(ours);
        const double theirMs = median(theirs);
        const double ratio = ourMs / theirMs;
        // Frames / 44.1 is the sound's length in milliseconds: 441000 frames are 10000 ms, and
        // decoding them in 20 ms prints 500 times real time.
        std::printf("%-40s %9.3f %9.3f %9.3f %10.0f\n", qPrintable(file.name), ourMs, theirMs,
                    ratio, frames / 44.1 / ourMs);
        // The sign tests are needed beside the ratio: a failed decode against 50 ms gives -1 / 50
        // = -0.02, which would pass as faster.
        if (ourMs < 0 || theirMs < 0 || ratio >= 1)
            allFaster = false;
        if (ratio > worstRatio) {
            worstRatio = ratio;
            worst = file.name;
        }
    }
    std::printf("worst class: %s (ours/ffmpeg %.3f); ours faster on every class: %s\n",
                qPrintable(worst), worstRatio, allFaster ? "yes" : "NO");

    // Bad files only this run makes.
    const QString noise = dir.filePath(QStringLiteral("noise.mp3"));
    const QString html = dir.filePath(QStringLiteral("page.mp3"));
    {
        // The files are closed at the end of this block, which flushes them to disk before they
        // are timed.
        QByteArray bytes(8 << 20, '\0');
        quint32 state = 7;
        for (char &c : bytes) {
            // Unsigned arithmetic wraps at 32 bits, and the fixed seed gives the same noise on
            // each run. The top byte is taken because the low bits of such a generator repeat
            // quickly; the first one is 1025555898 >> 24 = 61.
            state = state * 1664525u + 1013904223u;
            c = char(state >> 24);
        }
        QFile out(noise);
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
        QFile page(html);
        page.open(QIODevice::WriteOnly);
        page.write("<!DOCTYPE html><html><head><title>404 Not Found</title></head>"
                   "<body><h1>Not Found</h1></body></html>\n");
    }
    // Names must match the corpus exactly; an unknown one gives an empty path.
    const auto pathOf = [&](const char *name) {
        for (const encodedcorpus::File &file : corpus) {
            if (file.name == QLatin1String(name))
                return file.path;
        }
        return QString();
    };
    struct Case
    {
        const char *label;
        QString path;
    };
    // The plain MP3 has to stay first, as the loop below takes its divisor from the first row.
    const Case cases[] = {
        {"plain MP3 (CBR 44.1 kHz)", pathOf("mp3 CBR 128k 44.1 kHz")},
        {"MP3 after 4096 zero bytes", pathOf("mp3 after 4096 zero bytes")},
        {"MP3 after 1000 junk bytes", pathOf("mp3 after 1000 junk bytes")},
        {"WAV holding MPEG layer III", pathOf("wav holding MPEG layer III (0x0055)")},
        {"WAV holding MPEG layer II", pathOf("wav holding MPEG layer II (0x0050)")},
        {"WAV 5.1, 44.1 kHz", pathOf("wav 5.1 extensible")},
        {"WAV data size 0", pathOf("wav data size 0")},
        {"bad: 8 MB of noise (handle 0)", noise},
        {"bad: HTML page (handle 0)", html},
    };
    std::printf("\n(2) stream creation (open + first 4096 frames), median of 200 runs\n");
    double plain = 0;
    for (const Case &c : cases) {
        std::vector<double> times;
        for (int i = 0; i < 200; ++i)
            times.push_back(createStream(c.path));
        const double ms = median(times);
        // Set by the first row, which therefore prints 1.00; with 0.4 ms there, a later 0.8 ms
        // prints 2.00.
        if (plain == 0)
            plain = ms;
        std::printf("%-40s %8.3f ms   x plain MP3 %5.2f   (goal <= 2 for sound files)\n", c.label,
                    ms, ms / plain);
    }
    return 0;
}

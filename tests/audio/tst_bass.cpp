// The audio library against a real PulseAudio server with two null sinks,
// checked by recording what reaches each sink.
#include "bass.h"
#include "monitorsignal.h"
#include "pulseserver.h"
#include "soundwriter.h"
#include "timing.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace monitorsignal;

namespace {

// A file that cannot be opened gives the same empty array as an empty file, so callers cannot tell
// the two apart.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only if the file opened and write() took all the bytes. The destructor closes the file on
// return, so the data is there for the library to open by path.
bool writeAll(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// An ID3v2.3 tag holding a title, as tagging tools put in front of MP3 data.
QByteArray id3Tag()
{
    // The length is given because the text starts with a zero byte, ID3's mark for Latin-1, at
    // which a plain C string would end: 1 + 9 characters = 10.
    const QByteArray text = QByteArray("\0Test tone", 10);
    QByteArray frame = "TIT2";
    const int size = text.size();
    // ID3v2.3 stores a frame's size as four plain bytes, highest first: 10 becomes 0, 0, 0, 10.
    // The tag's own size further down is in the 7-bit syncsafe form instead.
    frame.append(char(size >> 24))
        .append(char(size >> 16))
        .append(char(size >> 8))
        .append(char(size));
    // The two zero bytes are the frame's flags. They come after the size and are not counted in
    // it.
    frame.append(2, '\0').append(text);
    frame.append(64, '\0'); // padding
    QByteArray tag = "ID3";
    tag.append(char(3)).append(char(0)).append(char(0));
    // 4 name + 4 size + 2 flags + 10 text + 64 padding = 84 bytes. A longer title or more padding
    // that reaches 128 needs the size spread over further syncsafe bytes.
    const int body = frame.size(); // < 128, so one syncsafe byte suffices
    tag.append(3, '\0').append(char(body));
    return tag + frame;
}

// A second of sound whose every sample tells where in it it is: it rises
// from kRampFloor at the start by kRampRise per second.
constexpr double kRampFloor = 0.1;
// Half a second in, a sample is 0.1 + 0.8 * 0.5 = 0.5. The last one stays just under 0.9, so
// nothing clips and a level stands for one place only.
constexpr double kRampRise = 0.8;

// The first and last samples of a recording of the ramp that carry it.
struct RampEdges
{
    int first = -1;
    int last = -1;
};

// Counts a sample as part of the ramp above half its floor, 0.05. Both edges stay -1 if nothing
// rises that high, so callers must check them before using them as indices.
RampEdges rampEdges(const QVector<float> &s)
{
    RampEdges edges;
    for (int i = 0; i < s.size(); ++i) {
        if (s[i] > kRampFloor / 2) {
            if (edges.first < 0)
                edges.first = i;
            edges.last = i;
        }
    }
    return edges;
}

// The place in the ramp, in seconds, that a recording has reached at sample
// `edge`, read 10 ms `inward` (+1 after a start, -1 before an end), clear of
// the resampler's ringing at the edge.
double rampPlace(const QVector<float> &s, int edge, int inward)
{
    // 10 ms as a signed number of samples: at 16000 a second, 160 after a start and -160 before an
    // end. The recording must reach that far inward from the edge, as the index is not checked.
    const int step = MonitorRecorder::rate / 100 * inward;
    // Turns the level back into a time and takes off the step to date the edge itself. With step
    // 160 and a sample of 0.508: 0.408 / 0.8 = 0.51 s, less 0.01 s, gives 0.5 s. At an end the
    // step is negative, so 0.01 s is added.
    return (s[edge + step] - kRampFloor) / kRampRise - double(step) / MonitorRecorder::rate;
}

// Descriptors this process holds open on the file at `path`.
int descriptorsOn(const QString &path)
{
    // The links in /proc/self/fd name the resolved file, so a path through a symbolic link would
    // match none of them unless it is resolved too.
    const QString file = QFileInfo(path).canonicalFilePath();
    const QFileInfoList open =
        QDir(QStringLiteral("/proc/self/fd"))
            .entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    return int(std::count_if(open.begin(), open.end(),
                             [&](const QFileInfo &fd) { return fd.symLinkTarget() == file; }));
}

// How far ahead of the clock sink `name` has mixed, in ms; -1 if unknown.
double mixedAheadMs(AudioServer &server, const QString &name)
{
    // Set while the lines being read belong to the wanted sink. It relies on pactl printing a
    // sink's name before its latency.
    bool inSink = false;
    const QStringList lines = server.pactlOutput({QStringLiteral("list"), QStringLiteral("sinks")})
                                  .split(QLatin1Char('\n'));
    // The latency's second word is a number of microseconds: "Latency: 1998000 usec, ..." gives
    // 1998 ms. Latency lines of other sinks are passed over, and the first one of the wanted sink
    // ends the search.
    for (const QString &line : lines) {
        const QString field = line.trimmed();
        if (field.startsWith(QLatin1String("Name: ")))
            inSink = field.mid(6) == name;
        else if (inSink && field.startsWith(QLatin1String("Latency: ")))
            return field.section(QLatin1Char(' '), 1, 1).toDouble() / 1000;
    }
    return -1;
}

// Every stream a test made, stopped after each test so that a failed test
// leaves nothing sounding in the next.
QVector<HSTREAM> madeStreams;

// Makes a stream without starting it and notes its handle for cleanup(). A handle of 0 is noted as
// well; stopping it then just returns false.
HSTREAM create(const QString &path)
{
    const QByteArray bytes = path.toUtf8();
    const HSTREAM handle = BASS_StreamCreateFile(FALSE, bytes.constData(), 0, 0, 0);
    madeStreams.append(handle);
    return handle;
}

// Catches what is written to stderr between construction and take().
class StderrCapture
{
public:
    // Redirects descriptor 2 rather than the stderr object, so that text written straight to the
    // descriptor by a library is caught too. The flush first sends what was already buffered to
    // the old place.
    StderrCapture()
    {
        std::fflush(stderr);
        // A second descriptor on the real stderr, the one way back once descriptor 2 points at the
        // temporary file.
        saved_ = dup(2);
        file_ = std::tmpfile();
        dup2(fileno(file_), 2);
    }
    // Puts stderr back when a test returns before calling take(); after take() it does nothing.
    ~StderrCapture() { restore(); }
    QByteArray take()
    {
        // Must come before the reading: it flushes the last text into the file and ends the
        // redirection, so that nothing more is written while the file position is moved back.
        restore();
        QByteArray text;
        std::rewind(file_);
        char buffer[512];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            text.append(buffer, int(got));
        return text;
    }

private:
    void restore()
    {
        // saved_ is -1 once stderr is back, so the second call, from the destructor after take(),
        // does not close a descriptor number that may by then belong to something else.
        if (saved_ < 0)
            return;
        // Text still buffered belongs to the capture. Flushed after the dup2 below, it would land
        // on the real stderr and be missing from take().
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    FILE *file_ = nullptr;
};

} // namespace

// Qt Test runs the slots in the order declared here, with init() and cleanup() around each test
// and each data row. They share one server and one BASS_Init for the whole process, so a test must
// put back what it changes there, such as the server's default sink. The files a test plays are
// made on demand in dir_ and found again by name.
class TestBass : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void deviceList();
    void playsOnDefaultSinkOnly();
    void formats_data();
    void formats();
    void badFiles_data();
    void badFiles();
    void noHandleIsHarmless();
    void pauseAndResume();
    void restartPlaysFromStart();
    void soundAfterIdleIsWhole();
    void stopSilencesAndReleases();
    void stoppingEarlierSoundLeavesLaterOne();
    void soundAfterStopIsWhole();
    void moveContinuesOnOtherDevice();
    void volumeScalesEveryDevice();
    void volumeRejectsOutOfRange_data();
    void volumeRejectsOutOfRange();
    void eightySoundsAtOnce();
    void thousandsOfPlaysReleaseFiles();
    void defaultDeviceFollowsServerDefault();
    void exitWhilePlayingIsClean();

private:
    QString tone(const QString &name, double frequency, double seconds = 0.5, int rate = 44100,
                 int channels = 1, int format = soundwriter::kWav, double amplitude = 0.5);
    QString ramp(const QString &name);

    // Started in initTestCase() before BASS_Init, which needs a server to connect to.
    std::unique_ptr<PulseServer> server_;
    QTemporaryDir dir_;
};

// Makes the file on first use and hands out the same one afterwards. The name alone decides that,
// so a name must go with one set of parameters: a second call with another frequency would get the
// old sound. Returns a null string if writing fails, which shows up in the test as a stream that
// cannot be made.
QString TestBass::tone(const QString &name, double frequency, double seconds, int rate,
                       int channels, int format, double amplitude)
{
    const QString path = dir_.filePath(name);
    if (!QFile::exists(path) &&
        !soundwriter::writeTone(QFile::encodeName(path).toStdString(), format, rate, channels,
                                seconds, frequency, amplitude))
        return QString();
    return path;
}

// 44100 frames at 44100 a second, so the frame number over the rate is the place in seconds that
// rampPlace() reads back. Reuse by name and failure work as in tone().
QString TestBass::ramp(const QString &name)
{
    const QString path = dir_.filePath(name);
    if (!QFile::exists(path) &&
        !soundwriter::writeSound(
            QFile::encodeName(path).toStdString(), soundwriter::kWav, 44100, 1, 44100,
            [](long frame, int) { return float(kRampFloor + kRampRise * frame / 44100.0); }))
        return QString();
    return path;
}

void TestBass::initTestCase()
{
    QVERIFY(dir_.isValid());
    server_ = std::make_unique<PulseServer>();
    // A skip here skips the whole run, so a machine without PulseAudio does not report failures.
    if (!server_->start())
        QSKIP(qPrintable(QStringLiteral("No PulseAudio server could be started: ") +
                         server_->errorString()));
    QVERIFY(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    // The library can be set up once per process; a second call must be refused and leave the
    // first one working for the tests below.
    QVERIFY(!BASS_Init(-1, 44100, 0, nullptr, nullptr));
    // A null sink nobody plays on mixes 2 s ahead, and a new client's low
    // latency takes back only milliseconds of that: sounds would wait behind
    // the silence until it has played out. With the library's output open on
    // devA that takes up to 2 s; waiting here keeps the first test like the
    // rest.
    const auto settled = [&] {
        // -1, for a sink that pactl did not list, counts as not settled, so the wait goes on until
        // a real figure under 100 ms is read.
        const double ahead = mixedAheadMs(*server_, QStringLiteral("devA"));
        return ahead >= 0 && ahead < 100;
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 3000);
}

// The volume belongs to the library, not to a stream, and volumeScalesEveryDevice() leaves it at
// 0. Without this, the tests after it would record silence.
void TestBass::init()
{
    QVERIFY(BASS_SetVolume(1.0f));
}

// Runs after a failed test too. Many handles have ended or been stopped by then, so the result of
// BASS_ChannelStop is not looked at.
void TestBass::cleanup()
{
    for (const HSTREAM handle : qAsConst(madeStreams))
        BASS_ChannelStop(handle);
    madeStreams.clear();
}

void TestBass::deviceList()
{
    // Number 0 is the default output and follows the server; 1 and 2 are the two sinks. Other
    // tests rely on this order when they move a stream to device 2.
    BASS_DEVICEINFO info{};
    QVERIFY(BASS_GetDeviceInfo(0, &info));
    QCOMPARE(QString::fromUtf8(info.name), QStringLiteral("默认输出设备"));
    QVERIFY(info.flags & BASS_DEVICE_DEFAULT);
    QVERIFY(info.flags & BASS_DEVICE_INIT);
    QVERIFY(BASS_GetDeviceInfo(1, &info));
    QCOMPARE(QString::fromUtf8(info.name), QStringLiteral("DeviceA"));
    QCOMPARE(QString::fromUtf8(info.driver), QStringLiteral("devA"));
    QVERIFY(BASS_GetDeviceInfo(2, &info));
    QCOMPARE(QString::fromUtf8(info.name), QStringLiteral("DeviceB"));
    QVERIFY(!(info.flags & BASS_DEVICE_DEFAULT));
    // A number past the last device must return false and leave the caller's struct as it was; the
    // flags value 7 is there to show a write.
    BASS_DEVICEINFO untouched{"x", "y", 7};
    QVERIFY(!BASS_GetDeviceInfo(3, &untouched));
    QCOMPARE(untouched.flags, DWORD(7));
    QVERIFY(!BASS_GetDeviceInfo(0, nullptr));
}

void TestBass::playsOnDefaultSinkOnly()
{
    // Both sinks are recorded, so that a sound on the wrong one shows up as well as a sound
    // missing from the right one.
    MonitorRecorder a(QStringLiteral("devA")), b(QStringLiteral("devB"));
    QVERIFY(a.start() && b.start());
    // The recorders have been running since start(). Cutting at these counts leaves out what they
    // took before the sound.
    const int startA = a.count(), startB = b.count();
    const HSTREAM h = create(tone(QStringLiteral("default.wav"), 440, 0.5));
    QVERIFY(h != 0);
    QVERIFY(BASS_ChannelPlay(h, TRUE));
    QTest::qWait(800);
    const QVector<float> onA = a.samples().mid(startA), onB = b.samples().mid(startB);
    const Sounding heard = sounding(onA);
    QVERIFY2(std::abs(heard.seconds - 0.5) < 0.02, qPrintable(QString::number(heard.seconds)));
    // sounding() reports seconds; times 16000 they are sample positions. The tone was written with
    // amplitude 0.5, so over 0.4 means it came through near full level.
    QVERIFY(toneLevel(onA, int(heard.first * 16000), int(heard.last * 16000), 440) > 0.4);
    QCOMPARE(sounding(onB).seconds, 0.0);
}

// Writes the files the rows name before any row runs. The rows without a Xing frame and the
// low-rate MP3 get a tolerance of 0.06 s, the other MP3 encodings 0.03 s and the WAV data 0.02 s.
void TestBass::formats_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("frequency");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("tolerance");

    // libsndfile's encoder puts a Xing frame first; the real files here come
    // from many encoders, with and without it, with and without ID3 tags.
    const QString mp3 = tone(QStringLiteral("plain.mp3"), 700, 0.5, 44100, 2, soundwriter::kMp3);
    // Overwrites the marker with as many zero bytes, so the frame keeps its length and the frames
    // after it stay in place. A match at byte 64 or later is taken for sound data and left alone.
    QByteArray bare = readAll(mp3);
    for (const char *tag : {"Xing", "Info"}) {
        const int at = bare.indexOf(tag);
        if (at >= 0 && at < 64)
            bare.replace(at, 4, QByteArray(4, '\0'));
    }
    const QString noXing = dir_.filePath(QStringLiteral("noxing.mp3"));
    const QString tagged = dir_.filePath(QStringLiteral("tagged.mp3"));
    const QString taggedNoXing = dir_.filePath(QStringLiteral("tagged-noxing.mp3"));
    QVERIFY(writeAll(noXing, bare));
    QVERIFY(writeAll(tagged, id3Tag() + readAll(mp3)));
    QVERIFY(writeAll(taggedNoXing, id3Tag() + bare));
    const QString chinese = dir_.filePath(QStringLiteral("音效/掌声 一.mp3"));
    // The folder must exist before the copy, as QFile::copy does not create it. The path mixes
    // Chinese characters and a space, and the file is a WAV under an MP3 name.
    QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("音效")));
    QVERIFY(QFile::copy(tone(QStringLiteral("chinese-src.wav"), 900, 0.5), chinese));

    // The kind of file has to be told from its contents, since the name says MP3.
    QTest::newRow("WAV named .mp3")
        << tone(QStringLiteral("wave.mp3"), 500, 0.5) << 500.0 << 0.5 << 0.02;
    QTest::newRow("MP3 with Xing frame") << mp3 << 700.0 << 0.5 << 0.03;
    QTest::newRow("MP3 without Xing frame") << noXing << 700.0 << 0.5 << 0.06;
    QTest::newRow("MP3 with ID3 tag") << tagged << 700.0 << 0.5 << 0.03;
    QTest::newRow("MP3 with ID3, no Xing") << taggedNoXing << 700.0 << 0.5 << 0.06;
    // Shows that the file's rate is respected: 8000 samples played at 44100 a second would last
    // 0.18 s instead of 1 s, and the tone would be far above 600 Hz.
    QTest::newRow("8 kHz mono WAV, 1 s")
        << tone(QStringLiteral("low.wav"), 600, 1.0, 8000) << 600.0 << 1.0 << 0.02;
    QTest::newRow("22.05 kHz MP3, 1 s")
        << tone(QStringLiteral("low.mp3"), 800, 1.0, 22050, 1, soundwriter::kMp3) << 800.0 << 1.0
        << 0.06;
    QTest::newRow("stereo 48 kHz WAV")
        << tone(QStringLiteral("stereo.wav"), 1200, 0.5, 48000, 2) << 1200.0 << 0.5 << 0.02;
    QTest::newRow("Chinese path") << chinese << 900.0 << 0.5 << 0.02;
}

void TestBass::formats()
{
    QFETCH(QString, path);
    QFETCH(double, frequency);
    QFETCH(double, seconds);
    QFETCH(double, tolerance);
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const int start = a.count();
    const HSTREAM h = create(path);
    QVERIFY(h != 0);
    QVERIFY(BASS_ChannelPlay(h, TRUE));
    // The sound's own length plus 300 ms for it to start and to leave the sink.
    QTest::qWait(int(seconds * 1000) + 300);
    const QVector<float> s = a.samples().mid(start);
    const Sounding heard = sounding(s);
    QVERIFY2(std::abs(heard.seconds - seconds) < tolerance,
             qPrintable(QStringLiteral("sounded %1 s").arg(heard.seconds)));
    // No starved decoder; a busy server may skip a few ms.
    TAMBREL_VERIFY_TIMING(heard.longestGap < 0.03, qPrintable(QString::number(heard.longestGap)));
    // Measures the pitch over 1600 samples either side of the middle, 0.2 s in all, away from the
    // edges, where an MP3 may fade or ring.
    const int mid = int((heard.first + heard.last) / 2 * MonitorRecorder::rate);
    QVERIFY(toneLevel(s, mid - 1600, mid + 1600, frequency) > 0.3);
}

void TestBass::badFiles_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("mayPlay");

    const QByteArray wav = readAll(tone(QStringLiteral("whole.wav"), 440, 0.5));
    const QByteArray mp3 =
        readAll(tone(QStringLiteral("whole.mp3"), 440, 0.5, 44100, 1, soundwriter::kMp3));
    QByteArray random(20000, '\0');
    // A fixed seed gives the same noise in each run, so a failing row can be repeated. The byte is
    // taken from bit 16 up because the low bits of such a generator repeat after a short cycle.
    quint32 seed = 12345;
    for (char &c : random) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    // Past the bytes searched for a first MPEG frame.
    QByteArray largeRandom;
    // 400 times 20000 bytes is 8,000,000.
    for (int i = 0; i < 400; ++i)
        largeRandom += random;
    // A WAV saying it holds MPEG layer III, with 20000 bytes of noise as data.
    const QByteArray wavMpeg = QByteArray("RIFF\x44\x4e\0\0WAVEfmt \x10\0\0\0\x55\0\x02\0"
                                          "\x44\xac\0\0\0\x3e\0\0\x01\0\0\0data\x20\x4e\0\0",
                                          44) +
                               random;
    // Data with zero bytes inside is given with its length, as it would otherwise end at the first
    // one. The cut files are taken from sounds that play when whole, so the cut alone makes them
    // bad.
    const struct
    {
        const char *name;
        QByteArray data;
    } files[] = {
        {"empty.mp3", QByteArray()},
        {"random.mp3", random},
        {"random-after-sync.mp3", QByteArray("\xff\xfb\x90\xc4", 4) + random},
        {"random-after-id3.mp3", id3Tag() + random},
        {"html.mp3",
         "<html><head><title>404 Not Found</title></head><body>Not Found</body></html>"},
        {"wav-header-only.mp3", wav.left(44)},
        {"wav-header-cut.mp3", wav.left(20)},
        {"riff-garbage.mp3", QByteArray("RIFF\x10\0\0\0WAVEjunkjunkjunk", 24) + random.left(100)},
        {"mp3-cut.mp3", mp3.left(mp3.size() / 3)},
        {"mp3-first-bytes.mp3", mp3.left(3)},
        {"random-8mb.mp3", largeRandom},
        {"html-then-random.mp3", "<html><body>Moved</body></html>\r\n" + random},
        {"wav-mpeg-noise.mp3", wavMpeg},
    };
    for (const auto &file : files) {
        const QString path = dir_.filePath(QString::fromUtf8(file.name));
        QVERIFY(writeAll(path, file.data));
        // The cut MP3 still holds whole frames at its start, so it may give a stream or not; the
        // other files must give none.
        QTest::newRow(file.name) << path << (qstrcmp(file.name, "mp3-cut.mp3") == 0);
    }
    QTest::newRow("missing") << dir_.filePath(QStringLiteral("missing.mp3")) << false;
    QTest::newRow("directory") << dir_.path() << false;
    const QString fifo = dir_.filePath(QStringLiteral("fifo.mp3"));
    // Opening a pipe for reading waits until somebody opens it for writing, and nobody does here.
    // A library that simply opened the path would hang the test.
    QVERIFY(QFile::exists(fifo) || mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    QTest::newRow("named pipe") << fifo << false;
    QTest::newRow("empty path") << QString() << false;
}

// Checks two things: a bad file makes no stream and no sound, and neither the library nor a
// decoder beneath it prints anything. A row that may play is held to the second only.
void TestBass::badFiles()
{
    QFETCH(QString, path);
    QFETCH(bool, mayPlay);
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const int start = a.count();
    StderrCapture capture;
    const HSTREAM h = create(path);
    // Played whatever the handle is, as a caller that ignores a failed creation would do. The wait
    // then gives other threads time to print or to sound.
    BASS_ChannelPlay(h, TRUE);
    QTest::qWait(300);
    // Taken before the checks, so that stderr is back in place when a failure is reported.
    const QByteArray noise = capture.take();
    QVERIFY2(noise.isEmpty(), noise.constData());
    if (!mayPlay) {
        QCOMPARE(h, HSTREAM(0));
        QCOMPARE(sounding(a.samples().mid(start)).seconds, 0.0);
    }
}

void TestBass::noHandleIsHarmless()
{
    const HSTREAM played = create(tone(QStringLiteral("short.wav"), 440, 0.05));
    QVERIFY(played != 0);
    // No handle, an arbitrary number, and one that the rising count has not reached yet.
    for (const DWORD handle : {DWORD(0), DWORD(0xdeadbeef), DWORD(played + 1000)}) {
        QVERIFY(!BASS_ChannelPlay(handle, TRUE));
        QVERIFY(!BASS_ChannelPlay(handle, FALSE));
        QVERIFY(!BASS_ChannelPause(handle));
        QVERIFY(!BASS_ChannelStop(handle));
        QVERIFY(!BASS_ChannelSetDevice(handle, 1));
    }
    // The devices are 0, 1 and 2, so 3 is the first that does not exist. The stream must survive
    // the refusal, as the stop below still succeeds.
    QVERIFY(!BASS_ChannelSetDevice(played, 3));
    QVERIFY(!BASS_ChannelPause(played)); // not playing yet
    QVERIFY(BASS_ChannelStop(played));
    QVERIFY(BASS_StreamCreateFile(FALSE, nullptr, 0, 0, 0) == 0);
    QVERIFY(BASS_StreamCreateFile(TRUE, nullptr, 0, 10, 0) == 0);
    // Handles are never handed out twice.
    const HSTREAM next = create(tone(QStringLiteral("short.wav"), 440, 0.05));
    // The first stream was stopped above, and its number still must not come back: a caller
    // holding the old handle would otherwise control a new sound.
    QVERIFY(next > played);
}

void TestBass::pauseAndResume()
{
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const int start = a.count();
    const HSTREAM h = create(tone(QStringLiteral("pause.wav"), 440, 0.6));
    QVERIFY(BASS_ChannelPlay(h, TRUE));
    QTest::qWait(200);
    QVERIFY(BASS_ChannelPause(h));
    // Already paused, so there is nothing to pause and the call reports false.
    QVERIFY(!BASS_ChannelPause(h));
    QTest::qWait(400);
    QVERIFY(BASS_ChannelPlay(h, FALSE));
    QTest::qWait(700);
    const Sounding heard = sounding(a.samples().mid(start));
    // The sounding time leaves out the pause: about 0.2 s before it and 0.4 s after make 0.6 s.
    // More would mean a part was played twice, less that a part was lost. The gap must match the
    // 0.4 s pause.
    QVERIFY2(std::abs(heard.seconds - 0.6) < 0.02, qPrintable(QString::number(heard.seconds)));
    QVERIFY2(heard.longestGap > 0.3 && heard.longestGap < 0.55,
             qPrintable(QString::number(heard.longestGap)));
    QVERIFY(!BASS_ChannelPlay(h, FALSE)); // ended: released
}

void TestBass::restartPlaysFromStart()
{
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const int start = a.count();
    const HSTREAM h = create(tone(QStringLiteral("restart.wav"), 440, 0.5));
    QVERIFY(BASS_ChannelPlay(h, TRUE));
    QTest::qWait(250);
    QVERIFY(BASS_ChannelPlay(h, FALSE)); // playing: goes on unchanged
    // If this call were ignored like the one before it, only 0.5 s would be heard in all.
    QVERIFY(BASS_ChannelPlay(h, TRUE));
    QTest::qWait(800);
    const Sounding heard = sounding(a.samples().mid(start));
    // About 0.25 s, then the whole 0.5 s again.
    QVERIFY2(heard.seconds > 0.70 && heard.seconds < 0.80,
             qPrintable(QString::number(heard.seconds)));
    TAMBREL_VERIFY_TIMING(heard.longestGap < 0.03, qPrintable(QString::number(heard.longestGap)));
}

void TestBass::soundAfterIdleIsWhole()
{
    // An output with nothing to play runs dry; what starts next must still be
    // heard from its first sample to its last, however long the pause was.
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const QString path = tone(QStringLiteral("afteridle.wav"), 440, 0.1);
    for (const int idleMs : {1500, 300, 40}) {
        // The quiet spell is longer than idleMs after the first round: the 250 ms wait below
        // outlasts the 0.1 s sound by about 150 ms, so 40 means nearly 0.2 s.
        QTest::qWait(idleMs);
        const int start = a.count();
        QVERIFY(BASS_ChannelPlay(create(path), TRUE));
        QTest::qWait(250);
        const QVector<float> s = a.samples().mid(start);
        const Sounding heard = sounding(s);
        QVERIFY2(std::abs(heard.seconds - 0.1) < 0.01,
                 qPrintable(QStringLiteral("after %1 ms: %2 s").arg(idleMs).arg(heard.seconds)));
        TAMBREL_VERIFY_TIMING(
            heard.longestGap == 0.0,
            qPrintable(QStringLiteral("after %1 ms: gap %2 s").arg(idleMs).arg(heard.longestGap)));
        QVERIFY(toneLevel(s, int(heard.first * 16000), int(heard.last * 16000), 440) > 0.4);
    }
}

void TestBass::stopSilencesAndReleases()
{
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const int start = a.count();
    const HSTREAM h = create(tone(QStringLiteral("stop.wav"), 440, 1.0));
    QVERIFY(BASS_ChannelPlay(h, TRUE));
    QTest::qWait(300);
    // Counted from start, because the recording is cut there before this index is used.
    const int stoppedAt = a.count() - start;
    QVERIFY(BASS_ChannelStop(h));
    // A stop releases the stream, so from here on the handle is unknown and each call must return
    // false, even a play from the start.
    QVERIFY(!BASS_ChannelStop(h));
    QVERIFY(!BASS_ChannelPlay(h, FALSE));
    QVERIFY(!BASS_ChannelPlay(h, TRUE));
    QVERIFY(!BASS_ChannelPause(h));
    QVERIFY(!BASS_ChannelSetDevice(h, 2));
    QTest::qWait(500);
    const QVector<float> s = a.samples().mid(start);
    // Proves the sound was there to be stopped; without it the silence checked next would pass for
    // a sound that never started.
    QVERIFY(sounding(s.mid(0, stoppedAt)).seconds > 0.1);
    // The first rate / 20 samples, 50 ms, after the stop are left out, for what the sink had
    // already taken.
    QCOMPARE(sounding(s.mid(stoppedAt + MonitorRecorder::rate / 20)).seconds, 0.0);
}

void TestBass::stoppingEarlierSoundLeavesLaterOne()
{
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const int start = a.count();
    // At 0.3 each the two tones add up to 0.6 at most, so they do not clip, and their frequencies
    // let each be measured while both sound.
    const HSTREAM first =
        create(tone(QStringLiteral("first.wav"), 440, 1.0, 44100, 1, soundwriter::kWav, 0.3));
    const HSTREAM second =
        create(tone(QStringLiteral("second.wav"), 1000, 1.0, 44100, 1, soundwriter::kWav, 0.3));
    QVERIFY(first && second);
    BASS_ChannelPlay(first, TRUE);
    BASS_ChannelPlay(second, TRUE);
    QTest::qWait(300);
    const int stoppedAt = a.count() - start;
    BASS_ChannelStop(first);
    QTest::qWait(400);
    const QVector<float> s = a.samples().mid(start);
    // The windows keep 50 ms away from the stop on both sides. At 16000 a second they run from
    // 3200 to 800 samples before it and from 800 to 4000 after it.
    const int r = MonitorRecorder::rate;
    QVERIFY(toneLevel(s, stoppedAt - r / 5, stoppedAt - r / 20, 440) > 0.2);
    QVERIFY(toneLevel(s, stoppedAt + r / 20, stoppedAt + r / 4, 440) < 0.01);
    QVERIFY(toneLevel(s, stoppedAt + r / 20, stoppedAt + r / 4, 1000) > 0.2);
}

void TestBass::soundAfterStopIsWhole()
{
    // As a click with "stop the previous sound" does: the stop drops what the
    // server had queued of the old sound, never the start of the new one. The
    // old sound is quiet, so that only the new one passes the louder threshold.
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const QString quiet =
        tone(QStringLiteral("previous.wav"), 1000, 1.0, 44100, 1, soundwriter::kWav, 0.1);
    const QString next = tone(QStringLiteral("next.wav"), 440, 0.1);
    for (int round = 0; round < 3; ++round) {
        const HSTREAM previous = create(quiet);
        QVERIFY(BASS_ChannelPlay(previous, TRUE));
        QTest::qWait(200);
        // Taken before the stop, so that the start of the new sound cannot fall outside the
        // recording.
        const int start = a.count();
        QVERIFY(BASS_ChannelStop(previous));
        QVERIFY(BASS_ChannelPlay(create(next), TRUE));
        QTest::qWait(300);
        const QVector<float> s = a.samples().mid(start);
        // The old sound has amplitude 0.1 and the new one 0.5. A threshold of 0.2 lies between
        // them, so a remnant of the old one does not lengthen the new one.
        const Sounding heard = sounding(s, 0.2);
        TAMBREL_VERIFY_TIMING(std::abs(heard.seconds - 0.1) < 0.01 && heard.longestGap == 0.0,
                              qPrintable(QStringLiteral("round %1: %2 s, gap %3 s")
                                             .arg(round)
                                             .arg(heard.seconds)
                                             .arg(heard.longestGap)));
        const int r = MonitorRecorder::rate;
        // From 20 to 100 ms after the stop, while the new tone sounds: less than a tenth of the
        // old tone's level may be left beneath it.
        QVERIFY(toneLevel(s, r / 50, r / 10, 1000) < 0.01);
    }
}

// Uses the ramp instead of a tone because a tone cannot tell which of its samples was heard. Here
// the level at the end of A and at the start of B gives the exact place in the sound on each side
// of the move.
void TestBass::moveContinuesOnOtherDevice()
{
    MonitorRecorder a(QStringLiteral("devA")), b(QStringLiteral("devB"));
    QVERIFY(a.start() && b.start());
    const int startA = a.count(), startB = b.count();
    const HSTREAM h = create(ramp(QStringLiteral("move.wav")));
    QVERIFY(BASS_ChannelPlay(h, TRUE));
    QTest::qWait(400);
    // Read just before the move, so A's sound should end close to it: at most 30 ms before or 50
    // ms after.
    const double movedAt = double(a.count() - startA) / MonitorRecorder::rate;
    QVERIFY(BASS_ChannelSetDevice(h, 2));
    QTest::qWait(1000);
    const QVector<float> sa = a.samples().mid(startA), sb = b.samples().mid(startB);
    const Sounding onA = sounding(sa);
    QVERIFY2(
        onA.first < movedAt && onA.last > movedAt - 0.03 && onA.last < movedAt + 0.05,
        qPrintable(
            QStringLiteral("A %1..%2 s, moved at %3 s").arg(onA.first).arg(onA.last).arg(movedAt)));
    // A played the sound from its start, B went on from the sample where A
    // stopped, to the end: each sample once. The monitor misses up to its 2 ms
    // fragment of what the sink rewound to start a stream at once.
    const RampEdges onRampA = rampEdges(sa), onRampB = rampEdges(sb);
    // An edge of -1 would make rampPlace() read outside the recording.
    QVERIFY(onRampA.first >= 0 && onRampB.first >= 0);
    const double startedAt = rampPlace(sa, onRampA.first, 1);
    const double leftAt = rampPlace(sa, onRampA.last, -1);
    const double wentOnAt = rampPlace(sb, onRampB.first, 1);
    const double endedAt = rampPlace(sb, onRampB.last, -1);
    // wentOnAt above leftAt means that part of the sound was lost, below it that part was heard
    // twice. Either may be up to 3 ms, which on the ramp is a difference in level of 0.0024.
    QVERIFY2(startedAt < 0.003 && std::abs(wentOnAt - leftAt) < 0.003 && endedAt > 0.997,
             qPrintable(QStringLiteral("A from %1 to %2 s of the sound, B from %3 to %4 s")
                            .arg(startedAt)
                            .arg(leftAt)
                            .arg(wentOnAt)
                            .arg(endedAt)));
}

void TestBass::volumeScalesEveryDevice()
{
    MonitorRecorder a(QStringLiteral("devA")), b(QStringLiteral("devB"));
    QVERIFY(a.start() && b.start());
    // The waits below add up to 1.05 s, less than these 1.2 s, so the silence at the end comes
    // from the volume and not from the sounds being over.
    const HSTREAM onA = create(tone(QStringLiteral("volA.wav"), 440, 1.2));
    const HSTREAM onB = create(tone(QStringLiteral("volB.wav"), 660, 1.2));
    QVERIFY(BASS_ChannelSetDevice(onB, 2));
    QTest::qWait(100); // device B's output starts
    BASS_ChannelPlay(onA, TRUE);
    BASS_ChannelPlay(onB, TRUE);
    QTest::qWait(150);
    const int fullA = a.count(), fullB = b.count();
    QTest::qWait(300);
    QVERIFY(BASS_SetVolume(0.5f));
    // Lets samples already mixed at the old volume play out, so that the next window holds the new
    // one alone.
    QTest::qWait(50);
    const int halfA = a.count(), halfB = b.count();
    QTest::qWait(300);
    QVERIFY(BASS_SetVolume(0.0f));
    QTest::qWait(50);
    const int zeroA = a.count(), zeroB = b.count();
    QTest::qWait(200);
    const QVector<float> sa = a.samples(), sb = b.samples();
    // A quarter of a second, which fits in the 300 ms waited at each volume.
    const int w = MonitorRecorder::rate / 4;
    // The level at full volume is the base for the ratios below, so they give the gain itself and
    // not the amplitude of the file.
    const double a1 = toneLevel(sa, fullA, fullA + w, 440);
    const double b1 = toneLevel(sb, fullB, fullB + w, 660);
    QVERIFY(a1 > 0.4 && b1 > 0.4);
    // The gain is the cube of the volume: 0.5 gives 1/8.
    QVERIFY2(std::abs(toneLevel(sa, halfA, halfA + w, 440) / a1 - 0.125) < 0.02,
             qPrintable(QString::number(toneLevel(sa, halfA, halfA + w, 440) / a1)));
    QVERIFY(std::abs(toneLevel(sb, halfB, halfB + w, 660) / b1 - 0.125) < 0.02);
    QVERIFY(rms(sa, zeroA, zeroA + MonitorRecorder::rate / 8) < 1e-4);
    QVERIFY(rms(sb, zeroB, zeroB + MonitorRecorder::rate / 8) < 1e-4);
}

void TestBass::volumeRejectsOutOfRange_data()
{
    QTest::addColumn<float>("volume");
    QTest::newRow("negative") << -0.01f;
    QTest::newRow("above one") << 1.01f;
    // Comparisons with NaN are false, so a check for below 0 or above 1 alone would let it
    // through.
    QTest::newRow("NaN") << std::nanf("");
    QTest::newRow("infinity") << INFINITY;
}

void TestBass::volumeRejectsOutOfRange()
{
    QFETCH(float, volume);
    QVERIFY(!BASS_SetVolume(volume));
}

// The tones run from 300 Hz to 300 + 60 * 79 = 5040 Hz, below half the recording's 16000 samples a
// second. Eighty at 0.01 add up to 0.8 at most, so the mix does not clip and each tone keeps its
// level.
void TestBass::eightySoundsAtOnce()
{
    constexpr int count = 80;
    QVector<HSTREAM> handles;
    for (int i = 0; i < count; ++i) {
        const HSTREAM h = create(tone(QStringLiteral("many%1.wav").arg(i), 300 + 60 * i, 0.9, 44100,
                                      1, soundwriter::kWav, 0.01));
        QVERIFY(h != 0);
        handles.append(h);
    }
    // Started after the files are written and the streams made, which takes a while, so the
    // recording holds little but the sounds.
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    for (const HSTREAM h : handles)
        BASS_ChannelPlay(h, TRUE);
    QTest::qWait(200);
    const int from = a.count();
    QTest::qWait(400);
#ifdef __SANITIZE_THREAD__
    // The sounds were played, which is what the thread pass looks at.
    QSKIP("ThreadSanitizer slows the mixing of eighty sounds below real time");
#endif
    const QVector<float> s = a.samples();
    // 0.3 s holds a whole number of cycles of each frequency measured, as they are multiples of 20
    // Hz and 20 * 0.3 = 6. So the tones do not leak into each other's measurement.
    const int to = from + MonitorRecorder::rate * 3 / 10;
    for (int i = 0; i < count; ++i) {
        const double level = toneLevel(s, from, to, 300 + 60 * i);
        QVERIFY2(level > 0.007, qPrintable(QStringLiteral("sound %1: %2").arg(i).arg(level)));
        // 20 Hz above each tone nothing was played, so a level there would be noise or distortion
        // from the mixing.
        QVERIFY(toneLevel(s, from, to, 320 + 60 * i) < 0.002);
    }
}

void TestBass::thousandsOfPlaysReleaseFiles()
{
    // A low limit makes a leak of one descriptor per play fail quickly.
    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    // The soft limit is lowered and not raised: it may not exceed the hard one, and a limit
    // already below 512 stays.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 512);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);

    const QString click = tone(QStringLiteral("click.wav"), 440, 0.02);
    int failures = 0;
    // 20 batches of 100 make 2000 plays, far more than 512 descriptors, while one batch alone fits
    // well within them.
    for (int batch = 0; batch < 20; ++batch) {
        for (int i = 0; i < 100; ++i) {
            const HSTREAM h = create(click);
            // With descriptors leaking, opening the file would fail once the limit is reached, and
            // the handle would be 0.
            failures += h == 0;
            BASS_ChannelPlay(h, TRUE);
            // Stops 34 of each 100 at once and lets the others play to their end, so that both
            // ways of releasing a file are used.
            if (i % 3 == 0)
                BASS_ChannelStop(h);
        }
        QTest::qWait(60);
    }
    // Put back before the checks, since a failed one returns at once and would leave the low limit
    // to the later tests.
    setrlimit(RLIMIT_NOFILE, &saved);
    QCOMPARE(failures, 0);
    // Other descriptors come and go with the server's connection; the sounds'
    // files must all be closed once they have played.
    QTRY_COMPARE_WITH_TIMEOUT(descriptorsOn(click), 0, 2000);

    // After all these plays the output must still work: a new sound is heard at its full length.
    MonitorRecorder a(QStringLiteral("devA"));
    QVERIFY(a.start());
    const int start = a.count();
    QVERIFY(BASS_ChannelPlay(create(tone(QStringLiteral("after.wav"), 440, 0.2)), TRUE));
    QTest::qWait(400);
    QVERIFY(std::abs(sounding(a.samples().mid(start)).seconds - 0.2) < 0.02);
}

void TestBass::defaultDeviceFollowsServerDefault()
{
    QVERIFY(server_->pactl({QStringLiteral("set-default-sink"), QStringLiteral("devB")}));
    // Time for the library to learn of the new default before the sound starts.
    QTest::qWait(100);
    MonitorRecorder a(QStringLiteral("devA")), b(QStringLiteral("devB"));
    QVERIFY(a.start() && b.start());
    const int startA = a.count(), startB = b.count();
    QVERIFY(BASS_ChannelPlay(create(tone(QStringLiteral("follow.wav"), 440, 0.3)), TRUE));
    QTest::qWait(500);
    // Put back before the checks, because a failed one returns at once and later tests expect devA
    // to be the default.
    QVERIFY(server_->pactl({QStringLiteral("set-default-sink"), QStringLiteral("devA")}));
    QCOMPARE(sounding(a.samples().mid(startA)).seconds, 0.0);
    QVERIFY(std::abs(sounding(b.samples().mid(startB)).seconds - 0.3) < 0.02);
}

// Runs the probe as a process of its own, since the end of a process is what is tested. The 2 s
// sound is longer than a quick exit takes, so it can still be playing then.
void TestBass::exitWhilePlayingIsClean()
{
    const QString probe =
        QCoreApplication::applicationDirPath() + QStringLiteral("/bass_exitprobe");
    QVERIFY(QFile::exists(probe));
    const QString sound = tone(QStringLiteral("exit.wav"), 440, 2.0);
    for (int run = 0; run < 20; ++run) {
        QProcess process;
        // The second argument runs through 0 to 4, so each value is tried four times; repeats help
        // to catch a failure that depends on timing.
        process.start(probe, {sound, QString::number(run % 5)});
        // A probe that hangs on its way out fails here after 10 s. A crash shows in the exit
        // status below, and an ordinary failure in the exit code.
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }
}

// Makes a QCoreApplication and no GUI, so the tests need no display but still have the event loop
// that QTest::qWait runs.
QTEST_GUILESS_MAIN(TestBass)
#include "tst_bass.moc"

// Sound on a loaded desktop: two busy loops per core at normal priority while
// a 5 s tone plays with a burst of short sounds over it, recorded at the sink;
// every silence of 2 ms or more inside the tone is a gap. The same tone from a
// plain client (pacat, 10 ms of buffer) is measured beside it in the same run.
// Usage: bench_underload [pulseaudio|pipewire] [rounds]. The board runs as a
// child process ("--board"), since the library opens once per process.
#include "audioserver.h"
#include "bass.h"
#include "pulseserver.h"
#include "soundwriter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double kToneSeconds = 5.0;
constexpr int kGapSamples = MonitorRecorder::rate / 500; // 2 ms

// The board: a long tone, then a burst of 20 short sounds over it.
int runBoard(const char *tone, const char *click)
{
    BASS_Init(-1, 44100, 0, nullptr, nullptr);
    BASS_ChannelPlay(BASS_StreamCreateFile(FALSE, tone, 0, 0, 0), TRUE);
    QThread::msleep(1000);
    for (int i = 0; i < 20; ++i) {
        BASS_ChannelPlay(BASS_StreamCreateFile(FALSE, click, 0, 0, 0), TRUE);
        QThread::msleep(100);
    }
    QThread::msleep(static_cast<unsigned long>(kToneSeconds * 1000) - 2500);
    return 0;
}

struct Gaps
{
    int count = 0;
    double longestMs = 0;
    double soundSeconds = 0;
};

// Silences inside the sound of a recording.
Gaps findGaps(const QVector<float> &s)
{
    Gaps gaps;
    int first = -1, last = -1;
    for (int i = 0; i < s.size(); ++i) {
        if (std::fabs(s[i]) > 0.05f) {
            first = first < 0 ? i : first;
            last = i;
        }
    }
    if (first < 0)
        return gaps;
    gaps.soundSeconds = double(last - first) / MonitorRecorder::rate;
    int run = 0;
    for (int i = first; i <= last; ++i) {
        if (std::fabs(s[i]) < 0.003f) {
            ++run;
            continue;
        }
        if (run >= kGapSamples) {
            ++gaps.count;
            gaps.longestMs = std::max(gaps.longestMs, 1000.0 * run / MonitorRecorder::rate);
        }
        run = 0;
    }
    return gaps;
}

// Waits while the recorder's output is read as it comes.
void pump(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs `program` under load and returns the gaps recorded at devA.
Gaps underLoad(const QString &program, const QStringList &arguments)
{
    MonitorRecorder recorder(QStringLiteral("devA"));
    if (!recorder.start())
        return {};
    std::vector<std::unique_ptr<QProcess>> loops;
    const int busy = 2 * QThread::idealThreadCount();
    for (int i = 0; i < busy; ++i) {
        loops.push_back(std::make_unique<QProcess>());
        loops.back()->start(QStringLiteral("sh"),
                            {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
    }
    pump(500);
    const int from = recorder.count();
    QProcess client;
    client.start(program, arguments);
    QElapsedTimer clock;
    clock.start();
    while (client.state() != QProcess::NotRunning && clock.elapsed() < 20000)
        pump(20);
    pump(300);
    const Gaps gaps = findGaps(recorder.samples().mid(from));
    for (auto &loop : loops) {
        loop->kill();
        loop->waitForFinished();
    }
    return gaps;
}

void print(const char *who, const Gaps &gaps)
{
    std::printf("  %-28s %4.2f s of sound, %2d gaps >= 2 ms, longest %6.1f ms\n", who,
                gaps.soundSeconds, gaps.count, gaps.longestMs);
}

bool runServer(AudioServer::Kind kind, const QString &tone, const QString &click,
               const QString &raw, int rounds)
{
    bool failed = false;
    std::unique_ptr<AudioServer> server = AudioServer::startForMeasuring(kind, &failed);
    if (!server)
        return !failed;
    std::printf("%s, %d busy loops at normal priority\n", qPrintable(server->name()),
                2 * QThread::idealThreadCount());
    for (int round = 0; round < rounds; ++round) {
        print("Tambrel (tone + 20 clicks)", underLoad(QCoreApplication::applicationFilePath(),
                                                      {QStringLiteral("--board"), tone, click}));
        print(
            "pacat, 10 ms (tone)",
            underLoad(QStringLiteral("pacat"),
                      {QStringLiteral("--latency-msec=10"), QStringLiteral("--rate=44100"),
                       QStringLiteral("--channels=2"), QStringLiteral("--format=float32le"), raw}));
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 4 && std::string(argv[1]) == "--board")
        return runBoard(argv[2], argv[3]);
    QCoreApplication application(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir dir;
    const QString tone = dir.filePath(QStringLiteral("tone.wav"));
    const QString click = dir.filePath(QStringLiteral("click.wav"));
    const QString raw = dir.filePath(QStringLiteral("tone.raw"));
    const auto sine = [](long frame, int) {
        return 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * double(frame) / 44100));
    };
    const long frames = static_cast<long>(kToneSeconds * 44100);
    if (!soundwriter::writeSound(QFile::encodeName(tone).toStdString(), soundwriter::kWav, 44100, 2,
                                 frames, sine) ||
        !soundwriter::writeSound(QFile::encodeName(raw).toStdString(),
                                 SF_FORMAT_RAW | SF_FORMAT_FLOAT, 44100, 2, frames, sine) ||
        !soundwriter::writeTone(QFile::encodeName(click).toStdString(), soundwriter::kWav, 44100, 2,
                                0.08, 1000, 0.2))
        return 1;
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    bool ok = true;
    if (only.isEmpty() || only == QLatin1String("pulseaudio"))
        ok = runServer(AudioServer::Kind::PulseAudio, tone, click, raw, rounds) && ok;
    if (only.isEmpty() || only == QLatin1String("pipewire"))
        ok = runServer(AudioServer::Kind::PipeWire, tone, click, raw, rounds) && ok;
    return ok ? 0 : 1;
}

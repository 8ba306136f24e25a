// What an open board costs the sound server when nothing plays, on a private
// PulseAudio server (with module-suspend-on-idle, as desktops load it) and a
// private PipeWire stack: the servers' CPU over 10 s with the board closed,
// with the board open just after a sound, and with the board open after its
// quiet spell (its outputs corked, so the sink may suspend). Then the first
// click after the spell: play call to the sound's arrival at the monitor.
// Goal: the servers' CPU after the spell equals the figure with the board
// closed, and that click is heard within 30 ms.
// Usage: bench_idle [pulseaudio|pipewire]. The board runs as a child process
// of this program ("--board"), so that it can be closed.
#include "audioserver.h"
#include "bass.h"
#include "onsetlistener.h"
#include "pulse/tuning.h"
#include "soundwriter.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

using benchsupport::OnsetListener;

using Clock = std::chrono::steady_clock;

constexpr int kMeasureSeconds = 10;
// The first reading starts this long after the sound.
constexpr int kAfterSoundSeconds = 3;
// Both servers suspend a sink this long after its last stream corked.
constexpr int kSuspendSeconds = 5;
// The library corks an output kCorkAfter after its last sound, so the sink is
// suspended within the first reading and the second finds it so.
static_assert(tambrel::audio::kCorkAfter + kSuspendSeconds * PA_USEC_PER_SEC <=
              (kAfterSoundSeconds + kMeasureSeconds) * PA_USEC_PER_SEC);

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The board: opens the library, then plays `sound` at every line on stdin and
// answers with the steady clock of the play call.
int runBoard(const char *sound)
{
    BASS_Init(-1, 44100, 0, nullptr, nullptr);
    std::string line;
    while (std::getline(std::cin, line)) {
        const HSTREAM handle = BASS_StreamCreateFile(FALSE, sound, 0, 0, 0);
        const long long at = nowNs();
        BASS_ChannelPlay(handle, TRUE);
        std::printf("%lld\n", at);
        std::fflush(stdout);
    }
    return 0;
}

double percentOfCore(const AudioServer &server)
{
    const double before = server.cpuSeconds();
    QThread::sleep(kMeasureSeconds);
    return 100.0 * (server.cpuSeconds() - before) / kMeasureSeconds;
}

QString sinkState(AudioServer &server)
{
    for (const QString &row : server
                                  .pactlOutput({QStringLiteral("list"), QStringLiteral("short"),
                                                QStringLiteral("sinks")})
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = row.split(QLatin1Char('\t'));
        if (fields.size() > 1 && fields[1] == QLatin1String("devA"))
            return fields.last();
    }
    return QStringLiteral("?");
}

// Plays once through the board; milliseconds from the play call to the sound
// at devA's monitor, dated by arrival; -1 if none came.
double clickToSound(QProcess &board)
{
    // Its reading thread never ends, so neither does the listener. It wakes
    // the sink as the click does, only a moment before.
    auto &listener = *new OnsetListener;
    if (!listener.start("devA.monitor", 1.0))
        return -1;
    const Clock::time_point armedAt = Clock::now();
    listener.arm(armedAt);
    board.write("play\n");
    if (!board.waitForReadyRead(2000))
        return -1;
    // Both processes read the same monotonic clock.
    const long long playedAt = board.readLine().trimmed().toLongLong();
    const double byArrival = listener.waitForSound(2000);
    if (byArrival < 0)
        return -1;
    const double armedNs = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(armedAt.time_since_epoch()).count());
    return byArrival - (static_cast<double>(playedAt) - armedNs) / 1e6;
}

bool runServer(AudioServer::Kind kind, const QString &sound)
{
    bool failed = false;
    std::unique_ptr<AudioServer> server = AudioServer::startForMeasuring(kind, &failed);
    if (!server)
        return !failed;
    if (kind == AudioServer::Kind::PulseAudio)
        server->pactl({QStringLiteral("load-module"), QStringLiteral("module-suspend-on-idle"),
                       QStringLiteral("timeout=%1").arg(kSuspendSeconds)});
    std::printf("%s\n", qPrintable(server->name()));

    QThread::sleep(7);
    std::printf("  board closed:              sink %-9s servers %5.2f %% of a core\n",
                qPrintable(sinkState(*server)), percentOfCore(*server));

    QProcess board;
    board.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    board.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--board"), sound});
    if (!board.waitForStarted())
        return false;
    board.write("play\n");
    board.waitForReadyRead(5000);
    board.readAll();
    QThread::sleep(kAfterSoundSeconds);
    std::printf("  open, just after a sound:  sink %-9s servers %5.2f %% of a core\n",
                qPrintable(sinkState(*server)), percentOfCore(*server));
    std::printf("  open, after its quiet spell: sink %-7s servers %5.2f %% of a core\n",
                qPrintable(sinkState(*server)), percentOfCore(*server));
    std::printf("  first click after the spell: %.1f ms to the monitor (by arrival)\n",
                clickToSound(board));
    QThread::sleep(1);
    std::printf("  a click while it is awake:   %.1f ms\n", clickToSound(board));
    board.closeWriteChannel();
    board.waitForFinished(3000);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && std::string(argv[1]) == "--board")
        return runBoard(argv[2]);
    QCoreApplication application(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir dir;
    const QString sound = dir.filePath(QStringLiteral("click.wav"));
    if (!soundwriter::writeTone(QFile::encodeName(sound).toStdString(), soundwriter::kWav, 44100, 2,
                                0.1, 440))
        return 1;
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    bool ok = true;
    if (only.isEmpty() || only == QLatin1String("pulseaudio"))
        ok = runServer(AudioServer::Kind::PulseAudio, sound) && ok;
    if (only.isEmpty() || only == QLatin1String("pipewire"))
        ok = runServer(AudioServer::Kind::PipeWire, sound) && ok;
    return ok ? 0 : 1;
}

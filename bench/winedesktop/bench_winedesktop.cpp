// The Windows build's tambrel.exe under Wine on a private desktop (Xvfb and
// openbox) over a private PulseAudio server with null sinks, from outside:
// - start to first paint: from starting the Wine process to the moment its
//   main window shows what it shows once settled (eight rows of its pixels,
//   read every millisecond or so), beside startup_window.exe, a bare Qt window
//   of the same size from the same folder, the two started in turn;
// - click to sound: an XTest click (press, 60 ms, release) on button 101 to
//   the sound's arrival at devA's monitor, beside click_plain.exe, one button
//   that plays the same WAV file through a running shared-mode WASAPI stream
//   with a 10 ms buffer, in rounds that start each program in turn.
// Both run from one copy of the portable folder with its 80 sound files
// already there (so no download runs), in one Wine prefix whose services stay
// up. Figures of Wine, not of Windows. Goal: the click's median and p95 at
// most 10 ms above the plain button's, no click missed; the start is
// reported only.
// Usage: TAMBREL_WINDOWS_BUILD=<cross build> bench_winedesktop [ROUNDS [FRAGMENT_MS]]:
// ROUNDS starts of each program (20), the monitor read in fragments of
// FRAGMENT_MS (0.5). Without Wine, Xvfb, openbox or the Windows build it
// says why and exits with status 0.
#include "audioserver.h"
#include "benchutil.h"
#include "clickfigures.h"
#include "onsetlistener.h"
#include "soundcatalogue.h"
#include "soundwriter.h"
#include "startupfigures.h"
#include "winedesktop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kClickRounds = 3;
constexpr int kClicksPerRound = 10;

// A loopback port that refuses connections: bound, never listening, kept
// until exit so nobody else takes it. The web panel's page fails at once.
int deadPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 9; // discard: nothing listens there on this machine
    return ntohs(address.sin_port);
}

QString missing(const QString &folder)
{
    if (!QFileInfo(QStringLiteral("/usr/lib/wine/wine64")).isExecutable())
        return QStringLiteral("Wine is not installed");
    for (const char *program : {"Xvfb", "openbox"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            return QString::fromLatin1(program) + QStringLiteral(" is not installed");
    if (qEnvironmentVariableIsEmpty("TAMBREL_WINDOWS_BUILD"))
        return QStringLiteral("no Windows build: set TAMBREL_WINDOWS_BUILD");
    for (const char *exe :
         {"tambrel.exe", "startup_window.exe", "click_plain.exe", "prefix_idle.exe"})
        if (!QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(exe)))
            return QStringLiteral("the Windows build has no %1 in %2").arg(exe, folder);
    return {};
}

// The portable folder copied with every sound file in place: the tone, under
// each name the catalogue gives.
bool prepare(const QString &from, const QString &to, const QString &wav)
{
    if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from, to}) != 0 ||
        !soundwriter::writeTone(wav.toStdString(), soundwriter::kWav, 44100, 2, kClickSoundSeconds))
        return false;
    for (const SoundEntry &entry : soundCatalogue()) {
        const QString path = to + entry.localPath();
        if (!QDir().mkpath(QFileInfo(path).path()) || !QFile::copy(wav, path))
            return false;
    }
    return true;
}

QString loadAverage()
{
    QFile load(QStringLiteral("/proc/loadavg"));
    return load.open(QIODevice::ReadOnly) ? QString::fromLatin1(load.readAll().trimmed())
                                          : QStringLiteral("?");
}

QString wineVersion()
{
    QProcess wine;
    wine.start(QStringLiteral("/usr/lib/wine/wine64"), {QStringLiteral("--version")});
    return wine.waitForFinished(10000) ? QString::fromUtf8(wine.readAllStandardOutput().trimmed())
                                       : QStringLiteral("Wine");
}

void row(const char *what, const std::vector<double> &ms, const QString &tail)
{
    std::printf("  %-34s median %7.1f ms   p95 %7.1f ms   min %7.1f   max %7.1f   %s\n", what,
                benchsupport::quantile(ms, 0.5), benchsupport::quantile(ms, 0.95),
                benchsupport::quantile(ms, 0), benchsupport::quantile(ms, 1), qPrintable(tail));
}

void printStartup(const StartupFigures &figures, int rounds)
{
    std::printf("\nstart of the Wine process to the main window's first paint, %d starts each, "
                "in turn\n",
                rounds);
    if (!figures.error.isEmpty()) {
        std::printf("  not measured: %s\n", qPrintable(figures.error));
        return;
    }
    const QString runs = QStringLiteral("(%1 runs)").arg(figures.tambrelMs.size());
    row("tambrel.exe", figures.tambrelMs, runs);
    row("bare Qt window (startup_window)", figures.windowMs, runs);
    std::printf("  tambrel.exe - bare window: %+.1f ms median, %+.1f ms p95\n",
                benchsupport::quantile(figures.tambrelMs, 0.5) -
                    benchsupport::quantile(figures.windowMs, 0.5),
                benchsupport::quantile(figures.tambrelMs, 0.95) -
                    benchsupport::quantile(figures.windowMs, 0.95));
}

void printClicks(const ClickFigures &tambrel, const ClickFigures &plain, double fragmentMs)
{
    std::printf("\nclick (press, 60 ms, release) to the sound's arrival at devA's monitor, from "
                "the release, read in %.1f ms fragments; %d rounds of %d clicks each, in turn\n",
                fragmentMs, kClickRounds, kClicksPerRound);
    for (const auto &[what, figures] :
         {std::pair<const char *, const ClickFigures *>{"tambrel.exe", &tambrel},
          {"plain WASAPI button (click_plain)", &plain}}) {
        if (!figures->error.isEmpty()) {
            std::printf("  %-34s not measured: %s\n", what, qPrintable(figures->error));
            continue;
        }
        row(what, figures->ms,
            QStringLiteral("missed %1 of %2").arg(figures->missed).arg(figures->clicks));
    }
    if (!tambrel.error.isEmpty() || !plain.error.isEmpty() || tambrel.ms.empty() ||
        plain.ms.empty())
        return;
    const double median =
        benchsupport::quantile(tambrel.ms, 0.5) - benchsupport::quantile(plain.ms, 0.5);
    const double p95 =
        benchsupport::quantile(tambrel.ms, 0.95) - benchsupport::quantile(plain.ms, 0.95);
    std::printf("  tambrel.exe - plain button: %+.1f ms median, %+.1f ms p95   goal <= +10 ms "
                "each, no click missed: %s\n",
                median, p95, median <= 10 && p95 <= 10 && tambrel.missed == 0 ? "met" : "NOT met");
    std::printf("  tambrel.exe's web panel (its second window) came %.1f s after the start "
                "(median); its clicks waited for it\n",
                benchsupport::quantile(tambrel.windowsMs, 0.5) / 1000);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const double fragmentMs = argc > 2 ? std::atof(argv[2]) : 0.5;
    if (rounds < 1 || !(fragmentMs >= 0.1 && fragmentMs <= 100)) {
        std::printf("usage: %s [ROUNDS (1 or more, 20)] [FRAGMENT_MS (0.1-100, 0.5)]\n", argv[0]);
        return 2;
    }
    const QString built =
        qEnvironmentVariable("TAMBREL_WINDOWS_BUILD") + QStringLiteral("/bench/winedesktop/folder");
    const QString why = missing(built);
    if (!why.isEmpty()) {
        std::printf("bench_winedesktop not run: %s\n", qPrintable(why));
        return 0;
    }
    QTemporaryDir scratch;
    const QString folder = scratch.filePath(QStringLiteral("Tambrel"));
    const QString wav = scratch.filePath(QStringLiteral("tone.wav"));
    if (!scratch.isValid() || !prepare(built, folder, wav)) {
        std::printf("could not prepare %s\n", qPrintable(folder));
        return 1;
    }
    qputenv("TAMBREL_PAGE_ORIGIN", "http://127.0.0.1:" + QByteArray::number(deadPort()));

    bool failed = false;
    const std::unique_ptr<AudioServer> server =
        AudioServer::startForMeasuring(AudioServer::Kind::PulseAudio, &failed);
    if (!server)
        return failed ? 1 : 0;
    // Its reading thread ends with the server only.
    auto &listener = *new benchsupport::OnsetListener;
    if (!listener.start("devA.monitor", fragmentMs)) {
        std::printf("no recorder on devA.monitor\n");
        return 1;
    }
    WineDesktop desktop;
    QString failure;
    if (!desktop.start(folder, &failure)) {
        std::printf("no private desktop: %s\n", qPrintable(failure));
        return 1;
    }
    std::printf("%s on Xvfb with openbox, over a private PulseAudio server (null sinks), one "
                "prefix; load average at the start: %s\n",
                qPrintable(wineVersion()), qPrintable(loadAverage()));
    std::printf("These figures describe Wine on Linux, not Windows.\n");

    const StartupFigures startup = measureStartup(desktop, rounds);
    printStartup(startup, rounds);
    ClickFigures tambrel, plain;
    measureClicks(desktop, listener, wav, kClickRounds, kClicksPerRound, &tambrel, &plain);
    printClicks(tambrel, plain, fragmentMs);
    std::printf("\nload average at the end: %s\n", qPrintable(loadAverage()));
    return startup.error.isEmpty() && tambrel.error.isEmpty() && plain.error.isEmpty() ? 0 : 1;
}

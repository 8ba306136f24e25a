// Click to sound, from outside: on a private X server and a private PulseAudio
// server, then a private PipeWire stack, an XTest click on a sound button to
// the first sound at the default sink's monitor, over 60 clicks in three
// rounds that the programs take in turn, for Tambrel itself and for two small
// Qt programs that play the same WAV file with QSoundEffect and QMediaPlayer.
// While Tambrel and QSoundEffect are open after their last clicks, the
// servers' CPU is sampled and, on PipeWire, the graph's period (its quantum)
// is read with pw-profiler beside the latency each program's streams ask for;
// the recorder's small fragments ask for less, so the quantum is the
// recorder's choice and the programs' requests tell what they would cost
// alone. A click is taken as a person makes it: press, about 60 ms held,
// release; a Qt button acts on release, so the click is dated from the
// release, and its sound by its arrival at the recorder.
// A fourth program is Tambrel's own window with QSoundEffect in place of the
// audio library: Qt repaints a released button before it reports the click,
// and Tambrel's window paints far more than one plain button, so this row
// shows what the audio library itself takes off.
// Usage: bench_click [MONITOR_FRAGMENT_MS]: the monitor is read in fragments
// of 0.5 ms unless told otherwise; the smallest fragment asked for sets how
// often the null sink mixes, so run it with 10 too for a sink that runs in
// 10 ms blocks. Goal, on PulseAudio and on PipeWire: Tambrel's median <=
// 1.0 x the one-button QSoundEffect program's in the same run, no click
// missed.
#include "benchutil.h"
#include "loopbackport.h"
#include "onsetlistener.h"
#include "pipewiregraph.h"
#include "pipewireserver.h"
#include "privatedesktop.h"
#include "pulseserver.h"
#include "soundwriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

using benchsupport::OnsetListener;

constexpr int kClicks = 20; // per round
constexpr int kRounds = 3;
constexpr int kHoldMs = 60; // press to release, as a person clicks
constexpr double kToneSeconds = 0.2;

using Clock = OnsetListener::Clock;

void sleepMs(int ms)
{
    QThread::msleep(static_cast<unsigned long>(ms));
}

struct Result
{
    std::vector<double> ms;
    int missed = 0;
    QString error;
    QString whileOpen; // what the server did with the program open, if measured

    // Takes in another round's clicks.
    void add(const Result &round)
    {
        ms.insert(ms.end(), round.ms.begin(), round.ms.end());
        missed += round.missed;
        if (error.isEmpty())
            error = round.error;
        if (!round.whileOpen.isEmpty())
            whileOpen = round.whileOpen;
    }
};

// What the server does while a program (`pid`, 0 for none) is open and quiet
// after its clicks.
QString serverCost(const AudioServer &server, const QString &folder, qint64 pid)
{
    const double before = server.cpuSeconds();
    QThread::msleep(2000);
    const double percent = 100.0 * (server.cpuSeconds() - before) / 2.0;
    QString text = QStringLiteral("servers' CPU %1 % of a core").arg(percent, 0, 'f', 1);
    if (const auto *pipeWire = dynamic_cast<const PipeWireServer *>(&server)) {
        const double periodUs = benchsupport::graphPeriodUs(*pipeWire, folder);
        const int rate = benchsupport::graphRate(*pipeWire);
        text += periodUs > 0 ? QStringLiteral(", graph quantum %1 frames at %2 Hz (%3 ms)")
                                   .arg(std::lround(periodUs * rate / 1e6))
                                   .arg(rate)
                                   .arg(periodUs / 1000, 0, 'f', 2)
                             : QStringLiteral(", graph quantum not read (no pw-profiler data)");
        if (pid > 0) {
            const QStringList asked = benchsupport::requestedLatencies(*pipeWire, pid);
            text += asked.isEmpty()
                        ? QStringLiteral("; the program has no stream")
                        : QStringLiteral("; its streams ask ") + asked.join(QStringLiteral(", "));
        }
    }
    return text;
}

// Starts `program`, finds its fixed-size window, raises it above the
// program's other windows and clicks (x, y) inside it kClicks times.
Result measure(Display *display, OnsetListener &listener, const QString &program,
               const QStringList &arguments, const QProcessEnvironment &environment,
               const QString &workingDir, int x, int y, int settleMs,
               const std::function<QString(qint64)> &whileOpen = {})
{
    Result result;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(workingDir);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        result.error = QStringLiteral("could not start ") + program;
        return result;
    }
    if (!benchsupport::pointInFixedWindow(display, process, settleMs, x, y)) {
        result.error = QStringLiteral("no window of ") + program;
        process.kill();
        process.waitForFinished(5000);
        return result;
    }

    for (int i = 0; i < kClicks; ++i) {
        listener.waitForSilence(150, 3000);
        XTestFakeButtonEvent(display, 1, True, 0);
        XSync(display, False);
        sleepMs(kHoldMs);
        // The button acts on release: that is the click's moment.
        const auto start = Clock::now();
        listener.arm(start);
        XTestFakeButtonEvent(display, 1, False, 0);
        XFlush(display);
        const double ms = listener.waitForSound(1000);
        if (ms < 0)
            ++result.missed;
        else
            result.ms.push_back(ms);
        sleepMs(static_cast<int>(kToneSeconds * 1000) + 150);
    }
    if (whileOpen)
        result.whileOpen = whileOpen(process.processId());
    process.kill();
    process.waitForFinished(5000);
    return result;
}

void report(const char *what, const Result &r)
{
    if (!r.error.isEmpty()) {
        std::printf("%-28s not measured: %s\n", what, qPrintable(r.error));
        return;
    }
    std::printf("%-28s median %7.2f ms   p90 %7.2f ms   p95 %7.2f ms   min %7.2f   max %7.2f   "
                "missed %d of %d\n",
                what, benchsupport::quantile(r.ms, 0.5), benchsupport::quantile(r.ms, 0.9),
                benchsupport::quantile(r.ms, 0.95), benchsupport::quantile(r.ms, 0),
                benchsupport::quantile(r.ms, 1), r.missed, kRounds * kClicks);
    if (!r.whileOpen.isEmpty())
        std::printf("%-28s   open, quiet: %s\n", "", qPrintable(r.whileOpen));
}

// The four programs on `server`, with the monitor read by a listener of its
// own; prints their figures.
bool measureOn(AudioServer &server, Display *display, const QString &displayName, double fragmentMs,
               const QString &wav, const QString &dir, const QString &appDir)
{
    if (!server.missingProgram().isEmpty()) {
        std::printf("%s not measured: %s is not installed\n", qPrintable(server.name()),
                    qPrintable(server.missingProgram()));
        return true;
    }
    if (!server.start()) {
        std::printf("no private %s server: %s\n", qPrintable(server.name()),
                    qPrintable(server.errorString()));
        return false;
    }
    // Its reading thread ends with the server; the object stays for it.
    auto *listener = new OnsetListener;
    if (!listener->start("devA.monitor", fragmentMs)) {
        std::printf("cannot record devA.monitor on %s\n", qPrintable(server.name()));
        return false;
    }
    // Built now: start() pointed PULSE_SERVER at this server.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), displayName);
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    QProcessEnvironment tambrelEnvironment = environment;
    tambrelEnvironment.insert(
        QStringLiteral("TAMBREL_PAGE_ORIGIN"),
        QStringLiteral("http://127.0.0.1:%1").arg(benchsupport::refusingPort()));
    if (geteuid() == 0)
        tambrelEnvironment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"),
                                  QStringLiteral("1"));
    const QString appExe = appDir + QStringLiteral("/tambrel");
    const QString shellExe = appDir + QStringLiteral("/click_shell_soundeffect");
    // The servers' cost with a program open is read once, in the last round.
    const std::function<QString(qint64)> cost = [&server, &dir](qint64 pid) {
        return serverCost(server, dir, pid);
    };
    const std::function<QString(qint64)> noCost;

    // Button 101: group box at (10, 4) in the page, the button at (7, 14) in
    // the box, 70 x 35; its middle. The programs take turns, a round of
    // kClicks each, so a slow spell of the machine falls on all of them.
    Result tambrel, soundEffect, mediaPlayer, shell;
    for (int round = 0; round < kRounds; ++round) {
        const bool last = round == kRounds - 1;
        tambrel.add(measure(display, *listener, appExe, {}, tambrelEnvironment, appDir, 10 + 7 + 35,
                            4 + 14 + 17, 3000, last ? cost : noCost));
        soundEffect.add(measure(display, *listener, QStringLiteral(CLICK_SOUNDEFFECT), {wav},
                                environment, dir, 100, 50, 1500, last ? cost : noCost));
        mediaPlayer.add(measure(display, *listener, QStringLiteral(CLICK_MEDIAPLAYER), {wav},
                                environment, dir, 100, 50, 1500));
        shell.add(measure(display, *listener, shellExe, {}, environment, appDir, 10 + 7 + 35,
                          4 + 14 + 17, 1500));
    }
    const QString closed = serverCost(server, dir, 0);

    std::printf("%s: click (press, %d ms, release) -> first sound at the sink's monitor, from the "
                "release, read in %.1f ms fragments; %d clicks each\n",
                qPrintable(server.name()), kHoldMs, fragmentMs, kRounds * kClicks);
    report("Tambrel", tambrel);
    report("Qt QSoundEffect", soundEffect);
    report("Qt QMediaPlayer", mediaPlayer);
    report("Same window, QSoundEffect", shell);
    std::printf("%-28s   %s\n", "Only the recorder open:", qPrintable(closed));
    const auto ratio = [](const std::vector<double> &a, const std::vector<double> &b) {
        return a.empty() || b.empty()
                   ? 0.0
                   : benchsupport::quantile(a, 0.5) / benchsupport::quantile(b, 0.5);
    };
    std::printf("Tambrel / Qt QSoundEffect median: %.2f   goal <= 1.0 x Qt QSoundEffect's median "
                "in this run, no click missed\n",
                ratio(tambrel.ms, soundEffect.ms));
    std::printf("Tambrel / its window with QSoundEffect median: %.2f\n",
                ratio(tambrel.ms, shell.ms));
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double fragmentMs = argc > 1 ? std::atof(argv[1]) : 0.5;
    if (!(fragmentMs >= 0.1 && fragmentMs <= 100)) {
        std::printf("usage: %s [MONITOR_FRAGMENT_MS (0.1-100, default 0.5)]\n", argv[0]);
        return 2;
    }
    QTemporaryDir dir;
    QProcess xvfb;
    Display *display = benchsupport::openClickableDisplay(xvfb);
    if (!display)
        return 1;

    // Tambrel reads its sounds from mp3/ beside the executable.
    const QString wav = dir.filePath(QStringLiteral("tone.wav"));
    const QString appDir = dir.filePath(QStringLiteral("app"));
    if (!soundwriter::writeTone(wav.toStdString(), soundwriter::kWav, 44100, 2, kToneSeconds) ||
        !QDir().mkpath(appDir + QStringLiteral("/mp3")) ||
        !QFile::copy(wav, appDir + QStringLiteral("/mp3/101.mp3")) ||
        !QFile::copy(QStringLiteral(TAMBREL_EXECUTABLE), appDir + QStringLiteral("/tambrel")) ||
        !QFile::copy(QStringLiteral(CLICK_SHELL_SOUNDEFFECT),
                     appDir + QStringLiteral("/click_shell_soundeffect"))) {
        std::printf("could not prepare %s\n", qPrintable(appDir));
        return 1;
    }

    bool ok = true;
    for (const auto kind : {AudioServer::Kind::PulseAudio, AudioServer::Kind::PipeWire}) {
        std::unique_ptr<AudioServer> server = AudioServer::create(kind);
        ok = measureOn(*server, display, QString::fromLatin1(DisplayString(display)), fragmentMs,
                       wav, dir.path(), appDir) &&
             ok;
    }
    XCloseDisplay(display);
    xvfb.terminate();
    xvfb.waitForFinished(3000);
    return ok ? 0 : 1;
}

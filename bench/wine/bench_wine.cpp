// The Windows build of the audio library under Wine, beside the cheapest
// event-driven shared-mode WASAPI client (plainclient.cpp), both playing
// through Wine's audio driver into a private PulseAudio server with null
// sinks. Each runs in a Wine prefix of its own, one after the other, and makes
// the calls sent over a loopback connection (lineremote.h): libraryremote.exe
// the library's, plainclient.exe its own.
// Starts: a short loud click (50 ms at 0.5) started kStartsPerLaunch times in
// each of kLaunches starts of the program, with nothing else playing, and with
// one and eight long faint tones playing (60 s at 0.0008, under the
// listener's threshold together), timed from the program's own stamp just
// before the play call (its clock mapped onto ours by the quickest of
// kClockPings round trips, again before every case) to the click's arrival
// at devA's monitor (OnsetListener, 400 ms fragments, as bench_start reads
// PulseAudio). Between starts: until the click was heard, then a random 100
// to 300 ms. The library's click is a 16-bit 44100 Hz WAV whose stream is
// made beforehand; the plain client's a tone it made itself.
// CPU, each run in a fresh start of the program, the two programs' runs
// taken in turn so that drift on a shared machine falls on both alike: 0, 1,
// 8 and 80 sounds of 10 s started at once, over kCpuWindow from the first
// call: utime and stime of the Wine process that runs the .exe (found in
// /proc by a mark in its environment and its command line), of the prefix's
// other Wine processes (wineserver and Wine's services), and of the server.
// The library creates a stream on a WAV file of its own per sound
// (libraryremote inits it at 44100 Hz, as the board does) and decodes it; the
// plain client mixes voices of one tone it made beforehand. Under each
// figure, the program's four busiest threads: time on a CPU (schedstat) and
// voluntary context switches per second.
// Goals: the library's start p95 no later than the plain client's in every
// case; its program CPU at most the plain client's at 1 and 8 sounds.
// Needs TAMBREL_WINDOWS_BUILD (the cross build folder) and Wine; without them
// it says why and exits with status 0.
#include "audioserver.h"
#include "benchutil.h"
#include "onsetlistener.h"
#include "soundwriter.h"
#include "wineprogram.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using benchsupport::OnsetListener;
using Clock = std::chrono::steady_clock;

// A stream under Wine keeps the queue it settled on at its start, which
// differs by several ms from one start of the program to the next: the starts
// are spread over several.
constexpr int kLaunches = 3;
constexpr int kStartsPerLaunch = 20;
constexpr int kMostBackground = 8;
constexpr double kClickSeconds = 0.05;
constexpr double kClickLevel = 0.5;
constexpr double kFaintSeconds = 60;
constexpr double kFaintLevel = 0.0008;
constexpr int kHeardWithinMs = 1000;
constexpr int kClockPings = 30;
constexpr double kCpuSoundSeconds = 10;
constexpr double kCpuLevel = 0.01;
constexpr int kMostSounds = 80;
constexpr auto kCpuWindow = std::chrono::milliseconds(10500);
// Each count is played this many times; the run with the median program CPU
// is shown, since one run on a shared machine varies by half.
constexpr int kCpuRuns = 5;

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Wine's drive Z: is the root of the file system.
QByteArray windowsPath(const QString &path)
{
    return (QStringLiteral("Z:") + QString(path).replace(QLatin1Char('/'), QLatin1Char('\\')))
        .toUtf8();
}

QList<QByteArray> fileFields(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().split('\0') : QList<QByteArray>();
}

// utime + stime from a /proc stat file, in seconds; 0 when it is gone.
double statCpuSeconds(const QString &path)
{
    QFile stat(path);
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which may itself hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() <= 12)
        return 0;
    return (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// One thread's CPU seconds and voluntary context switches (its waits) so far.
struct ThreadUse
{
    QString name;
    double cpu = 0;
    long long waits = 0;
};

QMap<qint64, ThreadUse> threadUse(qint64 pid)
{
    QMap<qint64, ThreadUse> use;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString folder = tasks + QLatin1Char('/') + task;
        ThreadUse thread;
        // Its first field is the time on a CPU in ns, finer than stat's ticks.
        QFile schedstat(folder + QStringLiteral("/schedstat"));
        if (schedstat.open(QIODevice::ReadOnly))
            thread.cpu = schedstat.readAll().split(' ').value(0).toDouble() / 1e9;
        QFile comm(folder + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly))
            thread.name = QString::fromUtf8(comm.readAll().trimmed());
        QFile status(folder + QStringLiteral("/status"));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : status.readAll().split('\n'))
                if (line.startsWith("voluntary_ctxt_switches:"))
                    thread.waits = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
        use.insert(task.toLongLong(), thread);
    }
    return use;
}

// The four threads that used the most CPU between `before` and `after`, each
// named by its command and its place among the process's threads, with how
// often it went to sleep.
QString busiestThreads(const QMap<qint64, ThreadUse> &before, const QMap<qint64, ThreadUse> &after,
                       double seconds)
{
    struct Row
    {
        QString name;
        double cpu;
        double waitsPerSecond;
    };
    std::vector<Row> rows;
    int place = 0;
    for (auto it = after.begin(); it != after.end(); ++it) {
        const ThreadUse start = before.value(it.key());
        rows.push_back({QStringLiteral("%1 #%2").arg(it.value().name).arg(++place),
                        it.value().cpu - start.cpu,
                        double(it.value().waits - start.waits) / seconds});
    }
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.cpu > b.cpu; });
    QStringList text;
    for (size_t i = 0; i < std::min<size_t>(4, rows.size()); ++i)
        text << QStringLiteral("%1 %2 s, %3 waits/s")
                    .arg(rows[i].name)
                    .arg(rows[i].cpu, 0, 'f', 3)
                    .arg(rows[i].waitsPerSecond, 0, 'f', 0);
    return text.join(QStringLiteral("; "));
}

// A Windows program of the cross build in a Wine prefix of its own, making
// the calls sent to it one a line.
class Remote
{
public:
    Remote(const QString &launcher, const QString &exe, const QByteArray &mark)
        : launcher_(launcher), exe_(exe), mark_(mark)
    {}
    ~Remote() { stop(); }
    Remote(const Remote &) = delete;
    Remote &operator=(const Remote &) = delete;

    // Boots the prefix; false, with `why` set, when it fails.
    bool boot(QString *why)
    {
        markEnvironment();
        if (!wine_.boot() || !listener_.listen(QHostAddress::LocalHost)) {
            *why = QStringLiteral("wineboot failed, or no loopback port");
            return false;
        }
        return true;
    }

    // Starts the program, ending the one before, and waits for its
    // connection; false, with `why` set, when it does not come.
    bool launch(QString *why)
    {
        quit();
        markEnvironment();
        if (!wine_.start(launcher_, {QString::number(listener_.serverPort())}) ||
            !listener_.waitForNewConnection(60000)) {
            *why = QStringLiteral("%1 did not connect: %2").arg(exe_, wine_.output());
            return false;
        }
        socket_.reset(listener_.nextPendingConnection());
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        pid_ = programPid();
        if (pid_ <= 0) {
            *why = QStringLiteral("no process runs %1").arg(exe_);
            return false;
        }
        return true;
    }

    void stop()
    {
        quit();
        wine_.kill();
    }

    // Sends one call; its answer, empty when none came.
    QByteArray call(const QByteArray &line)
    {
        socket_->write(line + '\n');
        socket_->flush();
        QElapsedTimer timer;
        timer.start();
        while (!socket_->canReadLine() && timer.elapsed() < 20000)
            socket_->waitForReadyRead(100);
        return socket_->readLine().trimmed();
    }

    // Maps the program's clock onto ours by the quickest of kClockPings round
    // trips; returns that round trip in ms.
    double syncClock()
    {
        long long best = std::numeric_limits<long long>::max();
        for (int i = 0; i < kClockPings; ++i) {
            const long long sent = nowNs();
            const long long theirs = call("clock").toLongLong();
            const long long back = nowNs();
            if (back - sent < best) {
                best = back - sent;
                offsetNs_ = theirs - (sent + back) / 2;
            }
        }
        return best / 1e6;
    }
    // A stamp of the program's clock on ours, in ns.
    long long local(long long theirs) const { return theirs - offsetNs_; }

    // CPU seconds of the Wine process that runs the .exe.
    double programCpu() const { return statCpuSeconds(QStringLiteral("/proc/%1/stat").arg(pid_)); }
    // CPU seconds of the prefix's other Wine processes still running.
    double helperCpu() const
    {
        double seconds = 0;
        for (const qint64 pid : markedProcesses())
            if (pid != pid_)
                seconds += statCpuSeconds(QStringLiteral("/proc/%1/stat").arg(pid));
        return seconds;
    }
    QMap<qint64, ThreadUse> threads() const { return threadUse(pid_); }

    // Ends the program; the prefix stays.
    void quit()
    {
        if (!socket_)
            return;
        socket_->write("quit\n");
        socket_->waitForBytesWritten(1000);
        wine_.waitForEnd(5000);
        socket_.reset();
    }

private:
    // Every Wine process of the prefix inherits it: that finds them in /proc.
    void markEnvironment() const { qputenv("TAMBREL_BENCH_WINE", mark_); }
    QList<qint64> markedProcesses() const
    {
        const QByteArray entry = "TAMBREL_BENCH_WINE=" + mark_;
        QList<qint64> pids;
        for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const qint64 pid = name.toLongLong(&number);
            if (number && fileFields(QStringLiteral("/proc/%1/environ").arg(pid)).contains(entry))
                pids.append(pid);
        }
        return pids;
    }
    // Wine gives the process that runs a program the program's path as its
    // first argument; the launcher's shell has its own.
    qint64 programPid() const
    {
        for (const qint64 pid : markedProcesses()) {
            const QList<QByteArray> arguments =
                fileFields(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (!arguments.isEmpty() && QString::fromUtf8(arguments.first()).endsWith(exe_))
                return pid;
        }
        return 0;
    }

    const QString launcher_;
    const QString exe_;
    const QByteArray mark_;
    WineProgram wine_;
    QTcpServer listener_;
    std::unique_ptr<QTcpSocket> socket_;
    qint64 pid_ = 0;
    long long offsetNs_ = 0;
};

// What bench_wine asks of either program.
class Player
{
public:
    explicit Player(Remote &remote) : remote(remote) {}
    virtual ~Player() = default;
    // Makes everything ready before it plays; false when it cannot.
    virtual bool open() = 0;
    virtual void prepareClick() {}
    // Plays the click: the program's stamp just before the call, 0 on failure.
    virtual long long playClick() = 0;
    virtual void startBackground(int count) = 0;
    virtual void stopBackground() = 0;
    // Starts `count` long sounds at once; how many it took.
    virtual int playSounds(int count) = 0;
    // What the program says of its stream, if anything.
    virtual QString about() { return {}; }

    Remote &remote;
};

struct Files
{
    QString click, faint;
    QStringList sounds; // kMostSounds files of kCpuSoundSeconds
};

class LibraryPlayer : public Player
{
public:
    LibraryPlayer(Remote &remote, const Files &files) : Player(remote), files_(files) {}
    bool open() override { return remote.call("init\t-1\t44100") == "1"; }
    void prepareClick() override { click_ = create(files_.click); }
    long long playClick() override { return remote.call("play\t" + click_).toLongLong(); }
    void startBackground(int count) override
    {
        for (int i = 0; i < count; ++i) {
            background_.append(create(files_.faint));
            remote.call("play\t" + background_.last());
        }
    }
    void stopBackground() override
    {
        for (const QByteArray &handle : qAsConst(background_))
            remote.call("stop\t" + handle);
        background_.clear();
    }
    int playSounds(int count) override
    {
        QList<QByteArray> handles;
        for (int i = 0; i < count; ++i)
            handles.append(create(files_.sounds[i]));
        int played = 0;
        for (const QByteArray &handle : qAsConst(handles))
            played += remote.call("play\t" + handle).toLongLong() != 0 ? 1 : 0;
        return played;
    }

private:
    QByteArray create(const QString &path) { return remote.call("create\t" + windowsPath(path)); }

    const Files &files_;
    QByteArray click_;
    QList<QByteArray> background_;
};

class PlainPlayer : public Player
{
public:
    using Player::Player;
    bool open() override
    {
        info_ = remote.call("info");
        click_ = tone(1000, kClickSeconds, kClickLevel);
        faint_ = tone(440, kFaintSeconds, kFaintLevel);
        sound_ = tone(440, kCpuSoundSeconds, kCpuLevel);
        return !info_.isEmpty() && !click_.isEmpty() && !faint_.isEmpty() && !sound_.isEmpty();
    }
    long long playClick() override { return remote.call("play\t" + click_).toLongLong(); }
    void startBackground(int count) override
    {
        for (int i = 0; i < count; ++i)
            remote.call("play\t" + faint_);
    }
    void stopBackground() override { remote.call("stop"); }
    int playSounds(int count) override
    {
        int played = 0;
        for (int i = 0; i < count; ++i)
            played += remote.call("play\t" + sound_).toLongLong() != 0 ? 1 : 0;
        return played;
    }
    QString about() override
    {
        const QList<QByteArray> fields = info_.split('\t');
        if (fields.size() != 3)
            return {};
        return QStringLiteral("mix rate %1 Hz, buffer %2 frames, device period %3 frames")
            .arg(QString::fromUtf8(fields[0]), QString::fromUtf8(fields[1]),
                 QString::fromUtf8(fields[2]));
    }

private:
    QByteArray tone(double frequency, double seconds, double level)
    {
        const QByteArray id =
            remote.call(QByteArrayLiteral("tone\t") + QByteArray::number(frequency) + '\t' +
                        QByteArray::number(seconds) + '\t' + QByteArray::number(level));
        return id == "unknown" ? QByteArray() : id;
    }

    QByteArray info_;
    QByteArray click_, faint_, sound_;
};

// Starts over every start of the program.
struct Starts
{
    std::vector<double> ms;        // play call to sound
    std::vector<double> callMs;    // line sent to the play call
    std::vector<double> launchP50; // the median of each start of the program
    double syncMs = 0;             // the clock's slowest best round trip
    int missed = 0;
};

void measureStarts(Player &player, OnsetListener &listener, int background, std::mt19937 &random,
                   Starts &starts)
{
    starts.syncMs = std::max(starts.syncMs, player.remote.syncClock());
    std::vector<double> launch;
    if (background > 0) {
        player.startBackground(background);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The first of a case is not counted: the monitor may only just have
    // woken up.
    for (int i = -1; i < kStartsPerLaunch; ++i) {
        player.prepareClick();
        listener.waitForSilence(60, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 201));
        const Clock::time_point armedAt = Clock::now();
        listener.arm(armedAt);
        const long long armedNs = nowNs();
        const long long playedAt = player.playClick();
        const double heard = listener.waitForSound(kHeardWithinMs);
        if (i < 0)
            continue;
        if (heard < 0 || playedAt == 0) {
            ++starts.missed;
            continue;
        }
        const double callMs = (player.remote.local(playedAt) - armedNs) / 1e6;
        launch.push_back(heard - callMs);
        starts.callMs.push_back(callMs);
    }
    if (background > 0)
        player.stopBackground();
    starts.ms.insert(starts.ms.end(), launch.begin(), launch.end());
    starts.launchP50.push_back(benchsupport::quantile(launch, 0.5));
}

struct Cost
{
    double program = -1; // negative: not measured
    double helpers = 0;
    double server = 0;
    long long serverSwitches = 0;
    int played = 0;
    bool heard = true;
    QString threads;
    double total() const { return program + helpers + server; }
};

Cost measureCpu(Player &player, OnsetListener &listener, const AudioServer &server, int count)
{
    listener.waitForSilence(200, 5000);
    const Remote &remote = player.remote;
    Cost cost;
    const QMap<qint64, ThreadUse> threadsBefore = remote.threads();
    const double programBefore = remote.programCpu();
    const double helpersBefore = remote.helperCpu();
    const double serverBefore = server.cpuSeconds();
    const long long switchesBefore = server.contextSwitches();
    const Clock::time_point start = Clock::now();
    listener.arm(start);
    cost.played = player.playSounds(count);
    if (count > 0)
        cost.heard = listener.waitForSound(kHeardWithinMs) >= 0;
    std::this_thread::sleep_until(start + kCpuWindow);
    cost.program = remote.programCpu() - programBefore;
    cost.helpers = remote.helperCpu() - helpersBefore;
    cost.server = server.cpuSeconds() - serverBefore;
    cost.serverSwitches = server.contextSwitches() - switchesBefore;
    cost.threads = busiestThreads(threadsBefore, remote.threads(),
                                  std::chrono::duration<double>(kCpuWindow).count());
    return cost;
}

// The run with the median program CPU.
Cost median(std::vector<Cost> runs)
{
    std::sort(runs.begin(), runs.end(),
              [](const Cost &a, const Cost &b) { return a.program < b.program; });
    return runs[runs.size() / 2];
}

const int kCpuCounts[] = {0, 1, 8, kMostSounds};
const int kBackgrounds[] = {0, 1, kMostBackground};

struct Figures
{
    const char *label;
    QString about;
    QString failure; // why it was not measured
    Starts starts[3];
    Cost cpu[4];
};

// Opens the program's output in a fresh start of it; false, with the
// figures' failure set, when that fails.
bool launchAndOpen(Figures &figures, Player &player)
{
    QString why;
    if (!player.remote.launch(&why)) {
        figures.failure = why;
        return false;
    }
    if (!player.open()) {
        figures.failure = QStringLiteral("the program would not open its output");
        return false;
    }
    figures.about = player.about();
    return true;
}

// The starts over kLaunches starts of the program. A program runs alone:
// another's stream on the same sink changes how the server serves it.
void measureLaunches(Figures &figures, Player &player, OnsetListener &listener)
{
    std::printf("measuring %s...\n", figures.label);
    QString why;
    if (!player.remote.boot(&why)) {
        figures.failure = why;
        return;
    }
    std::mt19937 random(7);
    for (int launch = 0; launch < kLaunches; ++launch) {
        if (!launchAndOpen(figures, player))
            return;
        for (int i = 0; i < 3; ++i)
            measureStarts(player, listener, kBackgrounds[i], random, figures.starts[i]);
    }
    player.remote.quit();
}

// Each count's runs alternate between the two programs, and so does which
// of them goes first; one program runs at a time.
void measureCpuInTurn(Figures &ours, Player &ourPlayer, Figures &plain, Player &plainPlayer,
                      OnsetListener &listener, const AudioServer &server)
{
    std::printf("measuring CPU, the two in turn...\n");
    for (int i = 0; i < 4; ++i) {
        std::vector<Cost> ourRuns, plainRuns;
        for (int run = 0; run < kCpuRuns; ++run) {
            const bool oursFirst = run % 2 == 0;
            for (const bool measuringOurs : {oursFirst, !oursFirst}) {
                Figures &figures = measuringOurs ? ours : plain;
                Player &player = measuringOurs ? ourPlayer : plainPlayer;
                if (!launchAndOpen(figures, player))
                    return;
                (measuringOurs ? ourRuns : plainRuns)
                    .push_back(measureCpu(player, listener, server, kCpuCounts[i]));
                player.remote.quit();
            }
        }
        ours.cpu[i] = median(ourRuns);
        plain.cpu[i] = median(plainRuns);
    }
}

QString cell(const Starts &starts)
{
    char text[64];
    std::snprintf(text, sizeof text, "%5.1f / %5.1f  m%d", benchsupport::quantile(starts.ms, 0.5),
                  benchsupport::quantile(starts.ms, 0.95), starts.missed);
    return QString::fromLatin1(text);
}

void printStarts(const Figures &ours, const Figures &plain)
{
    std::printf(
        "\nplay call to the click's arrival at devA's monitor, ms p50 / p95 over %d starts, "
        "%d in each of %d starts of the program (m: missed, not heard within %d ms)\n",
        kLaunches * kStartsPerLaunch, kStartsPerLaunch, kLaunches, kHeardWithinMs);
    std::printf("  %-30s  %-22s %-22s %-22s\n", "player", "quiet", "1 playing", "8 playing");
    for (const Figures *figures : {&ours, &plain}) {
        if (!figures->failure.isEmpty()) {
            std::printf("  %-30s  not measured: %s\n", figures->label,
                        qPrintable(figures->failure));
            continue;
        }
        std::printf("  %-30s", figures->label);
        for (const Starts &starts : figures->starts)
            std::printf("  %-22s", qPrintable(cell(starts)));
        std::printf("\n");
    }
    for (const Figures *figures : {&ours, &plain}) {
        if (!figures->failure.isEmpty())
            continue;
        std::printf("  %s: p50 of each program start", figures->label);
        for (const Starts &starts : figures->starts) {
            QStringList medians;
            for (const double p50 : starts.launchP50)
                medians << QString::number(p50, 'f', 1);
            std::printf("  %s", qPrintable(medians.join(QLatin1Char(' '))));
        }
        std::printf("\n  %s: line sent to play call p50", figures->label);
        for (const Starts &starts : figures->starts)
            std::printf(" %.2f", benchsupport::quantile(starts.callMs, 0.5));
        std::printf(" ms; clock round trip");
        for (const Starts &starts : figures->starts)
            std::printf(" %.2f", starts.syncMs);
        std::printf(" ms\n");
    }
    if (ours.failure.isEmpty() && plain.failure.isEmpty()) {
        std::printf("  Tambrel p95 - plain client p95:");
        for (int i = 0; i < 3; ++i)
            std::printf(" %+.1f", benchsupport::quantile(ours.starts[i].ms, 0.95) -
                                      benchsupport::quantile(plain.starts[i].ms, 0.95));
        std::printf(" ms (quiet, 1, 8 playing)   goal <= 0 in each\n");
    }
}

void printCpu(const Figures &ours, const Figures &plain)
{
    std::printf("\nCPU seconds over %.1f s from the first call, the run with the median program "
                "figure of %d; program: the Wine process running the .exe; Wine: the prefix's "
                "wineserver and services; server: PulseAudio\n",
                std::chrono::duration<double>(kCpuWindow).count(), kCpuRuns);
    std::printf("%4s  %-30s %7s %7s %7s %7s   %6s   %s\n", "n", "player", "program", "Wine",
                "server", "total", "switch", "played");
    for (int i = 0; i < 4; ++i) {
        for (const Figures *figures : {&ours, &plain}) {
            const Cost &cost = figures->cpu[i];
            if (!figures->failure.isEmpty() || cost.program < 0) {
                std::printf("%4d  %-30s not measured\n", kCpuCounts[i], figures->label);
                continue;
            }
            std::printf("%4d  %-30s %7.2f %7.2f %7.2f %7.2f   %6lld   %d%s\n", kCpuCounts[i],
                        figures->label, cost.program, cost.helpers, cost.server, cost.total(),
                        cost.serverSwitches, cost.played, cost.heard ? "" : " (not heard)");
            std::printf("      threads: %s\n", qPrintable(cost.threads));
        }
    }
    if (ours.failure.isEmpty() && plain.failure.isEmpty()) {
        std::printf("Tambrel / plain client, program CPU: %.2f at 1, %.2f at 8 (%.2f at 80)   "
                    "goal <= 1 at 1 and 8\n",
                    ours.cpu[1].program / plain.cpu[1].program,
                    ours.cpu[2].program / plain.cpu[2].program,
                    ours.cpu[3].program / plain.cpu[3].program);
        std::printf("Tambrel / plain client, total: %.2f at 1, %.2f at 8, %.2f at 80\n",
                    ours.cpu[1].total() / plain.cpu[1].total(),
                    ours.cpu[2].total() / plain.cpu[2].total(),
                    ours.cpu[3].total() / plain.cpu[3].total());
    }
}

bool writeFiles(const QTemporaryDir &folder, Files *files)
{
    const auto write = [](const QString &path, double seconds, double frequency, double level) {
        return soundwriter::writeTone(path.toStdString(), soundwriter::kWav, 44100, 2, seconds,
                                      frequency, level);
    };
    files->click = folder.filePath(QStringLiteral("click.wav"));
    files->faint = folder.filePath(QStringLiteral("faint.wav"));
    const QString sound = folder.filePath(QStringLiteral("sound.wav"));
    if (!write(files->click, kClickSeconds, 1000, kClickLevel) ||
        !write(files->faint, kFaintSeconds, 440, kFaintLevel) ||
        !write(sound, kCpuSoundSeconds, 440, kCpuLevel))
        return false;
    for (int i = 0; i < kMostSounds; ++i) {
        files->sounds << folder.filePath(QStringLiteral("%1.wav").arg(101 + i));
        if (!QFile::copy(sound, files->sounds.last()))
            return false;
    }
    return true;
}

QString wineVersion()
{
    QProcess wine;
    wine.start(QStringLiteral("/usr/lib/wine/wine64"), {QStringLiteral("--version")});
    return wine.waitForFinished(10000) ? QString::fromUtf8(wine.readAllStandardOutput().trimmed())
                                       : QStringLiteral("Wine");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QString folder = WineProgram::windowsBuild() + QStringLiteral("/bench/wine/");
    const QString libraryLauncher = folder + QStringLiteral("libraryremote-wine");
    const QString plainLauncher = folder + QStringLiteral("plainclient-wine");
    for (const QString &launcher : {libraryLauncher, plainLauncher}) {
        const QString missing = WineProgram::missing(launcher);
        if (!missing.isEmpty()) {
            std::printf("bench_wine not run: %s\n", qPrintable(missing));
            return 0;
        }
    }
    QTemporaryDir fixtures;
    Files files;
    if (!writeFiles(fixtures, &files)) {
        std::printf("could not write the sounds\n");
        return 1;
    }
    const auto started = Clock::now();
    bool failed = false;
    const std::unique_ptr<AudioServer> server =
        AudioServer::startForMeasuring(AudioServer::Kind::PulseAudio, &failed);
    if (!server)
        return failed ? 1 : 0;
    // Its reading thread ends with the server only.
    auto &listener = *new OnsetListener;
    if (!listener.start("devA.monitor", 400)) {
        std::printf("no recorder on devA.monitor\n");
        return 1;
    }
    QFile load(QStringLiteral("/proc/loadavg"));
    std::printf("%s over a private PulseAudio server (null sinks), the Windows build's programs "
                "each in a prefix of its own; load average at the start: %s\n",
                qPrintable(wineVersion()),
                load.open(QIODevice::ReadOnly) ? load.readAll().trimmed().constData() : "?");
    std::printf("These figures describe Wine over PulseAudio on Linux, not Windows.\n");

    Figures ours{"Tambrel's audio library", {}, {}, {}, {}};
    Figures plain{"plain WASAPI client (10 ms)", {}, {}, {}, {}};
    const QByteArray mark = QByteArray::number(QCoreApplication::applicationPid());
    Remote ourRemote(libraryLauncher, QStringLiteral("libraryremote.exe"), mark + "-library");
    LibraryPlayer ourPlayer(ourRemote, files);
    measureLaunches(ours, ourPlayer, listener);
    Remote plainRemote(plainLauncher, QStringLiteral("plainclient.exe"), mark + "-plain");
    PlainPlayer plainPlayer(plainRemote);
    measureLaunches(plain, plainPlayer, listener);
    if (ours.failure.isEmpty() && plain.failure.isEmpty())
        measureCpuInTurn(ours, ourPlayer, plain, plainPlayer, listener, *server);
    ourRemote.stop();
    plainRemote.stop();
    if (!plain.about.isEmpty())
        std::printf("plain client's stream: %s\n", qPrintable(plain.about));
    printStarts(ours, plain);
    printCpu(ours, plain);
    std::printf("\nThese figures describe Wine over PulseAudio on Linux, not Windows.\n");
    std::printf("run time %.0f s\n", std::chrono::duration<double>(Clock::now() - started).count());
    return ours.failure.isEmpty() && plain.failure.isEmpty() ? 0 : 1;
}

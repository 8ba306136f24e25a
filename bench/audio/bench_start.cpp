// How soon a sound is heard after the play call, for Tambrel's audio library
// beside one QSoundEffect per sound, on a private PulseAudio server and then a
// private PipeWire stack. A short loud click (50 ms at 0.5) is started
// kStarts times in each of three cases: nothing else playing, one and eight
// long faint tones playing (60 s at 0.0008: eight together stay under the
// listener's threshold of 0.01, so it hears only the click). A start is timed
// from just before BASS_ChannelPlay(h, FALSE) (the click's stream made
// beforehand) or QSoundEffect::play to the click's arrival at devA's monitor
// (OnsetListener; fragments long enough to leave the sink its own pace, see
// measure()). Between starts: until the click was heard, then a random 100 to
// 300 ms, so that starts fall at all phases of the server's cycle. A click not
// heard within 1 s is missed. The files are 16-bit WAV, 44100 Hz stereo.
// Each player runs in a child process of its own per server ("--child"), so
// that it connects to the server under test; it takes commands on standard
// input and answers on standard output.
// On PipeWire, before the starts: the graph's quantum before a player plays,
// while it plays a 2 s tone (and the latency its nodes ask for), and 5 s after
// that tone ended.
// Goals: start p95 <= 10 ms on PulseAudio and <= 25 ms on PipeWire in every
// case; the quantum never below 512 frames at 48 kHz, and back to what it was
// within 5 s after the last sound.
// Usage: bench_start [pulseaudio|pipewire]; both when none is named.
#include "audioserver.h"
#include "bass.h"
#include "benchutil.h"
#include "onsetlistener.h"
#include "pipewiregraph.h"
#include "pulse/tuning.h"
#include "soundwriter.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QUrl>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchsupport::OnsetListener;

using Clock = std::chrono::steady_clock;

constexpr int kStarts = 50;
constexpr int kMostBackground = 8;
constexpr double kClickSeconds = 0.05;
constexpr double kClickLevel = 0.5;
constexpr double kFaintSeconds = 60;
constexpr double kFaintLevel = 0.0008;
constexpr double kToneSeconds = 2;
constexpr int kHeardWithinMs = 1000;

struct Files
{
    QString click, faint, tone;
};

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// --- Players, each in a child process ----------------------------------------
// Commands, one a line, each answered with one line:
//   prep    makes the next click ready to play        -> ok
//   play    plays it                                   -> steady clock (ns) just before the call
//   bg N    starts N faint long tones                  -> ok
//   quiet   stops them                                 -> ok
//   tone    plays the 2 s tone                         -> ok

class Player
{
public:
    virtual ~Player() = default;
    virtual void prepare() {}
    virtual void play() = 0;
    virtual void startBackground(int count) = 0;
    virtual void stopBackground() = 0;
    virtual void playTone() = 0;
};

class LibraryPlayer : public Player
{
public:
    explicit LibraryPlayer(const Files &files)
        : click_(files.click.toStdString()), faint_(files.faint.toStdString()),
          tone_(files.tone.toStdString())
    {}
    bool open() { return BASS_Init(-1, 44100, 0, nullptr, nullptr); }
    void prepare() override { next_ = BASS_StreamCreateFile(FALSE, click_.c_str(), 0, 0, 0); }
    void play() override { BASS_ChannelPlay(next_, FALSE); }
    void startBackground(int count) override
    {
        for (int i = 0; i < count; ++i) {
            background_.push_back(BASS_StreamCreateFile(FALSE, faint_.c_str(), 0, 0, 0));
            BASS_ChannelPlay(background_.back(), FALSE);
        }
    }
    void stopBackground() override
    {
        for (const HSTREAM h : background_)
            BASS_ChannelStop(h);
        background_.clear();
    }
    void playTone() override
    {
        BASS_ChannelPlay(BASS_StreamCreateFile(FALSE, tone_.c_str(), 0, 0, 0), FALSE);
    }

private:
    const std::string click_, faint_, tone_;
    HSTREAM next_ = 0;
    std::vector<HSTREAM> background_;
};

class SoundEffectPlayer : public Player
{
public:
    explicit SoundEffectPlayer(const Files &files)
    {
        effects_.push_back(effect(files.click));
        for (int i = 0; i < kMostBackground; ++i)
            effects_.push_back(effect(files.faint));
        effects_.push_back(effect(files.tone));
    }
    // Waits for every file to load; false if one does not.
    bool open()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            bool loading = false;
            for (const auto &effect : effects_) {
                if (effect->status() == QSoundEffect::Error)
                    return false;
                loading = loading || effect->status() != QSoundEffect::Ready;
            }
            if (!loading)
                return true;
        }
        return false;
    }
    void play() override { effects_.front()->play(); }
    void startBackground(int count) override
    {
        for (int i = 1; i <= count; ++i)
            effects_[i]->play();
    }
    void stopBackground() override
    {
        for (int i = 1; i <= kMostBackground; ++i)
            effects_[i]->stop();
    }
    void playTone() override { effects_.back()->play(); }

private:
    static std::unique_ptr<QSoundEffect> effect(const QString &path)
    {
        auto effect = std::make_unique<QSoundEffect>();
        effect->setSource(QUrl::fromLocalFile(path));
        return effect;
    }

    std::vector<std::unique_ptr<QSoundEffect>> effects_;
};

void answer(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void obey(Player &player, const QByteArray &command)
{
    if (command == "prep") {
        player.prepare();
    } else if (command == "play") {
        const long long at = nowNs();
        player.play();
        answer(QByteArray::number(at).constData());
        return;
    } else if (command.startsWith("bg ")) {
        player.startBackground(command.mid(3).toInt());
    } else if (command == "quiet") {
        player.stopBackground();
    } else if (command == "tone") {
        player.playTone();
    }
    answer("ok");
}

// Serves commands from standard input until it closes; the event loop runs
// meanwhile, which QSoundEffect needs.
int runChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Files files{QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]),
                      QString::fromLocal8Bit(argv[5])};
    std::unique_ptr<Player> player;
    if (std::strcmp(argv[2], "library") == 0) {
        auto library = std::make_unique<LibraryPlayer>(files);
        if (!library->open())
            return 1;
        player = std::move(library);
    } else {
        auto effects = std::make_unique<SoundEffectPlayer>(files);
        if (!effects->open())
            return 1;
        player = std::move(effects);
    }
    answer("ready");
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buffer, static_cast<int>(got));
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            obey(*player, pending.left(end));
            pending.remove(0, end + 1);
        }
    });
    return app.exec();
}

// --- The parent -----------------------------------------------------------------

struct PlayerKind
{
    const char *child; // the name given to --child
    const char *label;
};

const PlayerKind kPlayers[] = {
    {"library", "Tambrel's audio library"},
    {"soundeffect", "QSoundEffect, one per sound"},
};

class Child
{
public:
    Child(const PlayerKind &kind, const Files &files)
    {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--child"), QString::fromLatin1(kind.child), files.click,
                        files.faint, files.tone});
        ready_ = readLine(15000) == "ready";
    }
    ~Child()
    {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
    bool ready() const { return ready_; }
    qint64 pid() const { return process_.processId(); }
    // Sends `command`; its answer, empty when none came.
    QByteArray ask(const QByteArray &command)
    {
        process_.write(command + '\n');
        return readLine(5000);
    }

private:
    QByteArray readLine(int timeoutMs)
    {
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(timeoutMs))
                return {};
        }
        return process_.readLine().trimmed();
    }

    QProcess process_;
    bool ready_ = false;
};

struct Starts
{
    std::vector<double> ms;
    int missed = 0;
};

Starts measureStarts(Child &child, OnsetListener &listener, bool prepare, int background,
                     std::mt19937 &random)
{
    Starts starts;
    if (background > 0) {
        child.ask("bg " + QByteArray::number(background));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (int i = 0; i < kStarts; ++i) {
        if (prepare)
            child.ask("prep");
        listener.waitForSilence(60, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 201));
        const Clock::time_point armedAt = Clock::now();
        listener.arm(armedAt);
        const long long playedAt = child.ask("play").toLongLong();
        const double heard = listener.waitForSound(kHeardWithinMs);
        if (heard < 0 || playedAt == 0) {
            ++starts.missed;
            continue;
        }
        const double armedNs = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(armedAt.time_since_epoch())
                .count());
        starts.ms.push_back(heard - (static_cast<double>(playedAt) - armedNs) / 1e6);
    }
    if (background > 0)
        child.ask("quiet");
    return starts;
}

// The graph's quantum in frames, or "none" while it is suspended.
QString quantum(const PipeWireServer &server, const QString &folder, int rate)
{
    const double us = benchsupport::graphPeriodUs(server, folder);
    return us > 0 ? QString::number(std::lround(us * rate / 1e6)) : QStringLiteral("none");
}

void printQuantum(const PipeWireServer &server, const PlayerKind &kind, const Files &files,
                  const QString &folder)
{
    const int rate = benchsupport::graphRate(server);
    const QString before = quantum(server, folder, rate);
    Child child(kind, files);
    if (!child.ready()) {
        std::printf("  %-28s did not start\n", kind.label);
        return;
    }
    const Clock::time_point playedAt = Clock::now();
    child.ask("tone");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const QString playing = quantum(server, folder, rate);
    QStringList asked = benchsupport::requestedLatencies(server, child.pid());
    asked.removeDuplicates();
    std::this_thread::sleep_until(playedAt +
                                  std::chrono::milliseconds(int((kToneSeconds + 5) * 1000)));
    const QString after = quantum(server, folder, rate);
    std::printf("  %-28s %8s %8s %12s   %s\n", kind.label, qPrintable(before), qPrintable(playing),
                qPrintable(after),
                asked.isEmpty() ? "-" : qPrintable(asked.join(QLatin1Char(' '))));
}

void measure(AudioServer &server, const Files &files)
{
    const bool pipeWire = server.kind() == AudioServer::Kind::PipeWire;
    const double goalMs = pipeWire ? 25 : 10;
    std::printf("\n%s\n", qPrintable(server.name()));
    // Read before the recorder starts: its own request would set the quantum.
    if (const auto *pw = dynamic_cast<const PipeWireServer *>(&server)) {
        QTemporaryDir folder;
        std::printf("graph quantum, frames at %d Hz (none: suspended); goal: never below 512 at "
                    "48 kHz, back within 5 s\n",
                    benchsupport::graphRate(*pw));
        std::printf("  %-28s %8s %8s %12s   %s\n", "player", "before", "playing", "5 s after",
                    "nodes ask");
        for (const PlayerKind &kind : kPlayers)
            printQuantum(*pw, kind, files, folder.path());
    }

    // Its reading thread ends with the server only. PulseAudio hands the
    // monitor over as the sink mixes, whatever the fragment, so 400 ms ones
    // leave the sink its players' pace. pipewire-pulse holds about half a
    // fragment back and a fragment sets the recorder's request to the graph:
    // what the library asks there (kRequestPipeWire, 512 frames), the smallest
    // quantum it allows, adds at most 10.7 ms, the same for every player.
    auto &listener = *new OnsetListener;
    if (!listener.start("devA.monitor", pipeWire ? tambrel::audio::kRequestPipeWire / 48.0 : 400)) {
        std::printf("no recorder on devA.monitor\n");
        return;
    }
    std::printf("play call to the click's arrival at devA's monitor, ms p50 / p95 over %d starts "
                "(missed: not heard within %d ms); goal p95 <= %.0f\n",
                kStarts, kHeardWithinMs, goalMs);
    std::printf("  %-28s  %-22s %-22s %-22s\n", "player", "quiet", "1 playing", "8 playing");
    std::mt19937 random(7);
    for (const PlayerKind &kind : kPlayers) {
        Child child(kind, files);
        if (!child.ready()) {
            std::printf("  %-28s did not start\n", kind.label);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::printf("  %-28s", kind.label);
        for (const int background : {0, 1, kMostBackground}) {
            const Starts starts = measureStarts(
                child, listener, std::strcmp(kind.child, "library") == 0, background, random);
            char cell[64];
            std::snprintf(cell, sizeof cell, "%5.1f / %5.1f  m%d",
                          benchsupport::quantile(starts.ms, 0.5),
                          benchsupport::quantile(starts.ms, 0.95), starts.missed);
            std::printf("  %-22s", cell);
            std::fflush(stdout);
        }
        std::printf("\n");
    }
}

bool writeFiles(const QTemporaryDir &folder, Files *files)
{
    files->click = folder.filePath(QStringLiteral("click.wav"));
    files->faint = folder.filePath(QStringLiteral("faint.wav"));
    files->tone = folder.filePath(QStringLiteral("tone.wav"));
    auto write = [](const QString &path, double seconds, double frequency, double level) {
        return soundwriter::writeTone(path.toStdString(), soundwriter::kWav, 44100, 2, seconds,
                                      frequency, level);
    };
    return write(files->click, kClickSeconds, 1000, kClickLevel) &&
           write(files->faint, kFaintSeconds, 440, kFaintLevel) &&
           write(files->tone, kToneSeconds, 440, kFaintLevel);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir folder;
    Files files;
    if (!writeFiles(folder, &files)) {
        std::printf("could not write the sounds\n");
        return 1;
    }
    const auto started = Clock::now();
    const int status =
        AudioServer::measureEach(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(),
                                 [&files](AudioServer &server) { measure(server, files); });
    std::printf("\nrun time %.0f s\n",
                std::chrono::duration<double>(Clock::now() - started).count());
    return status;
}

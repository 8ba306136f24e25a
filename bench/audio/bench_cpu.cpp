// CPU of 1, 8 and 80 sounds of 10 s playing together, counted for the program
// and the sound server together, for Tambrel's audio library, for one
// QSoundEffect per sound and for SDL_mixer with one channel per sound, beside
// the CPU of only decoding the same files with libsndfile. Half the files are
// WAV, half MP3, all at the output rate. Each player runs in a child process of
// its own with its own server connection; the server's CPU (/proc/PID/stat,
// every process of it) is read when the child is ready to load and when its
// last sound has ended. A player's own figure runs from loading the files to
// the end of the last sound, so SDL_mixer's decoding of whole files at load
// time counts too.
// Runs on a private PulseAudio server and then a private PipeWire stack, each
// with null sinks. Usage: bench_cpu [pulseaudio|pipewire]; both when none is
// named.
// On PulseAudio, beside them, what keeping the sink ready costs with nothing
// played: one dry stream asking as much at a time as the board's shared
// stream (kRequestPulse). A sound started by a rewind reaches the sink's
// monitor up to one sink period late, and the smallest request of any stream
// sets that period; so any player that starts sounds within 10 ms at a
// virtual sink's monitor pays at least this. Then Tambrel and QSoundEffect at
// 1 and 8 sounds again, each beside such a stream, as a game or a call keeps
// on a host's machine.
// Goals: on PulseAudio, Tambrel <= one QSoundEffect per sound at 1 and at 8
// sounds and <= the best peer at 80; on PipeWire <= the best peer at 8 and 80;
// on both, <= 1.5 x the decode-only floor at 80 and no more per sound at 80
// than at 8.
// Beside the server's CPU, its context switches (switch): on a virtual machine
// the same number of them has been seen to cost ten times as much CPU from one
// run to the next, so they tell more steadily how much work a player makes it do.
#include "audioserver.h"
#include "bass.h"
#include "benchutil.h"
#include "paconnection.h"
#include "pulse/tuning.h"
#include "soundwriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchsupport::Connection;

constexpr double kSeconds = 10;
// Each player plays each set this many times; the run with the median total
// is shown, since a single run on a shared machine varies by half.
constexpr int kRuns = 3;
constexpr int kSdlChunkFrames = 1024;

// Decodes every file to the end; returns the frames read.
long long decodeAll(const std::vector<std::string> &paths)
{
    std::vector<float> block(4096 * 2);
    long long frames = 0;
    for (const std::string &path : paths) {
        SF_INFO info{};
        SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
        if (!file)
            continue;
        sf_count_t got;
        while ((got = sf_readf_float(file, block.data(), 4096 / info.channels)) > 0)
            frames += got;
        sf_close(file);
    }
    return frames;
}

// CPU seconds of decoding every file to the end, the median of kRuns passes:
// one pass varies by half on a shared machine, as the players do.
double medianDecodeSeconds(const std::vector<std::string> &paths)
{
    std::vector<double> passes;
    for (int i = 0; i < kRuns; ++i) {
        const double start = benchsupport::processCpuSeconds();
        decodeAll(paths);
        passes.push_back(benchsupport::processCpuSeconds() - start);
    }
    std::sort(passes.begin(), passes.end());
    return passes[kRuns / 2];
}

// --- Players, each in a child process ---------------------------------------
// A child says "ready" once its output is open, waits for a line on standard
// input, plays its files together, says "cpu SECONDS played COUNT" when the
// last has ended, and waits to be ended, its output still open.

bool waitForGo()
{
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    return std::fgets(line, sizeof line, stdin) != nullptr;
}

// Each thread's name and CPU seconds so far, from /proc/self/task.
std::string threadCpu()
{
    std::string text;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        QByteArray name =
            line.mid(line.indexOf('(') + 1, line.lastIndexOf(')') - line.indexOf('(') - 1);
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() <= 12)
            continue;
        const double seconds =
            double(fields[11].toLongLong() + fields[12].toLongLong()) / sysconf(_SC_CLK_TCK);
        text +=
            " " + name.replace(' ', '_').toStdString() + " " + std::to_string(seconds).substr(0, 5);
    }
    return text;
}

// `cpu` runs from the go to the end of the last sound; the threads' figures
// count from the child's start.
void reportAndWait(double cpu, int played)
{
    std::printf("threads%s\n", threadCpu().c_str());
    std::printf("cpu %.6f played %d\n", cpu, played);
    std::fflush(stdout);
    char line[16];
    std::fgets(line, sizeof line, stdin);
}

int playWithLibrary(const std::vector<std::string> &paths)
{
    if (!BASS_Init(-1, 44100, 0, nullptr, nullptr) || !waitForGo())
        return 1;
    const double cpu = benchsupport::processCpuSeconds();
    std::vector<HSTREAM> handles;
    for (const std::string &path : paths)
        handles.push_back(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, 0));
    int played = 0;
    for (HSTREAM h : handles)
        played += BASS_ChannelPlay(h, FALSE) ? 1 : 0;
    // A stream that has ended refuses to play again: poll until all have.
    bool playing = true;
    while (playing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        playing = false;
        for (HSTREAM h : handles)
            playing = BASS_ChannelPlay(h, FALSE) || playing;
    }
    reportAndWait(benchsupport::processCpuSeconds() - cpu, played);
    return 0;
}

int playWithSoundEffects(int argc, char **argv, const std::vector<std::string> &paths)
{
    QCoreApplication app(argc, argv);
    if (!waitForGo())
        return 1;
    const double cpu = benchsupport::processCpuSeconds();
    std::vector<QSoundEffect *> effects;
    for (const std::string &path : paths) {
        effects.push_back(new QSoundEffect(&app));
        effects.back()->setSource(QUrl::fromLocalFile(QString::fromStdString(path)));
    }
    int played = 0;
    bool started = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!started) {
            for (QSoundEffect *effect : effects) {
                if (effect->status() == QSoundEffect::Loading ||
                    effect->status() == QSoundEffect::Null)
                    return;
            }
            for (QSoundEffect *effect : effects) {
                if (effect->status() == QSoundEffect::Ready) {
                    effect->play();
                    ++played;
                }
            }
            started = true;
            return;
        }
        for (QSoundEffect *effect : effects) {
            if (effect->isPlaying())
                return;
        }
        app.quit();
    });
    poll.start(50);
    app.exec();
    reportAndWait(benchsupport::processCpuSeconds() - cpu, played);
    return 0;
}

int playWithSdlMixer(const std::vector<std::string> &paths)
{
    if (SDL_Init(SDL_INIT_AUDIO) != 0)
        return 1;
    Mix_Init(MIX_INIT_MP3);
    if (Mix_OpenAudio(44100, AUDIO_S16SYS, 2, kSdlChunkFrames) != 0)
        return 1;
    Mix_AllocateChannels(static_cast<int>(paths.size()));
    if (!waitForGo())
        return 1;
    const double cpu = benchsupport::processCpuSeconds();
    std::vector<Mix_Chunk *> chunks;
    for (const std::string &path : paths)
        chunks.push_back(Mix_LoadWAV(path.c_str()));
    int played = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i] && Mix_PlayChannel(static_cast<int>(i), chunks[i], 0) >= 0)
            ++played;
    }
    while (Mix_Playing(-1) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reportAndWait(benchsupport::processCpuSeconds() - cpu, played);
    return 0;
}

// Keeps one dry stream open on the default sink for kSeconds, playing nothing.
int keepSinkReady()
{
    Connection connection("bench_cpu ready");
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 44100, 2};
    pa_stream *stream = nullptr;
    {
        Connection::Lock lock(connection.loop());
        if (!connection.ready())
            return 1;
        stream = pa_stream_new(connection.context(), "ready", &spec, nullptr);
        pa_stream_set_state_callback(stream, &Connection::signalStream, connection.loop());
        const uint32_t frame = static_cast<uint32_t>(pa_frame_size(&spec));
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        // As the board's shared stream queues and asks, at this rate.
        attr.tlength =
            static_cast<uint32_t>(pa_usec_to_bytes(tambrel::audio::kTargetLatency, &spec));
        attr.prebuf = frame; // waits in place while dry
        attr.minreq = (tambrel::audio::kRequestPulse * spec.rate + 47999) / 48000 * frame;
        attr.fragsize = static_cast<uint32_t>(-1);
        if (pa_stream_connect_playback(stream, nullptr, &attr, PA_STREAM_EARLY_REQUESTS, nullptr,
                                       nullptr) < 0 ||
            !connection.waitReady(stream))
            return 1;
    }
    if (!waitForGo())
        return 1;
    const double cpu = benchsupport::processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    reportAndWait(benchsupport::processCpuSeconds() - cpu, 0);
    Connection::Lock lock(connection.loop());
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    return 0;
}

// --- The parent ---------------------------------------------------------------

struct Cost
{
    double program = -1; // negative: not measured
    double server = 0;
    long long serverSwitches = 0; // context switches of the server's threads
    int played = 0;
    QByteArray threads; // name and CPU seconds of each of the player's threads
    double total() const { return program + server; }
};

QByteArray readLine(QProcess &child, int timeoutMs)
{
    while (!child.canReadLine()) {
        if (!child.waitForReadyRead(timeoutMs))
            return {};
    }
    return child.readLine().trimmed();
}

void startChild(QProcess &child, const char *player, const std::vector<std::string> &paths)
{
    QStringList arguments{QStringLiteral("--child"), QString::fromLatin1(player)};
    for (const std::string &path : paths)
        arguments << QString::fromStdString(path);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("pulseaudio"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
}

void endChild(QProcess &child)
{
    child.write("end\n");
    if (!child.waitForFinished(10000)) {
        child.kill();
        child.waitForFinished(3000);
    }
}

// With `besideGame`, a "ready" child keeps the sink at a short pace through
// the player's whole run, as a game or a call does on a host's machine.
Cost runPlayer(const char *player, const std::vector<std::string> &paths, const AudioServer &server,
               bool besideGame)
{
    QProcess game;
    if (besideGame) {
        startChild(game, "ready", {});
        if (readLine(game, 10000) != "ready") {
            endChild(game);
            return {};
        }
        game.write("go\n");
    }
    QProcess child;
    startChild(child, player, paths);
    Cost cost;
    if (readLine(child, 10000) == "ready") {
        const double serverBefore = server.cpuSeconds();
        const long long switchesBefore = server.contextSwitches();
        child.write("go\n");
        QByteArray line = readLine(child, int(kSeconds * 1000) + 60000);
        if (line.startsWith("threads")) {
            cost.threads = line.mid(8);
            line = readLine(child, 10000);
        }
        const QList<QByteArray> result = line.split(' ');
        const double serverAfter = server.cpuSeconds();
        const long long switchesAfter = server.contextSwitches();
        if (result.size() == 4 && result[0] == "cpu") {
            cost.program = result[1].toDouble();
            cost.played = result[3].toInt();
            cost.server = serverAfter - serverBefore;
            cost.serverSwitches = switchesAfter - switchesBefore;
        }
    }
    endChild(child);
    if (besideGame)
        endChild(game);
    return cost;
}

Cost medianRun(const char *player, const std::vector<std::string> &paths, const AudioServer &server,
               bool besideGame = false)
{
    std::vector<Cost> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.push_back(runPlayer(player, paths, server, besideGame));
    std::sort(runs.begin(), runs.end(),
              [](const Cost &a, const Cost &b) { return a.total() < b.total(); });
    return runs[kRuns / 2];
}

void printRow(int sounds, const char *what, const Cost &cost, double floor)
{
    if (cost.program < 0) {
        std::printf("%4d  %-34s not measured\n", sounds, what);
        return;
    }
    std::printf("%4d  %-34s %7.3f %7.3f %7.3f   %7.2f   %5.2f   %6lld   %d\n", sounds, what,
                cost.program, cost.server, cost.total(), cost.total() * 1000 / sounds,
                cost.total() / floor, cost.serverSwitches, cost.played);
}

// Every sound its own file, as the board's are: half WAV, half MP3. QSoundEffect
// plays only WAV: it gets a WAV of each MP3's tone, so it never pays for MP3
// decoding.
struct Sounds
{
    std::vector<std::string> paths;
    std::vector<std::string> wavPaths;

    Sounds first(int count) const
    {
        return {{paths.begin(), paths.begin() + count},
                {wavPaths.begin(), wavPaths.begin() + count}};
    }
};

// On a host's machine a game or a call usually keeps the sink at a short pace
// already, and then every player's stream is asked for data that often. The
// same players again, each beside a "ready" child; every figure includes what
// that pace costs the server (the ready line).
void measureBesideGame(const AudioServer &server, const Sounds &some, double floor)
{
    const int count = static_cast<int>(some.paths.size());
    const Cost ours = medianRun("library", some.paths, server, true);
    const Cost soundEffect = medianRun("soundeffect", some.wavPaths, server, true);
    printRow(count, "Tambrel's audio library", ours, floor);
    printRow(count, "QSoundEffect, one per sound (WAV)", soundEffect, floor);
    std::printf("      Tambrel / QSoundEffect: %.2f CPU, %.2f switches\n",
                ours.total() / soundEffect.total(),
                double(ours.serverSwitches) / double(soundEffect.serverSwitches));
    std::fflush(stdout);
}

void measure(AudioServer &server, const Sounds &sounds)
{
    const double idleBefore = server.cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double serverIdle = (server.cpuSeconds() - idleBefore) / 2;

    std::printf("\n%s\n", qPrintable(server.name()));
    std::printf("server alone, nothing connected: %.3f s CPU per second\n", serverIdle);
    const bool pulseAudio = server.kind() == AudioServer::Kind::PulseAudio;
    if (pulseAudio) {
        const Cost ready = medianRun("ready", {}, server);
        std::printf("sink kept ready for 10 ms starts, nothing played, 10 s: %.3f + %.3f = %.3f, "
                    "%lld server switches\n",
                    ready.program, ready.server, ready.total(), ready.serverSwitches);
    }
    std::printf("%4s  %-34s %7s %7s %7s   %7s   %5s   %6s   %s\n", "n", "player", "program",
                "server", "total", "ms/sound", "x floor", "switch", "played");
    double ours1 = 0, ours8 = 0, ours80 = 0, floor1 = 0, floor8 = 0, floor80 = 0;
    double soundEffect1 = 0, soundEffect8 = 0, bestPeer8 = 0, bestPeer80 = 0;
    for (const int count : {1, 8, 80}) {
        const Sounds some = sounds.first(count);
        const double floor = medianDecodeSeconds(some.paths);
        const Cost ours = medianRun("library", some.paths, server);
        const Cost soundEffect = medianRun("soundeffect", some.wavPaths, server);
        const Cost sdl = medianRun("sdlmixer", some.paths, server);
        printRow(count, "Tambrel's audio library", ours, floor);
        printRow(count, "QSoundEffect, one per sound (WAV)", soundEffect, floor);
        printRow(count, "SDL_mixer, one channel per sound", sdl, floor);
        printRow(count, "decode only (libsndfile)", Cost{floor, 0, 0, count, {}}, floor);
        std::printf("      Tambrel's threads, CPU s from its start: %s\n",
                    ours.threads.constData());
        double bestPeer = 0;
        for (const Cost &peer : {soundEffect, sdl}) {
            if (peer.program >= 0 && peer.played == count &&
                (bestPeer == 0 || peer.total() < bestPeer))
                bestPeer = peer.total();
        }
        if (count == 1) {
            ours1 = ours.total();
            soundEffect1 = soundEffect.total();
            floor1 = floor;
        } else if (count == 8) {
            ours8 = ours.total();
            floor8 = floor;
            soundEffect8 = soundEffect.total();
            bestPeer8 = bestPeer;
        } else {
            ours80 = ours.total();
            bestPeer80 = bestPeer;
            floor80 = floor;
        }
        std::fflush(stdout);
    }
    if (pulseAudio)
        std::printf("Tambrel / QSoundEffect: %.2f at 1, %.2f at 8   goal <= 1\n",
                    ours1 / soundEffect1, ours8 / soundEffect8);
    std::printf("Tambrel / best peer: %.2f at 8, %.2f at 80   goal <= 1 at %s\n", ours8 / bestPeer8,
                ours80 / bestPeer80, pulseAudio ? "80" : "8 and 80");
    std::printf("Tambrel / decode only at 80: %.2f   goal <= 1.5 (moonshot 1.3)\n",
                ours80 / floor80);
    std::printf("Tambrel per sound, 80 / 8: %.2f   goal <= 1\n", (ours80 / 80) / (ours8 / 8));
    std::fflush(stdout);
    if (pulseAudio) {
        std::printf("\nbeside a game that keeps the sink at an 8 ms pace\n");
        measureBesideGame(server, sounds.first(1), floor1);
        measureBesideGame(server, sounds.first(8), floor8);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        const std::vector<std::string> paths(argv + 3, argv + argc);
        const std::string player = argv[2];
        if (player == "library")
            return playWithLibrary(paths);
        if (player == "soundeffect")
            return playWithSoundEffects(argc, argv, paths);
        if (player == "sdlmixer")
            return playWithSdlMixer(paths);
        if (player == "ready")
            return keepSinkReady();
        return 2;
    }

    QCoreApplication app(argc, argv);
    QTemporaryDir fixtures;
    const std::string wav = fixtures.filePath(QStringLiteral("tone.wav")).toStdString();
    const std::string mp3 = fixtures.filePath(QStringLiteral("tone.mp3")).toStdString();
    if (!soundwriter::writeTone(wav, soundwriter::kWav, 44100, 2, kSeconds) ||
        !soundwriter::writeTone(mp3, soundwriter::kMp3, 44100, 2, kSeconds)) {
        std::printf("could not write the sounds\n");
        return 1;
    }
    constexpr int kMostSounds = 80;
    Sounds sounds;
    for (int i = 0; i < kMostSounds; ++i) {
        const QString name = QString::number(101 + i);
        sounds.paths.push_back(fixtures.filePath(name + (i % 2 ? ".mp3" : ".wav")).toStdString());
        sounds.wavPaths.push_back(fixtures.filePath(name + "-pcm.wav").toStdString());
        QFile::copy(QString::fromStdString(i % 2 ? mp3 : wav),
                    QString::fromStdString(sounds.paths.back()));
        QFile::copy(QString::fromStdString(wav), QString::fromStdString(sounds.wavPaths.back()));
    }
    // Warms the page cache and the decoders' libraries.
    decodeAll(sounds.paths);
    decodeAll(sounds.wavPaths);

    std::printf("%.0f s sounds at 44100 Hz, half WAV, half MP3; CPU seconds, the median of %d "
                "runs; SDL_mixer opens %d-frame chunks\n",
                kSeconds, kRuns, kSdlChunkFrames);
    return AudioServer::measureEach(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(),
                                    [&sounds](AudioServer &server) { measure(server, sounds); });
}

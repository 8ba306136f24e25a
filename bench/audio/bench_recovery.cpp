// Recovery from a sound server that dies: on a private PulseAudio server and a
// private PipeWire stack, the server is killed (SIGKILL) and started again on
// the same socket 10 times; from the moment its socket accepts, a short sound
// is clicked every 20 ms, and the figure is the time from accepting to the
// first sound at the default sink's monitor, dated by its arrival at the
// recorder. Goal: median <= 1000 ms on both. Also the descriptors the process
// holds before an outage, after 50 clicks during it and after recovery.
// Usage: bench_recovery [pulseaudio|pipewire]; without an argument it runs
// itself once per server, since the library opens once per process.
#include "audioserver.h"
#include "bass.h"
#include "benchutil.h"
#include "soundwriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = AudioServer::Clock;

constexpr int kRestarts = 10;
constexpr int kBoundMs = 5000;
constexpr int kClickEveryMs = 20;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
        .size();
}

// Reads devA's monitor on a thread of its own, connecting again whenever the
// server goes away, and notes when sound arrives. Pieces of 1 ms, dated when
// they are read: a monitor's sample index does not map to a wall clock
// across the server's own buffering.
class ArrivalListener
{
public:
    // `nudgeSink`: suspend and resume devA each time the recorder connects.
    // PulseAudio's null sink renders in 2 s blocks until its next wake-up
    // after a client asks for less; resuming wakes it at once, as a sound
    // card's sink reschedules by itself, so that sound is not held back by
    // the sink the bench records.
    explicit ArrivalListener(bool nudgeSink) : nudgeSink_(nudgeSink), thread_([this] { run(); }) {}
    ~ArrivalListener()
    {
        stop_ = true;
        thread_.join();
    }

    // Listens for sound arriving from now on.
    void arm()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        heard_ = false;
    }
    // When the first sound since arm() arrived, and whether the recorder had
    // only just connected (then the sound may have started before).
    bool heard(Clock::time_point *at, bool *atConnect)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        *at = heardAt_;
        *atConnect = heardAtConnect_;
        return heard_;
    }
    bool quietFor(int ms)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return msBetween(lastLoud_, Clock::now()) >= ms;
    }

private:
    static constexpr uint32_t kRate = 48000;
    static constexpr size_t kPiece = kRate / 1000;

    void run()
    {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.fragsize = uint32_t(kPiece * sizeof(float));
        while (!stop_) {
            pa_simple *stream =
                pa_simple_new(nullptr, "bench_recovery", PA_STREAM_RECORD, "devA.monitor",
                              "monitor", &spec, nullptr, &attr, nullptr);
            if (!stream) {
                // Not faster: a storm of connections can wedge a starting pipewire-pulse.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (nudgeSink_)
                std::system("pactl suspend-sink devA 1 && pactl suspend-sink devA 0");
            const Clock::time_point connectedAt = Clock::now();
            float piece[kPiece];
            while (!stop_ && pa_simple_read(stream, piece, sizeof piece, nullptr) == 0) {
                const Clock::time_point now = Clock::now();
                bool loud = false;
                for (const float sample : piece)
                    loud = loud || std::fabs(sample) > 0.01f;
                if (!loud)
                    continue;
                std::lock_guard<std::mutex> lock(mutex_);
                lastLoud_ = now;
                if (armed_ && !heard_) {
                    heard_ = true;
                    heardAt_ = now;
                    heardAtConnect_ = msBetween(connectedAt, now) < 20;
                }
            }
            pa_simple_free(stream);
        }
    }

    const bool nudgeSink_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    bool armed_ = false;          // guarded by mutex_
    bool heard_ = false;          // guarded by mutex_
    bool heardAtConnect_ = false; // guarded by mutex_
    Clock::time_point heardAt_;   // guarded by mutex_
    Clock::time_point lastLoud_;  // guarded by mutex_
    std::thread thread_;
};

void click(const QByteArray &path)
{
    BASS_ChannelPlay(BASS_StreamCreateFile(FALSE, path.constData(), 0, 0, 0), TRUE);
}

void sleepMs(int ms)
{
    QThread::msleep(static_cast<unsigned long>(ms));
}

// Kills `part` of the server, starts it again and clicks until heard; the
// milliseconds from accepting to sound, or -1.
double recover(AudioServer &server, AudioServer::Part part, ArrivalListener &listener,
               const QByteArray &sound, int *upperBounds)
{
    for (int waited = 0; !listener.quietFor(150) && waited < 3000; waited += 10)
        sleepMs(10);
    server.kill(part);
    sleepMs(500);
    listener.arm();
    if (!server.start([&] { click(sound); })) {
        std::printf("  the server did not come back: %s\n", qPrintable(server.errorString()));
        return -1;
    }
    Clock::time_point heardAt;
    bool atConnect = false;
    Clock::time_point lastClick = Clock::now();
    while (msBetween(server.acceptedAt(), Clock::now()) < kBoundMs) {
        if (listener.heard(&heardAt, &atConnect)) {
            *upperBounds += atConnect;
            return msBetween(server.acceptedAt(), heardAt);
        }
        if (msBetween(lastClick, Clock::now()) >= kClickEveryMs) {
            click(sound);
            lastClick = Clock::now();
        }
        sleepMs(1);
    }
    return -1;
}

void report(const char *what, const std::vector<double> &ms, int missed, int upperBounds)
{
    if (ms.empty()) {
        std::printf("%-40s no recovery: missed %d of %d\n", what, missed, kRestarts);
        return;
    }
    std::printf("%-40s median %7.1f ms   min %7.1f   max %7.1f   missed %d of %d   goal median "
                "<= 1000 ms\n",
                what, benchsupport::quantile(ms, 0.5), benchsupport::quantile(ms, 0),
                benchsupport::quantile(ms, 1), missed, kRestarts);
    if (upperBounds)
        std::printf("%-40s (%d figures are upper bounds: sound already there when the recorder "
                    "connected)\n",
                    "", upperBounds);
}

void measureRestarts(const char *what, AudioServer &server, AudioServer::Part part,
                     ArrivalListener &listener, const QByteArray &sound)
{
    std::vector<double> ms;
    int missed = 0, upperBounds = 0;
    for (int i = 0; i < kRestarts; ++i) {
        const double took = recover(server, part, listener, sound, &upperBounds);
        if (took < 0) {
            // A library that does not come back once will not the next time.
            missed = kRestarts - int(ms.size());
            break;
        }
        ms.push_back(took);
    }
    report(what, ms, missed, upperBounds);
}

void measureOutageClicks(AudioServer &server, ArrivalListener &listener, const QByteArray &sound)
{
    sleepMs(500);
    const int before = openDescriptors();
    server.kill(AudioServer::Part::PulseService);
    sleepMs(300);
    for (int i = 0; i < 50; ++i) {
        click(sound);
        sleepMs(10);
    }
    sleepMs(1000);
    const int during = openDescriptors();
    listener.arm();
    server.start([&] { click(sound); });
    Clock::time_point heardAt;
    bool atConnect = false;
    for (int waited = 0; !listener.heard(&heardAt, &atConnect) && waited < kBoundMs; waited += 20) {
        click(sound);
        sleepMs(20);
    }
    sleepMs(1000);
    std::printf(
        "%s: %-30s %d before the outage, %d after 50 clicks in it, %d after recovery   goal "
        "flat\n",
        qPrintable(server.name()), "descriptors", before, during, openDescriptors());
}

int measure(AudioServer::Kind kind)
{
    bool failed = false;
    std::unique_ptr<AudioServer> server = AudioServer::startForMeasuring(kind, &failed);
    if (!server)
        return failed ? 1 : 0;
    if (!BASS_Init(-1, 44100, 0, nullptr, nullptr)) {
        std::printf("BASS_Init failed on %s\n", qPrintable(server->name()));
        return 1;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("click.wav"));
    if (!soundwriter::writeTone(path.toStdString(), soundwriter::kWav, 44100, 1, 0.2)) {
        std::printf("could not write %s\n", qPrintable(path));
        return 1;
    }
    const QByteArray sound = QFile::encodeName(path);
    ArrivalListener listener(kind == AudioServer::Kind::PulseAudio);
    measureOutageClicks(*server, listener, sound);
    std::printf("%s: server accepting -> first clicked sound at devA.monitor, %d restarts\n",
                qPrintable(server->name()), kRestarts);
    if (kind == AudioServer::Kind::PipeWire) {
        measureRestarts("PipeWire, pipewire-pulse killed", *server, AudioServer::Part::PulseService,
                        listener, sound);
        measureRestarts("PipeWire, whole stack killed", *server, AudioServer::Part::Everything,
                        listener, sound);
    } else {
        measureRestarts("PulseAudio, pulseaudio killed", *server, AudioServer::Part::PulseService,
                        listener, sound);
    }
    std::fflush(stdout);
    // The library's threads still run: leave its objects to them.
    dir.remove();
    server.reset();
    std::_Exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "pulseaudio") == 0)
        return measure(AudioServer::Kind::PulseAudio);
    if (argc > 1 && std::strcmp(argv[1], "pipewire") == 0)
        return measure(AudioServer::Kind::PipeWire);
    if (argc > 1) {
        std::printf("usage: %s [pulseaudio|pipewire]\n", argv[0]);
        return 2;
    }
    int status = 0;
    for (const char *kind : {"pulseaudio", "pipewire"}) {
        QProcess run;
        run.setProcessChannelMode(QProcess::ForwardedChannels);
        run.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kind)});
        if (!run.waitForFinished(10 * 60 * 1000) || run.exitCode() != 0)
            status = 1;
    }
    return status;
}

// Whether a pool of server streams per device, each fed far ahead, starts
// sounds soon enough and costs little enough, on a private PulseAudio server
// and a private PipeWire stack, with raw libpulse. K float stereo streams at
// the sink's rate are opened on devA in advance, each with prebuf = one frame
// (a dry stream waits in place and plays what is written next at once), a
// long tlength and a minreq that sets how often the server wakes. A new sound
// goes to a dry stream, which writes as much as the server asks; at its end
// the stream writes nothing, runs dry (the server's underflow) and is free
// again. With no dry stream, a sound is mixed into the busy stream with the
// fewest sounds and starts after what that stream has queued.
// 1. Start: from the write of a new sound's first samples to its arrival at
//    devA's monitor, dated by arrival (OnsetListener; fragments that leave the
//    sink its own pace, see below), p50 and p95 over 50 starts, with nothing
//    else playing, one and eight long sounds on other streams. The long
//    sounds are too faint for the listener, so it hears only the new one.
// 2. CPU of this process and the servers for 10 s sounds, 1, 8 and 80 at once.
// 3. On PipeWire, the graph's quantum while a sound plays and 5 s after it,
//    and the latency the pool's nodes ask for; on both, the servers' CPU then.
// Beside the pool sets, the plain client: one stream with a 10 ms target,
// always fed, every sound mixed into it.
// Goals: start p95 <= 10 ms on PulseAudio, <= 25 ms on PipeWire in all three
// cases; CPU at 1 and 8 sounds <= one QSoundEffect per sound (bench_cpu);
// quantum never below 512 frames at 48 kHz.
// Usage: experiment_pool [pulseaudio|pipewire]; both when none is named.
#include "audioserver.h"
#include "benchutil.h"
#include "onsetlistener.h"
#include "paconnection.h"
#include "pipewiregraph.h"
#include "pulse/tuning.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchsupport::Connection;
using benchsupport::OnsetListener;
using benchsupport::sinkRate;

using Clock = std::chrono::steady_clock;

constexpr int kStarts = 50;
constexpr double kClickSeconds = 0.05;
constexpr float kClickLevel = 0.5f;
// Eight of these together stay under the listener's threshold (0.01).
constexpr float kFaintLevel = 0.0008f;
constexpr double kCpuSoundSeconds = 10;

struct Params
{
    const char *set;
    double tlengthMs;
    int minreqFrames; // at 48 kHz; scaled to the sink's rate
    int streams;
    // The plain client: one stream always fed, sounds mixed into it, the
    // server's default prebuf and minreq = tlength / 4, as the board's output
    // had them before the pool.
    bool plain = false;
};

const Params kSets[] = {
    {"plain", 10, 0, 1, true},
    {"A", 200, 512, 16},
    {"B", 400, 1024, 16},
    {"C", 300, 512, 8},
    // Asks PipeWire for less than 512 frames: for PulseAudio only.
    {"D", 200, 384, 16},
    // The backend's solo streams on PulseAudio, with no short stream beside
    // them, so the sink runs at their slow pace: what a per-sound stream
    // player saves, and how its starts fare.
    {"E", tambrel::audio::kSoloQueue / double(PA_USEC_PER_MSEC),
     static_cast<int>(tambrel::audio::kSoloRequestPulse),
     static_cast<int>(tambrel::audio::kSoloLanesPulse)},
    {"F", 400, 9600, 8},
};

// How the tables name a set: "plain 10 ms", or "A 200/512/16" for its tlength
// in ms, minreq in frames and streams.
std::string label(const Params &params)
{
    char text[32];
    if (params.plain)
        std::snprintf(text, sizeof text, "%s %.0f ms", params.set, params.tlengthMs);
    else
        std::snprintf(text, sizeof text, "%s %.0f/%d/%d", params.set, params.tlengthMs,
                      params.minreqFrames, params.streams);
    return text;
}

double msSince(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// K streams on devA and the sounds they play; all state under the loop's lock.
class Pool
{
public:
    Pool(unsigned rate, const Params &params) : rate_(rate), connection_("experiment_pool")
    {
        if (!connection_.ready())
            return;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 2};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength =
            static_cast<uint32_t>(pa_usec_to_bytes(params.tlengthMs * PA_USEC_PER_MSEC, &spec));
        attr.fragsize = static_cast<uint32_t>(-1);
        if (params.plain) {
            attr.minreq = attr.tlength / 4;
            attr.prebuf = static_cast<uint32_t>(-1);
        } else {
            attr.minreq =
                static_cast<uint32_t>(uint64_t(params.minreqFrames) * rate / 48000 * kFrameBytes);
            attr.prebuf = kFrameBytes;
        }
        tlengthMs_ = params.tlengthMs;
        Connection::Lock lock(connection_.loop());
        for (int i = 0; i < params.streams; ++i) {
            auto stream = std::make_unique<Stream>();
            stream->pool = this;
            stream->stream = pa_stream_new(connection_.context(), "pool", &spec, nullptr);
            pa_stream_set_state_callback(stream->stream, &Connection::signalStream,
                                         connection_.loop());
            pa_stream_set_write_callback(stream->stream, &Pool::writeRequested, stream.get());
            pa_stream_set_underflow_callback(stream->stream, &Pool::ranDry, stream.get());
            // Early requests: the server asks for minreq at a time and its sink
            // wakes as often, whatever the tlength.
            pa_stream_connect_playback(stream->stream, "devA", &attr,
                                       params.plain ? PA_STREAM_ADJUST_LATENCY
                                                    : PA_STREAM_EARLY_REQUESTS,
                                       nullptr, nullptr);
            streams_.push_back(std::move(stream));
        }
        ready_ = true;
        for (const auto &stream : streams_)
            ready_ = connection_.waitReady(stream->stream) && ready_;
        if (ready_) {
            const pa_buffer_attr *got = pa_stream_get_buffer_attr(streams_[0]->stream);
            tlengthMs_ = 1000.0 * got->tlength / kFrameBytes / rate;
            minreqMs_ = 1000.0 * got->minreq / kFrameBytes / rate;
        }
        if (ready_ && params.plain) {
            streams_[0]->voices.push_back(Voice{UINT64_MAX, 0.0f});
            streams_[0]->state = State::Playing;
            feed(*streams_[0], pa_stream_writable_size(streams_[0]->stream));
        }
    }
    ~Pool()
    {
        Connection::Lock lock(connection_.loop());
        for (const auto &stream : streams_) {
            pa_stream_set_write_callback(stream->stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream->stream, nullptr, nullptr);
            pa_stream_disconnect(stream->stream);
            pa_stream_unref(stream->stream);
        }
    }

    bool ready() const { return ready_; }
    double tlengthMs() const { return tlengthMs_; }
    double minreqMs() const { return minreqMs_; }

    // Starts a sound; returns when its first samples were handed to the
    // server, or, mixed into a busy stream, when it was queued for the next
    // request.
    Clock::time_point play(double seconds, float level, bool *mixed = nullptr)
    {
        Connection::Lock lock(connection_.loop());
        const Voice voice{static_cast<uint64_t>(seconds * rate_), level};
        Stream *dry = nullptr, *fewest = nullptr;
        for (const auto &stream : streams_) {
            if (stream->state == State::Dry && !dry)
                dry = stream.get();
            if (!fewest || stream->voices.size() < fewest->voices.size())
                fewest = stream.get();
        }
        if (mixed)
            *mixed = !dry;
        if (!dry) {
            fewest->voices.push_back(voice);
            fewest->state = State::Playing;
            return Clock::now();
        }
        dry->voices.push_back(voice);
        dry->state = State::Playing;
        size_t bytes = pa_stream_writable_size(dry->stream);
        if (bytes == 0 || bytes == static_cast<size_t>(-1))
            bytes = pa_stream_get_buffer_attr(dry->stream)->tlength;
        const Clock::time_point at = Clock::now();
        feed(*dry, bytes);
        return at;
    }

    // Ends every sound but the plain client's silence; the streams run dry.
    void stopAll()
    {
        Connection::Lock lock(connection_.loop());
        for (const auto &stream : streams_) {
            stream->voices.erase(
                std::remove_if(stream->voices.begin(), stream->voices.end(),
                               [](const Voice &v) { return v.left != UINT64_MAX; }),
                stream->voices.end());
        }
    }

    // Sounds still to be written, the plain client's silence not counted.
    int sounding()
    {
        Connection::Lock lock(connection_.loop());
        int count = 0;
        for (const auto &stream : streams_)
            for (const Voice &voice : stream->voices)
                count += voice.left != UINT64_MAX ? 1 : 0;
        return count;
    }

    // Waits until what was written has played out; false after `timeoutMs`.
    bool waitDrained(int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            if (sounding() == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        while (Clock::now() < deadline) {
            {
                Connection::Lock lock(connection_.loop());
                if (std::all_of(streams_.begin(), streams_.end(),
                                [](const auto &s) { return s->state != State::Draining; }))
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Underflows of streams that still had a sound to play: gaps.
    int gaps()
    {
        Connection::Lock lock(connection_.loop());
        return gaps_;
    }

private:
    static constexpr size_t kFrameBytes = 2 * sizeof(float);

    enum class State
    {
        Dry,      // nothing queued: the next write plays at once
        Playing,  // has sounds to write
        Draining, // all written, not yet played out
    };
    struct Voice
    {
        uint64_t left; // frames; UINT64_MAX: the plain client's endless silence
        float level;
        uint64_t played = 0;
    };
    struct Stream
    {
        Pool *pool = nullptr;
        pa_stream *stream = nullptr;
        std::vector<Voice> voices;
        State state = State::Dry;
    };

    static void writeRequested(pa_stream *, size_t bytes, void *data)
    {
        auto *stream = static_cast<Stream *>(data);
        if (stream->state == State::Playing)
            stream->pool->feed(*stream, bytes);
    }

    static void ranDry(pa_stream *, void *data)
    {
        auto *stream = static_cast<Stream *>(data);
        if (stream->state == State::Draining)
            stream->state = State::Dry;
        else if (stream->state == State::Playing)
            ++stream->pool->gaps_;
    }

    // Writes up to `bytes` of the stream's sounds mixed, a 1 kHz-ish square
    // wave each; stops at the end of the longest so the stream runs dry then.
    void feed(Stream &stream, size_t bytes)
    {
        const size_t frames = bytes / kFrameBytes;
        buffer_.assign(2 * frames, 0.0f);
        size_t used = 0;
        for (Voice &voice : stream.voices) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, voice.left));
            for (size_t i = 0; i < n; ++i) {
                const float v = ((voice.played + i) / 24) % 2 ? voice.level : -voice.level;
                buffer_[2 * i] += v;
                buffer_[2 * i + 1] += v;
            }
            voice.played += n;
            if (voice.left != UINT64_MAX)
                voice.left -= n;
            used = std::max(used, n);
        }
        stream.voices.erase(std::remove_if(stream.voices.begin(), stream.voices.end(),
                                           [](const Voice &v) { return v.left == 0; }),
                            stream.voices.end());
        if (stream.voices.empty())
            stream.state = State::Draining;
        if (used > 0)
            pa_stream_write(stream.stream, buffer_.data(), used * kFrameBytes, nullptr, 0,
                            PA_SEEK_RELATIVE);
    }

    const unsigned rate_;
    Connection connection_;
    bool ready_ = false;
    double tlengthMs_ = 0;
    double minreqMs_ = 0;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::vector<float> buffer_;
    int gaps_ = 0;
};

struct Starts
{
    std::vector<double> ms;
    int missed = 0;
    int mixed = 0; // sounds that found no dry stream
};

// kStarts short sounds with `background` faint long ones playing.
Starts measureStarts(Pool &pool, OnsetListener &listener, int background)
{
    Starts starts;
    for (int i = 0; i < background; ++i)
        pool.play(3600, kFaintLevel);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::mt19937 random(7);
    for (int i = 0; i < kStarts; ++i) {
        listener.waitForSilence(60, 2000);
        // Off the servers' wake-up beat.
        std::this_thread::sleep_for(std::chrono::milliseconds(60 + random() % 60));
        const Clock::time_point armedAt = Clock::now();
        listener.arm(armedAt);
        bool mixed = false;
        const Clock::time_point writtenAt = pool.play(kClickSeconds, kClickLevel, &mixed);
        const double heard = listener.waitForSound(2000);
        starts.mixed += mixed ? 1 : 0;
        if (heard < 0)
            ++starts.missed;
        else
            starts.ms.push_back(heard - msSince(armedAt, writtenAt));
    }
    pool.stopAll();
    pool.waitDrained(3000);
    return starts;
}

struct Cost
{
    double program = 0;
    double server = 0;
    int mixed = 0;
    int gaps = 0;
};

// `sounds` sounds of kCpuSoundSeconds at once, from the first play to the
// end of the last.
Cost measureCpu(AudioServer &server, Pool &pool, int sounds)
{
    Cost cost;
    const double programBefore = benchsupport::processCpuSeconds();
    const double serverBefore = server.cpuSeconds();
    for (int i = 0; i < sounds; ++i) {
        bool mixed = false;
        pool.play(kCpuSoundSeconds, 0.01f, &mixed);
        cost.mixed += mixed ? 1 : 0;
    }
    pool.waitDrained(int(kCpuSoundSeconds * 1000) + 5000);
    cost.program = benchsupport::processCpuSeconds() - programBefore;
    cost.server = server.cpuSeconds() - serverBefore;
    cost.gaps = pool.gaps();
    return cost;
}

// One sound of 3 s, the quantum read during it and 5 s after; the servers'
// CPU over 2 s after that, with the pool open and dry.
void printQuiet(AudioServer &server, Pool &pool, const QString &folder)
{
    const auto *pipeWire = dynamic_cast<const PipeWireServer *>(&server);
    double during = 0, after = 0;
    pool.play(3, 0.01f);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (pipeWire)
        during = benchsupport::graphPeriodUs(*pipeWire, folder);
    QStringList asked =
        pipeWire ? benchsupport::requestedLatencies(*pipeWire, getpid()) : QStringList();
    asked.removeDuplicates();
    pool.waitDrained(5000);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (pipeWire)
        after = benchsupport::graphPeriodUs(*pipeWire, folder);
    const double before = server.cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle = 100.0 * (server.cpuSeconds() - before) / 2;
    std::printf("     servers %4.1f %% of a core with the pool open and dry", idle);
    if (pipeWire) {
        const int rate = benchsupport::graphRate(*pipeWire);
        auto frames = [rate](double us) {
            return us > 0 ? QString::number(std::lround(us * rate / 1e6))
                          : QStringLiteral("none (suspended)");
        };
        std::printf("; quantum playing %s, 5 s after %s (at %d Hz); nodes ask %s",
                    qPrintable(frames(during)), qPrintable(frames(after)), rate,
                    qPrintable(asked.join(QStringLiteral(" "))));
    }
    std::printf("\n");
}

// Whether the pool's streams run; then gives them half a second to settle.
bool settled(const Pool &pool, const Params &params)
{
    if (!pool.ready()) {
        std::printf("  %-14s the streams did not start\n", label(params).c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return true;
}

void measure(AudioServer &server)
{
    Connection probe("experiment_pool probe");
    const unsigned rate = probe.ready() ? sinkRate(probe, "devA") : 0;
    if (rate == 0) {
        std::printf("%s: devA not found\n", qPrintable(server.name()));
        return;
    }
    QTemporaryDir folder;
    std::printf("\n%s, devA at %u Hz\n", qPrintable(server.name()), rate);
    std::printf("CPU seconds for %.0f s sounds, this process + servers (mixed: sounds that found "
                "no dry stream; gaps: underflows while a sound played)\n",
                kCpuSoundSeconds);
    std::printf("  %-14s %6s %6s  %-24s %-24s %-24s\n", "set", "tlen", "minreq", "1 sound",
                "8 sounds", "80 sounds");
    for (const Params &params : kSets) {
        Pool pool(rate, params);
        if (!settled(pool, params))
            continue;
        std::printf("  %-14s %4.0fms %4.1fms", label(params).c_str(), pool.tlengthMs(),
                    pool.minreqMs());
        for (const int sounds : {1, 8, 80}) {
            const Cost cost = measureCpu(server, pool, sounds);
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.2f+%.2f=%.2f m%d g%d", cost.program, cost.server,
                          cost.program + cost.server, cost.mixed, cost.gaps);
            std::printf("  %-24s", cell);
            std::fflush(stdout);
        }
        std::printf("\n");
        printQuiet(server, pool, folder.path());
        std::fflush(stdout);
    }

    // Its reading thread ends with the server only. PulseAudio hands the
    // monitor over as the sink mixes, whatever the fragment. pipewire-pulse
    // holds about half a fragment back (400 ms ones came 190 ms late), and a
    // fragment sets the recorder's request to the graph: 512 frames is the
    // smallest quantum the pool may ask for, so it adds at most 10.7 ms and
    // paces only sets that ask for more.
    auto &listener = *new OnsetListener;
    if (!listener.start("devA.monitor",
                        server.kind() == AudioServer::Kind::PipeWire ? 512 / 48.0 : 400)) {
        std::printf("no recorder on devA.monitor\n");
        return;
    }
    std::printf("start, write to arrival at the monitor, ms p50 / p95 over %d (missed, mixed "
                "into a busy stream)\n",
                kStarts);
    std::printf("  %-14s  %-26s %-26s %-26s\n", "set", "quiet", "1 playing", "8 playing");
    for (const Params &params : kSets) {
        Pool pool(rate, params);
        if (!settled(pool, params))
            continue;
        std::printf("  %-14s", label(params).c_str());
        for (const int background : {0, 1, 8}) {
            const Starts starts = measureStarts(pool, listener, background);
            char cell[64];
            std::snprintf(cell, sizeof cell, "%5.1f / %5.1f (%d, %d)",
                          benchsupport::quantile(starts.ms, 0.5),
                          benchsupport::quantile(starts.ms, 0.95), starts.missed, starts.mixed);
            std::printf("  %-26s", cell);
            std::fflush(stdout);
        }
        std::printf("  gaps %d\n", pool.gaps());
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return AudioServer::measureEach(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(),
                                    &measure);
}
